#pragma once
// Inside of the Modbus connection: the worker thread that runs transactions
// on the serial port, and the hand-off queue that carries its results to the
// GUI thread. Not for use outside src/platform/modbus.

#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusFrame.h"
#include "platform/modbus/SerialLine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace blx {

class TModbusClient;

// One request for the line, as the GUI thread queued it.
struct TModbusRequest {
    quint32 ID = 0;
    quint64 Session = 0;
    void* UserData = nullptr;
    quint8 Address = 0;
    quint8 Function = 0;
    quint16 A = 0; // start register / register address
    quint16 B = 0; // count / value
};

// The longest a frame waits for a wake-up of its own (see TModbusHandOff).
constexpr qint64 kFrameWakeMs = 2;

// One thing the worker reports. Kept in reused vectors, so the only memory
// a transaction costs is the copy of each frame for the frame events.
struct TWorkerEvent {
    enum TKind { FrameSent, FrameReceived, Completed, PortLost } Kind = Completed;
    quint64 Session = 0;
    // When the worker had it: a frame's log line is stamped with the moment
    // it went out or came in, not with when the GUI thread got to it.
    std::chrono::steady_clock::time_point At{};
    QByteArray Frame;       // FrameSent / FrameReceived
    TModbusRequest Request; // Completed
    TTransactionInfo Info;  // Completed
    quint8 DataLen = 0;     // Completed: register bytes of a normal read reply
    quint8 Data[250];
    QString Error; // PortLost
};

// Worker -> GUI thread. The queue is guarded by a std::mutex (which the
// thread sanitizer sees), and an eventfd watched by a QSocketNotifier wakes
// the GUI thread without carrying data; one drain raises the events in order.
// Every event is handed over as soon as the worker has it: a completion or
// a lost port wakes the GUI thread at once; a frame waits at most
// kFrameWakeMs, so that on a fast link the frames and the completion of
// one transaction take one wake-up, while on a slow one each frame shows
// as it goes. Whatever arrives before the GUI thread has taken the events
// goes with the same wake-up.
struct TModbusHandOff {
    TModbusHandOff();
    ~TModbusHandOff();
    TModbusHandOff(const TModbusHandOff&) = delete;
    TModbusHandOff& operator=(const TModbusHandOff&) = delete;

    // Worker side: fill the event in place under the lock, then wake the
    // GUI thread (when `wake`) unless a wake-up is still pending.
    template <typename Fill> void Post(Fill&& fill, bool wake = true) {
        bool signal = false;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (Count == Pending.size())
                Pending.emplace_back();
            fill(Pending[Count++]);
            if (wake && !Woken) {
                Woken = true;
                signal = true;
            }
        }
        if (signal)
            Wake();
    }
    // GUI side: moves the pending events into `out` (reused) in order.
    void Take(std::vector<TWorkerEvent>& out, std::size_t& outCount);
    void Wake();
    void ClearWake();
    // Wakes the GUI thread again when events are still waiting (a drain
    // that stopped early).
    void WakeIfPending();

    int EventFd = -1;
    std::mutex Mutex;
    std::vector<TWorkerEvent> Pending;
    std::size_t Count = 0;
    bool Woken = false;
    // GUI side only: the events being raised.
    std::vector<TWorkerEvent> Batch;
};

class TModbusWorker {
public:
    // The worker owns the line it talks on; the line's clock is its clock.
    TModbusWorker(std::unique_ptr<ISerialLine> line, const TModbusSettings& settings,
                  quint64 session, TModbusHandOff* handOff);
    ~TModbusWorker();
    TModbusWorker(const TModbusWorker&) = delete;
    TModbusWorker& operator=(const TModbusWorker&) = delete;

    void Start();
    // Asks the thread to end (interrupting any wait) and joins it.
    void Stop();
    // Queues a request; the line takes them first in, first out.
    void Enqueue(const TModbusRequest& r);
    // New line and transaction settings for an open port; the worker takes
    // them before its next transaction.
    void UpdateSettings(const TModbusSettings& settings);

    // One transaction on the line, its frames and completion posted to the
    // hand-off; false when the line was lost (the loss is posted too). The
    // thread runs it for every request; on a scripted line a test or fuzz
    // target calls it directly, without Start().
    bool Transact(const TModbusRequest& r);

private:
    using TIo = ISerialLine::TIo;
    using TClock = ISerialLine::TClock;

    void Run();
    void ApplyTiming();
    void Execute(const TModbusRequest& r);
    TIo WriteAll(const std::uint8_t* data, std::size_t len);
    // Reads exactly `want` bytes into FRx at FRxLen: the first byte of the
    // reply may take `firstMs`, every later byte at most the gap timeout.
    TIo ReadExact(std::size_t want, qint64 firstMs) {
        return Fill(FRxLen + want, FRxLen + want, firstMs);
    }
    // Reads until FRx holds at least `need` bytes, taking what is already
    // there up to `limit` (never past the end of the frame being read).
    TIo Fill(std::size_t need, std::size_t limit, qint64 firstMs);
    // Reads until the line has been quiet for the gap timeout, or until
    // `deadline` when bytes keep coming.
    TIo ReadUntilQuiet(std::size_t limit, qint64 firstMs, TClock::time_point deadline);
    // Reads and drops what comes until the line has been quiet for the gap
    // timeout; false when it did not fall quiet within the receive timeout.
    bool Discard();
    // Latest end of reading one reply: the receive timeout, then the wire
    // time of `bytes` characters and one gap. Only a line that never stops
    // sending reaches it.
    TClock::time_point ReplyDeadline(std::size_t bytes) const;
    void Sleep(qint64 ms);
    // false when the worker is being stopped.
    bool SleepUntil(TClock::time_point t) { return FLine->SleepUntil(t); }
    void PostFrame(TWorkerEvent::TKind kind, const std::uint8_t* data, std::size_t len);
    void Complete(const TModbusRequest& r, const TTransactionInfo& info);
    TServerReply ReceiveRtu(const TModbusRequest& r, TTransactionInfo& info);
    TServerReply ReceiveAscii(const TModbusRequest& r, TTransactionInfo& info);
    // The outcome of a checked reply; keeps a read's register data.
    TServerReply TakeReply(const modbus::TReplyCheck& check, TTransactionInfo& info);
    static modbus::TRequestShape Shape(const TModbusRequest& r) {
        return {r.Address, r.Function, r.A, r.B};
    }

    const std::unique_ptr<ISerialLine> FLine;
    TModbusSettings FSettings;     // worker thread only
    TModbusSettings FNewSettings;  // guarded by FMutex
    bool FSettingsChanged = false; // guarded by FMutex
    const quint64 FSession;
    TModbusHandOff* const FHandOff;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FCond;
    std::deque<TModbusRequest> FQueue; // guarded by FMutex
    bool FStop = false;                // guarded by FMutex
    std::atomic<bool> FStopping{false};
    // The last transaction may have left bytes on the line (no reply or a
    // broken one): flush the input before the next frame.
    bool FDirty = true;
    bool FPollFirst = false;

    // Worker only: pre-sized frame buffers and line timing.
    std::uint8_t FTx[modbus::kMaxAsciiFrame];
    std::size_t FTxLen = 0;
    std::uint8_t FRx[modbus::kMaxAsciiFrame];
    std::size_t FRxLen = 0;
    std::uint8_t FPdu[modbus::kMaxRtuFrame];
    std::chrono::nanoseconds FCharTime{0};
    qint64 FGapMs = 50;
    TClock::time_point FLineQuietAt{};
    bool FLost = false;
    // Stores the reply's register data for the completion.
    std::uint8_t FData[250];
    std::size_t FDataLen = 0;
};

// Serial port helpers (SerialPosix.cpp). Each returns 0 or an errno value.
namespace serial {
int OpenPort(const QString& path, const TModbusSettings& s, int& fd);
// "Cannot open serial port PATH: reason", and for a refused device how to
// get access (SerialAccess.cpp).
QString OpenErrorText(const QString& path, int err);
// Sets the line (speed, framing, flow control, modem lines) of an open port.
int ConfigurePort(int fd, const TModbusSettings& s);
int SetModemLine(int fd, int line, bool on); // line: TIOCM_DTR / TIOCM_RTS
void ReleaseExclusive(int fd);
// Rates termios has no constant for go through termios2 (SerialBaud.cpp).
int SetCustomBaud(int fd, quint32 baud);
// Asks the driver to deliver received bytes at once (ignored where the
// driver has no such flag, e.g. a pseudo-terminal).
void SetLowLatency(int fd);
} // namespace serial

} // namespace blx
