#pragma once
// The communication alarm (an MFC that stopped answering leaves the cycle)
// and the flow alarm (a measured flow outside its set point's band), with
// the hold-off after the partner's flow commands.
//
// The decisions themselves are pure functions below, so that their rules
// can be checked case by case; TAlarms carries them out on the rig.

#include <cstdint>

class QString;

namespace blx {

class IClock;
class ILinkSender;
class ILogSink;
class IModbusLine;
class ITimer;
class TAcquisitionCycle;
class TRecorder;
class TMfcId;
class TRigModel;

// The band around a set point: minE = SP - band, maxE = SP + band, in
// single precision.
struct TFlowBand {
    float SP = 0.0f;
    float MinE = 0.0f;
    float MaxE = 0.0f;
};
TFlowBand FlowAlarmBand(float setPoint, float band);

enum class TFlowAlarmStep { None, Raise, Clear };
// A flow at or beyond an end of the band raises the alarm of an MFC not in
// alarm; one strictly inside clears it; nothing else changes anything.
TFlowAlarmStep FlowAlarmDecision(bool inAlarm, long double flow, const TFlowBand& band);

enum class TComAlarmStep { Count, Raise };
// A read without any reply counts while the MFC's count is below the limit;
// at the limit it raises the communication alarm (the count stays).
TComAlarmStep ComAlarmDecision(std::int32_t errorCount, int maxErr);

class TAlarms {
public:
    // holdOffTimer: the one-shot timer that ends the hold-off (its interval
    // is the transition period); TAlarms takes its OnTimer.
    TAlarms(TRigModel& model, TAcquisitionCycle& cycle, IModbusLine& line, ILinkSender& link,
            ILogSink& log, const IClock& clock, ITimer& holdOffTimer);

    void RaiseComAlarm(const TMfcId& id);
    void CheckFlowAlarm(const TMfcId& id, long double AFlow);
    void MbusRequestTimerTimer(ITimer* Sender);
    // A partner's flow command changes set points: flow alarms are held off
    // until one transition period (the timer's interval) has passed.
    void BeginHoldOff();

    // Interval of the timer := seconds x 1000; a value that does not fit
    // raises ERangeError.
    void SetTransitionInterval(long long seconds);

    // The hold-off: set by a partner's flow command, which also enables the
    // timer; cleared when the timer fires.
    bool SupressAlarms = false;
    ITimer* MbusRequestTimer;
    // Where the alarms are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    QString NowText() const;

    TRigModel& FModel;
    TAcquisitionCycle& FCycle;
    IModbusLine& FLine;
    ILinkSender& FLink;
    ILogSink& FLog;
    const IClock& FClock;
};

} // namespace blx
