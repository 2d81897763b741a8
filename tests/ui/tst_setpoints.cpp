// Set points reaching the MFCs: "Apply Set Points" and the partner's flow
// commands, with the simulator's journal as the witness of what each MFC got.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointMath.h"
#include "platform/copybridge/SampleRecord.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Timer.h"
#include "platform/ini/IniFile.h"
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
#include <memory>

using namespace blx;
using namespace blx::test;

// Checks which set points reach the simulated MFCs, and with what register value. A test opens the
// rig through Rig, puts capacities and set points in the window's model, then applies them or
// hands a partner command to SetBedFlow. The writes go through the window's connection to the
// simulator, and Writes reads them back from its journal as address and value. Settle must come
// before WritesBeforeMarker: it queues a marker behind everything else, so once that has arrived a
// missing write is really missing. In the expected lists 101 and up are dilution MFCs, 201 and up
// flow MFCs, and 32000 stands for full capacity.
struct Write {
    int Address;
    int Value;
    bool operator==(const Write&) const = default;
};

namespace {

// The record's i carries a channel number, which the window maps to a bed; it is not the bed
// number itself.
TSampleRecord Command(const char* tag, int channel, float f = 0.0f) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = channel;
    r.f = f;
    return r;
}

} // namespace

// Lets a list of writes be stored in a test table column and fetched again with QFETCH.
Q_DECLARE_METATYPE(QList<Write>)

namespace QTest {
// Makes a failed comparison print its lists, such as "101=32000, 201=16000". Qt Test frees the
// result with delete[], hence the copy from qstrdup.
template <> inline char* toString(const QList<Write>& writes) {
    QStringList parts;
    for (const Write& w : writes)
        parts << QStringLiteral("%1=%2").arg(w.Address).arg(w.Value);
    return qstrdup(qPrintable(parts.join(QStringLiteral(", "))));
}
} // namespace QTest

class TestSetPoints : public QObject {
    Q_OBJECT
    std::unique_ptr<TAcqRig> R;
    // Borrowed from R, which owns the window; set by Rig and valid until cleanup.
    TfrmBlendex* W = nullptr;

    // A window on the simulated rig; the connection opened when asked.
    bool Rig(const AcqConfig& cfg, bool open = true) {
        if (!R->Open({QStringLiteral("--no-lag")}, cfg))
            return false;
        W = R->Window.get();
        // Tests of the unconnected case pass false and open the connection later themselves, to
        // see whether anything was kept back and sent then.
        if (open)
            W->ModbusConnection1->Open();
        return true;
    }
    QList<Write> Writes() {
        QList<Write> out;
        // Function 6 is Modbus "write single register", and 33 is the register the set points go
        // to. Reads and writes to other registers drop out, so they don't disturb the expected
        // lists.
        for (const QJsonObject& o : R->Requests())
            if (o.value("function").toInt() == 6 && o.value("register").toInt() == 33)
                out << Write{o.value("address").toInt(), o.value("value").toInt()};
        return out;
    }
    // Waits until a write reached `address`; every write queued before it
    // has then arrived too, since the line takes them in order.
    bool WaitWriteTo(int address) {
        // The whole journal is read again on each try, so a write that came in before the call
        // counts as well.
        return WaitFor(
            [&] {
                for (const Write& w : Writes())
                    if (w.Address == address)
                        return true;
                return false;
            },
            5000);
    }
    // A marker write through a client that no test looks at, queued last.
    bool Settle() {
        // Index 11 is the flow client of bed 12, at address 212, a bed that no test calling this
        // has in use. The connection must be open, or the marker can't arrive and the wait runs
        // out.
        W->mbcFBed[11]->WriteSingleRegister(33, 1);
        return WaitWriteTo(212);
    }
    QList<Write> WritesBeforeMarker() {
        QList<Write> w = Writes();
        // Only markers at the end are removed. A write to 212 with another write after it stays in
        // the list and fails the comparison.
        while (!w.isEmpty() && w.last().Address == 212)
            w.removeLast();
        return w;
    }

private slots:
    // Runs before every data row too, so each row starts with a rig of its own and without writes
    // left from the row before.
    void init() { R = std::make_unique<TAcqRig>(); }
    void cleanup() {
        W = nullptr;
        R.reset();
    }

    void registerValues_data();
    void registerValues();
    void applyWritesBedsInUse_data();
    void applyWritesBedsInUse();
    void applyWithoutConnection();
    void flowCommands_data();
    void flowCommands();
    void broadcastAddressNeverWritten_data();
    void broadcastAddressNeverWritten();
    void channelLookup_data();
    void channelLookup();
    void holdOffEndsOnePeriodAfterTheFirstCommand();
    void commandWithoutConnection();
    void partnerCommandWhileCycleRuns();
};

// The value is set point / capacity * 32000 with the fraction cut off: 500 / 600 * 32000 =
// 26666.67 gives 26666. The upper limit is the 16-bit register's 65535, not full scale, so 5 on
// 1.0 (160000) is bounded there and not at 32000.
void TestSetPoints::registerValues_data() {
    QTest::addColumn<float>("capacity");
    QTest::addColumn<float>("setPoint");
    QTest::addColumn<int>("expected"); // -1: no write
    QTest::newRow("0.5 on 1.0") << 1.0f << 0.5f << 16000;
    QTest::newRow("600 on 600") << 600.0f << 600.0f << 32000;
    QTest::newRow("500 on 600") << 600.0f << 500.0f << 26666;
    QTest::newRow("0") << 600.0f << 0.0f << 0;
    // As a single, 0.35 is about 0.349999994, which makes 11199.9998 and is cut to 11199.
    // Multiplying in single precision would round to 11200, so this row also guards the precision
    // of the calculation.
    QTest::newRow("0.35 on 1.0, a single below 0.35") << 1.0f << 0.35f << 11199;
    QTest::newRow("far above the capacity bounded") << 1.0f << 5.0f << 65535;
    QTest::newRow("negative bounded at 0") << 1.0f << -0.1f << 0;
    QTest::newRow("capacity 0") << 0.0f << 0.5f << -1;
    QTest::newRow("capacity NaN") << float(qQNaN()) << 0.5f << -1;
    QTest::newRow("capacity infinite") << float(qInf()) << 0.5f << -1;
    QTest::newRow("set point infinite") << 1.0f << float(qInf()) << -1;
    QTest::newRow("negative capacity") << -1.0f << 0.5f << -1;
}

void TestSetPoints::registerValues() {
    QFETCH(float, capacity);
    QFETCH(float, setPoint);
    QFETCH(int, expected);
    const auto v = SetPointRegisterValue(capacity, setPoint);
    // The presence of a value is compared first, so a row expecting -1 fails if any value comes
    // back, even 0. Zero is a real set point and must not be mixed up with "no write".
    QCOMPARE(v.has_value(), expected >= 0);
    if (v)
        QCOMPARE(int(*v), expected);
}

void TestSetPoints::applyWritesBedsInUse_data() {
    QTest::addColumn<QString>("dilCap");
    QTest::addColumn<QString>("dilSp");
    QTest::addColumn<QString>("flowCap");
    QTest::addColumn<QString>("flowSp");
    QTest::addColumn<QList<Write>>("expected");
    QTest::newRow("flow 0.5 on 1.0, dilution 600 on 600")
        << "600.00"
        << "600"
        << "1.00"
        << "0.5" << QList<Write>{{101, 32000}, {201, 16000}};
    QTest::newRow("500 on 600, 0 on 1.0") << "600.00"
                                          << "500"
                                          << "1.00"
                                          << "0" << QList<Write>{{101, 26666}, {201, 0}};
    QTest::newRow("0.35 on 1.0") << "600.00"
                                 << "0"
                                 << "1.00"
                                 << "0.35" << QList<Write>{{101, 0}, {201, 11199}};
    // Without a capacity the dilution value can't be scaled, so that MFC is left out while the
    // flow MFC of the same bed is still written.
    QTest::newRow("empty capacity cell sends nothing") << ""
                                                       << "100"
                                                       << "1.00"
                                                       << "0.5" << QList<Write>{{201, 16000}};
    QTest::newRow("set point far above capacity bounded")
        << "600.00"
        << "600"
        << "1.00"
        << "5" << QList<Write>{{101, 32000}, {201, 65535}};
}

void TestSetPoints::applyWritesBedsInUse() {
    QFETCH(QString, dilCap);
    QFETCH(QString, dilSp);
    QFETCH(QString, flowCap);
    QFETCH(QString, flowSp);
    QFETCH(QList<Write>, expected);
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    QVERIFY(Rig(cfg));
    TRigModel& rig = W->Model();
    rig.SetReportedCapacity(TMfcId(1, TMfcPart::Dilution), dilCap);
    rig.SetSetPointText(TMfcId(1, TMfcPart::Dilution), dilSp);
    rig.SetReportedCapacity(TMfcId(1, TMfcPart::Flow), flowCap);
    rig.SetSetPointText(TMfcId(1, TMfcPart::Flow), flowSp);
    // Bed 2 is not in use: its set points are stored, nothing is sent.
    rig.SetReportedCapacity(TMfcId(2, TMfcPart::Dilution), QStringLiteral("600"));
    rig.SetSetPointText(TMfcId(2, TMfcPart::Dilution), QStringLiteral("42"));
    rig.SetSetPointText(TMfcId(2, TMfcPart::Flow), QStringLiteral("0.25"));
    // Applying has to store and save the set points of both beds, but send only those of bed 1.
    W->tbtnApplySetPointsClick();
    QVERIFY(Settle());
    QCOMPARE(WritesBeforeMarker(), expected);
    // The model keeps the set point as entered, whatever was sent: with 5 on capacity 1.0 the
    // register gets 65535 and the model 5. With the empty capacity cell nothing is sent, and 100
    // is still stored.
    QCOMPARE(W->Model().Bed(1).Dilution.SetPoint, dilSp.toFloat());
    QCOMPARE(W->Model().Bed(1).Flow.SetPoint, flowSp.toFloat());
    QCOMPARE(W->Model().Bed(2).Dilution.SetPoint, 42.0f);
    QCOMPARE(W->Model().Bed(2).Flow.SetPoint, 0.25f);
    // Saved as the grid shows them.
    TIniFile ini(R->Env.ConfigPath());
    // The comma after 0.25 is part of the check, so a longer number such as 0.255 for bed 2 would
    // not pass.
    QVERIFY(ini.ReadString(QStringLiteral("Setpoints"), QStringLiteral("Flow_SPs"), {})
                .startsWith(flowSp + QStringLiteral(",0.25,")));
}

void TestSetPoints::applyWithoutConnection() {
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2};
    QVERIFY(Rig(cfg, false));
    TRigModel& rig = W->Model();
    rig.SetReportedCapacity(TMfcId(1, TMfcPart::Dilution), QStringLiteral("600"));
    rig.SetSetPointText(TMfcId(1, TMfcPart::Dilution), QStringLiteral("300"));
    rig.SetReportedCapacity(TMfcId(1, TMfcPart::Flow), QStringLiteral("1"));
    rig.SetSetPointText(TMfcId(1, TMfcPart::Flow), QStringLiteral("0.7"));
    W->edtDilutorInput->SetValue(99);
    W->tbtnApplySetPointsClick(); // no error, no message
    QCOMPARE(W->Model().Bed(1).Dilution.SetPoint, 300.0f);
    QCOMPARE(W->Model().Bed(1).Flow.SetPoint, 0.7f);
    TIniFile ini(R->Env.ConfigPath());
    // One place per bed, twelve in all. Bed 2 is in use but has no set point, so its place stays
    // empty and is not saved as 0.
    QCOMPARE(ini.ReadString(QStringLiteral("Setpoints"), QStringLiteral("Dilution_SPs"), {}),
             QStringLiteral("300,,,,,,,,,,,"));
    QCOMPARE(ini.ReadString(QStringLiteral("Setpoints"), QStringLiteral("Dilutor_Input"), {}),
             QStringLiteral("99"));
    // Opening the connection afterwards shows that the apply was not queued for later: the marker
    // is the only write to arrive.
    W->ModbusConnection1->Open();
    QVERIFY(Settle());
    QCOMPARE(WritesBeforeMarker(), QList<Write>());
}

// Rows start from a stored flow of 0.5. WM_SBFR sends it as it is (16000), and WM_SBFV with f = 10
// comes to 0.40 (12800). WM_SBFP takes its flows from the configuration: 300 on 600 gives 16000
// for dilution, and 400 gives a flow of 0.40. On capacity 1000 that flow makes 12.8, cut to 12.
void TestSetPoints::flowCommands_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<float>("f");
    QTest::addColumn<float>("flowCap");
    QTest::addColumn<QList<Write>>("expected");
    QTest::addColumn<QString>("dilutionCell");
    QTest::addColumn<QString>("flowCell");
    QTest::newRow("WM_SBFV") << "WM_SBFV" << 10.0f << 1.0f << QList<Write>{{201, 12800}} << "250"
                             << "0.40";
    // 0.38 held as a single lies just below 0.38, so 12159.9998 is cut to 12159 rather than
    // reaching 12160.
    QTest::newRow("WM_SBFF") << "WM_SBFF" << 0.0f << 1.0f << QList<Write>{{201, 12159}} << "250"
                             << "0.38";
    QTest::newRow("WM_SBFR") << "WM_SBFR" << 0.0f << 1.0f << QList<Write>{{201, 16000}} << "250"
                             << "0.50";
    QTest::newRow("WM_SBFP") << "WM_SBFP" << 0.0f << 1.0f
                             << QList<Write>{{101, 16000}, {201, 12800}} << "300"
                             << "0.40";
    // The cell shows the flow commanded, not the flow of the truncated
    // register value (12 of 32000 on 1000 would be 0.375).
    QTest::newRow("WM_SBFV on capacity 1000")
        << "WM_SBFV" << 10.0f << 1000.0f << QList<Write>{{201, 12}} << "250"
        << "0.40";
    QTest::newRow("WM_SBFP on capacity 1000")
        << "WM_SBFP" << 0.0f << 1000.0f << QList<Write>{{101, 16000}, {201, 12}} << "300"
        << "0.40";
    // Below zero the register is bounded at 0, and the cell shows the flow
    // the MFC was given, not a negative set point the flow alarm would then
    // hold the bed against.
    QTest::newRow("WM_SBFV below zero: register and cell bounded")
        << "WM_SBFV" << 80.0f << 1.0f << QList<Write>{{201, 0}} << "250"
        << "0.00";
    QTest::newRow("lower-case tag does nothing")
        << "wm_sbfr" << 0.0f << 1.0f << QList<Write>{} << "250"
        << "0.9";
}

void TestSetPoints::flowCommands() {
    QFETCH(QString, tag);
    QFETCH(float, f);
    QFETCH(float, flowCap);
    QFETCH(QList<Write>, expected);
    QFETCH(QString, dilutionCell);
    QFETCH(QString, flowCell);
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    // The grid starts with 250 and 0.9, texts that differ from what the commands give, so a cell
    // left alone can be told from one that was rewritten.
    cfg.DilutionSPs = {QStringLiteral("250")};
    cfg.FlowSPs = {QStringLiteral("0.9")};
    cfg.Tune = [](TConfig& c) {
        c.DilutorInput = 120;
        c.BedFlush = 300;
        c.BedFlushF = 400;
    };
    QVERIFY(Rig(cfg));
    // The stored set point is the bed table's; the grid may show another.
    W->Model().SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.5f);
    // Set after the rig is open, since the register values in the table are worked out from these
    // capacities.
    W->Model().SetCapacity(TMfcId(1, TMfcPart::Dilution), 600.0f);
    W->Model().SetCapacity(TMfcId(1, TMfcPart::Flow), flowCap);
    TSampleRecord r = Command("", 1, f);
    r.SetTag(tag);
    W->SetPoints().SetBedFlow(r);
    QVERIFY(Settle());
    QCOMPARE(WritesBeforeMarker(), expected);
    // Cells takes the column first: 3 is the dilution set point, 6 the flow set point, and row 1
    // is bed 1. The dilution cell changes for WM_SBFP alone.
    QCOMPARE(W->sgMfcBeds->Cells(3, 1), dilutionCell);
    QCOMPARE(W->sgMfcBeds->Cells(6, 1), flowCell);
    // The stored set points never change.
    QCOMPARE(W->Model().Bed(1).Flow.SetPoint, 0.5f);
    // A command that was carried out starts the alarm hold-off, even when the value sent is 0. The
    // lower-case tag must not start it.
    QCOMPARE(W->Alarms().SupressAlarms, !expected.isEmpty());
}

// Each row takes one address away and expects the other MFCs to be served as usual, so a refusal
// must not end the whole action.
void TestSetPoints::broadcastAddressNeverWritten_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("tag"); // the client whose address cell was emptied
    QTest::addColumn<QList<Write>>("expected");
    QTest::addColumn<QString>("line");
    QTest::newRow("apply, flow MFC of bed 1")
        << "apply" << 201 << QList<Write>{{101, 16000}, {102, 16000}, {202, 16000}}
        << "Set point of bed 1 (flow MFC) not written: slave address 0 is the broadcast address.";
    QTest::newRow("apply, dilution MFC of bed 2")
        << "apply" << 102 << QList<Write>{{101, 16000}, {201, 16000}, {202, 16000}}
        << "Set point of bed 2 (dilution MFC) not written: slave address 0 is the broadcast "
           "address.";
    QTest::newRow("WM_SBFR, flow MFC")
        << "WM_SBFR" << 201 << QList<Write>{}
        << "Set point of bed 1 (flow MFC) not written: slave address 0 is the broadcast address.";
    QTest::newRow("WM_SBFP, dilution MFC: the flow MFC is still written")
        << "WM_SBFP" << 101 << QList<Write>{{201, 16000}}
        << "Set point of bed 1 (dilution MFC) not written: slave address 0 is the broadcast "
           "address.";
}

void TestSetPoints::broadcastAddressNeverWritten() {
    QFETCH(QString, action);
    QFETCH(int, tag);
    QFETCH(QList<Write>, expected);
    QFETCH(QString, line);
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2};
    // Gives the chosen client slave address 0, while its tag still tells which MFC is meant.
    cfg.Addresses = {{tag, 0}};
    cfg.Tune = [](TConfig& c) {
        c.BedFlush = 300;
        c.BedFlushF = 500;
    };
    QVERIFY(Rig(cfg));
    TRigModel& rig = W->Model();
    for (int b : {1, 2}) {
        rig.SetReportedCapacity(TMfcId(b, TMfcPart::Dilution), QStringLiteral("600"));
        rig.SetSetPointText(TMfcId(b, TMfcPart::Dilution), QStringLiteral("300"));
        rig.SetReportedCapacity(TMfcId(b, TMfcPart::Flow), QStringLiteral("1"));
        rig.SetSetPointText(TMfcId(b, TMfcPart::Flow), QStringLiteral("0.5"));
        // WM_SBFR sends the stored set point and not the text in the grid, so both are set and the
        // same setup serves either action.
        rig.SetStoredSetPoint(TMfcId(b, TMfcPart::Flow), 0.5f);
    }
    if (action == QLatin1String("apply"))
        W->tbtnApplySetPointsClick();
    else
        W->SetPoints().SetBedFlow(Command(qPrintable(action), 1));
    QVERIFY(Settle());
    // Address 0 would reach every MFC on the line.
    QCOMPARE(WritesBeforeMarker(), expected);
    const QStringList lines = W->MbusLogMemo->Lines();
    // The first count shows that just one MFC was refused, the second that the line names the
    // right bed and MFC.
    QCOMPARE(CountLines(lines, QStringLiteral("not written")), 1);
    QCOMPARE(CountLines(lines, line), 1);
}

// A bed can list several channels, and a channel must match a whole entry: 3 is found in "12,3"
// but 30 is not. Where two beds in use list the same channel, the lower one gets the command.
// Channel 9 belongs to bed 10, which is not in use.
void TestSetPoints::channelLookup_data() {
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("address"); // flow MFC written, 0: none
    QTest::newRow("listed by beds 3 and 7: bed 3") << 5 << 203;
    QTest::newRow("12 in 12,3") << 12 << 204;
    QTest::newRow("3 in 12,3") << 3 << 204;
    QTest::newRow("30 matches neither") << 30 << 0;
    QTest::newRow("bed not in use") << 9 << 0;
    QTest::newRow("unknown channel") << 64 << 0;
}

void TestSetPoints::channelLookup() {
    QFETCH(int, channel);
    QFETCH(int, address);
    AcqConfig cfg;
    cfg.BedsInUse = {3, 4, 7};
    // The entries go by bed from 1 to 12. Bed 3 lists channel 5 and bed 4 lists channel 3, so
    // taking a channel for a bed number would write to the wrong address.
    cfg.Channels = {"1", "2", "5", "12,3", "6", "8", "5", "10", "11", "9", "13", "14"};
    QVERIFY(Rig(cfg));
    // Makes sure the entry with a comma came through the configuration in one piece; split in two,
    // it would shift the channels of the beds after it.
    QCOMPARE(W->sgMfcBeds->Cells(1, 4), QStringLiteral("12,3"));
    for (int b : {3, 4, 7})
        W->Model().SetStoredSetPoint(TMfcId(b, TMfcPart::Flow), 0.5f);
    W->SetPoints().SetBedFlow(Command("WM_SBFR", channel));
    QVERIFY(Settle());
    const QList<Write> writes = WritesBeforeMarker();
    QCOMPARE(writes, (address ? QList<Write>{{address, 16000}} : QList<Write>{}));
    QCOMPARE(W->Alarms().SupressAlarms, address != 0);
}

void TestSetPoints::holdOffEndsOnePeriodAfterTheFirstCommand() {
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.Tune = [](TConfig& c) { c.TransitionTime = 2; };
    QVERIFY(Rig(cfg));
    // A TransitionTime of 2 becomes a timer interval of 2000 ms.
    QCOMPARE(W->MbusRequestTimer->Interval(), 2000);
    W->Model().SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.5f);
    W->SetPoints().SetBedFlow(Command("WM_SBFR", 1));
    QVERIFY(W->Alarms().SupressAlarms);
    QVERIFY(W->MbusRequestTimer->IsCounting());
    // After 1200 ms about 800 ms are left of the 2000. Had the second command restarted the
    // countdown, nearly 2000 would be left, so the limit of 1000 below separates the two cases.
    QTest::qWait(1200);
    W->SetPoints().SetBedFlow(Command("WM_SBFV", 1, 10.0f));
    // The second command did not restart the countdown of the first.
    QVERIFY(W->MbusRequestTimer->RemainingTime() <= 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!W->Alarms().SupressAlarms, 3000);
    // The timer switches itself off after one period; the hold-off does not repeat.
    QVERIFY(!W->MbusRequestTimer->Enabled());
}

void TestSetPoints::commandWithoutConnection() {
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    cfg.FlowSPs = {QStringLiteral("0.9")};
    cfg.Tune = [](TConfig& c) { c.TransitionTime = 1; };
    QVERIFY(Rig(cfg, false));
    W->Model().SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.5f);
    W->SetPoints().SetBedFlow(Command("WM_SBFP", 1));
    // With a connection WM_SBFP rewrites both cells. Here nothing could be sent, so the flow cell
    // keeps its configured text and the dilution cell stays empty.
    QCOMPARE(W->sgMfcBeds->Cells(6, 1), QStringLiteral("0.9"));
    QCOMPARE(W->sgMfcBeds->Cells(3, 1), QString());
    // The hold-off still begins and ends one period later.
    QVERIFY(W->Alarms().SupressAlarms);
    QTRY_VERIFY_WITH_TIMEOUT(!W->Alarms().SupressAlarms, 3000);
    // A command given while the connection was closed is dropped, not sent once the line opens.
    W->ModbusConnection1->Open();
    QVERIFY(Settle());
    QCOMPARE(WritesBeforeMarker(), QList<Write>());
}

void TestSetPoints::partnerCommandWhileCycleRuns() {
    AcqConfig cfg;
    cfg.BedsInUse = {1};
    // The connection is left closed here, so starting the cycle has to open it before a read can
    // reach the simulator.
    QVERIFY(Rig(cfg, false));
    W->Model().SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.5f);
    PartnerProcess partner;
    W->StartAction->trigger();
    QVERIFY(W->Cycle().Running());
    // Function 3 is Modbus "read holding registers", and 32 is the register the cycle measures
    // from. The comparison adds 1 for each matching request.
    auto measureReads = [&] {
        int n = 0;
        for (const QJsonObject& o : R->Requests())
            n += o.value("function").toInt() == 3 && o.value("register").toInt() == 32;
        return n;
    };
    // Six reads are three turns of the two MFCs, so the command arrives in a cycle that is well
    // under way.
    QVERIFY(WaitFor([&] { return measureReads() >= 6; }, 5000));
    // The partner's command arrives over the real link while the cycle runs.
    QVERIFY(partner.Run({QStringLiteral("send-record"), QStringLiteral("WM_SBFR"),
                         QStringLiteral("1"), QStringLiteral("0")}));
    // Counted after the partner has finished. The 20 further reads show that the cycle went on,
    // and give the order check below enough reads on both sides of the write.
    const int after = measureReads();
    QVERIFY(WaitFor([&] { return measureReads() >= after + 20; }, 10000));
    W->Cycle().StopActionExecute();
    // The write reached the flow MFC once, and the measurement reads kept
    // their order: 101 and 201 strictly in turn, one transaction at a time.
    QList<int> reads;
    int writes = 0;
    for (const QJsonObject& o : R->Requests()) {
        if (o.value("function").toInt() == 6) {
            ++writes;
            QCOMPARE(o.value("address").toInt(), 201);
            QCOMPARE(o.value("value").toInt(), 16000);
        } else if (o.value("register").toInt() == 32) {
            reads << o.value("address").toInt();
        }
    }
    QCOMPARE(writes, 1);
    // Bed 1 has two MFCs to read, so if no read repeats the address before it, 101 and 201 take
    // strict turns. The waits above saw at least 26 reads, so the loop can't pass for lack of
    // data.
    for (int i = 1; i < reads.size(); ++i)
        QVERIFY2(reads[i] != reads[i - 1],
                 qPrintable(QStringLiteral("read %1 repeats %2").arg(i).arg(reads[i])));
    // Every cycle line names the client whose turn it was.
    const QStringList lines = W->MbusLogMemo->Lines();
    QVERIFY(CountLines(lines, QStringLiteral("Read_MfcMeasure MFC # 201 has")) > 0);
}

BLX_TEST_MAIN(TestSetPoints)
#include "tst_setpoints.moc"
