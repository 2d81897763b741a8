/*
 * Starts the chain by setting FRunning first, then calling the OnAdvance handler.
 */
#include "acquisition/ModbusSequencer.h"

namespace blx {

void TModbusSequencer::Start() {
    if (FRunning)
        return;
    FRunning = true;
    DoAdvance();
}

void TModbusSequencer::DoAdvance() {
    if (OnAdvance)
        OnAdvance(this);
}

} // namespace blx
