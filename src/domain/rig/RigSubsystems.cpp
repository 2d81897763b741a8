#include "domain/rig/RigSubsystems.h"

namespace blx {

TRigSubsystems::TRigSubsystems(TRigModel& model, IModbusLine& line, TModbusConnection& settings,
                               ILinkSender& link, ILogSink& log, const IClock& clock,
                               ITimer& requestTimer, const QString& configPath, TRecorder* recorder)
    : Cycle(model, line, log, clock), Alarms(model, Cycle, line, link, log, clock, requestTimer),
      Decoder(model, Alarms, log, clock), Config(configPath, model, settings, Alarms),
      SetPoints(model, line, Alarms, Config, log), Link(model, SetPoints, link, log, clock) {
    Cycle.Recorder = recorder;
    Alarms.Recorder = recorder;
    Decoder.Recorder = recorder;
    Config.Recorder = recorder;
    SetPoints.Recorder = recorder;
    Link.Recorder = recorder;
    // Every request's outcome goes into its MFC's line statistics, every
    // read into the one decoder, then to the cycle.
    RouteCompletions(line, recorder, Decoder, Cycle);
}

} // namespace blx
