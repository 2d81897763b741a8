// The store of run records on a real SQLite file: what goes in comes back,
// nothing committed is lost by a kill -9, faults pause and resume it, files
// that are no store of Blendex are left untouched, a damaged store is moved
// aside, what is no regular file is never opened, and the retention.

#include "records/RecordReader.h"
#include "records/RecordStore.h"
#include "records/RollUp.h"
#include "records/StoreFormat.h"
#include "records/TrendSource.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;

namespace {

TSampleRow Row(qint64 time, int slot, quint16 raw, float capacity = 600.0f) {
    TSampleRow r;
    r.Time = time;
    r.Slot = quint8(slot);
    r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
    r.RawMin = raw;
    r.RawMax = quint16(raw + 10);
    r.Readings = 4;
    r.RawSum = 4ull * raw + 20;
    r.HasSetPoint = true;
    r.SetPoint = 100.0f;
    r.Capacity = capacity;
    r.Unit = 5;
    return r;
}

// A time the retention keeps (the store runs it as it opens).
qint64 Recent() {
    return QDateTime::currentSecsSinceEpoch() - 7200;
}

std::vector<TSampleRow> Day(qint64 start, int seconds, int mfcs) {
    std::vector<TSampleRow> rows;
    for (int s = 0; s < seconds; ++s)
        for (int slot = 0; slot < mfcs; ++slot)
            rows.push_back(Row(start + s, slot, quint16(1000 + s % 1000)));
    return rows;
}

QByteArray Hash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

qint64 CountSamples(const QString& path) {
    TRecordReader reader;
    QString error;
    if (!reader.Open(path, &error))
        return -1;
    qint64 n = 0;
    if (!reader.Samples(
            0, std::numeric_limits<qint32>::max(), {}, [&](const TRecordSample&) { ++n; }, &error))
        return -1;
    return n;
}

// The child of the crash test: writes a second's rows at a time and says
// how many rows are committed, until it is killed.
int CrashChild(const QString& path) {
    TRecordStoreOptions o;
    o.Path = path;
    TRecordStore store(o, nullptr);
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 100000;
    for (int s = 0;; ++s) {
        store.AddSamples(Day(start + s, 1, 24));
        if (s % 10 == 9 && store.WaitWritten(60000))
            std::printf("committed %d\n", (s + 1) * 24), std::fflush(stdout);
    }
}

// The second operator: drops to the user given (and its group) before
// anything else, writes a minute of rows and prints every line the store
// says and whether the rows were written.
int SecondUser(uid_t uid, gid_t gid, const QString& path) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        return 9;
    TRecordStoreOptions o;
    o.Path = path;
    o.RetryMs = 60000;
    TRecordStore store(o, nullptr);
    store.OnLine = [](const QString& l) {
        std::printf("line: %s\n", qPrintable(l));
        std::fflush(stdout);
    };
    store.AddSamples(Day(Recent(), 60, 24));
    const bool written = store.WaitWritten(3000);
    QCoreApplication::processEvents();
    std::printf("written: %d\n", written ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

mode_t Mode(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs `f` on a connection of its own to the store at `path`.
template <typename F> void WithDb(const QString& path, F f) {
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ru"));
        db.setDatabaseName(path);
        if (db.open())
            f(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ru"));
}

// The first way the roll-ups of the store disagree with its samples, empty
// when they agree: each roll-up row against the samples of its window and
// series (every level straight from the samples), and no window of samples
// before a level's mark without its row. `marks` gets each level's mark.
QString RollUpsDisagree(const QString& path, QList<qint64>* marks, qint64* compared) {
    QString problem;
    *compared = 0;
    WithDb(path, [&](QSqlDatabase& db) {
        QSqlQuery mark(db), rows(db), samples(db), groups(db), count(db);
        mark.prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"));
        rows.prepare(QStringLiteral("SELECT mfc, time, series, total, readings, min, max, last "
                                    "FROM rollup WHERE level = ?"));
        samples.prepare(QStringLiteral(
            "SELECT sum(mean * readings), sum(readings), min(min), max(max), max(time) FROM "
            "sample WHERE mfc = ? AND series = ? AND time >= ? AND time < ?"));
        groups.prepare(QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM sample WHERE time < ? "
                                      "GROUP BY mfc, time / ?, series)"));
        count.prepare(QStringLiteral("SELECT count(*) FROM rollup WHERE level = ?"));
        for (qint64 level : store::kRollUpLevels) {
            mark.bindValue(0, store::RollUpMark(level));
            if (!mark.exec() || !mark.next()) {
                problem = QStringLiteral("no mark for %1 s").arg(level);
                return;
            }
            const qint64 done = mark.value(0).toLongLong();
            *marks << done;
            rows.bindValue(0, level);
            if (!rows.exec()) {
                problem = QStringLiteral("no roll-ups");
                return;
            }
            while (rows.next()) {
                const qint64 time = rows.value(1).toLongLong();
                if (time % level != 0 || time + level > done) {
                    problem = QStringLiteral("%1 s window at %2 beyond its mark %3")
                                  .arg(level)
                                  .arg(time)
                                  .arg(done);
                    return;
                }
                samples.bindValue(0, rows.value(0));
                samples.bindValue(1, rows.value(2));
                samples.bindValue(2, time);
                samples.bindValue(3, time + level);
                if (!samples.exec() || !samples.next()) {
                    problem = QStringLiteral("samples unread");
                    return;
                }
                for (int c = 0; c < 5; ++c)
                    if (samples.value(c).toLongLong() != rows.value(3 + c).toLongLong() ||
                        samples.value(c).isNull()) {
                        problem = QStringLiteral("%1 s window at %2 of MFC %3, column %4: %5 "
                                                 "rolled up, %6 in the samples")
                                      .arg(level)
                                      .arg(time)
                                      .arg(rows.value(0).toInt())
                                      .arg(c)
                                      .arg(rows.value(3 + c).toLongLong())
                                      .arg(samples.value(c).toString());
                        return;
                    }
                ++*compared;
            }
            groups.bindValue(0, done);
            groups.bindValue(1, level);
            count.bindValue(0, level);
            if (!groups.exec() || !groups.next() || !count.exec() || !count.next() ||
                groups.value(0).toLongLong() != count.value(0).toLongLong()) {
                problem =
                    QStringLiteral("%1 s: %2 windows of samples before the mark, %3 rolled up")
                        .arg(level)
                        .arg(groups.value(0).toLongLong())
                        .arg(count.value(0).toLongLong());
                return;
            }
        }
    });
    return problem;
}

// Six hours of three MFCs from an odd second, with a pause of 20 min and a
// capacity changed in the middle of a minute (two series in one window).
std::vector<TSampleRow> RollUpRows(qint64 start) {
    std::vector<TSampleRow> rows;
    for (qint64 s = 0; s < 6 * 3600; ++s) {
        if (s >= 7000 && s < 8200)
            continue;
        for (int slot : {0, 5, 13}) {
            TSampleRow r = Row(start + s, slot, quint16(1000 + (s * 7 + slot * 13) % 3000),
                               s < 9030 ? 600.0f : 300.0f);
            r.Readings = 3 + quint32(s % 3);
            r.RawSum = quint64(r.RawMin) * r.Readings + quint64(s % 5);
            rows.push_back(r);
        }
    }
    return rows;
}
} // namespace

class TestRecordsStore : public QObject {
    Q_OBJECT
    QTemporaryDir Dir;
    QString StorePath() const { return Dir.filePath(QStringLiteral("records.sqlite")); }

private slots:
    void init() {
        QDir d(Dir.path());
        for (const QString& f : d.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile::setPermissions(d.filePath(f),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QFileInfo(d.filePath(f)).isDir() ? (void)QDir(d.filePath(f)).removeRecursively()
                                             : (void)QFile::remove(d.filePath(f));
        }
    }

    // Rows, events and statistics come back as they went in; the file is a
    // store of Blendex (application id) in WAL mode.
    void roundTrip() {
        const qint64 t0 = QDateTime(QDate(2026, 12, 16), QTime(10, 0)).toSecsSinceEpoch();
        {
            TRecordStoreOptions o;
            o.Path = StorePath();
            o.RunId = 5;
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> rows{Row(t0, 12, 16000, 1.0f), Row(t0, 0, 16000),
                                         Row(t0 + 1, 0, 8000)};
            rows[1].HasSetPoint = false;
            rows[2].Unit = -1;
            store.AddSamples(rows);
            // The same window again (a clock set back): merged into its row.
            TSampleRow again = Row(t0 + 1, 0, 9000);
            again.Unit = -1;
            store.AddSamples({again});
            TRunEvent e;
            e.TimeMs = t0 * 1000 + 250;
            e.Kind = TEventKind::FlowAlarm;
            e.Bed = 3;
            e.Part = 1;
            e.Address = 203;
            e.Detail = QStringLiteral("value=1, \"x\"");
            store.AddEvent(e);
            e.Kind = TEventKind::Started;
            e.Bed = 0;
            e.Part = -1;
            e.Address = -1;
            e.Detail.clear();
            store.AddEvent(e);
            THealthRow h;
            h.Slot = 13;
            h.Address = 202;
            h.Health.Ok = 7;
            h.Health.NoReply = 2;
            h.Health.ExceptionByCode[2] = 1;
            h.Health.Exception = 1;
            h.Health.ReplyMicrosSum = 9000;
            h.Health.Replies = 3;
            h.Health.LastReplyMicros = 2500;
            h.Health.LastError = QStringLiteral("no reply");
            h.Health.LastErrorMs = t0 * 1000;
            store.SetHealth({h});
            h.Health.Ok = 9; // a later snapshot replaces the earlier
            store.SetHealth({h});
            QVERIFY(store.WaitWritten(60000));
        }
        QCOMPARE(store::ProbeFile(StorePath()), store::TFileKind::Store);
        TRecordReader reader;
        QString error;
        QVERIFY2(reader.Open(StorePath(), &error), qPrintable(error));
        std::vector<TRecordSample> got;
        std::vector<TRecordSeries> series;
        QVERIFY(reader.Samples(
            t0, t0 + 2, {},
            [&](const TRecordSample& s) {
                got.push_back(s);
                series.push_back(*s.Series);
            },
            &error));
        QCOMPARE(int(got.size()), 3);
        // Time, then bed, dilution before flow.
        QCOMPARE(got[0].Slot, 0);
        QCOMPARE(got[1].Slot, 12);
        QCOMPARE(got[2].Time, t0 + 1);
        QCOMPARE(got[0].MeanCenti, qint64(1600500));
        QCOMPARE(got[0].RawMin, 16000);
        QCOMPARE(got[0].RawMax, 16010);
        QVERIFY(!series[0].SetPoint);
        QCOMPARE(series[1].SetPoint.value_or(0), 100.0);
        QCOMPARE(series[1].Capacity, 1.0);
        QCOMPARE(series[1].Address, 201);
        QCOMPARE(series[2].Unit, -1);
        QCOMPARE(got[2].Readings, qint64(8));
        QCOMPARE(got[2].RawMin, 8000);
        QCOMPARE(got[2].RawMax, 9010);
        QCOMPARE(got[2].MeanCenti, qint64(850500));
        std::vector<TRecordEvent> events;
        QVERIFY(reader.Events(
            0, std::numeric_limits<qint64>::max(),
            [&](const TRecordEvent& e) { events.push_back(e); }, &error));
        QCOMPARE(int(events.size()), 2);
        QCOMPARE(events[0].Kind, int(TEventKind::FlowAlarm));
        QCOMPARE(events[0].TimeMs, t0 * 1000 + 250);
        QCOMPARE(events[0].Address, 203);
        QCOMPARE(events[0].Detail, QStringLiteral("value=1, \"x\""));
        QCOMPARE(events[1].Bed, 0);
        QCOMPARE(events[1].Part, -1);
        std::vector<TRecordHealth> health;
        QVERIFY(reader.Health(health, &error));
        QCOMPARE(int(health.size()), 1);
        QCOMPARE(health[0].Bed, 2);
        QCOMPARE(health[0].Part, 1);
        QCOMPARE(health[0].Ok, qint64(9));
        QCOMPARE(health[0].MeanMicros, qint64(3000));
        QCOMPARE(health[0].ExceptionCodes, QStringLiteral("2:1"));

        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rt"));
        db.setDatabaseName(StorePath());
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
            QVERIFY(q.exec(QStringLiteral("PRAGMA application_id")) && q.next());
            QCOMPARE(q.value(0).toLongLong(), qint64(store::kApplicationId));
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("rt"));
    }

    // The trends view's range question: every window as flows, or a point
    // per step over windows read against different capacities.
    void trend() {
        const qint64 t0 = (Recent() / 60) * 60;
        {
            TRecordStoreOptions o;
            o.Path = StorePath();
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> rows;
            for (int s = 0; s < 120; ++s)
                rows.push_back(Row(t0 + s, 0, quint16(16000 + 10 * s), s < 90 ? 600.0f : 300.0f));
            rows.push_back(Row(t0, 12, 1000)); // another MFC
            store.AddSamples(rows);
            QVERIFY(store.WaitWritten(60000));
        }
        TRecordReader reader;
        QString error;
        QVERIFY(reader.Open(StorePath(), &error));
        std::vector<TTrendPoint> all, minutes;
        QVERIFY(reader.Trend(1, 0, t0 + 1, t0 + 120, all, &error));
        QCOMPARE(int(all.size()), 119);
        QCOMPARE(all[0].Time, t0 + 1);
        QCOMPARE(all[0].Min, float(16010 / 32000.0 * 600));
        QCOMPARE(all[0].Max, float(16020 / 32000.0 * 600));
        QCOMPARE(all[0].Mean, float(16015 / 32000.0 * 600));
        QCOMPARE(all[100].Max, float((16000 + 1010 + 10) / 32000.0 * 300));
        QVERIFY(reader.Trend(1, 0, t0, t0 + 120, minutes, &error, 60));
        QCOMPARE(int(minutes.size()), 2);
        QCOMPARE(minutes[1].Time, t0 + 60);
        double sum = 0, lo = 1e9, hi = 0;
        for (int s = 60; s < 120; ++s) {
            const double cap = s < 90 ? 600 : 300;
            sum += (16005 + 10 * s) / 32000.0 * cap;
            lo = std::min(lo, (16000 + 10 * s) / 32000.0 * cap);
            hi = std::max(hi, (16010 + 10 * s) / 32000.0 * cap);
        }
        QCOMPARE(minutes[1].Mean, float(sum / 60));
        QCOMPARE(minutes[1].Min, float(lo));
        QCOMPARE(minutes[1].Max, float(hi));
    }

    // kill -9 while the store writes: the file opens and holds every row
    // the store had said was committed.
    void crashKeepsCommittedRows() {
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--crash-child"), StorePath()});
        child.start();
        QVERIFY(child.waitForStarted());
        int committed = 0;
        while (committed < 2400 && child.waitForReadyRead(20000))
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("committed "))
                    committed = line.mid(10).toInt();
            }
        QVERIFY(committed >= 2400);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const qint64 rows = CountSamples(StorePath());
        QVERIFY2(rows >= committed,
                 qPrintable(QStringLiteral("%1 rows, %2 committed").arg(rows).arg(committed)));
        QCOMPARE(rows % 24, 0); // whole batches only
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ck"));
        db.setDatabaseName(StorePath());
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("ok"));
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("ck"));
        // And a store goes on with it.
        TRecordStoreOptions o;
        o.Path = StorePath();
        TRecordStore store(o, nullptr);
        store.AddSamples({Row(Recent(), 3, 5)});
        QVERIFY(store.WaitWritten(60000));
        QCOMPARE(CountSamples(StorePath()), rows + 1);
    }

    // Faults pause the store with one red line naming the file and the
    // reason, keep what comes in, and a line when it writes again; a damaged
    // store goes aside byte for byte, a file that is no store of Blendex
    // stays where it is, unchanged.
    void faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder cannot take the file") << "folder"
                                                     << "Not a directory";
        QTest::newRow("folder missing") << "missing"
                                        << "No such file or directory";
        QTest::newRow("locked by another program") << "locked"
                                                   << "locked";
        QTest::newRow("full disk") << "full"
                                   << "";
        QTest::newRow("damaged") << "damaged"
                                 << "damaged";
        QTest::newRow("damaged page deep inside, found by the check on opening") << "damaged-inside"
                                                                                 << "quick check";
        QTest::newRow("SQLite file of another program") << "foreign"
                                                        << "an SQLite file of another program";
        QTest::newRow("not SQLite") << "text"
                                    << "not an SQLite file";
    }
    void faults() {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QString path = StorePath();
        if (fault == QLatin1String("folder")) {
            // Root writes to any folder it may search: a file where the
            // folder should be stops it too.
            QFile blocker(Dir.filePath(QStringLiteral("sub")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            path = Dir.filePath(QStringLiteral("sub/records.sqlite"));
        }
        if (fault == QLatin1String("missing"))
            path = Dir.filePath(QStringLiteral("sub/records.sqlite"));
        const bool fresh = fault == QLatin1String("folder") || fault == QLatin1String("missing");
        // A store with a first row, for the faults of an existing file.
        const bool inside = fault == QLatin1String("damaged-inside");
        if (!fresh) {
            TRecordStoreOptions o;
            o.Path = path;
            TRecordStore first(o, nullptr);
            first.AddSamples({Row(Recent() - 3600, 0, 1)});
            // Rows enough for a file of some hundred pages.
            if (inside)
                first.AddSamples(Day(Recent() - 3 * 3600, 3000, 24));
            QVERIFY(first.WaitWritten(60000));
        }
        QByteArray before;
        std::optional<QSqlDatabase> holder;
        if (fault == QLatin1String("damaged")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(100); // the header stays: only the first page's content goes
            f.write(QByteArray(3900, '\xA5'));
            f.close();
        } else if (inside) {
            // A page of rows in the middle: the schema and the first pages
            // read as ever, only the check or a walk over it finds it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 200 * 4096);
            f.seek((f.size() / 4096 / 2) * 4096);
            f.write(QByteArray(4096, '\xA5'));
            f.close();
        } else if (fault == QLatin1String("foreign") || fault == QLatin1String("text")) {
            QFile::remove(path);
            if (fault == QLatin1String("text")) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(QByteArray("time,flow\n1,2\n").repeated(20));
            } else {
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fo"));
                db.setDatabaseName(path);
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode = DELETE")));
                QVERIFY(q.exec(QStringLiteral("CREATE TABLE t(x)")));
                QVERIFY(q.exec(QStringLiteral("INSERT INTO t VALUES(42)")));
                q.finish();
                db.close();
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("fo"));
            }
        } else if (fault == QLatin1String("locked")) {
            holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lk"));
            holder->setDatabaseName(path);
            QVERIFY(holder->open());
            QSqlQuery q(*holder);
            QVERIFY(q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO event(time, kind) VALUES(1, 1)")));
        }
        before = Hash(path);

        QStringList lines;
        TRecordStoreOptions o;
        o.Path = path;
        o.RetryMs = 300;
        TRecordStore store(o, nullptr);
        store.OnLine = [&](const QString& l) { lines << l; };
        QSignalSpy pauses(&store, &TRecordStore::pauseChanged);
        rlimit saved{};
        if (fault == QLatin1String("full")) {
            // The file may grow no more: writes fail as on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            small.rlim_cur = 64 * 1024;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        const std::vector<TSampleRow> rows = Day(Recent(), 200, 24);
        store.AddSamples(rows);
        if (fault.startsWith(QLatin1String("damaged"))) {
            QVERIFY(store.WaitWritten(60000));
            QTRY_COMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains(path) && lines[0].contains(reason) &&
                         lines[0].contains(QLatin1String("new store")),
                     qPrintable(lines[0]));
            // Renamed as it was, under the store's name and a time stamp.
            QStringList aside = QDir(QFileInfo(path).absolutePath())
                                    .entryList({QStringLiteral("records.sqlite.2*")}, QDir::Files);
            aside.removeIf([](const QString& n) {
                return n.endsWith(QLatin1String("-wal")) || n.endsWith(QLatin1String("-shm"));
            });
            QCOMPARE(aside.size(), 1);
            QVERIFY2(lines[0].contains(aside[0]), qPrintable(lines[0]));
            QCOMPARE(Hash(QFileInfo(path).absoluteDir().filePath(aside[0])), before);
            QCOMPARE(CountSamples(path), qint64(rows.size()));
            QCOMPARE(pauses.size(), 0);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(store.Paused(), 15000);
        QTRY_COMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QLatin1String("Recording paused: ") + path) &&
                     lines[0].contains(reason),
                 qPrintable(lines[0]));
        // The window's indicator hears of it with the reason.
        QTRY_COMPARE(pauses.size(), 1);
        QVERIFY2(pauses[0][0].toString().contains(reason), qPrintable(pauses[0][0].toString()));
        // Still paused a few tries later: one line, not one per try.
        QTest::qWait(1000);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(pauses.size(), 1);
        const bool notOurs = fault == QLatin1String("foreign") || fault == QLatin1String("text");
        if (notOurs) {
            // Someone's file under the store's name: not moved, not changed.
            QVERIFY2(lines[0].contains(QLatin1String("left as it is")), qPrintable(lines[0]));
            QCOMPARE(Hash(path), before);
            QCOMPARE(QDir(Dir.path()).entryList({QStringLiteral("records.sqlite.*")}, QDir::Files),
                     QStringList());
            QVERIFY(QFile::remove(path));
        }
        // Put right: it writes again, everything it kept.
        if (fault == QLatin1String("folder")) {
            QVERIFY(QFile::remove(Dir.filePath(QStringLiteral("sub"))));
            QVERIFY(QDir(Dir.path()).mkdir(QStringLiteral("sub")));
        } else if (fault == QLatin1String("missing")) {
            QVERIFY(QDir(Dir.path()).mkdir(QStringLiteral("sub")));
        } else if (fault == QLatin1String("locked")) {
            QSqlQuery(*holder).exec(QStringLiteral("ROLLBACK"));
            holder->close();
            holder.reset();
            QSqlDatabase::removeDatabase(QStringLiteral("lk"));
        } else if (fault == QLatin1String("full")) {
            setrlimit(RLIMIT_FSIZE, &saved);
        }
        QVERIFY(store.WaitWritten(15000));
        QTRY_COMPARE(lines.size(), 2);
        QVERIFY2(lines[1].contains(QLatin1String("Recording resumed: ") + path),
                 qPrintable(lines[1]));
        QTRY_COMPARE(pauses.size(), 2);
        QCOMPARE(pauses[1][0].toString(), QString());
        QVERIFY(!store.Paused());
        QCOMPARE(CountSamples(path), qint64(rows.size()) + (fresh || notOurs ? 0 : 1));
    }

    // A FIFO, directory or link at the store's name or at a companion's is
    // never opened (a FIFO would block the writer, and the program's end
    // with it; a link would lead the writes elsewhere) and never moved: the
    // store pauses at once with the reason, and writes once it is gone.
    void notARegularFile_data() {
        QTest::addColumn<QString>("suffix"); // "" for the store itself
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("FIFO as the store") << ""
                                           << "fifo"
                                           << "it is a FIFO";
        QTest::newRow("directory as the store") << ""
                                                << "dir"
                                                << "it is a directory";
        QTest::newRow("link to another's file") << ""
                                                << "link"
                                                << "it is a symbolic link";
        QTest::newRow("dangling link") << ""
                                       << "dangling"
                                       << "it is a symbolic link";
        QTest::newRow("FIFO as the log") << "-wal"
                                         << "fifo"
                                         << "records.sqlite-wal is a FIFO";
        QTest::newRow("link as the shared memory") << "-shm"
                                                   << "link"
                                                   << "records.sqlite-shm is a symbolic link";
        QTest::newRow("dangling link as the journal")
            << "-journal"
            << "dangling"
            << "records.sqlite-journal is a symbolic link";
    }
    void notARegularFile() {
        QFETCH(QString, suffix);
        QFETCH(QString, kind);
        QFETCH(QString, says);
        const QString path = StorePath();
        if (!suffix.isEmpty()) {
            TRecordStoreOptions o;
            o.Path = path;
            TRecordStore first(o, nullptr);
            first.AddSamples({Row(Recent() - 3600, 0, 1)});
            QVERIFY(first.WaitWritten(60000));
        }
        const QString name = path + suffix;
        const QByteArray native = QFile::encodeName(name);
        const QString victim = Dir.filePath(QStringLiteral("victim.txt"));
        const QByteArray victimText("another operator's notes\n");
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(native.constData(), 0660), 0);
        } else if (kind == QLatin1String("dir")) {
            QVERIFY(QDir().mkdir(name));
        } else {
            if (kind == QLatin1String("link")) {
                QFile f(victim);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(victimText);
            }
            QCOMPARE(::symlink(QFile::encodeName(victim).constData(), native.constData()), 0);
        }
        struct stat before {};
        QCOMPARE(::lstat(native.constData(), &before), 0);

        QStringList lines;
        TRecordStoreOptions o;
        o.Path = path;
        o.RetryMs = 300;
        TRecordStore store(o, nullptr);
        store.OnLine = [&](const QString& l) { lines << l; };
        const std::vector<TSampleRow> rows = Day(Recent(), 10, 24);
        store.AddSamples(rows);
        QTRY_VERIFY_WITH_TIMEOUT(store.Paused(), 5000);
        QTRY_COMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QLatin1String("Recording paused: ") + path) &&
                     lines[0].contains(says) && lines[0].contains(QLatin1String("left as it is")),
                 qPrintable(lines[0]));
        QTest::qWait(700);
        QCOMPARE(lines.size(), 1);
        // Left as it was, and nothing written through it.
        struct stat after {};
        QCOMPARE(::lstat(native.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        if (kind == QLatin1String("link")) {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), victimText);
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(!QFileInfo::exists(victim));
        }
        // Taken away: the store writes what it kept.
        QVERIFY(kind == QLatin1String("dir") ? QDir().rmdir(name)
                                             : ::unlink(native.constData()) == 0);
        QVERIFY(store.WaitWritten(15000));
        QTRY_COMPARE(lines.size(), 2);
        QVERIFY2(lines[1].contains(QLatin1String("Recording resumed: ") + path),
                 qPrintable(lines[1]));
        QCOMPARE(CountSamples(path), qint64(rows.size()) + (suffix.isEmpty() ? 0 : 1));
    }

    // In a folder shared by a group (setgid, as the package makes it) the
    // store and its companions are the group's whatever the umask; in any
    // other folder the umask rules.
    void sharedFolderMakesGroupFiles_data() {
        QTest::addColumn<bool>("shared");
        QTest::newRow("setgid folder, umask 022") << true;
        QTest::newRow("private folder, umask 022") << false;
    }
    void sharedFolderMakesGroupFiles() {
        QFETCH(bool, shared);
        const QString folder = Dir.filePath(QStringLiteral("rig"));
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), shared ? 02775 : 0755), 0);
        const QString path = folder + QStringLiteral("/records.sqlite");
        const mode_t saved = ::umask(022);
        TRecordStoreOptions o;
        o.Path = path;
        TRecordStore store(o, nullptr);
        store.AddSamples(Day(Recent(), 10, 24));
        const bool written = store.WaitWritten(60000);
        ::umask(saved);
        QVERIFY(written);
        const mode_t expected = shared ? 0660 : 0644;
        QCOMPARE(Mode(path), expected);
        QCOMPARE(Mode(path + QStringLiteral("-wal")), expected);
        QCOMPARE(Mode(path + QStringLiteral("-shm")), expected);
    }

    // A store deleted or replaced while it is written is noticed at the
    // next write: a red line, and the rows go to the file now under the
    // store's name instead of one nobody can reach.
    void deletedOrReplacedWhileWriting_data() {
        QTest::addColumn<bool>("replaced"); // else deleted
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced by another store") << true;
    }
    void deletedOrReplacedWhileWriting() {
        QFETCH(bool, replaced);
        const QString path = StorePath();
        const QString other = Dir.filePath(QStringLiteral("other.sqlite"));
        if (replaced) {
            TRecordStoreOptions o;
            o.Path = other;
            TRecordStore store(o, nullptr);
            store.AddSamples(Day(Recent() - 600, 5, 24));
            QVERIFY(store.WaitWritten(60000));
        }
        QStringList lines;
        TRecordStoreOptions o;
        o.Path = path;
        TRecordStore store(o, nullptr);
        store.OnLine = [&](const QString& l) { lines << l; };
        store.AddSamples(Day(Recent(), 10, 24));
        QVERIFY(store.WaitWritten(60000));
        if (replaced) {
            QCOMPARE(
                ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()),
                0);
        } else {
            for (const char* suffix : {"", "-wal", "-shm"})
                QFile::remove(path + QLatin1String(suffix));
        }
        store.AddSamples(Day(Recent() + 10, 20, 24));
        QVERIFY(store.WaitWritten(60000));
        QTRY_COMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(path) && lines[0].contains(QLatin1String("deleted or replaced")),
                 qPrintable(lines[0]));
        QCOMPARE(CountSamples(path), qint64((replaced ? 5 + 20 : 20) * 24));
    }

    // Run as a second operator (root plays the first and makes the files):
    // another's store that this one may not write is reported as such, not
    // as a damaged or foreign file, and a store in the shared folder is
    // written by the next operator as by the first.
    void secondOperator_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("says"); // empty: written without a word
        QTest::newRow("another's store under umask 022") << "private"
                                                         << "may not write it (owner root";
        QTest::newRow("another's store in the shared folder") << "shared"
                                                              << "";
        QTest::newRow("another's empty -shm of mode 0600") << "shm"
                                                           << "may not write its companion";
        QTest::newRow("a writable store in a folder the second may not write")
            << "folder"
            << "may not write the folder";
    }
    void secondOperator() {
        QFETCH(QString, setup);
        QFETCH(QString, says);
        if (::geteuid() != 0)
            QSKIP("playing two operators needs root: it becomes the user nobody for the second");
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("no user nobody to play the second operator");
        QCOMPARE(::chmod(QFile::encodeName(Dir.path()).constData(), 0755), 0);
        const QString folder = Dir.filePath(QStringLiteral("rig"));
        QVERIFY(QDir().mkdir(folder));
        const QByteArray nativeFolder = QFile::encodeName(folder);
        if (setup == QLatin1String("private")) {
            QCOMPARE(::chmod(nativeFolder.constData(), 01777), 0);
        } else if (setup == QLatin1String("folder")) {
            QCOMPARE(::chmod(nativeFolder.constData(), 0755), 0);
        } else {
            // The package's folder: the operators' group, setgid and sticky.
            QCOMPARE(::chown(nativeFolder.constData(), 0, nobody->pw_gid), 0);
            QCOMPARE(::chmod(nativeFolder.constData(), 03775), 0);
        }
        const QString path = folder + QStringLiteral("/records.sqlite");
        {
            const mode_t saved = ::umask(022);
            TRecordStoreOptions o;
            o.Path = path;
            TRecordStore store(o, nullptr);
            store.AddSamples(Day(Recent() - 600, 5, 24));
            const bool written = store.WaitWritten(60000);
            ::umask(saved);
            QVERIFY(written);
        }
        if (setup == QLatin1String("folder"))
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6666)));
        if (setup == QLatin1String("shm")) {
            QFile shm(path + QStringLiteral("-shm"));
            QVERIFY(shm.open(QIODevice::WriteOnly));
            shm.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--second-user"), QString::number(nobody->pw_uid),
                     QString::number(nobody->pw_gid), path});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        if (says.isEmpty()) {
            QVERIFY2(out.contains(QLatin1String("written: 1")) &&
                         !out.contains(QLatin1String("line:")),
                     qPrintable(out));
            QCOMPARE(CountSamples(path), qint64((5 + 60) * 24));
        } else {
            QVERIFY2(out.contains(QLatin1String("written: 0")) &&
                         out.contains(QLatin1String("Recording paused: ") + path) &&
                         out.contains(says),
                     qPrintable(out));
            QCOMPARE(CountSamples(path), qint64(5 * 24));
        }
    }

    // A reader that is slow to take its rows (a pipe into a pager left
    // open) holds no snapshot meanwhile: the writer writes on, and a full
    // checkpoint goes through and leaves an empty log.
    void stalledReaderKeepsNoLog() {
        TRecordStoreOptions o;
        o.Path = StorePath();
        TRecordStore store(o, nullptr);
        store.AddSamples(Day(Recent() - 3600, 600, 24));
        QVERIFY(store.WaitWritten(60000));
        TRecordReader reader;
        QString error;
        QVERIFY2(reader.Open(StorePath(), &error), qPrintable(error));
        int busy = -1;
        qint64 wal = -1, rows = 0;
        QVERIFY(reader.Samples(
            0, std::numeric_limits<qint32>::max(), {},
            [&](const TRecordSample&) {
                if (rows++ > 0)
                    return;
                store.AddSamples(Day(Recent(), 600, 24));
                if (!store.WaitWritten(60000))
                    return;
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("wal"));
                db.setDatabaseName(StorePath());
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
                if (db.open()) {
                    QSqlQuery q(db);
                    if (q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && q.next())
                        busy = q.value(0).toInt();
                    q.finish();
                    wal = QFileInfo(StorePath() + QStringLiteral("-wal")).size();
                    db.close();
                }
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("wal"));
            },
            &error));
        QCOMPARE(busy, 0);
        QCOMPARE(wal, 0);
        QCOMPARE(rows, qint64(600 * 24 * 2));
    }

    // Events are read in batches too: every one comes, once, in order,
    // across the batches' borders, and the range still holds.
    void manyEventsComeInOrder() {
        const qint64 t0 = Recent() * 1000;
        {
            TRecordStoreOptions o;
            o.Path = StorePath();
            TRecordStore store(o, nullptr);
            for (int i = 0; i < 25000; ++i) {
                TRunEvent e;
                e.TimeMs = t0 + i;
                e.Kind = TEventKind::PartnerCommand;
                e.Detail = QString::number(i);
                store.AddEvent(e);
            }
            QVERIFY(store.WaitWritten(60000));
        }
        TRecordReader reader;
        QString error;
        QVERIFY(reader.Open(StorePath(), &error));
        QList<int> got;
        QVERIFY(reader.Events(
            t0 + 5, t0 + 24990, [&](const TRecordEvent& e) { got << e.Detail.toInt(); }, &error));
        QCOMPARE(got.size(), 24985);
        QCOMPARE(got.first(), 5);
        QCOMPARE(got.last(), 24989);
        QVERIFY(std::is_sorted(got.begin(), got.end()));
    }

    // What the retention deletes goes back to the file system, and series
    // that no row uses any more go with their rows: their number does not
    // grow with the days.
    void retentionGivesSpaceBack() {
        const qint64 old = QDate::currentDate().addDays(-40).startOfDay().toSecsSinceEpoch();
        TRecordStoreOptions o;
        o.Path = StorePath();
        o.KeepDays = 30;
        {
            TRecordStore store(o, nullptr);
            // Three hours of the full rig 40 days ago, each hour under set
            // points of its own; an hour of today under one more.
            for (int hour = 0; hour < 3; ++hour) {
                std::vector<TSampleRow> rows = Day(old + hour * 3600, 3600, 24);
                for (TSampleRow& r : rows)
                    r.SetPoint = 10.0f + float(hour);
                store.AddSamples(rows);
            }
            store.AddSamples(Day(Recent(), 600, 24));
            QVERIFY(store.WaitWritten(60000));
        }
        const qint64 before = QFileInfo(StorePath()).size();
        {
            TRecordStore store(o, nullptr);
            store.RunRetention();
        }
        const qint64 after = QFileInfo(StorePath()).size();
        QVERIFY2(after < before / 4, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rg"));
        db.setDatabaseName(StorePath());
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next());
            QCOMPARE(q.value(0).toLongLong(), 0);
            // Only today's 24 series are left.
            QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM series")) && q.next());
            QCOMPARE(q.value(0).toLongLong(), 24);
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("rg"));
        QCOMPARE(CountSamples(StorePath()), qint64(600 * 24));
    }

    // Series ids have no ceiling: a store whose ids are far beyond any
    // table's size reads as any other, in the export and in a trend.
    void largeSeriesIds() {
        const qint64 t0 = Recent();
        TRecordStoreOptions o;
        o.Path = StorePath();
        {
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> rows;
            for (int s = 0; s < 3; ++s)
                rows.push_back(Row(t0 + s, 12, 16000, 2.0f));
            store.AddSamples(rows);
            QVERIFY(store.WaitWritten(60000));
        }
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ids"));
            db.setDatabaseName(StorePath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("UPDATE series SET id = id + 20000000000")));
            QVERIFY(q.exec(QStringLiteral("UPDATE sample SET series = series + 20000000000")));
            q.finish();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("ids"));
        }
        TRecordReader reader;
        QString error;
        QVERIFY2(reader.Open(StorePath(), &error), qPrintable(error));
        QList<double> capacities;
        QVERIFY(reader.Samples(
            t0, t0 + 3, {},
            [&](const TRecordSample& s) {
                capacities << s.Series->Capacity;
                QCOMPARE(s.Series->Address, 201);
            },
            &error));
        QCOMPARE(capacities, (QList<double>{2.0, 2.0, 2.0}));
        std::vector<TTrendPoint> points;
        QVERIFY(reader.Trend(1, 1, t0, t0 + 3, points, &error));
        QCOMPARE(points.size(), std::size_t(3));
        QCOMPARE(points[0].Mean, 1.0f + 20.0f / 4 / 32000 * 2);
        // The Trends page's loader: one bucket of the three windows.
        TTrendSource trends;
        QVERIFY2(trends.Open(StorePath(), &error), qPrintable(error));
        std::vector<TTrendBucket> buckets;
        QVERIFY(trends.Buckets(1, 1, t0 - t0 % 60, t0 - t0 % 60 + 120, 60, buckets, &error));
        QVERIFY(!buckets.empty());
        QCOMPARE(buckets.front().SetPoint.value_or(-1), 100.0);
        QVERIFY(std::abs(buckets.front().Mean - 1.0003125) < 1e-6);
        // A store that writes on under those ids.
        {
            TRecordStore store(o, nullptr);
            store.AddSamples({Row(t0 + 3, 12, 16000, 2.0f)});
            QVERIFY(store.WaitWritten(60000));
        }
        QCOMPARE(CountSamples(StorePath()), qint64(4));
    }

    // The roll-ups agree with the samples they cover, however they came
    // about: written as the windows closed, made for a store from before
    // them, a window written again after it was rolled up, samples deleted
    // from the middle of a window.
    void rollUpsAgreeWithSamples_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("written as they close") << QStringLiteral("live");
        QTest::newRow("store from before roll-ups") << QStringLiteral("rebuilt");
        QTest::newRow("window written again") << QStringLiteral("again");
        QTest::newRow("samples trimmed mid-window") << QStringLiteral("trimmed");
    }
    void rollUpsAgreeWithSamples() {
        QFETCH(QString, how);
        const qint64 start = (Recent() - 7 * 3600) / 14400 * 14400 + 123;
        const std::vector<TSampleRow> rows = RollUpRows(start);
        TRecordStoreOptions o;
        o.Path = StorePath();
        {
            TRecordStore store(o, nullptr);
            // A minute at a time, as the recorder hands them over.
            for (std::size_t i = 0; i < rows.size(); i += 180) {
                store.AddSamples(std::vector<TSampleRow>(
                    rows.begin() + qsizetype(i),
                    rows.begin() + qsizetype(std::min(i + 180, rows.size()))));
                if (how == QLatin1String("live") && i % 18000 == 0)
                    QVERIFY(store.WaitWritten(60000));
            }
            QVERIFY(store.WaitRolledUp(120000));
        }
        if (how == QLatin1String("rebuilt")) {
            WithDb(StorePath(), [](QSqlDatabase& db) {
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("DROP TABLE rollup")));
                QVERIFY(q.exec(QStringLiteral("DELETE FROM meta WHERE key LIKE 'rollup %'")));
            });
        } else if (how == QLatin1String("trimmed")) {
            WithDb(StorePath(), [&](QSqlDatabase& db) {
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("DELETE FROM sample WHERE time < %1")
                                   .arg(start + 4 * 3600 + 17 * 60 + 5)));
            });
        }
        {
            TRecordStore store(o, nullptr);
            if (how == QLatin1String("again")) {
                // Windows long rolled up get more readings, one under
                // another series.
                store.AddSamples({Row(start + 600, 0, 3999), Row(start + 601, 5, 1, 300.0f),
                                  Row(start + 4 * 3600, 13, 60000)});
            }
            if (how == QLatin1String("trimmed"))
                store.RunRetention();
            QVERIFY(store.WaitRolledUp(120000));
        }
        QList<qint64> marks;
        qint64 compared = 0;
        const QString problem = RollUpsDisagree(StorePath(), &marks, &compared);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Every closed window of every level is rolled up.
        const qint64 latest = start + 6 * 3600 - 1;
        QCOMPARE(marks,
                 (QList<qint64>{latest / 60 * 60, latest / 900 * 900, latest / 14400 * 14400}));
        QVERIFY2(compared > 100, qPrintable(QString::number(compared)));
    }

    // The trends read from the roll-ups what they would read from the
    // samples: the same buckets, means, extremes, set points and units.
    void trendsFromRollUpsMatchSamples_data() {
        QTest::addColumn<qint64>("bucket");
        QTest::addColumn<qint64>("offset");
        QTest::newRow("1 min") << qint64(60) << qint64(0);
        QTest::newRow("2 min") << qint64(120) << qint64(0);
        QTest::newRow("15 min") << qint64(900) << qint64(0);
        QTest::newRow("30 min, from a half hour") << qint64(1800) << qint64(1800);
        QTest::newRow("4 h") << qint64(14400) << qint64(0);
        QTest::newRow("7 s: the samples") << qint64(7) << qint64(0);
    }
    void trendsFromRollUpsMatchSamples() {
        QFETCH(qint64, bucket);
        QFETCH(qint64, offset);
        const qint64 start = (Recent() - 7 * 3600) / 14400 * 14400 + 123;
        {
            TRecordStoreOptions o;
            o.Path = StorePath();
            TRecordStore store(o, nullptr);
            store.AddSamples(RollUpRows(start));
            QVERIFY(store.WaitRolledUp(120000));
        }
        const QString plain = Dir.filePath(QStringLiteral("plain.sqlite"));
        QFile::remove(plain);
        QVERIFY(QFile::copy(StorePath(), plain));
        WithDb(plain, [](QSqlDatabase& db) {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("DELETE FROM meta WHERE key LIKE 'rollup %'")));
        });
        TTrendSource rolled, samples;
        QString error;
        QVERIFY2(rolled.Open(StorePath(), &error), qPrintable(error));
        QVERIFY2(samples.Open(plain, &error), qPrintable(error));
        const qint64 from = start / 14400 * 14400 + offset;
        // To an odd second: the last windows come from the samples.
        const qint64 to = start + 6 * 3600 - 77;
        for (int bed : {1, 6, 2}) {
            for (int part : {0, 1}) {
                std::vector<TTrendBucket> a, b;
                QVERIFY(rolled.Buckets(bed, part, from, to, bucket, a, &error));
                QVERIFY(samples.Buckets(bed, part, from, to, bucket, b, &error));
                QCOMPARE(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) {
                    QCOMPARE(a[i].Time, b[i].Time);
                    QVERIFY2(std::abs(a[i].Mean - b[i].Mean) < 1e-9 * std::abs(b[i].Mean) + 1e-12,
                             qPrintable(QStringLiteral("%1: %2 against %3")
                                            .arg(a[i].Time)
                                            .arg(a[i].Mean, 0, 'g', 17)
                                            .arg(b[i].Mean, 0, 'g', 17)));
                    QCOMPARE(a[i].Min, b[i].Min);
                    QCOMPARE(a[i].Max, b[i].Max);
                    QCOMPARE(a[i].SetPoint, b[i].SetPoint);
                    QCOMPARE(a[i].Unit, b[i].Unit);
                }
                const int slot = store::SlotOf(bed, part);
                if (slot == 0 || slot == 5 || slot == 13) {
                    QVERIFY(!a.empty());
                    QCOMPARE(a.back().Time, (to - 1) / bucket * bucket);
                }
            }
        }
    }

    // Days older than KeepDays go, and the oldest rows while the file is
    // larger than MaxMegabytes; the newest stay.
    // What a publisher reads back: a store made before the tables of marks
    // and alarms gains them when opened; the latest mark per target; the
    // windows after a key in (time, slot) order with their alarm, across a
    // stop of days; events after a key, two of one millisecond told apart;
    // and the alarm rows go with their windows in the retention.
    void publishBacklog() {
        // A store of the first form: only the first tables.
        WithDb(StorePath(), [](QSqlDatabase& db) {
            QSqlQuery q(db);
            for (const QString& sql : store::SchemaStatements())
                QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        });
        const qint64 t0 = Recent() - 3 * 86400;
        {
            TRecordReader before;
            QString error;
            QVERIFY2(before.Open(StorePath(), &error), qPrintable(error));
            std::optional<TPublishMark> mark;
            QVERIFY2(before.PublishMark(QStringLiteral("blendex/a/"), &mark, &error),
                     qPrintable(error));
            QVERIFY(!mark);
        }
        TRecordStoreOptions o;
        o.Path = StorePath();
        o.KeepDays = 30;
        {
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> rows;
            // Three seconds, then a stop of two days, then two more; the
            // slots as they come, not sorted.
            for (qint64 t : {t0, t0 + 1, t0 + 2, t0 + 2 * 86400, t0 + 2 * 86400 + 1})
                for (int slot : {13, 0, 5})
                    rows.push_back(Row(t, slot, quint16(2000 + slot)));
            rows[1].Alarm = true;               // (t0, 0)
            rows[rows.size() - 3].Alarm = true; // (t0 + 2 days + 1, 13)
            store.AddSamples(rows);
            for (int i = 0; i < 4; ++i) {
                TRunEvent e;
                e.TimeMs = t0 * 1000 + (i < 3 ? 500 : 900);
                e.Kind = TEventKind::FlowAlarm;
                e.Bed = 1;
                e.Part = 0;
                e.Address = 101;
                e.Detail = QStringLiteral("n=%1").arg(i);
                store.AddEvent(e);
            }
            store.SetPublished(QStringLiteral("blendex/a/"), TPublishMark{t0, 5, -1, 0});
            store.SetPublished(QStringLiteral("blendex/a/"),
                               TPublishMark{t0 + 1, 0, t0 * 1000 + 500, 1});
            store.SetPublished(QStringLiteral("blendex/b/"), TPublishMark{t0, 0, -1, 0});
            QVERIFY(store.WaitWritten(60000));
        }
        TRecordReader reader;
        QString error;
        QVERIFY2(reader.Open(StorePath(), &error), qPrintable(error));
        std::optional<TPublishMark> mark;
        QVERIFY(reader.PublishMark(QStringLiteral("blendex/a/"), &mark, &error));
        QVERIFY(mark);
        QCOMPARE(*mark, (TPublishMark{t0 + 1, 0, t0 * 1000 + 500, 1}));
        QVERIFY(reader.PublishMark(QStringLiteral("blendex/b/"), &mark, &error));
        QCOMPARE(*mark, (TPublishMark{t0, 0, -1, 0}));
        QVERIFY(reader.PublishMark(QStringLiteral("blendex/c/"), &mark, &error));
        QVERIFY(!mark);

        // After (t0 + 1, 0): the rest of t0 + 1, t0 + 2, and over the stop.
        std::vector<TSampleRow> rows;
        QVERIFY2(reader.SamplesAfter(t0 + 1, 0, t0 + 3 * 86400, 1000, &rows, &error),
                 qPrintable(error));
        QList<QPair<qint64, int>> keys;
        for (const TSampleRow& r : rows)
            keys << qMakePair(r.Time - t0, int(r.Slot));
        QCOMPARE(keys, (QList<QPair<qint64, int>>{{1, 5}, {1, 13}, {2, 0}, {2, 5}, {2, 13}}));
        // The slice ends before the stop; the next one jumps it.
        QVERIFY(reader.SamplesAfter(t0 + 2, 13, t0 + 3 * 86400, 1000, &rows, &error));
        QCOMPARE(rows.size(), std::size_t(6));
        QCOMPARE(rows.front().Time, t0 + 2 * 86400);
        QCOMPARE(rows.back().Time, t0 + 2 * 86400 + 1);
        QCOMPARE(int(rows.back().Slot), 13);
        QVERIFY(rows.back().Alarm);
        QVERIFY(!rows.front().Alarm);
        // Read back as it went in.
        const TSampleRow w = rows[1]; // (t0 + 2 days, 5)
        const TSampleRow in = Row(t0 + 2 * 86400, 5, 2005);
        QCOMPARE(int(w.Slot), 5);
        QCOMPARE(w.Address, in.Address);
        QCOMPARE(w.RawMin, in.RawMin);
        QCOMPARE(w.RawMax, in.RawMax);
        QCOMPARE(w.Readings, in.Readings);
        QCOMPARE(w.RawSum, in.RawSum);
        QCOMPARE(w.HasSetPoint, true);
        QCOMPARE(w.SetPoint, in.SetPoint);
        QCOMPARE(w.Capacity, in.Capacity);
        QCOMPARE(w.Unit, in.Unit);
        // Up to a bound, at most a limit; the first window's alarm.
        QVERIFY(reader.SamplesAfter(t0 - 1, 23, t0 + 1, 2, &rows, &error));
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(rows[0].Time, t0);
        QCOMPARE(int(rows[0].Slot), 0);
        QVERIFY(rows[0].Alarm);
        QCOMPARE(int(rows[1].Slot), 5);
        QVERIFY(!rows[1].Alarm);
        QVERIFY(reader.SamplesAfter(t0 + 2 * 86400 + 1, 13, t0 + 3 * 86400, 1000, &rows, &error));
        QVERIFY(rows.empty());

        // Events: after the second of t0.500 come the third and t0.900.
        std::vector<TOrderedEvent> events;
        QVERIFY2(reader.EventsAfter(t0 * 1000 + 500, 1, t0 * 1000 + 1000, 100, &events, &error),
                 qPrintable(error));
        QCOMPARE(events.size(), std::size_t(2));
        QCOMPARE(events[0].Event.Detail, QStringLiteral("n=2"));
        QCOMPARE(events[0].Ordinal, 2);
        QCOMPARE(events[1].Event.Detail, QStringLiteral("n=3"));
        QCOMPARE(events[1].Ordinal, 0);
        QCOMPARE(events[1].Event.Address, qint16(101));
        QVERIFY(reader.EventsAfter(-1, 0, t0 * 1000 + 500, 2, &events, &error));
        QCOMPARE(events.size(), std::size_t(2));
        QCOMPARE(events[1].Event.Detail, QStringLiteral("n=1"));

        // The retention takes the alarm rows with their windows (the days
        // of t0 go, those two days later stay).
        o.KeepDays = 2;
        {
            TRecordStore store(o, nullptr);
            store.RunRetention();
        }
        WithDb(StorePath(), [&](QSqlDatabase& db) {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT count(*), min(time) FROM sample_alarm")));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 1);
            QCOMPARE(q.value(1).toLongLong(), t0 + 2 * 86400 + 1);
        });
    }

    void retention() {
        const qint64 today = QDate::currentDate().startOfDay().toSecsSinceEpoch();
        TRecordStoreOptions o;
        o.Path = StorePath();
        o.KeepDays = 30;
        {
            TRecordStore store(o, nullptr);
            std::vector<TSampleRow> rows;
            for (int day : {40, 31, 30, 1, 0})
                for (int slot = 0; slot < 2; ++slot)
                    rows.push_back(
                        Row(QDate::currentDate().addDays(-day).startOfDay().toSecsSinceEpoch() + 60,
                            slot, 100));
            store.AddSamples(rows);
            for (int day : {40, 30, 0}) {
                TRunEvent e;
                e.TimeMs =
                    (QDate::currentDate().addDays(-day).startOfDay().toSecsSinceEpoch() + 7200) *
                    1000;
                store.AddEvent(e);
            }
            QVERIFY(store.WaitWritten(60000));
            store.RunRetention();
        }
        TRecordReader reader;
        QString error;
        QVERIFY(reader.Open(StorePath(), &error));
        QList<qint64> days;
        QVERIFY(reader.Samples(
            0, std::numeric_limits<qint32>::max(), {},
            [&](const TRecordSample& s) {
                days << QDateTime::fromSecsSinceEpoch(s.Time).date().daysTo(QDate::currentDate());
            },
            &error));
        QCOMPARE(days, (QList<qint64>{30, 30, 1, 1, 0, 0}));
        int events = 0;
        QVERIFY(reader.Events(
            0, std::numeric_limits<qint64>::max(), [&](const TRecordEvent&) { ++events; }, &error));
        QCOMPARE(events, 2);

        // 1 MB at most: about 4 MB of rows come down to the newest.
        o.MaxMegabytes = 1;
        {
            TRecordStore store(o, nullptr);
            const qint64 start = today - 86400;
            for (int part = 0; part < 10; ++part)
                store.AddSamples(Day(start + part * 600, 600, 24));
            QVERIFY(store.WaitWritten(60000));
            store.RunRetention();
            QVERIFY(QFileInfo(StorePath()).size() <= 1024 * 1024);
        }
        TRecordReader after;
        QVERIFY(after.Open(StorePath(), &error));
        const qint64 start = today - 86400;
        qint64 newest = 0, oldest = std::numeric_limits<qint64>::max(), lastTen = 0;
        QVERIFY(after.Samples(
            0, std::numeric_limits<qint32>::max(), {},
            [&](const TRecordSample& s) {
                newest = std::max(newest, s.Time);
                oldest = std::min(oldest, s.Time);
                lastTen += s.Time >= start + 5400 && s.Time < start + 6000;
            },
            &error));
        // The oldest went (the month-old rows first), the newest stayed.
        QCOMPARE(newest, today + 60);
        QCOMPARE(lastTen, qint64(600 * 24));
        QVERIFY(oldest > start);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--crash-child")
        return CrashChild(QString::fromLocal8Bit(argv[2]));
    if (argc == 5 && QByteArray(argv[1]) == "--second-user")
        return SecondUser(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])),
                          QString::fromLocal8Bit(argv[4]));
    TestRecordsStore tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_records_store.moc"
