#pragma once
// The store of run records: one SQLite file (StoreFormat.h), written by a
// thread of its own, so that acquisition never waits for the disk.
//
// The GUI thread only appends what the recorder hands over to a queue under
// a mutex and wakes the writer; the writer takes the whole queue and writes
// it in one transaction. In WAL mode with synchronous=NORMAL a committed
// transaction survives the program's crash (not necessarily a power loss,
// which may take the last transactions back but never damages the file).
//
// Faults never stop the rig. When the file cannot be written (a full disk,
// a folder that cannot be written, a file another program holds locked) the
// store says so in one red line of the Modbus log, keeps what comes in
// memory (up to a bound) and tries again every RetryMs; when it can write
// again it says so in another red line and writes what it kept. A damaged
// store or one of another version is renamed aside unopened for writing
// (name.yyyyMMdd-HHmmss) and a new store is made, with a red line that says
// so. Anything else at the store's name (a file that is not SQLite, an
// SQLite file of another program, a FIFO, a directory, a link, also as one
// of SQLite's companion files) is left untouched and unopened: the store
// pauses with the reason until it is gone.
//
// The retention runs on the writer thread too: samples and events of a day
// go once KeepDays days have passed since the day ended, and the oldest
// ones go while the file is larger than MaxMegabytes.

#include "domain/records/PublishBacklog.h"
#include "domain/records/RecordTypes.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace blx {

class ILogSink;

struct TRecordStoreOptions {
    QString Path;
    qint64 KeepDays = 30;
    qint64 MaxMegabytes = 2048;
    // How soon a paused store tries again.
    int RetryMs = 10000;
    // How often the retention looks at the file.
    int RetentionMs = 10 * 60 * 1000;
    // This start of the program (milliseconds since 1970): the statistics
    // are kept per start.
    qint64 RunId = 0;
    // Sample rows kept in memory while the store is paused; beyond, the
    // oldest go.
    int MaxBacklog = 24 * 3600;
};

class TRecordStore : public QObject, public IRecordSink {
    Q_OBJECT
public:
    // Starts the writer thread, which opens (or makes) the file. Lines about
    // faults go to `log`'s message log (may be null) on the thread that made
    // the store.
    TRecordStore(const TRecordStoreOptions& options, ILogSink* log, QObject* parent = nullptr);
    ~TRecordStore() override;

    const QString& Path() const;

    void AddSamples(const std::vector<TSampleRow>& rows) override;
    void AddEvent(const TRunEvent& event) override;
    void SetHealth(const std::vector<THealthRow>& rows) override;
    // WaitWritten, except that a paused store is not waited for.
    bool Sync(int timeoutMs) override;
    // What the broker behind `target` (a topic root) acknowledged last;
    // written with the next batch, only the latest per target. Any thread.
    void SetPublished(const QString& target, const TPublishMark& mark);

    // Waits until everything handed over so far is committed; false when
    // that did not happen within timeoutMs (the store is paused).
    bool WaitWritten(int timeoutMs);
    // Waits until, besides, every closed window of what was handed over is
    // rolled up (RollUp.h); for tests and the benchmark.
    bool WaitRolledUp(int timeoutMs);
    // Writes what is queued, one last try if paused, and ends the thread.
    void Finish();
    // Whether the store is paused by a fault now (for tests).
    bool Paused() const;
    // Runs the retention at once (for tests and the benchmark); waits.
    void RunRetention();

    // Called on the store's thread with every line it logs (tests).
    std::function<void(const QString& line)> OnLine;

signals:
    // On the thread that made the store, after the line that tells of it:
    // recording paused for the reason given, or resumed (an empty reason).
    void pauseChanged(const QString& reason);

private:
    class TWriter;
    void Say(const QString& line);

    std::unique_ptr<TWriter> FWriter;
    ILogSink* FLog = nullptr;
};

} // namespace blx
