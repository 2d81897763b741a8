// `blendex --headless --program FILE` against the simulated rig: the program
// starts once acquisition runs, its writes reach the line at their steps'
// times (the simulator's journal), its states are told on standard output;
// a file that cannot be read is refused before the line is touched.

#include "support/AcqRig.h"
#include "support/LinkTestUtil.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <csignal>

using namespace blx::test;

class TestHeadlessProgram : public QObject {
    Q_OBJECT

    static QString Bin(const char* name) { return QDir(TestEnv::BinDir()).filePath(name); }

    static QString WriteProgram(const TestEnv& env, const QByteArray& text) {
        const QString path = QDir(env.Dir()).filePath("program.toml");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qFatal("cannot write the program");
        return path;
    }

private slots:
    void runsTheProgramOnTheLine() {
        TestEnv env;
        TMfcsim sim;
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = sim.Link();
        WriteAcqConfig(env.ConfigPath(), cfg);
        const QString program = WriteProgram(env, R"(name = "Two beds"
beds = [1, 2]
safe = { flow = 0 }
[[step]]
set = { flow = 0.2 }
hold = "3s"
[[step]]
set = { flow = 0.4 }
hold = "2s"
)");
        QProcess blendex;
        blendex.start(Bin("blendex"),
                      {"--headless", "--config", env.ConfigPath(), "--program", program});
        QVERIFY(blendex.waitForStarted(5000));
        QByteArray out;
        const auto seen = [&](const char* text) {
            out += blendex.readAllStandardOutput();
            return out.count(text);
        };
        QVERIFY2(WaitFor([&] { return seen("Program \"Two beds\": finished") > 0; }, 30000),
                 out.constData());
        QCOMPARE(seen("Program \"Two beds\": started"), 1);
        QCOMPARE(seen("Program \"Two beds\": step=2 begun"), 1);
        ::kill(static_cast<pid_t>(blendex.processId()), SIGTERM);
        QVERIFY(blendex.waitForFinished(15000));
        QCOMPARE(blendex.exitCode(), 0);

        // On the line: each flow MFC written once per step, the second
        // step's writes 3 s after the first's (within 1 s), none twice.
        QMap<int, QList<QPair<double, int>>> writes;
        for (const QString& line : sim.Journal()) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value("function").toInt() == 6 && o.value("register").toInt() == 33)
                writes[o.value("address").toInt()]
                    << qMakePair(o.value("time").toDouble(), o.value("value").toInt());
        }
        QCOMPARE(writes.keys(), (QList<int>{201, 202}));
        for (const auto& w : writes) {
            QCOMPARE(w.size(), 2);
            // 0.4 is twice 0.2: the register twice over, but for truncation.
            const int twice = w[1].second - 2 * w[0].second;
            QVERIFY2(w[0].second > 0 && (twice == 0 || twice == 1),
                     qPrintable(QStringLiteral("%1 then %2").arg(w[0].second).arg(w[1].second)));
            const double gap = w[1].first - w[0].first;
            QVERIFY2(gap >= 2.9 && gap < 4.0, qPrintable(QString::number(gap)));
        }
    }

    // kill -9 at moments of a set step and of a ramp; the next start,
    // without --program, finds the program in the run records and runs it
    // to its end. On the line every flow MFC gets each write of the program
    // once: its set, the ramp's three periods and end, the last set.
    void killedRunResumes_data() {
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("in the set step") << QByteArray("step=1 begun") << 1500;
        QTest::newRow("early in the ramp") << QByteArray("step=2 begun") << 500;
        QTest::newRow("mid ramp") << QByteArray("step=2 begun") << 1500;
        QTest::newRow("late in the ramp") << QByteArray("step=2 begun") << 3500;
    }
    void killedRunResumes() {
        QFETCH(QByteArray, after);
        QFETCH(int, delayMs);
        TestEnv env;
        TMfcsim sim;
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = sim.Link();
        WriteAcqConfig(env.ConfigPath(), cfg);
        const QString program = WriteProgram(env, R"(name = "Killed"
beds = [1, 2]
safe = { flow = 0 }
[[step]]
set = { flow = 0.2 }
hold = "3s"
[[step]]
ramp = { flow = 0.6 }
over = "4s"
every = "1s"
[[step]]
set = { flow = 0.3 }
hold = "1s"
)");
        QProcess first;
        first.start(Bin("blendex"),
                    {"--headless", "--config", env.ConfigPath(), "--program", program});
        QByteArray out;
        QVERIFY2(WaitFor(
                     [&] {
                         out += first.readAllStandardOutput();
                         return out.contains(after);
                     },
                     30000),
                 out.constData());
        QTest::qWait(delayMs);
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(!out.contains("finished"));

        QProcess second;
        second.start(Bin("blendex"), {"--headless", "--config", env.ConfigPath()});
        QByteArray out2;
        const bool finished = WaitFor(
            [&] {
                out2 += second.readAllStandardOutput();
                return out2.contains("Program \"Killed\": finished");
            },
            30000);
        ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
        QVERIFY(second.waitForFinished(15000));
        out2 += second.readAllStandardOutput();
        QByteArray programLines;
        for (const QByteArray& line : out2.split('\n'))
            if (line.contains("Program \"") || line.contains("***"))
                programLines += line + '\n';
        QVERIFY2(finished, programLines.constData());
        QVERIFY(out2.contains("recovered step="));
        QVERIFY(out2.contains("was running"));

        QMap<int, QList<int>> writes;
        for (const QString& line : sim.Journal()) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value("function").toInt() == 6 && o.value("register").toInt() == 33)
                writes[o.value("address").toInt()] << o.value("value").toInt();
        }
        QCOMPARE(writes.keys(), (QList<int>{201, 202}));
        for (const QList<int>& w : writes) {
            QVERIFY2(w.size() == 6, qPrintable(QStringLiteral("%1 writes").arg(w.size())));
            // The ramp's writes rise from the set to its end: none repeated.
            for (int k = 1; k < 5; ++k)
                QVERIFY(w[k] > w[k - 1]);
            QVERIFY(w[5] < w[4]);
        }
    }

    // A program that cannot be read ends the run at once with status 2 and
    // its problems as FILE:LINE:COLUMN; the line is never opened.
    void badProgramRefusedBeforeTheLine_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("size"); // a sparse file of that size, or 0
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("reason");
        const QByteArray head = "name = \"x\"\nbeds = [1]\nsafe = { flow = 0 }\n[[step]]\n";
        QTest::newRow("negative duration") << head + "hold = \"-1s\"\n"
                                           << qint64(0) << ":5:8: "
                                           << "hold is a negative duration";
        QTest::newRow("syntax") << head + "hold = \"1s\n"
                                << qint64(0) << ":5:"
                                << "";
        QTest::newRow("unknown key") << head + "hold = \"1s\"\nholdd = \"2s\"\n"
                                     << qint64(0) << ":6:1: "
                                     << "unknown key \"holdd\"";
        QTest::newRow("binary") << QByteArray("\x7f"
                                              "ELF\x02\x01\x01\0\0\0",
                                              10)
                                << qint64(0) << ":1:"
                                << "binary";
        QTest::newRow("100 MB") << head + "hold = \"1s\"\n"
                                << qint64(100LL * 1024 * 1024) << ":1:1: "
                                << "bytes";
    }
    void badProgramRefusedBeforeTheLine() {
        QFETCH(QByteArray, text);
        QFETCH(qint64, size);
        QFETCH(QString, where);
        QFETCH(QString, reason);
        TestEnv env;
        AcqConfig cfg;
        cfg.BedsInUse = {1};
        cfg.Port = QDir(env.Dir()).filePath("no-such-port");
        WriteAcqConfig(env.ConfigPath(), cfg);
        const QString program = WriteProgram(env, text);
        if (size > 0) {
            QFile f(program);
            QVERIFY(f.resize(size));
        }
        QProcess run;
        run.start(Bin("blendex"),
                  {"--headless", "--config", env.ConfigPath(), "--program", program});
        QVERIFY(run.waitForFinished(15000));
        QCOMPARE(run.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(run.readAllStandardError()).trimmed();
        QVERIFY2(err.startsWith(program + where) && err.contains(reason), qPrintable(err));
        // Refused before the rig: neither the line nor the run records.
        QVERIFY(!run.readAllStandardOutput().contains("no-such-port"));
        QVERIFY(!QFile::exists(QDir(env.Dir()).filePath("records.sqlite")));
    }
};

QTEST_GUILESS_MAIN(TestHeadlessProgram)
#include "tst_headless_program.moc"
