// Set-point programs run by the supervisor on a scripted serial line where
// the MFCs answer, with a fake clock of day: the program's writes reach the
// line through the same path as a partner's command, at their step's time.

#include "DomainFakes.h"
#include "RigDevices.h"

#include "domain/config/Config.h"
#include "domain/programs/ProgramRunner.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Timer.h"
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
        // The runner's timer sleeps while no program runs.
        auto* timer = rig.Supervisor->findChild<TTimer*>(QStringLiteral("ProgramTimer"));
        QVERIFY(timer);
        QVERIFY(!timer->IsCounting());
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
        QVERIFY(!timer->IsCounting()); // loaded, not started
        runner.Start(id);
        QVERIFY(timer->IsCounting());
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
        runner.Hold(id, QStringLiteral("operator"));
        QVERIFY(!timer->IsCounting());
        runner.Resume(id);
        QVERIFY(timer->IsCounting());
        runner.Abort(id);
        QVERIFY(!timer->IsCounting());
        QVERIFY(WaitFor([&] { return rig.Writes().size() >= 10; }));
        for (const auto& w : rig.Writes().mid(6))
            QCOMPARE(w.B, quint16(0));
        rig.Supervisor->Close();
    }
};

QTEST_GUILESS_MAIN(TestSupervisorPrograms)
#include "tst_supervisor_programs.moc"
