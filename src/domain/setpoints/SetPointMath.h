#pragma once
// The scaling of an MFC's set-point register: 32000 is the full capacity.

#include <QtGlobal>
#include <optional>

namespace blx {

// trunc(32000 / capacity x set point), from 32-bit inputs in double
// precision, bounded to the register's 0..65535. Nothing when it cannot be
// computed (capacity not a finite positive number, set point not finite).
std::optional<quint16> SetPointRegisterValue(float capacity, float setPoint);

// The set point a partner's command shows in its cell: the flow commanded,
// or, where the register had to be bounded (a flow below zero or beyond the
// register), the flow of the bound the MFC was given.
float CommandedFlow(float capacity, float flow);

// The set point whose register value (as SetPointRegisterValue truncates
// it) is the one nearest `value`: a ramp's point on its line is then off by
// at most half a register step rather than up to a whole one. `value` as
// it is when the capacity is not known.
double NearestRegisterSetPoint(float capacity, double value);

} // namespace blx
