#pragma once
// The acquisition cycle: Start and Stop, which clients take part, and the
// request of each turn with its log lines. It reads every MFC's capacity,
// then every MFC's capacity unit, then measured values round and round, one
// transaction at a time. Replies are decoded by TReplyDecoder, alarms raised
// by TAlarms.
//
// On a line that takes them, the reads of the next turns are queued ahead
// as a chain, so that the line need not wait for this thread between two
// turns. The line runs a link only after a normal reply to the read before
// it, and a turn's read counts as asked for only when its turn comes; so
// the line, the logs and the model see what they would have seen had every
// read been asked for in its turn.

#include "domain/acquisition/ModbusSequencer.h"

#include <deque>
#include <memory>

namespace blx {

class IClock;
class ILogSink;
class IModbusClient;
class IModbusLine;
class TRecorder;
class TRigModel;
struct TTransactionInfo;

enum TMySequenceState { mssIdle, mssInitBeds, mssRead_MfcCapUnit, mssRead_MfcMeasure, mssWrite1 };

class TAcquisitionCycle {
public:
    TAcquisitionCycle(TRigModel& model, IModbusLine& line, ILogSink& log, const IClock& clock);
    ~TAcquisitionCycle();
    TAcquisitionCycle(const TAcquisitionCycle&) = delete;
    TAcquisitionCycle& operator=(const TAcquisitionCycle&) = delete;

    void StartActionExecute();
    void StopActionExecute();
    void AttachClients();
    void DetachClients();
    void SequencerAdvance(TModbusSequencer* ASender);
    void SequencerProcess(TModbusSequencer* ASender, const TTransactionInfo& AInfo);

    // Whether the sequencer runs: Start is disabled and Stop enabled then.
    bool Running() const;
    TModbusSequencer* Sequencer() { return &FSequencer; }
    const TModbusSequencer* Sequencer() const { return &FSequencer; }

    // A communication alarm takes the client out of the cycle: the cycle's
    // request in flight on it (if any) will not complete here any more, and
    // the cycle goes on from position 0.
    void TakeOutOfCycle(IModbusClient* client);
    // Every client detached and the sequencer stopped: the line's clients
    // may go.
    void DetachAll();

    // How many of the cycle's reads wait queued ahead of their turn, behind
    // the one in flight, on a line that takes them (IModbusLine::ReadsAhead).
    static constexpr int kReadAhead = 8;
    // Reads queued ahead now (for tests).
    int ReadsQueuedAhead() const { return static_cast<int>(FAhead.size()); }

    TMySequenceState FState = mssIdle;
    int index = 0;
    // Where Start and Stop are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    // One of the cycle's reads queued ahead: the turn it was queued for.
    struct TReadAhead {
        quint32 ID = 0;
        IModbusClient* Client = nullptr;
        quint8 Address = 0;
        TMySequenceState State = mssIdle;
        int Index = 0;
    };
    // The turn after (state, index) among `count` clients: the next
    // client, and after the last one the first in the next phase.
    static void NextTurn(TMySequenceState& state, int& index, int count);
    // Queues the turns after the last one asked for, up to kReadAhead.
    void ReadAhead();
    // Drops what is queued ahead and not on the line yet; `all` forgets
    // also the reads already on the line, which then complete as not the
    // cycle's.
    void DropReadAhead(bool all);

    TRigModel& FModel;
    IModbusLine& FLine;
    ILogSink& FLog;
    const IClock& FClock;
    TModbusSequencer FSequencer;
    // The cycle's own request in flight: completions of other transactions
    // on attached clients (set-point writes) neither move the cycle nor
    // start another request, so there is always one chain.
    bool FCycleInFlight = false;
    quint32 FCycleID = 0;
    IModbusClient* FCycleClient = nullptr;
    // The reads queued ahead, in their turns' order; none while stopping.
    std::deque<TReadAhead> FAhead;
    bool FStopping = false;
};

} // namespace blx
