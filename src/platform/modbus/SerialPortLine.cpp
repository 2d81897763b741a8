// The serial line on an open port: non-blocking reads and writes, waits in
// poll() together with an eventfd that Interrupt() writes, so that Close
// never waits for a delay or a reply, and the steady clock.

#include "platform/modbus/ModbusWorker.h"
#include "platform/modbus/SerialLine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace blx {

namespace waits {

int PollSliceMs(TClock::time_point t) {
    const auto now = TClock::now();
    if (t <= now)
        return 0;
    const auto left = t - now;
    if (left >= kMaxSlice)
        return static_cast<int>(kMaxSlice.count());
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace waits

namespace {

class TPortLine final : public ISerialLine {
public:
    explicit TPortLine(int fd) : FFd(fd) { FStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~TPortLine() override {
        if (FStopFd >= 0)
            ::close(FStopFd);
    }
    TPortLine(const TPortLine&) = delete;
    TPortLine& operator=(const TPortLine&) = delete;

    TTime Now() const override { return TClock::now(); }
    bool SleepUntil(TTime t) override;
    TIo Write(const std::uint8_t* data, std::size_t len, TTime deadline) override;
    TIo WaitReadable(qint64 timeoutMs) override;
    TIo Read(std::uint8_t* buf, std::size_t len, std::size_t& got) override;
    void DiscardInput() override { tcflush(FFd, TCIFLUSH); }
    void SetRts(bool on) override { (void)serial::SetModemLine(FFd, TIOCM_RTS, on); }
    void Drain() override { tcdrain(FFd); }
    bool Configure(const TModbusSettings& s) override { return serial::ConfigurePort(FFd, s) == 0; }
    QString LostReason() const override { return FLostReason; }
    void Interrupt() override {
        const std::uint64_t one = 1;
        (void)!::write(FStopFd, &one, sizeof one);
    }

private:
    TIo LostBy(int err) {
        FLostReason = QString::fromLocal8Bit(std::strerror(err));
        return TIo::Lost;
    }
    TIo Disconnected() {
        FLostReason = QStringLiteral("The device has been disconnected");
        return TIo::Lost;
    }

    const int FFd;
    int FStopFd = -1;
    QString FLostReason;
};

bool TPortLine::SleepUntil(TTime t) {
    // Asleep to the end: a woken thread runs some tens of microseconds late
    // on a busy machine, a small part of a frame's silent interval, and
    // waiting awake instead would hold a core that the rest of the program
    // needs. The worker's timer slack is 1 ns.
    // Waits on the stop eventfd so that Close never waits for a delay.
    for (;;) {
        const auto now = TClock::now();
        if (now >= t)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::min<TClock::duration>(t - now, waits::kMaxSlice))
                              .count() +
                          1;
        pollfd p{FStopFd, POLLIN, 0};
        timespec ts{static_cast<time_t>(left / 1000000),
                    static_cast<long>((left % 1000000) * 1000)};
        if (::ppoll(&p, 1, &ts, nullptr) > 0)
            return false;
    }
}

ISerialLine::TIo TPortLine::WaitReadable(qint64 timeoutMs) {
    pollfd p[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    // A short wait, the usual one, is a single poll; a longer one goes in
    // slices towards its deadline.
    const bool sliced = timeoutMs > waits::kMaxSlice.count();
    const TTime deadline =
        sliced ? waits::Later(TClock::now(), std::chrono::milliseconds(timeoutMs)) : TTime{};
    for (;;) {
        const int slice = sliced ? waits::PollSliceMs(deadline)
                                 : static_cast<int>(std::max<qint64>(0, timeoutMs));
        const int n = ::poll(p, 2, slice);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return LostBy(errno);
        }
        if (n == 0) {
            if (sliced && TClock::now() < deadline)
                continue;
            return TIo::Timeout;
        }
        if (p[1].revents)
            return TIo::Stopped;
        if ((p[0].revents & POLLIN) && !(p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            return TIo::Ok;
        // POLLHUP / POLLERR / POLLNVAL without data: the device is gone.
        return Disconnected();
    }
}

ISerialLine::TIo TPortLine::Read(std::uint8_t* buf, std::size_t len, std::size_t& got) {
    got = 0;
    const ssize_t n = ::read(FFd, buf, len);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return TIo::Ok;
    }
    // Nothing there (0 or EAGAIN); a hang-up shows in the next wait.
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return LostBy(errno);
    return TIo::Ok;
}

ISerialLine::TIo TPortLine::Write(const std::uint8_t* data, std::size_t len, TTime deadline) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(FFd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return LostBy(errno);
        if (TClock::now() >= deadline)
            return TIo::Timeout;
        pollfd p[2] = {{FFd, POLLOUT, 0}, {FStopFd, POLLIN, 0}};
        const int r = ::poll(p, 2, waits::PollSliceMs(deadline));
        if (r > 0 && p[1].revents)
            return TIo::Stopped;
        if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            return Disconnected();
    }
    return TIo::Ok;
}

} // namespace

namespace serial {

std::unique_ptr<ISerialLine> PortLine(int fd) {
    return std::make_unique<TPortLine>(fd);
}

} // namespace serial

} // namespace blx
