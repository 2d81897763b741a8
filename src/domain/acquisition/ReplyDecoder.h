#pragma once
// Decoding of the MFCs' replies into the rig model: capacities, capacity
// units, measured flows and the flow totaliser, and the count of reads
// without reply that leads to the communication alarm. One handler serves
// the reads of all 24 clients; it finds the MFC by the client's Tag.

#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusTypes.h"

#include <QString>

namespace blx {

class IClock;
class ILogSink;
class IModbusClient;
class TAlarms;
class TRecorder;
class TRigModel;

// Raised by HexToSingle for a text that is not eight hex digits.
class EIEEEMath : public Exception {
public:
    using Exception::Exception;
};

class TReplyDecoder {
public:
    TReplyDecoder(TRigModel& model, TAlarms& alarms, ILogSink& log, const IClock& clock);

    // The one read handler of all 24 clients; raises nothing, so that the
    // completion always reaches the sequencer.
    void mbcBedD1HoldingRegistersRead(IModbusClient* Sender, const TTransactionInfo& Info,
                                      quint16 StartReg, quint16 RegCount,
                                      const TRegValues& RegValues);
    // Eight hex digits (upper half first) as an IEEE 754 single.
    static float HexToSingle(const QString& text);
    // ATime: milliseconds since 1970 (UTC).
    void UpdateTotaliser(int ARow, long double AFlow, qint64 ATime);

    // The unit text of a capacity unit code (0..9), and the totaliser
    // header it selects; empty outside.
    static QString CapacityUnitText(int code);
    static QString TotaliserHeader(int code);

    // Where the measured values are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    TRigModel& FModel;
    TAlarms& FAlarms;
    ILogSink& FLog;
    const IClock& FClock;
};

} // namespace blx
