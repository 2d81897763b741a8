/*
 * Runs one helper process over two pipes and collects its output and exit status. ReadLine and
 * ReadAll share FBuf, so bytes that arrive behind a returned line wait there for the next call.
 * Running reaps an ended child without blocking, keeps its status in FStatus and sets FPid to -1;
 * Wait polls it, and Terminate builds on both.
 */
#include "Child.h"

#include <QElapsedTimer>
#include <QFile>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace blx::longrun {

TChild::~TChild() {
    Terminate();
    if (FIn >= 0)
        ::close(FIn);
    if (FOut >= 0)
        ::close(FOut);
}

bool TChild::Start(const QString& program, const QStringList& args) {
    int in[2], out[2];
    // Close-on-exec leaves the program only the two dup2 copies. If it kept the write end of its
    // own input, it would not see that input end after CloseInput.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // store owns the bytes argv points to. Both are built before fork, because in a child of a
    // threaded process an allocation could wait on a lock that another thread held.
    std::vector<QByteArray> store;
    store.push_back(QFile::encodeName(program));
    for (const QString& a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
    // True means that fork worked; a failed exec shows later, as end of output and exit status
    // 127.
    return FPid > 0;
}

bool TChild::ReadLine(QByteArray& line, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        const qsizetype nl = FBuf.indexOf('\n');
        if (nl >= 0) {
            line = FBuf.left(nl);
            FBuf.remove(0, nl + 1);
            return true;
        }
        // The time already spent is subtracted, so output that trickles in without a line end
        // cannot stretch the wait.
        const int left = timeoutMs - static_cast<int>(t.elapsed());
        pollfd p{FOut, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::read(FOut, buf, sizeof buf);
        if (n <= 0)
            return false;
        FBuf.append(buf, n);
    }
}

QByteArray TChild::ReadAll(int timeoutMs, void (*idle)(void*), void* ctx) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (idle)
            idle(ctx);
        pollfd p{FOut, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(FOut, buf, sizeof buf);
        if (n <= 0)
            break;
        FBuf.append(buf, n);
    }
    QByteArray all = FBuf;
    FBuf.clear();
    return all;
}

void TChild::Write(const QByteArray& bytes) {
    if (FIn >= 0)
        (void)!::write(FIn, bytes.constData(), static_cast<size_t>(bytes.size()));
}

void TChild::CloseInput() {
    if (FIn >= 0)
        ::close(FIn);
    FIn = -1;
}

bool TChild::Running() {
    if (FPid <= 0)
        return false;
    if (::waitpid(FPid, &FStatus, WNOHANG) == FPid) {
        FPid = -1;
        return false;
    }
    return true;
}

bool TChild::Wait(int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (Running() && t.elapsed() < timeoutMs)
        ::usleep(10000);
    // The initial FStatus of -1 does not count as a normal exit, so a child that was never started
    // gives false.
    return FPid <= 0 && WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0;
}

void TChild::Terminate() {
    if (!Running())
        return;
    ::kill(FPid, SIGTERM);
    // Wait is also false for a child that SIGTERM ended; only a positive FPid means it is still
    // there.
    if (!Wait(5000) && FPid > 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &FStatus, 0);
        FPid = -1;
    }
}

} // namespace blx::longrun
