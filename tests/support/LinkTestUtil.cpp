/*
 * Builds link messages byte by byte, moves them over a plain Unix socket, and drives the partner
 * console as a child process. The child's output takes one path: Output() drains the pipe into
 * FOut, JsonLines() parses everything gathered so far, and Listen() and Received() pick events out
 * of that. The waits on the child's lines and on its end go through WaitFor(), which runs the Qt
 * event loop, so windows in the test process can answer the child meanwhile.
 */
#include "support/LinkTestUtil.h"

#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace blx::test {

// Shifts the low byte out first, so the result does not depend on the host's byte order: 0x4A
// becomes 4A 00 00 00.
static void Put(QByteArray& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b += static_cast<char>((v >> (8 * k)) & 0xFF);
}

QByteArray LinkHeader(std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                      std::uint32_t cbData) {
    QByteArray b;
    Put(b, msg);
    // The cast keeps the bit pattern, so a wParam of -1 goes out as FF FF FF FF.
    Put(b, static_cast<std::uint32_t>(wParam));
    Put(b, dwData);
    // Written as given, so a caller can announce a length that differs from what it sends;
    // LinkMessage() passes the true payload size.
    Put(b, cbData);
    return b;
}

QByteArray LinkMessage(std::int32_t wParam, std::uint32_t dwData, const QByteArray& payload) {
    return LinkHeader(0x4A, wParam, dwData, static_cast<std::uint32_t>(payload.size())) + payload;
}

int RawConnect(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the zeroed addr already holds. A
    // longer name is refused, not cut, as a cut one would name another socket.
    if (static_cast<size_t>(native.size()) >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, native.constData(), static_cast<size_t>(native.size()));
    // SOCK_CLOEXEC keeps the descriptor out of child programs; an inherited copy would hold the
    // connection open after it is closed here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool RawWriteAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop and the offset. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd, bytes.constData() + done,
                                 static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray RawReadUntilClosed(int fd, int timeoutMs, bool pumpEvents, bool* eof) {
    QByteArray out;
    *eof = false;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        // A receiver in this process can only answer when the event loop below runs, so with
        // pumpEvents the poll lasts 10 ms at most. Otherwise it may sleep for all the time left.
        const int rc = ::poll(&p, 1, pumpEvents ? 10 : static_cast<int>(deadline.remainingTime()));
        if (rc > 0) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // A receive error, such as a reset connection, sets *eof just as an orderly close
            // does.
            if (n <= 0) {
                *eof = true;
                return out;
            }
            out.append(buf, static_cast<qsizetype>(n));
        }
        if (pumpEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Time ran out: *eof is still false and out holds whatever arrived.
    return out;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

PartnerProcess::~PartnerProcess() {
    if (FProc.state() != QProcess::NotRunning) {
        FProc.terminate();
        if (!WaitFor([this] { return FProc.state() == QProcess::NotRunning; }, 5000))
            FProc.kill();
        FProc.waitForFinished(2000);
    }
}

bool PartnerProcess::Start(const QStringList& args) {
    FProc.setProgram(QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex-partner")));
    FProc.setArguments(args);
    // Keeps error text out of FOut, where it could land in the middle of a JSON line.
    FProc.setProcessChannelMode(QProcess::SeparateChannels);
    FProc.start();
    return FProc.waitForStarted(5000);
}

bool PartnerProcess::Listen(const QStringList& extra) {
    if (!Start(QStringList{QStringLiteral("--json")} + extra +
               QStringList{QStringLiteral("listen")}))
        return false;
    const bool ready = WaitFor(
        [this] {
            for (const QJsonObject& o : JsonLines())
                if (o.value(QStringLiteral("event")).toString() == QLatin1String("ready")) {
                    FHandle = o.value(QStringLiteral("handle")).toInt();
                    return true;
                }
            // A child that has ended also stops the wait, which saves the full 10 s. FHandle is
            // then still 0, and the return below turns that into a failure.
            return FProc.state() == QProcess::NotRunning;
        },
        10000);
    return ready && FHandle != 0;
}

bool PartnerProcess::Run(const QStringList& args, int timeoutMs) {
    if (!Start(args))
        return false;
    // The child may be talking to a window of this process: keep serving it.
    return WaitFor([this] { return FProc.state() == QProcess::NotRunning; }, timeoutMs);
}

QString PartnerProcess::Output() {
    // The pipe gives up its bytes only once, so they are kept in FOut and each call returns the
    // output from the start.
    FOut += FProc.readAllStandardOutput();
    return QString::fromUtf8(FOut);
}

QList<QJsonObject> PartnerProcess::JsonLines() {
    QList<QJsonObject> out;
    for (const QString& line : Output().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        // Plain text and a last line that has only half arrived fail to parse and are skipped.
        // FOut keeps the bytes, so such a line counts on a later call once it is whole.
        if (doc.isObject())
            out.append(doc.object());
    }
    return out;
}

QList<QJsonObject> PartnerProcess::Received() {
    QList<QJsonObject> out;
    for (const QJsonObject& o : JsonLines())
        if (o.value(QStringLiteral("event")).toString() == QLatin1String("received"))
            out.append(o);
    return out;
}

bool PartnerProcess::WaitReceived(int count, int timeoutMs) {
    // Counts from the start of the child, not from the previous call: after two messages, a count
    // of 3 waits for one more.
    return WaitFor([&] { return Received().size() >= count; }, timeoutMs);
}

} // namespace blx::test
