#include "records/RecordStore.h"

#include "domain/Ports.h"
#include "platform/core/SysUtils.h"
#include "records/RollUp.h"
#include "records/StoreFormat.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace blx {

namespace {

std::atomic<int> gConnectionSerial{0};

QString UserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(::geteuid());
}

// SQLite's primary result codes as the driver reports them.
enum TSqliteCode {
    kError = 1,
    kBusy = 5,
    kLocked = 6,
    kReadOnly = 8,
    kIoErr = 10,
    kCorrupt = 11,
    kFull = 13,
    kCantOpen = 14,
    kNotADb = 26
};

int Code(const QSqlError& e) {
    bool ok = false;
    const int c = e.nativeErrorCode().toInt(&ok);
    return ok ? c & 0xFF : 0;
}

bool Damaged(const QSqlError& e) {
    const int c = Code(e);
    return c == kCorrupt || c == kNotADb;
}

QString Reason(const QSqlError& e) {
    QString text = e.databaseText();
    if (text.isEmpty())
        text = e.text();
    switch (Code(e)) {
    case kFull:
        return QStringLiteral("the disk is full (%1)").arg(text);
    case kBusy:
    case kLocked:
        return QStringLiteral("the file is locked by another program (%1)").arg(text);
    case kReadOnly:
        return QStringLiteral("the file cannot be written (%1)").arg(text);
    default:
        return text;
    }
}

// Why a statement failed.
struct TFault {
    QString Reason;
    bool Damaged = false;
};

struct TSeriesKey {
    quint8 Slot;
    quint8 Address;
    bool HasSetPoint;
    float SetPoint;
    float Capacity;
    qint16 Unit;
    bool operator==(const TSeriesKey& o) const {
        return Slot == o.Slot && Address == o.Address && HasSetPoint == o.HasSetPoint &&
               (!HasSetPoint || SetPoint == o.SetPoint) && Capacity == o.Capacity && Unit == o.Unit;
    }
};

size_t qHash(const TSeriesKey& k, size_t seed = 0) {
    return ::qHashMulti(seed, k.Slot, k.Address, k.HasSetPoint, k.HasSetPoint ? k.SetPoint : 0.0f,
                        k.Capacity, k.Unit);
}

struct TBatch {
    std::vector<TSampleRow> Samples;
    std::vector<TRunEvent> Events;
    std::optional<std::vector<THealthRow>> Health;
    std::map<QString, TPublishMark> Published;
    bool Empty() const { return Samples.empty() && Events.empty() && !Health && Published.empty(); }
};

// What the write-ahead log is cut back to after a checkpoint.
constexpr qint64 kWalBytes = 8 * 1024 * 1024;
// The writer's page cache, in KiB (SQLite's default is 2000).
constexpr int kWriterCacheKiB = 512;

// How long the check of a store as it is opened may take: a large store is
// checked as far as that goes.
constexpr auto kQuickCheckTime = std::chrono::seconds(3);

int StopAtDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// SQLite's quick check of the file, for at most kQuickCheckTime: its first
// problem, or empty when it found none (or had no time to finish).
QString QuickCheck(const QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    sqlite3* h = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                     ? *static_cast<sqlite3* const*>(handle.constData())
                     : nullptr;
    if (!h)
        return {};
    auto deadline = std::chrono::steady_clock::now() + kQuickCheckTime;
    sqlite3_progress_handler(h, 10000, &StopAtDeadline, &deadline);
    sqlite3_stmt* st = nullptr;
    QString problem;
    if (sqlite3_prepare_v2(h, "PRAGMA quick_check(1)", -1, &st, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (text && qstrcmp(text, "ok") != 0)
                problem = QStringLiteral("quick check: %1").arg(QString::fromUtf8(text));
        } else if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB) {
            problem = QStringLiteral("quick check: %1").arg(QString::fromUtf8(sqlite3_errmsg(h)));
        }
    }
    sqlite3_finalize(st);
    sqlite3_progress_handler(h, 0, nullptr, nullptr);
    return problem;
}

// Whether the store's folder is shared by a group: setgid, as the package
// makes it.
bool SharedFolder(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st) == 0 &&
           (st.st_mode & S_ISGID);
}

// "owner anna, group dialout, mode 0644"
QString OwnerText(const struct stat& st) {
    const passwd* pw = ::getpwuid(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    return QStringLiteral("owner %1, group %2, mode %3")
        .arg(pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid),
             gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid),
             QStringLiteral("%1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
}

// Why this user may not write the store or one of its companions there;
// empty when it may (or the file is not there).
QString NotWritable(const QString& path) {
    // SQLite makes its companions beside the store as it opens it.
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat fs {};
    if (::stat(nativeFolder.constData(), &fs) == 0 &&
        ::faccessat(AT_FDCWD, nativeFolder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("this user (%1) may not write the folder %2 (%3)")
            .arg(UserName(), folder, OwnerText(fs));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString name = path + QLatin1String(suffix);
        const QByteArray native = QFile::encodeName(name);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0)
            continue;
        if (::faccessat(AT_FDCWD, native.constData(), R_OK | W_OK, AT_EACCESS) == 0)
            continue;
        if (*suffix == '\0')
            return QStringLiteral("this user (%1) may not write it (%2)")
                .arg(UserName(), OwnerText(st));
        return QStringLiteral("this user (%1) may not write its companion %2 (%3)")
            .arg(UserName(), name, OwnerText(st));
    }
    return {};
}

QString AsideName(const QString& path) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QLatin1Char('.') + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal"));
         ++n)
        aside = path + QLatin1Char('.') + stamp + QLatin1Char('-') + QString::number(n);
    return aside;
}

} // namespace

// ---------------------------------------------------------------- writer

class TRecordStore::TWriter : public QThread {
public:
    TWriter(TRecordStore& owner, const TRecordStoreOptions& o) : FOwner(owner), FOpt(o) {
        FConnection = QStringLiteral("blendex-records-%1").arg(++gConnectionSerial);
    }

    // --- GUI thread ---
    void Submit(const std::function<void(TBatch&)>& fill) {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            fill(FQueue);
            ++FSubmitted;
        }
        FWake.notify_one();
    }
    bool WaitWritten(int timeoutMs) {
        std::unique_lock<std::mutex> lock(FMutex);
        const quint64 target = FSubmitted;
        FWake.notify_one();
        return FDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return FCommitted >= target; });
    }
    void RequestRetention() {
        std::unique_lock<std::mutex> lock(FMutex);
        FRetentionAsked = true;
        const quint64 target = ++FRetentionWanted;
        FWake.notify_one();
        FDone.wait_for(lock, std::chrono::seconds(600), [&] { return FRetentionDone >= target; });
    }
    bool WaitRolledUp(int timeoutMs) {
        std::unique_lock<std::mutex> lock(FMutex);
        const quint64 target = FSubmitted;
        FWake.notify_one();
        return FDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return FCaughtUp && FRolledUp >= target; });
    }
    void Stop() {
        {
            std::unique_lock<std::mutex> lock(FMutex);
            FStop = true;
            FWake.notify_one();
            // Through our own lock, not only QThread's: what the thread did
            // last is then seen by whoever frees it.
            FDone.wait(lock, [&] { return FFinished; });
        }
        wait();
    }
    bool Paused() const { return FPaused.load(); }
    const QString& Path() const { return FOpt.Path; }

protected:
    void run() override;

private:
    using TClock = std::chrono::steady_clock;

    // --- writer thread ---
    bool Open();
    void CloseDb();
    bool CreateOrCheck(bool fresh);
    bool MoveAside(const QString& why);
    // Whether the file written is still the one under the store's name;
    // when not, says so and opens (makes) the store there anew.
    bool StillThere();
    bool WriteBacklog();
    bool Exec(const QString& sql, TFault& fault);
    bool Exec(QSqlQuery& q, TFault& fault);
    std::optional<qint64> SeriesId(const TSampleRow& r, TFault& fault);
    void Fail(const TFault& fault);
    void Resumed();
    bool Retention();
    bool DeleteSamplesBefore(qint64 seconds);
    struct TOldest {
        qint64 Time;
        int Slot;
    };
    // Rows deleted per MFC in one transaction, at most.
    static constexpr qint64 kStepRows = 3600;
    std::optional<TOldest> OldestSample();
    // The time of the MFC's row after its first `rows` rows.
    qint64 AfterRows(const TOldest& oldest, qint64 rows);
    qint64 RowsOf(int slot);
    bool WriteBacklogBetween();
    qint64 UsedBytes();
    // Incremental vacuum to its end: free pages go back to the file system.
    void GiveSpaceBack();
    // Deletes the series of deleted rows that no row uses any more.
    void PruneSeries();
    // To the owner's thread, in order; dropped if the owner is gone.
    void Say(const QString& line) {
        TRecordStore* owner = &FOwner;
        QMetaObject::invokeMethod(
            owner, [owner, line] { owner->Say(line); }, Qt::QueuedConnection);
    }
    void SayPause(const QString& reason) {
        TRecordStore* owner = &FOwner;
        QMetaObject::invokeMethod(
            owner, [owner, reason] { emit owner->pauseChanged(reason); }, Qt::QueuedConnection);
    }

    TRecordStore& FOwner;
    TRecordStoreOptions FOpt;
    QString FConnection;

    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FDone;
    TBatch FQueue;
    quint64 FSubmitted = 0;
    quint64 FCommitted = 0;
    bool FStop = false;
    bool FFinished = false;
    bool FRetentionAsked = false;
    // Retentions asked for by RunRetention, and how many of them ran.
    quint64 FRetentionWanted = 0;
    quint64 FRetentionDone = 0;
    // What was handed over before the roll-ups last caught up.
    quint64 FRolledUp = 0;
    bool FCaughtUp = false;
    std::atomic<bool> FPaused{false};

    // Only the writer thread touches what follows.
    std::optional<QSqlDatabase> FDb;
    store::TRollUps FRollUps;
    bool FRollUpsOk = true;
    std::optional<QSqlQuery> FInsSample, FInsEvent, FInsHealth, FInsSeries, FInsAlarm,
        FInsPublished;
    QHash<TSeriesKey, qint64> FSeries;
    // (MFC, series) of rows the retention deleted, to be looked at by
    // PruneSeries.
    std::set<std::pair<int, qint64>> FDroppedSeries;
    std::deque<TSampleRow> FBacklog;
    std::vector<TRunEvent> FBacklogEvents;
    std::optional<std::vector<THealthRow>> FBacklogHealth;
    std::map<QString, TPublishMark> FBacklogPublished;
    quint64 FLost = 0;
    QString FPauseReason;
    bool FRunWritten = false;
    // Device and inode of the file opened.
    std::optional<std::pair<dev_t, ino_t>> FFile;
};

void TRecordStore::TWriter::run() {
    auto nextRetention = TClock::now();
    auto nextTry = TClock::now();
    for (;;) {
        quint64 seq = 0;
        quint64 wanted = 0;
        bool stop = false;
        bool retention = false;
        {
            std::unique_lock<std::mutex> lock(FMutex);
            // Roll-ups behind (a store from before them, a long pause) are
            // made a slice at a time between the writes.
            const auto until = FPaused.load()                    ? nextTry
                               : FRollUps.Behind() && FRollUpsOk ? TClock::now()
                                                                 : nextRetention;
            FWake.wait_until(lock, until,
                             [&] { return FStop || FRetentionAsked || !FQueue.Empty(); });
            seq = FSubmitted;
            stop = FStop;
            retention = FRetentionAsked;
            FRetentionAsked = false;
            wanted = FRetentionWanted;
            for (TSampleRow& r : FQueue.Samples)
                FBacklog.push_back(r);
            FQueue.Samples.clear();
            FBacklogEvents.insert(FBacklogEvents.end(),
                                  std::make_move_iterator(FQueue.Events.begin()),
                                  std::make_move_iterator(FQueue.Events.end()));
            FQueue.Events.clear();
            if (FQueue.Health)
                FBacklogHealth = std::move(FQueue.Health);
            FQueue.Health.reset();
            for (const auto& [target, mark] : FQueue.Published)
                FBacklogPublished[target] = mark;
            FQueue.Published.clear();
        }
        // What the store may keep while it cannot write. A store that
        // writes takes all it is given, however much came at once.
        while (FPaused.load() &&
               FBacklog.size() > static_cast<std::size_t>(std::max(1, FOpt.MaxBacklog))) {
            FBacklog.pop_front();
            ++FLost;
        }
        const bool due = !FPaused.load() || TClock::now() >= nextTry || stop;
        bool written = false;
        if (due) {
            written = (FDb || Open()) && WriteBacklog();
            if (!written)
                nextTry = TClock::now() + std::chrono::milliseconds(FOpt.RetryMs);
        }
        if (written && (retention || TClock::now() >= nextRetention)) {
            Retention();
            nextRetention = TClock::now() + std::chrono::milliseconds(FOpt.RetentionMs);
        }
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (written) {
                FCommitted = std::max(FCommitted, seq);
                FRetentionDone = wanted;
            }
        }
        FDone.notify_all();
        if (stop)
            break;
        if (written && FDb) {
            // A slice that failed is tried again with the next batch, not
            // at once: the writer does not spin on a fault.
            FRollUpsOk = FRollUps.Step(*FDb);
            const bool rolled = FRollUpsOk && !FRollUps.Behind();
            {
                std::lock_guard<std::mutex> lock(FMutex);
                FCaughtUp = rolled;
                if (rolled)
                    FRolledUp = std::max(FRolledUp, seq);
            }
            FDone.notify_all();
        }
    }
    if (!FBacklog.empty() || !FBacklogEvents.empty())
        std::fprintf(stderr,
                     "blendex: %s: %zu sample rows and %zu events could not be written: %s\n",
                     qPrintable(FOpt.Path), FBacklog.size(), FBacklogEvents.size(),
                     qPrintable(FPauseReason));
    CloseDb();
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FCommitted = FSubmitted;
        FRetentionDone = FRetentionWanted;
        FFinished = true;
        // Under the lock: once Stop sees FFinished the thread no longer
        // touches the condition variable that goes with it.
        FDone.notify_all();
    }
}

void TRecordStore::TWriter::CloseDb() {
    FRollUps.Close();
    FInsSample.reset();
    FInsEvent.reset();
    FInsHealth.reset();
    FInsSeries.reset();
    FInsAlarm.reset();
    FInsPublished.reset();
    FSeries.clear();
    FDroppedSeries.clear();
    if (FDb) {
        FDb->close();
        FDb.reset();
        QSqlDatabase::removeDatabase(FConnection);
    }
}

void TRecordStore::TWriter::Fail(const TFault& fault) {
    if (fault.Damaged) {
        // The file went bad under us: keep it as it is and start anew.
        CloseDb();
        MoveAside(QStringLiteral("it is damaged (%1)").arg(fault.Reason));
        return;
    }
    CloseDb();
    if (!FPaused.load() || FPauseReason != fault.Reason) {
        Say(QStringLiteral("*** Recording paused: %1: %2; trying again every %3 s")
                .arg(FOpt.Path, fault.Reason)
                .arg(std::max(1, FOpt.RetryMs / 1000)));
        SayPause(fault.Reason);
    }
    FPauseReason = fault.Reason;
    FPaused.store(true);
}

void TRecordStore::TWriter::Resumed() {
    if (!FPaused.load())
        return;
    FPaused.store(false);
    QString line = QStringLiteral("*** Recording resumed: %1").arg(FOpt.Path);
    if (FLost > 0)
        line += QStringLiteral(" (%1 sample rows of the pause were dropped)").arg(FLost);
    FLost = 0;
    FPauseReason.clear();
    Say(line);
    SayPause(QString());
}

bool TRecordStore::TWriter::MoveAside(const QString& why) {
    const QString aside = AsideName(FOpt.Path);
    // A rename moves the bytes as they are; the file is never opened for
    // writing, its journal mode stays as it was.
    if (::rename(QFile::encodeName(FOpt.Path).constData(), QFile::encodeName(aside).constData()) !=
        0) {
        Fail(TFault{QStringLiteral("%1, and it cannot be moved aside: %2")
                        .arg(why, QString::fromLocal8Bit(std::strerror(errno))),
                    false});
        return false;
    }
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        const QString from = FOpt.Path + QLatin1String(companion);
        if (QFileInfo::exists(from))
            ::rename(QFile::encodeName(from).constData(),
                     QFile::encodeName(aside + QLatin1String(companion)).constData());
    }
    Say(QStringLiteral("*** %1 is not a store that Blendex can write: %2. It was moved to %3; a "
                       "new store was started.")
            .arg(FOpt.Path, why, aside));
    return true;
}

bool TRecordStore::TWriter::Open() {
    QString reason;
    const QString& path = FOpt.Path;
    // What is not a regular file is neither opened (a FIFO would block the
    // writer for good, and the program's end with it) nor moved aside.
    if (const QString unsafe = store::UnsafeFile(path); !unsafe.isEmpty()) {
        Fail(TFault{unsafe + QStringLiteral("; it is left as it is"), false});
        return false;
    }
    store::TFileKind kind = store::ProbeFile(path, &reason);
    if (kind == store::TFileKind::NotRegular) {
        Fail(TFault{reason + QStringLiteral("; it is left as it is"), false});
        return false;
    }
    if (kind == store::TFileKind::Unreadable) {
        Fail(TFault{reason, false});
        return false;
    }
    if (kind == store::TFileKind::NotSqlite || kind == store::TFileKind::Foreign) {
        // Not recognisably a store: it may be anyone's file that a wrong
        // path names. Only a store of Blendex is ever moved aside.
        Fail(TFault{QStringLiteral("it is no store of Blendex (%1); it is left as it is")
                        .arg(store::KindText(kind)),
                    false});
        return false;
    }
    if (kind == store::TFileKind::Store) {
        // Looked at through a connection that cannot write before it is
        // written to: a damaged store goes aside as it is.
        const QString check = FConnection + QStringLiteral("-check");
        TFault fault;
        std::optional<QString> schema;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), check);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'"))) {
                    schema = q.next() ? q.value(0).toString() : QString();
                    q.finish();
                    if (const QString problem = QuickCheck(db); !problem.isEmpty())
                        fault = TFault{problem, true};
                } else {
                    const int code = Code(q.lastError());
                    if (Damaged(q.lastError()))
                        fault = TFault{Reason(q.lastError()), true};
                    else if (code == kError)
                        schema = QString(); // no meta: a store whose making broke off
                }
            } else if (Damaged(db.lastError())) {
                fault = TFault{Reason(db.lastError()), true};
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(check);
        if (fault.Damaged) {
            if (!MoveAside(QStringLiteral("it is damaged (%1)").arg(fault.Reason)))
                return false;
            kind = store::TFileKind::Missing;
        } else if (schema && *schema != QString::number(store::kSchemaVersion)) {
            if (!MoveAside(QStringLiteral("it is a store of another version (%1)")
                               .arg(schema->isEmpty() ? QStringLiteral("none") : *schema)))
                return false;
            kind = store::TFileKind::Missing;
        }
        // A check that could not be made otherwise (locked, cannot open
        // read-only) is left to the writing connection below.
    }
    if (kind == store::TFileKind::Missing) {
        // In a folder shared by a group (setgid) the store is the group's:
        // 0660 whatever this user's umask, so that the next operator can
        // write it. SQLite gives its companions the store's mode.
        const bool shared = SharedFolder(path);
        // The system's own reason when the folder cannot take the file.
        const int fd =
            ::open(QFile::encodeName(path).constData(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shared ? 0660 : 0664);
        if (fd < 0 && errno != EEXIST) {
            Fail(TFault{QString::fromLocal8Bit(std::strerror(errno)), false});
            return false;
        }
        if (fd >= 0) {
            if (shared)
                ::fchmod(fd, 0660);
            ::close(fd);
        }
        kind = store::TFileKind::Empty;
    } else if (const QString locked = NotWritable(path); !locked.isEmpty()) {
        // Another operator's store (or companion) that this user may not
        // write: SQLite would only say "readonly" or fail to open it.
        Fail(TFault{locked, false});
        return false;
    }
    FDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnection);
    FDb->setDatabaseName(path);
    FDb->setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!FDb->open()) {
        const TFault fault{Reason(FDb->lastError()), Damaged(FDb->lastError())};
        Fail(fault);
        return false;
    }
    if (!CreateOrCheck(kind == store::TFileKind::Empty))
        return false;
    // The file now written, by its identity: one deleted or replaced while
    // it is written is noticed at the next write (StillThere).
    struct stat st {};
    FFile.reset();
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        FFile = std::make_pair(st.st_dev, st.st_ino);
    return true;
}

bool TRecordStore::TWriter::StillThere() {
    if (!FFile)
        return true;
    struct stat st {};
    if (::stat(QFile::encodeName(FOpt.Path).constData(), &st) == 0 &&
        std::make_pair(st.st_dev, st.st_ino) == *FFile)
        return true;
    // Rows written into a file that has no name any more are lost at close.
    CloseDb();
    FFile.reset();
    Say(QStringLiteral("*** %1 was deleted or replaced while Blendex wrote it; a new store "
                       "is started there.")
            .arg(FOpt.Path));
    return Open();
}

bool TRecordStore::TWriter::Exec(const QString& sql, TFault& fault) {
    QSqlQuery q(*FDb);
    if (q.exec(sql))
        return true;
    fault = TFault{Reason(q.lastError()), Damaged(q.lastError())};
    return false;
}

bool TRecordStore::TWriter::Exec(QSqlQuery& q, TFault& fault) {
    if (q.exec())
        return true;
    fault = TFault{Reason(q.lastError()), Damaged(q.lastError())};
    return false;
}

bool TRecordStore::TWriter::CreateOrCheck(bool fresh) {
    TFault fault;
    if (fresh) {
        // Made in rollback mode, so that the header with the application id
        // is in the file itself from the start; WAL comes after. The page
        // settings act only outside a transaction, before the first table.
        bool ok = true;
        bool open = false;
        for (const QString& sql : store::SchemaStatements()) {
            if (!open && !sql.startsWith(QLatin1String("PRAGMA"))) {
                open = FDb->transaction();
                if (!open) {
                    fault = TFault{Reason(FDb->lastError()), Damaged(FDb->lastError())};
                    ok = false;
                    break;
                }
            }
            if (!Exec(sql, fault)) {
                ok = false;
                break;
            }
        }
        if (ok && !FDb->commit()) {
            fault = TFault{Reason(FDb->lastError()), Damaged(FDb->lastError())};
            ok = false;
        }
        if (!ok) {
            if (open)
                FDb->rollback();
            Fail(fault);
            return false;
        }
    }
    // The log is checkpointed every 1000 pages (4 MB) and, once no reader
    // holds it, starts again from its beginning; it is then cut back to
    // kWalBytes: a reader that held it for a while leaves no large file.
    if (!Exec(QStringLiteral("PRAGMA journal_mode = WAL"), fault) ||
        !Exec(QStringLiteral("PRAGMA synchronous = NORMAL"), fault) ||
        !Exec(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kWalBytes), fault) ||
        // The writer touches the newest pages of each table and index, the
        // roll-ups' last windows and retention's oldest rows: a small page
        // cache holds them all, and memory stays flat from the first minutes
        // of a run instead of growing with the file up to SQLite's default.
        !Exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kWriterCacheKiB), fault)) {
        Fail(fault);
        return false;
    }
    // Tables newer than some stores: made where they are missing.
    for (const QString& sql : store::AddedTableStatements())
        if (!Exec(sql, fault)) {
            Fail(fault);
            return false;
        }
    FInsSample.emplace(*FDb);
    FInsAlarm.emplace(*FDb);
    FInsPublished.emplace(*FDb);
    FInsEvent.emplace(*FDb);
    FInsHealth.emplace(*FDb);
    FInsSeries.emplace(*FDb);
    // A window written twice (a clock set back) is merged into one row.
    const bool prepared =
        FInsSample->prepare(
            QStringLiteral("INSERT INTO sample(mfc, time, series, mean, min, max, readings) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(mfc, time) DO UPDATE SET "
                           "mean = (mean * readings + excluded.mean * excluded.readings) / "
                           "(readings + excluded.readings), min = min(min, excluded.min), "
                           "max = max(max, excluded.max), readings = readings + excluded.readings, "
                           "series = excluded.series")) &&
        // An empty text may come as a null one, which SQL takes as NULL.
        FInsEvent->prepare(QStringLiteral("INSERT INTO event(time, kind, bed, part, address, "
                                          "detail) VALUES(?, ?, ?, ?, ?, COALESCE(?, ''))")) &&
        FInsHealth->prepare(QStringLiteral(
            "INSERT OR REPLACE INTO health(run, mfc, address, ok, no_reply, bad_crc, exception, "
            "other, retries, last_us, mean_us, last_error, last_error_time, exception_codes) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, ''), ?, COALESCE(?, ''))")) &&
        FInsSeries->prepare(QStringLiteral("INSERT INTO series(bed, part, address, set_point, "
                                           "capacity, unit) VALUES(?, ?, ?, ?, ?, ?)")) &&
        FInsAlarm->prepare(
            QStringLiteral("INSERT OR IGNORE INTO sample_alarm(mfc, time) VALUES(?, ?)")) &&
        FInsPublished->prepare(QStringLiteral(
            "INSERT OR REPLACE INTO published(target, sample_time, sample_mfc, event_time, "
            "event_ordinal) VALUES(?, ?, ?, ?, ?)"));
    if (!prepared) {
        QSqlError e = FInsSample->lastError();
        for (auto* q : {&*FInsEvent, &*FInsHealth, &*FInsSeries, &*FInsAlarm, &*FInsPublished})
            if (q->lastError().isValid())
                e = q->lastError();
        Fail(TFault{Reason(e), Damaged(e)});
        return false;
    }
    FRunWritten = false;
    // Made for a store from before roll-ups too; without them the trends
    // read the samples.
    FRollUps.Open(*FDb);
    return true;
}

std::optional<qint64> TRecordStore::TWriter::SeriesId(const TSampleRow& r, TFault& fault) {
    const TSeriesKey key{r.Slot, r.Address, r.HasSetPoint, r.SetPoint, r.Capacity, r.Unit};
    if (const auto it = FSeries.constFind(key); it != FSeries.constEnd())
        return *it;
    const QVariant sp = r.HasSetPoint ? QVariant(static_cast<double>(r.SetPoint))
                                      : QVariant(QMetaType::fromType<double>());
    // An earlier run may have made the same series.
    QSqlQuery find(*FDb);
    find.prepare(QStringLiteral("SELECT id FROM series WHERE bed = ? AND part = ? AND address = ? "
                                "AND set_point IS ? AND capacity = ? AND unit = ?"));
    const QVariantList values{store::BedOfSlot(r.Slot),
                              store::PartOfSlot(r.Slot),
                              r.Address,
                              sp,
                              static_cast<double>(r.Capacity),
                              r.Unit};
    for (const QVariant& v : values)
        find.addBindValue(v);
    if (!Exec(find, fault))
        return std::nullopt;
    qint64 id = 0;
    if (find.next()) {
        id = find.value(0).toLongLong();
    } else {
        for (int i = 0; i < values.size(); ++i)
            FInsSeries->bindValue(i, values[i]);
        if (!Exec(*FInsSeries, fault))
            return std::nullopt;
        id = FInsSeries->lastInsertId().toLongLong();
    }
    FSeries.insert(key, id);
    return id;
}

bool TRecordStore::TWriter::WriteBacklog() {
    if (FBacklog.empty() && FBacklogEvents.empty() && !FBacklogHealth &&
        FBacklogPublished.empty() && FRunWritten) {
        Resumed();
        return true;
    }
    if (!StillThere())
        return false;
    TFault fault;
    auto fail = [&] {
        FDb->rollback();
        // Series made in the rolled-back transaction do not exist.
        FSeries.clear();
        Fail(fault);
        return false;
    };
    if (!FDb->transaction()) {
        fault = TFault{Reason(FDb->lastError()), Damaged(FDb->lastError())};
        Fail(fault);
        return false;
    }
    if (!FRunWritten) {
        QSqlQuery run(*FDb);
        run.prepare(QStringLiteral("INSERT OR IGNORE INTO run(id, started) VALUES(?, ?)"));
        run.addBindValue(FOpt.RunId);
        run.addBindValue(FOpt.RunId);
        if (!Exec(run, fault))
            return fail();
    }
    for (const TSampleRow& r : FBacklog) {
        const std::optional<qint64> series = SeriesId(r, fault);
        if (!series)
            return fail();
        QSqlQuery& q = *FInsSample;
        const qint64 mean =
            r.Readings > 0
                ? std::llround(static_cast<double>(r.RawSum) * store::kMeanScale / r.Readings)
                : 0;
        q.bindValue(0, r.Slot);
        q.bindValue(1, r.Time);
        q.bindValue(2, *series);
        q.bindValue(3, mean);
        q.bindValue(4, r.RawMin);
        q.bindValue(5, r.RawMax);
        q.bindValue(6, r.Readings);
        if (!Exec(q, fault))
            return fail();
        if (r.Alarm) {
            FInsAlarm->bindValue(0, r.Slot);
            FInsAlarm->bindValue(1, r.Time);
            if (!Exec(*FInsAlarm, fault))
                return fail();
        }
        FRollUps.Written(r.Time);
    }
    for (const TRunEvent& e : FBacklogEvents) {
        QSqlQuery& q = *FInsEvent;
        q.bindValue(0, e.TimeMs);
        q.bindValue(1, static_cast<int>(e.Kind));
        q.bindValue(2, e.Bed > 0 ? QVariant(int(e.Bed)) : QVariant(QMetaType::fromType<int>()));
        q.bindValue(3, e.Part >= 0 ? QVariant(int(e.Part)) : QVariant(QMetaType::fromType<int>()));
        q.bindValue(4, e.Address >= 0 ? QVariant(int(e.Address))
                                      : QVariant(QMetaType::fromType<int>()));
        q.bindValue(5, e.Detail);
        if (!Exec(q, fault))
            return fail();
    }
    if (FBacklogHealth) {
        for (const THealthRow& row : *FBacklogHealth) {
            const TMfcHealth& h = row.Health;
            QSqlQuery& q = *FInsHealth;
            q.bindValue(0, FOpt.RunId);
            q.bindValue(1, row.Slot);
            q.bindValue(2, row.Address);
            q.bindValue(3, static_cast<qint64>(h.Ok));
            q.bindValue(4, static_cast<qint64>(h.NoReply));
            q.bindValue(5, static_cast<qint64>(h.BadCrc));
            q.bindValue(6, static_cast<qint64>(h.Exception));
            q.bindValue(7, static_cast<qint64>(h.Other));
            q.bindValue(8, static_cast<qint64>(h.Retries));
            q.bindValue(9, static_cast<qint64>(h.LastReplyMicros));
            q.bindValue(10, h.Replies > 0 ? static_cast<qint64>(h.ReplyMicrosSum / h.Replies) : 0);
            q.bindValue(11, h.LastError);
            q.bindValue(12, h.LastErrorMs);
            q.bindValue(13, h.ExceptionCodes());
            if (!Exec(q, fault))
                return fail();
        }
    }
    for (const auto& [target, mark] : FBacklogPublished) {
        QSqlQuery& q = *FInsPublished;
        q.bindValue(0, target);
        q.bindValue(1, mark.SampleTime);
        q.bindValue(2, mark.SampleSlot);
        q.bindValue(3, mark.EventMs);
        q.bindValue(4, mark.EventOrdinal);
        if (!Exec(q, fault))
            return fail();
    }
    if (!FDb->commit()) {
        fault = TFault{Reason(FDb->lastError()), Damaged(FDb->lastError())};
        return fail();
    }
    FRunWritten = true;
    FBacklog.clear();
    FBacklogEvents.clear();
    FBacklogHealth.reset();
    FBacklogPublished.clear();
    Resumed();
    return true;
}

qint64 TRecordStore::TWriter::UsedBytes() {
    QSqlQuery q(*FDb);
    qint64 pages = 0, size = 0;
    if (q.exec(QStringLiteral("PRAGMA page_count")) && q.next())
        pages = q.value(0).toLongLong();
    // Free pages hold no rows: deleting more would not make them go.
    if (q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next())
        pages -= q.value(0).toLongLong();
    if (q.exec(QStringLiteral("PRAGMA page_size")) && q.next())
        size = q.value(0).toLongLong();
    return pages * size;
}

std::optional<TRecordStore::TWriter::TOldest> TRecordStore::TWriter::OldestSample() {
    // Per MFC, along the key: no scan of the table.
    std::optional<TOldest> oldest;
    QSqlQuery q(*FDb);
    q.prepare(QStringLiteral("SELECT time FROM sample WHERE mfc = ? ORDER BY time LIMIT 1"));
    for (int slot = 0; slot < 24; ++slot) {
        q.bindValue(0, slot);
        if (q.exec() && q.next()) {
            const qint64 t = q.value(0).toLongLong();
            if (!oldest || t < oldest->Time)
                oldest = TOldest{t, slot};
        }
    }
    return oldest;
}

qint64 TRecordStore::TWriter::AfterRows(const TOldest& oldest, qint64 rows) {
    QSqlQuery q(*FDb);
    q.prepare(
        QStringLiteral("SELECT time FROM sample WHERE mfc = ? ORDER BY time LIMIT 1 OFFSET ?"));
    q.addBindValue(oldest.Slot);
    q.addBindValue(std::max<qint64>(1, rows));
    if (q.exec() && q.next())
        return q.value(0).toLongLong();
    q.prepare(QStringLiteral("SELECT max(time) FROM sample WHERE mfc = ?"));
    q.addBindValue(oldest.Slot);
    if (q.exec() && q.next() && !q.value(0).isNull())
        return q.value(0).toLongLong() + 1;
    return oldest.Time + 1;
}

qint64 TRecordStore::TWriter::RowsOf(int slot) {
    QSqlQuery q(*FDb);
    q.prepare(QStringLiteral("SELECT count(*) FROM sample WHERE mfc = ?"));
    q.addBindValue(slot);
    return q.exec() && q.next() ? q.value(0).toLongLong() : 0;
}

bool TRecordStore::TWriter::DeleteSamplesBefore(qint64 seconds) {
    // In steps of at most kStepRows rows per MFC, each its own transaction,
    // with the new rows written in between: the store never stops for long.
    TFault fault;
    for (;;) {
        const std::optional<TOldest> oldest = OldestSample();
        if (!oldest || oldest->Time >= seconds)
            break;
        const qint64 until = std::min(seconds, AfterRows(*oldest, kStepRows));
        // The series of the rows about to go: once no row uses one, it goes
        // too (PruneSeries).
        {
            QSqlQuery used(*FDb);
            used.setForwardOnly(true);
            used.prepare(
                QStringLiteral("SELECT DISTINCT series FROM sample WHERE mfc = ? AND time < ?"));
            for (int slot = 0; slot < 24; ++slot) {
                used.bindValue(0, slot);
                used.bindValue(1, until);
                if (used.exec())
                    while (used.next())
                        FDroppedSeries.emplace(slot, used.value(0).toLongLong());
            }
        }
        if (!FDb->transaction())
            return false;
        QSqlQuery q(*FDb);
        q.prepare(QStringLiteral("DELETE FROM sample WHERE mfc = ? AND time < ?"));
        bool ok = true;
        for (int slot = 0; slot < 24 && ok; ++slot) {
            q.bindValue(0, slot);
            q.bindValue(1, until);
            ok = Exec(q, fault);
        }
        QSqlQuery ev(*FDb);
        ev.prepare(QStringLiteral("DELETE FROM event WHERE time < ?"));
        ev.addBindValue(until * 1000);
        ok = ok && Exec(ev, fault);
        QSqlQuery alarms(*FDb);
        alarms.prepare(QStringLiteral("DELETE FROM sample_alarm WHERE mfc = ? AND time < ?"));
        for (int slot = 0; slot < 24 && ok; ++slot) {
            alarms.bindValue(0, slot);
            alarms.bindValue(1, until);
            ok = Exec(alarms, fault);
        }
        if (!ok || !FDb->commit()) {
            FDb->rollback();
            return false;
        }
        if (!WriteBacklogBetween())
            return false;
    }
    return true;
}

bool TRecordStore::TWriter::WriteBacklogBetween() {
    // Rows that came meanwhile go in before the next step.
    quint64 seq = 0;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FStop)
            return false;
        seq = FSubmitted;
        for (TSampleRow& r : FQueue.Samples)
            FBacklog.push_back(r);
        FQueue.Samples.clear();
        FBacklogEvents.insert(FBacklogEvents.end(), std::make_move_iterator(FQueue.Events.begin()),
                              std::make_move_iterator(FQueue.Events.end()));
        FQueue.Events.clear();
        if (FQueue.Health)
            FBacklogHealth = std::move(FQueue.Health);
        FQueue.Health.reset();
        for (const auto& [target, mark] : FQueue.Published)
            FBacklogPublished[target] = mark;
        FQueue.Published.clear();
    }
    if (!WriteBacklog() || !FDb)
        return false;
    // Told as written now: a waiter must not wait for the retention's end,
    // nor, the queue being empty, for the next round of the writer.
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FCommitted = std::max(FCommitted, seq);
    }
    FDone.notify_all();
    return true;
}

void TRecordStore::TWriter::GiveSpaceBack() {
    // The pragma frees one page per step and yields a row without columns
    // for each, which QSqlQuery never steps on to: walked here to its end
    // through SQLite's own interface.
    const QVariant handle = FDb->driver()->handle();
    sqlite3* db = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                      ? *static_cast<sqlite3* const*>(handle.constData())
                      : nullptr;
    sqlite3_stmt* st = nullptr;
    if (db && sqlite3_prepare_v2(db, "PRAGMA incremental_vacuum", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
    sqlite3_finalize(st);
}

void TRecordStore::TWriter::PruneSeries() {
    if (FDroppedSeries.empty())
        return;
    // Each candidate is looked for among its own MFC's rows only; one that
    // is still in use is met near the start of them.
    QSqlQuery q(*FDb);
    q.prepare(QStringLiteral("DELETE FROM series WHERE id = ? AND NOT EXISTS (SELECT 1 FROM "
                             "sample WHERE mfc = ? AND series = ?)"));
    bool deleted = false;
    TFault fault;
    if (!FDb->transaction())
        return;
    for (const auto& [slot, id] : FDroppedSeries) {
        q.bindValue(0, id);
        q.bindValue(1, slot);
        q.bindValue(2, id);
        if (!Exec(q, fault)) {
            FDb->rollback();
            return;
        }
        deleted = deleted || q.numRowsAffected() > 0;
    }
    if (!FDb->commit()) {
        FDb->rollback();
        return;
    }
    FDroppedSeries.clear();
    // Ids the writer remembers may be gone; a series is looked up anew.
    if (deleted)
        FSeries.clear();
}

bool TRecordStore::TWriter::Retention() {
    TFault fault;
    const QDate today = QDate::currentDate();
    const qint64 cutoff = today.addDays(-FOpt.KeepDays).startOfDay().toSecsSinceEpoch();
    if (!DeleteSamplesBefore(cutoff) || !FDb)
        return false;
    {
        QSqlQuery q(*FDb);
        q.prepare(QStringLiteral("DELETE FROM event WHERE time < ?"));
        q.addBindValue(cutoff * 1000);
        Exec(q, fault);
        QSqlQuery h(*FDb);
        h.prepare(QStringLiteral(
            "DELETE FROM health WHERE run IN (SELECT id FROM run WHERE started < ? AND id <> ?)"));
        h.addBindValue(cutoff * 1000);
        h.addBindValue(FOpt.RunId);
        Exec(h, fault);
    }
    const qint64 limit = FOpt.MaxMegabytes * 1024 * 1024;
    // Down to 95 % of the limit, so that it does not run again at once.
    const qint64 target = limit * 95 / 100;
    for (qint64 used = UsedBytes(), start = used; start > limit && used > target;) {
        const std::optional<TOldest> oldest = OldestSample();
        if (!oldest)
            break;
        // The share of the rows that has to go, estimated from the MFC with
        // the oldest rows, in steps: the estimate is made anew after each.
        const double share = double(used - target) / double(used);
        const qint64 rows =
            std::clamp<qint64>(std::llround(share * double(RowsOf(oldest->Slot))), 60, kStepRows);
        if (!DeleteSamplesBefore(AfterRows(*oldest, rows)) || !FDb)
            return false;
        // Freed pages go back to the file system.
        GiveSpaceBack();
        used = UsedBytes();
    }
    // Before the series go: the roll-ups' rows name them too.
    FRollUps.Trimmed(*FDb);
    PruneSeries();
    GiveSpaceBack();
    // The file itself shrinks with the checkpoint.
    Exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), fault);
    return true;
}

// ---------------------------------------------------------------- store

TRecordStore::TRecordStore(const TRecordStoreOptions& options, ILogSink* log, QObject* parent)
    : QObject(parent), FLog(log) {
    FWriter = std::make_unique<TWriter>(*this, options);
    FWriter->start();
}

TRecordStore::~TRecordStore() {
    Finish();
}

const QString& TRecordStore::Path() const {
    return FWriter->Path();
}

void TRecordStore::Finish() {
    if (!FWriter->isFinished())
        FWriter->Stop();
}

void TRecordStore::AddSamples(const std::vector<TSampleRow>& rows) {
    FWriter->Submit(
        [&](TBatch& b) { b.Samples.insert(b.Samples.end(), rows.begin(), rows.end()); });
}

void TRecordStore::AddEvent(const TRunEvent& event) {
    FWriter->Submit([&](TBatch& b) { b.Events.push_back(event); });
}

void TRecordStore::SetHealth(const std::vector<THealthRow>& rows) {
    FWriter->Submit([&](TBatch& b) { b.Health = rows; });
}

bool TRecordStore::Sync(int timeoutMs) {
    return !FWriter->Paused() && FWriter->WaitWritten(timeoutMs);
}

void TRecordStore::SetPublished(const QString& target, const TPublishMark& mark) {
    FWriter->Submit([&](TBatch& b) { b.Published[target] = mark; });
}

bool TRecordStore::WaitWritten(int timeoutMs) {
    return FWriter->WaitWritten(timeoutMs);
}

bool TRecordStore::WaitRolledUp(int timeoutMs) {
    return FWriter->WaitRolledUp(timeoutMs);
}

bool TRecordStore::Paused() const {
    return FWriter->Paused();
}

void TRecordStore::RunRetention() {
    FWriter->RequestRetention();
}

void TRecordStore::Say(const QString& line) {
    const QString text = TimeStampPrefix() + line;
    // The message log: on a busy line the Modbus log would carry it out of
    // sight within seconds.
    if (FLog)
        FLog->AddWMLog(text, ILogSink::Red);
    if (OnLine)
        OnLine(text);
}

} // namespace blx
