// The cycle's reads queued ahead of their turn change nothing that the line,
// the logs or the model show: the same run is made once with every read
// asked for in its turn and once with reads queued ahead on a line that
// runs up to `lag` requests before the cycle sees their completions. The
// line's requests in order, both logs and the MFCs' state must be equal,
// with silent MFCs, broken replies, a write in between and Stop mid-run.

#include "DomainRig.h"

#include <QTest>

using namespace blx;
using namespace blx::test;

namespace {

struct TScenario {
    QList<int> Beds;
    int Silent = 0;         // this address never answers (0: none)
    int ExceptionEvery = 0; // every so many requests on the line an exception
    int BrokenEvery = 0;    // and a reply that fails its check
    int WriteAt = -1;       // a write after so many completions
    int StopAt = 60;        // Stop after so many completions
};

TServerReply Respond(const TScenario& s, const TFakeRequest& r, int position, TRegValues& values) {
    values.fill(0, r.Function == 3 ? r.B : 0);
    if (r.Function == 3) {
        if (r.A == 33128 && r.B == 2) {
            values[0] = 0x4416; // 600.0 as a float's high word
            values[1] = 0x0000;
        } else if (r.A == 47) {
            values[0] = 1;
        } else {
            values[0] = static_cast<quint16>(16000 + 37 * position % 9000);
        }
    }
    if (r.Address == s.Silent)
        return srNone;
    if (s.ExceptionEvery > 0 && position % s.ExceptionEvery == s.ExceptionEvery - 1)
        return srExceptionReply;
    if (s.BrokenEvery > 0 && position % s.BrokenEvery == s.BrokenEvery - 2)
        return srInvalidFrame;
    return srNormalReply;
}

struct TOutcome {
    QList<TFakeRequest> OnLine;
    QStringList Mbus, WM;
    QStringList Mfcs; // every MFC's reading, error count and mark
    int WritePosition = -1;
    // Where a request outside the cycle belongs: right after the cycle's
    // read asked for last, before the reads queued ahead of their turn.
    int WriteBelongs = -1;
    int ProcessedAtStop = 0;
    int MostReceived = 0; // completions the line had ahead of the cycle, at most
};

// One run. With lag 0 every read is asked for in its turn; otherwise reads
// go ahead and the line runs up to `lag` requests beyond what the cycle has
// seen. `writeAfter` / `stopAfter`: completions raised before the write and
// the Stop (the Stop may raise those already received).
TOutcome Run(const TScenario& s, int lag, int writeAfter, int stopAfter) {
    TDomainRig r;
    r.Model.SetMaxErr(2);
    for (int b : s.Beds)
        r.Model.SetEnabled(b, true);
    r.Line.ReadAheadOn = lag > 0;
    r.Line.Responder = [&](const TFakeRequest& q, int position, TRegValues& values) {
        return Respond(s, q, position, values);
    };
    int processed = 0;
    for (int k = 0; k < r.Line.ClientCount(); ++k)
        r.Line.Clients(k)->OnTransactionObserved = [&](IModbusClient*, const TTransactionInfo&,
                                                       quint8) { ++processed; };
    TOutcome out;
    r.Cycle.StartActionExecute();
    const auto step = [&]() -> bool {
        if (lag == 0)
            return r.Line.Complete();
        while (r.Line.Received() < lag && r.Line.Run()) {
        }
        out.MostReceived = std::max(out.MostReceived, r.Line.Received());
        return r.Line.DeliverOne();
    };
    bool written = false;
    for (int guard = 0; guard < 1000; ++guard) {
        if (!written && processed >= writeAfter && writeAfter >= 0) {
            written = true;
            out.WriteBelongs =
                r.Line.Received() > 0 ? r.Line.OnLine.size() : r.Line.OnLine.size() + 1;
            r.Line.Clients(TMfcId(s.Beds.first(), TMfcPart::Flow).ClientIndex())
                ->WriteSingleRegister(33, 1234);
        }
        if (processed >= stopAfter)
            break;
        if (!step())
            break;
    }
    r.Cycle.StopActionExecute();
    out.ProcessedAtStop = processed;
    // What is on the line or queued for it still goes and comes back.
    while (r.Line.Complete()) {
    }
    r.Line.DeliverReceived();
    out.OnLine = r.Line.OnLine;
    for (int i = 0; i < out.OnLine.size(); ++i)
        if (out.OnLine[i].Function == 6)
            out.WritePosition = i;
    out.Mbus = r.Log.Mbus;
    out.WM = r.Log.WM;
    for (const TMfcId& id : TMfcId::All()) {
        const TMfcState& m = r.Model.Mfc(id);
        out.Mfcs << QStringLiteral("%1 %2 %3 %4")
                        .arg(id.Tag())
                        .arg(double(m.Flow))
                        .arg(m.ErrorCount)
                        .arg(int(m.Mark));
    }
    return out;
}

QString Describe(const QList<TFakeRequest>& line) {
    QStringList parts;
    for (const TFakeRequest& q : line)
        parts << QStringLiteral("%1:%2:%3").arg(q.Address).arg(q.Function).arg(q.A);
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestReadAhead : public QObject {
    Q_OBJECT
private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void sameAsInTurn_data() {
        QTest::addColumn<int>("lag");
        QTest::addColumn<int>("scenario");
        const char* names[] = {"normal replies", "silent MFC", "exceptions and broken replies",
                               "write mid-run", "stop mid-run"};
        for (int lag : {1, 2, 4, 9})
            for (int sc = 0; sc < 5; ++sc)
                QTest::addRow("%s, line %d ahead", names[sc], lag) << lag << sc;
    }
    // The run with reads ahead is made first; the run in turn then gets the
    // write and the Stop at the same places: the write where it went on the
    // line, the Stop after the completions the first run had raised.
    void sameAsInTurn() {
        QFETCH(int, lag);
        QFETCH(int, scenario);
        TScenario s;
        s.Beds = {2, 5, 9};
        switch (scenario) {
        case 1:
            s.Silent = 105;
            s.StopAt = 40;
            break;
        case 2:
            s.ExceptionEvery = 7;
            s.BrokenEvery = 11;
            break;
        case 3:
            s.WriteAt = 20;
            break;
        case 4:
            s.StopAt = 15;
            s.ExceptionEvery = 13;
            break;
        default:
            break;
        }
        const TOutcome ahead = Run(s, lag, s.WriteAt, s.StopAt);
        QVERIFY(ahead.OnLine.size() >= s.StopAt);
        const TOutcome inTurn =
            Run(s, 0, s.WriteAt >= 0 ? ahead.WritePosition - 1 : -1, ahead.ProcessedAtStop);
        if (s.WriteAt >= 0) {
            QCOMPARE(ahead.WritePosition, ahead.WriteBelongs);
            QCOMPARE(inTurn.WritePosition, ahead.WritePosition);
        }
        // The runs meet what they are made for (a failure every 7 requests
        // on the line leaves room for 6 ahead at most).
        QVERIFY(ahead.MostReceived >= std::min(lag, 5));
        const QString all = ahead.Mbus.join(QLatin1Char('\n')) + ahead.WM.join(QLatin1Char('\n'));
        if (s.Silent)
            QVERIFY(all.contains(QLatin1String("*** COM Alarm # 105")));
        if (s.ExceptionEvery)
            QVERIFY(all.contains(QLatin1String("has failed.")));
        QCOMPARE(Describe(ahead.OnLine), Describe(inTurn.OnLine));
        QCOMPARE(ahead.Mbus, inTurn.Mbus);
        QCOMPARE(ahead.WM, inTurn.WM);
        QCOMPARE(ahead.Mfcs, inTurn.Mfcs);
    }

    // Reads go ahead only while the replies are normal: after a reply that
    // is not, the line runs nothing of the chain until the cycle has seen it.
    void nothingRunsPastAFailure() {
        TDomainRig r;
        r.Model.SetEnabled(3, true);
        r.Line.ReadAheadOn = true;
        r.Cycle.StartActionExecute();
        QCOMPARE(r.Cycle.ReadsQueuedAhead(), TAcquisitionCycle::kReadAhead);
        QCOMPARE(r.Line.Queued(), 1 + TAcquisitionCycle::kReadAhead);
        QVERIFY(r.Line.Run(srExceptionReply));
        QCOMPARE(r.Line.Queued(), 0);
        QCOMPARE(r.Line.DroppedAhead, TAcquisitionCycle::kReadAhead);
        QVERIFY(!r.Line.Run());
        // Seen: the cycle asks for the next turn and queues ahead again.
        QVERIFY(r.Line.DeliverOne());
        QCOMPARE(r.Line.Queued(), 1 + TAcquisitionCycle::kReadAhead);
        QCOMPARE(r.Line.OnLine.size(), 1);
        QCOMPARE(r.Line.Sent.size(), 2 + 2 * TAcquisitionCycle::kReadAhead);
    }
};

QTEST_GUILESS_MAIN(TestReadAhead)
#include "tst_readahead.moc"
