#include "support/AcqRig.h"

#include "beds/SharedGlobals.h"
#include "config/ConfigCodecs.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>

namespace blx::test {

void WriteAcqConfig(const QString& path, const AcqConfig& cfg) {
    TDevicesTable t = DefaultDevicesTable();
    for (int b = 1; b <= 12; ++b) {
        t.SetCell(0, b, cfg.BedsInUse.contains(b) ? QStringLiteral("Y") : QStringLiteral("N"));
        t.SetCell(2, b, QString::number(cfg.Addresses.value(100 + b, 100 + b)));
        t.SetCell(3, b, QString::number(cfg.Addresses.value(200 + b, 200 + b)));
    }
    QString text = QStringLiteral("[ModbusConnection]\r\nPort=%1\r\nBaudRate=br115200\r\nReceiveTimeout=%2\r\n"
                                  "[Devices]\r\nMFCs=%3\r\n[Setpoints]\r\nCom_MaxError=%4\r\nAlarm_Band=%5\r\n")
                       .arg(cfg.Port)
                       .arg(cfg.ReceiveTimeoutMs)
                       .arg(EncodeDevicesTable(t))
                       .arg(cfg.MaxErr)
                       .arg(cfg.AlarmBand);
    for (const QString& l : cfg.Setpoints)
        text += l + QStringLiteral("\r\n");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8());
}

QList<QJsonObject> JournalRequests(const QStringList& lines) {
    QList<QJsonObject> out;
    for (const QString& l : lines) {
        const QJsonDocument d = QJsonDocument::fromJson(l.toUtf8());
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
    Beds.Clear();
}

bool TAcqRig::Open(const QStringList& simArgs, AcqConfig cfg) {
    if (!Sim.Start(simArgs))
        return false;
    if (cfg.Port.isEmpty())
        cfg.Port = Sim.Link();
    WriteAcqConfig(Env.ConfigPath(), cfg);
    TBlendexOptions o;
    o.ConfigPath = Env.ConfigPath();
    Window = std::make_unique<TfrmBlendex>(o);
    Window->show();
    return true;
}

} // namespace blx::test
