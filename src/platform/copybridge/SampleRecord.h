#pragma once
// The fixed record exchanged with the partner program: 272 bytes, packed,
// little-endian. It is always written and read field by field, never by
// copying the struct, whose in-memory layout is the compiler's business.

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace blx {

struct TSampleRecord {
    static constexpr int kTagCapacity = 255;
    static constexpr int kOffsetS = 0;   // length byte, then up to 255 bytes
    static constexpr int kOffsetI = 256; // int32
    static constexpr int kOffsetF = 260; // IEEE 754 single
    static constexpr int kOffsetD = 264; // IEEE 754 double, OLE date
    static constexpr int kSize = 272;

    QByteArray s; // the tag, single-byte characters, at most 255
    std::int32_t i = 0;
    float f = 0.0f;
    double d = 0.0; // days since 30 December 1899, local time

    // The tag as text (Latin-1) and back; a longer tag is cut to 255 bytes.
    QString Tag() const { return QString::fromLatin1(s); }
    void SetTag(const QString& tag);

    QByteArray Encode() const;
    // Tolerant: a shorter buffer reads as if padded with zeros, a longer one
    // is cut; a length byte never reaches past the tag field.
    static TSampleRecord Decode(const QByteArray& bytes);
};

static_assert(TSampleRecord::kSize == 256 + sizeof(std::int32_t) + sizeof(float) + sizeof(double),
              "TSampleRecord is 272 bytes on the wire");
static_assert(TSampleRecord::kOffsetD + sizeof(double) == TSampleRecord::kSize,
              "no gap after the date");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 single and double");

} // namespace blx
