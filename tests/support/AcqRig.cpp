#include "support/AcqRig.h"

#include "config/ConfigCodecs.h"

#include <QFile>
#include <QJsonDocument>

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

} // namespace blx::test
