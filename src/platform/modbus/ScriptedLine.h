#pragma once
// A serial line played from a script on a clock of its own: bytes arrive in
// the chunks and at the times the script gives, relative to the start or to
// a frame the worker wrote, and every wait moves the clock to the next thing
// that happens instead of waiting. The Modbus worker runs on it as on the
// port, so its reading of the line can be tested and fuzzed in microseconds.
// What the worker did (frames written, RTS, input dropped) is kept in order.

#include "platform/modbus/SerialLine.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace blx {

class TScriptedLine final : public ISerialLine {
public:
    using TDuration = std::chrono::nanoseconds;

    // The clock starts at zero; the character time (for Drain) is that of
    // the settings' speed and framing.
    explicit TScriptedLine(const TModbusSettings& settings);

    // --- the script ---
    // Bytes that arrive `at` after the start.
    void ArriveAt(TDuration at, const QByteArray& bytes);
    // Bytes that arrive `after` the write with this index (0: the first)
    // was handed to the driver; nothing arrives when there is no such write.
    void ArriveAfterWrite(int write, TDuration after, const QByteArray& bytes);
    // The driver takes nothing of the write with this index: it times out.
    void RefuseWrite(int write);
    // The device is gone from `at` on.
    void LoseAt(TDuration at);
    // Close is asked at `at`: a wait that reaches it ends as stopped. Until
    // a script says otherwise, a year after the start, so that the clock
    // never runs out whatever the settings.
    void StopAt(TDuration at);
    // Lets time pass between two transactions, as a worker waiting for its
    // next request does.
    void Advance(TDuration d);
    // Called once when the clock reaches the stop time: where the worker's
    // Stop() goes, which Close calls on the real line.
    std::function<void()> OnStop;
    // Called with every frame the driver took and its index, before what
    // the script has for that write is scheduled: a device played by the
    // test answers there (ArriveAfterWrite with this index).
    std::function<void(int write, const QByteArray& frame)> OnWritten;

    // --- what happened ---
    struct TEvent {
        enum TKind { Written, WriteRefused, RtsOn, RtsOff, Drained, Discarded } Kind = Written;
        TDuration At{0};
        QByteArray Bytes; // the frame written, or the input dropped
    };
    TDuration Elapsed() const { return FNow; }
    TDuration CharTime() const { return FCharTime; }
    const std::vector<TEvent>& Events() const { return FEvents; }
    // Every byte that arrived so far, in the order it arrived, read or not.
    const QByteArray& Arrived() const { return FArrived; }
    // Bytes that have arrived and were neither read nor dropped.
    qsizetype Unread() const;

    // --- ISerialLine ---
    TTime Now() const override { return TTime(FNow); }
    bool SleepUntil(TTime t) override;
    TIo Write(const std::uint8_t* data, std::size_t len, TTime deadline) override;
    TIo WaitReadable(qint64 timeoutMs) override;
    TIo Read(std::uint8_t* buf, std::size_t len, std::size_t& got) override;
    void DiscardInput() override;
    void SetRts(bool on) override;
    void Drain() override;
    bool Configure(const TModbusSettings& s) override;
    QString LostReason() const override { return FLostReason; }
    void Interrupt() override { FInterrupted.store(true); }

private:
    struct TChunk {
        TDuration At{0};
        QByteArray Bytes;
    };
    struct TOnWrite {
        int Write = 0;
        TDuration After{0};
        QByteArray Bytes;
    };

    void Schedule(TDuration at, const QByteArray& bytes);
    // Moves the clock on to `t` (never back) and takes in what has arrived.
    void MoveTo(TDuration t);
    void TakeArrivals();
    // Whether the worker is being stopped; the first time the clock is
    // found at the stop time, OnStop runs.
    bool Stopped();
    bool Lost() const { return FNow >= FLoseAt; }
    // Time of the next chunk still to come; max() for none.
    TDuration NextArrival() const;
    TIo LoseLine();

    TDuration FNow{0};
    TDuration FCharTime{0};
    TDuration FLoseAt = TDuration::max();
    TDuration FStopAt;
    TDuration FWireEnd{0};
    std::atomic<bool> FInterrupted{false};
    bool FStopCalled = false;
    int FWrites = 0;
    // Every chunk in order of arrival. [FFirst, FArrivedCount) have arrived
    // and are not yet read (FReadPos bytes of the first are); the rest are
    // to come.
    std::vector<TChunk> FChunks;
    std::size_t FFirst = 0;
    std::size_t FArrivedCount = 0;
    qsizetype FReadPos = 0;
    std::vector<TOnWrite> FOnWrite;
    std::vector<int> FRefused;
    std::vector<TEvent> FEvents;
    QByteArray FArrived;
    QString FLostReason;
};

} // namespace blx
