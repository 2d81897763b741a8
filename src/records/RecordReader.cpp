#include "records/RecordReader.h"

#include "records/StoreFormat.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <sqlite3.h>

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

bool TRecordReader::NoteDamage(const QSqlError& e) {
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok) & 0xFF;
    // SQLITE_CORRUPT, SQLITE_NOTADB: a damaged page.
    if (!ok || (code != 11 && code != 26))
        return false;
    if (FDamage.isEmpty())
        FDamage = Fail(QStringLiteral("the store is damaged (%1)").arg(e.databaseText()));
    return true;
}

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
    if (q.lastError().isValid()) {
        if (!NoteDamage(q.lastError())) {
            *error = Fail(q.lastError().databaseText());
            return false;
        }
        problems << q.lastError().databaseText();
    }
    return true;
}

bool TRecordReader::Open(const QString& path, QString* error) {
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
    FDb->setDatabaseName(path);
    FDb->setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!FDb->open()) {
        *error = Fail(FDb->lastError().databaseText());
        return false;
    }
    QSqlQuery q(*FDb);
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'")) || !q.next()) {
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
        TRecordSeries s;
        s.Bed = q.value(1).toInt();
        s.Part = q.value(2).toInt();
        s.Address = q.value(3).toInt();
        if (!q.value(4).isNull())
            s.SetPoint = q.value(4).toDouble();
        s.Capacity = q.value(5).toDouble();
        s.Unit = q.value(6).toInt();
        FSeries[id] = s;
    }
    return true;
}

const TRecordSeries* TRecordReader::SeriesOf(qint64 id) const {
    const auto it = FSeries.find(id);
    return it != FSeries.end() ? &it->second : nullptr;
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
        qint64 SeriesId = 0;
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
        // The rows of one MFC change series seldom: the last one is kept.
        if (!c.Head.Series || series != c.SeriesId) {
            const TRecordSeries* known = SeriesOf(series);
            c.Head.Series = known ? known : &kUnknown;
            c.SeriesId = series;
        }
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
            // A damaged page costs this MFC's rows, not the others'.
            if (NoteDamage(c.Query->lastError()))
                continue;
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
        if (c.Query->lastError().isValid() && !NoteDamage(c.Query->lastError())) {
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
        if (NoteDamage(q.lastError()))
            return true;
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
    if (q.lastError().isValid() && !NoteDamage(q.lastError())) {
        *error = Fail(q.lastError().databaseText());
        return false;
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

bool TRecordReader::Trend(int bed, int part, qint64 from, qint64 to,
                          std::vector<TTrendPoint>& points, QString* error, qint64 stepSeconds) {
    // Straight through SQLite's own interface, on the connection's handle
    // and so inside its snapshot: a day of windows is tens of thousands of
    // rows, and a QVariant per value would cost more than SQLite's scan.
    const QVariant handle = FDb->driver()->handle();
    sqlite3* db = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                      ? *static_cast<sqlite3* const*>(handle.constData())
                      : nullptr;
    sqlite3_stmt* st = nullptr;
    if (!db || sqlite3_prepare_v2(db,
                                  "SELECT time, series, mean, min, max FROM sample "
                                  "WHERE mfc = ? AND time >= ? AND time < ? ORDER BY time",
                                  -1, &st, nullptr) != SQLITE_OK) {
        *error = Fail(db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no SQLite"));
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_int(st, 1, store::SlotOf(bed, part));
    sqlite3_bind_int64(st, 2, from);
    sqlite3_bind_int64(st, 3, to);
    const qint64 step = std::max<qint64>(1, stepSeconds);
    int rc;
    // A point per step: its windows' mean, least minimum, greatest maximum.
    qint64 at = std::numeric_limits<qint64>::min();
    double sum = 0, lo = 0, hi = 0;
    qint64 n = 0;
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
        const qint64 slot = time - ((time % step) + step) % step;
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
    flush();
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        *error = Fail(QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    }
    return true;
}

} // namespace blx
