// The acquisition's subsystems without a window: the cycle, the decoding,
// the alarms and the partner's commands on stand-in clients, a stand-in
// partner and a clock and timer that the test moves.

#include "DomainRig.h"

#include "platform/core/SysUtils.h"

#include <QTest>

using namespace blx;
using namespace blx::test;

namespace {

TTransactionInfo Info(TServerReply reply) {
    TTransactionInfo i;
    i.Reply = reply;
    return i;
}

// A partner's command as a record. The channel is what SetChannels assigned to a bed, which need
// not be the bed's number.
TSampleRecord Command(const char* tag, int channel, float f = 0.0f) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = channel;
    r.f = f;
    return r;
}

// Keeps the lines that belong to the cycle's turns, in their order, so that a test can find a
// turn's lines by position whatever else was logged between them.
QStringList CycleLines(const QStringList& lines) {
    QStringList out;
    for (const QString& l : lines)
        if (l.contains(QLatin1String("Waiting... # ")) || l.contains(QLatin1String(" MFC # ")))
            out << l;
    return out;
}

} // namespace

class TestDomainAcquisition : public QObject {
    Q_OBJECT
    std::unique_ptr<TDomainRig> R;

    // A read of the MFC's client, answered at once.
    void Read(const TMfcId& id, quint16 reg, TRegValues values,
              TServerReply reply = srNormalReply) {
        // Calls the decoder directly, past the line and the cycle: nothing is queued and no turn
        // moves on. The register count follows from the values given, so a failed read still needs
        // as many values as it asked for.
        R->Decoder.mbcBedD1HoldingRegistersRead(R->Line.Clients(id.ClientIndex()), Info(reply), reg,
                                                quint16(values.size()), values);
    }

private slots:
    void init() {
        // Set before the rig is made, so that text going through the default locale has a decimal
        // point on any machine, as the expected texts here do.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        R = std::make_unique<TDomainRig>();
    }
    void cleanup() { R.reset(); }

    // Capacities, then units, then measured values round and round, one
    // request at a time, over the clients of the beds in use.
    void cycleReadsEachPhaseInTurn() {
        R->Use({2, 5});
        R->Cycle.StartActionExecute();
        QVERIFY(R->Line.Active());
        QCOMPARE(R->Cycle.Count(), 4);
        QVERIFY(R->Cycle.Running());
        // Each completion makes the cycle queue its next request, so 16 completions after the one
        // that the start queued leave 17 sent, the last still open.
        for (int n = 0; n < 4 + 4 + 8; ++n) {
            QCOMPARE(R->Line.Pending.size(), 1);
            QVERIFY(R->Line.Complete(srNormalReply, {0, 0}));
        }
        QCOMPARE(R->Cycle.FState, mssRead_MfcMeasure);
        const QList<TFakeRequest>& sent = R->Line.Sent;
        QCOMPARE(sent.size(), 17);
        // The first round tells the order of the clients; the test asks only that it holds the
        // four expected addresses and that later rounds repeat it.
        QList<int> order;
        for (int i = 0; i < 4; ++i)
            order << sent[i].Address;
        QCOMPARE(QSet<int>(order.begin(), order.end()), (QSet<int>{102, 105, 202, 205}));
        for (int i = 0; i < 17; ++i) {
            // Requests 0 to 3 read the capacities, two registers each, 4 to 7 the units and 8 to
            // 16 the measured values, one register each.
            const int phase = i < 4 ? 0 : i < 8 ? 1 : 2;
            QCOMPARE(int(sent[i].A), phase == 0 ? 33128 : phase == 1 ? 47 : 32);
            QCOMPARE(int(sent[i].B), phase == 0 ? 2 : 1);
            QCOMPARE(int(sent[i].Address), order[i % 4]);
        }
        const QStringList lines = CycleLines(R->Log.Mbus);
        QCOMPARE(lines.first(), QStringLiteral("Beds Init. Waiting... # %1").arg(order[0]));
        QCOMPARE(lines[1], QStringLiteral("InitBeds MFC # %1 has succeeded.").arg(order[0]));
        QCOMPARE(lines[9], QStringLiteral("Read_MfcCapUnit MFC # %1 has succeeded.").arg(order[0]));
        // The open request is turn 16, and 16 % 4 is 0: the first client again.
        QCOMPARE(lines.last(), QStringLiteral("Read_MfcMeasure. Waiting... # %1").arg(order[0]));
        QCOMPARE(R->Model.RunningSince(), R->Clock.Now());

        // Stop: the reply in flight is still decoded, but the cycle moves no more.
        R->Cycle.StopActionExecute();
        QVERIFY(R->Line.Complete(srNormalReply, {16000}));
        QCOMPARE(R->Line.Pending.size(), 0);
        QCOMPARE(R->Cycle.Count(), 0);
        QVERIFY(R->Log.WM.last().endsWith(QLatin1String("*** Sequencer stopped.")));
    }

    void decoding_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("capacityCell"); // as the MFC reported it
        QTest::addColumn<int>("raw");
        QTest::addColumn<double>("flow");
        QTest::newRow("dilution half of 600") << 101 << "600.00" << 16000 << 300.0;
        // The flow is raw / 32000 of the capacity shown. A raw value above 32000 is not cut off:
        // 65535 of 600 gives about 1228.78.
        QTest::newRow("dilution above capacity")
            << 101 << "600.00" << 65535 << 65535 / 32000.0 * 600.0;
        QTest::newRow("flow half of 1.0") << 201 << "1.00" << 16000 << 0.5;
        QTest::newRow("scaled by the shown 1.20") << 201 << "1.20" << 32000 << double(1.2f);
        // The expected flow is 0 because nothing was reported, although a new bed's Capacity
        // starts at 600 for this MFC.
        QTest::newRow("no capacity shown yet") << 101 << "" << 16000 << 0.0;
    }
    void decoding() {
        QFETCH(int, tag);
        QFETCH(QString, capacityCell);
        QFETCH(int, raw);
        QFETCH(double, flow);
        const TMfcId id = *TMfcId::FromTag(tag);
        if (!capacityCell.isEmpty())
            R->Model.SetReportedCapacity(id, capacityCell);
        Read(id, 32, {quint16(raw)});
        const TMfcState& m = R->Model.Mfc(id);
        QCOMPARE(m.Reading, TReadingShown::Measured);
        QVERIFY2(qAbs(double(m.Flow) - flow) < 1e-6, qPrintable(QString::number(double(m.Flow))));
    }

    // Only reads without any reply count; the count leads to the alarm at
    // the limit, whatever came in between.
    void missingRepliesCount_data() {
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("counted");
        QTest::newRow("no reply") << int(srNone) << 1;
        QTest::newRow("invalid frame") << int(srInvalidFrame) << 0;
        QTest::newRow("unexpected") << int(srUnexpectedReply) << 0;
        QTest::newRow("unmatched") << int(srUnmatchedReply) << 0;
        QTest::newRow("exception") << int(srExceptionReply) << 0;
    }
    void missingRepliesCount() {
        QFETCH(int, reply);
        QFETCH(int, counted);
        const TMfcId id(1, TMfcPart::Dilution);
        // A known flow beforehand, so that the check at the end shows that failed reads leave the
        // last one in place.
        R->Model.SetReading(id, 12.0L);
        Read(id, 32, {0}, TServerReply(reply));
        Read(id, 33128, {0, 0}, TServerReply(reply));
        // The reads of both registers, the measured value and the capacity, add to the same count.
        QCOMPARE(R->Model.Mfc(id).ErrorCount, 2 * counted);
        QCOMPARE(double(R->Model.Mfc(id).Flow), 12.0);
    }

    void comAlarmTakesTheMfcOut_data() {
        QTest::addColumn<int>("maxErr");
        QTest::newRow("limit 0") << 0;
        QTest::newRow("limit 3") << 3;
    }
    void comAlarmTakesTheMfcOut() {
        QFETCH(int, maxErr);
        R->Model.SetMaxErr(maxErr);
        R->Use({1});
        R->Model.RefreshBedGrid();
        R->Cycle.StartActionExecute();
        // For a limit of 3, three unanswered reads are counted and the fourth raises the alarm
        // without counting further; for a limit of 0 the first one does. The loop therefore runs
        // until silent is maxErr + 1, and would not end if the MFC left the cycle earlier.
        int silent = 0;
        // MFC 101 never answers; MFC 201 always does.
        while (silent <= maxErr) {
            QCOMPARE(R->Line.Pending.size(), 1);
            // Asks the open request whose turn it is, so the test does not depend on which of the
            // two MFCs comes first.
            const bool dilution = R->Line.Pending.first().Client->Tag() == 101;
            if (dilution)
                ++silent;
            QVERIFY(R->Line.Complete(dilution ? srNone : srNormalReply, {0, 0}));
        }
        const TMfcId id(1, TMfcPart::Dilution);
        QCOMPARE(R->Model.Mfc(id).Mark, TCellMark::AlarmMark);
        QCOMPARE(R->Model.Mfc(id).ErrorCount, maxErr);
        // One red line and one record to the partner: the alarm is reported once, not per failed
        // read.
        QCOMPARE(R->Log.RedWM.size(), 1);
        QVERIFY(R->Log.RedWM[0].endsWith(QLatin1String("*** COM Alarm # 101")));
        QCOMPARE(R->Link.Records.size(), 1);
        QCOMPARE(R->Link.Records[0].Tag(), QStringLiteral("WM_COMALARM"));
        QCOMPARE(R->Link.Records[0].i, 101);
        QCOMPARE(R->Link.Records[0].d, DateTimeToOle(R->Clock.Now()));
        // The cycle goes on with MFC 201 alone, from position 0.
        QCOMPARE(R->Cycle.Count(), 1);
        QVERIFY(R->Cycle.Running());
        for (int n = 0; n < 3; ++n) {
            QCOMPARE(R->Line.Pending.size(), 1);
            QCOMPARE(R->Line.Pending.first().Client->Tag(), 201);
            QVERIFY(R->Line.Complete(srNormalReply, {0, 0}));
        }
    }

    // The totaliser integrates the flow MFC's readings over the clock's time.
    void totaliserFollowsTheClock() {
        const TMfcId flow(2, TMfcPart::Flow);
        R->Model.SetReportedCapacity(flow, QStringLiteral("1.00"));
        Read(flow, 32, {32000}); // first sample: only its time
        QCOMPARE(double(R->Model.Bed(2).Totaliser), 0.0);
        QVERIFY(!R->Model.Bed(2).TotaliserShown);
        R->Clock.Advance(30000);
        // The new reading counts for the whole time since the last sample: 64000 / 32000 * 1.00 is
        // 2.0 a minute, and half a minute of it adds 1.0. The earlier reading of 1.0 would have
        // added 0.5.
        Read(flow, 32, {64000}); // 2.0 for the last 30 s
        QVERIFY(qAbs(double(R->Model.Bed(2).Totaliser) - 1.0) < 1e-12);
        R->Clock.Advance(60000);
        // 19200 / 32000 is 0.6 a minute, for one minute, which brings the total to 1.6.
        Read(flow, 32, {19200}); // 0.6
        QVERIFY(qAbs(double(R->Model.Bed(2).Totaliser) - 1.6) < 1e-12);
        QCOMPARE(R->Model.ShownTotaliser(2), 1.6);
        // The dilution MFC does not count.
        R->Clock.Advance(60000);
        Read(TMfcId(2, TMfcPart::Dilution), 32, {32000});
        QVERIFY(qAbs(double(R->Model.Bed(2).Totaliser) - 1.6) < 1e-12);
    }

    void flowAlarmAndHoldOff() {
        R->Model.SetEntryField(TEntryField::AlarmBand, 10);
        R->Model.UpdateAlarmBands();
        R->Model.SetSetPointText(TMfcId(1, TMfcPart::Dilution), QStringLiteral("100"));
        R->Use({1});
        const TMfcId id(1, TMfcPart::Dilution);
        // 640 / 32000 is 0.02 for each raw unit, so the raw values below come out at round flows:
        // 4500 is 90 and 5475 is 109.5.
        R->Model.SetReportedCapacity(id, QStringLiteral("640.00")); // 50 raw is 1 ml/min
        R->Model.UpdateMfcProgress(1, 100);
        const TMfcState& m = R->Model.Mfc(id);
        Read(id, 32, {4525}); // 90.5
        QVERIFY(!m.InAlarm);
        Read(id, 32, {4500}); // 90: the band's end is outside
        QVERIFY(m.InAlarm && m.BarRed);
        // The record goes out on entering the alarm; staying out of the band or coming back adds
        // none, as the checks below show.
        QCOMPARE(R->Link.Records.size(), 1);
        QCOMPARE(R->Link.Records[0].Tag(), QStringLiteral("WM_FLOWALARM"));
        QCOMPARE(R->Link.Records[0].i, 1);
        QVERIFY(R->Log.WM.contains(QStringLiteral(
            "[WM_FLOWALARM] [SP: 100.00] - [minE: 90.00] - [maxE: 110.00] - [Flow: 90.00] ")));
        Read(id, 32, {5500}); // 110: still out, nothing more
        QCOMPARE(R->Link.Records.size(), 1);
        Read(id, 32, {5475}); // 109.5: back in
        QVERIFY(!m.InAlarm && !m.BarRed);
        QCOMPARE(R->Link.Records.size(), 1);

        // A partner's command holds the alarm off for one transition period,
        // counted from the first command, also when the write cannot be made.
        R->Alarms.SetTransitionInterval(10);
        R->Model.SetChannels(1, QStringLiteral("1"));
        // This test does not open the line, and a closed line throws on a request; the hold-off
        // has to start all the same.
        R->SetPoints.SetBedFlow(Command("WM_SBFR", 1));
        QVERIFY(R->Alarms.SupressAlarms);
        Read(id, 32, {3000}); // 60: far out, nothing raised
        QVERIFY(!m.InAlarm);
        R->Timer.Elapse(3000);
        R->SetPoints.SetBedFlow(Command("WM_SBFV", 1, 10.0f));
        R->Timer.Elapse(6999);
        QVERIFY(R->Alarms.SupressAlarms);
        R->Timer.Elapse(1);
        QVERIFY(!R->Alarms.SupressAlarms);
        QVERIFY(!R->Timer.Enabled());
        QCOMPARE(R->Timer.Fired, 1);
        // The same reading that was passed over during the hold-off now raises the alarm, and with
        // it the second record.
        Read(id, 32, {3000});
        QVERIFY(m.InAlarm);
        QCOMPARE(R->Link.Records.size(), 2);
    }

    // What a flow command writes and what the set-point cells show after it.
    void flowCommands_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<float>("f");
        QTest::addColumn<QList<int>>("writes"); // address, value, ...
        // The stored set point is 0.5 of a capacity of 1.0, so 16000 is the set point itself, and
        // 12800 is 0.4, which is 0.1 less for f = 10. With f = 80 the result would be below zero,
        // and 0 is written.
        QTest::newRow("WM_SBFV") << "WM_SBFV" << 10.0f << QList<int>{201, 12800};
        QTest::newRow("WM_SBFF") << "WM_SBFF" << 0.0f << QList<int>{201, 12159};
        QTest::newRow("WM_SBFR") << "WM_SBFR" << 0.0f << QList<int>{201, 16000};
        // The one command here that writes to both MFCs, the dilution MFC first; the order in the
        // list is checked too.
        QTest::newRow("WM_SBFP") << "WM_SBFP" << 0.0f << QList<int>{101, 26666, 201, 16000};
        QTest::newRow("below zero bounded") << "WM_SBFV" << 80.0f << QList<int>{201, 0};
        QTest::newRow("lower case does nothing") << "wm_sbfr" << 0.0f << QList<int>{};
    }
    void flowCommands() {
        QFETCH(QString, tag);
        QFETCH(float, f);
        QFETCH(QList<int>, writes);
        R->Use({1});
        // Opened by hand, as a closed line refuses writes. The cycle is not started, so Sent holds
        // nothing but the writes of the command.
        R->Line.Open();
        // Channel 7 on bed 1: the bed has to be found through its channel, since the number in the
        // command is not its own.
        R->Model.SetChannels(1, QStringLiteral("7"));
        R->Model.SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.5f);
        TSampleRecord r = Command("", 7, f);
        r.SetTag(tag);
        R->SetPoints.SetBedFlow(r);
        QList<int> sent;
        for (const TFakeRequest& q : R->Line.Sent) {
            QCOMPARE(int(q.Function), 6);
            QCOMPARE(int(q.A), 33);
            sent << q.Address << q.B;
        }
        QCOMPARE(sent, writes);
        // Alarms are held off exactly when the command wrote something, so an unknown tag must not
        // silence them.
        QCOMPARE(R->Alarms.SupressAlarms, !writes.isEmpty());
        QCOMPARE(R->Model.Bed(1).Flow.SetPoint, 0.5f); // the stored set point stays
    }
};

// Runs with a core application and no GUI, which is enough as the rig has no window.
QTEST_GUILESS_MAIN(TestDomainAcquisition)
#include "tst_domain_acquisition.moc"
