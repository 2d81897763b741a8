/*
 * Condenses the sample table into rows of totals and extremes over windows of fixed length, the
 * finest level from the samples and the others from the level below. Open reads back how far each
 * level got, Written tells of new samples, Step rolls up a bounded slice per level while Behind is
 * true, and Trimmed follows a deletion of old samples. They share FDone, the end of the rolled-up
 * time per level, and FLatest, the newest sample time. Until Open has succeeded, Step and Trimmed
 * do nothing and report success.
 */
#include "records/RollUp.h"

#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace blx::store {

namespace {
// MFC numbers run from 0 to 23 here; a sample with another number is neither rolled up nor
// trimmed.
constexpr int kMfcs = 24;
} // namespace

// The key in meta of a level's progress, such as "rollup 60". Open and SaveMarks must agree on it:
// a key not found leaves the level at 0, to be rolled up from the start.
QString RollUpMark(qint64 level) {
    return QStringLiteral("rollup %1").arg(level);
}

// Rounds a wanted width up to a multiple of the largest level not above it. Were the levels 10 and
// 60, 100 would become 120 and 25 would become 30. Relies on the levels being in ascending order.
qint64 RollUpBucket(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 1);
    qint64 unit = 1;
    for (qint64 level : kRollUpLevels)
        if (level <= seconds)
            unit = level;
    return (seconds + unit - 1) / unit * unit;
}

// The coarsest level whose windows fill the bucket exactly, or 0 when none does. With levels 10
// and 60, a bucket of 90 gets 10, since 60 does not divide it.
qint64 RollUpLevelFor(qint64 bucket) {
    qint64 best = 0;
    for (qint64 level : kRollUpLevels)
        if (level <= bucket && bucket % level == 0)
            best = level;
    return best;
}

bool TRollUps::Open(QSqlDatabase& db) {
    FOpen = false;
    FDone.fill(0);
    // -1 stands for no samples at all, so that ClosedEnd finds nothing to roll up.
    FLatest = -1;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS rollup(level INTEGER NOT NULL, mfc INTEGER NOT NULL, "
            "time INTEGER NOT NULL, series INTEGER NOT NULL, total INTEGER NOT NULL, readings "
            "INTEGER NOT NULL, min INTEGER NOT NULL, max INTEGER NOT NULL, last INTEGER NOT NULL, "
            "PRIMARY KEY(level, mfc, time, series)) WITHOUT ROWID")))
        return false;
    q.prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"));
    for (std::size_t i = 0; i < kRollUpLevels.size(); ++i) {
        q.bindValue(0, RollUpMark(kRollUpLevels[i]));
        if (q.exec() && q.next())
            FDone[i] = q.value(0).toLongLong();
    }
    // Along each MFC's key: no scan of the table.
    q.prepare(QStringLiteral("SELECT max(time) FROM sample WHERE mfc = ?"));
    for (int mfc = 0; mfc < kMfcs; ++mfc) {
        q.bindValue(0, mfc);
        if (q.exec() && q.next() && !q.value(0).isNull())
            FLatest = std::max(FLatest, q.value(0).toLongLong());
    }
    FOpen = true;
    return true;
}

// Takes a mark back to the start of the window that holds the time: at length 60, a mark of 600
// and a sample at 130 give 120. Everything from there on is rolled up again by later steps.
void TRollUps::Written(qint64 time) {
    FLatest = std::max(FLatest, time);
    // A window written again after it was rolled up (a clock set back, rows
    // kept through a pause) is rolled up again.
    for (std::size_t i = 0; i < kRollUpLevels.size(); ++i)
        if (time < FDone[i])
            FDone[i] = time / kRollUpLevels[i] * kRollUpLevels[i];
}

namespace {

// Where the closed windows of level i end, given how far the finer ones go.
qint64 ClosedEnd(const std::array<qint64, kRollUpLevels.size()>& done, qint64 latest,
                 std::size_t i) {
    const qint64 level = kRollUpLevels[i];
    // The window of the newest sample still counts as open: at length 60, a newest time of 125
    // closes windows up to 120.
    if (i == 0)
        return latest < 0 ? 0 : latest / level * level;
    // A coarser window closes once the finer level has passed its end, because it is summed from
    // those rows.
    return done[i - 1] / level * level;
}

} // namespace

bool TRollUps::Behind() const {
    if (!FOpen)
        return false;
    for (std::size_t i = 0; i < kRollUpLevels.size(); ++i)
        if (FDone[i] < ClosedEnd(FDone, FLatest, i))
            return true;
    return false;
}

// The earliest source time at or after `from` over all MFCs, or -1 when there is none. Asking per
// MFC lets each query seek along the key instead of scanning.
qint64 TRollUps::FirstSource(QSqlDatabase& db, std::size_t level, qint64 from) {
    QSqlQuery q(db);
    if (level == 0) {
        q.prepare(QStringLiteral(
            "SELECT time FROM sample WHERE mfc = ? AND time >= ? ORDER BY time LIMIT 1"));
    } else {
        q.prepare(QStringLiteral("SELECT time FROM rollup WHERE level = ? AND mfc = ? AND time "
                                 ">= ? ORDER BY time LIMIT 1"));
    }
    qint64 first = -1;
    for (int mfc = 0; mfc < kMfcs; ++mfc) {
        int n = 0;
        if (level > 0)
            q.bindValue(n++, kRollUpLevels[level - 1]);
        q.bindValue(n++, mfc);
        q.bindValue(n, from);
        if (q.exec() && q.next()) {
            const qint64 t = q.value(0).toLongLong();
            first = first < 0 ? t : std::min(first, t);
        }
    }
    return first;
}

// Rebuilds the windows in [from, to), for one MFC or, with a negative mfc, for all. Both ends must
// lie on window borders, or a window would be summed from part of its rows. Opens no transaction:
// the caller's covers both the delete and the insert.
bool TRollUps::Roll(QSqlDatabase& db, std::size_t level, qint64 from, qint64 to, int mfc) {
    const qint64 length = kRollUpLevels[level];
    QSqlQuery del(db);
    del.prepare(QStringLiteral(
        "DELETE FROM rollup WHERE level = ? AND mfc = ? AND time >= ? AND time < ?"));
    QSqlQuery ins(db);
    // Each series of a window on a row of its own; the finest level from
    // the samples, the others from the level below.
    if (level == 0)
        ins.prepare(QStringLiteral(
            "INSERT INTO rollup(level, mfc, time, series, total, readings, min, max, last) "
            "SELECT ?, mfc, time / ? * ?, series, sum(mean * readings), sum(readings), "
            "min(min), max(max), max(time) FROM sample WHERE mfc = ? AND time >= ? AND "
            "time < ? GROUP BY time / ?, series"));
    else
        ins.prepare(QStringLiteral(
            "INSERT INTO rollup(level, mfc, time, series, total, readings, min, max, last) "
            "SELECT ?, mfc, time / ? * ?, series, sum(total), sum(readings), min(min), "
            "max(max), max(last) FROM rollup WHERE level = ? AND mfc = ? AND time >= ? AND "
            "time < ? GROUP BY time / ?, series"));
    for (int m = mfc < 0 ? 0 : mfc; m < (mfc < 0 ? kMfcs : mfc + 1); ++m) {
        // The old rows go first; otherwise rolling a window up again would collide with its
        // primary key.
        del.bindValue(0, length);
        del.bindValue(1, m);
        del.bindValue(2, from);
        del.bindValue(3, to);
        if (!del.exec())
            return false;
        int n = 0;
        ins.bindValue(n++, length);
        ins.bindValue(n++, length);
        ins.bindValue(n++, length);
        if (level > 0)
            ins.bindValue(n++, kRollUpLevels[level - 1]);
        ins.bindValue(n++, m);
        ins.bindValue(n++, from);
        ins.bindValue(n++, to);
        ins.bindValue(n, length);
        if (!ins.exec())
            return false;
    }
    return true;
}

// Runs inside Step's transaction, so the stored marks never run ahead of the rows they vouch for.
bool TRollUps::SaveMarks(QSqlDatabase& db) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
    for (std::size_t i = 0; i < kRollUpLevels.size(); ++i) {
        q.bindValue(0, RollUpMark(kRollUpLevels[i]));
        q.bindValue(1, QString::number(FDone[i]));
        if (!q.exec())
            return false;
    }
    return true;
}

// Does at most one slice per level, finest first, so that a coarser level can already use what
// this call finished. The caller repeats it until Behind is false. On failure both the table and
// the marks are as before.
bool TRollUps::Step(QSqlDatabase& db, qint64 span) {
    if (!FOpen || !Behind())
        return true;
    const auto before = FDone;
    if (!db.transaction())
        return false;
    bool ok = true;
    for (std::size_t i = 0; i < kRollUpLevels.size() && ok; ++i) {
        const qint64 length = kRollUpLevels[i];
        const qint64 closed = ClosedEnd(FDone, FLatest, i);
        if (FDone[i] >= closed)
            continue;
        // An empty stretch (the program was not running) is stepped over.
        const qint64 first = FirstSource(db, i, FDone[i]);
        if (first < 0 || first >= closed) {
            FDone[i] = closed;
            continue;
        }
        const qint64 from = std::max(FDone[i], first / length * length);
        // A coarser level reads fewer rows for the same stretch of time.
        const qint64 slice = std::max(span * (length / kRollUpLevels[0]), length);
        // The slice is at least one window long, so the end lies beyond `from` and the mark
        // advances. At length 60, from 600 with a slice of 100 ends at 660.
        const qint64 to = std::min(closed, (from + slice) / length * length);
        ok = Roll(db, i, from, to, -1);
        FDone[i] = to;
    }
    ok = ok && SaveMarks(db);
    if (!ok || !db.commit()) {
        db.rollback();
        FDone = before;
        return false;
    }
    return true;
}

// Meant to follow a deletion of the oldest samples. Levels go from fine to coarse, since a coarser
// border window is summed again from finer rows that must already be corrected.
bool TRollUps::Trimmed(QSqlDatabase& db) {
    if (!FOpen)
        return true;
    if (!db.transaction())
        return false;
    QSqlQuery oldest(db);
    oldest.prepare(QStringLiteral("SELECT time FROM sample WHERE mfc = ? ORDER BY time LIMIT 1"));
    QSqlQuery del(db);
    del.prepare(QStringLiteral("DELETE FROM rollup WHERE level = ? AND mfc = ? AND time < ?"));
    bool ok = true;
    for (int mfc = 0; mfc < kMfcs && ok; ++mfc) {
        oldest.bindValue(0, mfc);
        const bool any = oldest.exec() && oldest.next();
        const qint64 first = any ? oldest.value(0).toLongLong() : -1;
        oldest.finish();
        for (std::size_t i = 0; i < kRollUpLevels.size() && ok; ++i) {
            const qint64 length = kRollUpLevels[i];
            // With the oldest sample at 130 and length 60, rows before 120 go and the window at
            // 120 is summed again, if it had been rolled up. An MFC with no samples left loses its
            // rows up to the level's mark.
            const qint64 cut = any ? first / length * length : FDone[i];
            del.bindValue(0, length);
            del.bindValue(1, mfc);
            del.bindValue(2, cut);
            ok = del.exec();
            // The window that kept only some of its samples.
            if (ok && any && first != cut && cut + length <= FDone[i])
                ok = Roll(db, i, cut, cut + length, mfc);
        }
    }
    if (!ok || !db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}

} // namespace blx::store
