/*
 * Decides from the file system and the first 100 bytes what lies at a store's path, before SQLite
 * touches it, and supplies the SQL that makes or extends a store. UnsafeFile looks at names,
 * SQLite's companions included, while ProbeFile opens the main file alone and sorts it into a
 * TFileKind, which KindText puts into words. A caller about to open the file with SQLite needs
 * both checks, since ProbeFile ignores the companions and UnsafeFile reads no content.
 */
#include "records/StoreFormat.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace blx::store {

namespace {

// "a FIFO", "a directory", ... for a file type other than a regular file.
QString TypeText(mode_t mode) {
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString NotRegularText(mode_t mode) {
    return QStringLiteral("%1, not a regular file").arg(TypeText(mode));
}

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// The empty suffix puts the store itself first, so its own state is told before that of a
// companion. lstat describes a link rather than its target, so a link to a regular file is still
// reported. A name that is not there is passed over, because companions come and go with SQLite's
// use of the store.
QString UnsafeFile(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString name = path + QLatin1String(suffix);
        struct stat st {};
        if (::lstat(QFile::encodeName(name).constData(), &st) != 0 || S_ISREG(st.st_mode))
            continue;
        if (*suffix == '\0')
            return QStringLiteral("it is %1").arg(NotRegularText(st.st_mode));
        return QStringLiteral("its companion %1 is %2").arg(name, NotRegularText(st.st_mode));
    }
    return {};
}

// Works on one descriptor throughout, so that the type and the bytes belong to the same file even
// if the path is renamed meanwhile. *reason is set only for Unreadable and NotRegular; for the
// other kinds KindText has the wording.
TFileKind ProbeFile(const QString& path, QString* reason) {
    // Never blocking, never through a link: a FIFO opened for reading would
    // wait for a writer that never comes.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT)
            return TFileKind::Missing;
        // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP. There is no
        // descriptor to ask for the type then, so S_IFLNK is passed as the mode.
        if (reason)
            *reason = error == ELOOP ? QStringLiteral("it is %1").arg(NotRegularText(S_IFLNK))
                                     : SystemText(error);
        return error == ELOOP ? TFileKind::NotRegular : TFileKind::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (reason)
            *reason = QStringLiteral("it is %1").arg(NotRegularText(st.st_mode));
        ::close(fd);
        return TFileKind::NotRegular;
    }
    unsigned char b[100];
    ssize_t got = 0;
    // read may deliver fewer bytes than asked for or be broken off by a signal (EINTR), so it is
    // repeated until 100 bytes are there or the file ends. With 60 bytes in hand, the next call
    // asks for 40 at b + 60.
    while (got < ssize_t(sizeof b)) {
        const ssize_t n = ::read(fd, b + got, sizeof b - std::size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            if (reason)
                *reason = SystemText(error);
            return TFileKind::Unreadable;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got == 0 && st.st_size == 0)
        return TFileKind::Empty;
    // The array's size counts the closing zero byte, which belongs to SQLite's header string, so
    // 16 bytes are compared and not 15.
    static const char kMagic[] = "SQLite format 3";
    // The length is tested first, as a shorter file leaves part of b unfilled.
    if (got < 100 || std::memcmp(b, kMagic, sizeof kMagic) != 0)
        return TFileKind::NotSqlite;
    // Stored big-endian: the bytes 42 4C 44 58 give 0x424C4458. The casts come before the shifts
    // so that a top byte of 0x80 or more does not run into the sign bit of int.
    const std::uint32_t id = std::uint32_t(b[68]) << 24 | std::uint32_t(b[69]) << 16 |
                             std::uint32_t(b[70]) << 8 | std::uint32_t(b[71]);
    return id == kApplicationId ? TFileKind::Store : TFileKind::Foreign;
}

QString KindText(TFileKind kind) {
    // No default label, so that a compiler can warn when a kind is added without a text.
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
    case TFileKind::NotRegular:
        return QStringLiteral("not a regular file");
    }
    return {};
}

// For an empty file only: the CREATE statements lack IF NOT EXISTS and fail on a second run. The
// version goes both to user_version and to the meta row 'schema', which TTrendSource compares as
// text. A series' set_point and an event's bed, part and address may be null, so readers have to
// expect that.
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

// The meta row 'schema' stays as it is, so a reader that compares it still accepts a store that
// gained these tables.
QStringList AddedTableStatements() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS sample_alarm(mfc INTEGER NOT NULL, time "
                       "INTEGER NOT NULL, PRIMARY KEY(mfc, time)) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS published(target TEXT PRIMARY KEY, "
                       "sample_time INTEGER NOT NULL, sample_mfc INTEGER NOT NULL, "
                       "event_time INTEGER NOT NULL, event_ordinal INTEGER NOT NULL)"),
    };
}

// An unknown code gives an empty string, not a null pointer.
const char* PartName(int part) {
    return part == 0 ? "dilution" : part == 1 ? "flow" : "";
}

} // namespace blx::store
