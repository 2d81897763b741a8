#pragma once
// The serial line as the Modbus worker uses it: bytes out and in, the RTS
// line, and the time. The worker reaches the port only through this, so
// that its reading of replies can run on a scripted line (ScriptedLine.h)
// as well as on the port (SerialPortLine.cpp). Inside of the Modbus
// connection: not for use outside src/platform/modbus, its tests and fuzz
// targets.

#include "platform/modbus/ModbusConnection.h"

#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace blx {

// Waits of the settings' lengths on a clock of 64-bit nanoseconds: a time
// beyond what the clock can hold is its last instant, and a wait is made in
// slices that poll() and ppoll() take whole.
namespace waits {
using TClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kMaxSlice{3600000};
// t + d, or the clock's last instant when that does not fit.
TClock::time_point Later(TClock::time_point t, std::chrono::nanoseconds d);
// `count` times `each`, or the longest duration when that does not fit.
std::chrono::nanoseconds Times(std::chrono::nanoseconds each, quint64 count);
// Milliseconds from now to t for one poll(), rounded up: 0 when t has
// passed, at most kMaxSlice.
int PollSliceMs(TClock::time_point t);
} // namespace waits

class ISerialLine {
public:
    using TClock = waits::TClock;
    using TTime = TClock::time_point;
    // Outcome of a wait or a transfer: done, out of time, the device gone,
    // or the worker asked to stop (Close never waits for the line).
    enum class TIo { Ok, Timeout, Lost, Stopped };

    virtual ~ISerialLine() = default;

    // The line's clock: every time the worker takes or waits for.
    virtual TTime Now() const = 0;
    // Waits until t; false when the worker is being stopped.
    virtual bool SleepUntil(TTime t) = 0;
    // Hands the whole frame to the driver before `deadline`.
    virtual TIo Write(const std::uint8_t* data, std::size_t len, TTime deadline) = 0;
    // Waits up to timeoutMs (any length the settings allow) until input can
    // be read. Milliseconds, as the settings give them: the usual short
    // wait is one poll() with no clock reading around it.
    virtual TIo WaitReadable(qint64 timeoutMs) = 0;
    // Takes up to `len` bytes of what has arrived, without waiting; Ok with
    // `got` 0 when nothing is there.
    virtual TIo Read(std::uint8_t* buf, std::size_t len, std::size_t& got) = 0;
    // Drops what has been received and not read.
    virtual void DiscardInput() = 0;
    virtual void SetRts(bool on) = 0;
    // Waits until the driver has put every written byte on the wire.
    virtual void Drain() = 0;
    // Speed, framing, flow control and modem lines of the open line; false
    // when the device refuses them (it then stands as it was).
    virtual bool Configure(const TModbusSettings& s) = 0;
    // Why the line was lost, once an operation has said Lost.
    virtual QString LostReason() const = 0;
    // From any thread: every wait from now on ends at once with Stopped
    // (SleepUntil with false).
    virtual void Interrupt() = 0;
};

namespace serial {
// The line on an open serial port; the caller keeps and closes `fd`.
std::unique_ptr<ISerialLine> PortLine(int fd);
} // namespace serial

} // namespace blx
