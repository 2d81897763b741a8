/*
 * Keeps waiting requests in one deque whose uncommitted chain links sit at the tail. Push places
 * each request by its chain role and Take serves from the front. A chain read reported to Finished
 * without a normal reply marks the chain broken, which drops its waiting links and makes Push
 * refuse new ones until a Start.
 */
#include "platform/modbus/RequestQueue.h"

#include <algorithm>

namespace blx {

namespace {

bool Waiting(const TModbusRequest& r) {
    return r.Chain == TChainRole::Link && !r.Committed;
}

} // namespace

void TRequestQueue::DropLinks(std::vector<TModbusRequest>& dropped) {
    for (const TModbusRequest& r : FQueue)
        if (Waiting(r))
            dropped.push_back(r);
    FQueue.erase(std::remove_if(FQueue.begin(), FQueue.end(), Waiting), FQueue.end());
}

bool TRequestQueue::Push(TModbusRequest r, std::vector<TModbusRequest>& dropped) {
    switch (r.Chain) {
    case TChainRole::Link:
        if (FBroken)
            return false;
        r.ChainId = FChain;
        FQueue.push_back(r);
        return true;
    case TChainRole::Start:
        DropLinks(dropped);
        FBroken = false;
        FChain = r.ChainId = r.ID;
        FQueue.push_back(r);
        return true;
    case TChainRole::None:
        break;
    }
    // Waiting links are always the queue's tail: nothing else is queued
    // behind them.
    FQueue.insert(std::find_if(FQueue.begin(), FQueue.end(), Waiting), r);
    return true;
}

// Links need committing in queue order: with links 5 and 6 waiting, committing 6 first would let
// Push insert a plain request before 5, and so ahead of 6.
void TRequestQueue::Commit(quint32 id) {
    for (TModbusRequest& r : FQueue)
        if (r.ID == id && r.Chain == TChainRole::Link) {
            r.Committed = true;
            return;
        }
}

void TRequestQueue::CancelLinks(std::vector<TModbusRequest>& dropped) {
    DropLinks(dropped);
}

bool TRequestQueue::Take(TModbusRequest& r) {
    if (FQueue.empty())
        return false;
    r = FQueue.front();
    FQueue.pop_front();
    return true;
}

void TRequestQueue::Finished(const TModbusRequest& r, TServerReply reply,
                             std::vector<TModbusRequest>& dropped) {
    // With FChain at 9, a late failure from chain 7 stops here and leaves the new chain's links
    // alone.
    if (r.Chain == TChainRole::None || reply == srNormalReply || r.ChainId != FChain)
        return;
    FBroken = true;
    DropLinks(dropped);
}

} // namespace blx
