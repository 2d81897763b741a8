#pragma once
// Chains the transactions of several Modbus clients into one cycle.

#include <functional>

namespace blx {

class TModbusSequencer {
public:
    using TModbusSequencerAdvanceEvent = std::function<void(TModbusSequencer*)>;

    TModbusSequencer() = default;
    TModbusSequencer(const TModbusSequencer&) = delete;
    TModbusSequencer& operator=(const TModbusSequencer&) = delete;
    virtual ~TModbusSequencer() = default;

    bool Running() const { return FRunning; }

    // Starts the chain when it is not running: Running becomes true and the
    // owner is asked for the first transaction. Never starts a second chain.
    void Start();
    // Stops asking for further transactions.
    void Stop() { FRunning = false; }

    TModbusSequencerAdvanceEvent OnAdvance;

protected:
    virtual void DoAdvance();

private:
    bool FRunning = false;
};

} // namespace blx
