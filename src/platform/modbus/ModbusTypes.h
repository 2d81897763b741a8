#pragma once
// Types shared by the Modbus connection, its clients and their users: the
// line settings as enumerations (stored in the configuration by identifier),
// the outcome of a transaction and its information record.

#include <QString>
#include <QVector>
#include <cstdint>

namespace blx {

enum TBaudRate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000,
    brCustom
};
enum TDataBits { db7, db8 };
enum TParity { psNone, psOdd, psEven };
enum TStopBits { sb1, sb2 };
enum TFlowControl { fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr };
enum TTransmissionMode { tmRTU, tmASCII };
enum TConnectionMode { cmClient, cmServer, cmMonitor };
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Identifier of a value ("br9600", "psEven") and the reverse look-up, which
// leaves `value` untouched and returns false for an unknown identifier.
QString ToIdent(TBaudRate v);
QString ToIdent(TDataBits v);
QString ToIdent(TParity v);
QString ToIdent(TStopBits v);
QString ToIdent(TFlowControl v);
QString ToIdent(TTransmissionMode v);
QString ToIdent(TConnectionMode v);
QString ToIdent(TThreadPriority v);
bool FromIdent(const QString& ident, TBaudRate& value);
bool FromIdent(const QString& ident, TDataBits& value);
bool FromIdent(const QString& ident, TParity& value);
bool FromIdent(const QString& ident, TStopBits& value);
bool FromIdent(const QString& ident, TFlowControl& value);
bool FromIdent(const QString& ident, TTransmissionMode& value);
bool FromIdent(const QString& ident, TConnectionMode& value);
bool FromIdent(const QString& ident, TThreadPriority& value);

// Bits per second of a fixed rate; 0 for brCustom.
quint32 BaudRateValue(TBaudRate v);

// Outcome of a transaction, in this order (0 to 5).
enum TServerReply {
    srNone,            // every try timed out
    srInvalidFrame,    // what arrived failed the frame check
    srUnexpectedReply, // a frame that does not answer this request
    srUnmatchedReply,  // a reply that does not fit the request (byte count)
    srExceptionReply,  // the slave answered with a Modbus exception
    srNormalReply
};

// Kind of an exception reply, by its code (1 to 11); seUnknown for others.
enum TServerException {
    seNone,
    seIllegalFunction,
    seIllegalDataAddress,
    seIllegalDataValue,
    seServerDeviceFailure,
    seAcknowledge,
    seServerDeviceBusy,
    seNegativeAcknowledge,
    seMemoryParityError,
    seGatewayPathUnavailable = 10,
    seGatewayTargetFailed = 11,
    seUnknown = 255
};

TServerException ServerExceptionFromCode(quint8 code);

struct TTransactionInfo {
    quint32 ID = 0;
    quint8 Address = 0;
    void* UserData = nullptr;
    quint32 Retries = 0;
    TServerReply Reply = srNone;
    TServerException Exception = seNone;
    quint8 ExceptionCode = 0;
    // What the tries met on the line, for its statistics: replies whose
    // check sum (CRC, or LRC in ASCII) was wrong, replies that broke off
    // before their end, and the time from the request written to the reply
    // read, of the last try that got a reply (0 when none did).
    quint32 CrcErrors = 0;
    quint32 BrokenReplies = 0;
    quint32 ReplyMicros = 0;
};

using TRegValues = QVector<quint16>;

} // namespace blx
