// Set-point program files: what a good file gives, and every bad one refused
// with the line and column of its fault, never half read.

#include "domain/programs/Program.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace blx;

namespace {

// A good program with every kind of step; the bad files are made from it.
const char kGood[] = R"(name = "Light-off"
beds = [1, 2]
safe = { dilution = 0, flow = 0 }
on_flow_alarm = "hold"
on_com_alarm  = "safe"

[[step]]
set  = { dilution = 200, flow = 0.5 }
hold = "30s"

[[step]]
ramp  = { flow = 1.0 }
over  = "2min"
every = "5s"

[[step]]
wait_stable = { part = "flow", within = 2.0, for = "30s" }
timeout = "10min"
on_timeout = "safe"

[[step]]
prompt = "Open V3, then press Continue"
)";

QByteArray Replace(const char* from, const char* to) {
    QByteArray text(kGood);
    Q_ASSERT(text.contains(from));
    return text.replace(from, to);
}

// Beds count from 1 and InUse from 0, hence b - 1. Beds not listed stay out of use, and their
// capacities stay unset, which means not known.
TProgramRig RigOf(std::initializer_list<int> inUse, double dilutionCapacity, double flowCapacity) {
    TProgramRig rig;
    for (const int b : inUse) {
        rig.InUse[b - 1] = true;
        rig.Capacity[TMfcId(b, TMfcPart::Dilution).ClientIndex()] = dilutionCapacity;
        rig.Capacity[TMfcId(b, TMfcPart::Flow).ClientIndex()] = flowCapacity;
    }
    return rig;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void goodFileGivesEveryStep() {
        const TProgramRead read = ParseProgram(kGood);
        QVERIFY2(read.Problems.empty(),
                 qPrintable(ProblemLines(QStringLiteral("good"), read.Problems).join('\n')));
        QVERIFY(read.Program);
        const TProgram& p = *read.Program;
        QCOMPARE(p.Name, QStringLiteral("Light-off"));
        // The extra parentheses keep the preprocessor from taking the comma in the braces as one
        // between macro arguments.
        QCOMPARE(p.Beds, (std::vector<int>{1, 2}));
        QCOMPARE(p.Safe.Dilution, std::optional<double>(0.0));
        QCOMPARE(p.OnFlowAlarm, TProgramPolicy::Hold);
        QCOMPARE(p.OnComAlarm, TProgramPolicy::Safe);
        QCOMPARE(p.Steps.size(), size_t(4));
        QCOMPARE(p.Steps[0].Kind, TProgramStep::TKind::Set);
        QCOMPARE(p.Steps[0].Values.Dilution, std::optional<double>(200.0));
        QCOMPARE(p.Steps[0].Values.Flow, std::optional<double>(0.5));
        QCOMPARE(p.Steps[0].HoldMs, 30000);
        QCOMPARE(p.Steps[0].Line, 7);
        QCOMPARE(p.Steps[1].Kind, TProgramStep::TKind::Ramp);
        // A part the step does not name stays without a value, which is not the same as a set
        // point of 0.
        QVERIFY(!p.Steps[1].Values.Dilution);
        QCOMPARE(p.Steps[1].Values.Flow, std::optional<double>(1.0));
        // Durations are held in milliseconds: 2min is 2 * 60 * 1000 = 120000, and the 10min
        // timeout further down is 600000.
        QCOMPARE(p.Steps[1].OverMs, 120000);
        QCOMPARE(p.Steps[1].EveryMs, 5000);
        QCOMPARE(p.Steps[2].Kind, TProgramStep::TKind::WaitStable);
        QVERIFY(p.Steps[2].StableFlow);
        QVERIFY(!p.Steps[2].StableDilution);
        QCOMPARE(p.Steps[2].WithinPercent, 2.0);
        QCOMPARE(p.Steps[2].ForMs, 30000);
        QCOMPARE(p.Steps[2].TimeoutMs, 600000);
        QCOMPARE(p.Steps[2].OnTimeout, TProgramPolicy::Safe);
        QCOMPARE(p.Steps[3].Kind, TProgramStep::TKind::Prompt);
        QCOMPARE(p.Steps[3].Prompt, QStringLiteral("Open V3, then press Continue"));
        QCOMPARE(p.Source, QByteArray(kGood));
    }

    void durations_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms"); // -1: refused, -2: negative
        QTest::newRow("seconds") << "30s" << qint64(30000);
        QTest::newRow("minutes") << "2min" << qint64(120000);
        QTest::newRow("hours") << "1h" << qint64(3600000);
        QTest::newRow("fraction") << "1.5h" << qint64(5400000);
        QTest::newRow("spaces") << " 5 s " << qint64(5000);
        // Zero is a valid duration here. Where it makes no sense the key's own check refuses it,
        // as for a ramp's period below.
        QTest::newRow("zero") << "0s" << qint64(0);
        // A negative duration is refused too, but raises the flag, so that a caller can give it a
        // reason of its own: the bad files below expect "hold is a negative duration" for one and
        // "is no duration" for a missing unit.
        QTest::newRow("negative") << "-5s" << qint64(-2);
        QTest::newRow("no unit") << "30" << qint64(-1);
        QTest::newRow("other unit") << "30ms" << qint64(-1);
        QTest::newRow("m is not minutes") << "2m" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("two numbers") << "1h30min" << qint64(-1);
    }
    void durations() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        bool negative = false;
        const std::optional<qint64> got = ParseDurationMs(text, &negative);
        // -2 expects the flag and no value, -1 neither, and a number from 0 up the value itself
        // with the flag down.
        QCOMPARE(negative, ms == -2);
        QCOMPARE(got.has_value(), ms >= 0);
        if (ms >= 0)
            QCOMPARE(*got, ms);
    }

    void formatsDurations_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0s";
        QTest::newRow("seconds") << qint64(30000) << "30s";
        QTest::newRow("minutes") << qint64(120000) << "2min";
        // 5430000 is 3600000 + 1800000 + 30000. A unit that comes to nothing is left out, so
        // 120000 gives "2min" with no seconds after it.
        QTest::newRow("mixed") << qint64(5430000) << "1h 30min 30s";
        QTest::newRow("fraction") << qint64(1500) << "1.5s";
    }
    void formatsDurations() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(FormatDuration(ms), text);
    }

    // Each bad file is refused whole, the first problem at its line and
    // column with a reason that says what is wrong.
    void badFilesRefused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("reason");
        // The missing quote is noticed at the end of the line: the text is 11 characters long, so
        // the column is 12. The empty reason in this row matches whatever text the problem
        // carries.
        QTest::newRow("syntax") << Replace("hold = \"30s\"", "hold = \"30s") << 9 << 12 << "";
        QTest::newRow("unknown top key") << Replace("on_com_alarm", "on_comm_alarm") << 5 << 1
                                         << "unknown key \"on_comm_alarm\"";
        QTest::newRow("unknown step key")
            << Replace("hold = \"30s\"", "hold = \"30s\"\nwait = \"1s\"") << 10 << 1
            << "unknown key \"wait\" in a set step";
        QTest::newRow("key of another kind")
            << Replace("hold = \"30s\"", "hold = \"30s\"\nevery = \"1s\"") << 10 << 1
            << "unknown key \"every\" in a set step";
        QTest::newRow("unknown part")
            << Replace("flow = 0.5 }", "flw = 0.5 }") << 8 << 26 << "unknown key \"flw\" in set";
        QTest::newRow("negative duration")
            << Replace("\"30s\"", "\"-30s\"") << 9 << 8 << "hold is a negative duration";
        QTest::newRow("duration without unit")
            << Replace("\"2min\"", "\"120\"") << 13 << 9 << "over \"120\" is no duration";
        QTest::newRow("duration as number")
            << Replace("\"2min\"", "120") << 13 << 9 << "over must be a duration";
        QTest::newRow("ramp with no end: no over")
            << Replace("over  = \"2min\"\n", "") << 11 << 1 << "a ramp with no end";
        QTest::newRow("ramp with no end: no value")
            << Replace("ramp  = { flow = 1.0 }", "ramp  = { }") << 12 << 9 << "a ramp with no end";
        QTest::newRow("ramp without period")
            << Replace("every = \"5s\"\n", "") << 11 << 1 << "period of writes";
        QTest::newRow("ramp period zero")
            << Replace("\"5s\"", "\"0s\"") << 14 << 9 << "every must be longer than 0s";
        QTest::newRow("negative set point") << Replace("dilution = 200", "dilution = -200") << 8
                                            << 21 << "set.dilution is below zero";
        QTest::newRow("set point no number")
            << Replace("dilution = 200", "dilution = \"200\"") << 8 << 21 << "must be a number";
        // inf is a valid TOML number, so it is no syntax error, and the check of the value has to
        // refuse it.
        QTest::newRow("infinite set point")
            << Replace("dilution = 200", "dilution = inf") << 8 << 21 << "finite";
        QTest::newRow("bad policy") << Replace("\"hold\"", "\"stop\"") << 4 << 17
                                    << "on_flow_alarm must be \"hold\", \"safe\" or \"continue\"";
        QTest::newRow("bed out of range")
            << Replace("[1, 2]", "[1, 13]") << 2 << 12 << "a bed is a number from 1 to 12";
        QTest::newRow("bed twice")
            << Replace("[1, 2]", "[1, 1]") << 2 << 12 << "bed 1 is named twice";
        // For a missing top-level key the start of the file, 1:1, serves as the place.
        QTest::newRow("no beds") << Replace("beds = [1, 2]\n", "") << 1 << 1 << "names no beds";
        QTest::newRow("no safe") << Replace("safe = { dilution = 0, flow = 0 }\n", "") << 1 << 1
                                 << "no safe set points";
        QTest::newRow("step of two kinds")
            << Replace("hold = \"30s\"", "hold = \"30s\"\nprompt = \"x\"") << 7 << 1
            << "a step does one thing";
        QTest::newRow("empty step") << Replace("[[step]]\nprompt", "[[step]]\n[[step]]\nprompt")
                                    << 21 << 1 << "the step does nothing";
        QTest::newRow("wait_stable part")
            << Replace("part = \"flow\"", "part = \"gas\"") << 17 << 24 << "part must be";
        QTest::newRow("wait_stable within")
            << Replace("within = 2.0", "within = 0") << 17 << 41 << "within is a percentage";
        QTest::newRow("wait_stable incomplete") << Replace(", for = \"30s\"", "") << 17 << 15
                                                << "wait_stable needs part, within and for";
        QTest::newRow("timeout shorter than for")
            << Replace("\"10min\"", "\"10s\"") << 16 << 1 << "timeout is shorter";
        QTest::newRow("empty prompt") << Replace("\"Open V3, then press Continue\"", "\"\"") << 22
                                      << 10 << "prompt must be a text";
        // The doubled backslash leaves \n in the file as a TOML escape, so the line in the file is
        // whole and it is the decoded name that has two lines.
        QTest::newRow("name of two lines")
            << Replace("\"Light-off\"", "\"Light\\noff\"") << 1 << 8 << "name must be one line";
        QTest::newRow("negative ramp period")
            << Replace("\"5s\"", "\"-5s\"") << 14 << 9 << "every is a negative duration";
        QTest::newRow("negative over")
            << Replace("\"2min\"", "\"-2min\"") << 13 << 9 << "over is a negative duration";
        QTest::newRow("negative timeout")
            << Replace("\"10min\"", "\"-10min\"") << 18 << 11 << "timeout is a negative duration";
        QTest::newRow("negative stable time") << Replace("for = \"30s\"", "for = \"-30s\"") << 17
                                              << 52 << "for is a negative duration";
        QTest::newRow("unknown key in safe")
            << Replace("safe = { dilution = 0", "safe = { dilutin = 0") << 3 << 10
            << "unknown key \"dilutin\"";
        QTest::newRow("beds not a list") << Replace("[1, 2]", "\"1, 2\"") << 2 << 8 << "beds";
        QTest::newRow("binary") << QByteArray("name = \"x\"\nbe\0ds", 16) << 2 << 3
                                << "binary file";
        // The byte 0xff occurs nowhere in valid UTF-8. The reason is left open here too.
        QTest::newRow("invalid UTF-8") << Replace("Light-off", "Light\xff-off") << 1 << 13 << "";
    }
    void badFilesRefused() {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, reason);
        const TProgramRead read = ParseProgram(text);
        // A refused file gives no program at all, not even the steps ahead of the fault.
        QVERIFY(!read.Program);
        QVERIFY(!read.Problems.empty());
        const QString all = ProblemLines(QStringLiteral("p.toml"), read.Problems).join('\n');
        QVERIFY2(read.Problems[0].Reason.contains(reason), qPrintable(all));
        QCOMPARE(read.Problems[0].Line, line);
        QCOMPARE(read.Problems[0].Column, column);
        QVERIFY(!read.Problems[0].Reason.isEmpty());
    }

    // Files refused by what they are, before their text: a link, a folder,
    // a file far too big (sparse: its size alone must refuse it), and a
    // binary one; a good file is read whole.
    void filesRefusedByWhatTheyAre() {
        QTemporaryDir dir;
        const QString good = dir.filePath(QStringLiteral("good.toml"));
        {
            // The inner block closes the file, and so flushes it, before it is read by name.
            QFile f(good);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(kGood);
        }
        QVERIFY(ReadProgramFile(good).Program);

        const QString link = dir.filePath(QStringLiteral("link.toml"));
        // The link leads to the file just accepted, so nothing but the link can be the cause.
        QVERIFY(QFile::link(good, link));
        TProgramRead read = ReadProgramFile(link);
        QVERIFY(!read.Program);
        QVERIFY(read.Problems.at(0).Reason.contains(QStringLiteral("symbolic link")));

        read = ReadProgramFile(dir.path());
        QVERIFY(!read.Program);
        QVERIFY(read.Problems.at(0).Reason.contains(QStringLiteral("not a regular file")));

        read = ReadProgramFile(dir.filePath(QStringLiteral("missing.toml")));
        QVERIFY(!read.Program);
        QVERIFY(read.Problems.at(0).Reason.contains(QStringLiteral("cannot be opened")));

        const QString big = dir.filePath(QStringLiteral("big.toml"));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(kGood);
            // 100 * 1024 * 1024 is 104857600, the size the reason must quote. The file still
            // begins with the good program, so its first bytes give no cause to refuse it.
            QVERIFY(f.resize(100LL * 1024 * 1024));
        }
        read = ReadProgramFile(big);
        QVERIFY(!read.Program);
        QCOMPARE(read.Problems.at(0).Line, 1);
        QCOMPARE(read.Problems.at(0).Column, 1);
        QVERIFY(read.Problems.at(0).Reason.contains(QStringLiteral("104857600 bytes")));

        const QString binary = dir.filePath(QStringLiteral("binary.toml"));
        {
            QFile f(binary);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The literal is broken after \x7f because E is a hex digit and would be read as part
            // of the escape. The length is given for the zero bytes at the end: 1 + 3 + 3 + 3 =
            // 10.
            f.write(QByteArray("\x7f"
                               "ELF\x02\x01\x01\0\0\0",
                               10));
        }
        read = ReadProgramFile(binary);
        QVERIFY(!read.Program);
        QVERIFY(read.Problems.at(0).Reason.contains(QStringLiteral("binary")));
    }

    // Against the rig: a bed not in use, a value beyond a known capacity
    // (of any bed of the program, also in the safe set points) is refused
    // where the file names it; an unknown capacity refuses nothing.
    void checkedAgainstTheRig_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<int>>("inUse");
        QTest::addColumn<double>("flowCapacity"); // 0: not known
        QTest::addColumn<QString>("problems");
        QTest::newRow("fits") << QByteArray(kGood) << QList<int>{1, 2} << 10.0 << "";
        QTest::newRow("capacity not known") << QByteArray(kGood) << QList<int>{1, 2} << 0.0 << "";
        QTest::newRow("bed not in use")
            << QByteArray(kGood) << QList<int>{1} << 10.0 << "2:12: bed 2 is not in use";
        // Step 1 asks for a flow of 0.5, within 0.8, so just the ramp's 1.0 is refused, once for
        // each bed of the program.
        QTest::newRow("beyond capacity")
            << QByteArray(kGood) << QList<int>{1, 2} << 0.8
            << "12:18: flow 1 is beyond the capacity 0.8 of the flow MFC of bed 1\n"
               "12:18: flow 1 is beyond the capacity 0.8 of the flow MFC of bed 2";
        QTest::newRow("safe beyond capacity")
            << Replace("flow = 0 }", "flow = 20 }") << QList<int>{1, 2} << 10.0
            << "3:31: flow 20 is beyond the capacity 10 of the flow MFC of bed 1\n"
               "3:31: flow 20 is beyond the capacity 10 of the flow MFC of bed 2";
        // A value equal to the capacity is allowed; the check refuses what lies above it.
        QTest::newRow("at capacity")
            << Replace("flow = 1.0", "flow = 10") << QList<int>{1, 2} << 10.0 << "";
    }
    void checkedAgainstTheRig() {
        QFETCH(QByteArray, text);
        QFETCH(QList<int>, inUse);
        QFETCH(double, flowCapacity);
        QFETCH(QString, problems);
        const TProgramRead read = ParseProgram(text);
        QVERIFY(read.Program);
        TProgramRig rig;
        for (const int b : inUse) {
            rig.InUse[b - 1] = true;
            // 1000 is far above the 200 the program asks for, so dilution adds no problem and the
            // rows differ by flow.
            rig.Capacity[TMfcId(b, TMfcPart::Dilution).ClientIndex()] = 1000.0;
            // For 0 the entry is left unset. Storing the 0 would make it a known capacity that the
            // program's flows exceed.
            if (flowCapacity > 0)
                rig.Capacity[TMfcId(b, TMfcPart::Flow).ClientIndex()] = flowCapacity;
        }
        QStringList lines;
        for (const TProgramProblem& p : CheckProgram(*read.Program, rig))
            lines << QStringLiteral("%1:%2: %3").arg(p.Line).arg(p.Column).arg(p.Reason);
        QCOMPARE(lines.join('\n'), problems);
    }

    // The timeline: starts and ends from 0, exact until a step of no fixed
    // length; register values where the capacity is known, a ramp's from
    // the set point the program gave before it.
    void timeline() {
        const TProgramRead read = ParseProgram(kGood);
        QVERIFY(read.Program);
        TProgramRig rig = RigOf({1, 2}, 1000.0, 10.0);
        rig.Capacity[TMfcId(2, TMfcPart::Flow).ClientIndex()].reset();
        const QStringList lines = ProgramTimeline(*read.Program, rig);
        // The register reaches 32000 at full capacity: 200 of 1000 gives 6400, flow 0.5 of 10
        // gives 1600 and 1.0 gives 3200. The ramp makes 120s / 5s = 24 writes and starts from step
        // 1's 1600. Step 3 starts at 0:02:30 and takes at least its 30s, to 0:03:00, and at most
        // its 10min, to 0:12:30; the times after it carry "at least".
        const QStringList expected{
            "Program \"Light-off\" on beds 1, 2; on a flow alarm hold, on a com alarm safe; safe "
            "dilution=0 flow=0",
            "step 1  0:00:00 to 0:00:30  set dilution=200 flow=0.5, hold 30s",
            "        bed 1: dilution register 6400, flow register 1600",
            "        bed 2: dilution register 6400, flow capacity not known",
            "step 2  0:00:30 to 0:02:30  ramp to flow=1 over 2min every 5s (24 writes)",
            "        bed 1: flow register 1600 to 3200",
            "        bed 2: flow capacity not known",
            "step 3  0:02:30 to at least 0:03:00, at most 0:12:30  wait until flow within 2% for "
            "30s, timeout 10min then safe",
            "step 4  at least 0:03:00 until Continue  prompt \"Open V3, then press Continue\"",
            "end   at least 0:03:00",
        };
        QCOMPARE(lines, expected);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
