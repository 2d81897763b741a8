#include "Rig.h"

#include "domain/config/Config.h"

#include <QFile>
#include <bit>
#include <cmath>

namespace blx::demo {

namespace {

// Units: 0 ln/min, 2 mln/min, 5 mls/min, 7 ls/min.
struct TRigBed {
    int Bed;
    float DilutionCapacity; // ml/min
    int DilutionUnit;
    int DilutionSetPoint;
    float FlowCapacity; // l/min
    int FlowUnit;
    const char* FlowSetPoint;
};

const TRigBed kRig[] = {
    {1, 200, 2, 120, 1, 0, "0.8"},    {2, 500, 2, 300, 2, 0, "1.5"},
    {3, 1000, 5, 450, 5, 7, "3.2"},   {4, 200, 2, 80, 1, 0, "0.6"},
    {5, 2000, 5, 1200, 10, 7, "4.5"}, {6, 500, 2, 250, 2, 0, "1.2"},
    {7, 1000, 2, 600, 5, 0, "4.0"},   {8, 200, 5, 150, 1, 7, "0.9"},
    {9, 500, 2, 350, 2, 0, "1.8"},    {10, 1000, 2, 700, 20, 0, "2.5"},
    {11, 2000, 5, 900, 10, 7, "3.5"}, {12, 500, 2, 200, 2, 0, "1.0"},
};

// Bed 7's flow MFC falls silent 8 s after it was first asked: the
// communication alarm.
constexpr int kSilentMfc = 207;
constexpr int kSilentAfterSeconds = 8;
// Bed 4's dilution MFC still holds an older set point, 190 against the
// grid's 80 ml/min: out of the band of 100, a flow alarm until "Apply Set
// Points".
constexpr int kStaleMfc = 104;
constexpr float kStaleSetPoint = 190.0f;
constexpr int kAlarmBand = 100;

// What the MFC's set-point register holds for a set point.
int RawSetPoint(float capacity, float setPoint) {
    return static_cast<int>(
        std::trunc(32000.0 / static_cast<double>(capacity) * static_cast<double>(setPoint)));
}

} // namespace

QStringList RigSimulatorArguments() {
    QStringList args{QStringLiteral("--baud"),
                     QStringLiteral("9600"),
                     QStringLiteral("--wander"),
                     QStringLiteral("2"),
                     QStringLiteral("--fault"),
                     QStringLiteral("%1:silent+%2").arg(kSilentMfc).arg(kSilentAfterSeconds)};
    auto mfc = [&args](int address, float capacity, int unit, float setPoint) {
        // The capacity as an IEEE single over registers 33128 (upper half)
        // and 33129.
        const quint32 bits = std::bit_cast<quint32>(capacity);
        args << QStringLiteral("--reg")
             << QStringLiteral("%1:33128=%2").arg(address).arg(bits >> 16)
             << QStringLiteral("--reg")
             << QStringLiteral("%1:33129=%2").arg(address).arg(bits & 0xFFFF)
             << QStringLiteral("--reg") << QStringLiteral("%1:47=%2").arg(address).arg(unit)
             << QStringLiteral("--setpoint")
             << QStringLiteral("%1:%2").arg(address).arg(RawSetPoint(capacity, setPoint));
    };
    for (const TRigBed& b : kRig) {
        const int d = 100 + b.Bed;
        mfc(d, b.DilutionCapacity, b.DilutionUnit,
            d == kStaleMfc ? kStaleSetPoint : float(b.DilutionSetPoint));
        mfc(200 + b.Bed, b.FlowCapacity, b.FlowUnit, QString::fromLatin1(b.FlowSetPoint).toFloat());
    }
    return args;
}

bool WriteRigConfig(const QString& path, const QString& port) {
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QByteArray(kRigConfigMark) + "\r\n");
    }
    TConfig c;
    c.Connection.Port = port;
    c.Connection.BaudRate = br9600;
    c.Connection.Parity = psEven;
    c.Connection.ReceiveTimeout = 300;
    c.Connection.MaxRetries = 1;
    c.Connection.TurnaroundDelay = 10;
    c.Devices = DefaultDevicesTable({28, 40, 130, 130});
    c.DilutionSPs.clear();
    c.FlowSPs.clear();
    for (const TRigBed& b : kRig) {
        c.DilutionSPs << QString::number(b.DilutionSetPoint);
        c.FlowSPs << QString::fromLatin1(b.FlowSetPoint);
    }
    c.AlarmBand = kAlarmBand;
    c.ComMaxError = 3;
    c.Channels = {"1,2", "3", "4", "5,6", "7", "8", "9,10", "11", "12", "13", "14,15", "16"};
    try {
        WriteConfigFile(path, c);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace blx::demo
