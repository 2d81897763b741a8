/*
 * Keeps a sorted list of attached clients and routes each one's completion event into a single
 * chain. A TClientItem swaps the client's handler on construction and restores it on destruction,
 * so list membership and handler ownership go together. Start asks for the first transaction
 * through OnAdvance; each completion then runs OnProcess and, while FRunning holds, OnAdvance
 * again.
 */
#include "domain/acquisition/ModbusSequencer.h"

#include "platform/core/SysUtils.h"

#include <algorithm>
#include <cstdint>

namespace blx {

// The initialiser list saves the old handler before the body overwrites it.
TClientItem::TClientItem(IModbusClient* client,
                         IModbusClient::TTransactionProcessedEvent newHandler)
    : FClient(client), FOldHandler(client->OnTransactionProcessed) {
    FClient->OnTransactionProcessed = std::move(newHandler);
}

// Writes through FClient, so the client must outlive its item.
TClientItem::~TClientItem() {
    FClient->OnTransactionProcessed = FOldHandler;
}

TModbusSequencer::~TModbusSequencer() = default;

// Zero padding gives equal lengths, 16 digits for 8-byte pointers, so text order matches address
// order.
QString TModbusSequencer::ClientKey(const IModbusClient* client) {
    return QStringLiteral("%1")
        .arg(static_cast<qulonglong>(reinterpret_cast<std::uintptr_t>(client)),
             int(2 * sizeof(void*)), 16, QLatin1Char('0'))
        .toUpper();
}

std::size_t TModbusSequencer::LowerBound(const QString& key) const {
    const auto it = std::lower_bound(FClients.begin(), FClients.end(), key,
                                     [](const TEntry& e, const QString& k) {
                                         return QString::compare(e.Key, k, Qt::CaseInsensitive) < 0;
                                     });
    return static_cast<std::size_t>(it - FClients.begin());
}

void TModbusSequencer::AttachClient(IModbusClient* AClient) {
    auto item = std::make_unique<TClientItem>(
        AClient, [this](IModbusClient* s, const TTransactionInfo& i, quint8 c, bool u) {
            ClientTransactionProcessed(s, i, c, u);
        });
    const QString key = ClientKey(AClient);
    const std::size_t pos = LowerBound(key);
    if (pos < FClients.size() &&
        QString::compare(FClients[pos].Key, key, Qt::CaseInsensitive) == 0) {
        // Freeing the item puts back what it saved: the sequencer's own
        // handler, so the client stays attached exactly once.
        item.reset();
        FCount = static_cast<int>(FClients.size());
        throw Exception(QStringLiteral("String list does not allow duplicates"));
    }
    FClients.insert(FClients.begin() + static_cast<std::ptrdiff_t>(pos),
                    TEntry{key, std::move(item)});
    FCount = static_cast<int>(FClients.size());
}

void TModbusSequencer::DetachClient(IModbusClient* AClient) {
    const QString key = ClientKey(AClient);
    const std::size_t pos = LowerBound(key);
    if (pos < FClients.size() &&
        QString::compare(FClients[pos].Key, key, Qt::CaseInsensitive) == 0) {
        // The item leaves the list before it is destroyed, so the list is already consistent when
        // the old handler returns.
        std::unique_ptr<TClientItem> item = std::move(FClients[pos].Item);
        FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(pos));
        item.reset();
    }
    FCount = static_cast<int>(FClients.size());
}

void TModbusSequencer::Start() {
    if (FRunning)
        return;
    // Set before DoAdvance, so a Stop called inside OnAdvance is not overwritten.
    FRunning = true;
    DoAdvance();
}

void TModbusSequencer::DoAdvance() {
    if (OnAdvance)
        OnAdvance(this);
}

void TModbusSequencer::DoProcess(const TTransactionInfo& AInfo) {
    if (OnProcess)
        OnProcess(this, AInfo);
}

void TModbusSequencer::ClientTransactionProcessed(IModbusClient*, const TTransactionInfo& Info,
                                                  quint8, bool) {
    // Processing comes first and FRunning is read afterwards, so a Stop made in OnProcess prevents
    // the next request.
    DoProcess(Info);
    if (FRunning)
        DoAdvance();
}

} // namespace blx
