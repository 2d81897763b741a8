// Communication and flow alarms on the simulated rig, with a partner console
// taking the alarm records over the real message link.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/acquisition/Alarms.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/AcqRig.h"
#include "support/LinkTestUtil.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/ModbusConnectionEditor.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <memory>

using namespace blx;
using namespace blx::test;

class TestAlarms : public QObject {
    Q_OBJECT
    std::unique_ptr<TAcqRig> R;
    TfrmBlendex* W = nullptr;

    bool Rig(const QStringList& simArgs, const AcqConfig& cfg) {
        if (!R->Open(simArgs, cfg))
            return false;
        W = R->Window.get();
        return true;
    }
    QList<QJsonObject> Requests() { return R->Requests(); }
    int RequestsTo(int address) {
        int n = 0;
        for (const QJsonObject& o : Requests())
            n += o.value("address").toInt() == address;
        return n;
    }
    QList<QJsonObject> Records(PartnerProcess& p, const QString& tag) {
        QList<QJsonObject> out;
        for (const QJsonObject& o : p.Received()) {
            const QJsonObject r = o.value("record").toObject();
            if (r.value("s").toString() == tag)
                out << r;
        }
        return out;
    }
    // Readings of the measured value the simulator has answered. Counted in
    // its journal: the Modbus log keeps only its last 999 lines, so a count
    // of its lines stops growing once it is full.
    int Readings(int address) {
        int n = 0;
        for (const QJsonObject& o : Requests())
            n += o.value("address").toInt() == address && o.value("function").toInt() == 3 &&
                 o.value("register").toInt() == 32;
        return n;
    }
    // Sets what MFC 101 measures (the simulator runs without lag) and waits
    // until the grid shows it and two more readings were taken.
    bool Measure(int raw, const QString& shown) {
        W->mbcDBed[0]->WriteSingleRegister(33, quint16(raw));
        if (!WaitFor([&] { return W->sgMfcBeds->Cells(4, 1) == shown; }, 5000))
            return false;
        const int n = Readings(101);
        return WaitFor([&] { return Readings(101) >= n + 2; }, 5000);
    }

private slots:
    void init() { R = std::make_unique<TAcqRig>(); }
    void cleanup() {
        W = nullptr;
        R.reset();
    }

    void comAlarmOnFourthUnansweredRead();
    void lastMfcAlarmLeavesSequencerStopped();
    void closingOnPurposeAfterLastAlarmIsNoLoss_data();
    void closingOnPurposeAfterLastAlarmIsNoLoss();
    void onlyMissingRepliesCount_data();
    void onlyMissingRepliesCount();
    void flowAlarmBandEndsAndHoldOff();
};

void TestAlarms::comAlarmOnFourthUnansweredRead() {
    PartnerProcess partner;
    QVERIFY(partner.Listen());
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2};
    cfg.MaxErr = 3;
    QVERIFY(Rig({"--fault", "101:silent"}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(WaitFor([&] { return CountLines(W->WMLogMemo->Lines(), "*** COM Alarm # 101") == 1; },
                    15000));
    QCOMPARE(RequestsTo(101), 4);
    QCOMPARE(W->Model().Bed(1).Dilution.ErrorCount, 3);
    QCOMPARE(CountLines(W->MbusLogMemo->Lines(), "InitBeds MFC # 101 has failed."), 1);
    const QStringList wm = W->WMLogMemo->Lines();
    int at = -1;
    for (int i = 0; i < wm.size(); ++i)
        if (wm[i].endsWith(QLatin1String("*** COM Alarm # 101")))
            at = i;
    QVERIFY(wm[at].startsWith(QLatin1Char('[')));
    QCOMPARE(W->WMLogMemo->LineColor(at), QColor(255, 0, 0));
    QVERIFY(wm.value(at + 1).startsWith(
        QStringLiteral("[WM_COMALARM] Receiver HWND %1 message confirmed! at ")
            .arg(partner.Handle())));
    QVERIFY(!W->sgMfcBeds->HasProgress(4, 1));
    QCOMPARE(W->sgMfcBeds->ImageIdx(4, 1), 4);
    // The partner's own output may still be on its way.
    QVERIFY(WaitFor([&] { return !Records(partner, "WM_COMALARM").isEmpty(); }, 5000));
    const QList<QJsonObject> rec = Records(partner, "WM_COMALARM");
    QCOMPARE(rec.size(), 1);
    QCOMPARE(rec[0].value("i").toInt(), 101);
    QCOMPARE(rec[0].value("f").toDouble(), 0.0);
    // The cycle goes on with the other three MFCs, never 101 again.
    QCOMPARE(W->Cycle().Count(), 3);
    const int others = Requests().size();
    QVERIFY(WaitFor([&] { return Requests().size() >= others + 9; }, 10000));
    QCOMPARE(RequestsTo(101), 4);
    QVERIFY(W->Cycle().Running());
    QCOMPARE(CountLines(W->WMLogMemo->Lines(), "*** COM Alarm"), 1);
    W->Cycle().StopActionExecute();
    // Start takes the MFC back into the cycle: its mark gives way to a bar.
    W->Cycle().StartActionExecute();
    QVERIFY(!W->sgMfcBeds->HasImage(4, 1));
    QVERIFY(W->sgMfcBeds->HasProgress(4, 1));
    W->Cycle().StopActionExecute();
    // A bed taken out of use keeps no mark either.
    W->sgMfcBeds->AddImageIdx(4, 1, 4, true);
    W->Model().SetEnabled(1, false);
    W->Model().RefreshBedGrid();
    QVERIFY(!W->sgMfcBeds->HasImage(4, 1));
}

void TestAlarms::lastMfcAlarmLeavesSequencerStopped() {
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.MaxErr = 0;
    QVERIFY(Rig({"--fault", "101:silent", "--fault", "201:silent"}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(
        WaitFor([&] { return CountLines(W->WMLogMemo->Lines(), "*** COM Alarm # ") == 2; }, 10000));
    QTest::qWait(300);
    QVERIFY(!W->Cycle().Running());
    QCOMPARE(W->Cycle().Count(), 0);
    QCOMPARE(RequestsTo(101) + RequestsTo(201), 2);
    // No partner: each record is reported as not received.
    QCOMPARE(CountLines(W->WMLogMemo->Lines(), "CopyData Receiver NOT found!"), 2);
    W->ActionList1Update();
    QVERIFY(W->StartAction->isEnabled());
    QVERIFY(!W->StopAction->isEnabled());
    // Start attaches them again and clears their counts.
    W->Cycle().StartActionExecute();
    QCOMPARE(W->Cycle().Count(), 2);
    QVERIFY(
        WaitFor([&] { return CountLines(W->WMLogMemo->Lines(), "*** COM Alarm # ") == 4; }, 10000));
}

void TestAlarms::closingOnPurposeAfterLastAlarmIsNoLoss_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("another port name in the connection dialog") << "dialog";
    QTest::newRow("the window closed") << "window";
}

void TestAlarms::closingOnPurposeAfterLastAlarmIsNoLoss() {
    QFETCH(QString, how);
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.MaxErr = 0;
    QVERIFY(Rig({"--fault", "101:silent", "--fault", "201:silent"}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(
        WaitFor([&] { return CountLines(W->WMLogMemo->Lines(), "*** COM Alarm # ") == 2; }, 10000));
    // The cycle is over but was never stopped: its state stays.
    QVERIFY(!W->Cycle().Running());
    QVERIFY(W->Cycle().FState != mssIdle);
    W->ActionList1Update();
    const int before = W->WMLogMemo->Lines().size();
    if (how == QLatin1String("dialog")) {
        // The device under the name it links to: the line is closed and
        // opened again on purpose.
        bool ran = false;
        QTimer::singleShot(0, W, [&] {
            auto* d = qobject_cast<TModbusConnectionEditForm*>(QApplication::activeModalWidget());
            if (!d)
                return;
            ran = true;
            d->PortComboBox->setEditText(R->Sim.Device());
            d->OKButton->click();
        });
        W->tbtnModbusConfig->click();
        QVERIFY(ran);
        QVERIFY(W->ModbusConnection1->Active());
        QCOMPARE(W->ModbusConnection1->Port(), R->Sim.Device());
        QCOMPARE(R->Messages, QStringList());
    } else {
        W->CloseWithoutQuery();
        QVERIFY(!W->ModbusConnection1->Active());
    }
    QCOMPARE(CountLines(W->MbusLogMemo->Lines(), "Modbus Connection has been closed."), 1);
    // Nothing was lost and nothing was stopped.
    QCOMPARE(W->WMLogMemo->Lines().mid(before), QStringList());
}

void TestAlarms::onlyMissingRepliesCount_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("alarm");
    QTest::addColumn<bool>("good"); // the replies still count as success
    QTest::newRow("silent") << "silent" << true << false;
    QTest::newRow("bad CRC") << "badcrc" << false << false;
    QTest::newRow("exception") << "exception:4" << false << false;
    QTest::newRow("late within timeout") << "late:20" << false << true;
    QTest::newRow("wrong count") << "wrongcount" << false << false;
    QTest::newRow("garbage") << "garbage" << false << false;
    QTest::newRow("short frame") << "short" << false << false;
    QTest::newRow("foreign address") << "foreign" << false << false;
}

void TestAlarms::onlyMissingRepliesCount() {
    QFETCH(QString, fault);
    QFETCH(bool, alarm);
    QFETCH(bool, good);
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.MaxErr = 1;
    cfg.ReceiveTimeoutMs = 150;
    QVERIFY(Rig({"--fault", "101:" + fault}, cfg));
    W->Cycle().StartActionExecute();
    // Seven reads of 101 (capacity, unit and five measurements) unless the
    // second unanswered one took it out.
    // The window sees a completion a moment after the simulator's journal
    // has the request: the counts below are taken once it has seen them.
    QVERIFY(WaitFor(
        [&] {
            return RequestsTo(101) >= (alarm ? 2 : 7) && RequestsTo(201) >= 8 &&
                   CountLines(W->MbusLogMemo->Lines(),
                              "Read_MfcMeasure MFC # 201 has succeeded.") >= 4;
        },
        20000));
    QCOMPARE(CountLines(W->WMLogMemo->Lines(), "*** COM Alarm # 101"), alarm ? 1 : 0);
    QCOMPARE(W->Model().Bed(1).Dilution.ErrorCount, alarm ? 1 : 0);
    QVERIFY(W->Cycle().Running());
    QCOMPARE(CountLines(W->MbusLogMemo->Lines(), "Read_MfcMeasure MFC # 101 has succeeded.") > 0,
             good);
    QCOMPARE(CountLines(W->MbusLogMemo->Lines(), "Read_MfcMeasure MFC # 101 has failed.") > 0,
             !good && !alarm);
    QVERIFY(CountLines(W->MbusLogMemo->Lines(), "Read_MfcMeasure MFC # 201 has succeeded.") >= 4);
    W->Cycle().StopActionExecute();
}

void TestAlarms::flowAlarmBandEndsAndHoldOff() {
    PartnerProcess partner;
    QVERIFY(partner.Listen());
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.AlarmBand = 10;
    cfg.DilutionSPs = {QStringLiteral("100")};
    cfg.FlowSPs = {QStringLiteral("1")};
    // Capacity 640 (44200000): a raw value of 50 is 1 ml/min. The flow MFC
    // reads its set point 1.0 all along.
    QVERIFY(Rig(
        {"--no-lag", "--reg", "101:33128=0x4420", "--reg", "101:33129=0", "--reg", "201:32=32000"},
        cfg));
    W->Cycle().StartActionExecute();
    const auto alarms = [&] { return Records(partner, "WM_FLOWALARM").size(); };
    const TMfcState& mfc = W->Model().Bed(1).Dilution;

    QVERIFY(Measure(5000, "100.00"));
    QVERIFY(Measure(4525, "90.50"));
    QVERIFY(!mfc.InAlarm);
    QVERIFY(Measure(4500, "90.00")); // the band's end counts as outside
    QVERIFY(mfc.InAlarm);
    QVERIFY(WaitFor([&] { return alarms() >= 1; }, 5000));
    QCOMPARE(W->sgMfcBeds->ProgressColor(4, 1), QColor(255, 0, 0));
    const QStringList wm = W->WMLogMemo->Lines();
    const int at =
        wm.indexOf("[WM_FLOWALARM] [SP: 100.00] - [minE: 90.00] - [maxE: 110.00] - [Flow: 90.00] ");
    QVERIFY(at >= 0);
    QVERIFY(wm.value(at + 1).startsWith(
        QStringLiteral("Receiver HWND %1 message confirmed! at ").arg(partner.Handle())));
    QVERIFY(Measure(5500, "110.00")); // still outside: nothing more sent
    QVERIFY(mfc.InAlarm);
    QVERIFY(Measure(5475, "109.50"));
    QVERIFY(!mfc.InAlarm);
    QCOMPARE(W->sgMfcBeds->ProgressColor(4, 1), QColor(0, 255, 255));
    QCOMPARE(alarms(), 1);
    QCOMPARE(Records(partner, "WM_FLOWALARM")[0].value("i").toInt(), 1);
    QVERIFY(Measure(4500, "90.00")); // leaves again: a second record
    QVERIFY(WaitFor([&] { return alarms() >= 2; }, 5000));
    QCOMPARE(alarms(), 2);

    // Hold-off: an MFC in alarm stays in alarm while it returns into the band...
    W->Alarms().SupressAlarms = true;
    W->MbusRequestTimer->SetInterval(800);
    W->MbusRequestTimer->SetEnabled(true);
    QVERIFY(Measure(5000, "100.00"));
    QVERIFY(mfc.InAlarm);
    QVERIFY(WaitFor([&] { return !W->Alarms().SupressAlarms; }, 3000));
    QVERIFY(!W->MbusRequestTimer->Enabled());
    QVERIFY(WaitFor([&] { return !mfc.InAlarm; }, 3000));
    // ... and nothing is raised while it lasts.
    W->Alarms().SupressAlarms = true;
    W->MbusRequestTimer->SetEnabled(true);
    QVERIFY(Measure(3000, "60.00"));
    QVERIFY(!mfc.InAlarm);
    QCOMPARE(alarms(), 2);
    QVERIFY(WaitFor([&] { return mfc.InAlarm; }, 3000));
    QVERIFY(WaitFor([&] { return alarms() >= 3; }, 5000));
    QCOMPARE(alarms(), 3);
    // A transition period of 0 s holds nothing off.
    W->MbusRequestTimer->SetInterval(0);
    W->Alarms().SupressAlarms = true;
    W->MbusRequestTimer->SetEnabled(true);
    QVERIFY(WaitFor([&] { return !W->Alarms().SupressAlarms; }, 3000));
    QVERIFY(!W->MbusRequestTimer->Enabled());
    W->Cycle().StopActionExecute();

    // The set-point writes went through attached clients while the cycle
    // ran, yet the cycle kept one request of its own: every waiting line is
    // followed by the result line of the same MFC.
    QStringList cycle;
    for (const QString& l : W->MbusLogMemo->Lines())
        if (l.contains(QLatin1String("Waiting... # ")) || l.contains(QLatin1String(" MFC # ")))
            cycle << l;
    // The memo keeps its last 999 lines: begin at a waiting line.
    while (!cycle.isEmpty() && !cycle.first().contains(QLatin1String("Waiting... # ")))
        cycle.removeFirst();
    QVERIFY(cycle.size() > 20);
    for (int i = 0; i + 1 < cycle.size(); i += 2) {
        QVERIFY2(cycle[i].contains(QLatin1String("Waiting... # ")), qPrintable(cycle[i]));
        const QString addr = cycle[i].section(QLatin1String("# "), 1);
        QVERIFY2(cycle[i + 1].contains(QLatin1String("MFC # ") + addr + QLatin1String(" has")),
                 qPrintable(cycle[i + 1]));
    }
}

BLX_TEST_MAIN(TestAlarms)
#include "tst_alarms.moc"
