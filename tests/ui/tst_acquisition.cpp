// The acquisition cycle end to end: the main window polling the simulated
// rig over a pseudo-terminal, checked against the simulator's journal and
// the window's logs and grid.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/AcqRig.h"
#include "support/LinkTestUtil.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"
#include "ui/widgets/PosEdit.h"

#include <QAction>
#include <QLabel>
#include <memory>

using namespace blx;
using namespace blx::test;

class TestAcquisition : public QObject {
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
    bool WaitRequests(int n, int ms = 10000) {
        return WaitFor([&] { return Requests().size() >= n; }, ms);
    }
    // The cycle's own lines of the Modbus log (no frames, no open/close).
    QStringList CycleLines() {
        QStringList out;
        for (const QString& l : W->MbusLogMemo->Lines())
            if (l.contains(QLatin1String("Waiting... # ")) || l.contains(QLatin1String(" MFC # ")))
                out << l;
        return out;
    }

private slots:
    void init() { R = std::make_unique<TAcqRig>(); }
    void cleanup() {
        W = nullptr;
        R.reset();
    }

    void twoBedsInOrderWithDecodedValues();
    void stopWithReadInFlightThenStartAgain();
    void noBedInUse();
    void openFailureLeavesNothingAttached();
    void closingWhileRunning();
    void portLostStopsTheCycle();
    void portLostWhileStoppedIsReported();
};

void TestAcquisition::twoBedsInOrderWithDecodedValues() {
    AcqConfig cfg;
    cfg.BedsInUse = {2, 5};
    cfg.Addresses = {{205, 207}}; // a slave address other than the Tag
    QVERIFY2(Rig({"--reg", "102:33128=0x43C8", "--reg", "102:33129=0", "--reg", "202:33128=0x3F99",
                  "--reg", "202:33129=0x999A", "--reg", "102:47=1",    "--reg", "105:47=1",
                  "--reg", "202:47=4",         "--reg", "207:47=4",    "--reg", "105:32=65535",
                  "--reg", "207:32=16000"},
                 cfg),
             qPrintable(R->Sim.Error()));
    W->Cycle().StartActionExecute();
    QVERIFY(W->Cycle().Running());
    QCOMPARE(W->Cycle().Count(), 4);
    QVERIFY(WaitRequests(4 + 4 + 8 + 4));
    // The totaliser counts the time between two readings of the flow MFC by
    // the clock's milliseconds; on this fast link readings reach the window
    // several at a time, so two of them may fall in one millisecond.
    QVERIFY(WaitFor([&] { return W->Model().Bed(5).Totaliser > 0; }, 5000));
    W->Cycle().StopActionExecute();

    const QList<QJsonObject> req = Requests();
    QList<int> order;
    for (int i = 0; i < 4; ++i)
        order << req[i].value("address").toInt();
    QCOMPARE(QSet<int>(order.begin(), order.end()), (QSet<int>{102, 105, 202, 207}));
    // Four capacity reads, four unit reads, then measurements, in one order.
    for (int i = 0; i < 20; ++i) {
        const int phase = i < 4 ? 0 : i < 8 ? 1 : 2;
        QCOMPARE(req[i].value("function").toInt(), 3);
        QCOMPARE(req[i].value("register").toInt(), phase == 0 ? 33128 : phase == 1 ? 47 : 32);
        QCOMPARE(req[i].value("count").toInt(), phase == 0 ? 2 : 1);
        QCOMPARE(req[i].value("address").toInt(), order[i % 4]);
    }
    // Every request has its waiting line, then its result line.
    const QStringList lines = CycleLines();
    const char* waiting[3] = {"Beds Init. Waiting... # ", "Read_MfcCapUnit. Waiting... # ",
                              "Read_MfcMeasure. Waiting... # "};
    const char* done[3] = {"InitBeds MFC # ", "Read_MfcCapUnit MFC # ", "Read_MfcMeasure MFC # "};
    for (int i = 0; i < 16; ++i) {
        const int phase = i < 4 ? 0 : i < 8 ? 1 : 2;
        const QString a = QString::number(order[i % 4]);
        QCOMPARE(lines.value(2 * i), QLatin1String(waiting[phase]) + a);
        QCOMPARE(lines.value(2 * i + 1),
                 QLatin1String(done[phase]) + a + QStringLiteral(" has succeeded."));
    }

    TAdvStringGrid* g = W->sgMfcBeds;
    QCOMPARE(g->DisplayText(2, 2), QStringLiteral("400"));
    QCOMPARE(W->Model().Bed(2).Dilution.Capacity, 400.0f);
    QCOMPARE(g->ProgressRange(4, 2), std::make_pair(0, 400));
    QCOMPARE(W->Model().Bed(2).Flow.Capacity, 1.2f);
    QCOMPARE(g->Cells(5, 2), QStringLiteral("1.20"));
    QCOMPARE(W->Model().Bed(5).Dilution.Capacity, 600.0f);
    // The flush bounds follow the capacity read last of each kind.
    const int lastDil = order.indexOf(102) > order.indexOf(105) ? 102 : 105;
    QCOMPARE(W->edtBedFlushD->BoundUpper(), lastDil == 102 ? 400 : 600);
    QCOMPARE(W->edtBedFlushF->BoundUpper(), 1000); // trunc(1.2) and trunc(1.0), times 1000
    // Measured values: 65535 of 600 and, through slave 207, 16000 of 1.0 in bed 5.
    QCOMPARE(g->Cells(4, 5), QStringLiteral("1228.78"));
    QCOMPARE(g->Cells(7, 5), QStringLiteral("0.5"));
    const QString per = QString::fromUtf8("\u00AD\u00B9");
    QCOMPARE(g->Cells(2, 0), "Dilution MFC Vol (mln h" + per + ")");
    QCOMPARE(g->Cells(8, 0), QStringLiteral("Flow MFC Totaliser (m3)"));
    // Two or more flow samples of bed 5: the first added nothing, later ones did.
    QVERIFY(W->Model().Bed(5).Totaliser > 0);
    QVERIFY(W->Model().Bed(5).Totaliser < 0.5L * 60); // far less than a minute of flow
    QVERIFY(R->Messages.isEmpty());
}

void TestAcquisition::stopWithReadInFlightThenStartAgain() {
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.ReceiveTimeoutMs = 1000;
    QVERIFY(Rig({"--fault", "101:late:300", "--fault", "201:late:300"}, cfg));
    W->Cycle().StartActionExecute();
    W->Cycle().StopActionExecute();
    QVERIFY(!W->Cycle().Running());
    QCOMPARE(W->Cycle().Count(), 0);
    // The reply still lands in the grid; no result line, no next request.
    QVERIFY(WaitFor(
        [&] {
            return !W->sgMfcBeds->Cells(2, 1).isEmpty() || !W->sgMfcBeds->Cells(5, 1).isEmpty();
        },
        3000));
    QTest::qWait(700);
    QCOMPARE(Requests().size(), 1);
    QCOMPARE(CycleLines().size(), 1);
    QVERIFY(CycleLines()[0].startsWith(QLatin1String("Beds Init. Waiting... # ")));

    W->Cycle().StartActionExecute();
    QVERIFY(WaitRequests(1 + 2 + 2 + 2, 10000));
    W->Cycle().StopActionExecute();
    const QList<QJsonObject> req = Requests();
    QCOMPARE(req[1].value("register").toInt(), 33128);
    QCOMPARE(req[2].value("register").toInt(), 33128);
    QCOMPARE(req[3].value("register").toInt(), 47);
    QCOMPARE(req[5].value("register").toInt(), 32);
    QCOMPARE(req[5].value("address").toInt(),
             req[1].value("address").toInt()); // loop at position 0
    QCOMPARE(CountLines(W->WMLogMemo->Lines(), "*** Sequencer started."), 2);
    QCOMPARE(CountLines(W->WMLogMemo->Lines(), "*** Sequencer stopped."), 2);
    QVERIFY(W->StatusPanel0->text().startsWith(QLatin1String("Running Since: ")));
}

void TestAcquisition::noBedInUse() {
    AcqConfig cfg;
    QVERIFY(Rig({}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(!W->Cycle().Running());
    QCOMPARE(W->Cycle().FState, mssIdle);
    QCOMPARE(CountLines(W->MbusLogMemo->Lines(), "No bed in use"), 1);
    W->ActionList1Update();
    QVERIFY(W->StartAction->isEnabled());
    QTest::qWait(200);
    QCOMPARE(Requests().size(), 0);
}

void TestAcquisition::openFailureLeavesNothingAttached() {
    AcqConfig cfg;
    cfg.BedsInUse = {3};
    cfg.Port = R->Env.Dir() + QStringLiteral("/no-such-port");
    QVERIFY(Rig({}, cfg));
    QVERIFY_THROWS_EXCEPTION(Exception, W->Cycle().StartActionExecute());
    QCOMPARE(W->Cycle().Count(), 0);
    QVERIFY(!W->Cycle().Running());
    // The next Start, on a port that works, runs.
    W->ModbusConnection1->SetPort(R->Sim.Link());
    W->Cycle().StartActionExecute();
    QVERIFY(WaitRequests(2));
    QCOMPARE(W->Cycle().Count(), 2);
}

void TestAcquisition::closingWhileRunning() {
    AcqConfig cfg;
    cfg.BedsInUse = {1, 12};
    QVERIFY(Rig({}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(WaitRequests(6));
    W->ActionList1Update();
    W->CloseWithoutQuery();
    QVERIFY(!W->ModbusConnection1->Active());
    QVERIFY(!W->Cycle().Running());
    QCOMPARE(W->Cycle().Count(), 0);
    QCOMPARE(W->Cycle().FState, mssIdle);
    QVERIFY(W->WMLogMemo->Lines().last().endsWith(QLatin1String("*** Sequencer stopped.")));
}

void TestAcquisition::portLostStopsTheCycle() {
    AcqConfig cfg;
    cfg.BedsInUse = {2};
    QVERIFY(Rig({}, cfg));
    W->Cycle().StartActionExecute();
    QVERIFY(WaitRequests(4));
    R->Sim.Kill(); // the adapter is pulled
    QVERIFY(WaitFor([&] { return W->Cycle().FState == mssIdle; }, 5000));
    QVERIFY(!W->ModbusConnection1->Active());
    QVERIFY(!W->Cycle().Running());
    QCOMPARE(W->Cycle().Count(), 0);
    const QStringList wm = W->WMLogMemo->Lines();
    int at = -1;
    for (int i = 0; i < wm.size(); ++i)
        if (wm[i].contains(QLatin1String("*** Modbus connection lost: ")))
            at = i;
    QVERIFY(at >= 0);
    QVERIFY(!wm[at].endsWith(QLatin1String("lost: "))); // the reason is given
    QCOMPARE(W->WMLogMemo->LineColor(at), QColor(255, 0, 0));
    QVERIFY(wm.last().endsWith(QLatin1String("*** Sequencer stopped.")));
    W->ActionList1Update();
    QVERIFY(W->StartAction->isEnabled());

    // Plugged back under the same name: Start opens it again and runs.
    QVERIFY(R->Sim.Start());
    W->Cycle().StartActionExecute();
    QVERIFY(W->ModbusConnection1->Active());
    QVERIFY(WaitFor([&] { return CountLines(W->MbusLogMemo->Lines(), "InitBeds MFC # 102") >= 2; },
                    5000));
}

void TestAcquisition::portLostWhileStoppedIsReported() {
    AcqConfig cfg;
    cfg.BedsInUse = {2};
    QVERIFY(Rig({}, cfg));
    W->ModbusConnection1->Open();
    R->Sim.Kill();
    // A set-point write finds the port gone.
    W->mbcDBed[1]->WriteSingleRegister(33, 100);
    QVERIFY(WaitFor([&] { return !W->ModbusConnection1->Active(); }, 5000));
    const QStringList wm = W->WMLogMemo->Lines();
    QCOMPARE(CountLines(wm, "*** Modbus connection lost: "), 1);
    QVERIFY(wm.last().contains(QLatin1String("*** Modbus connection lost: ")));
    QCOMPARE(W->WMLogMemo->LineColor(int(wm.size()) - 1), QColor(255, 0, 0));
    QCOMPARE(CountLines(wm, "*** Sequencer"), 0);
}

BLX_TEST_MAIN(TestAcquisition)
#include "tst_acquisition.moc"
