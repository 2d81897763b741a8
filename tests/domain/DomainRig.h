#pragma once
// The domain's subsystems made and wired as the supervisor makes them, on
// the stand-ins of DomainFakes.h: no window, no line, no partner, no wait.

#include "DomainFakes.h"

#include "domain/rig/RigModel.h"
#include "domain/rig/RigSubsystems.h"

#include <QTemporaryDir>

namespace blx::test {

struct TDomainRig {
    TDomainRig();

    // Beds in use, their capacities as their MFCs reported them.
    void Use(std::initializer_list<int> beds);
    // Completes the oldest request with a reading of the measured value.
    bool Measure(quint16 raw) { return Line.Complete(srNormalReply, {raw}); }

    QTemporaryDir Dir;
    TFakeClock Clock;
    TFakeTimer Timer;
    TFakeLine Line;
    TLogRecorder Log;
    TFakeLinkSender Link;
    TRigModel Model;
    TModbusConnection Settings; // the line's settings, never opened
    TRigSubsystems Parts;
    // The parts by their names.
    TAcquisitionCycle& Cycle;
    TAlarms& Alarms;
    TReplyDecoder& Decoder;
    TConfigStore& Config;
    TSetPointWriter& SetPoints;
    TPartnerLink& Partner;
};

} // namespace blx::test
