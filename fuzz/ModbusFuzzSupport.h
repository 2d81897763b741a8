#pragma once
// Shared by the Modbus reply targets: the request a reply is read against.

#include "FuzzSupport.h"

#include "platform/modbus/ModbusFrame.h"

namespace blx::fuzz {

// The first six bytes of an input: slave, function 3 or 6, register, and the
// count (1 to 125, as the master asks) or the value written.
inline modbus::TRequestShape TakeRequest(TInput& in) {
    modbus::TRequestShape r;
    r.Address = in.U8();
    r.Function = (in.U8() & 1) ? 6 : 3;
    r.A = in.U16();
    r.B = in.U16();
    if (r.Function == 3)
        r.B = static_cast<std::uint16_t>(1 + r.B % 125);
    return r;
}

} // namespace blx::fuzz
