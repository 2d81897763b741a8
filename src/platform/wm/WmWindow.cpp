#include "platform/wm/WmWindow.h"

#include "platform/wm/WmInternal.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

using namespace wmdetail;

namespace {

QHash<TWindowHandle, TWmWindow*>& LiveWindows() {
    static QHash<TWindowHandle, TWmWindow*> windows;
    return windows;
}

// A flood of connections must not exhaust the process's descriptors. At the
// limit the connection idle the longest makes room: refusing the newest
// instead would let a program that opens connections and sends nothing lock
// every real sender out until its connections time out.
constexpr size_t kMaxPendingConnections = 64;

} // namespace

TWmWindow* TWmWindow::FromHandle(TWindowHandle handle) {
    return LiveWindows().value(handle, nullptr);
}

TWmWindow::TWmWindow(const QString& className, const QString& caption, THandler handler,
                     QObject* parent)
    : QObject(parent), FClassName(className), FCaption(caption), FHandler(std::move(handler)) {
    QString folder;
    FError = PrepareRegistryFolder(&folder);
    if (!FError.isEmpty())
        return;
    const QDir dir(folder);

    // Bound and listening under a temporary name first, so that nobody ever
    // sees the window's name on a socket that refuses (and deletes it as stale).
    const QString tempPath = dir.filePath(
        QStringLiteral(".new-%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->generate()));
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeSockAddr(tempPath, &addr, &len)) {
        FError = QStringLiteral("Message folder %1: path too long for a socket").arg(folder);
        return;
    }
    FListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FListenFd < 0) {
        FError = QStringLiteral("Cannot create a socket: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    const QByteArray tempNative = QFile::encodeName(tempPath);
    // The folder admits nobody else, so the moment before chmod is safe.
    if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::chmod(tempNative.constData(), 0600) != 0 || ::listen(FListenFd, 64) != 0) {
        FError = QStringLiteral("Cannot create a window in %1: %2")
                     .arg(folder, QString::fromLocal8Bit(strerror(errno)));
        ::unlink(tempNative.constData());
        ::close(FListenFd);
        FListenFd = -1;
        return;
    }

    // A random handle, unique among the windows of the folder.
    for (int attempt = 0; attempt < 100 && FHandle == 0; ++attempt) {
        const auto candidate =
            static_cast<TWindowHandle>(QRandomGenerator::global()->bounded(1, 0x7FFFFFFF));
        if (!WindowSocketPath(candidate).isEmpty() || LiveWindows().contains(candidate))
            continue;
        const QString finalPath =
            dir.filePath(QFile::decodeName(WindowFileName(candidate, className, caption)));
        sockaddr_un finalAddr;
        socklen_t finalLen = 0;
        if (!MakeSockAddr(finalPath, &finalAddr, &finalLen)) {
            FError =
                QStringLiteral("Message folder %1: window name too long for a socket").arg(folder);
            break;
        }
        if (::rename(tempNative.constData(), QFile::encodeName(finalPath).constData()) != 0) {
            FError = QStringLiteral("Cannot create a window in %1: %2")
                         .arg(folder, QString::fromLocal8Bit(strerror(errno)));
            break;
        }
        FHandle = candidate;
        FSocketPath = finalPath;
    }
    if (FHandle == 0) {
        if (FError.isEmpty())
            FError = QStringLiteral("No free window handle in %1").arg(folder);
        ::unlink(tempNative.constData());
        ::close(FListenFd);
        FListenFd = -1;
        return;
    }
    LiveWindows().insert(FHandle, this);

    FListenNotifier = new QSocketNotifier(FListenFd, QSocketNotifier::Read, this);
    connect(FListenNotifier, &QSocketNotifier::activated, this, [this] { AcceptPending(); });
    FExpiryTimer = new QTimer(this);
    FExpiryTimer->setSingleShot(true);
    connect(FExpiryTimer, &QTimer::timeout, this, [this] { ExpireSilent(); });
}

TWmWindow::~TWmWindow() {
    if (FHandle != 0)
        LiveWindows().remove(FHandle);
    for (auto& c : FConns) {
        if (c->Notifier) {
            c->Notifier->setEnabled(false);
            delete c->Notifier;
        }
        ::close(c->Fd);
    }
    FConns.clear();
    if (FListenNotifier) {
        FListenNotifier->setEnabled(false);
        delete FListenNotifier;
        FListenNotifier = nullptr;
    }
    if (FListenFd >= 0) {
        ::unlink(QFile::encodeName(FSocketPath).constData());
        ::close(FListenFd);
    }
}

TWmWindow::Conn* TWmWindow::FindConn(quint64 id) {
    for (auto& c : FConns)
        if (c->Id == id)
            return c.get();
    return nullptr;
}

int TWmWindow::DetachConn(quint64 id) {
    for (auto it = FConns.begin(); it != FConns.end(); ++it) {
        if ((*it)->Id != id)
            continue;
        const int fd = (*it)->Fd;
        if (QSocketNotifier* n = (*it)->Notifier) {
            // The notifier may be the one whose signal runs right now.
            n->setEnabled(false);
            n->deleteLater();
        }
        FConns.erase(it);
        RescheduleExpiry();
        return fd;
    }
    return -1;
}

void TWmWindow::AcceptPending() {
    if (FListenFd < 0)
        return;
    QPointer<TWmWindow> self(this);
    while (self) {
        const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: drained; anything else: try again on the next wake-up
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !PeerUidAllowed(cred.uid)) {
            ::close(fd);
            continue;
        }
        if (FConns.size() >= kMaxPendingConnections)
            DropLongestIdle();
        auto conn = std::make_unique<Conn>();
        conn->Id = FNextConnId++;
        conn->Fd = fd;
        conn->LastActivityMs = NowMs();
        conn->DeadlineMs = conn->LastActivityMs + kMessageTimeoutMs;
        conn->Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        const quint64 id = conn->Id;
        connect(conn->Notifier, &QSocketNotifier::activated, this, [this, id] { ReadConn(id); });
        FConns.push_back(std::move(conn));
        RescheduleExpiry();
        // The message may already be there.
        ReadConn(id);
    }
}

void TWmWindow::ReadConn(quint64 id) {
    Conn* c = FindConn(id);
    if (!c)
        return;
    for (;;) {
        const qsizetype want = MessageWireLength(c->Buf.constData(), c->Buf.size());
        if (want < 0) {
            ::close(DetachConn(id));
            return;
        }
        if (c->Buf.size() >= want)
            break;
        char chunk[65536];
        const size_t room =
            static_cast<size_t>(qMin<qsizetype>(want - c->Buf.size(), sizeof(chunk)));
        const ssize_t n = ::recv(c->Fd, chunk, room, 0);
        if (n > 0) {
            c->Buf.append(chunk, static_cast<qsizetype>(n));
            c->LastActivityMs = NowMs();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // more later
        // End of stream (or error) before the message is complete.
        ::close(DetachConn(id));
        return;
    }
    const QByteArray message = c->Buf;
    const int fd = DetachConn(id);
    Dispatch(fd, message);
}

void TWmWindow::Dispatch(int fd, const QByteArray& message) {
    const TWindowMessage m = DecodeMessage(message);
    std::int32_t result = 0;
    if (FHandler) {
        // The handler may send messages itself (and so run this machine
        // nested) or even destroy the window; only the local fd is used after.
        THandler handler = FHandler;
        try {
            result = handler(m);
        } catch (...) {
            result = 0;
        }
    }
    char answer[4];
    PutU32(answer, static_cast<std::uint32_t>(result));
    // A fresh connection's send buffer always has room for 4 bytes; a peer
    // that has gone away just loses the answer.
    (void)!::send(fd, answer, sizeof(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void TWmWindow::ExpireSilent() {
    const qint64 now = NowMs();
    std::vector<quint64> expired;
    for (auto& c : FConns)
        if (c->DeadlineMs <= now)
            expired.push_back(c->Id);
    for (quint64 id : expired)
        ::close(DetachConn(id));
    RescheduleExpiry();
}

void TWmWindow::DropLongestIdle() {
    if (FConns.empty())
        return;
    // The first of equals is the oldest connection.
    const Conn* idle = FConns.front().get();
    for (auto& c : FConns)
        if (c->LastActivityMs < idle->LastActivityMs)
            idle = c.get();
    ::close(DetachConn(idle->Id));
}

int TWmWindow::MsUntilNextExpiry() const {
    if (FConns.empty())
        return -1;
    qint64 next = FConns.front()->DeadlineMs;
    for (auto& c : FConns)
        next = qMin(next, c->DeadlineMs);
    return static_cast<int>(qMax<qint64>(0, next - NowMs()));
}

void TWmWindow::RescheduleExpiry() {
    if (!FExpiryTimer)
        return;
    const int ms = MsUntilNextExpiry();
    if (ms < 0)
        FExpiryTimer->stop();
    else
        FExpiryTimer->start(ms + 1);
}

void TWmWindow::AppendPollFds(std::vector<pollfd>& fds) const {
    if (FListenFd >= 0)
        fds.push_back(pollfd{FListenFd, POLLIN, 0});
    for (auto& c : FConns)
        fds.push_back(pollfd{c->Fd, POLLIN, 0});
}

void TWmWindow::ServicePolled(const std::vector<pollfd>& fds, size_t first) {
    // Map descriptors to connections before anything runs: a handler may
    // close connections and new ones may reuse their numbers.
    std::vector<quint64> ready;
    bool listenReady = false;
    for (size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == FListenFd) {
            listenReady = true;
            continue;
        }
        for (auto& c : FConns)
            if (c->Fd == fds[i].fd)
                ready.push_back(c->Id);
    }
    QPointer<TWmWindow> self(this);
    for (quint64 id : ready) {
        if (!self)
            return;
        ReadConn(id);
    }
    if (!self)
        return;
    if (listenReady)
        AcceptPending();
    if (self)
        ExpireSilent();
}

} // namespace blx
