/*
 * Translates the line settings between enumeration values and their identifier text, and maps baud
 * rates and exception codes to and from plain numbers. Each table is indexed by the enumerator's
 * numeric value: Ident reads a name by position and Lookup searches for the name and returns its
 * position. The public overloads merely pair an enumeration with its table, so the tables must
 * keep the order of the enumerations in the header.
 */
#include "platform/modbus/ModbusTypes.h"

#include <array>

namespace blx {

namespace {

// A value beyond the table, including a negative one turned huge by the cast, gives an empty
// string instead of an out-of-range read.
template <typename E, std::size_t N> QString Ident(const std::array<const char*, N>& names, E v) {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? QString::fromLatin1(names[i]) : QString();
}

// The match is exact and case-sensitive, so "BR9600" is not found.
template <typename E, std::size_t N>
bool Lookup(const std::array<const char*, N>& names, const QString& ident, E& value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (ident == QLatin1String(names[i])) {
            value = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

// Position is value: "br9600" stands at index 6, as does 9600 in kBaudValue. A new rate has to go
// into the enumeration and both arrays at the same place.
constexpr std::array<const char*, 16> kBaud = {
    "br110",   "br300",   "br600",   "br1200",  "br2400",   "br4800",   "br9600",   "br14400",
    "br19200", "br38400", "br56000", "br57600", "br115200", "br128000", "br256000", "brCustom"};
constexpr std::array<quint32, 16> kBaudValue = {110,    300,    600,    1200,  2400,  4800,
                                                9600,   14400,  19200,  38400, 56000, 57600,
                                                115200, 128000, 256000, 0};
// These strings are also what Lookup accepts, so renaming one makes text saved under the old name
// unreadable.
constexpr std::array<const char*, 2> kDataBits = {"db7", "db8"};
constexpr std::array<const char*, 3> kParity = {"psNone", "psOdd", "psEven"};
constexpr std::array<const char*, 2> kStopBits = {"sb1", "sb2"};
constexpr std::array<const char*, 4> kFlow = {"fcNone", "fcRtsToggle", "fcRtsCts", "fcDtrDsr"};
constexpr std::array<const char*, 2> kMode = {"tmRTU", "tmASCII"};
constexpr std::array<const char*, 3> kConnMode = {"cmClient", "cmServer", "cmMonitor"};
constexpr std::array<const char*, 7> kPriority = {
    "tpIdle", "tpLowest", "tpLower", "tpNormal", "tpHigher", "tpHighest", "tpTimeCritical"};

} // namespace

// The compiler does not tie an enumeration to its table; passing another table here would still
// compile and return wrong names.
QString ToIdent(TBaudRate v) {
    return Ident(kBaud, v);
}
QString ToIdent(TDataBits v) {
    return Ident(kDataBits, v);
}
QString ToIdent(TParity v) {
    return Ident(kParity, v);
}
QString ToIdent(TStopBits v) {
    return Ident(kStopBits, v);
}
QString ToIdent(TFlowControl v) {
    return Ident(kFlow, v);
}
QString ToIdent(TTransmissionMode v) {
    return Ident(kMode, v);
}
QString ToIdent(TConnectionMode v) {
    return Ident(kConnMode, v);
}
QString ToIdent(TThreadPriority v) {
    return Ident(kPriority, v);
}
bool FromIdent(const QString& s, TBaudRate& v) {
    return Lookup(kBaud, s, v);
}
bool FromIdent(const QString& s, TDataBits& v) {
    return Lookup(kDataBits, s, v);
}
bool FromIdent(const QString& s, TParity& v) {
    return Lookup(kParity, s, v);
}
bool FromIdent(const QString& s, TStopBits& v) {
    return Lookup(kStopBits, s, v);
}
bool FromIdent(const QString& s, TFlowControl& v) {
    return Lookup(kFlow, s, v);
}
bool FromIdent(const QString& s, TTransmissionMode& v) {
    return Lookup(kMode, s, v);
}
bool FromIdent(const QString& s, TConnectionMode& v) {
    return Lookup(kConnMode, s, v);
}
bool FromIdent(const QString& s, TThreadPriority& v) {
    return Lookup(kPriority, s, v);
}

// An out-of-range value gives 0 just like brCustom, so a caller must handle 0 before dividing by
// the result.
quint32 BaudRateValue(TBaudRate v) {
    const auto i = static_cast<std::size_t>(v);
    return i < kBaudValue.size() ? kBaudValue[i] : 0;
}

// The cast works because the enumerators equal the protocol codes: 2 becomes seIllegalDataAddress.
// Codes 0 and 9 have no exception of their own and give seUnknown, so seNone never comes from
// here.
TServerException ServerExceptionFromCode(quint8 code) {
    if ((code >= 1 && code <= 8) || code == 10 || code == 11)
        return static_cast<TServerException>(code);
    return seUnknown;
}

} // namespace blx
