// An ASCII reply: decoding the frame and classifying it against its
// request. The first six bytes make the request, the rest is the frame as
// read from the line. A frame that decodes gives the same bytes back when
// encoded again (hex digits compared without regard to case), and its
// classification is that of the decoded bytes.

#include "ModbusFuzzSupport.h"

#include <algorithm>
#include <cctype>

using namespace blx;
using namespace blx::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const TRequestShape r = fuzz::TakeRequest(in);
    const QByteArray frame = in.Bytes(kMaxAsciiFrame);
    const auto* f = reinterpret_cast<const std::uint8_t*>(frame.constData());
    const std::size_t len = static_cast<std::size_t>(frame.size());

    std::uint8_t pdu[kMaxRtuFrame];
    const int n = AsciiToRtu(f, len, pdu);
    FUZZ_CHECK(n >= -1 && n < int(kMaxRtuFrame));
    std::uint8_t scratch[kMaxRtuFrame];
    const TReplyCheck c = ClassifyAsciiReply(r, f, len, scratch);
    if (n < 0) {
        FUZZ_CHECK(c.Reply == srInvalidFrame && c.DataLen == 0);
        return 0;
    }
    std::uint8_t ascii[kMaxAsciiFrame];
    const std::size_t an = RtuToAscii(pdu, static_cast<std::size_t>(n), ascii);
    FUZZ_CHECK(an == len);
    for (std::size_t i = 0; i < len; ++i)
        FUZZ_CHECK(std::toupper(ascii[i]) == std::toupper(f[i]));

    const TReplyCheck plain = ClassifyReply(r, pdu, static_cast<std::size_t>(n));
    FUZZ_CHECK(c.Reply == plain.Reply && c.ExceptionCode == plain.ExceptionCode &&
               c.DataLen == plain.DataLen);
    if (c.DataLen > 0)
        FUZZ_CHECK(c.Data == scratch + 3 && std::equal(c.Data, c.Data + c.DataLen, pdu + 3));
    return 0;
}
