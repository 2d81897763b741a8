// One message as it arrives on a message-link connection: the 16-byte
// header, then the payload, decoded as every kind of copy data. The header
// gives the length the receiver waits for (or a refusal above the limit); a
// complete message encodes back to its bytes; each payload decoder takes
// any payload, and what it decoded survives its encoder and decoder again.

#include "FuzzSupport.h"

#include "platform/copybridge/CopyBridge.h"
#include "platform/copybridge/SampleRecord.h"
#include "platform/wm/WindowMessages.h"

#include <bit>
#include <cstring>

using namespace blx;

namespace {

bool SameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool SameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void CheckPayload(const TCopyDataStruct& cds) {
    const QByteArray& p = cds.payload;

    const QString text = HandleCopyDataString(cds);
    FUZZ_CHECK(text.size() <= p.size() / 2);
    FUZZ_CHECK(!text.contains(QChar(0)));
    TCopyDataStruct again;
    again.payload = EncodeString(text);
    FUZZ_CHECK(HandleCopyDataString(again) == text);
    // No unpaired surrogate reaches the program.
    for (qsizetype k = 0; k < text.size(); ++k) {
        if (text[k].isHighSurrogate()) {
            FUZZ_CHECK(k + 1 < text.size() && text[k + 1].isLowSurrogate());
            ++k;
        } else {
            FUZZ_CHECK(!text[k].isLowSurrogate());
        }
    }

    TSampleRecord record;
    HandleCopyDataRecord(&record, cds);
    FUZZ_CHECK(record.s.size() <= TSampleRecord::kTagCapacity);
    // The length byte counts, read as if the payload were padded with zeros.
    FUZZ_CHECK(record.s.size() == (p.isEmpty() ? 0 : static_cast<unsigned char>(p[0])));
    const QByteArray encoded = record.Encode();
    FUZZ_CHECK(encoded.size() == TSampleRecord::kSize);
    const TSampleRecord back = TSampleRecord::Decode(encoded);
    FUZZ_CHECK(back.s == record.s && back.i == record.i && SameBits(back.f, record.f) &&
               SameBits(back.d, record.d));
    if (p.size() == TSampleRecord::kSize) {
        // Only the tag bytes past the length byte are not carried.
        FUZZ_CHECK(encoded.mid(TSampleRecord::kOffsetI) == p.mid(TSampleRecord::kOffsetI));
        FUZZ_CHECK(encoded.left(1 + record.s.size()) == p.left(1 + record.s.size()));
    }

    const std::int32_t i = HandleCopyDataInteger(cds);
    const float f = HandleCopyDataFloat(cds);
    const bool b = HandleCopyDataBoolean(cds);
    if (p.size() == 4) {
        FUZZ_CHECK(EncodeInteger(i) == p);
        FUZZ_CHECK(EncodeFloat(f) == p);
    } else {
        FUZZ_CHECK(i == 0 && SameBits(f, 0.0f));
    }
    FUZZ_CHECK(b == (p.size() == 1 && p[0] != '\0'));

    const std::unique_ptr<QBuffer> image = HandleCopyDataImage(cds);
    FUZZ_CHECK(image && image->data() == p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray wire(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype want = MessageWireLength(wire.constData(), wire.size());
    if (wire.size() < kMessageHeaderSize) {
        FUZZ_CHECK(want == kMessageHeaderSize);
    } else {
        std::uint32_t cb = 0;
        std::memcpy(&cb, data + 12, 4); // the wire is little-endian, as this machine
        FUZZ_CHECK(want == (cb > kMaxCopyDataSize ? -1 : kMessageHeaderSize + qsizetype(cb)));
    }
    // The receiver waits for more (or drops the connection) unless the
    // message is complete; it never reads past it.
    if (want < 0 || wire.size() < want)
        return 0;
    const QByteArray message = wire.left(want);
    const TWindowMessage m = DecodeMessage(message);
    FUZZ_CHECK(m.Payload.size() == want - kMessageHeaderSize);
    FUZZ_CHECK(EncodeMessage(m.Msg, m.WParam, m.DwData, m.Payload) == message);
    CheckPayload(TCopyDataStruct::FromMessage(m));
    return 0;
}
