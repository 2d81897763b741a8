#pragma once
// The messaging library: one value per WM_COPYDATA message to the partner's
// window, and the decoders of arrived messages. The kind of a message is the
// low byte of dwData; the payloads are those of docs/message-link.md.

#include "platform/copybridge/SampleRecord.h"
#include "platform/wm/WindowMessages.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

namespace blx {

enum TCopyDataKind : std::uint8_t {
    cdkString = 0,
    cdkImage = 1,
    cdkRecord = 2,
    cdkInteger = 3,
    cdkFloat = 4,
    cdkBoolean = 5,
};

// An arrived (or outgoing) copy-data block: dwData, the payload's length and
// the payload itself.
struct TCopyDataStruct {
    std::uint32_t dwData = 0;
    std::uint32_t cbData = 0;
    QByteArray payload;

    static TCopyDataStruct FromMessage(const TWindowMessage& m);
};

// Remembers the own window (named as sender, and served while a send waits)
// and the partner's window class and caption that every send addresses.
void InitLibrary(TWindowHandle ownWindow, const QString& receiverClass,
                 const QString& receiverCaption);

// Each returns the receiver's answer: its window handle when it took the
// message, below 1 when no receiver was found or it did not take it.
std::int32_t SendString(const QString& text);
std::int32_t SendRecord(const TSampleRecord& record);
std::int32_t SendInteger(std::int32_t value);
std::int32_t SendFloat(float value);
std::int32_t SendBoolean(bool value);
std::int32_t SendImage(const QByteArray& picture);
// Any kind code (dwData) with a raw payload, for tools and tests.
std::int32_t SendCopyData(std::uint32_t dwData, const QByteArray& payload);

// Decoders; they accept any payload. A text ends at its first zero unit or
// at the end of the payload (an odd last byte is dropped, unpaired
// surrogates become U+FFFD); a wrong-sized integer, float or boolean reads as
// 0; a record is padded or cut to 272 bytes.
QString HandleCopyDataString(const TCopyDataStruct& cds);
void HandleCopyDataRecord(TSampleRecord* record, const TCopyDataStruct& cds);
std::int32_t HandleCopyDataInteger(const TCopyDataStruct& cds);
float HandleCopyDataFloat(const TCopyDataStruct& cds);
bool HandleCopyDataBoolean(const TCopyDataStruct& cds);
// A new stream holding the picture's bytes; the caller owns it.
std::unique_ptr<QBuffer> HandleCopyDataImage(const TCopyDataStruct& cds);

// Payload encoders shared by the sends and by tools that speak the link.
QByteArray EncodeString(const QString& text);
QByteArray EncodeInteger(std::int32_t value);
QByteArray EncodeFloat(float value);
QByteArray EncodeBoolean(bool value);

} // namespace blx
