// blendex-records on a store made for the test: the CSV it prints (header,
// local times with their offset, a dot as decimal separator under a locale
// that writes a comma), text a spreadsheet would run as a formula kept as
// text, the ranges and bed filter, and its refusals.

#include "records/RecordStore.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <optional>

#include <sys/stat.h>

using namespace blx;

namespace {

// A zone with a half-hour offset and no summer time.
const char kZone[] = "Asia/Kolkata";

// Status is -1 when the tool did not end by itself. Out holds the lines without their line ends,
// and Err is the text as it came.
struct TRun {
    int Status = -1;
    QStringList Out;
    QString Err;
};

// An empty program means the built blendex-records, an empty zone means kZone. With output given,
// standard output goes to that file and Out stays empty.
TRun Records(const QStringList& args, const QString& program = {}, const QString& zone = {},
             const QString& output = {}) {
    QProcess p;
    // Built on the test's own environment, so that search paths the tool may need are kept and
    // only two variables differ.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL wins over LANG and the other LC_ variables, whatever the machine sets.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    // TZ changes the child only. The test itself keeps the machine's zone, which is why At() names
    // its zone explicitly.
    env.insert(QStringLiteral("TZ"), zone.isEmpty() ? QString::fromLatin1(kZone) : zone);
    p.setProcessEnvironment(env);
    if (!output.isEmpty())
        p.setStandardOutputFile(output);
    p.start(program.isEmpty() ? test::TestEnv::BinDir() + QStringLiteral("/blendex-records")
                              : program,
            args);
    TRun r;
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.Status = p.exitCode();
    r.Out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped. Empty output splits into
    // one empty piece, so last() has an element to return and Out ends up empty.
    if (r.Out.last().isEmpty())
        r.Out.removeLast();
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A file that cannot be opened gives an empty array instead of a hash.
QByteArray Hash(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256)
               : QByteArray();
}

QDateTime At(int dayOffset, const char* time) {
    // Day 0 is three days ago, day 1 two days ago and day 2 yesterday, so the rows are recent but
    // not in the future.
    const QDate day = QDate::currentDate().addDays(-3 + dayOffset);
    return QDateTime(day, QTime::fromString(QLatin1String(time), Qt::ISODate), QTimeZone(kZone));
}

QString Day(int dayOffset) {
    return At(dayOffset, "00:00:00").date().toString(Qt::ISODate);
}

// "2026-12-14T23:59:59+05:30"
QString Text(const QDateTime& t) {
    // The zone's offset is appended; a time converted to UTC ends in Z instead.
    return t.toString(Qt::ISODate);
}

// The raw values are chosen so that the mean differs from both ends: (4 * 16000 + 20) / 4 = 16005,
// between 16000 and 16010. samples() expects these numbers scaled by the capacity. Slots below 12
// are dilution, the others flow, with addresses from 101 and from 201.
TSampleRow Row(const QDateTime& t, int slot) {
    TSampleRow r;
    r.Time = t.toSecsSinceEpoch();
    r.Slot = quint8(slot);
    r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
    r.RawMin = 16000;
    r.RawMax = 16010;
    r.Readings = 4;
    r.RawSum = 4 * 16000 + 20;
    // Slot 13, the flow MFC of bed 2, has no set point, so that samples() can check that its field
    // is printed empty although SetPoint holds a number.
    r.HasSetPoint = slot != 13;
    r.SetPoint = slot < 12 ? 100.0f : 0.25f;
    r.Capacity = slot < 12 ? 600.0f : 1.0f;
    r.Unit = slot < 12 ? 5 : 7;
    return r;
}

} // namespace

// initTestCase fills one store that the other slots query through Records(), comparing the printed
// lines with texts built from the same At() times. Cases that need a different store, such as a
// damaged one, make their own file. Adding a row to the shared store changes the expected output
// of samples(), eventsAndHealth() and storeOfTheInstallation().
class TestRecordsCli : public QObject {
    Q_OBJECT
    QTemporaryDir Dir;
    // The shared store. The locked case of saysWhatHappened() also inserts into it, but rolls
    // back.
    QString Db;

private slots:
    void initTestCase() {
        Db = Dir.filePath(QStringLiteral("records.sqlite"));
        TRecordStoreOptions o;
        o.Path = Db;
        o.RunId = 7;
        TRecordStore store(o, nullptr);
        std::vector<TSampleRow> rows;
        // The last second before and the first second after two midnights, so a day range that is
        // off by one second gains or loses rows. Four slots, dilution and flow of beds 1 and 2,
        // make 16 rows.
        for (const QDateTime& t :
             {At(0, "23:59:59"), At(1, "00:00:00"), At(1, "23:59:59"), At(2, "00:00:00")})
            for (int slot : {0, 1, 12, 13})
                rows.push_back(Row(t, slot));
        store.AddSamples(rows);
        TRunEvent e;
        // Events are stored in milliseconds but printed in whole seconds: the 250 ms must not show
        // in the output.
        e.TimeMs = At(1, "12:00:00").toMSecsSinceEpoch() + 250;
        e.Kind = TEventKind::PartnerCommand;
        e.Bed = 2;
        e.Part = 1;
        e.Address = 202;
        // The comma forces the field into quotes, and the quotes inside it have to be doubled.
        e.Detail = QStringLiteral("tag=WM_SBFV, \"quoted\"");
        store.AddEvent(e);
        // Exactly midnight, so "--to" day 1 must leave this event out.
        e.TimeMs = At(2, "00:00:00").toMSecsSinceEpoch();
        e.Kind = TEventKind::Stopped;
        // 0 for the bed and -1 for part and address mean none; they are printed as empty fields.
        // They must be set here because e still holds the values of the event before.
        e.Bed = 0;
        e.Part = -1;
        e.Address = -1;
        e.Detail.clear();
        store.AddEvent(e);
        THealthRow h;
        // Slot 1 is the dilution MFC of bed 2.
        h.Slot = 1;
        h.Address = 102;
        h.Health.Ok = 10;
        h.Health.NoReply = 3;
        h.Health.BadCrc = 1;
        h.Health.Exception = 2;
        h.Health.Other = 1;
        h.Health.Retries = 4;
        // Microseconds, printed as milliseconds with one decimal: 12345 becomes 12.3, and the mean
        // 100000 / 10 = 10000 becomes 10.0.
        h.Health.LastReplyMicros = 12345;
        h.Health.ReplyMicrosSum = 100000;
        h.Health.Replies = 10;
        h.Health.LastError = QStringLiteral("no reply");
        h.Health.LastErrorMs = At(1, "06:30:00").toMSecsSinceEpoch();
        store.SetHealth({h});
        // The file is copied below and read by the tool in later slots, so the rows have to be in
        // it first.
        QVERIFY(store.WaitWritten(60000));
        // Things that are no regular file, at a store's name or beside it.
        QCOMPARE(
            ::mkfifo(QFile::encodeName(Dir.filePath(QStringLiteral("fifo.sqlite"))).constData(),
                     0600),
            0);
        QVERIFY(QDir(Dir.path()).mkdir(QStringLiteral("folder.sqlite")));
        // The copy itself is a regular file, so only the link under the name of SQLite's
        // write-ahead log can cause the refusal. The target "victim" is not created, which leaves
        // the link dangling.
        QVERIFY(QFile::copy(Db, Dir.filePath(QStringLiteral("linked.sqlite"))));
        QVERIFY(QFile::link(Dir.filePath(QStringLiteral("victim")),
                            Dir.filePath(QStringLiteral("linked.sqlite-wal"))));
    }

    // times and beds are what the output must show, in that order; samples() builds the lines from
    // them.
    void samples_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("times");
        QTest::addColumn<QList<int>>("beds");
        const QStringList all{Text(At(0, "23:59:59")), Text(At(1, "00:00:00")),
                              Text(At(1, "23:59:59")), Text(At(2, "00:00:00"))};
        QTest::newRow("all") << QStringList{} << all << QList<int>{1, 2};
        // A bare date after "--to" takes in the whole day: both 00:00:00 and 23:59:59 of day 1 are
        // expected.
        QTest::newRow("one whole day")
            << QStringList{"--from", Day(1), "--to", Day(1)} << all.mid(1, 2) << QList<int>{1, 2};
        // Without an offset the time is read in the zone of TZ, so noon leaves out the midnight
        // that began day 1.
        QTest::newRow("from a date and time, local")
            << QStringList{"--from", Day(1) + "T12:00:00"} << all.mid(2) << QList<int>{1, 2};
        // In UTC, midnight in kZone is 18:30:00Z of the day before. The row of that very second is
        // still expected.
        QTest::newRow("to a time with an offset, its second included")
            << QStringList{"--to", Text(At(1, "00:00:00").toUTC())} << all.mid(0, 2)
            << QList<int>{1, 2};
        QTest::newRow("one bed") << QStringList{"--bed", "2"} << all << QList<int>{2};
        // Repeated "--bed" options add up, and the output is in bed order even though bed 2 is
        // named first.
        QTest::newRow("two beds, one day")
            << QStringList{"--bed", "2", "--from", Day(2), "--bed", "1"} << all.mid(3)
            << QList<int>{1, 2};
    }
    void samples() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, times);
        QFETCH(QList<int>, beds);
        const TRun r = Records(QStringList{"--db", Db, "samples"} + args);
        QCOMPARE(r.Status, 0);
        // value(0) gives an empty string when nothing was printed, so the comparison fails instead
        // of reading past the end.
        QCOMPARE(r.Out.value(0),
                 QStringLiteral("time,bed,part,address,mean,min,max,readings,set_point,capacity,"
                                "unit"));
        QStringList expected;
        // Lines are ordered by time, then by bed, with dilution before flow.
        for (const QString& t : times)
            for (int bed : beds) {
                // 32000 is full capacity: 600 * 16005 / 32000 = 300.09, with 300.00 and 300.19
                // (from 16010) as minimum and maximum.
                expected << QStringLiteral("%1,%2,dilution,%3,300.09,300.00,300.19,4,100,600,5")
                                .arg(t)
                                .arg(bed)
                                .arg(100 + bed);
                // Same raw values at capacity 1: 16005 / 32000 = 0.50016, here with five decimals.
                // Bed 2 has an empty set point because its row was stored without one.
                expected << QStringLiteral("%1,%2,flow,%3,0.50016,0.50000,0.50031,4,%4,1,7")
                                .arg(t)
                                .arg(bed)
                                .arg(200 + bed)
                                .arg(bed == 1 ? QStringLiteral("0.25") : QString());
            }
        QCOMPARE(r.Out.mid(1), expected);
    }

    void eventsAndHealth() {
        TRun r = Records({"--db", Db, "events", "--from", Day(1)});
        QCOMPARE(r.Status, 0);
        QCOMPARE(r.Out, (QStringList{"time,kind,bed,part,address,detail",
                                     Text(At(1, "12:00:00")) +
                                         ",partner_command,2,flow,202,\"tag=WM_SBFV, "
                                         "\"\"quoted\"\"\"",
                                     Text(At(2, "00:00:00")) + ",stop,,,,"}));
        // The header and the partner command; the stop at the following midnight is out of range.
        r = Records({"--db", Db, "events", "--to", Day(1)});
        QCOMPARE(r.Out.size(), 2);
        r = Records({"--db", Db, "health"});
        QCOMPARE(r.Status, 0);
        // One line, for the single MFC with health data. The last field joins the time of the
        // error and its text.
        QCOMPARE(r.Out, (QStringList{"bed,part,address,ok,no_reply,bad_crc,exception,other,"
                                     "retries,last_ms,mean_ms,last_error",
                                     "2,dilution,102,10,3,1,2,1,4,12.3,10.0," +
                                         Text(At(1, "06:30:00")) + " no reply"}));
        // The store was only read.
        const QByteArray before = Hash(Db);
        Records({"--db", Db, "samples"});
        QCOMPARE(Hash(Db), before);
    }

    // Event details and error texts are the partner's and the line's words:
    // one that begins like a formula gets a leading ' and stays text.
    void formulaTextStaysText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field"); // as printed
        QTest::newRow("=") << "=1+2"
                           << "'=1+2";
        QTest::newRow("+") << "+41 79 000"
                           << "'+41 79 000";
        QTest::newRow("-") << "-5 %"
                           << "'-5 %";
        QTest::newRow("@") << "@SUM(A1)"
                           << "'@SUM(A1)";
        QTest::newRow("tab") << "\t=x"
                             << "'\t=x";
        // The ' goes in front of the carriage return, which also forces quotes around the field.
        QTest::newRow("carriage return, quoted") << "\r=x"
                                                 << "\"'\r=x\"";
        // The ' comes inside the quotes, so it is part of the text once the CSV is read.
        QTest::newRow("formula with comma and quotes") << "=HYPERLINK(\"h\",\"x\")"
                                                       << "\"'=HYPERLINK(\"\"h\"\",\"\"x\"\")\"";
        // Only the first character counts: an = further on, or one after a space as in the next
        // row, leaves the text alone.
        QTest::newRow("= inside") << "config=/etc/x"
                                  << "config=/etc/x";
        QTest::newRow("leading space") << " =x"
                                       << " =x";
        QTest::newRow("empty") << ""
                               << "";
    }
    void formulaTextStaysText() {
        QFETCH(QString, text);
        QFETCH(QString, field);
        // A fresh folder for each row, so the store holds one event and one health row and the
        // output is exactly two lines.
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("records.sqlite"));
        {
            TRecordStoreOptions o;
            o.Path = db;
            o.RunId = 1;
            // The block ends the store's life before the tool opens the file.
            TRecordStore store(o, nullptr);
            TRunEvent e;
            e.TimeMs = At(1, "12:00:00").toMSecsSinceEpoch();
            e.Kind = TEventKind::PartnerCommand;
            e.Detail = text;
            store.AddEvent(e);
            THealthRow h;
            h.Slot = 0;
            h.Address = 101;
            h.Health.NoReply = 1;
            h.Health.LastError = text;
            store.SetHealth({h});
            QVERIFY(store.WaitWritten(60000));
        }
        TRun r = Records({"--db", db, "events"});
        QCOMPARE(r.Status, 0);
        QCOMPARE(r.Out.size(), 2);
        QCOMPARE(r.Out[1].section(QLatin1Char(','), 0, 4),
                 Text(At(1, "12:00:00")) + ",partner_command,,,");
        // Everything from the sixth field on, commas included, since the detail itself may contain
        // some.
        QCOMPARE(r.Out[1].section(QLatin1Char(','), 5), field);
        r = Records({"--db", db, "health"});
        QCOMPARE(r.Status, 0);
        QCOMPARE(r.Out.size(), 2);
        // No error time was set, so the last field is the text alone, without the date seen in
        // eventsAndHealth().
        QCOMPARE(r.Out[1].section(QLatin1Char(','), 11), field);
        // The numbers of the same line are as they were.
        QCOMPARE(r.Out[1].section(QLatin1Char(','), 0, 10),
                 QStringLiteral("1,dilution,101,0,1,0,0,0,0,0.0,0.0"));
    }

    // check: "ok" for a whole store. A damaged page: the check lists what
    // it found, an export prints every row it can read, and both say so and
    // end with status 3.
    void damagedStore() {
        TRun r = Records({"--db", Db, "check"});
        QCOMPARE(r.Status, 0);
        QCOMPARE(r.Out, QStringList{"ok"});

        const QString db = Dir.filePath(QStringLiteral("damaged.sqlite"));
        qint64 rows = 0;
        {
            TRecordStoreOptions o;
            o.Path = db;
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> day;
            // 3000 seconds of 24 slots make 72000 rows, enough to spread the table over many
            // pages.
            for (int s = 0; s < 3000; ++s)
                for (int slot = 0; slot < 24; ++slot)
                    day.push_back(Row(At(1, "08:00:00").addSecs(s), slot));
            rows = qint64(day.size());
            store.AddSamples(day);
            QVERIFY(store.WaitWritten(60000));
        }
        {
            QFile f(db);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // More than 200 pages of 4096 bytes, so losing a single one leaves most rows readable.
            QVERIFY(f.size() > 200 * 4096);
            // Integer division puts the offset on a page boundary near the middle: 1001 pages give
            // page index 500, offset 2048000. The first page, with the database header, stays
            // whole, so the file can still be opened.
            f.seek((f.size() / 4096 / 2) * 4096);
            f.write(QByteArray(4096, '\xA5'));
        }
        r = Records({"--db", db, "check"});
        QCOMPARE(r.Status, 3);
        // A damaged store must produce findings, and none of the lines may be the "ok" of a whole
        // one.
        QVERIFY(!r.Out.isEmpty() && !r.Out.contains(QStringLiteral("ok")));
        QVERIFY2(r.Err.contains(db) && r.Err.contains(QLatin1String("damaged")), qPrintable(r.Err));

        r = Records({"--db", db, "samples"});
        QCOMPARE(r.Status, 3);
        QVERIFY2(r.Err.contains(db) && r.Err.contains(QLatin1String("damaged")), qPrintable(r.Err));
        QCOMPARE(r.Out.value(0).section(QLatin1Char(','), 0, 1), QStringLiteral("time,bed"));
        // Most rows came; the damaged page's did not.
        const qint64 printed = r.Out.size() - 1;
        // More than 36000 but fewer than 72000 lines after the header.
        QVERIFY2(printed > rows / 2 && printed < rows, qPrintable(QString::number(printed)));
    }

    // What went wrong is said as it is: a local time the clocks skipped or
    // passed twice, a store another program holds locked, an output that
    // cannot be written.
    void saysWhatHappened_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("output"); // standard output to; empty: a pipe
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        // In Europe/Berlin, the zone this slot runs in, the clocks go from 02:00 to 03:00 that
        // night, so 02:30 does not exist.
        QTest::newRow("a time in the spring gap")
            << QStringList{"samples", "--from", "2026-03-29T02:30:00"} << "" << 2
            << "'2026-03-29T02:30:00' is no local time: the clocks skipped it";
        // 02:30 comes first at +02:00 and, an hour later, at +01:00. The message offers both
        // instead of picking one.
        QTest::newRow("a time of the autumn hour that comes twice")
            << QStringList{"events", "--to", "2026-10-25T02:30:00"} << "" << 2
            << "2026-10-25T02:30:00+02:00 or 2026-10-25T02:30:00+01:00";
        // The offset settles which of the two is meant. An empty says is contained in any text, so
        // this row tests the status only.
        QTest::newRow("the same time with its offset")
            << QStringList{"events", "--to", "2026-10-25T02:30:00+01:00"} << "" << 0 << "";
        // Linux fails writes to /dev/full with "no space left". The status is 1, apart from the 2
        // of refused arguments and stores.
        QTest::newRow("a full disk") << QStringList{"samples"} << "/dev/full" << 1
                                     << "cannot write standard output (/dev/full): ";
        // "--locked" is a mark for saysWhatHappened(), which removes it before the tool sees the
        // arguments.
        QTest::newRow("a locked store")
            << QStringList{"--locked", "health"} << "" << 2 << "locked by another program";
    }
    void saysWhatHappened() {
        QFETCH(QStringList, args);
        QFETCH(QString, output);
        QFETCH(int, status);
        QFETCH(QString, says);
        std::optional<QSqlDatabase> holder;
        if (args.first() == QLatin1String("--locked")) {
            args.removeFirst();
            holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lk"));
            holder->setDatabaseName(Db);
            QVERIFY(holder->open());
            QSqlQuery q(*holder);
            // With a write-ahead log, BEGIN EXCLUSIVE alone still lets readers in; exclusive
            // locking mode keeps other connections out as well.
            QVERIFY(q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO event(time, kind) VALUES(1, 1)")));
        }
        const TRun r =
            Records(QStringList{"--db", Db} + args, {}, QStringLiteral("Europe/Berlin"), output);
        // The lock is released before the comparisons, because a failing QCOMPARE leaves the slot
        // at once and would keep the store locked for later tests.
        if (holder) {
            QSqlQuery(*holder).exec(QStringLiteral("ROLLBACK"));
            holder->close();
            // The last handle has to be gone before removeDatabase, or Qt warns that the
            // connection is still in use.
            holder.reset();
            QSqlDatabase::removeDatabase(QStringLiteral("lk"));
        }
        QCOMPARE(r.Status, status);
        QVERIFY2(r.Err.contains(says), qPrintable(r.Err));
    }

    // Without --db: the store that Config.ini beside the program names.
    void storeOfTheInstallation() {
        const QString bin = Dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin + QStringLiteral("/data")));
        // The tool is copied so that the test can put its own Config.ini beside it; QFile::copy
        // keeps the permission to execute.
        QVERIFY(QFile::copy(test::TestEnv::BinDir() + QStringLiteral("/blendex-records"),
                            bin + QStringLiteral("/blendex-records")));
        QFile ini(bin + QStringLiteral("/Config.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The path is relative, but the child inherits the test's working directory, not bin. The
        // store is found only if the path is taken from the installation's folder.
        ini.write("[Records]\r\nPath=data/run.sqlite\r\n");
        // Closing flushes the text, which the tool reads while ini is still in scope.
        ini.close();
        QVERIFY(QFile::copy(Db, bin + QStringLiteral("/data/run.sqlite")));
        const TRun r = Records({"health"}, bin + QStringLiteral("/blendex-records"));
        QCOMPARE(r.Status, 0);
        // The header and the one health row of the copied store.
        QCOMPARE(r.Out.size(), 2);
    }

    // Only names the files. refused() makes other.sqlite and notes.txt, initTestCase the FIFO, the
    // folder and the link; none.sqlite stays missing.
    void refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("no command") << QStringList{"--db", Db} << "usage";
        QTest::newRow("unknown command") << QStringList{"--db", Db, "flows"} << "usage";
        QTest::newRow("--db without a path") << QStringList{"--db"} << "--db";
        QTest::newRow("a date not ISO 8601")
            << QStringList{"--db", Db, "samples", "--from", "16.12.2026"} << "16.12.2026";
        QTest::newRow("bed out of range")
            << QStringList{"--db", Db, "samples", "--bed", "13"} << "--bed";
        QTest::newRow("bed not a number")
            << QStringList{"--db", Db, "samples", "--bed", "x"} << "--bed";
        QTest::newRow("events take no bed")
            << QStringList{"--db", Db, "events", "--bed", "1"} << "usage";
        QTest::newRow("health takes no range")
            << QStringList{"--db", Db, "health", "--from", Day(1)} << "usage";
        QTest::newRow("--from after --to")
            << QStringList{"--db", Db, "samples", "--from", Day(2), "--to", Day(1)} << "--from";
        // One second too late, and with "--to" given first: the comparison must not depend on the
        // order of the options.
        QTest::newRow("--from after --to, events, times") << QStringList{"--db",
                                                                         Db,
                                                                         "events",
                                                                         "--to",
                                                                         "2026-12-16T10:00:00",
                                                                         "--from",
                                                                         "2026-12-16T10:00:01"}
                                                          << "--from";
        QTest::newRow("check takes no bed")
            << QStringList{"--db", Db, "check", "--bed", "1"} << "usage";
        QTest::newRow("missing file")
            << QStringList{"--db", Dir.filePath(QStringLiteral("none.sqlite")), "samples"}
            << "none.sqlite";
        // This database has a table named sample too, so finding that name is not enough to accept
        // a file.
        QTest::newRow("SQLite file of another program")
            << QStringList{"--db", Dir.filePath(QStringLiteral("other.sqlite")), "events"}
            << "other.sqlite";
        QTest::newRow("not SQLite")
            << QStringList{"--db", Dir.filePath(QStringLiteral("notes.txt")), "health"}
            << "notes.txt";
        // Opening a FIFO for reading blocks until a writer comes. A tool that tried would run into
        // the 30 s limit and come back with status -1.
        QTest::newRow("a FIFO, refused at once")
            << QStringList{"--db", Dir.filePath(QStringLiteral("fifo.sqlite")), "samples"}
            << "fifo.sqlite: it is a FIFO, not a regular file";
        QTest::newRow("a directory")
            << QStringList{"--db", Dir.filePath(QStringLiteral("folder.sqlite")), "events"}
            << "folder.sqlite: it is a directory, not a regular file";
        QTest::newRow("a link as the log")
            << QStringList{"--db", Dir.filePath(QStringLiteral("linked.sqlite")), "samples"}
            << "linked.sqlite-wal is a symbolic link, not a regular file";
    }
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const QString other = Dir.filePath(QStringLiteral("other.sqlite"));
        // Made by the first row that runs and kept for the others.
        if (!QFileInfo::exists(other)) {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("o"));
            db.setDatabaseName(other);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE sample(x)")));
            db.close();
            // Drops the handle so that the connection can be removed without a warning.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("o"));
            QFile notes(Dir.filePath(QStringLiteral("notes.txt")));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            // 300 bytes, longer than SQLite's 100-byte header, so the file is refused for its
            // content and not for being too short.
            notes.write(QByteArray("time,flow\n").repeated(30));
        }
        const QByteArray before = Hash(other);
        const TRun r = Records(args);
        QCOMPARE(r.Status, 2);
        // Not even the CSV header may be printed before a refusal.
        QVERIFY(r.Out.isEmpty());
        QVERIFY2(r.Err.contains(says), qPrintable(r.Err));
        // Checked for each row, though it matters most for the one that names this file: a foreign
        // database must be left as it was.
        QCOMPARE(Hash(other), before);
    }
};

// The application object comes first, since Qt SQL loads its database drivers as plugins.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TestRecordsCli tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_records_cli.moc"
