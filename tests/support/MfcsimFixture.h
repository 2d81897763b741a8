#pragma once
// Runs blendex-mfcsim on a pseudo-terminal for a test: the device is a
// symlink in a temporary folder, so a test can stop the simulator and start
// it again under the same name.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace blx::test {

class TMfcsim {
public:
    TMfcsim();
    ~TMfcsim();
    TMfcsim(const TMfcsim&) = delete;
    TMfcsim& operator=(const TMfcsim&) = delete;

    // Starts the simulator with extra options (faults and the like); returns
    // false (with the reason in Error()) when it did not come up.
    bool Start(const QStringList& extraArgs = {});
    // SIGTERM and wait; the device link goes away.
    void Stop();
    // SIGKILL: the pseudo-terminal vanishes under whoever has it open.
    void Kill();
    // Sends a signal (SIGUSR1 / SIGUSR2 stop and start --noise).
    void Signal(int sig);

    // The stable name of the device (the symlink) and where it points.
    QString Link() const { return FLink; }
    QString Device() const { return FDevice; }
    QString JournalPath() const { return FJournal; }
    // The journal's lines (one JSON object per request).
    QStringList Journal() const;
    QString Error() const { return FError; }

private:
    QTemporaryDir FDir;
    QString FLink;
    QString FDevice;
    QString FJournal;
    QString FError;
    QProcess FProcess;
};

} // namespace blx::test
