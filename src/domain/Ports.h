#pragma once
// The narrow ways out of the domain: where its log lines go and how it
// reaches the partner program. The user interface and the message link
// provide the real ones; a test provides its own.

#include "platform/copybridge/SampleRecord.h"
#include "platform/wm/WindowMessages.h"

#include <QString>
#include <cstdint>

namespace blx {

// Lines of the two activity logs. Callers pass complete lines; a line break
// inside the text starts another line.
class ILogSink {
public:
    enum TColour { Default, Red };

    virtual ~ILogSink() = default;
    // The Modbus log: the serial line, the connection, the cycle's steps,
    // and the run records' store (its faults in red).
    virtual void AddMbusLog(const QString& text, TColour colour = Default) = 0;
    // The message log: the program's life and its traffic with the partner.
    virtual void AddWMLog(const QString& text, TColour colour = Default) = 0;
};

// The partner program's window as the messaging library reaches it: every
// send addresses the window given to InitLibrary and returns the partner's
// answer, its window handle when it took the message, below 1 otherwise.
class ILinkSender {
public:
    virtual ~ILinkSender() = default;
    virtual void InitLibrary(TWindowHandle ownWindow, const QString& receiverClass,
                             const QString& receiverCaption) = 0;
    // Whether a top-level window of that class and caption exists now.
    virtual bool FindWindow(const QString& className, const QString& caption) = 0;
    virtual std::int32_t SendString(const QString& text) = 0;
    virtual std::int32_t SendRecord(const TSampleRecord& record) = 0;
};

// The messaging library itself.
ILinkSender& CopyBridgeSender();

} // namespace blx
