/*
 * Converts the record to and from its fixed byte image, with each field at the offset the struct
 * declares. Both directions go through PutLE and GetLE, so host byte order and struct padding have
 * no influence.
 */
#include "platform/copybridge/SampleRecord.h"

#include <bit>
#include <cstring>

namespace blx {

namespace {

void PutLE(char* p, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k)
        p[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::uint64_t GetLE(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    return v;
}

} // namespace

void TSampleRecord::SetTag(const QString& tag) {
    s = tag.toLatin1().left(kTagCapacity);
}

QByteArray TSampleRecord::Encode() const {
    QByteArray out(kSize, '\0');
    // The field s is public and may have been set past SetTag. Cutting it again keeps the length
    // within one byte and the tag clear of the integer at 256. "abc" is stored as 03 61 62 63.
    const QByteArray tag = s.left(kTagCapacity);
    out[kOffsetS] = static_cast<char>(tag.size());
    std::memcpy(out.data() + kOffsetS + 1, tag.constData(), static_cast<size_t>(tag.size()));
    PutLE(out.data() + kOffsetI, static_cast<std::uint32_t>(i), 4);
    PutLE(out.data() + kOffsetF, std::bit_cast<std::uint32_t>(f), 4);
    PutLE(out.data() + kOffsetD, std::bit_cast<std::uint64_t>(d), 8);
    return out;
}

TSampleRecord TSampleRecord::Decode(const QByteArray& bytes) {
    QByteArray buf = bytes.left(kSize);
    // Padding to full size first keeps the fixed offsets below within the buffer.
    if (buf.size() < kSize)
        buf.append(QByteArray(kSize - buf.size(), '\0'));
    TSampleRecord r;
    const int n = static_cast<unsigned char>(buf[kOffsetS]); // 0..255 by construction
    // At the largest length, 255, this takes bytes 1 to 255 and ends just before kOffsetI.
    r.s = buf.mid(kOffsetS + 1, n);
    r.i =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLE(buf.constData() + kOffsetI, 4)));
    r.f = std::bit_cast<float>(static_cast<std::uint32_t>(GetLE(buf.constData() + kOffsetF, 4)));
    r.d = std::bit_cast<double>(GetLE(buf.constData() + kOffsetD, 8));
    return r;
}

} // namespace blx
