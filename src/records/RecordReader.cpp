#include "records/RecordReader.h"

#include "records/StoreFormat.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <memory>

namespace blx {

namespace {
std::atomic<int> gReaderSerial{0};
} // namespace

TRecordReader::TRecordReader()
    : FConnection(QStringLiteral("blendex-records-reader-%1").arg(++gReaderSerial)) {}

TRecordReader::~TRecordReader() {
    if (FDb) {
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
}

QString TRecordReader::Fail(const QString& what) const {
    return QStringLiteral("%1: %2").arg(FPath, what);
}

bool TRecordReader::Open(const QString& path, QString* error) {
    FPath = path;
    QString reason;
    const store::TFileKind kind = store::ProbeFile(path, &reason);
    if (kind == store::TFileKind::Missing) {
        *error = Fail(QStringLiteral("no such file"));
        return false;
    }
    if (kind == store::TFileKind::Unreadable) {
        *error = Fail(reason);
        return false;
    }
    if (kind != store::TFileKind::Store) {
        *error = Fail(QStringLiteral("not a store of Blendex (%1)").arg(store::KindText(kind)));
        return false;
    }
    FDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnection);
    FDb->setDatabaseName(path);
    FDb->setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!FDb->open()) {
        *error = Fail(FDb->lastError().databaseText());
        return false;
    }
    QSqlQuery q(*FDb);
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'")) || !q.next()) {
        *error = Fail(QStringLiteral("not a store of Blendex (%1)")
                          .arg(q.lastError().isValid() ? q.lastError().databaseText()
                                                       : QStringLiteral("no schema")));
        return false;
    }
    if (q.value(0).toString() != QString::number(store::kSchemaVersion)) {
        *error = Fail(QStringLiteral("a store of another version (%1)").arg(q.value(0).toString()));
        return false;
    }
    q.finish();
    // One snapshot for every question that follows.
    if (!q.exec(QStringLiteral("BEGIN"))) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    return LoadSeries(error);
}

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
        if (id < 0 || id > 10'000'000)
            continue;
        if (static_cast<std::size_t>(id) >= FSeries.size())
            FSeries.resize(static_cast<std::size_t>(id) + 1);
        TRecordSeries s;
        s.Bed = q.value(1).toInt();
        s.Part = q.value(2).toInt();
        s.Address = q.value(3).toInt();
        if (!q.value(4).isNull())
            s.SetPoint = q.value(4).toDouble();
        s.Capacity = q.value(5).toDouble();
        s.Unit = q.value(6).toInt();
        FSeries[static_cast<std::size_t>(id)] = s;
    }
    return true;
}

bool TRecordReader::Samples(qint64 from, qint64 to, const std::vector<int>& beds,
                            const std::function<void(const TRecordSample&)>& row, QString* error) {
    // One cursor per MFC along the table's key, merged by time: no sort,
    // and no look at the days outside the range.
    struct TCursor {
        std::unique_ptr<QSqlQuery> Query;
        TRecordSample Head;
        int Order = 0; // bed, then dilution before flow
        bool Live = false;
    };
    std::vector<TCursor> cursors;
    static const TRecordSeries kUnknown{};
    auto advance = [&](TCursor& c) {
        QSqlQuery& q = *c.Query;
        c.Live = q.next();
        if (!c.Live)
            return;
        c.Head.Time = q.value(0).toLongLong();
        const qint64 series = q.value(1).toLongLong();
        c.Head.Series = series >= 0 && static_cast<std::size_t>(series) < FSeries.size() &&
                                FSeries[static_cast<std::size_t>(series)]
                            ? &*FSeries[static_cast<std::size_t>(series)]
                            : &kUnknown;
        c.Head.MeanCenti = q.value(2).toLongLong();
        c.Head.RawMin = q.value(3).toInt();
        c.Head.RawMax = q.value(4).toInt();
        c.Head.Readings = q.value(5).toLongLong();
    };
    for (int slot = 0; slot < 24; ++slot) {
        const int bed = store::BedOfSlot(slot);
        if (!beds.empty() && std::find(beds.begin(), beds.end(), bed) == beds.end())
            continue;
        TCursor c;
        c.Query = std::make_unique<QSqlQuery>(*FDb);
        c.Query->setForwardOnly(true);
        c.Query->prepare(QStringLiteral("SELECT time, series, mean, min, max, readings FROM sample "
                                        "WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time"));
        c.Query->addBindValue(slot);
        c.Query->addBindValue(from);
        c.Query->addBindValue(to);
        if (!c.Query->exec()) {
            *error = Fail(c.Query->lastError().databaseText());
            return false;
        }
        c.Head.Slot = slot;
        c.Order = bed * 2 + store::PartOfSlot(slot);
        advance(c);
        cursors.push_back(std::move(c));
    }
    for (;;) {
        TCursor* next = nullptr;
        for (TCursor& c : cursors)
            if (c.Live && (!next || c.Head.Time < next->Head.Time ||
                           (c.Head.Time == next->Head.Time && c.Order < next->Order)))
                next = &c;
        if (!next)
            break;
        row(next->Head);
        advance(*next);
    }
    for (TCursor& c : cursors)
        if (c.Query->lastError().isValid()) {
            *error = Fail(c.Query->lastError().databaseText());
            return false;
        }
    return true;
}

bool TRecordReader::Events(qint64 fromMs, qint64 toMs,
                           const std::function<void(const TRecordEvent&)>& row, QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT time, kind, bed, part, address, detail FROM event "
                             "WHERE time >= ? AND time < ? ORDER BY id"));
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    TRecordEvent e;
    while (q.next()) {
        e.TimeMs = q.value(0).toLongLong();
        e.Kind = q.value(1).toInt();
        e.Bed = q.value(2).isNull() ? 0 : q.value(2).toInt();
        e.Part = q.value(3).isNull() ? -1 : q.value(3).toInt();
        e.Address = q.value(4).isNull() ? -1 : q.value(4).toInt();
        e.Detail = q.value(5).toString();
        row(e);
    }
    return true;
}

bool TRecordReader::Health(std::vector<TRecordHealth>& rows, QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral(
            "SELECT mfc, address, ok, no_reply, bad_crc, exception, other, retries, last_us, "
            "mean_us, last_error, last_error_time, exception_codes FROM health "
            "WHERE run = (SELECT max(run) FROM health) ORDER BY mfc % 12, mfc"))) {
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
    return true;
}

bool TRecordReader::Trend(int bed, int part, qint64 from, qint64 to,
                          std::vector<TTrendPoint>& points, QString* error) {
    QSqlQuery q(*FDb);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT time, series, mean, min, max FROM sample "
                             "WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time"));
    q.addBindValue(store::SlotOf(bed, part));
    q.addBindValue(from);
    q.addBindValue(to);
    if (!q.exec()) {
        *error = Fail(q.lastError().databaseText());
        return false;
    }
    while (q.next()) {
        const qint64 series = q.value(1).toLongLong();
        const double cap = series >= 0 && static_cast<std::size_t>(series) < FSeries.size() &&
                                   FSeries[static_cast<std::size_t>(series)]
                               ? FSeries[static_cast<std::size_t>(series)]->Capacity
                               : 0.0;
        points.push_back(TTrendPoint{q.value(0).toLongLong(),
                                     static_cast<float>(store::Flow(
                                         q.value(2).toLongLong() / double(store::kMeanScale), cap)),
                                     static_cast<float>(store::Flow(q.value(3).toInt(), cap)),
                                     static_cast<float>(store::Flow(q.value(4).toInt(), cap))});
    }
    return true;
}

} // namespace blx
