// Set-point programs run by the supervisor on a scripted serial line where
// the MFCs answer, with a fake clock of day: the program's writes reach the
// line through the same path as a partner's command, at their step's time.

#include "DomainFakes.h"

#include "domain/config/Config.h"
#include "domain/programs/ProgramRunner.h"
#include "domain/rig/RigModel.h"
#include "platform/modbus/ModbusFrame.h"
#include "platform/modbus/ScriptedLine.h"
#include "supervisor/RigSupervisor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <map>
#include <mutex>

using namespace blx;
using namespace blx::test;

namespace {

// MFCs on the line: what each answers to the program's requests. The
// worker's thread asks, the test changes them: under a lock.
class TRigDevices {
public:
    struct TMfc {
        float Capacity = 1000.0f;
        quint16 Unit = 3;
        quint16 Measured = 16000;
        quint16 SetPoint = 0;
        bool Silent = false;
    };
    struct TRequest {
        quint8 Address;
        quint8 Function;
        quint16 A;
        quint16 B;
    };

    void Set(quint8 address, const TMfc& mfc) {
        std::lock_guard<std::mutex> lock(FMutex);
        FMfcs[address] = mfc;
    }
    void Measure(quint8 address, quint16 raw) {
        std::lock_guard<std::mutex> lock(FMutex);
        FMfcs[address].Measured = raw;
    }
    QList<TRequest> Requests() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FRequests;
    }
    // A line for the connection to open, answering from here.
    std::unique_ptr<ISerialLine> Line(const TModbusSettings& settings) {
        auto line = std::make_unique<TScriptedLine>(settings);
        TScriptedLine* raw = line.get();
        raw->OnWritten = [this, raw](int write, const QByteArray& frame) {
            const QByteArray reply = Answer(frame);
            if (!reply.isEmpty())
                raw->ArriveAfterWrite(write, std::chrono::microseconds(500), reply);
        };
        return line;
    }

private:
    QByteArray Answer(const QByteArray& frame) {
        if (frame.size() != 8)
            return {};
        const auto* f = reinterpret_cast<const std::uint8_t*>(frame.constData());
        const TRequest r{f[0], f[1], quint16(f[2] << 8 | f[3]), quint16(f[4] << 8 | f[5])};
        std::lock_guard<std::mutex> lock(FMutex);
        FRequests << r;
        const auto it = FMfcs.find(r.Address);
        if (it == FMfcs.end() || it->second.Silent)
            return {};
        TMfc& m = it->second;
        std::uint8_t out[16];
        std::size_t n = 0;
        out[n++] = r.Address;
        out[n++] = r.Function;
        if (r.Function == 6) {
            m.SetPoint = r.B;
            std::memcpy(out + n, f + 2, 4);
            n += 4;
        } else if (r.A == 33128 && r.B == 2) {
            quint32 bits = 0;
            std::memcpy(&bits, &m.Capacity, 4);
            const std::uint8_t data[] = {4, std::uint8_t(bits >> 24), std::uint8_t(bits >> 16),
                                         std::uint8_t(bits >> 8), std::uint8_t(bits)};
            std::memcpy(out + n, data, sizeof data);
            n += sizeof data;
        } else if (r.B == 1 && (r.A == 47 || r.A == 32 || r.A == 33)) {
            const quint16 v = r.A == 47 ? m.Unit : r.A == 32 ? m.Measured : m.SetPoint;
            out[n++] = 2;
            out[n++] = std::uint8_t(v >> 8);
            out[n++] = std::uint8_t(v);
        } else {
            return {};
        }
        n = modbus::AppendCrc(out, n);
        return QByteArray(reinterpret_cast<const char*>(out), qsizetype(n));
    }

    mutable std::mutex FMutex;
    std::map<quint8, TMfc> FMfcs;
    QList<TRequest> FRequests;
};

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

class TestSupervisorPrograms : public QObject {
    Q_OBJECT

    // Beds 1 and 2 in use: dilution MFCs of 1000 and 500, flow MFCs of 10
    // and 5.
    struct TRig {
        QTemporaryDir Dir;
        TFakeClock Clock;
        TFakeLinkSender Link;
        TLogRecorder Log;
        TRigDevices Devices;
        std::unique_ptr<TRigSupervisor> Supervisor;

        TRig() {
            TConfig c;
            c.Connection.Port = QStringLiteral("scripted");
            c.Connection.BaudRate = br115200;
            c.Connection.ReceiveTimeout = 100;
            c.Devices = DefaultDevicesTable();
            for (int b = 1; b <= 12; ++b)
                c.Devices.SetCell(0, b, b <= 2 ? QStringLiteral("Y") : QStringLiteral("N"));
            c.DilutionSPs = {QStringLiteral("500"), QStringLiteral("250")};
            c.FlowSPs = {QStringLiteral("5"), QStringLiteral("2.5")};
            WriteConfigFile(Dir.filePath(QStringLiteral("Config.ini")), c);
            Devices.Set(101, {1000.0f, 3, 16000, 0, false});
            Devices.Set(102, {500.0f, 3, 16000, 0, false});
            Devices.Set(201, {10.0f, 4, 16000, 0, false});
            Devices.Set(202, {5.0f, 4, 16000, 0, false});
            TSupervisorOptions o;
            o.ConfigPath = Dir.filePath(QStringLiteral("Config.ini"));
            o.Link = &Link;
            o.Recording = false;
            o.Clock = &Clock;
            o.Line = [this](const TModbusSettings& s) { return Devices.Line(s); };
            Supervisor = std::make_unique<TRigSupervisor>(o);
            Supervisor->SetLogSink(&Log);
            Supervisor->Create();
            Supervisor->Announce();
        }
        QString Write(const QByteArray& text) {
            const QString path = Dir.filePath(QStringLiteral("p.toml"));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                qFatal("cannot write the program");
            f.write(text);
            return path;
        }
        // Set-point writes that reached the line, by slave address.
        QList<TRigDevices::TRequest> Writes() const {
            QList<TRigDevices::TRequest> w;
            for (const auto& r : Devices.Requests())
                if (r.Function == 6 && r.A == 33)
                    w << r;
            return w;
        }
        bool CapacitiesRead() {
            int n = 0;
            for (const auto& r : Devices.Requests())
                if (r.Function == 3 && r.A == 32)
                    ++n;
            return n >= 4;
        }
    };

private slots:
    void initTestCase() { qputenv("COPYDATA_DIR", QByteArray("/nonexistent-blendex-test")); }

    // Loaded against the capacities the MFCs reported: a value beyond one
    // is refused at its line and column; a program that fits writes its
    // set points on the line, scaled to each MFC, and its next step once
    // the fake clock has passed the hold.
    void programWritesReachTheLine() {
        TRig rig;
        rig.Supervisor->Start();
        QVERIFY(WaitFor([&] { return rig.CapacitiesRead(); }));
        const char* text = R"(name = "Demo"
beds = [1, 2]
safe = { dilution = 0, flow = 0 }
[[step]]
set = { dilution = 100, flow = 2 }
hold = "2s"
[[step]]
set = { flow = FLOW }
hold = "1min"
)";
        QStringList problems;
        QCOMPARE(rig.Supervisor->LoadProgram(rig.Write(QByteArray(text).replace("FLOW", "6")),
                                             &problems),
                 0);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems[0].endsWith(QStringLiteral(
                     ":8:16: flow 6 is beyond the capacity 5 of the flow MFC of bed 2")),
                 qPrintable(problems.join('\n')));
        const int id = rig.Supervisor->LoadProgram(rig.Write(QByteArray(text).replace("FLOW", "4")),
                                                   &problems);
        QVERIFY(id > 0);
        TProgramRunner& runner = rig.Supervisor->Programs();
        runner.Start(id);
        QVERIFY(WaitFor([&] { return rig.Writes().size() >= 4; }));
        QMap<quint8, quint16> first;
        for (const auto& w : rig.Writes())
            first[w.Address] = w.B;
        QCOMPARE(first,
                 (QMap<quint8, quint16>{{101, 3200}, {102, 6400}, {201, 6400}, {202, 12800}}));
        // The grid shows what the program wrote.
        QCOMPARE(rig.Supervisor->Model().Mfc(TMfcId(2, TMfcPart::Flow)).SetPointText,
                 QStringLiteral("2.00"));
        rig.Clock.Advance(1900);
        QTest::qWait(500);
        QCOMPARE(runner.Find(id)->Step, 0);
        rig.Clock.Advance(100);
        QVERIFY(WaitFor([&] { return rig.Writes().size() >= 6; }));
        QCOMPARE(runner.Find(id)->Step, 1);
        QCOMPARE(rig.Writes()[4].B, quint16(12800)); // 4 of 10
        QCOMPARE(rig.Writes()[5].B, quint16(25600)); // 4 of 5
        runner.Abort(id);
        QVERIFY(WaitFor([&] { return rig.Writes().size() >= 10; }));
        for (const auto& w : rig.Writes().mid(6))
            QCOMPARE(w.B, quint16(0));
        rig.Supervisor->Close();
    }
};

QTEST_GUILESS_MAIN(TestSupervisorPrograms)
#include "tst_supervisor_programs.moc"
