// The whole rig as its supervisor assembles and runs it, with no window: on
// a scripted serial line where a few MFCs answer (the line's own clock moves
// at once), a fake clock of day and a fake partner.

#include "DomainFakes.h"
#include "RigDevices.h"

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/config/Config.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/copybridge/SampleRecord.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusFrame.h"
#include "platform/modbus/ScriptedLine.h"
#include "records/RecordStore.h"
#include "records/StoreFormat.h"
#include "supervisor/RigSupervisor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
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

int CountRecords(const TFakeLinkSender& link, const QString& tag) {
    int n = 0;
    for (const TSampleRecord& r : link.Records)
        if (r.Tag() == tag)
            ++n;
    return n;
}

} // namespace

class TestSupervisor : public QObject {
    Q_OBJECT

    // One rig: beds 1 and 2 in use, the flow MFCs at a tenth of the
    // dilution ones' capacity, every MFC at its set point.
    struct TRig {
        QTemporaryDir Dir;
        TFakeClock Clock;
        TFakeLinkSender Link;
        TLogRecorder Log;
        TRigDevices Devices;
        std::unique_ptr<TRigSupervisor> Supervisor;

        // `sink`: where the run's records go from the start; none by default.
        // `recording`: the run recorded in the store beside Config.ini;
        // `prepare` is given the folder before the supervisor is made.
        explicit TRig(int maxErr = 3, IRecordSink* sink = nullptr, bool recording = false,
                      const std::function<void(const QString& folder)>& prepare = {}) {
            TConfig c;
            c.Connection.Port = QStringLiteral("scripted");
            c.Connection.BaudRate = br115200;
            c.Connection.ReceiveTimeout = 100;
            c.Devices = DefaultDevicesTable();
            for (int b = 1; b <= 12; ++b)
                c.Devices.SetCell(0, b, b <= 2 ? QStringLiteral("Y") : QStringLiteral("N"));
            c.ComMaxError = maxErr;
            c.AlarmBand = 50;
            c.DilutionSPs = {QStringLiteral("500"), QStringLiteral("250")};
            c.FlowSPs = {QStringLiteral("5"), QStringLiteral("2.5")};
            WriteConfigFile(Dir.filePath(QStringLiteral("Config.ini")), c);
            Devices.Set(101, {1000.0f, 3, 16000, 0, false}); // 500 of 1000 ml/min
            Devices.Set(102, {500.0f, 3, 16000, 0, false});  // 250 of 500
            Devices.Set(201, {10.0f, 4, 16000, 0, false});   // 5 of 10 l/min
            Devices.Set(202, {5.0f, 4, 16000, 0, false});    // 2.5 of 5
            TSupervisorOptions o;
            o.ConfigPath = Dir.filePath(QStringLiteral("Config.ini"));
            o.Link = &Link;
            o.Recording = recording;
            o.Clock = &Clock;
            o.Line = [this](const TModbusSettings& s) { return Devices.Line(s); };
            if (prepare)
                prepare(Dir.path());
            Supervisor = std::make_unique<TRigSupervisor>(o);
            Supervisor->SetLogSink(&Log);
            if (sink)
                Supervisor->Recorder().SetSink(sink);
            Supervisor->Create();
            Supervisor->Announce();
        }
        TRigModel& Model() { return Supervisor->Model(); }
        // Every MFC in use has been read `rounds` times in the measuring phase.
        bool Measured(int rounds) {
            int n = 0;
            for (const auto& r : Devices.Requests())
                if (r.Function == 3 && r.A == 32)
                    ++n;
            return n >= 4 * rounds;
        }
    };

private slots:
    void initTestCase() { qputenv("COPYDATA_DIR", QByteArray("/nonexistent-blendex-test")); }

    // Start reads every capacity, then every unit, then measured values in
    // the cycle's order, decodes them into the rig and keeps the flows in
    // their bands; an MFC whose flow leaves its band is reported to the
    // partner; Stop, then Apply writes every set point scaled to its MFC.
    void runsTheRigOnTheLine() {
        TRig rig;
        QCOMPARE(rig.Link.Texts.value(0), QStringLiteral("WM_OPENED"));
        rig.Supervisor->Start();
        QVERIFY(WaitFor([&] { return rig.Measured(2); }));

        // The order on the line: the phases one after the other, each
        // over the four MFCs in the cycle's order.
        const QList<TRigDevices::TRequest> requests = rig.Devices.Requests();
        QList<quint8> order;
        for (const auto& e : rig.Supervisor->Cycle().Clients())
            order << e.Client->ServerAddress();
        QCOMPARE(order.size(), 4);
        for (int i = 0; i < 12; ++i) {
            const quint16 reg = i < 4 ? 33128 : i < 8 ? 47 : 32;
            QCOMPARE(requests[i].A, reg);
            QCOMPARE(requests[i].Address, order[i % 4]);
        }
        // Decoded: capacities, and flows at half the capacity.
        QCOMPARE(rig.Model().Mfc(TMfcId(1, TMfcPart::Dilution)).Capacity, 1000.0f);
        QCOMPARE(rig.Model().Mfc(TMfcId(2, TMfcPart::Flow)).Capacity, 5.0f);
        QCOMPARE(double(rig.Model().Mfc(TMfcId(1, TMfcPart::Dilution)).Flow), 500.0);
        QCOMPARE(double(rig.Model().Mfc(TMfcId(2, TMfcPart::Flow)).Flow), 2.5);
        QCOMPARE(CountRecords(rig.Link, QStringLiteral("WM_FLOWALARM")), 0);

        // Bed 2's dilution MFC at 15/16 of 500: far outside 250 +- 50.
        rig.Devices.Measure(102, 30000);
        QVERIFY(
            WaitFor([&] { return CountRecords(rig.Link, QStringLiteral("WM_FLOWALARM")) == 1; }));
        QVERIFY(rig.Model().Mfc(TMfcId(2, TMfcPart::Dilution)).InAlarm);

        rig.Supervisor->Stop();
        QVERIFY(WaitFor([&] { return rig.Supervisor->Connection().InFlight() == 0; }));
        const int before = rig.Devices.Requests().size();
        rig.Supervisor->ApplySetPoints();
        QVERIFY(WaitFor([&] { return rig.Supervisor->Connection().InFlight() == 0; }));
        QMap<quint8, quint16> written;
        const QList<TRigDevices::TRequest> after = rig.Devices.Requests().mid(before);
        for (const auto& r : after)
            if (r.Function == 6 && r.A == 33)
                written[r.Address] = r.B;
        // trunc(32000 / capacity x set point): half of each capacity.
        const QMap<quint8, quint16> expected{
            {101, 16000}, {102, 16000}, {201, 16000}, {202, 16000}};
        QCOMPARE(written, expected);
        rig.Supervisor->Close();
    }

    // The run's records begin with the alarm band in force and hold every
    // change of it, so that a chart of the past shades the band of its
    // time; leaving the field without a change records nothing.
    void alarmBandChangesRecorded() {
        TRecordMemory memory;
        TRig rig(3, &memory);
        auto bands = [&] {
            QStringList out;
            for (const TRunEvent& e : memory.Events)
                if (e.Kind == TEventKind::AlarmBandChanged) {
                    if (e.Bed != 0 || e.Part != -1)
                        return QStringList{QStringLiteral("names an MFC")};
                    out << e.Detail;
                }
            return out;
        };
        QCOMPARE(bands(), QStringList{QStringLiteral("dilution=50 flow=0.05")});
        // Right after "program started", which opens the run's records.
        QCOMPARE(memory.Events.at(0).Kind, TEventKind::ProgramStarted);
        QCOMPARE(memory.Events.at(1).Kind, TEventKind::AlarmBandChanged);
        rig.Model().SetEntryField(TEntryField::AlarmBand, 5);
        // The field alone decides nothing until it is left.
        QCOMPARE(bands().size(), 1);
        QVERIFY(rig.Model().UpdateAlarmBands());
        QVERIFY(!rig.Model().UpdateAlarmBands());
        QCOMPARE(bands(), (QStringList{QStringLiteral("dilution=50 flow=0.05"),
                                       QStringLiteral("dilution=5 flow=0.005")}));
        rig.Supervisor->Close();
    }

    // A start reads what the last run left before its own writer opens the
    // file: no file, or one whose making broke off before its first byte, is
    // no run to take up and no fault to tell of, however far the writer has
    // got with making the store meanwhile.
    void startOnAStoreNotYetMade_data() {
        QTest::addColumn<bool>("emptyFile");
        QTest::newRow("no file") << false;
        QTest::newRow("an empty file") << true;
    }
    void startOnAStoreNotYetMade() {
        QFETCH(bool, emptyFile);
        QString path;
        TRig rig(3, nullptr, true, [&](const QString& folder) {
            path = QDir(folder).filePath(QStringLiteral("records.sqlite"));
            if (emptyFile) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
        });
        QVERIFY(rig.Supervisor->RecordStore());
        QVERIFY(rig.Supervisor->RecordStore()->WaitWritten(10000));
        QCoreApplication::processEvents(); // the store's lines reach the log
        QVERIFY2(rig.Log.RedWM.isEmpty(), qPrintable(rig.Log.RedWM.join(QLatin1Char('\n'))));
        QVERIFY(rig.Supervisor->ProgramsTakenUp().empty());
        rig.Supervisor->Close();
        QCOMPARE(store::ProbeFile(path), store::TFileKind::Store);
    }

    // A line that will not open: Start fails with the reason, says nothing
    // of a sequencer started, and leaves the cycle stopped.
    void failedStartStartsNothing() {
        TRig rig;
        rig.Supervisor->Connection().SetLineProvider(
            [](const TModbusSettings&) -> std::unique_ptr<ISerialLine> {
                throw Exception(QStringLiteral("Cannot open serial port scripted: busy"));
            });
        QVERIFY_THROWS_EXCEPTION(Exception, rig.Supervisor->Start());
        QVERIFY(!rig.Supervisor->Running());
        QCOMPARE(rig.Log.WM.filter(QStringLiteral("Sequencer started")).size(), 0);
        rig.Supervisor->Connection().SetLineProvider(
            [&rig](const TModbusSettings& s) { return rig.Devices.Line(s); });
        rig.Supervisor->Start();
        QCOMPARE(rig.Log.WM.filter(QStringLiteral("*** Sequencer started.")).size(), 1);
        QVERIFY(WaitFor([&] { return rig.Measured(1); }));
        rig.Supervisor->Close();
    }

    // An MFC that stops answering raises the communication alarm once its
    // errors reach the limit, goes out of the cycle, and the rest go on.
    void silentMfcLeavesTheCycle() {
        TRig rig(1);
        rig.Supervisor->Start();
        QVERIFY(WaitFor([&] { return rig.Measured(1); }));
        TRigDevices::TMfc silent{5.0f, 4, 16000, 0, true};
        rig.Devices.Set(202, silent);
        QVERIFY(
            WaitFor([&] { return CountRecords(rig.Link, QStringLiteral("WM_COMALARM")) == 1; }));
        QCOMPARE(rig.Supervisor->Cycle().Count(), 3);
        const int before = rig.Devices.Requests().size();
        QVERIFY(WaitFor([&] { return rig.Devices.Requests().size() >= before + 9; }));
        for (const auto& r : rig.Devices.Requests().mid(before + 1))
            QVERIFY(r.Address != 202);
        rig.Supervisor->Close();
    }

    // Once the partner has agreed to the close, nothing more reaches it,
    // though replies still complete and raise alarms while the rig closes.
    void nothingReachesThePartnerAfterItAgreedToClose() {
        TRig rig;
        rig.Supervisor->Start();
        QVERIFY(WaitFor([&] { return rig.Measured(1); }));
        rig.Link.Answer = 0; // the partner lets the program close
        QVERIFY(rig.Supervisor->PartnerLetsClose());
        QCOMPARE(rig.Link.Texts.last(), QStringLiteral("WM_CLOSED"));
        const int records = rig.Link.Records.size();
        rig.Devices.Measure(101, 31000);
        QVERIFY(WaitFor([&] { return rig.Model().Mfc(TMfcId(1, TMfcPart::Dilution)).InAlarm; }));
        rig.Supervisor->Close();
        QCOMPARE(rig.Link.Records.size(), records);
        QCOMPARE(rig.Link.Texts.last(), QStringLiteral("WM_CLOSED"));
    }
};

QTEST_GUILESS_MAIN(TestSupervisor)
#include "tst_supervisor.moc"
