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

} // namespace blx
