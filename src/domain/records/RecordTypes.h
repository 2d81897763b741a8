#pragma once
// What a run leaves behind: per MFC one sample row for every window of
// readings, the journal of events, and the line statistics of every MFC
// (its health). The domain gathers them (TRecorder) and hands them to a
// record sink; the program's sink is the store of run records, a test's
// keeps them in memory.

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

namespace blx {

struct TTransactionInfo;

// One window of one MFC: the measured values as the MFC reported them (raw
// register values, 32000 = the capacity) and what they were read against.
// Flow = raw / 32000 x Capacity, as the decoder computes it.
struct TSampleRow {
    qint64 Time = 0; // start of the window, seconds since 1970 (UTC)
    quint8 Slot = 0; // the MFC: its client index (dilution 0..11, flow 12..23)
    quint8 Address = 0;
    quint16 RawMin = 0;
    quint16 RawMax = 0;
    quint32 Readings = 0;
    quint64 RawSum = 0;
    bool HasSetPoint = false; // the set-point cell held a number
    float SetPoint = 0.0f;    // the set point in force (as the grid shows it)
    float Capacity = 0.0f;    // the capacity the readings were scaled by
    qint16 Unit = -1;         // unit code; -1 before the MFC reported one
    bool Alarm = false;       // the MFC was in flow alarm at a reading of the window
};

enum class TEventKind : quint8 {
    ProgramStarted = 1,
    ProgramClosed,
    Started,
    Stopped,
    SetPointApplied,
    PartnerCommand,
    FlowAlarm,
    FlowAlarmCleared,
    ComAlarm,
    ConnectionOpened,
    ConnectionClosed,
    ConnectionLost,
    SettingsSaved,
    Locked,
    Unlocked,
    // A set-point program changed its state (loaded, started, step begun,
    // held, resumed, skipped, aborted, finished), and a program's write.
    Program,
    ProgramSetPoint,
    // The alarm band in force, at the start and whenever it changes
    // ("dilution=50 flow=0.05"): a chart of the past draws the band of its
    // time, not today's.
    AlarmBandChanged,
    // An MFC's set point in force changed by an Apply, a partner's command
    // or a program's write ("old=100 new=120"); a write of the same value
    // is no change.
    SetPointChanged,
};
constexpr int kLastEventKind = static_cast<int>(TEventKind::SetPointChanged);

// The name the exports use ("flow_alarm"); empty for a code that is no kind.
const char* EventKindName(int kind);

struct TRunEvent {
    qint64 TimeMs = 0; // milliseconds since 1970 (UTC)
    TEventKind Kind = TEventKind::ProgramStarted;
    qint8 Bed = 0;       // 0: no bed
    qint8 Part = -1;     // 0 dilution, 1 flow, -1: none
    qint16 Address = -1; // -1: none
    QString Detail;
};

// The line statistics of one MFC since the program started, over every
// request to it, reads and writes: requests answered with a good reply
// (Ok); requests that no try got any reply to (NoReply); and the bad replies
// of every try, also of one that a retry made good: a wrong check sum
// (BadCrc), an exception (Exception, and by its code), anything else:
// broken off, another slave's or function's, or not fitting the request
// (Other). Retries: tries beyond each request's first.
struct TMfcHealth {
    quint64 Ok = 0;
    quint64 NoReply = 0;
    quint64 BadCrc = 0;
    quint64 Exception = 0;
    quint64 Other = 0;
    quint64 Retries = 0;
    // Exception replies by code: 1..11, and 0 for any other code.
    std::array<quint64, 12> ExceptionByCode{};
    // Request written to reply read, of the last reply and summed over the
    // requests that got one.
    quint32 LastReplyMicros = 0;
    quint64 ReplyMicrosSum = 0;
    quint64 Replies = 0;
    QString LastError;
    qint64 LastErrorMs = 0; // when, milliseconds since 1970; 0: never

    bool Any() const { return Ok + NoReply + BadCrc + Exception + Other > 0; }
    // "2:5 4:1": the exception codes met and how often; empty for none.
    QString ExceptionCodes() const;
};

// Counts one completed request into the statistics. `nowMs` is taken only
// when the request went wrong (the time of the last error).
void CountTransaction(TMfcHealth& health, const TTransactionInfo& info, quint8 function,
                      qint64 nowMs);

// One MFC's statistics as they are written: which MFC and its address now.
struct THealthRow {
    quint8 Slot = 0;
    quint8 Address = 0;
    TMfcHealth Health;
};

// Where the records go. Called on the GUI thread; a sink must return at
// once (the program's store hands everything to a thread of its own).
class IRecordSink {
public:
    virtual ~IRecordSink() = default;
    // Sample rows of windows that have ended, oldest first.
    virtual void AddSamples(const std::vector<TSampleRow>& rows) = 0;
    virtual void AddEvent(const TRunEvent& event) = 0;
    // The statistics of every MFC that had a request, as they stand now.
    virtual void SetHealth(const std::vector<THealthRow>& rows) = 0;
    // Waits until what was handed over is on disk (a kill of the program
    // no longer loses it); false when it is not within timeoutMs. The one
    // exception to returning at once, for a write that must be known
    // before it is made. A sink that keeps nothing has nothing to wait for.
    virtual bool Sync(int timeoutMs) {
        (void)timeoutMs;
        return true;
    }
};

} // namespace blx
