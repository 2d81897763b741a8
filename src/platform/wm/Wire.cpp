// The bytes of one message on its connection.

#include "platform/wm/WindowMessages.h"
#include "platform/wm/WmInternal.h"

namespace blx {

using namespace wmdetail;

qsizetype MessageWireLength(const char* data, qsizetype have) {
    // ReadConn asks again before each recv, so the answer starts at 16 and grows once cbData can
    // be read: with cbData 5 it becomes 21.
    if (have < kMessageHeaderSize)
        return kMessageHeaderSize;
    const std::uint32_t cb = GetU32(data + 12);
    if (cb > kMaxCopyDataSize)
        return -1;
    return kMessageHeaderSize + static_cast<qsizetype>(cb);
}

QByteArray EncodeMessage(std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                         const QByteArray& payload) {
    QByteArray out(kMessageHeaderSize, '\0');
    PutU32(out.data(), msg);
    PutU32(out.data() + 4, static_cast<std::uint32_t>(wParam));
    PutU32(out.data() + 8, dwData);
    // Narrowing to 32 bits loses nothing for SendMessage and PostMessage, which both turn away
    // payloads above kMaxCopyDataSize before they encode.
    PutU32(out.data() + 12, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

TWindowMessage DecodeMessage(const QByteArray& message) {
    TWindowMessage m;
    // Shorter input yields the all-zero default message, which keeps the fixed-offset reads below
    // inside the buffer.
    if (message.size() < kMessageHeaderSize)
        return m;
    m.Msg = GetU32(message.constData());
    m.WParam = static_cast<std::int32_t>(GetU32(message.constData() + 4));
    m.DwData = GetU32(message.constData() + 8);
    m.Payload = message.mid(kMessageHeaderSize);
    return m;
}

} // namespace blx
