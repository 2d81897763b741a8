#include "platform/core/SignalWatcher.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace blx {

static int gSignalFds[2] = {-1, -1};

namespace {
// The requests to end: SIGHUP is the terminal that started the program
// being closed, which ends it the same orderly way.
constexpr int kEnding[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction gPrevious[std::size(kEnding)];
struct sigaction gPreviousPipe;

std::size_t Index(int sig) {
    for (std::size_t i = 0; i < std::size(kEnding); ++i)
        if (kEnding[i] == sig)
            return i;
    return 0;
}
} // namespace

extern "C" void BlendexSignalHandler(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (gSignalFds[0] >= 0)
        (void)!::write(gSignalFds[0], &b, 1);
    errno = saved;
}

TSignalWatcher::TSignalWatcher(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), FOnSignal(std::move(onSignal)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalFds) != 0)
        return;
    FNotifier = new QSocketNotifier(gSignalFds[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TSignalWatcher::Drain);
    struct sigaction sa {};
    sa.sa_handler = BlendexSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kEnding)
        ::sigaction(sig, &sa, &gPrevious[Index(sig)]);
    // A pipe or socket whose reader is gone (a closed terminal, a partner
    // that went away) makes the write fail with EPIPE, which the writer
    // reports, instead of ending the program on the spot.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &gPreviousPipe);
}

TSignalWatcher::~TSignalWatcher() {
    if (FNotifier) {
        for (int sig : kEnding)
            ::sigaction(sig, &gPrevious[Index(sig)], nullptr);
        ::sigaction(SIGPIPE, &gPreviousPipe, nullptr);
    }
    delete FNotifier;
    for (int& fd : gSignalFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TSignalWatcher::Drain() {
    unsigned char buf[16];
    ssize_t n;
    while ((n = ::read(gSignalFds[1], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            if (FOnSignal)
                FOnSignal(buf[i]);
    }
}

} // namespace blx
