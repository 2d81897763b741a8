#pragma once
// What the serial line tells: its opening and closing and every frame, in
// the Modbus log; and a line lost under a running cycle, which stops it.

#include <QByteArray>
#include <functional>

namespace blx {

class IClock;
class ILogSink;
class TAcquisitionCycle;
class TModbusConnection;
class TRecorder;

class TConnectionEvents {
public:
    TConnectionEvents(TModbusConnection& connection, TAcquisitionCycle& cycle, ILogSink& log,
                      const IClock& clock);

    void ModbusConnection1BeforeOpen();
    void ModbusConnection1AfterOpen();
    void ModbusConnection1BeforeClose();
    void ModbusConnection1AfterClose();
    void ModbusConnection1FrameSend(const QByteArray& frame);
    void ModbusConnection1FrameReceive(const QByteArray& frame);
    // One frame as a log line: time stamp, "TX: " or "RX: ", each byte as two
    // upper-case hex digits and a space ("<empty>" for none).
    void LogFrame(const QByteArray& frame, bool sent);

    // While the owner is being destroyed, closing the line logs nothing.
    std::function<bool()> Destroying;
    // Where the line's opening, closing and loss are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    TModbusConnection& FConnection;
    TAcquisitionCycle& FCycle;
    ILogSink& FLog;
    const IClock& FClock;
};

} // namespace blx
