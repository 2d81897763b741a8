// `blendex --headless` as a service manager runs it: no display, the
// simulated rig on its line, the partner's requests answered, every log
// line on standard output with its log's name, the run recorded, and
// SIGTERM ending it with the line and the store closed and status 0.

#include "support/AcqRig.h"
#include "support/LinkTestUtil.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTest>
#include <csignal>

using namespace blx::test;

class TestHeadless : public QObject {
    Q_OBJECT

    static QString Bin(const char* name) { return QDir(TestEnv::BinDir()).filePath(name); }

private slots:
    void runsRecordsAnswersAndEndsOnSigterm() {
        TestEnv env;
        TMfcsim sim;
        QVERIFY2(sim.Start(), qPrintable(sim.Error()));
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = sim.Link();
        WriteAcqConfig(env.ConfigPath(), cfg);

        QProcess blendex;
        QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
        // No display at all: a run that needed one would fail here.
        pe.remove(QStringLiteral("DISPLAY"));
        pe.remove(QStringLiteral("WAYLAND_DISPLAY"));
        pe.remove(QStringLiteral("QT_QPA_PLATFORM"));
        blendex.setProcessEnvironment(pe);
        blendex.setProcessChannelMode(QProcess::SeparateChannels);
        blendex.start(Bin("blendex"), {"--headless", "--config", env.ConfigPath()});
        QVERIFY(blendex.waitForStarted(5000));
        QByteArray out;
        const auto seen = [&](const char* text) {
            out += blendex.readAllStandardOutput();
            return out.count(text);
        };
        QVERIFY2(
            WaitFor([&] { return seen("modbus: Read_MfcMeasure MFC # 202 has succeeded.") >= 3; },
                    20000),
            out.constData());
        QVERIFY(seen("message: ") > 0);
        QVERIFY(seen("modbus: ") > 0);
        QCOMPARE(seen("*** Sequencer started."), 1);

        // The partner asks for bed 1's data (channel 1) and gets it.
        PartnerProcess partner;
        QVERIFY(partner.Run({"--json", "send-record", "WM_GETDATA", "1", "0"}));
        bool answered = false;
        for (const QJsonObject& m : partner.Received())
            answered = answered || m.value("record").toObject().value("s").toString() ==
                                       QLatin1String("WM_BDATA");
        QVERIFY2(answered, qPrintable(partner.Output()));
        QVERIFY(WaitFor([&] { return seen("message: sampleRecord.s = WM_GETDATA") > 0; }, 5000));

        // A second start, window or not, hands over to this run and ends.
        QProcess second;
        second.start(Bin("blendex"), {"--headless", "--config", env.ConfigPath()});
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(WaitFor([&] { return seen("handed over to this run") > 0; }, 5000));
        QCOMPARE(seen("*** Sequencer started."), 1);

        ::kill(static_cast<pid_t>(blendex.processId()), SIGTERM);
        QVERIFY(blendex.waitForFinished(15000));
        out += blendex.readAllStandardOutput();
        QCOMPARE(blendex.exitStatus(), QProcess::NormalExit);
        QCOMPARE(blendex.exitCode(), 0);
        QCOMPARE(out.count("*** Sequencer stopped."), 1);

        // The run's readings are in the store.
        QProcess records;
        records.start(Bin("blendex-records"),
                      {"--db", QDir(env.Dir()).filePath("records.sqlite"), "samples"});
        QVERIFY(records.waitForFinished(15000));
        QCOMPARE(records.exitCode(), 0);
        // A header line and at least a row for each MFC in use.
        const QList<QByteArray> rows = records.readAllStandardOutput().trimmed().split('\n');
        QVERIFY2(rows.size() >= 5, rows.join('\n').constData());
    }

    // A run whose line will not open says why and ends with status 1, for
    // a service manager to start it again later.
    void lineThatWillNotOpenEndsWithOne() {
        TestEnv env;
        AcqConfig cfg;
        cfg.BedsInUse = {1};
        cfg.Port = QDir(env.Dir()).filePath("no-such-port");
        WriteAcqConfig(env.ConfigPath(), cfg);
        QProcess run;
        run.start(Bin("blendex"), {"--headless", "--config", env.ConfigPath()});
        QVERIFY(run.waitForFinished(15000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 1);
        QVERIFY(run.readAllStandardOutput().contains("no-such-port"));
    }
};

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
