// Classification of an RTU reply against its request. The first six bytes
// make the request (slave, function 3 or 6, register, count or value), the
// rest is the reply as read from the line. A reply is taken as normal only
// when its CRC holds and it fits the request; the same reply with a fresh
// CRC classifies exactly as its bytes without one.

#include "ModbusFuzzSupport.h"

#include <cstring>

using namespace blx;
using namespace blx::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const TRequestShape r = fuzz::TakeRequest(in);
    const QByteArray frame = in.Bytes(kMaxRtuFrame);
    const auto* f = reinterpret_cast<const std::uint8_t*>(frame.constData());
    const std::size_t len = static_cast<std::size_t>(frame.size());

    const TReplyCheck c = ClassifyRtuReply(r, f, len);
    if (c.Reply != srInvalidFrame)
        FUZZ_CHECK(CheckCrc(f, len));
    if (c.Reply == srExceptionReply)
        FUZZ_CHECK(len == 5 && c.ExceptionCode == f[2] && (f[1] & 0x80));
    if (c.Reply == srNormalReply) {
        FUZZ_CHECK(f[0] == r.Address && f[1] == r.Function);
        if (r.Function == 3)
            FUZZ_CHECK(c.Data == f + 3 && c.DataLen == 2u * r.B && c.DataLen + 5 == len);
        else
            FUZZ_CHECK(c.DataLen == 0 && len == 8);
    } else {
        FUZZ_CHECK(c.DataLen == 0);
    }

    // The bytes as a frame body with a correct CRC.
    std::uint8_t withCrc[kMaxRtuFrame + 2];
    const std::size_t body = len < kMaxRtuFrame - 2 ? len : kMaxRtuFrame - 2;
    std::memcpy(withCrc, f, body);
    const std::size_t n = AppendCrc(withCrc, body);
    FUZZ_CHECK(CheckCrc(withCrc, n) == (n >= 3));
    const TReplyCheck good = ClassifyRtuReply(r, withCrc, n);
    if (n >= 3) {
        const TReplyCheck plain = ClassifyReply(r, withCrc, body);
        FUZZ_CHECK(good.Reply == plain.Reply && good.ExceptionCode == plain.ExceptionCode &&
                   good.DataLen == plain.DataLen && good.Data == plain.Data);
    }
    // A request built by the master is answered by its own echo only for a write.
    std::uint8_t request[8];
    const std::size_t rn = r.Function == 3 ? BuildReadHolding(request, r.Address, r.A, r.B)
                                           : BuildWriteSingle(request, r.Address, r.A, r.B);
    FUZZ_CHECK(rn == 8 && CheckCrc(request, rn));
    const TReplyCheck echo = ClassifyRtuReply(r, request, rn);
    FUZZ_CHECK((echo.Reply == srNormalReply) == (r.Function == 6));
    return 0;
}
