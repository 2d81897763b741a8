#include "platform/modbus/ModbusWorker.h"

#include <algorithm>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace blx {

// ---------------------------------------------------------------- hand-off

TModbusHandOff::TModbusHandOff() {
    EventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TModbusHandOff::~TModbusHandOff() {
    if (EventFd >= 0)
        ::close(EventFd);
}

void TModbusHandOff::Take(std::vector<TWorkerEvent>& out, std::size_t& outCount) {
    std::lock_guard<std::mutex> lock(Mutex);
    // Swap the filled slots out; both vectors keep their slots (and the
    // slots their buffers) for the next round.
    std::swap(out, Pending);
    outCount = Count;
    Count = 0;
    Woken = false;
}

void TModbusHandOff::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(EventFd, &one, sizeof one);
}

void TModbusHandOff::WakeIfPending() {
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Count == 0 || Woken)
            return;
        Woken = true;
    }
    Wake();
}

void TModbusHandOff::ClearWake() {
    std::uint64_t v = 0;
    (void)!::read(EventFd, &v, sizeof v);
}

// ---------------------------------------------------------------- waits

namespace waits {

TClock::time_point Later(TClock::time_point t, std::chrono::nanoseconds d) {
    if (d.count() <= 0)
        return t;
    if (d > TClock::time_point::max() - t)
        return TClock::time_point::max();
    return t + std::chrono::duration_cast<TClock::duration>(d);
}

std::chrono::nanoseconds Times(std::chrono::nanoseconds each, quint64 count) {
    using std::chrono::nanoseconds;
    if (each.count() <= 0 || count == 0)
        return nanoseconds(0);
    const auto most = static_cast<quint64>(nanoseconds::max().count());
    if (count > most / static_cast<quint64>(each.count()))
        return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(count * static_cast<quint64>(each.count())));
}

} // namespace waits

// ---------------------------------------------------------------- settings

quint32 TModbusSettings::BitsPerSecond() const {
    return BaudRate == brCustom ? CustomBaudRate : BaudRateValue(BaudRate);
}

int TModbusSettings::BitsPerChar() const {
    return 1 + (DataBits == db7 ? 7 : 8) + (Parity == psNone ? 0 : 1) + (StopBits == sb2 ? 2 : 1);
}

// ---------------------------------------------------------------- worker

TModbusWorker::TModbusWorker(std::unique_ptr<ISerialLine> line, const TModbusSettings& settings,
                             quint64 session, TModbusHandOff* handOff)
    : FLine(std::move(line)), FSettings(settings), FSession(session), FHandOff(handOff) {
    FLineQuietAt = FLine->Now();
    ApplyTiming();
}

void TModbusWorker::ApplyTiming() {
    const quint32 bps = std::max<quint32>(1, FSettings.BitsPerSecond());
    FCharTime = std::chrono::nanoseconds(1000000000LL * FSettings.BitsPerChar() / bps);
    // A reply that stops for this long has broken off. Pseudo-terminals and
    // USB adapters deliver in bursts, so the gap is never less than 50 ms
    // even where 1.5 character times would be far shorter.
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(FCharTime * 20).count() + 1;
    FGapMs = std::max<qint64>(50, gap);
}

TModbusWorker::~TModbusWorker() {
    Stop();
}

void TModbusWorker::Start() {
    FThread = std::thread([this] { Run(); });
}

void TModbusWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FStop = true;
    }
    FStopping.store(true);
    FCond.notify_all();
    FLine->Interrupt();
    if (FThread.joinable())
        FThread.join();
}

void TModbusWorker::UpdateSettings(const TModbusSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FNewSettings = settings;
        FSettingsChanged = true;
    }
    FCond.notify_one();
}

void TModbusWorker::Enqueue(const TModbusRequest& r) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FQueue.push_back(r);
    }
    FCond.notify_one();
}

void TModbusWorker::Run() {
    // Priority as a nice value of this thread; raising it needs privileges
    // that a desktop program usually lacks, so a refusal is ignored.
    static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
    const int nice = kNice[std::clamp<int>(FSettings.ThreadPriority, 0, 6)];
    if (nice != 0)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);

    // The silent interval before each frame is kept with a sleep; the
    // default 50 us of timer slack would be added to every frame.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    FLineQuietAt = FLine->Now();
    for (;;) {
        TModbusRequest r;
        {
            std::unique_lock<std::mutex> lock(FMutex);
            FCond.wait(lock, [this] { return FStop || !FQueue.empty() || FSettingsChanged; });
            if (FStop)
                return;
            if (FSettingsChanged) {
                // Between two transactions: the line changes while nothing
                // is on the wire. A setting the device cannot take leaves it
                // as it was, and the timing with it; the next transactions
                // show the outcome.
                FSettingsChanged = false;
                const QString port = FSettings.Port;
                FSettings = FNewSettings;
                FSettings.Port = port;
                if (FLine->Configure(FSettings))
                    ApplyTiming();
            }
            // One at a time, first in, first out.
            if (FQueue.empty())
                continue;
            r = FQueue.front();
            FQueue.pop_front();
        }
        if (FStopping.load())
            return;
        if (!Transact(r))
            return;
    }
}

bool TModbusWorker::Transact(const TModbusRequest& r) {
    Execute(r);
    if (!FLost)
        return true;
    const QString reason = FLine->LostReason();
    FHandOff->Post([&](TWorkerEvent& e) {
        e.Kind = TWorkerEvent::PortLost;
        e.Session = FSession;
        e.At = std::chrono::steady_clock::now();
        e.Error = reason;
    });
    return false;
}

void TModbusWorker::Sleep(qint64 ms) {
    if (ms > 0)
        SleepUntil(waits::Later(FLine->Now(), std::chrono::milliseconds(ms)));
}

TModbusWorker::TIo TModbusWorker::Fill(std::size_t need, std::size_t limit, qint64 firstMs) {
    need = std::min(need, sizeof FRx);
    limit = std::min(std::max(limit, need), sizeof FRx);
    while (FRxLen < need) {
        if (FPollFirst) {
            FPollFirst = false;
            // The frame just sent waits for the reply's wake-up only so
            // long: then it is handed over by itself.
            TIo w = TIo::Timeout;
            if (firstMs > kFrameWakeMs) {
                w = FLine->WaitReadable(kFrameWakeMs);
                if (w == TIo::Timeout) {
                    FHandOff->WakeIfPending();
                    w = FLine->WaitReadable(firstMs - kFrameWakeMs);
                }
            } else {
                w = FLine->WaitReadable(firstMs);
            }
            if (w != TIo::Ok)
                return w;
        }
        // Try first, wait only when nothing is there: a reply usually
        // arrives in one piece, so most steps cost one read.
        std::size_t n = 0;
        if (FLine->Read(FRx + FRxLen, limit - FRxLen, n) == TIo::Lost)
            return TIo::Lost;
        if (n > 0) {
            FRxLen += n;
            FLineQuietAt = FLine->Now();
            continue;
        }
        // Nothing there; a hang-up shows in the wait.
        const TIo w = FLine->WaitReadable(FRxLen == 0 ? firstMs : FGapMs);
        if (w != TIo::Ok)
            return w;
    }
    return TIo::Ok;
}

TModbusWorker::TClock::time_point TModbusWorker::ReplyDeadline(std::size_t bytes) const {
    const auto wait =
        std::chrono::milliseconds(static_cast<qint64>(FSettings.ReceiveTimeout) + FGapMs);
    return waits::Later(waits::Later(FLine->Now(), wait), waits::Times(FCharTime, bytes));
}

TModbusWorker::TIo TModbusWorker::ReadUntilQuiet(std::size_t limit, qint64 firstMs,
                                                 TClock::time_point deadline) {
    for (;;) {
        if (FRxLen >= limit || FLine->Now() >= deadline)
            return TIo::Ok;
        const TIo r = ReadExact(1, FRxLen == 0 ? firstMs : FGapMs);
        if (r == TIo::Timeout)
            return FRxLen == 0 ? TIo::Timeout : TIo::Ok;
        if (r != TIo::Ok)
            return r;
        // Take whatever else is already there in one go.
        std::size_t n = 0;
        if (FLine->Read(FRx + FRxLen, std::min(limit, sizeof FRx) - FRxLen, n) == TIo::Ok)
            FRxLen += n;
    }
}

bool TModbusWorker::Discard() {
    // Drop the rest of a damaged reply and anything after it, so that the
    // next try starts on a quiet line. Noise may never leave a gap: the wait
    // is bounded like a reply, or every request behind this one would stall
    // for as long as the noise lasts.
    FHandOff->WakeIfPending(); // the broken reply's frame shows meanwhile
    const auto deadline =
        waits::Later(FLine->Now(),
                     std::chrono::milliseconds(std::max<qint64>(FSettings.ReceiveTimeout, FGapMs)));
    std::uint8_t sink[256];
    bool quiet = true;
    for (;;) {
        if (FLine->WaitReadable(FGapMs) != TIo::Ok)
            break;
        std::size_t n = 0;
        if (FLine->Read(sink, sizeof sink, n) != TIo::Ok || n == 0)
            break;
        if (FLine->Now() >= deadline) {
            quiet = false;
            break;
        }
    }
    FLine->DiscardInput();
    return quiet;
}

TModbusWorker::TIo TModbusWorker::WriteAll(const std::uint8_t* data, std::size_t len) {
    const TIo w = FLine->Write(
        data, len, waits::Later(FLine->Now(), std::chrono::milliseconds(FSettings.SendTimeout)));
    // The frame is on the wire once the driver has sent it out.
    if (w == TIo::Ok)
        FLineQuietAt = FLine->Now() + FCharTime * static_cast<long>(len);
    return w;
}

void TModbusWorker::PostFrame(TWorkerEvent::TKind kind, const std::uint8_t* data, std::size_t len) {
    FHandOff->Post(
        [&](TWorkerEvent& e) {
            e.Kind = kind;
            e.Session = FSession;
            e.At = std::chrono::steady_clock::now();
            e.Frame = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(len));
        },
        false);
}

void TModbusWorker::Complete(const TModbusRequest& r, const TTransactionInfo& info) {
    FHandOff->Post([&](TWorkerEvent& e) {
        e.Kind = TWorkerEvent::Completed;
        e.Session = FSession;
        e.At = std::chrono::steady_clock::now();
        e.Request = r;
        e.Info = info;
        e.DataLen = static_cast<quint8>(info.Reply == srNormalReply ? FDataLen : 0);
        if (e.DataLen)
            std::memcpy(e.Data, FData, e.DataLen);
    });
}

TServerReply TModbusWorker::TakeReply(const modbus::TReplyCheck& check, TTransactionInfo& info) {
    FDataLen = 0;
    if (check.Reply == srExceptionReply) {
        info.ExceptionCode = check.ExceptionCode;
        info.Exception = ServerExceptionFromCode(check.ExceptionCode);
    } else if (check.Reply == srNormalReply && check.DataLen > 0) {
        std::memcpy(FData, check.Data, check.DataLen);
        FDataLen = check.DataLen;
    }
    return check.Reply;
}

TServerReply TModbusWorker::ReceiveRtu(const TModbusRequest& r, TTransactionInfo& info) {
    const qint64 first = FSettings.ReceiveTimeout;
    // Read in steps: address and function, which tell how much follows;
    // for function 3 the byte count; then data and CRC. Whatever of the
    // expected reply is already there is taken in one read: in one master's
    // conversation nothing but this reply can be on the line now.
    const std::size_t expected = r.Function == 3 ? 5u + 2u * r.B : 8u;
    FPollFirst = true; // the reply cannot be there yet
    TIo io = Fill(2, expected, first);
    std::size_t total = 0;
    if (io == TIo::Ok) {
        const quint8 func = FRx[1];
        if (func & 0x80) {
            total = 5;
        } else if (func == 3) {
            io = Fill(3, expected, first);
            if (io == TIo::Ok)
                total = 3 + static_cast<std::size_t>(FRx[2]) + 2;
        } else if (func == 6) {
            total = 8;
        } else {
            // A function we never asked for: its length is unknown.
            io = ReadUntilQuiet(modbus::kMaxRtuFrame, first, ReplyDeadline(modbus::kMaxRtuFrame));
            total = FRxLen;
        }
        if (io == TIo::Ok && total > FRxLen)
            io = Fill(total, total, first);
    }
    if (io == TIo::Lost || io == TIo::Stopped) {
        FLost = io == TIo::Lost;
        return srNone;
    }
    if (io == TIo::Ok && FRxLen > total) {
        // More than the frame (an exception reply read as far as a normal
        // one would go): the rest is not ours; drop it before the next try.
        FDirty = true;
        FRxLen = total;
    }
    if (FRxLen > 0)
        PostFrame(TWorkerEvent::FrameReceived, FRx, FRxLen);
    if (FRxLen == 0)
        return srNone;
    if (io == TIo::Timeout) {
        ++info.BrokenReplies;
        return srInvalidFrame; // broke off
    }
    if (!modbus::CheckCrc(FRx, FRxLen))
        ++info.CrcErrors;
    return TakeReply(modbus::ClassifyRtuReply(Shape(r), FRx, FRxLen), info);
}

TServerReply TModbusWorker::ReceiveAscii(const TModbusRequest& r, TTransactionInfo& info) {
    const qint64 first = FSettings.ReceiveTimeout;
    TIo io = TIo::Ok;
    // Up to the line feed that ends the frame (noise without one ends at the
    // deadline, as a broken-off frame).
    const auto deadline = ReplyDeadline(sizeof FRx);
    FPollFirst = true; // the reply cannot be there yet
    while (io == TIo::Ok && (FRxLen == 0 || FRx[FRxLen - 1] != '\n') && FRxLen < sizeof FRx) {
        io = ReadExact(1, first);
        if (io == TIo::Ok && FLine->Now() >= deadline)
            io = TIo::Timeout;
    }
    if (io == TIo::Lost || io == TIo::Stopped) {
        FLost = io == TIo::Lost;
        return srNone;
    }
    if (FRxLen > 0)
        PostFrame(TWorkerEvent::FrameReceived, FRx, FRxLen);
    if (FRxLen == 0)
        return srNone;
    if (io == TIo::Timeout) {
        ++info.BrokenReplies;
        return srInvalidFrame;
    }
    const TServerReply reply =
        TakeReply(modbus::ClassifyAsciiReply(Shape(r), FRx, FRxLen, FPdu), info);
    // A frame that does not decode is taken as one whose LRC is wrong.
    if (reply == srInvalidFrame)
        ++info.CrcErrors;
    return reply;
}

void TModbusWorker::Execute(const TModbusRequest& r) {
    TTransactionInfo info;
    info.ID = r.ID;
    info.Address = r.Address;
    info.UserData = r.UserData;

    // Build the frame once; retries send the same bytes.
    std::uint8_t rtu[8];
    const std::size_t rtuLen = r.Function == 3 ? modbus::BuildReadHolding(rtu, r.Address, r.A, r.B)
                                               : modbus::BuildWriteSingle(rtu, r.Address, r.A, r.B);
    if (FSettings.TransmissionMode == tmASCII) {
        FTxLen = modbus::RtuToAscii(rtu, rtuLen - 2, FTx);
    } else {
        std::memcpy(FTx, rtu, rtuLen);
        FTxLen = rtuLen;
    }

    const bool broadcast = r.Address == 0;
    const quint32 tries = std::max<quint32>(1, FSettings.MaxRetries);
    TServerReply reply = srNone;
    for (quint32 attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) {
            info.Retries = attempt;
            FHandOff->WakeIfPending(); // the failed try's frames show meanwhile
            if (!SleepUntil(
                    waits::Later(FLine->Now(), std::chrono::milliseconds(FSettings.RefetchDelay))))
                return;
        }
        info.Exception = seNone;
        info.ExceptionCode = 0;
        // The line must have been quiet for the silent interval (at a very
        // low custom rate, possibly longer than the clock reaches).
        if (!SleepUntil(
                waits::Later(FLineQuietAt, waits::Times(FCharTime, FSettings.SilentInterval))))
            return;
        if (FDirty || attempt > 0) {
            FLine->DiscardInput(); // stale bytes (a late reply to an earlier try)
            FDirty = false;
        }
        const bool toggle = FSettings.FlowControl == fcRtsToggle;
        if (toggle)
            FLine->SetRts(true);
        const TIo w = WriteAll(FTx, FTxLen);
        if (w == TIo::Stopped)
            return;
        if (w == TIo::Lost) {
            FLost = true;
            break;
        }
        if (w == TIo::Timeout) {
            if (toggle)
                FLine->SetRts(false);
            reply = srNone;
            continue;
        }
        PostFrame(TWorkerEvent::FrameSent, FTx, FTxLen);
        if (toggle) {
            // Keep the driver enabled until the last stop bit has left.
            FLine->Drain();
            Sleep(FSettings.RTSHoldDelay);
            FLine->SetRts(false);
        }
        if (broadcast) {
            // Nobody answers a broadcast; give the slaves time to act on it.
            FHandOff->WakeIfPending();
            if (!SleepUntil(waits::Later(FLine->Now(),
                                         std::chrono::milliseconds(FSettings.TurnaroundDelay))))
                return;
            reply = r.Function == 6 ? srNormalReply : srNone;
            // Nothing that came back (a two-wire adapter's echo of the
            // frame) belongs to the next request.
            FDirty = true;
            break;
        }
        FRxLen = 0;
        if (FSettings.EchoQueryBeforeReply) {
            // A two-wire adapter hands our own frame back first.
            const TIo e = ReadExact(FTxLen, FSettings.ReceiveTimeout);
            if (e == TIo::Stopped)
                return;
            if (e == TIo::Lost) {
                FLost = true;
                break;
            }
            FRxLen = 0;
            if (e == TIo::Timeout) {
                reply = srNone;
                continue;
            }
        }
        const auto sentAt = FLine->Now();
        reply = FSettings.TransmissionMode == tmASCII ? ReceiveAscii(r, info) : ReceiveRtu(r, info);
        if (FStopping.load())
            return;
        if (FRxLen > 0) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(FLine->Now() - sentAt)
                    .count();
            info.ReplyMicros = static_cast<quint32>(std::min<qint64>(us, UINT32_MAX));
        }
        if (FLost)
            break;
        if (reply == srInvalidFrame && !Discard()) {
            // No quiet line to try again on: the request ends without a
            // reply, like one that nobody answered.
            reply = srNone;
            break;
        }
        if (reply != srNone && reply != srInvalidFrame)
            break;
    }
    if (reply != srNormalReply)
        FDataLen = 0;
    // After a clean frame nothing more is expected on the line.
    FDirty = FDirty || reply == srNone || reply == srInvalidFrame || reply == srUnexpectedReply;
    if (FLost)
        reply = srNone;
    info.Reply = reply;
    Complete(r, info);
}

} // namespace blx
