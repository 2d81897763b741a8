#include "domain/acquisition/AcquisitionCycle.h"

#include "domain/Ports.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"

#include <algorithm>
#include <cstdint>

namespace blx {

namespace {

const char* const kResultWords[2] = {"failed", "succeeded"};

// The client of the entry at position `pos`, or null when there is none.
IModbusClient* ClientAt(const std::vector<TAcquisitionCycle::TEntry>& list, int pos) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= list.size())
        return nullptr;
    return list[static_cast<std::size_t>(pos)].Client;
}

// The register, its count and the log line of a turn in `state`; false for
// a state without reads.
bool TurnRequest(TMySequenceState state, quint16& reg, quint16& count, const char*& line) {
    count = 1;
    switch (state) {
    case mssInitBeds:
        reg = 33128;
        count = 2;
        line = "Beds Init. Waiting... # ";
        return true;
    case mssRead_MfcCapUnit:
        reg = 47;
        line = "Read_MfcCapUnit. Waiting... # ";
        return true;
    case mssRead_MfcMeasure:
        reg = 32;
        line = "Read_MfcMeasure. Waiting... # ";
        return true;
    default:
        return false;
    }
}

} // namespace

TAcquisitionCycle::TAcquisitionCycle(TRigModel& model, IModbusLine& line, ILogSink& log,
                                     const IClock& clock)
    : FModel(model), FLine(line), FLog(log), FClock(clock) {}

TAcquisitionCycle::~TAcquisitionCycle() {
    DetachAll();
}

void TAcquisitionCycle::DetachAll() {
    StopSequencer();
    FClients.clear();
    FCycleInFlight = false;
    FCycleClient = nullptr;
}

QString TAcquisitionCycle::ClientKey(const IModbusClient* client) {
    return QStringLiteral("%1")
        .arg(static_cast<qulonglong>(reinterpret_cast<std::uintptr_t>(client)),
             int(2 * sizeof(void*)), 16, QLatin1Char('0'))
        .toUpper();
}

std::size_t TAcquisitionCycle::LowerBound(const QString& key) const {
    const auto it = std::lower_bound(FClients.begin(), FClients.end(), key,
                                     [](const TEntry& e, const QString& k) {
                                         return QString::compare(e.Key, k, Qt::CaseInsensitive) < 0;
                                     });
    return static_cast<std::size_t>(it - FClients.begin());
}

void TAcquisitionCycle::AttachClient(IModbusClient* client) {
    const QString key = ClientKey(client);
    const std::size_t pos = LowerBound(key);
    if (pos < FClients.size() && QString::compare(FClients[pos].Key, key, Qt::CaseInsensitive) == 0)
        throw Exception(QStringLiteral("String list does not allow duplicates"));
    FClients.insert(FClients.begin() + static_cast<std::ptrdiff_t>(pos), TEntry{key, client});
}

void TAcquisitionCycle::DetachClient(IModbusClient* client) {
    const QString key = ClientKey(client);
    const std::size_t pos = LowerBound(key);
    if (pos < FClients.size() && QString::compare(FClients[pos].Key, key, Qt::CaseInsensitive) == 0)
        FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool TAcquisitionCycle::Attached(const IModbusClient* client) const {
    return std::any_of(FClients.begin(), FClients.end(),
                       [client](const TEntry& e) { return e.Client == client; });
}

void TAcquisitionCycle::StartSequencer() {
    if (FRunning)
        return;
    FRunning = true;
    SequencerAdvance();
}

void TAcquisitionCycle::TransactionCompleted(IModbusClient* client, const TModbusReply& reply) {
    // A client that is not (or no longer) part of the cycle neither moves
    // it nor asks for more: a set-point write on a bed not in use, or the
    // very read that raised a communication alarm.
    if (!Attached(client))
        return;
    SequencerProcess(reply.Info);
    if (FRunning)
        SequencerAdvance();
}

void TAcquisitionCycle::StartActionExecute() {
    FModel.RefreshBedGrid();
    AttachClients();
    FState = mssInitBeds;
    index = 0;
    // A request of an earlier run may still be on its way; it is not ours.
    FCycleInFlight = false;
    FCycleClient = nullptr;
    if (!FLine.Active()) {
        try {
            FLine.Open();
        } catch (...) {
            // Leave nothing attached, so that the next Start meets a clean
            // sequencer instead of the duplicate error.
            DetachClients();
            FState = mssIdle;
            throw;
        }
    }
    // Said once the line is open: a Start that failed started nothing.
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** Sequencer started."));
    StartSequencer();
    FModel.SetRunningSince(FClock.Now());
    if (Recorder)
        Recorder->Note(TEventKind::Started);
}

void TAcquisitionCycle::StopActionExecute() {
    StopSequencer();
    FState = mssIdle;
    DetachClients();
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** Sequencer stopped."));
    if (Recorder) {
        // The last windows of the run are written now, not when the next
        // run's readings come.
        Recorder->CloseWindows();
        Recorder->Note(TEventKind::Stopped);
    }
}

void TAcquisitionCycle::AttachClients() {
    for (int k = 0; k < FLine.ClientCount(); ++k) {
        const std::optional<TMfcId> id = TMfcId::FromClientIndex(k);
        if (!id || !FModel.Bed(id->Bed()).Enabled)
            continue;
        AttachClient(FLine.Clients(k));
        FModel.ResetErrorCount(*id);
    }
}

void TAcquisitionCycle::DetachClients() {
    for (int k = 0; k < FLine.ClientCount(); ++k) {
        const std::optional<TMfcId> id = TMfcId::FromClientIndex(k);
        if (id && FModel.Bed(id->Bed()).Enabled)
            DetachClient(FLine.Clients(k));
    }
}

void TAcquisitionCycle::TakeOutOfCycle(IModbusClient* client) {
    DetachClient(client);
    // The failing client's own completion no longer reaches the cycle;
    // if it held the cycle's request, the cycle has nothing in flight now.
    if (FCycleInFlight && FCycleClient == client) {
        FCycleInFlight = false;
        FCycleClient = nullptr;
    }
    index = 0;
}

void TAcquisitionCycle::SequencerAdvance() {
    // One transaction of the cycle at a time: a completion that was not the
    // cycle's own (a set-point write on an attached client) asks for nothing.
    if (FCycleInFlight || FState == mssIdle)
        return;
    if (Count() == 0) {
        // Nothing to poll: say so once and show the cycle stopped.
        StopSequencer();
        FState = mssIdle;
        FLog.AddMbusLog(QStringLiteral("No bed in use: the sequencer has no MFC to read."));
        return;
    }
    if (index < 0 || index >= Count())
        index = 0;
    IModbusClient* client = ClientAt(FClients, index);
    if (!client)
        return;
    quint16 reg = 0, count = 1;
    const char* line = nullptr;
    if (!TurnRequest(FState, reg, count, line))
        return;
    FCycleID = client->ReadHoldingRegisters(reg, count);
    FCycleInFlight = true;
    FCycleClient = client;
    FLog.AddMbusLog(QLatin1String(line) + QString::number(client->ServerAddress()));
}

void TAcquisitionCycle::NextTurn(TMySequenceState& state, int& at, int count) {
    if (at < count - 1) {
        ++at;
        return;
    }
    at = 0;
    if (state == mssInitBeds)
        state = mssRead_MfcCapUnit;
    else if (state == mssRead_MfcCapUnit)
        state = mssRead_MfcMeasure;
}

void TAcquisitionCycle::SequencerProcess(const TTransactionInfo& AInfo) {
    // Only the completion of the cycle's own request moves the cycle.
    if (!FCycleInFlight || AInfo.ID != FCycleID)
        return;
    FCycleInFlight = false;
    FCycleClient = nullptr;
    const QLatin1String word(kResultWords[AInfo.Reply == srNormalReply ? 1 : 0]);
    IModbusClient* client = ClientAt(FClients, index);
    const char* what = nullptr;
    switch (FState) {
    case mssInitBeds:
        what = "InitBeds MFC # ";
        break;
    case mssRead_MfcCapUnit:
        what = "Read_MfcCapUnit MFC # ";
        break;
    case mssRead_MfcMeasure:
        what = "Read_MfcMeasure MFC # ";
        break;
    default:
        return;
    }
    if (!client) {
        index = 0;
        return;
    }
    FLog.AddMbusLog(QStringLiteral("%1 has %2.")
                        .arg(QLatin1String(what) + QString::number(client->ServerAddress()), word));
    NextTurn(FState, index, Count());
}

void RouteCompletions(IModbusLine& line, TRecorder* recorder, TReplyDecoder& decoder,
                      TAcquisitionCycle& cycle) {
    for (int k = 0; k < line.ClientCount(); ++k)
        line.Clients(k)->OnTransactionCompleted =
            [recorder, &decoder, &cycle](IModbusClient* c, const TModbusReply& r) {
                if (recorder) {
                    try {
                        recorder->TransactionObserved(c, r.Info, r.Function);
                    } catch (...) {
                        HandleException(std::current_exception());
                    }
                }
                if (r.Function == 3)
                    decoder.mbcBedD1HoldingRegistersRead(c, r.Info, r.Register, r.Count, r.Values);
                cycle.TransactionCompleted(c, r);
            };
}

} // namespace blx
