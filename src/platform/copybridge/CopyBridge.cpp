/*
 * Packs single values into WM_COPYDATA messages and unpacks arrived ones. The typed sends encode
 * their value, pair it with a kind code and end in SendCopyData, which looks the partner's window
 * up by the class and caption that InitLibrary stored. InitLibrary therefore has to run before the
 * first send. The decoders use no shared state: they read a TCopyDataStruct alone and check the
 * payload's size before they index into it.
 */
#include "platform/copybridge/CopyBridge.h"

#include <bit>
#include <string>

namespace blx {

namespace {

struct TLibraryState {
    TWindowHandle Own = 0;
    QString ReceiverClass;
    QString ReceiverCaption;
};

// Built on first use, so a call made during static initialisation finds it ready. There is no lock
// around it.
TLibraryState& State() {
    static TLibraryState state;
    return state;
}

// The shifts fix little-endian order whatever the host's own order: 0x01020304 becomes 04 03 02
// 01.
QByteArray PutU32(std::uint32_t v) {
    QByteArray out(4, '\0');
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return out;
}

// Reads b[0] to b[3] unchecked, so callers test for four bytes first. The step through unsigned
// char keeps a byte such as 0x80 from spreading its sign into the higher bits.
std::uint32_t GetU32(const QByteArray& b) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[k])) << (8 * k);
    return v;
}

} // namespace

TCopyDataStruct TCopyDataStruct::FromMessage(const TWindowMessage& m) {
    TCopyDataStruct cds;
    cds.dwData = m.DwData;
    cds.cbData = static_cast<std::uint32_t>(m.Payload.size());
    cds.payload = m.Payload;
    return cds;
}

void InitLibrary(TWindowHandle ownWindow, const QString& receiverClass,
                 const QString& receiverCaption) {
    // Replaces all three values at once; a later call redirects the sends that follow it.
    State() = TLibraryState{ownWindow, receiverClass, receiverCaption};
}

std::int32_t SendCopyData(std::uint32_t dwData, const QByteArray& payload) {
    const TLibraryState& st = State();
    // Searched anew for each send, so a partner that was restarted under a new handle is found
    // again.
    const TWindowHandle target = FindWindow(st.ReceiverClass, st.ReceiverCaption);
    if (target == 0)
        return 0;
    return SendMessage(st.Own, target, WM_COPYDATA, st.Own, dwData, payload);
}

// UTF-16, low byte first, closed by one zero unit: "A" becomes 41 00 00 00. A zero character
// inside the text is sent along, but HandleCopyDataString stops reading there.
QByteArray EncodeString(const QString& text) {
    QByteArray out;
    out.reserve((text.size() + 1) * 2);
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    out += '\0';
    out += '\0';
    return out;
}

QByteArray EncodeInteger(std::int32_t value) {
    return PutU32(static_cast<std::uint32_t>(value));
}
QByteArray EncodeFloat(float value) {
    // The bit pattern travels, not a rounded number: 1.0f is 0x3F800000 and goes out as 00 00 80
    // 3F.
    return PutU32(std::bit_cast<std::uint32_t>(value));
}
QByteArray EncodeBoolean(bool value) {
    return QByteArray(1, value ? '\1' : '\0');
}

std::int32_t SendString(const QString& text) {
    return SendCopyData(cdkString, EncodeString(text));
}
std::int32_t SendRecord(const TSampleRecord& record) {
    return SendCopyData(cdkRecord, record.Encode());
}
std::int32_t SendInteger(std::int32_t value) {
    return SendCopyData(cdkInteger, EncodeInteger(value));
}
std::int32_t SendFloat(float value) {
    return SendCopyData(cdkFloat, EncodeFloat(value));
}
std::int32_t SendBoolean(bool value) {
    return SendCopyData(cdkBoolean, EncodeBoolean(value));
}
std::int32_t SendImage(const QByteArray& picture) {
    return SendCopyData(cdkImage, picture);
}

QString HandleCopyDataString(const TCopyDataStruct& cds) {
    const QByteArray& p = cds.payload;
    const qsizetype units = p.size() / 2;
    std::u16string units16;
    units16.reserve(static_cast<size_t>(units));
    for (qsizetype k = 0; k < units; ++k) {
        // Without the unsigned casts a low byte of 0x80 or more would turn negative and set the
        // whole high byte.
        const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(p[2 * k]) |
                                                 (static_cast<unsigned char>(p[2 * k + 1]) << 8));
        if (u == 0)
            break;
        units16 += u;
    }
    // Unpaired surrogates would make invalid text downstream (UTF-8 output,
    // JSON, the log); each becomes U+FFFD.
    QString text;
    text.reserve(static_cast<qsizetype>(units16.size()));
    for (size_t k = 0; k < units16.size(); ++k) {
        const QChar ch(units16[k]);
        // The bound on k + 1 comes first, so a high surrogate at the very end is not paired with a
        // unit past the text. A valid pair is copied whole, and the extra ++k skips its second
        // half.
        if (ch.isHighSurrogate() && k + 1 < units16.size() &&
            QChar(units16[k + 1]).isLowSurrogate()) {
            text += ch;
            text += QChar(units16[++k]);
        } else if (ch.isSurrogate()) {
            text += QChar(QChar::ReplacementCharacter);
        } else {
            text += ch;
        }
    }
    return text;
}

// A null record is ignored; otherwise the whole record is overwritten, even by a payload that is
// too short.
void HandleCopyDataRecord(TSampleRecord* record, const TCopyDataStruct& cds) {
    if (record)
        *record = TSampleRecord::Decode(cds.payload);
}

std::int32_t HandleCopyDataInteger(const TCopyDataStruct& cds) {
    return cds.payload.size() == 4 ? static_cast<std::int32_t>(GetU32(cds.payload)) : 0;
}

float HandleCopyDataFloat(const TCopyDataStruct& cds) {
    return cds.payload.size() == 4 ? std::bit_cast<float>(GetU32(cds.payload)) : 0.0f;
}

bool HandleCopyDataBoolean(const TCopyDataStruct& cds) {
    // Any byte but zero counts as true, not just the 1 that EncodeBoolean writes.
    return cds.payload.size() == 1 && cds.payload[0] != '\0';
}

std::unique_ptr<QBuffer> HandleCopyDataImage(const TCopyDataStruct& cds) {
    auto stream = std::make_unique<QBuffer>();
    // The stream is filled but not opened; the caller has to open it before reading.
    stream->setData(cds.payload);
    return stream;
}

} // namespace blx
