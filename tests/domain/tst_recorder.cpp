// The run's records as the domain gathers them, on the stand-ins: windows
// of readings, the events of a scripted run, and the MFCs' line statistics.

#include "DomainRig.h"

#include "domain/records/Recorder.h"
#include "platform/copybridge/CopyBridge.h"

#include <QTest>

using namespace blx;
using namespace blx::test;

namespace {

TTransactionInfo Info(TServerReply reply) {
    TTransactionInfo i;
    i.Reply = reply;
    return i;
}

TCopyDataStruct Text(const char* text) {
    TCopyDataStruct c;
    c.dwData = cdkString;
    c.payload = EncodeString(QString::fromLatin1(text));
    c.cbData = static_cast<std::uint32_t>(c.payload.size());
    return c;
}

TCopyDataStruct Record(const char* tag, int channel, float f = 0.0f) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = channel;
    r.f = f;
    TCopyDataStruct c;
    c.dwData = cdkRecord;
    c.payload = r.Encode();
    c.cbData = static_cast<std::uint32_t>(c.payload.size());
    return c;
}

} // namespace

class TestRecorder : public QObject {
    Q_OBJECT
    std::unique_ptr<TDomainRig> R;
    std::unique_ptr<TFakeTimer> Tick;
    std::unique_ptr<TRecorder> Rec;
    std::unique_ptr<TRecordMemory> Mem;

    void Make(int sampleSeconds) {
        Rec.reset();
        Tick = std::make_unique<TFakeTimer>();
        Rec = std::make_unique<TRecorder>(R->Model, R->Clock, *Tick, sampleSeconds);
        R->Cycle.Recorder = R->Decoder.Recorder = R->Alarms.Recorder = Rec.get();
        R->SetPoints.Recorder = R->Partner.Recorder = R->Config.Recorder = Rec.get();
        RouteCompletions(R->Line, Rec.get(), R->Decoder, R->Cycle);
        Rec->SetSink(Mem.get());
    }
    // Time passes for the clock and the recorder's timer alike.
    void Pass(int ms) {
        for (; ms > 0; ms -= 50) {
            R->Clock.Advance(std::min(ms, 50));
            Tick->Elapse(std::min(ms, 50));
        }
    }
    void Measure(const TMfcId& id, quint16 raw) {
        R->Decoder.mbcBedD1HoldingRegistersRead(R->Line.Clients(id.ClientIndex()),
                                                Info(srNormalReply), 32, 1, {raw});
    }
    QList<TEventKind> Kinds() const {
        QList<TEventKind> out;
        for (const TRunEvent& e : Mem->Events)
            out << e.Kind;
        return out;
    }

private slots:
    void init() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        R = std::make_unique<TDomainRig>();
        Mem = std::make_unique<TRecordMemory>();
    }
    void cleanup() {
        Rec.reset();
        R.reset();
    }

    // Every window with readings gives one row: its start, minimum, maximum,
    // sum and number of the raw values, and what they were read against;
    // the rows of a window go over together when the window has ended.
    void windows_data() {
        QTest::addColumn<int>("seconds");
        QTest::newRow("1 s") << 1;
        QTest::newRow("5 s") << 5;
        QTest::newRow("60 s") << 60;
    }
    void windows() {
        QFETCH(int, seconds);
        Make(seconds);
        const TMfcId dil(1, TMfcPart::Dilution);
        R->Model.SetAddress(dil, 131);
        R->Model.SetReportedCapacity(dil, QStringLiteral("600.00"));
        R->Model.SetUnitCode(dil, 5);
        R->Model.SetSetPointText(dil, QStringLiteral("100"));
        const qint64 start = R->Clock.Now().toSecsSinceEpoch();
        QCOMPARE(start % 60, 0);

        // Four readings a second, a quarter of a second apart, none on a
        // window's edge.
        Pass(100);
        const int perWindow = 4 * seconds;
        for (int k = 0; k < 3 * perWindow; ++k) {
            Measure(dil, quint16(1000 + (k % perWindow == 1 ? 5000 : k)));
            Pass(250);
        }
        QCOMPARE(int(Mem->Samples.size()), 3);
        QCOMPARE(Mem->SampleCalls, 3);
        for (int w = 0; w < 3; ++w) {
            const TSampleRow& r = Mem->Samples[std::size_t(w)];
            QCOMPARE(r.Time, start + w * seconds);
            QCOMPARE(int(r.Slot), 0);
            QCOMPARE(int(r.Address), 131);
            QCOMPARE(r.Readings, quint32(perWindow));
            quint64 sum = 0;
            for (int k = w * perWindow; k < (w + 1) * perWindow; ++k)
                sum += quint64(1000 + (k % perWindow == 1 ? 5000 : k));
            QCOMPARE(r.RawSum, sum);
            QCOMPARE(int(r.RawMin), 1000 + w * perWindow);
            QCOMPARE(int(r.RawMax), 6000); // the second reading of each window
            QVERIFY(r.HasSetPoint);
            QCOMPARE(r.SetPoint, 100.0f);
            QCOMPARE(r.Capacity, 600.0f);
            QCOMPARE(int(r.Unit), 5);
        }
        // A window without readings leaves no row.
        Pass(3000 * seconds);
        QCOMPARE(int(Mem->Samples.size()), 3);
    }

    // A partner's command shows in the row of its window as the set point
    // in force; Stop writes the window in progress at once, before "stop".
    void setPointInForceAndStop() {
        Make(1);
        R->Use({1});
        const TMfcId flow(1, TMfcPart::Flow);
        R->Model.SetReportedCapacity(flow, QStringLiteral("1.00"));
        R->Model.SetSetPointText(flow, QStringLiteral("0.5"));
        R->Model.SetStoredSetPoint(flow, 0.5f);
        R->Model.SetChannels(1, QStringLiteral("1"));
        R->Cycle.StartActionExecute();
        Pass(100);
        Measure(flow, 16000);
        Pass(1000);
        R->Partner.WMCopyData(7, Record("WM_SBFV", 1, 10.0f));
        Measure(flow, 12800);
        R->Model.SetSetPointText(flow, QStringLiteral("x")); // no number: no set point
        Pass(1000);
        Measure(flow, 100);
        Pass(300);
        R->Cycle.StopActionExecute();
        QCOMPARE(int(Mem->Samples.size()), 3);
        QCOMPARE(Mem->Samples[0].SetPoint, 0.5f);
        QCOMPARE(Mem->Samples[1].SetPoint, 0.4f);
        QVERIFY(Mem->Samples[1].HasSetPoint);
        QVERIFY(!Mem->Samples[2].HasSetPoint);
        QCOMPARE(Mem->Samples[2].Readings, 1u);
        QCOMPARE(Kinds(), (QList<TEventKind>{TEventKind::Started, TEventKind::PartnerCommand,
                                             TEventKind::SetPointChanged, TEventKind::Stopped}));
        QCOMPARE(Mem->Events[2].Detail, QStringLiteral("old=0.5 new=0.4"));
        // Nothing is left for a later window to write.
        Pass(2000);
        QCOMPARE(int(Mem->Samples.size()), 3);
    }

    // The events of a run in the order they happened, with the MFC they
    // concern and what an integrator needs to know of them.
    void eventsOfAScriptedRun() {
        Make(1);
        R->Use({1, 2});
        const TMfcId dil1(1, TMfcPart::Dilution), flow1(1, TMfcPart::Flow);
        const TMfcId dil2(2, TMfcPart::Dilution);
        for (const TMfcId& id : {dil1, flow1, dil2, TMfcId(2, TMfcPart::Flow)})
            R->Model.SetReportedCapacity(id, id.IsDilution() ? QStringLiteral("600.00")
                                                             : QStringLiteral("1.00"));
        R->Model.SetChannels(1, QStringLiteral("1"));
        Rec->Note(TEventKind::ProgramStarted);
        R->Cycle.StartActionExecute();
        R->Cycle.StopActionExecute();
        R->Model.SetSetPointText(dil1, QStringLiteral("100"));
        R->Model.SetSetPointText(flow1, QStringLiteral("0.5"));
        R->SetPoints.ApplySetPoints();
        R->Cycle.StartActionExecute();
        R->Partner.WMCopyData(7, Text("WM_LOCK"));
        R->Partner.WMCopyData(7, Record("WM_SBFV", 1, 10.0f));
        R->Partner.WMCopyData(7, Text("WM_UNLOCK"));
        R->Timer.Elapse(R->Timer.Interval()); // the hold-off ends
        Measure(dil1, 16000);                 // 300 ml/min against 100 +- 50
        Measure(dil1, 5333);                  // 99.99: back in the band
        for (int n = 0; n < 4; ++n)           // the fourth read without reply
            R->Decoder.mbcBedD1HoldingRegistersRead(R->Line.Clients(dil2.ClientIndex()),
                                                    Info(srNone), 32, 1, {0});
        R->Cycle.StopActionExecute();
        Rec->Close();
        Rec->Note(TEventKind::Started); // nothing after the end
        R->Cycle.StartActionExecute();

        using K = TEventKind;
        QCOMPARE(Kinds(),
                 (QList<K>{K::ProgramStarted, K::Started, K::Stopped, K::SetPointApplied,
                           K::SetPointChanged, K::SetPointApplied, K::SetPointApplied,
                           K::SetPointChanged, K::SetPointApplied, K::Started, K::Locked,
                           K::PartnerCommand, K::SetPointChanged, K::Unlocked, K::FlowAlarm,
                           K::FlowAlarmCleared, K::ComAlarm, K::Stopped, K::ProgramClosed}));
        const auto& e = Mem->Events;
        // Apply Set Points: per MFC of the beds in use, old and new value and
        // the register written; a change of the value in force after it.
        QCOMPARE(int(e[3].Bed), 1);
        QCOMPARE(int(e[3].Part), 0);
        QCOMPARE(int(e[3].Address), 101);
        QCOMPARE(e[3].Detail, QStringLiteral("old=0 new=100 register=5333"));
        QCOMPARE(int(e[4].Bed), 1);
        QCOMPARE(int(e[4].Part), 0);
        QCOMPARE(int(e[4].Address), 101);
        QCOMPARE(e[4].Detail, QStringLiteral("old=0 new=100"));
        // In the order of the clients: the dilution MFCs, then the flow MFCs.
        QCOMPARE(int(e[5].Bed), 2);
        QCOMPARE(e[5].Detail, QStringLiteral("old=0 new=0 register=0"));
        QCOMPARE(int(e[6].Part), 1);
        QCOMPARE(e[6].Detail, QStringLiteral("old=0 new=0.5 register=16000"));
        QCOMPARE(e[7].Detail, QStringLiteral("old=0 new=0.5"));
        QCOMPARE(int(e[11].Part), 1);
        QCOMPARE(int(e[11].Address), 201);
        QCOMPARE(e[11].Detail, QStringLiteral("tag=WM_SBFV channel=1 V=0.4 register=12800"));
        QCOMPARE(int(e[12].Part), 1);
        QCOMPARE(int(e[12].Address), 201);
        QCOMPARE(e[12].Detail, QStringLiteral("old=0.5 new=0.4"));
        QCOMPARE(e[14].Detail, QStringLiteral("value=300 band=50..150"));
        QCOMPARE(int(e[14].Bed), 1);
        QVERIFY(e[15].Detail.startsWith(QLatin1String("value=99.99")));
        QCOMPARE(int(e[16].Address), 102);
        QCOMPARE(int(e[16].Bed), 2);
        QCOMPARE(e[0].Bed, qint8(0));
        QCOMPARE(e[0].Address, qint16(-1));
        for (const TRunEvent& ev : e)
            QCOMPARE(ev.TimeMs, R->Clock.Now().toMSecsSinceEpoch());
    }

    // Every change of bed 1's flow set point in force is an event with the
    // value before and after, whoever made it; a write of the value in
    // force, or one that never reached the line, is none. Steps: "cell V"
    // types V into the cell, "apply", "V P" and "R" are the partner's
    // commands, "program V" a program's write, "closed" closes the line.
    void setPointChangesRecorded_data() {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QStringList>("changes");
        const QString first = QStringLiteral("old=0 new=0.5");
        QTest::newRow("Apply, changed") << "cell 0.5, apply" << QStringList{first};
        QTest::newRow("Apply of the value in force")
            << "cell 0.5, apply, apply" << QStringList{first};
        QTest::newRow("Apply without the line: in force all the same")
            << "closed, cell 0.5, apply" << QStringList{first};
        QTest::newRow("partner lowers the flow")
            << "cell 0.5, apply, V 10" << QStringList{first, QStringLiteral("old=0.5 new=0.4")};
        QTest::newRow("partner back to the value applied")
            << "cell 0.5, apply, V 10, R"
            << QStringList{first, QStringLiteral("old=0.5 new=0.4"),
                           QStringLiteral("old=0.4 new=0.5")};
        QTest::newRow("partner writes the value in force")
            << "cell 0.5, apply, R" << QStringList{first};
        QTest::newRow("partner without the line")
            << "cell 0.5, apply, closed, V 10" << QStringList{first};
        QTest::newRow("program's write") << "cell 0.5, apply, program 0.8"
                                         << QStringList{first, QStringLiteral("old=0.5 new=0.8")};
        QTest::newRow("program writes the value in force")
            << "cell 0.5, apply, program 0.5" << QStringList{first};
        QTest::newRow("first write of the run: from the cell shown")
            << "cell 0.3, program 0.8" << QStringList{QStringLiteral("old=0.3 new=0.8")};
    }
    void setPointChangesRecorded() {
        QFETCH(QString, steps);
        QFETCH(QStringList, changes);
        Make(1);
        R->Use({1});
        const TMfcId flow(1, TMfcPart::Flow);
        R->Model.SetReportedCapacity(TMfcId(1, TMfcPart::Dilution), QStringLiteral("600.00"));
        R->Model.SetReportedCapacity(flow, QStringLiteral("1.00"));
        R->Model.SetChannels(1, QStringLiteral("1"));
        R->Line.Open();
        for (const QString& step : steps.split(QStringLiteral(", "))) {
            const QStringList w = step.split(QLatin1Char(' '));
            if (w[0] == QLatin1String("cell"))
                R->Model.SetSetPointText(flow, w[1]);
            else if (w[0] == QLatin1String("apply"))
                R->SetPoints.ApplySetPoints();
            else if (w[0] == QLatin1String("V"))
                R->Partner.WMCopyData(7, Record("WM_SBFV", 1, w[1].toFloat()));
            else if (w[0] == QLatin1String("R"))
                R->Partner.WMCopyData(7, Record("WM_SBFR", 1));
            else if (w[0] == QLatin1String("program"))
                R->SetPoints.WriteProgramSetPoint(flow, w[1].toFloat(), QStringLiteral("test"));
            else if (w[0] == QLatin1String("closed"))
                R->Line.Close();
            else
                QFAIL(qPrintable(step));
            Pass(100);
        }
        QStringList got;
        for (const TRunEvent& e : Mem->Events) {
            if (e.Kind != TEventKind::SetPointChanged)
                continue;
            QCOMPARE(int(e.Bed), 1);
            // Apply also writes the dilution MFC, whose cell holds no number.
            QCOMPARE(int(e.Part), 1);
            got << e.Detail;
        }
        QCOMPARE(got, changes);
    }

    // How one completed request counts in its MFC's statistics.
    void counting_data() {
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("crc");
        QTest::addColumn<int>("broken");
        QTest::addColumn<int>("code");
        // ok, no reply, bad crc, exception, other
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QString>("lastError");
        QTest::newRow("good") << int(srNormalReply) << 0 << 0 << 0 << 0 << QList<int>{1, 0, 0, 0, 0}
                              << "";
        QTest::newRow("good after a bad CRC") << int(srNormalReply) << 1 << 1 << 0 << 0
                                              << QList<int>{1, 0, 1, 0, 0} << "bad CRC (retried)";
        QTest::newRow("silent") << int(srNone) << 2 << 0 << 0 << 0 << QList<int>{0, 1, 0, 0, 0}
                                << "no reply";
        QTest::newRow("bad CRC then silent")
            << int(srNone) << 1 << 1 << 0 << 0 << QList<int>{0, 0, 1, 0, 0} << "bad CRC";
        QTest::newRow("bad CRC on every try")
            << int(srInvalidFrame) << 2 << 3 << 0 << 0 << QList<int>{0, 0, 3, 0, 0} << "bad CRC";
        QTest::newRow("broken off") << int(srInvalidFrame) << 0 << 0 << 1 << 0
                                    << QList<int>{0, 0, 0, 0, 1} << "reply broken off";
        QTest::newRow("exception 2") << int(srExceptionReply) << 0 << 0 << 0 << 2
                                     << QList<int>{0, 0, 0, 1, 0} << "exception 2";
        QTest::newRow("another slave's reply") << int(srUnexpectedReply) << 0 << 0 << 0 << 0
                                               << QList<int>{0, 0, 0, 0, 1} << "unexpected reply";
        QTest::newRow("wrong byte count")
            << int(srUnmatchedReply) << 0 << 0 << 0 << 0 << QList<int>{0, 0, 0, 0, 1}
            << "reply does not fit the request";
    }
    void counting() {
        QFETCH(int, reply);
        QFETCH(int, retries);
        QFETCH(int, crc);
        QFETCH(int, broken);
        QFETCH(int, code);
        QFETCH(QList<int>, counts);
        QFETCH(QString, lastError);
        TMfcHealth h;
        TTransactionInfo i = Info(TServerReply(reply));
        i.Retries = quint32(retries);
        i.CrcErrors = quint32(crc);
        i.BrokenReplies = quint32(broken);
        i.ExceptionCode = quint8(code);
        i.ReplyMicros = reply == srNone ? 0 : 1500;
        CountTransaction(h, i, 3, 42);
        QCOMPARE(
            (QList<int>{int(h.Ok), int(h.NoReply), int(h.BadCrc), int(h.Exception), int(h.Other)}),
            counts);
        QCOMPARE(int(h.Retries), retries);
        QCOMPARE(h.LastError, lastError);
        QCOMPARE(h.LastErrorMs, lastError.isEmpty() ? 0 : 42);
        QCOMPARE(int(h.LastReplyMicros), reply == srNone ? 0 : 1500);
        QCOMPARE(int(h.Replies), reply == srNone ? 0 : 1);
        if (code)
            QCOMPARE(h.ExceptionCodes(), QStringLiteral("2:1"));
    }

    // Every request of every client counts, reads and writes, cycle or
    // not; the statistics go to the sink every minute and at the end.
    void statisticsOverClientsAndTime() {
        Make(1);
        R->Use({3});
        const TMfcId dil(3, TMfcPart::Dilution);
        R->Cycle.StartActionExecute();
        TTransactionInfo slow;
        slow.ReplyMicros = 3000;
        QVERIFY(R->Line.Complete(srNormalReply, {0, 0}, slow)); // a capacity read
        slow.ReplyMicros = 1000;
        slow.Retries = 1;
        slow.CrcErrors = 1;
        QVERIFY(R->Line.Complete(srNormalReply, {0, 0}, slow));
        R->Line.Clients(dil.ClientIndex())->WriteSingleRegister(33, 5);
        QVERIFY(R->Line.Complete(srNone)); // the cycle's next read
        TTransactionInfo exception;
        exception.ExceptionCode = 3;
        QVERIFY(R->Line.Complete(srExceptionReply, {}, exception)); // the write
        const TMfcHealth& h = R->Model.Mfc(dil).Health;
        const TMfcHealth& f = R->Model.Mfc(TMfcId(3, TMfcPart::Flow)).Health;
        QCOMPARE(int(h.Ok + f.Ok), 2);
        QCOMPARE(int(h.NoReply + f.NoReply), 1);
        QCOMPARE(int(h.Exception), 1);
        QCOMPARE(h.ExceptionCodes(), QStringLiteral("3:1"));
        QCOMPARE(int(h.BadCrc + f.BadCrc), 1);
        QCOMPARE(h.LastError, QStringLiteral("exception 3"));
        QCOMPARE(h.LastErrorMs, R->Clock.Now().toMSecsSinceEpoch());

        QVERIFY(Mem->Health.empty());
        Pass(59'000);
        QVERIFY(Mem->Health.empty());
        Pass(1'100);
        QCOMPARE(int(Mem->Health.size()), 1);
        const std::vector<THealthRow>& rows = Mem->Health.front();
        QCOMPARE(int(rows.size()), 2); // the two MFCs that had requests
        QCOMPARE(int(rows[0].Slot), dil.ClientIndex());
        QCOMPARE(int(rows[0].Address), 103);
        QCOMPARE(int(rows[0].Health.Exception), 1);
        Rec->Close();
        QCOMPARE(int(Mem->Health.size()), 2);
        QCOMPARE(Mem->Events.back().Kind, TEventKind::ProgramClosed);
        // The model goes on counting after the end; nothing more is written.
        Pass(61'000);
        QCOMPARE(int(Mem->Health.size()), 2);
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
