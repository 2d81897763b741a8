/*
 * Simulates a serial port whose time, FNow, moves only through MoveTo, so waiting costs no real
 * time. Scripted bytes sit in FChunks sorted by arrival, and each move of the clock shifts due
 * chunks into the arrived range, which WaitReadable reports and Read or DiscardInput consumes.
 * Write may schedule replies counted from its own moment. Stop and loss are points on the same
 * clock, so each wait is cut short at whichever comes first.
 */
#include "platform/modbus/ScriptedLine.h"

#include <algorithm>
#include <cstring>

namespace blx {

namespace {

using TDuration = TScriptedLine::TDuration;

// A year: far beyond any wait a test means, far from where the clock's
// 64-bit nanoseconds run out.
constexpr TDuration kDefaultStop = std::chrono::hours(24 * 365);

TDuration Since(ISerialLine::TTime t) {
    return std::chrono::duration_cast<TDuration>(t.time_since_epoch());
}

} // namespace

TScriptedLine::TScriptedLine(const TModbusSettings& settings) : FStopAt(kDefaultStop) {
    Configure(settings);
}

void TScriptedLine::Schedule(TDuration at, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    // Behind every chunk due at the same time or earlier: a chunk never
    // overtakes one that was scripted before it for the same moment.
    at = std::max(at, FNow);
    // The search skips arrived chunks so that FFirst and FArrivedCount keep their meaning. With
    // chunks to come at 3, 5 and 8 ms, a new one for 5 ms lands between 5 and 8.
    const auto pos =
        std::upper_bound(FChunks.begin() + static_cast<std::ptrdiff_t>(FArrivedCount),
                         FChunks.end(), at, [](TDuration t, const TChunk& c) { return t < c.At; });
    FChunks.insert(pos, TChunk{at, bytes});
    TakeArrivals();
}

void TScriptedLine::ArriveAt(TDuration at, const QByteArray& bytes) {
    Schedule(at, bytes);
}

void TScriptedLine::ArriveAfterWrite(int write, TDuration after, const QByteArray& bytes) {
    FOnWrite.push_back(TOnWrite{write, after, bytes});
}

void TScriptedLine::RefuseWrite(int write) {
    FRefused.push_back(write);
}

void TScriptedLine::LoseAt(TDuration at) {
    FLoseAt = at;
}

void TScriptedLine::StopAt(TDuration at) {
    FStopAt = at;
}

void TScriptedLine::Advance(TDuration d) {
    MoveTo(FNow + d);
}

qsizetype TScriptedLine::Unread() const {
    // Starts below zero to take off the part of the first chunk already read: chunks of 4 and 3
    // bytes with 1 read give -1 + 4 + 3 = 6.
    qsizetype n = -FReadPos;
    for (std::size_t i = FFirst; i < FArrivedCount; ++i)
        n += FChunks[i].Bytes.size();
    return n;
}

void TScriptedLine::MoveTo(TDuration t) {
    FNow = std::max(FNow, t);
    TakeArrivals();
}

bool TScriptedLine::Stopped() {
    if (FNow >= FStopAt && !FStopCalled) {
        // Set before the callback runs, so a call back into the line from OnStop cannot trigger it
        // again.
        FStopCalled = true;
        if (OnStop)
            OnStop();
    }
    return FInterrupted.load() || FNow >= FStopAt;
}

void TScriptedLine::TakeArrivals() {
    while (FArrivedCount < FChunks.size() && FChunks[FArrivedCount].At <= FNow)
        FArrived += FChunks[FArrivedCount++].Bytes;
}

TDuration TScriptedLine::NextArrival() const {
    return FArrivedCount < FChunks.size() ? FChunks[FArrivedCount].At : TDuration::max();
}

ISerialLine::TIo TScriptedLine::LoseLine() {
    FLostReason = QStringLiteral("The device has been disconnected");
    return TIo::Lost;
}

bool TScriptedLine::SleepUntil(TTime t) {
    if (Stopped())
        return false;
    // Capped at the stop time: a sleep until 10 ms with a stop at 6 ms ends at 6 ms and returns
    // false.
    MoveTo(std::min(Since(t), FStopAt));
    return !Stopped();
}

ISerialLine::TIo TScriptedLine::Write(const std::uint8_t* data, std::size_t len, TTime deadline) {
    if (Lost())
        return LoseLine();
    // Refused writes use up an index too, so script entries count them; a write on a lost line
    // does not.
    const int index = FWrites++;
    if (std::find(FRefused.begin(), FRefused.end(), index) != FRefused.end()) {
        // The driver takes nothing: the wait for room ends with the first
        // of the deadline, the loss of the device and a stop.
        FEvents.push_back(TEvent{TEvent::WriteRefused, FNow, {}});
        const TDuration end = std::min({Since(deadline), FLoseAt, FStopAt});
        MoveTo(end);
        if (Stopped())
            return TIo::Stopped;
        if (Lost())
            return LoseLine();
        return TIo::Timeout;
    }
    const QByteArray frame(reinterpret_cast<const char*>(data), static_cast<qsizetype>(len));
    FEvents.push_back(TEvent{TEvent::Written, FNow, frame});
    // The clock stays put here; only Drain waits for the characters to leave. At 1 ms per
    // character, 8 bytes end 8 ms from now.
    FWireEnd = FNow + FCharTime * static_cast<long>(len);
    // Must come before the loop: an answer the callback adds through ArriveAfterWrite is then
    // found for this write, and FOnWrite does not grow while it is being iterated.
    if (OnWritten)
        OnWritten(index, frame);
    for (const TOnWrite& w : FOnWrite)
        if (w.Write == index)
            Schedule(FNow + w.After, w.Bytes);
    return TIo::Ok;
}

ISerialLine::TIo TScriptedLine::WaitReadable(qint64 timeoutMs) {
    const TDuration deadline =
        Since(waits::Later(Now(), std::chrono::milliseconds(std::max<qint64>(0, timeoutMs))));
    for (;;) {
        // As poll() reports them: a stop first, then a device that is gone
        // (even with bytes still there), then input.
        if (Stopped())
            return TIo::Stopped;
        if (Lost())
            return LoseLine();
        if (FFirst < FArrivedCount)
            return TIo::Ok;
        const TDuration next = std::min({NextArrival(), FLoseAt, FStopAt});
        // Strictly later, so a chunk due exactly at the deadline still counts as input. Otherwise
        // the clock jumps to the next happening and the checks above tell which it was.
        if (next > deadline) {
            MoveTo(deadline);
            return TIo::Timeout;
        }
        MoveTo(next);
    }
}

ISerialLine::TIo TScriptedLine::Read(std::uint8_t* buf, std::size_t len, std::size_t& got) {
    got = 0;
    if (Lost()) {
        FLostReason = QStringLiteral("Input/output error");
        return TIo::Lost;
    }
    // Crosses chunk borders: with chunks of 3 and 5 bytes and room for 4, it takes 3, then 1, and
    // leaves FReadPos at 1. With nothing waiting the result is Ok with `got` at 0.
    while (got < len && FFirst < FArrivedCount) {
        const QByteArray& b = FChunks[FFirst].Bytes;
        const std::size_t n = std::min(len - got, static_cast<std::size_t>(b.size() - FReadPos));
        std::memcpy(buf + got, b.constData() + FReadPos, n);
        got += n;
        FReadPos += static_cast<qsizetype>(n);
        if (FReadPos == b.size()) {
            ++FFirst;
            FReadPos = 0;
        }
    }
    return TIo::Ok;
}

void TScriptedLine::DiscardInput() {
    QByteArray dropped;
    for (; FFirst < FArrivedCount; ++FFirst) {
        dropped += FChunks[FFirst].Bytes.mid(FReadPos);
        // The read offset belongs to the first chunk only; later ones are dropped whole.
        FReadPos = 0;
    }
    FEvents.push_back(TEvent{TEvent::Discarded, FNow, dropped});
}

void TScriptedLine::SetRts(bool on) {
    FEvents.push_back(TEvent{on ? TEvent::RtsOn : TEvent::RtsOff, FNow, {}});
}

void TScriptedLine::Drain() {
    MoveTo(FWireEnd);
    FEvents.push_back(TEvent{TEvent::Drained, FNow, {}});
}

bool TScriptedLine::Configure(const TModbusSettings& s) {
    const quint32 bps = s.BitsPerSecond();
    if (bps == 0)
        return false;
    // Whole nanoseconds, rounded down: 10 bits per character at 9600 bits per second give 1041666
    // ns. A zero speed returns earlier and keeps the former character time.
    FCharTime = TDuration(1000000000LL * s.BitsPerChar() / bps);
    return true;
}

} // namespace blx
