#pragma once
// Modbus RTU and ASCII framing: CRC-16, LRC, building requests and taking
// replies apart. Pure functions on caller-owned buffers, no allocation.

#include "platform/modbus/ModbusTypes.h"

#include <cstddef>
#include <cstdint>

namespace blx::modbus {

// Largest RTU application data unit (address .. CRC).
constexpr std::size_t kMaxRtuFrame = 256;
// Largest ASCII frame: ':' + two characters per byte of the RTU frame
// without its CRC but with the LRC, + CR LF.
constexpr std::size_t kMaxAsciiFrame = 1 + 2 * (kMaxRtuFrame - 1) + 2;

std::uint16_t Crc16(const std::uint8_t* data, std::size_t len);
std::uint8_t Lrc(const std::uint8_t* data, std::size_t len);

// Appends the CRC (low byte first) at data[len]; returns the new length.
std::size_t AppendCrc(std::uint8_t* data, std::size_t len);
// True when the last two bytes are the CRC of the bytes before them.
bool CheckCrc(const std::uint8_t* data, std::size_t len);

// The RTU request (with CRC) of a function 3 read or a function 6 write.
std::size_t BuildReadHolding(std::uint8_t* out, std::uint8_t addr, std::uint16_t start,
                             std::uint16_t count);
std::size_t BuildWriteSingle(std::uint8_t* out, std::uint8_t addr, std::uint16_t reg,
                             std::uint16_t value);

// RTU frame (without CRC: pdu bytes `len`) to ASCII ":...LRC\r\n"; returns
// the ASCII length.
std::size_t RtuToAscii(const std::uint8_t* pdu, std::size_t len, std::uint8_t* out);
// ASCII frame back to binary (address .. data, without LRC). Returns the
// binary length, or -1 when the frame is malformed or its LRC is wrong.
int AsciiToRtu(const std::uint8_t* ascii, std::size_t len, std::uint8_t* out);

// The request a reply must answer: function 3 reads `b` registers from `a`,
// function 6 writes `b` to register `a`.
struct TRequestShape {
    std::uint8_t Address = 0;
    std::uint8_t Function = 0;
    std::uint16_t A = 0;
    std::uint16_t B = 0;
};

// What a complete reply says about its request. Data points into the frame
// that was checked (the register bytes of a normal read reply).
struct TReplyCheck {
    TServerReply Reply = srInvalidFrame;
    std::uint8_t ExceptionCode = 0;
    const std::uint8_t* Data = nullptr;
    std::size_t DataLen = 0;
};

// `pdu`: address .. data, without CRC or LRC.
TReplyCheck ClassifyReply(const TRequestShape& request, const std::uint8_t* pdu, std::size_t len);
// A whole RTU frame as read from the line, CRC included.
TReplyCheck ClassifyRtuReply(const TRequestShape& request, const std::uint8_t* frame,
                             std::size_t len);
// A whole ASCII frame as read from the line; `scratch` (kMaxRtuFrame bytes)
// receives its binary form, which Data then points into.
TReplyCheck ClassifyAsciiReply(const TRequestShape& request, const std::uint8_t* frame,
                               std::size_t len, std::uint8_t* scratch);

} // namespace blx::modbus
