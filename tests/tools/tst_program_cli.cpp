// blendex-program check on a Config.ini and a store of run records made for
// the test: the timeline of a program that can run (register values from the
// capacity last recorded for each MFC), each refusal as FILE:LINE:COLUMN,
// and nothing written anywhere.

#include "domain/config/Config.h"
#include "records/RecordStore.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace blx;

namespace {

// Starts the blendex-program executable as a child process and judges it by its exit status and
// printed text. initTestCase first puts a configuration and a record store into one temporary
// folder that the other slots share. Those slots write their program text there, run the tool
// through Check and compare what came back. The table-driven checks also hash the folder before
// and after the run, and their faulty programs are made by replacing a piece of kProgram.
struct TRun {
    int Status = -1;
    QString Out;
    QString Err;
};

// Status stays -1 unless the tool ended by itself, so a crash or a hang matches neither 0 nor 2.
TRun Check(const QStringList& args) {
    QProcess p;
    p.start(test::TestEnv::BinDir() + QStringLiteral("/blendex-program"), args);
    TRun r;
    // waitForFinished is also false when the program could not be started. One still running after
    // 30 s is killed by the destructor of p.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.Status = p.exitCode();
    r.Out = QString::fromUtf8(p.readAllStandardOutput());
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

const char kProgram[] = R"(name = "Two beds"
beds = [1, 2]
safe = { dilution = 0, flow = 0 }

[[step]]
set  = { dilution = 300, flow = 0.5 }
hold = "1min"

[[step]]
ramp  = { flow = 1.0 }
over  = "30s"
every = "10s"
)";

// Slots 0 to 11 are dilution MFCs at addresses 101 to 112, slots 12 to 23 flow MFCs at 201 to 212
// (189 + 12 = 201). With one reading, minimum, maximum and sum are the same number.
TSampleRow Row(qint64 time, int slot, float capacity) {
    TSampleRow r;
    r.Time = time;
    r.Slot = quint8(slot);
    r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
    r.Readings = 1;
    r.RawMin = r.RawMax = 16000;
    r.RawSum = 16000;
    r.Capacity = capacity;
    r.Unit = 3;
    return r;
}

// Every file of the folder with its contents' hash.
QMap<QString, QByteArray> Snapshot(const QString& dir) {
    // Keyed by name, so comparing two maps shows a file that was added, removed or changed.
    // Subfolders are not looked into.
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        QFile f(QDir(dir).filePath(name));
        if (f.open(QIODevice::ReadOnly))
            files[name] = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    return files;
}

} // namespace

class TestProgramCli : public QObject {
    Q_OBJECT
    QTemporaryDir Dir;
    QString Config;

    // Replaces a file of the same name, so p.toml holds the text of the current row only. A
    // failure ends the test program through qFatal, because QVERIFY cannot be used in a function
    // that returns a value.
    QString Write(const QString& name, const QByteArray& text) {
        const QString path = Dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    // Beds 1 and 2 in use. Bed 1's MFCs were recorded twice, the last
    // capacities 1000 (dilution) and 2 (flow); bed 2's never.
    void initTestCase() {
        Config = Dir.filePath(QStringLiteral("Config.ini"));
        TConfig c;
        c.Devices = DefaultDevicesTable();
        for (int b = 1; b <= 12; ++b)
            c.Devices.SetCell(0, b, b <= 2 ? QStringLiteral("Y") : QStringLiteral("N"));
        WriteConfigFile(Config, c);
        // BedInUse counts from 0: index 1 is bed 2, the last in use, and index 2 is bed 3, the
        // first that is not.
        QVERIFY(ReadConfigFile(Config).Config.BedInUse[1]);
        QVERIFY(!ReadConfigFile(Config).Config.BedInUse[2]);
        TRecordStoreOptions o;
        o.Path = Dir.filePath(QStringLiteral("records.sqlite"));
        o.RunId = 1;
        TRecordStore store(o, nullptr);
        const qint64 t = QDateTime::currentSecsSinceEpoch() - 3600;
        // One capacity rises and the other falls between the two seconds, so picking the largest,
        // the smallest or the first instead of the last gives a wrong register in checks().
        store.AddSamples(
            {Row(t, 0, 500.0f), Row(t, 12, 5.0f), Row(t + 1, 0, 1000.0f), Row(t + 1, 12, 2.0f)});
        store.Finish();
    }

    void checks_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out"); // a line of standard output or error
        // Full capacity is register value 32000: 300 / 1000 gives 9600 and 0.5 / 2 gives 8000. The
        // older capacities 500 and 5 would give 19200 and 3200.
        QTest::newRow("runs: registers from the last capacities")
            << QByteArray(kProgram) << 0
            << "        bed 1: dilution register 9600, flow register 8000";
        QTest::newRow("runs: bed 2's capacities not known")
            << QByteArray(kProgram) << 0
            << "        bed 2: dilution capacity not known, flow capacity not known";
        // The ramp names only its target, so it starts from the 0.5 set in step 1: 8000, then 1.0
        // / 2 of 32000 = 16000.
        QTest::newRow("runs: ramp from the set point before")
            << QByteArray(kProgram) << 0 << "        bed 1: flow register 8000 to 16000";
        // Step 1 holds for 1 min, hence the start at 0:01:00; 30 s in steps of 10 s make 3 writes.
        QTest::newRow("runs: timeline")
            << QByteArray(kProgram) << 0
            << "step 2  0:01:00 to 0:01:30  ramp to flow=1 over 30s every 10s (3 writes)";
        // 3 would still fit the older capacity of 5. Column 18 is where the number stands.
        QTest::newRow("beyond the capacity recorded last")
            << QByteArray(kProgram).replace("flow = 1.0", "flow = 3") << 2
            << "P:10:18: flow 3 is beyond the capacity 2 of the flow MFC of bed 1";
        QTest::newRow("bed not in use") << QByteArray(kProgram).replace("[1, 2]", "[1, 3]") << 2
                                        << "P:2:12: bed 3 is not in use";
        // The value is gone, and column 8 is just past the 7 characters left on the line. The
        // trailing space in the expected text makes checks() compare only the beginning, leaving
        // the parser's wording open.
        QTest::newRow("syntax") << QByteArray(kProgram).replace("= \"1min\"", "= ") << 2
                                << "P:7:8: ";
        QTest::newRow("negative duration") << QByteArray(kProgram).replace("\"30s\"", "\"-30s\"")
                                           << 2 << "P:11:9: over is a negative duration";
    }
    // Each program in a file of its own; P in the expected line is its path.
    void checks() {
        QFETCH(QByteArray, text);
        QFETCH(int, status);
        QFETCH(QString, out);
        const QString file = Write(QStringLiteral("p.toml"), text);
        // Taken after p.toml is written, so only what the tool does can make a difference.
        const QMap<QString, QByteArray> before = Snapshot(Dir.path());
        const TRun run = Check({QStringLiteral("check"), file, QStringLiteral("--config"), Config});
        QCOMPARE(run.Status, status);
        const QString shown = status == 0 ? run.Out : run.Err;
        const QString expected = QString(out).replace(QStringLiteral("P:"), file + ':');
        // A whole line has to match, indentation included; only an expected text ending in a space
        // is compared as the start of the output.
        QVERIFY2(shown.split('\n').contains(expected) ||
                     (expected.endsWith(' ') && shown.startsWith(expected)),
                 qPrintable(run.Out + run.Err));
        // A refused program must not leave part of a timeline on standard output.
        if (status != 0)
            QVERIFY2(run.Out.isEmpty(), qPrintable(run.Out));
        // Nothing written: no file changed, none added (no journal of the
        // store either).
        QCOMPARE(Snapshot(Dir.path()), before);
    }

    // Without run records the program is checked and its timeline printed,
    // saying the capacities are not known.
    void withoutRecords() {
        // The configuration is copied to a folder that has no store, while p.toml stays in the
        // shared one.
        QTemporaryDir other;
        const QString config = other.filePath(QStringLiteral("Config.ini"));
        QVERIFY(QFile::copy(Config, config));
        const QString file = Write(QStringLiteral("p.toml"), kProgram);
        const TRun run = Check({QStringLiteral("check"), file, QStringLiteral("--config"), config});
        QCOMPARE(run.Status, 0);
        QVERIFY2(run.Out.contains(QStringLiteral("capacities not known: no run records")),
                 qPrintable(run.Out));
        // Looking for a store must not create an empty one.
        QVERIFY(!QFile::exists(other.filePath(QStringLiteral("records.sqlite"))));
    }

    void refusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("err");
        QTest::newRow("no command") << QStringList{} << "usage: blendex-program";
        QTest::newRow("other command") << QStringList{"run", "x.toml"} << "usage: blendex-program";
        QTest::newRow("no file") << QStringList{"check"} << "usage: blendex-program";
        QTest::newRow("config without path")
            << QStringList{"check", "x.toml", "--config"} << "usage: blendex-program";
        // "@P" is replaced in refusals() by the path of a valid program, so the configuration is
        // the only thing wrong here.
        QTest::newRow("missing config")
            << QStringList{"check", "@P", "--config", "/nonexistent/Config.ini"}
            << "no Config.ini to check against";
        QTest::newRow("missing program") << QStringList{"check", "/nonexistent/p.toml"}
                                         << "/nonexistent/p.toml:1:1: cannot be opened";
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, err);
        const QString file = Write(QStringLiteral("p.toml"), kProgram);
        args.replaceInStrings(QStringLiteral("@P"), file);
        const TRun run = Check(args);
        QCOMPARE(run.Status, 2);
        QVERIFY2(run.Err.contains(err), qPrintable(run.Err));
    }
};

// Makes a QCoreApplication without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TestProgramCli)
#include "tst_program_cli.moc"
