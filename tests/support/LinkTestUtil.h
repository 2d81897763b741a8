#pragma once
// Helpers for tests of the message link: raw socket clients that speak (or
// garble) the wire format, and the partner console as a child process.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace blx::test {

// 16-byte header with the given fields, little-endian.
QByteArray LinkHeader(std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                      std::uint32_t cbData);
// A whole WM_COPYDATA message.
QByteArray LinkMessage(std::int32_t wParam, std::uint32_t dwData, const QByteArray& payload);

// Connects to path; -1 on failure.
int RawConnect(const QString& path);
bool RawWriteAll(int fd, const QByteArray& bytes);
// Reads until end of stream or timeoutMs; runs the Qt event loop meanwhile
// when pumpEvents is set (for a receiver in the same process). *eof tells
// whether the peer closed.
QByteArray RawReadUntilClosed(int fd, int timeoutMs, bool pumpEvents, bool* eof);

// Processes events until pred() or timeoutMs.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

// blendex-partner running as a child process, its standard output gathered.
class PartnerProcess {
public:
    ~PartnerProcess();
    bool Start(const QStringList& args);
    // Starts "--json listen" (plus extra options) and waits for its window.
    bool Listen(const QStringList& extra = {});
    // Runs a one-shot command to its end while serving the event loop.
    bool Run(const QStringList& args, int timeoutMs = 15000);
    QList<QJsonObject> JsonLines();
    // The received-message objects so far.
    QList<QJsonObject> Received();
    bool WaitReceived(int count, int timeoutMs = 10000);
    int Handle() const { return FHandle; }
    int ExitCode() const { return FProc.exitCode(); }
    QString Output();
    QProcess& Process() { return FProc; }

private:
    QProcess FProc;
    QByteArray FOut;
    int FHandle = 0;
};

} // namespace blx::test
