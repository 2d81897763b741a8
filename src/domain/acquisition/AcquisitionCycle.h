#pragma once
// The acquisition cycle: Start and Stop, which clients take part, and the
// request of each turn with its log lines. It reads every MFC's capacity,
// then every MFC's capacity unit, then measured values round and round, one
// transaction at a time. Replies are decoded by TReplyDecoder, alarms raised
// by TAlarms.
//
// The cycle keeps the clients that take part (attached), ordered by where
// they sit in memory as a key of fixed-width hexadecimal, and chains one
// request after another: every completion of an attached client is
// processed and, while the sequence runs, the next request is made.

#include <QString>
#include <memory>
#include <vector>

namespace blx {

class IClock;
class ILogSink;
class IModbusClient;
class IModbusLine;
class TRecorder;
class TReplyDecoder;
class TRigModel;
struct TModbusReply;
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
    // Asks for the cycle's next request (none while one is in flight).
    void SequencerAdvance();
    // Takes the outcome of the cycle's own request: its log line and the
    // next turn. Completions of other requests change nothing.
    void SequencerProcess(const TTransactionInfo& AInfo);
    // Every completed request of the line, once, in order: one of an
    // attached client is processed and, while the sequence runs, followed
    // by the next request.
    void TransactionCompleted(IModbusClient* client, const TModbusReply& reply);

    // --- the clients that take part ---
    struct TEntry {
        QString Key;
        IModbusClient* Client = nullptr;
    };
    // Fixed-width upper-case hexadecimal address of the client.
    static QString ClientKey(const IModbusClient* client);
    // Raises "String list does not allow duplicates" when the client takes
    // part already.
    void AttachClient(IModbusClient* client);
    // No change when the client does not take part.
    void DetachClient(IModbusClient* client);
    bool Attached(const IModbusClient* client) const;
    // Entries ordered by key, compared without regard to case.
    const std::vector<TEntry>& Clients() const { return FClients; }
    int Count() const { return static_cast<int>(FClients.size()); }

    // --- the sequence of requests ---
    // Whether the sequence runs: Start is disabled and Stop enabled then.
    bool Running() const { return FRunning; }
    // Starts the chain when it is not running and asks for the first
    // request; never starts a second chain.
    void StartSequencer();
    // Stops asking for further requests.
    void StopSequencer() { FRunning = false; }

    // A communication alarm takes the client out of the cycle: the cycle's
    // request in flight on it (if any) will not complete here any more, and
    // the cycle goes on from position 0.
    void TakeOutOfCycle(IModbusClient* client);
    // Every client detached and the sequence stopped: the line's clients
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
    // Position of the key, or where it would go.
    std::size_t LowerBound(const QString& key) const;

    TRigModel& FModel;
    IModbusLine& FLine;
    ILogSink& FLog;
    const IClock& FClock;
    std::vector<TEntry> FClients;
    bool FRunning = false;
    // The cycle's own request in flight: completions of other transactions
    // on attached clients (set-point writes) neither move the cycle nor
    // start another request, so there is always one chain.
    bool FCycleInFlight = false;
    quint32 FCycleID = 0;
    IModbusClient* FCycleClient = nullptr;
};

// Gives every client of the line its one completion handler: each finished
// request goes, once and in order, into its MFC's line statistics (when
// recorded), a read into the decoder, then to the cycle. Statistics that
// fail stop nothing; a decoding that fails ends that completion there.
void RouteCompletions(IModbusLine& line, TRecorder* recorder, TReplyDecoder& decoder,
                      TAcquisitionCycle& cycle);

} // namespace blx
