// The acquisition cycle: Start and Stop, which clients take part, and the
// request of each turn with its log lines. Replies are decoded in
// ReplyDecoding.cpp; alarms are in Alarms.cpp.

#include "app/BlendexUnit.h"

#include "acquisition/ModbusSequencer.h"
#include "beds/SharedGlobals.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/core/SysUtils.h"

namespace blx {

namespace {

const char* const kResultWords[2] = {"failed", "succeeded"};

// The client of the entry at position `pos`, or null when there is none.
TModbusClient* ClientAt(const TModbusSequencer* seq, int pos) {
    const auto& list = seq->Clients();
    if (pos < 0 || static_cast<std::size_t>(pos) >= list.size() || !list[static_cast<std::size_t>(pos)].Item)
        return nullptr;
    return list[static_cast<std::size_t>(pos)].Item->Client();
}

// Bed and part of client index k (0..11 dilution, 12..23 flow); null outside.
TMfcRec* MfcOfClientIndex(int k) {
    if (k >= 0 && k < 12)
        return Beds[k + 1].Enabled ? &Beds[k + 1].Dilution : nullptr;
    if (k >= 12 && k < 24)
        return Beds[k - 11].Enabled ? &Beds[k - 11].Flow : nullptr;
    return nullptr;
}

} // namespace

void TfrmBlendex::StartActionExecute(QObject* /*Sender*/) {
    AddWMLog(TimeStampPrefix() + QStringLiteral("*** Sequencer started."));
    RefreshBedGrid();
    AttachClients();
    FState = mssInitBeds;
    index = 0;
    // A request of an earlier run may still be on its way; it is not ours.
    FCycleInFlight = false;
    FCycleClient = nullptr;
    if (!ModbusConnection1->Active()) {
        try {
            ModbusConnection1->Open();
        } catch (...) {
            // Leave nothing attached, so that the next Start meets a clean
            // sequencer instead of the duplicate error.
            DetachClients();
            FState = mssIdle;
            throw;
        }
    }
    FSequencer->Start();
    ShowRunningSince(QDateTime::currentDateTime());
}

void TfrmBlendex::StopActionExecute(QObject* /*Sender*/) {
    FSequencer->Stop();
    FState = mssIdle;
    DetachClients();
    AddWMLog(TimeStampPrefix() + QStringLiteral("*** Sequencer stopped."));
}

void TfrmBlendex::AttachClients() {
    for (int k = 0; k < ModbusConnection1->ClientCount(); ++k) {
        TMfcRec* mfc = MfcOfClientIndex(k);
        if (!mfc)
            continue;
        FSequencer->AttachClient(ModbusConnection1->Clients(k));
        mfc->ErrorCount = 0;
    }
}

void TfrmBlendex::DetachClients() {
    for (int k = 0; k < ModbusConnection1->ClientCount(); ++k)
        if (MfcOfClientIndex(k))
            FSequencer->DetachClient(ModbusConnection1->Clients(k));
}

void TfrmBlendex::SequencerAdvance(TModbusSequencer* ASender) {
    // One transaction of the cycle at a time: a completion that was not the
    // cycle's own (a set-point write on an attached client) asks for nothing.
    if (FCycleInFlight || FState == mssIdle)
        return;
    TModbusSequencer* seq = ASender ? ASender : FSequencer;
    if (seq->Count() == 0) {
        // Nothing to poll: say so once and show the cycle stopped.
        seq->Stop();
        FState = mssIdle;
        AddMbusLog(QStringLiteral("No bed in use: the sequencer has no MFC to read."));
        return;
    }
    if (index < 0 || index >= seq->Count())
        index = 0;
    TModbusClient* client = ClientAt(seq, index);
    if (!client)
        return;
    quint16 reg = 0, count = 1;
    QString line;
    switch (FState) {
    case mssInitBeds:
        reg = 33128;
        count = 2;
        line = QStringLiteral("Beds Init. Waiting... # ");
        break;
    case mssRead_MfcCapUnit:
        reg = 47;
        line = QStringLiteral("Read_MfcCapUnit. Waiting... # ");
        break;
    case mssRead_MfcMeasure:
        reg = 32;
        line = QStringLiteral("Read_MfcMeasure. Waiting... # ");
        break;
    default:
        return;
    }
    FCycleID = client->ReadHoldingRegisters(reg, count);
    FCycleInFlight = true;
    FCycleClient = client;
    AddMbusLog(line + QString::number(client->ServerAddress()));
}

void TfrmBlendex::SequencerProcess(TModbusSequencer* ASender, const TTransactionInfo& AInfo) {
    // Only the completion of the cycle's own request moves the cycle.
    if (!FCycleInFlight || AInfo.ID != FCycleID)
        return;
    FCycleInFlight = false;
    FCycleClient = nullptr;
    TModbusSequencer* seq = ASender ? ASender : FSequencer;
    const QLatin1String word(kResultWords[AInfo.Reply == srNormalReply ? 1 : 0]);
    TModbusClient* client = ClientAt(seq, index);
    QString what;
    switch (FState) {
    case mssInitBeds:
        what = QStringLiteral("InitBeds MFC # ");
        break;
    case mssRead_MfcCapUnit:
        what = QStringLiteral("Read_MfcCapUnit MFC # ");
        break;
    case mssRead_MfcMeasure:
        what = QStringLiteral("Read_MfcMeasure MFC # ");
        break;
    default:
        return;
    }
    if (!client) {
        index = 0;
        return;
    }
    AddMbusLog(QStringLiteral("%1 has %2.").arg(what + QString::number(client->ServerAddress()), word));
    if (index < seq->Count() - 1) {
        ++index;
        return;
    }
    index = 0;
    if (FState == mssInitBeds)
        FState = mssRead_MfcCapUnit;
    else if (FState == mssRead_MfcCapUnit)
        FState = mssRead_MfcMeasure;
}

} // namespace blx
