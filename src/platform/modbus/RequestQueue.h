#pragma once
// The requests waiting for the line, in the order they go on it, and the
// rules of a chain of reads queued ahead. Pure bookkeeping without threads:
// the worker keeps one under its lock, and a test's stand-in line keeps one
// of its own so that both follow the same rules.

#include "platform/modbus/ModbusTypes.h"

#include <deque>
#include <vector>

namespace blx {

class TModbusClient;

struct TModbusRequest {
    quint32 ID = 0;
    TModbusClient* Client = nullptr;
    quint64 ClientSerial = 0;
    quint64 Session = 0;
    void* UserData = nullptr;
    quint8 Address = 0;
    quint8 Function = 0;
    quint16 A = 0; // start register / register address
    quint16 B = 0; // count / value
    TChainRole Chain = TChainRole::None;
    // The chain a read belongs to: the ID of its first read (set by Push).
    quint32 ChainId = 0;
    // A link its owner has since asked for in its turn (see Commit).
    bool Committed = false;
};

class TRequestQueue {
public:
    // Queues a request; false when it is refused: a link of a broken chain.
    // A request outside the chain goes before the links not yet asked for in
    // their turn, where it would have been had they not been queued ahead.
    // A chain's first read ends an earlier chain: links of it still waiting
    // are dropped into `dropped`.
    bool Push(TModbusRequest r, std::vector<TModbusRequest>& dropped);
    // The link `id` is asked for in its turn now: what is queued after this
    // goes after it, and it is no longer dropped.
    void Commit(quint32 id);
    // Drops every link not asked for in its turn yet, into `dropped`.
    void CancelLinks(std::vector<TModbusRequest>& dropped);
    // The next request for the line; false when none waits.
    bool Take(TModbusRequest& r);
    // The outcome of a request that went on the line. A read of the chain
    // without a normal reply breaks the chain: its links still waiting are
    // dropped into `dropped`, and links queued later are refused until the
    // next chain starts. A read of an earlier chain changes nothing.
    void Finished(const TModbusRequest& r, TServerReply reply,
                  std::vector<TModbusRequest>& dropped);
    bool Empty() const { return FQueue.empty(); }
    std::size_t Size() const { return FQueue.size(); }
    void Clear() { FQueue.clear(); }

private:
    // Moves the uncommitted links into `dropped`.
    void DropLinks(std::vector<TModbusRequest>& dropped);

    std::deque<TModbusRequest> FQueue;
    bool FBroken = false;
    quint32 FChain = 0; // the chain now: its first read's ID
};

} // namespace blx
