// Sending and posting window messages.

#include "platform/wm/WindowMessages.h"
#include "platform/wm/WmInternal.h"
#include "platform/wm/WmWindow.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace blx {

using namespace wmdetail;

namespace {

// Deadlines of the synchronous sends in progress, innermost last. A nested
// send never waits beyond the one it runs in, so the GUI thread is never held
// longer than one send's bound, however the partner nests its messages.
std::vector<qint64>& DeadlineStack() {
    static std::vector<qint64> stack;
    return stack;
}

struct DeadlineScope {
    explicit DeadlineScope(qint64 d) { DeadlineStack().push_back(d); }
    ~DeadlineScope() { DeadlineStack().pop_back(); }
};

// Windows that let a whole send run out, by handle, as the window that does
// not respond on Windows: sends to one give up after a short wait, so that a
// hung partner costs the caller (the acquisition cycle runs on the same
// thread) a moment per message rather than the whole bound, until the window
// answers one again. The socket file's identity tells a new window that got
// the same handle from the hung one.
struct TWindowIdentity {
    quint64 Inode = 0;
    qint64 ChangedNs = 0;
    bool operator==(const TWindowIdentity&) const = default;
};

QHash<TWindowHandle, TWindowIdentity>& HungWindows() {
    static QHash<TWindowHandle, TWindowIdentity> hung;
    return hung;
}

TWindowIdentity IdentityOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {static_cast<quint64>(st.st_ino),
            qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Whether the window at path (handle `to`) is marked hung; a mark left by
// an earlier window of that handle is dropped.
bool MarkedHung(TWindowHandle to, const TWindowIdentity& id) {
    auto it = HungWindows().find(to);
    if (it == HungWindows().end())
        return false;
    if (*it == id)
        return true;
    HungWindows().erase(it);
    return false;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Connects to the window's socket, retrying while its backlog is full, until
// the deadline. -1 when it cannot be reached; *busy tells that the window was
// there but took no connection in time.
int ConnectWindow(const QString& path, qint64 deadline, TWmWindow* own, bool* busy = nullptr) {
    if (busy)
        *busy = false;
    if (path.isEmpty())
        return -1;
    QPointer<TWmWindow> ownGuard(own);
    for (;;) {
        int error = 0;
        const int fd = ConnectTo(path, &error);
        if (fd >= 0)
            return fd;
        if (error == ECONNREFUSED)
            ::unlink(QFile::encodeName(path).constData()); // stale
        if (error != EAGAIN)
            return -1;
        if (NowMs() >= deadline) {
            if (busy)
                *busy = true;
            return -1;
        }
        // Busy receiver: wait a little, still serving the own window.
        std::vector<pollfd> fds;
        if (ownGuard)
            ownGuard->AppendPollFds(fds);
        const int wait = static_cast<int>(qMin<qint64>(10, qMax<qint64>(0, deadline - NowMs())));
        const int rc = ::poll(fds.data(), fds.size(), wait);
        if (rc > 0 && ownGuard)
            ownGuard->ServicePolled(fds, 0);
    }
}

} // namespace

namespace wmdetail {
qint64 EnclosingDeadline() {
    return DeadlineStack().empty() ? 0 : DeadlineStack().back();
}
} // namespace wmdetail

bool IsHungWindow(TWindowHandle handle) {
    if (!HungWindows().contains(handle))
        return false;
    const QString path = WindowSocketPath(handle);
    return !path.isEmpty() && MarkedHung(handle, IdentityOf(path));
}

std::int32_t SendMessage(TWindowHandle from, TWindowHandle to, std::uint32_t msg,
                         std::int32_t wParam, std::uint32_t dwData, const QByteArray& payload) {
    if (to <= 0 || static_cast<quint64>(payload.size()) > kMaxCopyDataSize)
        return 0;
    const QString path = WindowSocketPath(to);
    if (path.isEmpty()) {
        HungWindows().remove(to);
        return 0;
    }
    const TWindowIdentity identity = IdentityOf(path);
    const bool hung = MarkedHung(to, identity);
    const qint64 start = NowMs();
    qint64 deadline = start + (hung ? kHungWindowTimeoutMs : kMessageTimeoutMs);
    // Only a send that had the whole bound to itself can tell that the
    // window does not respond.
    bool ownBound = !hung;
    if (const qint64 outer = EnclosingDeadline(); outer != 0 && outer < deadline) {
        deadline = outer;
        ownBound = false;
    }
    DeadlineScope scope(deadline);
    auto timedOut = [&] {
        if (ownBound)
            HungWindows().insert(to, identity);
        return 0;
    };

    QPointer<TWmWindow> own(TWmWindow::FromHandle(from));
    bool busy = false;
    FdCloser sock{ConnectWindow(path, deadline, own.data(), &busy)};
    if (sock.fd < 0)
        return busy ? timedOut() : 0;

    const QByteArray out = EncodeMessage(msg, wParam, dwData, payload);
    qsizetype written = 0;
    char answer[4];
    size_t got = 0;
    for (;;) {
        const qint64 left = deadline - NowMs();
        if (left <= 0)
            return timedOut();
        std::vector<pollfd> fds;
        fds.push_back(
            pollfd{sock.fd, static_cast<short>(written < out.size() ? POLLOUT : POLLIN), 0});
        int wait = static_cast<int>(left);
        if (own) {
            own->AppendPollFds(fds);
            const int expiry = own->MsUntilNextExpiry();
            if (expiry >= 0)
                wait = qMin(wait, expiry + 1);
        }
        const int rc = ::poll(fds.data(), fds.size(), wait);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        const short ev = fds[0].revents;
        if (ev != 0) {
            if (written < out.size()) {
                if (ev & (POLLERR | POLLNVAL))
                    return 0;
                const ssize_t n =
                    ::send(sock.fd, out.constData() + written,
                           static_cast<size_t>(out.size() - written), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    written += n;
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return 0;
            } else {
                const ssize_t n = ::recv(sock.fd, answer + got, sizeof(answer) - got, MSG_DONTWAIT);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                    if (got == sizeof(answer)) {
                        HungWindows().remove(to); // responding (again)
                        return static_cast<std::int32_t>(GetU32(answer));
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    return 0; // closed unanswered
                }
            }
        }
        // Messages that reached the own window meanwhile, handled nested.
        if (own)
            own->ServicePolled(fds, 1);
    }
}

bool PostMessage(TWindowHandle to, std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                 const QByteArray& payload) {
    if (to <= 0 || static_cast<quint64>(payload.size()) > kMaxCopyDataSize)
        return false;
    const qint64 deadline = NowMs() + kMessageTimeoutMs;
    FdCloser sock{ConnectWindow(WindowSocketPath(to), deadline, nullptr)};
    if (sock.fd < 0)
        return false;
    const QByteArray out = EncodeMessage(msg, wParam, dwData, payload);
    qsizetype written = 0;
    while (written < out.size()) {
        const qint64 left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p{sock.fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        const ssize_t n =
            ::send(sock.fd, out.constData() + written, static_cast<size_t>(out.size() - written),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    // The result is not waited for; closing our end is all that is left.
    return true;
}

bool BringToFront(TWindowHandle to) {
    return PostMessage(to, WM_BRINGTOFRONT);
}

} // namespace blx
