/*
 * Reads a store through a read-only SQLite connection and turns its compact rows into what a trend
 * draws: flows gathered into time buckets, alarm bands and events. Open has to succeed first; it
 * checks the file, connects and loads the series table, whose capacities Buckets needs to convert
 * raw values. Buckets covers its range with roll-ups as far as they fit and samples for the rest,
 * carrying one running sum across them. The query methods append to the caller's vector and return
 * false with an error text when the connection is not open or a statement fails.
 */
#include "records/TrendSource.h"

#include "domain/records/RecordTypes.h"
#include "records/RollUp.h"
#include "records/StoreFormat.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

namespace blx {

namespace {
// Qt shares connection names across the whole process, so each source takes its own number:
// blendex-trends-1, blendex-trends-2 and so on.
std::atomic<int> gTrendSerial{0};
} // namespace

TTrendSource::TTrendSource()
    : FConnection(QStringLiteral("blendex-trends-%1").arg(++gTrendSerial)) {}

TTrendSource::~TTrendSource() {
    if (FDb) {
        FDb->close();
        // The handle is let go before removeDatabase, since Qt warns of a connection still in use
        // while a copy of it is alive.
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
}

QString TTrendSource::Fail(const QString& what) const {
    return QStringLiteral("%1: %2").arg(FPath, what);
}

// May be called again, for the same path or another: the old connection goes first, because the
// new one takes the same name. SQLite is reached only once the file's header carries Blendex's
// application id.
bool TTrendSource::Open(const QString& path, QString* error) {
    if (FDb) {
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
    // Ids count within one store, so those of the former file could give wrong capacities.
    FSeries.clear();
    FPath = path;
    // ProbeFile looks at the main file only, while SQLite opens the companions by itself, so they
    // are checked here.
    if (const QString unsafe = store::UnsafeFile(path); !unsafe.isEmpty()) {
        *error = Fail(unsafe);
        return false;
    }
    QString reason;
    const store::TFileKind kind = store::ProbeFile(path, &reason);
    if (kind == store::TFileKind::Missing || kind == store::TFileKind::Empty) {
        *error = Fail(QStringLiteral("no records yet"));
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
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnection);
    db.setDatabaseName(path);
    // In milliseconds: a statement waits up to 2 s for a lock of another connection instead of
    // failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open()) {
        *error = Fail(db.lastError().databaseText());
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(FConnection);
        return false;
    }
    FDb = db;
    QSqlQuery q(*FDb);
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'")) || !q.next() ||
        q.value(0).toString() != QString::number(store::kSchemaVersion)) {
        *error = Fail(QStringLiteral("not a store of this version of Blendex"));
        q = QSqlQuery();
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
        return false;
    }
    return LoadSeries();
}

// Adds new ids and overwrites known ones without clearing FSeries, so it can run again in the
// middle of Buckets.
bool TTrendSource::LoadSeries() {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT id, set_point, capacity, unit FROM series")))
        return false;
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        TSeries s;
        if (!q.value(1).isNull())
            s.SetPoint = q.value(1).toDouble();
        s.Capacity = q.value(2).toDouble();
        s.Unit = q.value(3).isNull() ? -1 : q.value(3).toInt();
        FSeries[id] = s;
    }
    return true;
}

// Null when the id is unknown even after the second look; Buckets then leaves the row out, having
// no capacity to turn it into a flow.
const TTrendSource::TSeries* TTrendSource::Series(qint64 id) {
    auto it = FSeries.find(id);
    if (it == FSeries.end()) {
        // A series the writer made after the last look: read them again.
        LoadSeries();
        it = FSeries.find(id);
    }
    return it != FSeries.end() ? &it->second : nullptr;
}

namespace {

// The rows of one bucket, each of one series, gathered into flows.
struct TBucketSum {
    // -1: no row gathered yet, so flush has nothing to hand out.
    qint64 Key = -1;
    double FlowTotal = 0.0; // sum of the flows' means x readings
    double Readings = 0.0;
    double Min = 0.0;
    double Max = 0.0;
    qint64 Last = std::numeric_limits<qint64>::min();
    std::optional<double> SetPoint;
    int Unit = -1;
};

} // namespace

// Buckets start at multiples of bucketSeconds, not at `from`: with 3600 and from = 5400 the first
// is timed 3600 but holds only rows from 5400 on. `to` is exclusive, and a bucket without rows is
// left out. After a failed query the buckets gathered so far are still appended, though the result
// is false.
bool TTrendSource::Buckets(int bed, int part, qint64 from, qint64 to, qint64 bucketSeconds,
                           std::vector<TTrendBucket>& out, QString* error) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    // It is used as a divisor below, so 0 or less becomes 1.
    bucketSeconds = std::max<qint64>(bucketSeconds, 1);
    const int mfc = store::SlotOf(bed, part);
    // One snapshot for the marks and the rows they tell of.
    const bool snapshot = FDb->transaction();
    // Level in seconds to the time it is rolled up to; mid(7) cuts off "rollup ", so "rollup 900"
    // gives 900. Without marks the map stays empty and the samples serve the whole range.
    std::map<qint64, qint64> done;
    {
        QSqlQuery marks(*FDb);
        marks.setForwardOnly(true);
        if (marks.exec(QStringLiteral("SELECT key, value FROM meta WHERE key LIKE 'rollup %'")))
            while (marks.next())
                done[marks.value(0).toString().mid(7).toLongLong()] = marks.value(1).toLongLong();
    }
    // The coarsest roll-up that fills whole buckets, then finer ones where
    // it is not made yet, then the samples themselves.
    struct TStretch {
        qint64 Level; // 0: the samples
        qint64 From;
        qint64 To;
    };
    std::vector<TStretch> stretches;
    qint64 at = from;
    // Example: buckets of 3600, from 7200 to 20000, marks 900 -> 18000 and 60 -> 19800. Level
    // 14400 does not divide 3600 and is skipped; level 900 takes 7200 to 18000, level 60 takes
    // 18000 to 19800, and the samples fill 19800 to 20000.
    for (auto level = store::kRollUpLevels.rbegin(); level != store::kRollUpLevels.rend();
         ++level) {
        const auto mark = done.find(*level);
        // A window must neither straddle a bucket's edge nor begin before `at`, or readings would
        // land in the wrong bucket or be missed at the start of the stretch.
        if (bucketSeconds % *level != 0 || at % *level != 0 || mark == done.end())
            continue;
        // `to` is rounded down to a window's start, so that no window reaching past it is taken.
        const qint64 until = std::min(mark->second, to / *level * *level);
        if (until > at) {
            stretches.push_back({*level, at, until});
            at = until;
        }
    }
    if (at < to)
        stretches.push_back({0, at, to});

    TBucketSum sum;
    auto flush = [&] {
        if (sum.Key < 0)
            return;
        TTrendBucket b;
        b.Time = sum.Key * bucketSeconds;
        // Weighted by readings, so a window with few readings counts for less.
        b.Mean = sum.Readings > 0 ? sum.FlowTotal / sum.Readings : 0.0;
        b.Min = sum.Min;
        b.Max = sum.Max;
        b.SetPoint = sum.SetPoint;
        b.Unit = sum.Unit;
        out.push_back(b);
        sum = TBucketSum{};
    };
    bool ok = true;
    // Stretches follow one another in time and each query is sorted by bucket, so keys never go
    // down. A bucket split between two stretches, such as 18000 to 21600 in the example, simply
    // goes on in the same sum.
    for (const TStretch& s : stretches) {
        QSqlQuery q(*FDb);
        q.setForwardOnly(true);
        // A window's rows of different series (a set point changed within
        // it) turn into flows each by its own capacity.
        if (s.Level == 0)
            q.prepare(QStringLiteral(
                "SELECT time / ? AS k, series, sum(mean * readings), sum(readings), min(min), "
                "max(max), max(time) FROM sample WHERE mfc = ? AND time >= ? AND time < ? "
                "GROUP BY k, series ORDER BY k"));
        else
            q.prepare(QStringLiteral(
                "SELECT time / ? AS k, series, sum(total), sum(readings), min(min), max(max), "
                "max(last) FROM rollup WHERE level = ? AND mfc = ? AND time >= ? AND time < ? "
                "GROUP BY k, series ORDER BY k"));
        // Bound in the order of the question marks; only the roll-up query has a level, between
        // the bucket length and the MFC.
        q.addBindValue(bucketSeconds);
        if (s.Level != 0)
            q.addBindValue(s.Level);
        q.addBindValue(mfc);
        q.addBindValue(s.From);
        q.addBindValue(s.To);
        if (!q.exec()) {
            *error = Fail(q.lastError().databaseText());
            ok = false;
            break;
        }
        while (q.next()) {
            const TSeries* series = Series(q.value(1).toLongLong());
            if (!series)
                continue;
            const qint64 key = q.value(0).toLongLong();
            if (key != sum.Key) {
                flush();
                sum.Key = key;
            }
            const double readings = q.value(3).toDouble();
            const double lo = store::Flow(q.value(4).toDouble(), series->Capacity);
            const double hi = store::Flow(q.value(5).toDouble(), series->Capacity);
            // Min and Max start at 0, which would pass as the lowest reading, so the first row
            // replaces them.
            const bool first = sum.Last == std::numeric_limits<qint64>::min();
            // Example: mean 1600000 (raw 16000) over 10 readings sums to 16000000; divided by 100
            // that is 160000, and with capacity 2 a flow total of 10. Over 10 readings the mean
            // flow is 1.
            sum.FlowTotal +=
                store::Flow(q.value(2).toDouble() / store::kMeanScale, series->Capacity);
            sum.Readings += readings;
            sum.Min = first ? lo : std::min(sum.Min, lo);
            sum.Max = first ? hi : std::max(sum.Max, hi);
            // The set point in force at the bucket's last window.
            if (const qint64 last = q.value(6).toLongLong(); last > sum.Last) {
                sum.Last = last;
                sum.SetPoint = series->SetPoint;
                sum.Unit = series->Unit;
            }
        }
        // next() returns false at the end of the rows and on a fault alike, so without this
        // question a broken read would pass as a shorter trend.
        if (ok && q.lastError().isValid()) {
            *error = Fail(q.lastError().databaseText());
            ok = false;
            break;
        }
    }
    // The last bucket has no following key to close it.
    flush();
    // Reached after a failed query too, so that the read transaction does not stay open and hold
    // back SQLite's checkpoints.
    if (snapshot)
        FDb->commit();
    return ok;
}

namespace {

// An event from a row of time, kind, bed, part and detail.
TTrendEvent EventOfRow(const QSqlQuery& q) {
    // Both callers select the columns in this order. Null becomes bed 0 and part -1, as part 0
    // already means dilution.
    TTrendEvent e;
    e.TimeMs = q.value(0).toLongLong();
    e.Kind = q.value(1).toInt();
    e.Bed = q.value(2).isNull() ? 0 : q.value(2).toInt();
    e.Part = q.value(3).isNull() ? -1 : q.value(3).toInt();
    e.Detail = q.value(4).toString();
    return e;
}

} // namespace

// Takes a detail such as "dilution=0.5 flow=2" in either order and skips words it does not know.
// Both values have to be there, finite and not negative: "dilution=0.5 flow=x" gives nothing. If a
// key comes twice, the later valid value counts.
std::optional<TTrendBand> BandOfDetail(qint64 timeMs, const QString& detail) {
    TTrendBand band;
    band.TimeMs = timeMs;
    int found = 0;
    for (const QString& word : detail.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        bool ok = false;
        const double v = word.mid(eq + 1).toDouble(&ok);
        if (!ok || !std::isfinite(v) || v < 0)
            continue;
        const QStringView key = QStringView(word).left(eq);
        if (key == QLatin1String("dilution")) {
            band.Dilution = v;
            found |= 1;
        } else if (key == QLatin1String("flow")) {
            band.Flow = v;
            found |= 2;
        }
    }
    // Bit 1 stands for dilution and bit 2 for flow, so 3 means that both were read.
    return found == 3 ? std::optional<TTrendBand>(band) : std::nullopt;
}

// The first band may carry a time before fromMs, since it is the one already in force there. A
// change exactly at fromMs belongs to the second half of the query, so it is not read twice.
bool TTrendSource::Bands(qint64 fromMs, qint64 toMs, std::vector<TTrendBand>& out, QString* error) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    const int kind = static_cast<int>(TEventKind::AlarmBandChanged);
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    // The one in force at fromMs, then those after it.
    q.prepare(QStringLiteral(
        "SELECT time, detail FROM (SELECT time, id, detail FROM event WHERE kind = ? AND time < ? "
        "ORDER BY time DESC, id DESC LIMIT 1) UNION ALL SELECT time, detail FROM (SELECT time, "
        "id, detail FROM event WHERE kind = ? AND time >= ? AND time < ? ORDER BY time, id)"));
    q.addBindValue(kind);
    q.addBindValue(fromMs);
    q.addBindValue(kind);
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    const std::size_t first = out.size();
    while (q.next())
        if (const auto band = BandOfDetail(q.value(0).toLongLong(), q.value(1).toString()))
            out.push_back(*band);
    // SQL promises no order for the joined halves. Only the rows added here are sorted, and
    // changes of equal time keep the order they were read in.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [](const TTrendBand& a, const TTrendBand& b) { return a.TimeMs < b.TimeMs; });
    return true;
}

// With groupMs > 0 events are thinned to the earliest per kind, part and time slot: at 60000,
// those at 61000 and 119000 share slot 1 and the first stays, while 120000 opens slot 2. The beds
// are not kept apart, so a group carries the bed of its earliest event.
bool TTrendSource::Marks(const std::vector<int>& beds, qint64 fromMs, qint64 toMs,
                         std::vector<TTrendEvent>& out, QString* error, qint64 groupMs) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    if (beds.empty())
        return true;
    // One question mark per bed, as SQL cannot bind a list to a single one.
    QString bedList;
    for (std::size_t i = 0; i < beds.size(); ++i)
        bedList += i == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
    // Grouped, SQLite keeps the bare columns of the row with the least time.
    const QString sql =
        groupMs > 0
            ? QStringLiteral(
                  "SELECT min(time), kind, bed, part, detail FROM event WHERE time >= ? AND "
                  "time < ? AND kind IN (?, ?, ?, ?, ?, ?) AND bed IN (%1) GROUP BY kind, "
                  "part, time / ? ORDER BY 1")
                  .arg(bedList)
            : QStringLiteral(
                  "SELECT time, kind, bed, part, detail FROM event WHERE time >= ? AND time < "
                  "? AND kind IN (?, ?, ?, ?, ?, ?) AND bed IN (%1) ORDER BY id")
                  .arg(bedList);
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(sql);
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    // The number of kinds has to match the six question marks in both forms of the query.
    for (TEventKind k :
         {TEventKind::SetPointApplied, TEventKind::PartnerCommand, TEventKind::ProgramSetPoint,
          TEventKind::SetPointChanged, TEventKind::FlowAlarm, TEventKind::FlowAlarmCleared})
        q.addBindValue(static_cast<int>(k));
    for (int bed : beds)
        q.addBindValue(bed);
    // Bound last, because its question mark stands in GROUP BY, after the list of beds; the
    // ungrouped form has none.
    if (groupMs > 0)
        q.addBindValue(groupMs);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        TTrendEvent e = EventOfRow(q);
        out.push_back(std::move(e));
    }
    return true;
}

// The beds are sorted out after the query, not within it, because events of the whole rig have no
// bed and an IN list would drop them.
bool TTrendSource::RigEvents(const std::vector<int>& beds, qint64 fromMs, qint64 toMs,
                             std::vector<TTrendEvent>& out, QString* error) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT time, kind, bed, part, detail FROM event "
                             "WHERE time >= ? AND time < ? AND kind IN (?, ?, ?, ?, ?, ?, ?) "
                             "ORDER BY time, id"));
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    for (TEventKind k : {TEventKind::ProgramStarted, TEventKind::ProgramClosed, TEventKind::Started,
                         TEventKind::Stopped, TEventKind::ConnectionOpened,
                         TEventKind::ConnectionLost, TEventKind::ComAlarm})
        q.addBindValue(static_cast<int>(k));
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        TTrendEvent e = EventOfRow(q);
        // Bed 0 is what EventOfRow makes of null, so with an empty `beds` just the events without
        // a bed remain.
        if (e.Bed == 0 || std::find(beds.begin(), beds.end(), e.Bed) != beds.end())
            out.push_back(std::move(e));
    }
    return true;
}

} // namespace blx
