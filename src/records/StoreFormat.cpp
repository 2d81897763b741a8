#include "records/StoreFormat.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace blx::store {

TFileKind ProbeFile(const QString& path, QString* reason) {
    QFile f(path);
    if (!f.exists())
        return TFileKind::Missing;
    if (!f.open(QIODevice::ReadOnly)) {
        if (reason)
            *reason = f.errorString();
        return TFileKind::Unreadable;
    }
    const QByteArray head = f.read(100);
    if (head.isEmpty() && f.size() == 0)
        return TFileKind::Empty;
    static const char kMagic[] = "SQLite format 3";
    if (head.size() < 100 || std::memcmp(head.constData(), kMagic, sizeof kMagic) != 0)
        return TFileKind::NotSqlite;
    const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
    const std::uint32_t id = std::uint32_t(b[68]) << 24 | std::uint32_t(b[69]) << 16 |
                             std::uint32_t(b[70]) << 8 | std::uint32_t(b[71]);
    return id == kApplicationId ? TFileKind::Store : TFileKind::Foreign;
}

QString KindText(TFileKind kind) {
    switch (kind) {
    case TFileKind::Missing:
        return QStringLiteral("no such file");
    case TFileKind::Empty:
        return QStringLiteral("an empty file");
    case TFileKind::Store:
        return QStringLiteral("a store of Blendex");
    case TFileKind::Foreign:
        return QStringLiteral("an SQLite file of another program");
    case TFileKind::NotSqlite:
        return QStringLiteral("not an SQLite file");
    case TFileKind::Unreadable:
        return QStringLiteral("cannot be read");
    }
    return {};
}

QStringList SchemaStatements() {
    return {
        // Pages freed by the retention are given back to the file system;
        // only before the first page is written does this take.
        QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL"),
        QStringLiteral("PRAGMA application_id = %1").arg(kApplicationId),
        QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion),
        QStringLiteral("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT "
                       "ROWID"),
        QStringLiteral("INSERT INTO meta VALUES('program', 'Blendex run records'), "
                       "('schema', '%1')")
            .arg(kSchemaVersion),
        QStringLiteral("CREATE TABLE run(id INTEGER PRIMARY KEY, started INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE series(id INTEGER PRIMARY KEY, bed INTEGER NOT NULL, "
                       "part INTEGER NOT NULL, address INTEGER NOT NULL, set_point REAL, "
                       "capacity REAL NOT NULL, unit INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE sample(mfc INTEGER NOT NULL, time INTEGER NOT NULL, "
                       "series INTEGER NOT NULL, mean INTEGER NOT NULL, min INTEGER NOT NULL, "
                       "max INTEGER NOT NULL, readings INTEGER NOT NULL, "
                       "PRIMARY KEY(mfc, time)) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE event(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, "
                       "kind INTEGER NOT NULL, bed INTEGER, part INTEGER, address INTEGER, "
                       "detail TEXT NOT NULL DEFAULT '')"),
        QStringLiteral("CREATE INDEX event_time ON event(time)"),
        QStringLiteral("CREATE TABLE health(run INTEGER NOT NULL, mfc INTEGER NOT NULL, "
                       "address INTEGER NOT NULL, ok INTEGER NOT NULL, no_reply INTEGER NOT "
                       "NULL, bad_crc INTEGER NOT NULL, exception INTEGER NOT NULL, other "
                       "INTEGER NOT NULL, retries INTEGER NOT NULL, last_us INTEGER NOT NULL, "
                       "mean_us INTEGER NOT NULL, last_error TEXT NOT NULL, last_error_time "
                       "INTEGER NOT NULL, exception_codes TEXT NOT NULL, "
                       "PRIMARY KEY(run, mfc)) WITHOUT ROWID"),
    };
}

const char* PartName(int part) {
    return part == 0 ? "dilution" : part == 1 ? "flow" : "";
}

} // namespace blx::store
