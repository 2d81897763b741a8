// kill -9 of `blendex --headless` at twenty moments of a program, drawn at
// random from a fixed seed. After each restart the program is taken up from
// the run records at the step it had reached, with at most 2 s of its
// schedule lost; on the line (the simulator's journal) every set point of
// the program is written once: each set step's value once per MFC, each
// ramp period once, in order, and each ramp's end once.

#include "support/AcqRig.h"
#include "support/ProgramLine.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <cmath>

using namespace blx;
using namespace blx::test;

namespace {

int Raw(double perUnit, double value) {
    return RegisterOf(perUnit, value);
}
constexpr double kD = 32000.0 / 600.0; // the simulator's dilution MFCs: 600 ml/min
constexpr double kF = 32000.0;         // its flow MFCs: 1 l/min

const char kProgram[] = R"(name = "Killed"
beds = [1, 2]
safe = { dilution = 0, flow = 0 }
[[step]]
set = { dilution = 50, flow = 0.1 }
hold = "4s"
[[step]]
ramp = { dilution = 150, flow = 0.5 }
over = "10s"
every = "1s"
[[step]]
set = { flow = 0.45 }
hold = "4s"
[[step]]
ramp = { dilution = 60 }
over = "6s"
every = "1s"
[[step]]
set = { dilution = 70, flow = 0.2 }
hold = "20s"
)";
// Where each step begins in the schedule (s), and the whole.
const double kStepStart[] = {0, 4, 14, 18, 24};
constexpr double kSchedule = 44;

struct TRamp {
    double From, To, Over;
};

} // namespace

class TestProgramKills : public QObject {
    Q_OBJECT

    // The writes one MFC must see, in order: sets by value, ramps by
    // period (worked out from the value: the line's position when it was
    // written, periods of 1 s).
    static QString CheckAddress(const QList<int>& got, const QList<QVariant>& plan) {
        QStringList seen;
        int k = 0;
        for (const QVariant& item : plan) {
            if (item.typeId() == QMetaType::Int) {
                const int value = item.toInt();
                if (k >= got.size() || got[k] != value)
                    return QStringLiteral("set %1 not next at write %2").arg(value).arg(k);
                seen << QString::number(got[k++]);
                continue;
            }
            const QVariantList r = item.toList();
            const TRamp ramp{r[0].toDouble(), r[1].toDouble(), r[2].toDouble()};
            const int end = static_cast<int>(ramp.To);
            int last = 0;
            for (; k < got.size() && got[k] != end; ++k) {
                const double pos = (got[k] - ramp.From) / (ramp.To - ramp.From) * ramp.Over;
                // Written at the first tick of its period, as the register
                // nearest the line: up to half a register step before it.
                const int period = static_cast<int>(std::floor(pos + 0.05));
                if (period != last + 1)
                    return QStringLiteral("ramp to %1: period %2 after %3 (value %4)")
                        .arg(end)
                        .arg(period)
                        .arg(last)
                        .arg(got[k]);
                last = period;
                seen << QStringLiteral("%1(p%2)").arg(got[k]).arg(period);
            }
            if (last != static_cast<int>(ramp.Over) - 1 || k >= got.size())
                return QStringLiteral("ramp to %1 ends after period %2").arg(end).arg(last);
            seen << QString::number(got[k++]);
        }
        if (k != got.size())
            return QStringLiteral("%1 writes more than the program's: %2")
                .arg(got.size() - k)
                .arg(seen.join(' '));
        return {};
    }

private slots:
    void resumesAfterTwentyKills() {
        const quint32 seed = 4711;
        QRandomGenerator random(seed);
        TestEnv env;
        TMfcsim sim;
        QVERIFY2(sim.Start({"--baud", "9600", "--no-lag"}), qPrintable(sim.Error()));
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = sim.Link();
        WriteAcqConfig(env.ConfigPath(), cfg);
        const QString program = WriteProgramFile(env, kProgram);
        const QStringList args{"--headless", "--config", env.ConfigPath()};

        static const QRegularExpression recovered(
            QStringLiteral("recovered step=(\\d+) elapsed=(\\d+) was running"));
        double position = 0; // where in its schedule (s) the program runs from
        QElapsedTimer clock;
        int kills = 0;
        int writtenAgain = 0;
        QStringList lives;
        // Twenty lives killed, and the last one that runs it to its end.
        for (;; ++kills) {
            THeadlessRun run;
            QVERIFY(run.Start(kills == 0 ? args + QStringList{"--program", program} : args));
            if (kills > 0) {
                // Taken up where it was: the right step, no more than 2 s
                // behind, not ahead.
                const qsizetype at = run.WaitForLine("was running", 30000);
                QVERIFY2(at > 0, run.ProgramLines().constData());
                const QRegularExpressionMatch m =
                    recovered.match(QString::fromUtf8(run.Output().left(at)));
                QVERIFY2(m.hasMatch(), run.ProgramLines().constData());
                const int step = m.captured(1).toInt();
                const double resumedAt = kStepStart[step - 1] + m.captured(2).toDouble() / 1000.0;
                const QString life =
                    QStringLiteral(
                        "kill %1: killed at %2 s of the schedule, taken up at step %3, %4 s")
                        .arg(kills)
                        .arg(position, 0, 'f', 2)
                        .arg(step)
                        .arg(resumedAt, 0, 'f', 2);
                lives << life;
                QVERIFY2(resumedAt >= position - 2.0 && resumedAt <= position + 0.3,
                         qPrintable(lives.join('\n')));
                // The step the records say is the one running at that point,
                // or the one before when the kill came within a tick of the
                // step's end: the next step begins at the runner's next tick
                // (every 200 ms), and is begun at once after the take-up.
                QVERIFY2(resumedAt >= kStepStart[step - 1] &&
                             (step == 5 || resumedAt < kStepStart[step] + 0.25),
                         qPrintable(life));
                position = resumedAt;
            }
            QVERIFY2(run.WaitForLine(kills == 0 ? "Program \"Killed\": started" : "resumed step=",
                                     30000) > 0,
                     run.ProgramLines().constData());
            clock.start();
            if (kills == 20) {
                QVERIFY2(run.WaitForLine("Program \"Killed\": finished", 60000) > 0,
                         run.ProgramLines().constData());
                position += clock.nsecsElapsed() / 1e9;
                QVERIFY(run.Terminate());
                writtenAgain += run.Output().count("written again");
                break;
            }
            // Alive for 0.8 to 2.8 s of the program: the run records know
            // the moment of a death from their last sample window (1 s) or
            // event, so a life much shorter would see the program move on
            // little; this way the kills fall all along the program.
            run.Pump(800 + static_cast<int>(random.bounded(2000)));
            QVERIFY2(!run.Output().contains("finished"), "the program ended before its kills");
            run.Kill();
            position += clock.nsecsElapsed() / 1e9;
            writtenAgain += run.Output().count("written again");
        }
        qInfo("seed %u, %d writes made again at a restart (not on the line before):\n%s", seed,
              writtenAgain, qPrintable(lives.join('\n')));
        // The last life ends the program where its schedule ends.
        QVERIFY2(std::fabs(position - kSchedule) <= 0.5, qPrintable(QString::number(position)));

        QMap<int, QList<int>> writes;
        for (const TLineWrite& w : LineWrites(sim.Journal()))
            writes[w.Address] << w.Value;
        auto ramp = [](double perUnit, double from, double to, double over) {
            return QVariant(QVariantList{from * perUnit, Raw(perUnit, to), over});
        };
        const QList<QVariant> dilution{Raw(kD, 50), ramp(kD, 50, 150, 10), ramp(kD, 150, 60, 6),
                                       Raw(kD, 70)};
        const QList<QVariant> flow{Raw(kF, 0.1), ramp(kF, 0.1, 0.5, 10), Raw(kF, 0.45),
                                   Raw(kF, 0.2)};
        QCOMPARE(writes.keys(), (QList<int>{101, 102, 201, 202}));
        for (auto it = writes.cbegin(); it != writes.cend(); ++it) {
            const QString fault = CheckAddress(it.value(), it.key() < 200 ? dilution : flow);
            QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("MFC %1: %2\n%3")
                                                     .arg(it.key())
                                                     .arg(fault)
                                                     .arg(lives.join('\n'))));
        }
    }
};

QTEST_GUILESS_MAIN(TestProgramKills)
#include "tst_program_kills.moc"
