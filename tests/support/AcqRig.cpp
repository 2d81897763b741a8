/*
 * Puts a real main window and supervisor on a simulated serial line. Open starts the simulator,
 * writes the configuration file, then builds the supervisor from that file's path and the window
 * over the supervisor. The free functions turn journal and log lines into values a test can
 * compare.
 */
#include "support/AcqRig.h"

#include "domain/config/Config.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>

namespace blx::test {

void WriteAcqConfig(const QString& path, const AcqConfig& cfg) {
    TConfig c;
    c.Connection.Port = cfg.Port;
    c.Connection.BaudRate = br115200;
    c.Connection.ReceiveTimeout = static_cast<quint32>(cfg.ReceiveTimeoutMs);
    c.Devices = DefaultDevicesTable();
    for (int b = 1; b <= 12; ++b) {
        c.Devices.SetCell(0, b,
                          cfg.BedsInUse.contains(b) ? QStringLiteral("Y") : QStringLiteral("N"));
        // Addresses is keyed by tag, 100 + bed in this row and 200 + bed in the next. A tag
        // without an entry is its own address, so bed 3 gets 103 and 203.
        c.Devices.SetCell(2, b, QString::number(cfg.Addresses.value(100 + b, 100 + b)));
        c.Devices.SetCell(3, b, QString::number(cfg.Addresses.value(200 + b, 200 + b)));
    }
    c.ComMaxError = cfg.MaxErr;
    c.AlarmBand = cfg.AlarmBand;
    c.DilutionSPs = cfg.DilutionSPs;
    c.FlowSPs = cfg.FlowSPs;
    if (!cfg.Channels.isEmpty())
        c.Channels = cfg.Channels;
    // Runs last, so it can override any value set above.
    if (cfg.Tune)
        cfg.Tune(c);
    WriteConfigFile(path, c);
}

QList<QJsonObject> JournalRequests(const QStringList& lines) {
    QList<QJsonObject> out;
    for (const QString& l : lines) {
        const QJsonDocument d = QJsonDocument::fromJson(l.toUtf8());
        // Lines that do not parse as a JSON object are dropped, so the result can be shorter than
        // the input.
        if (d.isObject())
            out << d.object();
    }
    return out;
}

int CountLines(const QStringList& lines, const QString& part) {
    int n = 0;
    for (const QString& l : lines)
        if (l.contains(part))
            ++n;
    return n;
}

TAcqRig::TAcqRig()
    : Boxes([this](const TMessageBoxRequest& r) {
          Messages << r.Text;
          return 1;
      }) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

bool TAcqRig::Open(const QStringList& simArgs, AcqConfig cfg) {
    if (!Sim.Start(simArgs))
        return false;
    // The simulator's port is asked for only once it has started.
    if (cfg.Port.isEmpty())
        cfg.Port = Sim.Link();
    WriteAcqConfig(Env.ConfigPath(), cfg);
    TSupervisorOptions o;
    o.ConfigPath = Env.ConfigPath();
    Rig = std::make_unique<TRigSupervisor>(o);
    Window = std::make_unique<TfrmBlendex>(*Rig);
    Window->show();
    return true;
}

} // namespace blx::test
