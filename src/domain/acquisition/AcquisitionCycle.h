#pragma once
// The acquisition cycle: Start and Stop, which clients take part, and the
// request of each turn with its log lines. It reads every MFC's capacity,
// then every MFC's capacity unit, then measured values round and round, one
// transaction at a time. Replies are decoded by TReplyDecoder, alarms raised
// by TAlarms.

#include "domain/acquisition/ModbusSequencer.h"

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

    TMySequenceState FState = mssIdle;
    int index = 0;
    // Where Start and Stop are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    // The turn after (state, index) among `count` clients: the next
    // client, and after the last one the first in the next phase.
    static void NextTurn(TMySequenceState& state, int& index, int count);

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
};

} // namespace blx
