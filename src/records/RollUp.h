#pragma once
// Roll-ups of the samples: per MFC, windows of 1 min, 15 min and 4 h with
// the sum of the windows' means, their readings, the lowest and the highest
// reading, so that a trend over days reads a few thousand rows per MFC
// instead of a million.
//
//   rollup(level, mfc, time, series, total, readings, min, max, last),
//          key (level, mfc, time, series), without rowid
//
// level is the window's length in seconds, time its start (a multiple of
// it). A window holds one row per series its samples were taken against
// (a set point changed within it: two rows), so that every row turns into
// flows by one capacity. total is the sum of mean x readings of the samples
// (mean in hundredths of a register step, as the samples keep it), min and
// max raw values, last the time of the latest sample in the row.
//
// The writer thread rolls windows up once they are closed (a later sample
// exists), the 1-min level from the samples and each coarser one from the
// level below, and notes in the meta table how far each level is rolled
// ("rollup 60" = time up to which the 1-min level is complete). A store made
// before roll-ups existed is rolled up the same way, a slice at a time. A
// reader takes the roll-up rows before that mark and the finer rows after.

#include <QSqlDatabase>
#include <QString>

#include <array>

namespace blx::store {

constexpr std::array<qint64, 3> kRollUpLevels = {60, 900, 4 * 3600};

// The meta key holding how far `level` is rolled up.
QString RollUpMark(qint64 level);

// The length of the buckets to ask for when `seconds` a bucket at least are
// wanted: rounded up to a multiple of the coarsest level not longer than
// `seconds`, so that its rows fill buckets wholly (at least 1).
qint64 RollUpBucket(qint64 seconds);

// The coarsest level whose windows fit `bucket` wholly; 0: the samples.
qint64 RollUpLevelFor(qint64 bucket);

// Keeps the roll-ups of one store; used by the writer thread only.
class TRollUps {
public:
    // Makes the table when missing and reads the marks. False when the
    // statements fail (the store's own writes will fail the same way).
    bool Open(QSqlDatabase& db);
    void Close() { FOpen = false; }
    // A sample row of window `time` was written.
    void Written(qint64 time);
    // Whether some closed window is not rolled up yet.
    bool Behind() const;
    // Rolls up the next slice of closed windows (of every level) in one
    // transaction: at most `span` seconds of samples. False on a fault.
    bool Step(QSqlDatabase& db, qint64 span = 6 * 3600);
    // After samples were deleted: the windows that lost all their samples go,
    // the window that lost some is rolled up again.
    bool Trimmed(QSqlDatabase& db);

private:
    // Rolls [from, to) of `level` for one MFC (all when mfc < 0) anew.
    bool Roll(QSqlDatabase& db, std::size_t level, qint64 from, qint64 to, int mfc);
    // The first time >= `from` of the rows a level is made of (samples for
    // the finest); none: -1.
    qint64 FirstSource(QSqlDatabase& db, std::size_t level, qint64 from);
    bool SaveMarks(QSqlDatabase& db);

    bool FOpen = false;
    // Per level: windows before this are rolled up (0: none yet).
    std::array<qint64, kRollUpLevels.size()> FDone{};
    // The latest sample window written; -1 none.
    qint64 FLatest = -1;
};

} // namespace blx::store
