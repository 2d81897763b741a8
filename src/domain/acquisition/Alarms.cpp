/*
 * Turns the verdicts of two pure decision functions, on flow and on unanswered reads, into action
 * on the rig. A raised alarm goes into the rig model, the optional recorder and the message log,
 * and is sent to the partner as a record. A communication alarm also takes the MFC out of the
 * acquisition cycle and restarts the cycle with the clients that remain. A hold-off flag, set by
 * BeginHoldOff and cleared by the timer, mutes the flow check only.
 */
#include "domain/acquisition/Alarms.h"

#include "domain/Ports.h"
#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Clock.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"

#include <climits>
#include <optional>

namespace blx {

TFlowBand FlowAlarmBand(float setPoint, float band) {
    return TFlowBand{setPoint, setPoint - band, setPoint + band};
}

// The present state matters as much as the flow. With a band of 45 to 55, a flow of 55 raises the
// alarm, a second 55 changes nothing, and 54 clears it. A NaN flow fails every comparison and so
// leaves the state alone.
TFlowAlarmStep FlowAlarmDecision(bool inAlarm, long double flow, const TFlowBand& band) {
    if (!inAlarm && (flow <= band.MinE || flow >= band.MaxE))
        return TFlowAlarmStep::Raise;
    if (inAlarm && band.MinE < flow && flow < band.MaxE)
        return TFlowAlarmStep::Clear;
    return TFlowAlarmStep::None;
}

// With a limit of 3, counts 0, 1 and 2 give Count and 3 gives Raise.
TComAlarmStep ComAlarmDecision(std::int32_t errorCount, int maxErr) {
    return errorCount < maxErr ? TComAlarmStep::Count : TComAlarmStep::Raise;
}

TAlarms::TAlarms(TRigModel& model, TAcquisitionCycle& cycle, IModbusLine& line, ILinkSender& link,
                 ILogSink& log, const IClock& clock, ITimer& holdOffTimer)
    : MbusRequestTimer(&holdOffTimer), FModel(model), FCycle(cycle), FLine(line), FLink(link),
      FLog(log), FClock(clock) {
    MbusRequestTimer->OnTimer = [this](ITimer* t) { MbusRequestTimerTimer(t); };
}

QString TAlarms::NowText() const {
    return DateTimeToStr(FClock.Now());
}

namespace {

// The number is the MFC's tag for a communication alarm but the bed for a flow alarm. The float
// stays 0, so the measured flow does not reach the partner.
TSampleRecord AlarmRecord(const char* tag, qint32 i, const QDateTime& now) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = i;
    r.f = 0.0f;
    r.d = DateTimeToOle(now);
    return r;
}

} // namespace

void TAlarms::RaiseComAlarm(const TMfcId& id) {
    const int tag = id.Tag();
    // StartSequencer returns at once while the sequence runs, so without this stop the restart
    // below would request nothing.
    FCycle.StopSequencer();
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** COM Alarm # ") +
                      QString::number(tag),
                  ILogSink::Red);

    // Must come before the restart: it forgets a request in flight on this client, which would
    // otherwise block the next one for good, since completions of a detached client are ignored.
    FCycle.TakeOutOfCycle(FLine.Clients(id.ClientIndex()));

    FModel.MarkComAlarm(id);
    if (Recorder)
        Recorder->NoteMfc(TEventKind::ComAlarm, id,
                          QStringLiteral("tag=%1").arg(QString::number(tag)));

    // With no client left the sequence stays stopped. If another client's request is still in
    // flight, the restart asks for nothing new and that completion carries the chain on.
    if (FCycle.Count() > 0) {
        // A request that cannot be made (the line went away) still lets the
        // partner hear of the alarm.
        try {
            FCycle.StartSequencer();
        } catch (const std::exception& e) {
            FLog.AddMbusLog(ExceptionMessage(e));
        }
    }

    const std::int32_t result = FLink.SendRecord(AlarmRecord("WM_COMALARM", tag, FClock.Now()));
    if (result > 0)
        FLog.AddWMLog(QStringLiteral("[WM_COMALARM] Receiver HWND %1 message confirmed! at %2")
                          .arg(QString::number(result), NowText()));
    else
        FLog.AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
}

void TAlarms::CheckFlowAlarm(const TMfcId& id, long double AFlow) {
    // A standing alarm is not cleared during the hold-off either; it waits for a later reading.
    if (SupressAlarms)
        return;
    const int ARow = id.Bed();
    const TMfcState& mfc = FModel.Mfc(id);
    // The set point the grid shows: the dilution one as a whole number, the
    // flow one as a decimal; one that is no number cannot be compared.
    std::optional<float> sp;
    if (id.IsDilution()) {
        sp = FModel.WholeSetPoint(ARow);
    } else if (const std::optional<double> v = FModel.SetPointCellValue(id)) {
        sp = static_cast<float>(*v);
    }
    if (!sp)
        return;
    const TFlowBand band = FlowAlarmBand(*sp, mfc.AlarmBand);
    const TFlowAlarmStep step = FlowAlarmDecision(mfc.InAlarm, AFlow, band);
    if (Recorder && step != TFlowAlarmStep::None)
        Recorder->NoteMfc(step == TFlowAlarmStep::Raise ? TEventKind::FlowAlarm
                                                        : TEventKind::FlowAlarmCleared,
                          id,
                          QStringLiteral("value=%1 band=%2..%3")
                              .arg(TRecorder::Number(static_cast<double>(AFlow)),
                                   TRecorder::Number(band.MinE), TRecorder::Number(band.MaxE)));
    switch (step) {
    case TFlowAlarmStep::Raise: {
        // The alarm stands whether or not the partner answers; an unanswered send is only logged.
        FModel.SetFlowAlarm(id, true);
        const std::int32_t result =
            FLink.SendRecord(AlarmRecord("WM_FLOWALARM", ARow, FClock.Now()));
        if (result > 0) {
            FLog.AddWMLog(
                QStringLiteral("[WM_FLOWALARM] [SP: %1] - [minE: %2] - [maxE: %3] - [Flow: %4] ")
                    .arg(FormatF(band.SP), FormatF(band.MinE), FormatF(band.MaxE),
                         FormatF(static_cast<double>(AFlow))));
            FLog.AddWMLog(QStringLiteral("Receiver HWND %1 message confirmed! at %2")
                              .arg(QString::number(result), NowText()));
        } else {
            FLog.AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
        }
        break;
    }
    case TFlowAlarmStep::Clear:
        FModel.SetFlowAlarm(id, false);
        break;
    case TFlowAlarmStep::None:
        break;
    }
}

void TAlarms::BeginHoldOff() {
    SupressAlarms = true;
    // Enabling a timer that counts already does not restart it: the
    // hold-off ends one transition period after the first command of a
    // burst.
    MbusRequestTimer->SetEnabled(true);
}

void TAlarms::MbusRequestTimerTimer(ITimer* /*Sender*/) {
    // Switching the timer off makes it fire once and lets the next BeginHoldOff start a full
    // period.
    MbusRequestTimer->SetEnabled(false);
    SupressAlarms = false;
}

void TAlarms::SetTransitionInterval(long long seconds) {
    // An interval that does not fit the timer is refused like a bad file value.
    if (seconds < 0 || seconds > INT_MAX / 1000)
        throw ERangeError();
    // The limit is divided beforehand so that this product cannot overflow: with a 32-bit int,
    // 2147483 seconds pass and 2147484 are refused, leaving the old interval in place.
    MbusRequestTimer->SetInterval(static_cast<int>(seconds * 1000));
}

} // namespace blx
