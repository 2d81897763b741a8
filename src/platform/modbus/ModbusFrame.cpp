/*
 * Turns register requests into Modbus frames and judges what comes back. The Build functions lay
 * out six bytes and append the CRC; RtuToAscii re-encodes those bytes, without the CRC, as hex
 * text with an LRC. Replies take the reverse path: the RTU or ASCII wrapper verifies the check sum
 * and strips it, then both hand the bare bytes to ClassifyReply, which compares them with the
 * request. No state is kept between calls, and the buffer sizes are the caller's responsibility.
 */
#include "platform/modbus/ModbusFrame.h"
#include "platform/core/SysUtils.h"

namespace blx::modbus {

// Bitwise CRC, lowest bit first, so no table is needed. The bytes 01 03 00 00 00 01 give 0x0A84,
// which AppendCrc sends as 84 0A.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// Negating the byte sum modulo 256 makes data plus LRC add up to zero, which AsciiToRtu relies on.
// For 01 03 00 00 00 01 the sum is 05 and the LRC FB.
std::uint8_t Lrc(const std::uint8_t* data, std::size_t len) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < len; ++i)
        sum = static_cast<std::uint8_t>(sum + data[i]);
    return static_cast<std::uint8_t>(-sum);
}

// The buffer needs two writable bytes beyond len.
std::size_t AppendCrc(std::uint8_t* data, std::size_t len) {
    const std::uint16_t crc = Crc16(data, len);
    data[len] = static_cast<std::uint8_t>(crc & 0xFF);
    data[len + 1] = static_cast<std::uint8_t>(crc >> 8);
    return len + 2;
}

bool CheckCrc(const std::uint8_t* data, std::size_t len) {
    // Also keeps len - 2 from wrapping below zero.
    if (len < 3)
        return false;
    const std::uint16_t crc = Crc16(data, len - 2);
    return data[len - 2] == (crc & 0xFF) && data[len - 1] == (crc >> 8);
}

// Registers go high byte first, unlike the CRC. Needs room for 8 bytes and returns 8.
static std::size_t Build4(std::uint8_t* out, std::uint8_t addr, std::uint8_t func, std::uint16_t a,
                          std::uint16_t b) {
    out[0] = addr;
    out[1] = func;
    out[2] = static_cast<std::uint8_t>(a >> 8);
    out[3] = static_cast<std::uint8_t>(a & 0xFF);
    out[4] = static_cast<std::uint8_t>(b >> 8);
    out[5] = static_cast<std::uint8_t>(b & 0xFF);
    return AppendCrc(out, 6);
}

std::size_t BuildReadHolding(std::uint8_t* out, std::uint8_t addr, std::uint16_t start,
                             std::uint16_t count) {
    return Build4(out, addr, 3, start, count);
}

std::size_t BuildWriteSingle(std::uint8_t* out, std::uint8_t addr, std::uint16_t reg,
                             std::uint16_t value) {
    return Build4(out, addr, 6, reg, value);
}

static constexpr char kHex[] = "0123456789ABCDEF";

// Writes 2 * len + 5 characters, so 6 bytes become 17, with no terminating zero. The buffers must
// not overlap, since the output outruns the input.
std::size_t RtuToAscii(const std::uint8_t* pdu, std::size_t len, std::uint8_t* out) {
    std::size_t n = 0;
    out[n++] = ':';
    for (std::size_t i = 0; i < len; ++i) {
        out[n++] = static_cast<std::uint8_t>(kHex[pdu[i] >> 4]);
        out[n++] = static_cast<std::uint8_t>(kHex[pdu[i] & 0x0F]);
    }
    const std::uint8_t lrc = Lrc(pdu, len);
    out[n++] = static_cast<std::uint8_t>(kHex[lrc >> 4]);
    out[n++] = static_cast<std::uint8_t>(kHex[lrc & 0x0F]);
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int AsciiToRtu(const std::uint8_t* ascii, std::size_t len, std::uint8_t* out) {
    // ':' + at least address, function and LRC + CR LF, an even number of digits.
    if (len < 9 || ascii[0] != ':' || ascii[len - 2] != '\r' || ascii[len - 1] != '\n')
        return -1;
    const std::size_t digits = len - 3;
    if (digits % 2 != 0)
        return -1;
    // Includes the LRC, so out needs one byte more than the returned length: 17 characters hold 14
    // digits, 7 bytes, and 6 are returned. A failure may leave out partly written.
    const std::size_t bytes = digits / 2;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int hi = HexDigitValue(ascii[1 + 2 * i]);
        const int lo = HexDigitValue(ascii[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // The LRC over address .. LRC sums to zero.
    if (Lrc(out, bytes) != 0)
        return -1;
    return static_cast<int>(bytes - 1);
}

TReplyCheck ClassifyReply(const TRequestShape& r, const std::uint8_t* pdu, std::size_t len) {
    TReplyCheck out;
    if (len < 2)
        return out;
    const std::uint8_t addr = pdu[0];
    const std::uint8_t func = pdu[1];
    // Masking the top bit lets an exception reply, such as 0x83 to function 3, still count as an
    // answer to the request.
    if (addr != r.Address || (func & 0x7F) != r.Function) {
        out.Reply = srUnexpectedReply;
        return out;
    }
    // From here each early return means the right slave and function but contents that do not fit.
    out.Reply = srUnmatchedReply;
    if (func & 0x80) {
        if (len == 3) {
            out.ExceptionCode = pdu[2];
            out.Reply = srExceptionReply;
        }
        return out;
    }
    if (r.Function == 3) {
        // The count byte, the actual length and the request must all agree: 10 registers need a
        // count of 20 and a len of 23.
        const std::size_t count = len >= 3 ? pdu[2] : 0;
        if (len < 3 || count + 3 != len || count != 2u * r.B)
            return out;
        out.Data = pdu + 3;
        out.DataLen = count;
        out.Reply = srNormalReply;
        return out;
    }
    // Function 6 echoes the request.
    if (len != 6 || pdu[2] != (r.A >> 8) || pdu[3] != (r.A & 0xFF) || pdu[4] != (r.B >> 8) ||
        pdu[5] != (r.B & 0xFF))
        return out;
    out.Reply = srNormalReply;
    return out;
}

TReplyCheck ClassifyRtuReply(const TRequestShape& request, const std::uint8_t* frame,
                             std::size_t len) {
    if (!CheckCrc(frame, len))
        return {};
    // CheckCrc has already refused anything under 3 bytes, so the subtraction cannot wrap.
    return ClassifyReply(request, frame, len - 2);
}

TReplyCheck ClassifyAsciiReply(const TRequestShape& request, const std::uint8_t* frame,
                               std::size_t len, std::uint8_t* scratch) {
    const int n = AsciiToRtu(frame, len, scratch);
    if (n < 0)
        return {};
    return ClassifyReply(request, scratch, static_cast<std::size_t>(n));
}

} // namespace blx::modbus
