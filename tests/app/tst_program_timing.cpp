// A program's timing judged on the line (the simulator's journal, its wire
// at 9600 baud): each step starts within 1 s of its schedule, each ramp
// write is within one register step of the ideal line at the moment it
// is made (its moment in the run records; the line got that very value),
// and a "safe" policy's writes reach the line within two acquisition cycles
// of the communication alarm that called for them.

#include "support/AcqRig.h"
#include "support/ProgramLine.h"

#include "domain/records/RecordTypes.h"
#include "records/RecordReader.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <cmath>

using namespace blx;
using namespace blx::test;

namespace {

// Dilution MFCs of the simulator: 600 ml/min, flow MFCs 1 l/min.
constexpr double kDilutionRaw = 32000.0 / 600.0;
constexpr double kFlowRaw = 32000.0;

// Steps of 1.3 s, three of 0.3 s and one of 0.8 s (none a whole number of
// the runner's ticks, so a step clock that lost the part of a tick past
// each step's end would be late by 0.3 s or more at the ramp), a ramp of
// the dilution from 100 to 100.5 ml/min over 6 s, written each 0.5 s (27
// register steps: 4.4 a second, so a ramp 0.3 s off its schedule is off by
// more than one, while a write may take 0.1 s longer than another to reach
// the line), then two sets; the flow MFC of bed 2 falls silent during the
// last.
const char kProgram[] = R"(name = "Timed"
beds = [1, 2]
safe = { dilution = 0, flow = 0 }
on_flow_alarm = "continue"
on_com_alarm = "safe"
[[step]]
set = { dilution = 100, flow = 0.2 }
hold = "1.3s"
[[step]]
set = { flow = 0.3 }
hold = "0.3s"
[[step]]
set = { flow = 0.31 }
hold = "0.3s"
[[step]]
set = { flow = 0.32 }
hold = "0.3s"
[[step]]
set = { flow = 0.33 }
hold = "0.8s"
[[step]]
ramp = { dilution = 100.5 }
over = "6s"
every = "0.5s"
[[step]]
set = { flow = 0.25 }
hold = "2s"
[[step]]
set = { flow = 0.35 }
hold = "1min"
)";

} // namespace

class TestProgramTiming : public QObject {
    Q_OBJECT

private slots:
    void keepsItsScheduleOnTheLine() {
        TestEnv env;
        TMfcsim sim;
        // Silent from 20 s after the first request (the start reads the
        // capacities; the program starts a moment later, so the silence
        // comes in its last step).
        QVERIFY2(sim.Start({"--baud", "9600", "--no-lag", "--fault", "202:silent+20"}),
                 qPrintable(sim.Error()));
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = sim.Link();
        cfg.ReceiveTimeoutMs = 100;
        cfg.MaxErr = 2;
        WriteAcqConfig(env.ConfigPath(), cfg);
        THeadlessRun run;
        QVERIFY(run.Start({"--headless", "--config", env.ConfigPath(), "--program",
                           WriteProgramFile(env, kProgram)}));
        QVERIFY2(run.WaitForLine("safe set points", 60000) > 0, run.ProgramLines().constData());
        run.Pump(1000);
        QVERIFY(run.Terminate());
        const QByteArray out = run.Output();
        QVERIFY2(out.contains("held step=8 reason=com alarm on the flow MFC of bed 2, safe set "
                              "points"),
                 run.ProgramLines().constData());

        const QStringList journal = sim.Journal();
        const QList<TLineWrite> writes = LineWrites(journal);
        QVERIFY(!writes.isEmpty());
        const double t0 = writes.first().Time; // step 1 reaches the line
        QCOMPARE(writes.first().Address, 101);
        auto firstWrite = [&](int address, int value) -> double {
            for (const TLineWrite& w : writes)
                if (w.Address == address && w.Value == value)
                    return w.Time - t0;
            return -2; // never written
        };
        // Steps on the line against their schedule: the sets by their first
        // write, the ramp by its first period's.
        const struct {
            const char* What;
            double At;
            double Scheduled;
        } starts[] = {
            {"step 2", firstWrite(201, RegisterOf(kFlowRaw, 0.3)), 1.3},
            {"step 3", firstWrite(201, RegisterOf(kFlowRaw, 0.31)), 1.6},
            {"step 4", firstWrite(201, RegisterOf(kFlowRaw, 0.32)), 1.9},
            {"step 5", firstWrite(201, RegisterOf(kFlowRaw, 0.33)), 2.2},
            {"step 6 (first period)", -1, 3.5},
            {"step 7", firstWrite(201, RegisterOf(kFlowRaw, 0.25)), 9.0},
            {"step 8", firstWrite(201, RegisterOf(kFlowRaw, 0.35)), 11.0},
        };
        // The ramp: every write of the dilution MFCs after step 1's.
        QList<TLineWrite> ramp;
        for (const TLineWrite& w : writes)
            if ((w.Address == 101 || w.Address == 102) && w.Time - t0 > 1.0 && w.Value > 0)
                ramp << w;
        // 11 periods and the end, on both MFCs (a tick late by more than a
        // period would leave one out, never add one).
        QVERIFY2(ramp.size() >= 20 && ramp.size() <= 24, qPrintable(QString::number(ramp.size())));
        QMap<int, int> rising;
        for (const TLineWrite& w : ramp) {
            QVERIFY2(w.Value > rising.value(w.Address), "a ramp write repeated");
            rising[w.Address] = w.Value;
        }
        for (const auto& s : starts) {
            QVERIFY2(s.At != -2, s.What);
            const double at = s.At >= 0 ? s.At : ramp.first().Time - t0;
            QVERIFY2(std::fabs(at - s.Scheduled) <= 1.0,
                     qPrintable(QStringLiteral("%1 at %2 s, scheduled at %3 s")
                                    .arg(s.What)
                                    .arg(at)
                                    .arg(s.Scheduled)));
        }
        QCOMPARE(ramp.last().Value, RegisterOf(kDilutionRaw, 100.5));

        // Each write's moment in the run records (when the program made it)
        // against the same write on the line: the value made is within one
        // register step of the line at that moment, on the schedule that
        // began with the program's first write; the line got that very value,
        // on its way for no more than a second (a loaded machine delays it;
        // the value is the line's when it was made).
        TRecordReader reader;
        QString error;
        QVERIFY2(reader.Open(QDir(env.Dir()).filePath("records.sqlite"), &error),
                 qPrintable(error));
        QMap<int, QList<QPair<double, int>>> made; // address -> (moment, register)
        double alarm = 0;
        static const QRegularExpression registerOf(QStringLiteral(" register=(\\d+)$"));
        QVERIFY(reader.Events(
            0, std::numeric_limits<qint64>::max(),
            [&](const TRecordEvent& e) {
                if (e.Kind == int(TEventKind::ComAlarm) && alarm == 0)
                    alarm = e.TimeMs / 1000.0;
                if (e.Kind != int(TEventKind::ProgramSetPoint))
                    return;
                if (const QRegularExpressionMatch m = registerOf.match(e.Detail); m.hasMatch())
                    made[e.Address] << qMakePair(e.TimeMs / 1000.0, m.captured(1).toInt());
            },
            &error));
        QVERIFY2(!made.isEmpty(), qPrintable(error));
        double programStart = std::numeric_limits<double>::max();
        for (const auto& list : made)
            programStart = std::min(programStart, list.first().first);
        double worst = 0, slowest = 0;
        for (const int address : {101, 102}) {
            QList<TLineWrite> line;
            for (const TLineWrite& w : writes)
                if (w.Address == address)
                    line << w;
            const QList<QPair<double, int>>& mine = made.value(address);
            QCOMPARE(line.size(), mine.size());
            for (int k = 0; k < line.size(); ++k) {
                QCOMPARE(line[k].Value, mine[k].second);
                const double transit = line[k].Time - mine[k].first;
                slowest = std::max(slowest, transit);
                QVERIFY2(transit > -0.01 && transit <= 1.0, qPrintable(QString::number(transit)));
                const double at = mine[k].first - programStart;
                if (line[k].Value == 0 || at < 2.5) // step 1's set, the safe set points
                    continue;
                const double into = std::clamp((at - 3.0) / 6.0, 0.0, 1.0);
                const double ideal = (100.0 + 0.5 * into) * kDilutionRaw;
                worst = std::max(worst, std::fabs(line[k].Value - ideal));
                QVERIFY2(std::fabs(line[k].Value - ideal) <= 1.0,
                         qPrintable(QStringLiteral("%1 written to %2 at %3 s, the line is at %4")
                                        .arg(line[k].Value)
                                        .arg(address)
                                        .arg(at)
                                        .arg(ideal)));
            }
        }
        qInfo("worst ramp write: %.2f register steps off the line; on its way %.3f s at most",
              worst, slowest);

        // A cycle from the reads of an MFC that answers.
        QVERIFY(alarm > 0);
        const QList<double> reads = LineReads(journal, 101);
        QList<double> gaps;
        for (int i = 1; i < reads.size(); ++i)
            if (reads[i] < alarm)
                gaps << reads[i] - reads[i - 1];
        QVERIFY(gaps.size() > 10);
        std::sort(gaps.begin(), gaps.end());
        const double cycle = gaps[gaps.size() / 2];
        // The safe set points (0) on all four MFCs, within two cycles;
        // nothing after them.
        QMap<int, double> safe;
        for (const TLineWrite& w : writes)
            if (w.Time >= alarm - 0.5 && w.Value == 0 && !safe.contains(w.Address))
                safe[w.Address] = w.Time;
        QCOMPARE(safe.keys(), (QList<int>{101, 102, 201, 202}));
        for (auto it = safe.cbegin(); it != safe.cend(); ++it)
            QVERIFY2(it.value() - alarm <= 2 * cycle,
                     qPrintable(QStringLiteral("safe set point of %1 %2 s after the alarm, a cycle "
                                               "is %3 s")
                                    .arg(it.key())
                                    .arg(it.value() - alarm)
                                    .arg(cycle)));
        QCOMPARE(writes.last().Value, 0);
        qInfo("cycle %.3f s; safe set points %.3f s after the alarm at most", cycle,
              *std::max_element(safe.cbegin(), safe.cend()) - alarm);
    }
};

QTEST_GUILESS_MAIN(TestProgramTiming)
#include "tst_program_timing.moc"
