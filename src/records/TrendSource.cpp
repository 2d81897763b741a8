#include "records/TrendSource.h"

#include "domain/records/RecordTypes.h"
#include "records/StoreFormat.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace blx {

namespace {
std::atomic<int> gTrendSerial{0};
} // namespace

TTrendSource::TTrendSource()
    : FConnection(QStringLiteral("blendex-trends-%1").arg(++gTrendSerial)) {}

TTrendSource::~TTrendSource() {
    if (FDb) {
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
}

QString TTrendSource::Fail(const QString& what) const {
    return QStringLiteral("%1: %2").arg(FPath, what);
}

bool TTrendSource::Open(const QString& path, QString* error) {
    if (FDb) {
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
    FSeries.clear();
    FPath = path;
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

const TTrendSource::TSeries* TTrendSource::Series(qint64 id) {
    auto it = FSeries.find(id);
    if (it == FSeries.end()) {
        // A series the writer made after the last look: read them again.
        LoadSeries();
        it = FSeries.find(id);
    }
    return it != FSeries.end() ? &it->second : nullptr;
}

bool TTrendSource::Buckets(int bed, int part, qint64 from, qint64 to, qint64 bucketSeconds,
                           std::vector<TTrendBucket>& out, QString* error) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    bucketSeconds = std::max<qint64>(bucketSeconds, 1);
    // Windows of one MFC lie together in time order along the table's key;
    // SQLite gathers the buckets while it walks them.
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "SELECT time / ? AS k, sum(mean * readings), sum(readings), min(min), max(max), "
        "max(time) FROM sample WHERE mfc = ? AND time >= ? AND time < ? GROUP BY k ORDER BY k"));
    // The series of a bucket's last window, along the key (any id).
    QSqlQuery last(*FDb);
    last.setForwardOnly(true);
    last.prepare(QStringLiteral("SELECT series FROM sample WHERE mfc = ? AND time = ?"));
    q.addBindValue(bucketSeconds);
    q.addBindValue(store::SlotOf(bed, part));
    q.addBindValue(from);
    q.addBindValue(to);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        last.bindValue(0, store::SlotOf(bed, part));
        last.bindValue(1, q.value(5).toLongLong());
        if (!last.exec() || !last.next())
            continue;
        const TSeries* s = Series(last.value(0).toLongLong());
        last.finish();
        if (!s)
            continue;
        const double readings = q.value(2).toDouble();
        TTrendBucket b;
        b.Time = q.value(0).toLongLong() * bucketSeconds;
        b.Mean = readings > 0 ? store::Flow(q.value(1).toDouble() / readings / store::kMeanScale,
                                            s->Capacity)
                              : 0.0;
        b.Min = store::Flow(q.value(3).toDouble(), s->Capacity);
        b.Max = store::Flow(q.value(4).toDouble(), s->Capacity);
        b.SetPoint = s->SetPoint;
        b.Unit = s->Unit;
        out.push_back(b);
    }
    if (q.lastError().isValid()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    return true;
}

namespace {

// An event from a row of time, kind, bed, part and detail.
TTrendEvent EventOfRow(const QSqlQuery& q) {
    TTrendEvent e;
    e.TimeMs = q.value(0).toLongLong();
    e.Kind = q.value(1).toInt();
    e.Bed = q.value(2).isNull() ? 0 : q.value(2).toInt();
    e.Part = q.value(3).isNull() ? -1 : q.value(3).toInt();
    e.Detail = q.value(4).toString();
    return e;
}

} // namespace

bool TTrendSource::Marks(const std::vector<int>& beds, qint64 fromMs, qint64 toMs,
                         std::vector<TTrendEvent>& out, QString* error, qint64 groupMs) {
    if (!FDb) {
        *error = Fail(QStringLiteral("not open"));
        return false;
    }
    if (beds.empty())
        return true;
    QString bedList;
    for (std::size_t i = 0; i < beds.size(); ++i)
        bedList += i == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
    // Grouped, SQLite keeps the bare columns of the row with the least time.
    const QString sql =
        groupMs > 0
            ? QStringLiteral(
                  "SELECT min(time), kind, bed, part, detail FROM event WHERE time >= ? AND "
                  "time < ? AND kind IN (?, ?, ?, ?) AND bed IN (%1) GROUP BY kind, "
                  "part, time / ? ORDER BY 1")
                  .arg(bedList)
            : QStringLiteral(
                  "SELECT time, kind, bed, part, detail FROM event WHERE time >= ? AND time < "
                  "? AND kind IN (?, ?, ?, ?) AND bed IN (%1) ORDER BY id")
                  .arg(bedList);
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(sql);
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    for (TEventKind k : {TEventKind::SetPointApplied, TEventKind::PartnerCommand,
                         TEventKind::FlowAlarm, TEventKind::FlowAlarmCleared})
        q.addBindValue(static_cast<int>(k));
    for (int bed : beds)
        q.addBindValue(bed);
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
        if (e.Bed == 0 || std::find(beds.begin(), beds.end(), e.Bed) != beds.end())
            out.push_back(std::move(e));
    }
    return true;
}

} // namespace blx
