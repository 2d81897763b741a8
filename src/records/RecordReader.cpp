/*
 * Reads the run records from one SQLite store over a read-only connection and hands them on as
 * samples, events, health rows, trend points or batches after a publishing mark. Open has to
 * succeed first: it checks file and schema, opens the connection the queries share and fills
 * FSeries. Sample rows carry a series id, which SeriesOf looks up in that cache; Samples and
 * SamplesAfter reload it when the writer has added a series. Samples, Events and Health still
 * return true after a damaged page, which NoteDamage keeps in FDamage; other errors give false and
 * a text built by Fail.
 */
#include "records/RecordReader.h"

#include "records/StoreFormat.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <sqlite3.h>

namespace blx {

namespace {
// Makes the connection name of each reader unique, since Qt replaces a connection when another is
// added under the same name. Atomic, so that readers may be created on several threads.
std::atomic<int> gReaderSerial{0};
// Seconds of samples read in one transaction: at most 86 400 rows of the
// full rig at one a second.
constexpr qint64 kSliceSeconds = 3600;
// Events read in one transaction.
constexpr int kEventBatch = 10000;
} // namespace

// Picks the connection name and no more; the connection itself is made in Open.
TRecordReader::TRecordReader()
    : FConnection(QStringLiteral("blendex-records-reader-%1").arg(++gReaderSerial)) {}

// Without a connection, when Open refused the file beforehand, there is nothing to remove.
TRecordReader::~TRecordReader() {
    if (FDb) {
        FDb->close();
        // The QSqlDatabase object has to go before removeDatabase, as Qt regards the connection as
        // still in use while a copy of it exists.
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
}

// Both values go into one arg call, so a "%2" that happens to be in the path is not taken for a
// placeholder.
QString TRecordReader::Fail(const QString& what) const {
    return QStringLiteral("%1: %2").arg(FPath, what);
}

// Tells damage from other errors and records it. The low byte is the primary SQLite code, so
// extended codes count too: 267 & 0xFF is 11. An error without a numeric code is not taken for
// damage.
bool TRecordReader::NoteDamage(const QSqlError& e) {
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok) & 0xFF;
    // SQLITE_CORRUPT, SQLITE_NOTADB: a damaged page.
    if (!ok || (code != 11 && code != 26))
        return false;
    // The first damage met is kept; later ones do not overwrite its text.
    if (FDamage.isEmpty())
        FDamage = Fail(QStringLiteral("the store is damaged (%1)").arg(e.databaseText()));
    return true;
}

// True means that the check came to a result, not that the store is sound: the findings are in
// problems, which gains nothing when SQLite answers "ok". Damage that stops the check is itself a
// finding; another error, such as a lock, gives false.
bool TRecordReader::Check(QStringList& problems, QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("PRAGMA quick_check"))) {
        if (NoteDamage(q.lastError())) {
            problems << q.lastError().databaseText();
            return true;
        }
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next())
        if (const QString line = q.value(0).toString(); line != QLatin1String("ok"))
            problems << line;
    // next() returns false at the end of the rows and on an error alike, so the error has to be
    // looked at after the loop.
    if (q.lastError().isValid()) {
        if (!NoteDamage(q.lastError())) {
            *error = Fail(q.lastError().databaseText());
            return false;
        }
        problems << q.lastError().databaseText();
    }
    return true;
}

// The checks on the file come before the connection, so a path that is missing or no store is
// turned down with a clear reason and not opened by SQLite. After a failure later on, the
// connection stays in FDb until the destructor removes it.
bool TRecordReader::Open(const QString& path, QString* error, bool unchanging) {
    FPath = path;
    if (const QString unsafe = store::UnsafeFile(path); !unsafe.isEmpty()) {
        *error = Fail(unsafe);
        return false;
    }
    QString reason;
    const store::TFileKind kind = store::ProbeFile(path, &reason);
    if (kind == store::TFileKind::Missing) {
        *error = Fail(QStringLiteral("no such file"));
        return false;
    }
    if (kind == store::TFileKind::Unreadable || kind == store::TFileKind::NotRegular) {
        *error = Fail(reason);
        return false;
    }
    if (kind != store::TFileKind::Store) {
        *error = Fail(QStringLiteral("not a store of Blendex (%1)").arg(store::KindText(kind)));
        return false;
    }
    FDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnection);
    // With immutable=1 SQLite neither locks the file nor looks for changes, so this is for files
    // that nobody writes meanwhile. The path is percent-encoded except for its slashes; otherwise
    // a "?" or "#" in a file name would end the path within the URI.
    if (unchanging) {
        // SQLite's immutable file: no lock, no log, no shared-memory index.
        FDb->setDatabaseName(QStringLiteral("file:%1?immutable=1")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))));
        // Without QSQLITE_OPEN_URI the whole "file:" text would be taken as a plain file name.
        FDb->setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    } else {
        // The writer may be at work on this file, so a query waits up to 5000 ms for a lock before
        // it fails as busy.
        FDb->setDatabaseName(path);
        FDb->setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!FDb->open()) {
        *error = Fail(FDb->lastError().databaseText());
        return false;
    }
    // SQLite reads the file at the first query and not on opening, so a lock or a damaged header
    // shows here.
    QSqlQuery q(*FDb);
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'")) || !q.next()) {
        // An invalid error here means that the query ran and found no row, so the table exists but
        // has no schema entry.
        const QSqlError e = q.lastError();
        bool ok = false;
        const int code = e.nativeErrorCode().toInt(&ok) & 0xFF;
        // Only a file without the table is no store; SQLITE_ERROR is "no
        // such table". Anything else is said as it is.
        if (!e.isValid() || (ok && code == 1))
            *error = Fail(QStringLiteral("not a store of Blendex (%1)")
                              .arg(e.isValid() ? e.databaseText() : QStringLiteral("no schema")));
        else if (ok && (code == 5 || code == 6))
            *error = Fail(QStringLiteral("the store is locked by another program (%1)")
                              .arg(e.databaseText()));
        else if (ok && (code == 11 || code == 26))
            *error = Fail(QStringLiteral("the store is damaged (%1)").arg(e.databaseText()));
        else
            *error = Fail(QStringLiteral("the store cannot be read (%1)").arg(e.databaseText()));
        return false;
    }
    // The version has to match exactly; older and newer stores are both refused.
    if (q.value(0).toString() != QString::number(store::kSchemaVersion)) {
        *error = Fail(QStringLiteral("a store of another version (%1)").arg(q.value(0).toString()));
        return false;
    }
    // Ends the statement, which would otherwise keep its read of the store open.
    q.finish();
    return LoadSeries(error);
}

// Adds or overwrites entries by id and removes none. Samples hands out pointers into FSeries, so
// the container has to keep its entries in place while others are added.
bool TRecordReader::LoadSeries(QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral(
            "SELECT id, bed, part, address, set_point, capacity, unit FROM series"))) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        TRecordSeries s;
        s.Bed = q.value(1).toInt();
        s.Part = q.value(2).toInt();
        s.Address = q.value(3).toInt();
        // NULL leaves SetPoint empty, which keeps "no set point" apart from a set point of 0.
        if (!q.value(4).isNull())
            s.SetPoint = q.value(4).toDouble();
        s.Capacity = q.value(5).toDouble();
        s.Unit = q.value(6).toInt();
        FSeries[id] = s;
    }
    return true;
}

// Null for an id that is not in the cache; the callers decide whether to reload or to go on with
// defaults.
const TRecordSeries* TRecordReader::SeriesOf(qint64 id) const {
    const auto it = FSeries.find(id);
    return it != FSeries.end() ? &it->second : nullptr;
}

// Hands on the windows with from <= time < to, ordered by time, then bed, then part. Empty beds
// means all of them. A damaged page ends the walk of that MFC alone: the others go on and the
// result is still true, so a caller has to look at the noted damage to know that rows may be
// lacking.
bool TRecordReader::Samples(qint64 from, qint64 to, const std::vector<int>& beds,
                            const std::function<void(const TRecordSample&)>& row, QString* error) {
    // In slices of time, each read in a transaction of its own and handed
    // on only once that has ended: a reader that is slow to take the rows
    // (a pipe into a pager left open) never holds a snapshot, so the
    // writer's checkpoints go through and the write-ahead log stays small.
    // Within a slice, one walk per MFC along the table's key, merged by
    // time: no sort, and no look at the days outside the range.
    std::vector<int> mfcs;
    for (int slot = 0; slot < 24; ++slot) {
        const int bed = store::BedOfSlot(slot);
        if (beds.empty() || std::find(beds.begin(), beds.end(), bed) != beds.end())
            mfcs.push_back(slot);
    }
    // Both statements are prepared once and bound anew for each MFC and slice.
    QSqlQuery first(*FDb), rows(*FDb);
    first.setForwardOnly(true);
    rows.setForwardOnly(true);
    first.prepare(QStringLiteral(
        "SELECT time FROM sample WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time LIMIT 1"));
    rows.prepare(QStringLiteral("SELECT time, series, mean, min, max, readings FROM sample "
                                "WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time"));
    // The rows of one MFC in the current slice, and in Next how far the merge has taken them.
    struct TRun {
        std::vector<TRecordSample> Rows;
        std::size_t Next = 0;
        int Order = 0; // bed, then dilution before flow
    };
    // runs, mfcs and damaged share one index. The runs live across slices, so their buffers are
    // used again.
    std::vector<TRun> runs(mfcs.size());
    // Stands in for a series that cannot be found, so row gets a usable pointer; being static, it
    // outlives the call.
    static const TRecordSeries kUnknown{};
    // An SQL error other than a damaged page ends the walk.
    auto failed = [&](const QSqlQuery& q) {
        // False stands for "no error" and for "damaged page" alike, so the callers look at
        // lastError once more to tell the two apart. On true the transaction has already been
        // rolled back.
        if (!q.lastError().isValid() || NoteDamage(q.lastError()))
            return false;
        *error = Fail(q.lastError().databaseText());
        FDb->rollback();
        return true;
    };
    // Once set, the MFC is left out of the later slices, which would otherwise run into the same
    // page again.
    std::vector<bool> damaged(mfcs.size(), false);
    for (qint64 at = from; at < to;) {
        if (!FDb->transaction()) {
            *error = Fail(FDb->lastError().databaseText());
            return false;
        }
        // The slice starts at the first row met.
        std::optional<qint64> start;
        // Finds the earliest window of any MFC from at onwards, so a pause of days costs one short
        // look per MFC and not one empty slice per hour.
        for (std::size_t i = 0; i < mfcs.size(); ++i) {
            if (damaged[i])
                continue;
            first.bindValue(0, mfcs[i]);
            first.bindValue(1, at);
            first.bindValue(2, to);
            if (first.exec() && first.next()) {
                const qint64 t = first.value(0).toLongLong();
                start = start ? std::min(*start, t) : t;
            } else if (failed(first)) {
                return false;
            } else if (first.lastError().isValid()) {
                damaged[i] = true;
            }
            first.finish();
        }
        // No MFC has a window left before to.
        if (!start) {
            FDb->commit();
            break;
        }
        // Cuts the last slice at to. From 10000 with to at 20000 the slice ends at 13600; with to
        // at 12000 it ends at 12000. Comparing before adding keeps the sum below to, so it cannot
        // overflow.
        const qint64 end = *start < to - kSliceSeconds ? *start + kSliceSeconds : to;
        // One reload per slice is enough: within the transaction a second look would see the same
        // snapshot.
        bool reloaded = false;
        for (std::size_t i = 0; i < mfcs.size(); ++i) {
            TRun& run = runs[i];
            run.Rows.clear();
            run.Next = 0;
            // Sorts windows of the same second: with parts 0 and 1, bed 3 gets 6 and 7, and bed 4
            // follows with 8 and 9.
            run.Order = store::BedOfSlot(mfcs[i]) * 2 + store::PartOfSlot(mfcs[i]);
            if (damaged[i])
                continue;
            rows.bindValue(0, mfcs[i]);
            rows.bindValue(1, *start);
            rows.bindValue(2, end);
            if (!rows.exec()) {
                if (failed(rows))
                    return false;
                damaged[i] = true;
                continue;
            }
            TRecordSample s;
            s.Slot = mfcs[i];
            qint64 seriesId = 0;
            while (rows.next()) {
                s.Time = rows.value(0).toLongLong();
                const qint64 series = rows.value(1).toLongLong();
                // Neighbouring rows tend to share a series, so the lookup is made when the id
                // changes. The test for a null Series covers the first row, when seriesId is still
                // its initial 0.
                if (!s.Series || series != seriesId) {
                    const TRecordSeries* known = SeriesOf(series);
                    // A series the writer made since the last look.
                    if (!known && !reloaded) {
                        // Set before the attempt, so a reload that fails is not repeated for each
                        // row; the rows then go out with kUnknown.
                        reloaded = true;
                        QString ignored;
                        LoadSeries(&ignored);
                        known = SeriesOf(series);
                    }
                    s.Series = known ? known : &kUnknown;
                    seriesId = series;
                }
                s.MeanCenti = rows.value(2).toLongLong();
                s.RawMin = rows.value(3).toInt();
                s.RawMax = rows.value(4).toInt();
                s.Readings = rows.value(5).toLongLong();
                run.Rows.push_back(s);
            }
            if (failed(rows))
                return false;
            // The rows read before the damaged page stay in the run and are handed on.
            if (rows.lastError().isValid())
                damaged[i] = true;
            // A statement left open would hold the snapshot beyond the commit.
            rows.finish();
        }
        FDb->commit();
        // Merges the runs, each already sorted by time, by taking the least head again and again.
        // Heads at times 100, 100 and 101 with orders 7, 4 and 2 go out as order 4, then 7, then
        // 2, if no run has another row in between.
        for (;;) {
            TRun* next = nullptr;
            for (TRun& r : runs)
                if (r.Next < r.Rows.size()) {
                    const TRecordSample& h = r.Rows[r.Next];
                    if (!next || h.Time < next->Rows[next->Next].Time ||
                        (h.Time == next->Rows[next->Next].Time && r.Order < next->Order))
                        next = &r;
                }
            if (!next)
                break;
            row(next->Rows[next->Next++]);
        }
        // The slice did not include end, so going on from there neither repeats nor loses a
        // window.
        at = end;
    }
    return true;
}

// Hands on the events in order of id, which need not be the order of time. After a damaged page
// the events read so far are still handed on and the result is true.
bool TRecordReader::Events(qint64 fromMs, qint64 toMs,
                           const std::function<void(const TRecordEvent&)>& row, QString* error) {
    // In batches, each read in a transaction of its own and handed on once
    // that has ended (see Samples).
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, time, kind, bed, part, address, detail FROM event "
                             "WHERE time >= ? AND time < ? AND id > ? ORDER BY id LIMIT ?"));
    std::vector<TRecordEvent> batch;
    // Below the ids in use, so the first batch starts at the beginning; after that, last is the id
    // from which the next batch goes on.
    qint64 last = std::numeric_limits<qint64>::min();
    for (;;) {
        if (!FDb->transaction()) {
            *error = Fail(FDb->lastError().databaseText());
            return false;
        }
        batch.clear();
        q.bindValue(0, fromMs);
        q.bindValue(1, toMs);
        q.bindValue(2, last);
        q.bindValue(3, kEventBatch);
        bool damaged = false;
        if (q.exec()) {
            TRecordEvent e;
            while (q.next()) {
                last = q.value(0).toLongLong();
                e.TimeMs = q.value(1).toLongLong();
                e.Kind = q.value(2).toInt();
                // NULL columns become 0 for the bed and -1 for part and address, where 0 could be
                // a real value.
                e.Bed = q.value(3).isNull() ? 0 : q.value(3).toInt();
                e.Part = q.value(4).isNull() ? -1 : q.value(4).toInt();
                e.Address = q.value(5).isNull() ? -1 : q.value(5).toInt();
                e.Detail = q.value(6).toString();
                batch.push_back(e);
            }
        }
        // Covers a failed exec as well as an error in the middle of the rows.
        if (q.lastError().isValid()) {
            if (!NoteDamage(q.lastError())) {
                *error = Fail(q.lastError().databaseText());
                FDb->rollback();
                return false;
            }
            damaged = true;
        }
        q.finish();
        FDb->commit();
        for (const TRecordEvent& e : batch)
            row(e);
        // A short batch is the last one. With exactly 20000 events the first two batches are full,
        // and a third, empty one ends the loop.
        if (damaged || batch.size() < std::size_t(kEventBatch))
            return true;
    }
}

// Appends the rows of the latest run without clearing the vector. Sorting by mfc % 12 puts slots
// twelve apart side by side: 0, 12, 1, 13. With an empty table max(run) is NULL, which matches
// nothing, so no row is added and the result is true.
bool TRecordReader::Health(std::vector<TRecordHealth>& rows, QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral(
            "SELECT mfc, address, ok, no_reply, bad_crc, exception, other, retries, last_us, "
            "mean_us, last_error, last_error_time, exception_codes FROM health "
            "WHERE run = (SELECT max(run) FROM health) ORDER BY mfc % 12, mfc"))) {
        if (NoteDamage(q.lastError()))
            return true;
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        TRecordHealth h;
        const int slot = q.value(0).toInt();
        h.Bed = store::BedOfSlot(slot);
        h.Part = store::PartOfSlot(slot);
        h.Address = q.value(1).toInt();
        h.Ok = q.value(2).toLongLong();
        h.NoReply = q.value(3).toLongLong();
        h.BadCrc = q.value(4).toLongLong();
        h.Exception = q.value(5).toLongLong();
        h.Other = q.value(6).toLongLong();
        h.Retries = q.value(7).toLongLong();
        h.LastMicros = q.value(8).toLongLong();
        h.MeanMicros = q.value(9).toLongLong();
        h.LastError = q.value(10).toString();
        h.LastErrorMs = q.value(11).toLongLong();
        h.ExceptionCodes = q.value(12).toString();
        rows.push_back(h);
    }
    if (q.lastError().isValid() && !NoteDamage(q.lastError())) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    return true;
}

// Takes the capacity from the series of the newest window of each MFC. An entry stays empty when
// the MFC has no window, when its capacity is not above zero or when its query meets a damaged
// page.
bool TRecordReader::LastCapacities(std::array<std::optional<double>, kMfcCount>& capacities,
                                   QString* error) {
    // One short look per MFC along the sample table's key (mfc, time).
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT s.capacity FROM sample m JOIN series s ON s.id = m.series "
                             "WHERE m.mfc = ? ORDER BY m.time DESC LIMIT 1"));
    for (int slot = 0; slot < kMfcCount; ++slot) {
        capacities[slot].reset();
        q.bindValue(0, slot);
        if (!q.exec()) {
            if (NoteDamage(q.lastError()))
                continue;
            *error = Fail(q.lastError().databaseText());
            return false;
        }
        if (q.next() && q.value(0).toDouble() > 0.0)
            capacities[slot] = q.value(0).toDouble();
        q.finish();
    }
    return true;
}

// The newest window of all MFCs, or 0 when there is none. An MFC whose query meets a damaged page
// is passed over.
bool TRecordReader::LastSampleTime(qint64& seconds, QString* error) {
    // Along the key (mfc, time), one MFC at a time: no scan of the table.
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT max(time) FROM sample WHERE mfc = ?"));
    seconds = 0;
    for (int slot = 0; slot < kMfcCount; ++slot) {
        q.bindValue(0, slot);
        if (!q.exec()) {
            if (NoteDamage(q.lastError()))
                continue;
            *error = Fail(q.lastError().databaseText());
            return false;
        }
        // max() yields a row even without any window; its value is then NULL.
        if (q.next() && !q.value(0).isNull())
            seconds = std::max(seconds, q.value(0).toLongLong());
        q.finish();
    }
    return true;
}

// Appends one point for each step that has windows; steps without any leave a gap. When SQLite
// reports an error halfway, the result is false but the points made so far stay in the vector.
bool TRecordReader::Trend(int bed, int part, qint64 from, qint64 to,
                          std::vector<TTrendPoint>& points, QString* error, qint64 stepSeconds) {
    // Straight through SQLite's own interface, on the connection's handle
    // and so inside its snapshot: a day of windows is tens of thousands of
    // rows, and a QVariant per value would cost more than SQLite's scan.
    const QVariant handle = FDb->driver()->handle();
    // The handle is a QVariant holding a driver's own pointer type, so the type name is compared
    // before the cast.
    sqlite3* db = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                      ? *static_cast<sqlite3* const*>(handle.constData())
                      : nullptr;
    sqlite3_stmt* st = nullptr;
    if (!db || sqlite3_prepare_v2(db,
                                  "SELECT time, series, mean, min, max FROM sample "
                                  "WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time",
                                  -1, &st, nullptr) != SQLITE_OK) {
        *error = Fail(db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no SQLite"));
        // Finalizing a null statement does nothing, so this also fits the case without a handle.
        sqlite3_finalize(st);
        return false;
    }
    // SQLite counts bound parameters from 1, unlike bindValue above, but result columns from 0.
    sqlite3_bind_int(st, 1, store::SlotOf(bed, part));
    sqlite3_bind_int64(st, 2, from);
    sqlite3_bind_int64(st, 3, to);
    // At least 1, since time is divided by it below.
    const qint64 step = std::max<qint64>(1, stepSeconds);
    int rc;
    // A point per step: its windows' mean, least minimum, greatest maximum.
    qint64 at = std::numeric_limits<qint64>::min();
    double sum = 0, lo = 0, hi = 0;
    qint64 n = 0;
    // Closes the current step. The mean gives each window the same weight, however many readings
    // it has. lo and hi are not reset here, as the next step sets them from its first window.
    auto flush = [&] {
        if (n > 0)
            points.push_back(TTrendPoint{at, static_cast<float>(sum / double(n)),
                                         static_cast<float>(lo), static_cast<float>(hi)});
        n = 0;
        sum = 0;
    };
    qint64 lastSeries = 0;
    double cap = 0.0;
    bool known = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const qint64 time = sqlite3_column_int64(st, 0);
        const qint64 series = sqlite3_column_int64(st, 1);
        // The capacity is looked up when the series changes; known forces the lookup for the first
        // row, whatever its id.
        if (!known || series != lastSeries) {
            const TRecordSeries* s = SeriesOf(series);
            cap = s ? s->Capacity : 0.0;
            lastSeries = series;
            known = true;
        }
        const double mean =
            store::Flow(double(sqlite3_column_int64(st, 2)) / store::kMeanScale, cap);
        const double mn = store::Flow(sqlite3_column_int(st, 3), cap);
        const double mx = store::Flow(sqlite3_column_int(st, 4), cap);
        // Rounds down to a multiple of step, for negative times too: with step 60, 125 gives 120
        // and -5 gives -60, where plain % would leave -5 at 0.
        const qint64 slot = time - ((time % step) + step) % step;
        // The rows come in order of time, so a step that has been left does not come back and gets
        // a single point.
        if (slot != at || n == 0) {
            flush();
            at = slot;
            lo = mn;
            hi = mx;
        }
        sum += mean;
        lo = std::min(lo, mn);
        hi = std::max(hi, mx);
        ++n;
    }
    // The last step has no following window to close it.
    flush();
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        *error = Fail(QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    }
    return true;
}

// --------------------------------------------------------- publishing

namespace {
// SQLITE_ERROR: for a table, "no such table".
bool NoSuchTable(const QSqlError& e) {
    // Code 1 also stands for other SQL errors, such as a missing column, so the text has to
    // confirm it.
    bool ok = false;
    return (e.nativeErrorCode().toInt(&ok) & 0xFF) == 1 && ok &&
           e.databaseText().contains(QLatin1String("no such table"));
}
} // namespace

// True with an empty mark means that nothing has been published for this target yet. The target is
// bound after prepare has succeeded, within the same condition, so both failures share one branch.
bool TRecordReader::PublishMark(const QString& target, std::optional<TPublishMark>* mark,
                                QString* error) {
    mark->reset();
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    // A missing table shows when the statement is prepared.
    if (!q.prepare(QStringLiteral("SELECT sample_time, sample_mfc, event_time, event_ordinal "
                                  "FROM published WHERE target = ?")) ||
        (q.addBindValue(target), !q.exec())) {
        // A store that no writer of marks has opened yet has none.
        if (NoSuchTable(q.lastError()))
            return true;
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    if (q.next()) {
        TPublishMark m;
        m.SampleTime = q.value(0).toLongLong();
        m.SampleSlot = q.value(1).toInt();
        m.EventMs = q.value(2).toLongLong();
        m.EventOrdinal = q.value(3).toInt();
        *mark = m;
    }
    return true;
}

// Gives up to limit windows after the position (afterTime, afterSlot), up to and including
// untilTime, ordered by time and slot. Reading stops at the first slice that has rows, so fewer
// than limit does not mean the end; the caller goes on from the last row. A damaged page counts as
// an error here and gives false.
bool TRecordReader::SamplesAfter(qint64 afterTime, int afterSlot, qint64 untilTime, int limit,
                                 std::vector<TSampleRow>* rows, QString* error) {
    rows->clear();
    if (untilTime < afterTime || limit <= 0)
        return true;
    // A slice of time that holds about `limit` windows of the full rig, one
    // walk per MFC along the key; an empty slice jumps to the next window
    // there is (acquisition may have been stopped for days).
    const qint64 span = std::max<qint64>(1, limit / kMfcCount);
    QSqlQuery q(*FDb), next(*FDb);
    q.setForwardOnly(true);
    next.setForwardOnly(true);
    if (!q.prepare(QStringLiteral(
            "SELECT time, series, mean, min, max, readings, EXISTS(SELECT 1 FROM sample_alarm a "
            "WHERE a.mfc = s.mfc AND a.time = s.time) FROM sample s WHERE mfc = ? AND time >= ? "
            "AND time <= ? ORDER BY time")) ||
        !next.prepare(QStringLiteral("SELECT min(time) FROM sample WHERE mfc = ? AND time > ?"))) {
        *error = Fail(q.lastError().isValid() ? q.lastError().databaseText()
                                              : next.lastError().databaseText());
        return false;
    }
    // Starts at afterTime itself, since higher slots of that second may still be due.
    qint64 from = afterTime;
    // At most one reload in the whole call.
    bool reloaded = false;
    while (rows->empty() && from <= untilTime) {
        const qint64 to = std::min(untilTime, from + span);
        for (int slot = 0; slot < kMfcCount; ++slot) {
            q.bindValue(0, slot);
            q.bindValue(1, from);
            q.bindValue(2, to);
            if (!q.exec()) {
                *error = Fail(q.lastError().databaseText());
                return false;
            }
            while (q.next()) {
                const qint64 time = q.value(0).toLongLong();
                // After position (100, 5), slot 5 at 100 is passed over, while slot 6 at 100 and
                // slot 0 at 101 are taken.
                if (time < afterTime || (time == afterTime && slot <= afterSlot))
                    continue;
                const qint64 seriesId = q.value(1).toLongLong();
                const TRecordSeries* series = SeriesOf(seriesId);
                if (!series && !reloaded) {
                    // Made by the writer since the series were read.
                    reloaded = true;
                    if (!LoadSeries(error))
                        return false;
                    series = SeriesOf(seriesId);
                }
                TSampleRow r;
                r.Time = time;
                r.Slot = static_cast<quint8>(slot);
                r.Readings = static_cast<quint32>(q.value(5).toLongLong());
                // The store holds the scaled mean and not the sum, so the sum is worked out from
                // mean and count and rounded to a whole number.
                r.RawSum = static_cast<quint64>(
                    std::llround(q.value(2).toDouble() * r.Readings / double(store::kMeanScale)));
                r.RawMin = static_cast<quint16>(q.value(3).toInt());
                r.RawMax = static_cast<quint16>(q.value(4).toInt());
                r.Alarm = q.value(6).toBool();
                // With an unknown series the row still goes out, with these fields at their
                // defaults.
                if (series) {
                    r.Address = static_cast<quint8>(series->Address);
                    r.HasSetPoint = series->SetPoint.has_value();
                    r.SetPoint = static_cast<float>(series->SetPoint.value_or(0.0));
                    r.Capacity = static_cast<float>(series->Capacity);
                    r.Unit = static_cast<qint16>(series->Unit);
                }
                rows->push_back(r);
            }
        }
        if (!rows->empty() || to >= untilTime)
            break;
        // Nothing in the slice: on from the next window of any MFC.
        qint64 nextTime = untilTime + 1;
        // The slice included to, so the search is for times after it. If no MFC has a later
        // window, nextTime stays at untilTime + 1 and ends the loop.
        for (int slot = 0; slot < kMfcCount; ++slot) {
            next.bindValue(0, slot);
            next.bindValue(1, to);
            if (!next.exec()) {
                *error = Fail(next.lastError().databaseText());
                return false;
            }
            if (next.next() && !next.value(0).isNull())
                nextTime = std::min(nextTime, next.value(0).toLongLong());
        }
        from = nextTime;
    }
    // The rows were gathered MFC by MFC, so they have to be sorted before the cut. Cutting first
    // could drop early windows of the last slots, and a caller going on from the last row would
    // miss them.
    std::sort(rows->begin(), rows->end(), [](const TSampleRow& a, const TSampleRow& b) {
        return a.Time != b.Time ? a.Time < b.Time : a.Slot < b.Slot;
    });
    if (rows->size() > static_cast<std::size_t>(limit))
        rows->resize(static_cast<std::size_t>(limit));
    return true;
}

// Gives up to limit events after the position (afterMs, afterOrdinal), untilMs included. The
// ordinal is the place of an event among those of the same millisecond in order of id, counted
// from 0, so it has to be counted from the first event of afterMs.
bool TRecordReader::EventsAfter(qint64 afterMs, int afterOrdinal, qint64 untilMs, int limit,
                                std::vector<TOrderedEvent>* events, QString* error) {
    events->clear();
    if (untilMs < afterMs || limit <= 0)
        return true;
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT time, kind, bed, part, address, detail FROM event WHERE "
                             "time >= ? AND time <= ? ORDER BY time, id LIMIT ?"));
    q.addBindValue(afterMs);
    q.addBindValue(untilMs);
    // Leaves room for the events that are passed over: with limit 10 and afterOrdinal 2, 13 rows
    // are asked for, of which up to 3 are skipped. The sum is made in 64 bits, so a large limit
    // does not overflow.
    q.addBindValue(static_cast<qint64>(limit) + std::max(0, afterOrdinal) + 1);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    qint64 lastMs = std::numeric_limits<qint64>::min();
    int ordinal = 0;
    while (q.next() && events->size() < static_cast<std::size_t>(limit)) {
        const qint64 time = q.value(0).toLongLong();
        // Times 500, 500, 501 get the ordinals 0, 1, 0.
        ordinal = time == lastMs ? ordinal + 1 : 0;
        lastMs = time;
        // Skipped after counting, so the events that follow keep their right ordinals: after (500,
        // 0) the next one is (500, 1).
        if (time == afterMs && ordinal <= afterOrdinal)
            continue;
        TOrderedEvent e;
        e.Ordinal = ordinal;
        e.Event.TimeMs = time;
        e.Event.Kind = static_cast<TEventKind>(q.value(1).toInt());
        e.Event.Bed = static_cast<qint8>(q.value(2).isNull() ? 0 : q.value(2).toInt());
        e.Event.Part = static_cast<qint8>(q.value(3).isNull() ? -1 : q.value(3).toInt());
        e.Event.Address = static_cast<qint16>(q.value(4).isNull() ? -1 : q.value(4).toInt());
        e.Event.Detail = q.value(5).toString();
        events->push_back(std::move(e));
    }
    return true;
}

} // namespace blx
