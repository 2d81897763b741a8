#pragma once
// The rig's subsystems made and wired to each other once: the acquisition
// cycle, the alarms, the reply decoder, Config.ini, the set-point writer and
// the partner link, with every request's completion routed through the
// decoder to the cycle. The supervisor builds them on the real connection;
// the domain's tests build them on stand-ins, so both run the same wiring.

#include "domain/Ports.h"
#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/acquisition/Alarms.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerLink.h"
#include "domain/setpoints/SetPointWriter.h"

#include <QString>

namespace blx {

class IClock;
class ITimer;
class TModbusConnection;
class TRecorder;
class TRigModel;

struct TRigSubsystems {
    // `line` carries the requests; `settings` is the connection whose
    // settings Config.ini loads and saves (the same object on the rig).
    // Every subsystem records through `recorder` when there is one.
    TRigSubsystems(TRigModel& model, IModbusLine& line, TModbusConnection& settings,
                   ILinkSender& link, ILogSink& log, const IClock& clock, ITimer& requestTimer,
                   const QString& configPath, TRecorder* recorder = nullptr);
    TRigSubsystems(const TRigSubsystems&) = delete;
    TRigSubsystems& operator=(const TRigSubsystems&) = delete;

    // In the order of making; torn down in reverse.
    TAcquisitionCycle Cycle;
    TAlarms Alarms;
    TReplyDecoder Decoder;
    TConfigStore Config;
    TSetPointWriter SetPoints;
    TPartnerLink Link;
};

} // namespace blx
