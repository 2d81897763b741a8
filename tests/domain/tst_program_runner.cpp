// Set-point programs run on the domain's rig with a fake clock: the writes
// on the line and when, ramps on their line, waits for stable flows,
// prompts, the operator's Hold, Resume, Skip and Abort, the alarm policies,
// a partner's command taking over a bed, two programs side by side, and the
// events of the run records.

#include "DomainRig.h"

#include "domain/programs/ProgramRunner.h"
#include "domain/records/Recorder.h"
#include "platform/copybridge/SampleRecord.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <functional>

using namespace blx;
using namespace blx::test;

namespace {

TProgram Parse(const QByteArray& text) {
    const TProgramRead read = ParseProgram(text);
    if (!read.Program)
        qFatal("%s", qPrintable(ProblemLines(QStringLiteral("test"), read.Problems).join('\n')));
    return *read.Program;
}

const char kHeader[] = "name = \"P\"\nbeds = [1, 2]\nsafe = { dilution = 0, flow = 0.1 }\n"
                       "on_flow_alarm = \"%1\"\non_com_alarm = \"%2\"\n";

QByteArray Program(const char* steps, const char* flowPolicy = "hold",
                   const char* comPolicy = "safe") {
    return QString::fromLatin1(kHeader)
               .arg(QLatin1String(flowPolicy), QLatin1String(comPolicy))
               .toUtf8() +
           steps;
}

// What taking a program up reads from its file: `text`, whichever file the
// records name.
std::function<TProgramRead(const QString&)> FileReader(const QByteArray& text) {
    return [text](const QString& path) {
        TProgramRead r = ParseProgram(text);
        if (r.Program)
            r.Program->Path = path;
        return r;
    };
}

struct TWrite {
    qint64 AtMs; // since the program started
    quint8 Address;
    quint16 Value;
};

} // namespace

class TestProgramRunner : public QObject {
    Q_OBJECT

    // Beds 1 and 2 in use: dilution MFCs of 1000, flow MFCs of 10.
    struct TRig {
        TDomainRig R;
        TFakeTimer RecordTick;
        TRecordMemory Records;
        TRecorder Recorder{R.Model, R.Clock, RecordTick, 1};
        TProgramRunner Runner{R.Model, R.SetPoints, R.Clock, R.Log};
        qint64 StartMs = 0;
        int Seen = 0; // writes on the line already returned

        TRig() {
            R.Use({1, 2, 3});
            for (int b = 1; b <= 3; ++b) {
                R.Model.SetCapacity(TMfcId(b, TMfcPart::Dilution), 1000.0f);
                R.Model.SetCapacity(TMfcId(b, TMfcPart::Flow), 10.0f);
            }
            R.Model.RefreshBedGrid();
            R.Line.Open();
            Recorder.SetSink(&Records);
            R.SetPoints.Recorder = &Recorder;
            Runner.Recorder = &Recorder;
            R.SetPoints.OnPartnerCommand = [this](int bed, const QString& cmd) {
                Runner.PartnerCommanded(bed, cmd);
            };
            StartMs = R.Clock.Now().toMSecsSinceEpoch();
        }
        qint64 Now() { return R.Clock.Now().toMSecsSinceEpoch() - StartMs; }
        // Lets ms pass in ticks of `tick`.
        void Run(qint64 ms, int tick = 1000) {
            for (qint64 t = 0; t < ms; t += tick) {
                R.Clock.Advance(tick);
                Runner.Tick();
            }
        }
        // Set-point writes on the line since the last call.
        QList<TFakeRequest> Writes() {
            QList<TFakeRequest> w;
            for (int i = Seen; i < R.Line.Sent.size(); ++i)
                if (R.Line.Sent[i].Function == 6 && R.Line.Sent[i].A == 33)
                    w << R.Line.Sent[i];
            Seen = R.Line.Sent.size();
            return w;
        }
        QStringList Events() {
            QStringList e;
            // Without the key, which names the program across restarts.
            static const QRegularExpression key(QStringLiteral("^key=\\S+ "));
            for (const TRunEvent& ev : Records.Events)
                if (ev.Kind == TEventKind::Program)
                    e << QString(ev.Detail).remove(key);
            return e;
        }
        void Measure(int bed, TMfcPart part, double flow) {
            R.Model.SetReading(TMfcId(bed, part), flow);
        }
    };

    static QMap<quint8, quint16> ByAddress(const QList<TFakeRequest>& writes) {
        QMap<quint8, quint16> m;
        for (const auto& w : writes)
            m[w.Address] = w.B;
        return m;
    }

private slots:
    // A set, its hold, then a ramp: each write on the line at its time,
    // every ramp write within one register step of the ideal line at the
    // moment it is written, the next step on time, and the program's
    // events in order.
    void setHoldThenRamp() {
        TRig rig;
        const int id = rig.Runner.Load(Parse(Program(R"(
[[step]]
set = { dilution = 200, flow = 0.5 }
hold = "30s"
[[step]]
ramp = { flow = 1.0 }
over = "20s"
every = "5s"
)")));
        QVERIFY(id > 0);
        rig.Runner.Start(id);
        QCOMPARE(ByAddress(rig.Writes()),
                 (QMap<quint8, quint16>{{101, 6400}, {102, 6400}, {201, 1600}, {202, 1600}}));
        QCOMPARE(rig.R.Model.Mfc(TMfcId(1, TMfcPart::Flow)).SetPointText, QStringLiteral("0.50"));
        rig.Run(29000);
        QVERIFY(rig.Writes().isEmpty());
        QCOMPARE(rig.Runner.Find(id)->Step, 0);
        rig.Run(1000);
        QCOMPARE(rig.Runner.Find(id)->Step, 1);
        // Ticks of 700 ms: writes come late by up to one tick, and still
        // carry the line's value at the moment they go out.
        QList<QPair<qint64, quint16>> ramp;
        const qint64 rampStart = rig.Now();
        for (int i = 0; i < 40 && rig.Runner.Find(id)->State == TProgramState::Running; ++i) {
            rig.Run(700, 700);
            for (const auto& w : rig.Writes()) {
                QCOMPARE(w.Address, quint8(201 + (ramp.size() % 2)));
                ramp << qMakePair(rig.Now() - rampStart, w.B);
            }
        }
        QCOMPARE(rig.Runner.Find(id)->State, TProgramState::Finished);
        QCOMPARE(ramp.size(), 8); // 4 periods x 2 beds, none twice
        for (const auto& [at, value] : ramp) {
            const double ideal = 3200.0 * (0.5 + 0.5 * std::min(1.0, at / 20000.0));
            QVERIFY2(
                std::fabs(value - ideal) <= 1.0,
                qPrintable(QStringLiteral("%1 at %2 ms, line %3").arg(value).arg(at).arg(ideal)));
        }
        QCOMPARE(ramp.last().second, quint16(3200));
        // Each period's write within one tick of its time.
        for (int k = 0; k < 4; ++k)
            QVERIFY(ramp[2 * k].first >= (k + 1) * 5000 &&
                    ramp[2 * k].first < (k + 1) * 5000 + 700);
        const QStringList events = rig.Events();
        QCOMPARE(events.size(), 5);
        QVERIFY(events[0].startsWith(QStringLiteral("program=\"P\" loaded steps=2 beds=1,2")));
        QCOMPARE(events[1], QStringLiteral("program=\"P\" started"));
        QVERIFY(events[2].startsWith(QStringLiteral("program=\"P\" step=1 begun: set")));
        QVERIFY2(events[3].startsWith(QStringLiteral(
                     "program=\"P\" step=2 begun from=1d:200,1f:0.5,2d:200,2f:0.5: ramp")),
                 qPrintable(events[3]));
        QCOMPARE(events[4], QStringLiteral("program=\"P\" finished"));
        // Every write recorded with its source.
        int writes = 0;
        for (const TRunEvent& e : rig.Records.Events)
            if (e.Kind == TEventKind::ProgramSetPoint) {
                ++writes;
                QVERIFY(e.Detail.contains(
                    QRegularExpression(QStringLiteral("^key=\\S+ program=\"P\" step=\\d"))));
            }
        QCOMPARE(writes, 4 + 8);
    }

    // Hold freezes the step clock and the set points; Resume goes on with
    // the time that was left; Skip begins the next step; Abort writes the
    // safe set points and ends the program.
    void holdResumeSkipAbort() {
        TRig rig;
        const int id = rig.Runner.Load(Parse(Program(R"(
[[step]]
set = { flow = 2 }
hold = "10s"
[[step]]
set = { flow = 3 }
hold = "1h"
[[step]]
set = { flow = 4 }
hold = "1h"
)")));
        rig.Runner.Start(id);
        rig.Writes();
        rig.Run(4000);
        rig.Runner.Hold(id, QStringLiteral("operator"));
        rig.Run(60000);
        QVERIFY(rig.Writes().isEmpty());
        QCOMPARE(rig.Runner.Find(id)->Step, 0);
        QCOMPARE(TProgramRunner::StepTimeLeftMs(*rig.Runner.Find(id)), 6000);
        rig.Runner.Resume(id);
        rig.Run(5000);
        QCOMPARE(rig.Runner.Find(id)->Step, 0);
        rig.Run(1000);
        QCOMPARE(rig.Runner.Find(id)->Step, 1);
        QCOMPARE(ByAddress(rig.Writes()), (QMap<quint8, quint16>{{201, 9600}, {202, 9600}}));
        rig.Runner.Skip(id);
        QCOMPARE(rig.Runner.Find(id)->Step, 2);
        QCOMPARE(ByAddress(rig.Writes()), (QMap<quint8, quint16>{{201, 12800}, {202, 12800}}));
        rig.Runner.Abort(id);
        QCOMPARE(rig.Runner.Find(id)->State, TProgramState::Aborted);
        // Safe: dilution 0 and flow 0.1 on both beds.
        QCOMPARE(ByAddress(rig.Writes()),
                 (QMap<quint8, quint16>{{101, 0}, {102, 0}, {201, 320}, {202, 320}}));
        QVERIFY(!rig.Runner.OfBed(1));
        const QStringList events = rig.Events();
        QVERIFY(events.contains(QStringLiteral("program=\"P\" held step=1 reason=operator")));
        QVERIFY(events.contains(QStringLiteral("program=\"P\" resumed step=1")));
        QVERIFY(events.contains(QStringLiteral("program=\"P\" skipped step=2")));
        QVERIFY(events.contains(QStringLiteral("program=\"P\" aborted step=3")));
    }

    // Waits for stable flows: within the band for the whole time asked,
    // counted again from a flow that leaves it; a timeout applies its
    // policy.
    void waitStable_data() {
        QTest::addColumn<QString>("onTimeout");
        QTest::addColumn<bool>("stable");
        QTest::addColumn<int>("state"); // TProgramState after 60 s
        QTest::addColumn<int>("step");
        QTest::newRow("stable") << "hold" << true << int(TProgramState::Finished) << 2;
        QTest::newRow("timeout hold") << "hold" << false << int(TProgramState::Held) << 1;
        QTest::newRow("timeout safe") << "safe" << false << int(TProgramState::Held) << 1;
        QTest::newRow("timeout continue")
            << "continue" << false << int(TProgramState::Finished) << 2;
    }
    void waitStable() {
        QFETCH(QString, onTimeout);
        QFETCH(bool, stable);
        QFETCH(int, state);
        QFETCH(int, step);
        TRig rig;
        const int id = rig.Runner.Load(Parse(Program(QStringLiteral(R"(
[[step]]
set = { flow = 5 }
[[step]]
wait_stable = { part = "flow", within = 2.0, for = "10s" }
timeout = "30s"
on_timeout = "%1"
)")
                                                         .arg(onTimeout)
                                                         .toUtf8()
                                                         .constData())));
        rig.Runner.Start(id);
        QCOMPARE(rig.Runner.Find(id)->Step, 1); // a set without hold is done at once
        rig.Writes();
        // 5.2 is outside 2% of 5: the wait counts from when both are within.
        rig.Measure(1, TMfcPart::Flow, 5.05);
        rig.Measure(2, TMfcPart::Flow, 5.2);
        rig.Run(5000);
        if (stable)
            rig.Measure(2, TMfcPart::Flow, 4.95);
        rig.Run(9000);
        QCOMPARE(rig.Runner.Find(id)->Step, 1);
        rig.Run(26000);
        QCOMPARE(int(rig.Runner.Find(id)->State), state);
        QCOMPARE(rig.Runner.Find(id)->Step, step);
        const QMap<quint8, quint16> safe{{101, 0}, {102, 0}, {201, 320}, {202, 320}};
        const QMap<quint8, quint16> none;
        QCOMPARE(ByAddress(rig.Writes()), onTimeout == "safe" ? safe : none);
    }

    void promptWaitsForContinue() {
        TRig rig;
        const int id = rig.Runner.Load(Parse(Program(R"(
[[step]]
prompt = "Open V3, then press Continue"
[[step]]
set = { flow = 1 }
)")));
        rig.Runner.Start(id);
        rig.Run(600000, 60000);
        QVERIFY(rig.Runner.Find(id)->Prompting);
        QVERIFY(rig.R.Log.WM.last().endsWith(
            QStringLiteral("Program \"P\" waits: Open V3, then press Continue")));
        QVERIFY(rig.Writes().isEmpty());
        rig.Runner.Continue(id);
        QCOMPARE(rig.Runner.Find(id)->State, TProgramState::Finished);
        QCOMPARE(ByAddress(rig.Writes()), (QMap<quint8, quint16>{{201, 3200}, {202, 3200}}));
    }

    // An alarm on a bed of the program: "hold" freezes, "safe" writes the
    // safe set points at the next tick and holds, "continue" goes on.
    void alarmPolicies_data() {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<bool>("com");
        QTest::newRow("flow hold") << "hold" << false;
        QTest::newRow("flow safe") << "safe" << false;
        QTest::newRow("flow continue") << "continue" << false;
        QTest::newRow("com hold") << "hold" << true;
        QTest::newRow("com safe") << "safe" << true;
        QTest::newRow("com continue") << "continue" << true;
    }
    void alarmPolicies() {
        QFETCH(QString, policy);
        QFETCH(bool, com);
        TRig rig;
        const QByteArray p = policy.toLatin1();
        const int id = rig.Runner.Load(
            Parse(Program(R"(
[[step]]
set = { flow = 1 }
hold = "1min"
[[step]]
set = { flow = 2 }
hold = "1min"
)",
                          com ? "hold" : p.constData(), com ? p.constData() : "hold")));
        rig.Runner.Start(id);
        rig.Run(10000);
        rig.Writes();
        const TMfcId mfc(2, TMfcPart::Flow);
        rig.Measure(2, TMfcPart::Flow, 1.0);
        if (com)
            rig.R.Model.MarkComAlarm(mfc);
        else
            rig.R.Model.SetFlowAlarm(mfc, true);
        rig.Run(1000);
        const TProgramRunner::TRun& run = *rig.Runner.Find(id);
        const QList<TFakeRequest> writes = rig.Writes();
        if (policy == "continue") {
            QCOMPARE(run.State, TProgramState::Running);
            QVERIFY(writes.isEmpty());
            rig.Run(50000);
            QCOMPARE(run.Step, 1);
            return;
        }
        QCOMPARE(run.State, TProgramState::Held);
        QVERIFY2(run.HeldReason.contains(com ? "com alarm on the flow MFC of bed 2"
                                             : "flow alarm on the flow MFC of bed 2"),
                 qPrintable(run.HeldReason));
        if (policy == "safe")
            QCOMPARE(ByAddress(writes),
                     (QMap<quint8, quint16>{{101, 0}, {102, 0}, {201, 320}, {202, 320}}));
        else
            QVERIFY(writes.isEmpty());
        // Held until the operator resumes; then the step's time left goes
        // on (11 s had passed when the tick met the alarm).
        QCOMPARE(run.StepElapsedMs, 11000);
        rig.Run(120000);
        QCOMPARE(run.Step, 0);
        rig.Runner.Resume(id);
        rig.Run(48000);
        QCOMPARE(run.Step, 0);
        rig.Run(1000);
        QCOMPARE(run.Step, 1);
    }

    // A partner's command for a bed of a running program is carried out,
    // and the program is held with a line naming the command; a bed of
    // no program is the partner's alone.
    void partnerCommandHoldsTheProgram() {
        TRig rig;
        const int id =
            rig.Runner.Load(Parse(Program("[[step]]\nset = { flow = 1 }\nhold = \"1h\"\n")));
        rig.Runner.Start(id);
        rig.Writes();
        rig.R.Model.SetChannels(3, QStringLiteral("7"));
        rig.R.Model.SetChannels(2, QStringLiteral("5"));
        TSampleRecord other;
        other.SetTag(QStringLiteral("WM_SBFR"));
        other.i = 7;
        rig.R.SetPoints.SetBedFlow(other);
        QCOMPARE(rig.Runner.Find(id)->State, TProgramState::Running);
        TSampleRecord command;
        command.SetTag(QStringLiteral("WM_SBFR"));
        command.i = 5;
        rig.R.SetPoints.SetBedFlow(command);
        QCOMPARE(rig.Runner.Find(id)->State, TProgramState::Held);
        QVERIFY(rig.Runner.Find(id)->HeldReason.contains(QStringLiteral("WM_SBFR")));
        QVERIFY2(rig.R.Log.RedWM.last().contains(
                     QStringLiteral("the partner's command WM_SBFR for bed 2 was applied")),
                 qPrintable(rig.R.Log.RedWM.join('\n')));
        QCOMPARE(rig.Writes().size(), 2); // both partner commands went out
    }

    // The program dies (its runner and rig dropped with no close, only the
    // records kept) at 27 moments of a program, half of them with the
    // moment of the death known 0.9 s too early (the last record is a
    // sample window's start); a new runner takes it up from the records 7 s later
    // and runs it to its end. Every write is made once (by step, ramp
    // period, bed and part, over both lives), none is missing, and the
    // program's time on the rig exceeds its schedule by at most 2 s.
    void resumesAfterDeathAtAnyMoment() {
        const QByteArray text = Program(R"(
[[step]]
set = { dilution = 100, flow = 1 }
hold = "10s"
[[step]]
ramp = { flow = 3 }
over = "12s"
every = "5s"
[[step]]
set = { flow = 2 }
hold = "5s"
)");
        const auto read = FileReader(text);
        static const QRegularExpression source(QStringLiteral(" step=(\\d+)(?: period=(\\S+))?"));
        const auto writeKey = [](const TRunEvent& e) {
            const QRegularExpressionMatch m = source.match(e.Detail);
            return QStringLiteral("%1/%2/%3/%4")
                .arg(m.captured(1), m.captured(2))
                .arg(e.Bed)
                .arg(e.Part);
        };
        const qint64 scheduleMs = 27000;
        for (int i = 0; i < 27; ++i) {
            const qint64 kill = 250 + i * 1000;
            const qint64 lag = i % 2 ? 900 : 0;
            const QString at =
                QStringLiteral("killed at %1 ms, known %2 ms early").arg(kill).arg(lag);
            std::vector<TRunEvent> records;
            QStringList written;
            qint64 killMs = 0;
            qint64 startMs = 0;
            {
                TRig a;
                TProgram p = read(QStringLiteral("/programs/p.toml")).Program.value();
                const int id = a.Runner.Load(p);
                startMs = a.R.Clock.Now().toMSecsSinceEpoch();
                a.Runner.Start(id);
                a.Run(kill, 250);
                killMs = a.R.Clock.Now().toMSecsSinceEpoch();
                // Every event reached the records; the moment of the death
                // is known only from the last record, which may be older.
                records = a.Records.Events;
                for (const TRunEvent& e : a.Records.Events)
                    if (e.Kind == TEventKind::ProgramSetPoint)
                        written << writeKey(e);
            } // dropped: no Close, no Abort, nothing more recorded

            TRig b;
            b.R.Clock.Set(QDateTime::fromMSecsSinceEpoch(killMs + 7000));
            QStringList problems;
            const std::vector<int> ids = b.Runner.Recover(records, killMs - lag, read, &problems);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QVERIFY2(ids.size() == 1, qPrintable(at));
            const int step = b.Runner.Find(ids[0])->Step;
            QVERIFY2(step == (kill < 10000 ? 0 : kill < 22000 ? 1 : 2), qPrintable(at));
            const qint64 resumed = b.R.Clock.Now().toMSecsSinceEpoch();
            b.Runner.Resume(ids[0]);
            for (int t = 0; t < 240 && b.Runner.Find(ids[0])->State == TProgramState::Running; ++t)
                b.Run(250, 250);
            QVERIFY2(b.Runner.Find(ids[0])->State == TProgramState::Finished, qPrintable(at));
            for (const TRunEvent& e : b.Records.Events)
                if (e.Kind == TEventKind::ProgramSetPoint)
                    written << writeKey(e);
            QStringList unique = written;
            unique.removeDuplicates();
            QVERIFY2(unique.size() == written.size(),
                     qPrintable(at + QStringLiteral(": written twice in ") + written.join(' ')));
            // Set: 4 then 2 writes; the ramp: periods 1, 2 and its end on
            // both beds' flow MFCs.
            QVERIFY2(written.size() == 12, qPrintable(at + ": " + written.join(' ')));
            const qint64 onRig =
                (killMs - startMs) + (b.R.Clock.Now().toMSecsSinceEpoch() - resumed);
            QVERIFY2(onRig >= scheduleMs && onRig <= scheduleMs + 2000,
                     qPrintable(at + QStringLiteral(": %1 ms on the rig").arg(onRig)));
        }
    }

    // A second death after a take-up: the third start goes on from where
    // the second life left the program (the first take-up's account plus
    // the time it ran then), or, when the second life died before it
    // resumed, from the first take-up's account and still as one to resume.
    void resumesAfterASecondDeath_data() {
        QTest::addColumn<bool>("resumedBetween");
        QTest::addColumn<qint64>("elapsed");
        QTest::newRow("resumed in between") << true << qint64(7000);
        QTest::newRow("died before resuming") << false << qint64(4000);
    }
    void resumesAfterASecondDeath() {
        QFETCH(bool, resumedBetween);
        QFETCH(qint64, elapsed);
        const QByteArray text = Program("[[step]]\nset = { flow = 1 }\nhold = \"20s\"\n");
        const auto read = FileReader(text);
        std::vector<TRunEvent> records;
        qint64 deathMs = 0;
        {
            TRig a;
            TProgram p = read(QStringLiteral("/programs/p.toml")).Program.value();
            a.Runner.Start(a.Runner.Load(p));
            a.Run(4000);
            records = a.Records.Events;
            deathMs = a.R.Clock.Now().toMSecsSinceEpoch();
        }
        {
            TRig b;
            b.R.Clock.Set(QDateTime::fromMSecsSinceEpoch(deathMs + 5000));
            const std::vector<int> ids = b.Runner.Recover(records, deathMs, read);
            QCOMPARE(ids.size(), size_t(1));
            QCOMPARE(b.Runner.Find(ids[0])->StepElapsedMs, 4000);
            if (resumedBetween) {
                b.Runner.Resume(ids[0]);
                b.Run(3000);
            }
            records.insert(records.end(), b.Records.Events.begin(), b.Records.Events.end());
            deathMs = b.R.Clock.Now().toMSecsSinceEpoch();
            // Nothing written again: the step's write was made before.
            QVERIFY(b.Writes().isEmpty());
        }
        TRig c;
        c.R.Clock.Set(QDateTime::fromMSecsSinceEpoch(deathMs + 5000));
        const std::vector<int> ids = c.Runner.Recover(records, deathMs, read);
        QCOMPARE(ids.size(), size_t(1));
        QCOMPARE(c.Runner.Find(ids[0])->Step, 0);
        QCOMPARE(c.Runner.Find(ids[0])->StepElapsedMs, elapsed);
    }

    // A stop while the last writes were on their way: the ramp's end and the
    // next step's set went out in one batch. Taken up, the MFC is asked what
    // it holds; Resume makes the writes after the last one it shows, in
    // their order, and nothing when it shows the last (or was not asked).
    void inFlightWritesMadeOnce_data() {
        QTest::addColumn<int>("shows"); // register of bed 1's flow MFC; -1: not asked
        QTest::addColumn<QList<int>>("again");
        QTest::newRow("shows the set") << 1600 << QList<int>{};
        QTest::newRow("shows the ramp's end") << 3200 << QList<int>{1600};
        QTest::newRow("shows the last period") << 2880 << QList<int>{3200, 1600};
        QTest::newRow("shows none of them") << 77 << QList<int>{1600};
        QTest::newRow("not asked") << -1 << QList<int>{};
    }
    void inFlightWritesMadeOnce() {
        QFETCH(int, shows);
        QFETCH(QList<int>, again);
        const QByteArray text = Program(R"(
[[step]]
ramp = { flow = 1 }
over = "10s"
every = "1s"
[[step]]
set = { flow = 0.5 }
hold = "1min"
)");
        const auto read = FileReader(text);
        std::vector<TRunEvent> records;
        qint64 deathMs = 0;
        {
            TRig a;
            a.R.Model.SetSetPointText(TMfcId(1, TMfcPart::Flow), QStringLiteral("0"));
            a.R.Model.SetSetPointText(TMfcId(2, TMfcPart::Flow), QStringLiteral("0"));
            TProgram p = read(QStringLiteral("/programs/p.toml")).Program.value();
            a.Runner.Start(a.Runner.Load(p));
            a.Run(10000, 500); // the end and the set in the same tick
            QCOMPARE(a.Runner.Runs().front()->Step, 1);
            records = a.Records.Events;
            deathMs = a.R.Clock.Now().toMSecsSinceEpoch();
        }
        TRig b;
        b.R.Clock.Set(QDateTime::fromMSecsSinceEpoch(deathMs + 5000));
        const std::vector<int> ids = b.Runner.Recover(records, deathMs, read);
        QCOMPARE(ids.size(), size_t(1));
        QCOMPARE(b.Runner.Find(ids[0])->Step, 1);
        const std::vector<TMfcId> ask = b.Runner.SetPointsToAsk();
        QCOMPARE(ask.size(), size_t(2)); // the flow MFCs of beds 1 and 2, once each
        if (shows >= 0) {
            b.R.Model.SetReportedSetPointRegister(TMfcId(1, TMfcPart::Flow), quint16(shows));
            b.R.Model.SetReportedSetPointRegister(TMfcId(2, TMfcPart::Flow), quint16(1600));
        }
        b.Runner.Resume(ids[0]);
        QList<int> made;
        for (const TFakeRequest& w : b.Writes()) {
            QCOMPARE(w.Address, quint8(201)); // bed 2's MFC showed its last write
            made << w.B;
        }
        QCOMPARE(made, again);
    }

    // Two programs on beds no two share run side by side; one that would
    // share a bed is refused until the other has ended.
    void programsOnDisjointBeds() {
        TRig rig;
        const int a =
            rig.Runner.Load(Parse(Program("[[step]]\nset = { flow = 1 }\nhold = \"10s\"\n")));
        TProgram other = Parse(Program("[[step]]\nset = { flow = 2 }\nhold = \"20s\"\n"));
        other.Name = QStringLiteral("Q");
        other.Beds = {2, 3};
        QString why;
        QCOMPARE(rig.Runner.Load(other, &why), 0);
        QCOMPARE(why, QStringLiteral("bed 2 is driven by program \"P\""));
        other.Beds = {3};
        const int b = rig.Runner.Load(other, &why);
        QVERIFY(b > 0);
        rig.Runner.Start(a);
        rig.Runner.Start(b);
        QCOMPARE(ByAddress(rig.Writes()),
                 (QMap<quint8, quint16>{{201, 3200}, {202, 3200}, {203, 6400}}));
        QCOMPARE(rig.Runner.OfBed(3)->Program.Name, QStringLiteral("Q"));
        rig.Run(10000);
        QCOMPARE(rig.Runner.Find(a)->State, TProgramState::Finished);
        QCOMPARE(rig.Runner.Find(b)->State, TProgramState::Running);
        rig.Run(10000);
        QCOMPARE(rig.Runner.Find(b)->State, TProgramState::Finished);
    }
};

QTEST_GUILESS_MAIN(TestProgramRunner)
#include "tst_program_runner.moc"
