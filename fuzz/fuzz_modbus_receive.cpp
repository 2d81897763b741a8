// The Modbus worker reading replies off a scripted line: the input gives the
// line settings, a request, when the device is lost or Close is asked, and
// any number of chunks of bytes, each arriving at its own time after the
// start or after one of the frames the worker writes. One or two
// transactions run on the line's clock. Whatever arrives, every transaction
// ends (with a completion unless Close was asked), within a time its
// settings bound; every frame it reports received is a piece of what
// arrived, in order and read once; its outcome is what the frame it read
// says; and what it sends is the request.
//
// Input: flags, two setting bytes, the request (ModbusFuzzSupport.h), then
// as the flags say a custom speed, a loss and a stop time (ms), a refused
// write, a pause and the second request; then chunks of: target (bit 7
// set: after the start, else the index of the write), arrival (units of
// 50 us), length, bytes.

#include "ModbusFuzzSupport.h"

#include "platform/modbus/ModbusWorker.h"
#include "platform/modbus/ScriptedLine.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace blx;
using namespace std::chrono;

namespace {

constexpr quint32 kMax32 = 4294967295u;

struct TCase {
    TModbusSettings Settings;
    modbus::TRequestShape Shape;
    bool Second = false;
    modbus::TRequestShape SecondShape;
    nanoseconds Pause{0};
};

TCase TakeCase(fuzz::TInput& in, std::unique_ptr<TScriptedLine>& line) {
    TCase c;
    TModbusSettings& s = c.Settings;
    const std::uint8_t flags = in.U8();
    const std::uint8_t a = in.U8();
    const std::uint8_t b = in.U8();
    s.TransmissionMode = (flags & 1) ? tmASCII : tmRTU;
    s.EchoQueryBeforeReply = flags & 2;
    s.FlowControl = (flags & 4) ? fcRtsToggle : fcNone;
    c.Second = flags & 8;
    static constexpr TBaudRate kRates[] = {br9600, br115200, br1200, brCustom};
    s.BaudRate = kRates[flags >> 6];
    static constexpr quint32 kRefetch[] = {0, 10, 100, 1000};
    static constexpr quint32 kSilent[] = {4, 0, 1, kMax32};
    s.MaxRetries = 1 + (a & 3);
    s.RefetchDelay = kRefetch[(a >> 2) & 3];
    s.RTSHoldDelay = (a & 16) ? 2 : 0;
    s.SilentInterval = kSilent[(a >> 5) & 3];
    static constexpr quint32 kReceive[] = {0, 1, 5, 20, 100, 300, 1000, kMax32};
    static constexpr quint32 kTurnaround[] = {100, 0, 5, kMax32};
    static constexpr quint32 kSend[] = {1000, 0, 20, kMax32};
    s.ReceiveTimeout = kReceive[b & 7];
    s.TurnaroundDelay = kTurnaround[(b >> 3) & 3];
    s.SendTimeout = kSend[(b >> 5) & 3];
    c.Shape = fuzz::TakeRequest(in);
    if (s.BaudRate == brCustom)
        s.CustomBaudRate = 1u + in.U16();

    line = std::make_unique<TScriptedLine>(s);
    if (flags & 16)
        line->LoseAt(milliseconds(in.U16()));
    if (flags & 32)
        line->StopAt(milliseconds(in.U16()));
    if (const std::uint8_t refused = in.U8(); refused < 8)
        line->RefuseWrite(refused);
    if (c.Second) {
        c.Pause = microseconds(50) * in.U16();
        c.SecondShape = fuzz::TakeRequest(in);
    }
    while (in.Left() > 0) {
        const std::uint8_t target = in.U8();
        const nanoseconds at = microseconds(50) * in.U16();
        const QByteArray bytes = in.Bytes(in.U8());
        if (target & 0x80)
            line->ArriveAt(at, bytes);
        else
            line->ArriveAfterWrite(target & 7, at, bytes);
    }
    return c;
}

// The frame the worker sends for the request.
QByteArray RequestFrame(const TModbusSettings& s, const modbus::TRequestShape& r) {
    std::uint8_t rtu[8];
    const std::size_t n = r.Function == 3 ? modbus::BuildReadHolding(rtu, r.Address, r.A, r.B)
                                          : modbus::BuildWriteSingle(rtu, r.Address, r.A, r.B);
    if (s.TransmissionMode == tmRTU)
        return QByteArray(reinterpret_cast<const char*>(rtu), static_cast<qsizetype>(n));
    std::uint8_t ascii[modbus::kMaxAsciiFrame];
    const std::size_t m = modbus::RtuToAscii(rtu, n - 2, ascii);
    return QByteArray(reinterpret_cast<const char*>(ascii), static_cast<qsizetype>(m));
}

// The longest one transaction may take on the line, in nanoseconds (as a
// double: the settings' products overflow 64 bits).
double TimeBound(const TModbusSettings& s, double charNs) {
    const double ms = 1e6;
    const double gap = std::max(50 * ms, 20 * charNs + ms);
    const double rt = s.ReceiveTimeout * ms;
    const double perTry = s.RefetchDelay * ms + double(s.SilentInterval) * charNs + 600 * charNs +
                          s.SendTimeout * ms + s.RTSHoldDelay * ms + (rt + 20 * gap) + // the echo
                          (2 * rt + 600 * gap + 600 * charNs) +                        // the reply
                          (std::max(rt, gap) + 2 * gap) + // reading away a damaged one
                          s.TurnaroundDelay * ms;
    return s.MaxRetries * perTry;
}

// Checks one transaction from the events it posted.
void CheckTransaction(const TModbusSettings& s, const modbus::TRequestShape& shape,
                      const TModbusRequest& r, const TScriptedLine& line,
                      const std::vector<TWorkerEvent>& events, std::size_t count, bool kept,
                      bool stopped, qsizetype& arrivedPos) {
    const QByteArray request = RequestFrame(s, shape);
    const TWorkerEvent* done = nullptr;
    const TWorkerEvent* lastRx = nullptr;
    int sent = 0, received = 0, lost = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const TWorkerEvent& e = events[i];
        FUZZ_CHECK(e.Session == 1);
        switch (e.Kind) {
        case TWorkerEvent::FrameSent:
            FUZZ_CHECK(!done && e.Frame == request);
            ++sent;
            break;
        case TWorkerEvent::FrameReceived: {
            FUZZ_CHECK(!done && !e.Frame.isEmpty());
            FUZZ_CHECK(e.Frame.size() <= qsizetype(s.TransmissionMode == tmRTU
                                                       ? modbus::kMaxRtuFrame + 4
                                                       : modbus::kMaxAsciiFrame));
            // A piece of what arrived, after the pieces read before it.
            const qsizetype at = line.Arrived().indexOf(e.Frame, arrivedPos);
            FUZZ_CHECK(at >= 0);
            arrivedPos = at + e.Frame.size();
            lastRx = &e;
            ++received;
            break;
        }
        case TWorkerEvent::Completed:
            FUZZ_CHECK(!done);
            done = &e;
            break;
        case TWorkerEvent::PortLost:
            // After the completion; or alone, when Close came as the device
            // went (the connection, closed by then, drops it).
            FUZZ_CHECK((done || stopped) && !e.Error.isEmpty());
            ++lost;
            break;
        }
    }
    FUZZ_CHECK(lost == (kept ? 0 : 1));
    FUZZ_CHECK(sent <= int(s.MaxRetries));
    if (!done) {
        // Only Close ends a transaction without its completion.
        FUZZ_CHECK(stopped);
        return;
    }
    const TTransactionInfo& info = done->Info;
    FUZZ_CHECK(info.ID == r.ID && info.Address == r.Address);
    FUZZ_CHECK(info.Retries < s.MaxRetries);
    FUZZ_CHECK(info.CrcErrors + info.BrokenReplies <= info.Retries + 1);
    FUZZ_CHECK(info.ExceptionCode == 0 || info.Reply == srExceptionReply);
    FUZZ_CHECK(done->DataLen == 0 || info.Reply == srNormalReply);
    if (!kept) {
        FUZZ_CHECK(info.Reply == srNone);
        return;
    }
    if (received == 0)
        FUZZ_CHECK(info.ReplyMicros == 0);
    if (r.Address == 0) {
        // Nobody answers a broadcast, and nothing is read for it.
        FUZZ_CHECK(received == 0);
        FUZZ_CHECK(info.Reply == srNone || (info.Reply == srNormalReply && r.Function == 6));
        return;
    }
    if (info.Reply == srNone || (info.Reply == srInvalidFrame && info.BrokenReplies > 0))
        return;
    // The outcome is what the last frame read says.
    FUZZ_CHECK(lastRx);
    const auto* f = reinterpret_cast<const std::uint8_t*>(lastRx->Frame.constData());
    const auto len = static_cast<std::size_t>(lastRx->Frame.size());
    std::uint8_t scratch[modbus::kMaxRtuFrame];
    const modbus::TReplyCheck check = s.TransmissionMode == tmRTU
                                          ? modbus::ClassifyRtuReply(shape, f, len)
                                          : modbus::ClassifyAsciiReply(shape, f, len, scratch);
    FUZZ_CHECK(check.Reply == info.Reply);
    if (info.Reply == srExceptionReply)
        FUZZ_CHECK(info.ExceptionCode == check.ExceptionCode);
    if (info.Reply == srNormalReply) {
        FUZZ_CHECK(done->DataLen == check.DataLen);
        FUZZ_CHECK(done->DataLen == 0 ||
                   std::equal(check.Data, check.Data + check.DataLen, done->Data));
        if (r.Function == 3)
            FUZZ_CHECK(done->DataLen == 2u * r.B);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    std::unique_ptr<TScriptedLine> owned;
    const TCase c = TakeCase(in, owned);
    TScriptedLine* const line = owned.get();

    bool stopped = false;
    TModbusHandOff handOff;
    TModbusWorker worker(std::move(owned), c.Settings, 1, &handOff);
    line->OnStop = [&] {
        stopped = true;
        worker.Stop();
    };
    const double bound = TimeBound(c.Settings, double(line->CharTime().count()));

    std::vector<TWorkerEvent> events;
    qsizetype arrivedPos = 0;
    for (int n = 0; n < (c.Second ? 2 : 1); ++n) {
        const modbus::TRequestShape& shape = n == 0 ? c.Shape : c.SecondShape;
        TModbusRequest r;
        r.ID = quint32(n + 1);
        r.Address = shape.Address;
        r.Function = shape.Function;
        r.A = shape.A;
        r.B = shape.B;
        const nanoseconds start = line->Elapsed();
        const bool kept = worker.Transact(r);
        const double took = double((line->Elapsed() - start).count());
        FUZZ_CHECK(took <= bound);
        std::size_t count = 0;
        handOff.Take(events, count);
        CheckTransaction(c.Settings, shape, r, *line, events, count, kept, stopped, arrivedPos);
        if (!kept || stopped)
            break;
        line->Advance(c.Pause);
    }
    return 0;
}
