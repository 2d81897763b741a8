#pragma once
// Chains the transactions of several Modbus clients into one cycle: every
// completion of an attached client is reported to the owner (OnProcess) and,
// while running, the owner is asked for the next transaction (OnAdvance).

#include "platform/modbus/ModbusConnection.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace blx {

class TModbusSequencer;

// One attached client; puts the client's own completion handler back when
// it is destroyed.
class TClientItem {
public:
    TClientItem(IModbusClient* client, IModbusClient::TTransactionProcessedEvent newHandler);
    ~TClientItem();
    TClientItem(const TClientItem&) = delete;
    TClientItem& operator=(const TClientItem&) = delete;

    IModbusClient* Client() const { return FClient; }

private:
    IModbusClient* FClient;
    IModbusClient::TTransactionProcessedEvent FOldHandler;
};

class TModbusSequencer {
public:
    using TModbusSequencerAdvanceEvent = std::function<void(TModbusSequencer* ASender)>;
    using TModbusSequencerProcessEvent =
        std::function<void(TModbusSequencer* ASender, const TTransactionInfo& AInfo)>;

    // One entry of the client list: the key and the item it owns.
    struct TEntry {
        QString Key;
        std::unique_ptr<TClientItem> Item;
    };

    TModbusSequencer() = default;
    TModbusSequencer(const TModbusSequencer&) = delete;
    TModbusSequencer& operator=(const TModbusSequencer&) = delete;
    virtual ~TModbusSequencer();

    // Fixed-width upper-case hexadecimal address of the client ("%p").
    static QString ClientKey(const IModbusClient* client);

    // Takes over the client's completion event. Raises "String list does not
    // allow duplicates" when the client is attached already.
    void AttachClient(IModbusClient* AClient);
    // Gives the client its old completion handler back; no change when the
    // client is not attached.
    void DetachClient(IModbusClient* AClient);

    // Entries ordered by key, compared without regard to case.
    const std::vector<TEntry>& Clients() const { return FClients; }
    int Count() const { return FCount; }
    bool Running() const { return FRunning; }

    // Starts the chain when it is not running: Running becomes true and the
    // owner is asked for the first transaction. Never starts a second chain.
    void Start();
    // Stops asking for further transactions.
    void Stop() { FRunning = false; }

    TModbusSequencerAdvanceEvent OnAdvance;
    TModbusSequencerProcessEvent OnProcess;

protected:
    virtual void DoAdvance();
    virtual void DoProcess(const TTransactionInfo& AInfo);

private:
    void ClientTransactionProcessed(IModbusClient* Sender, const TTransactionInfo& Info,
                                    quint8 Command, bool Custom);
    // Position of the key, or where it would go.
    std::size_t LowerBound(const QString& key) const;

    std::vector<TEntry> FClients;
    bool FRunning = false;
    int FCount = 0;
};

} // namespace blx
