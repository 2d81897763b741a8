#include "domain/setpoints/SetPointWriter.h"

#include "domain/Ports.h"
#include "domain/acquisition/Alarms.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerCommand.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/copybridge/SampleRecord.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"

#include <algorithm>
#include <cmath>

namespace blx {

namespace {

constexpr quint16 kSetPointRegister = 33;
constexpr double kFullScale = 32000.0;
constexpr double kRegisterMax = 65535.0;

// The register value an event tells: the one written, or why none was.
QString RegisterText(TSetPointWriter::TSetPointWrite written, float capacity, float setPoint) {
    using W = TSetPointWriter::TSetPointWrite;
    if (written == W::BroadcastAddress)
        return QStringLiteral("none(address 0)");
    if (written == W::CannotBeMade)
        return QStringLiteral("none");
    return QString::number(SetPointRegisterValue(capacity, setPoint).value_or(0));
}

} // namespace

std::optional<quint16> SetPointRegisterValue(float capacity, float setPoint) {
    // No division by a zero capacity, no NaN or infinity turned into an
    // integer: such a write cannot be made.
    if (!std::isfinite(capacity) || capacity <= 0.0f || !std::isfinite(setPoint))
        return std::nullopt;
    const double raw =
        std::trunc(kFullScale / static_cast<double>(capacity) * static_cast<double>(setPoint));
    if (!std::isfinite(raw))
        return std::nullopt;
    // The register holds 0..65535; a value outside must never wrap around
    // into another flow.
    return static_cast<quint16>(std::clamp(raw, 0.0, kRegisterMax));
}

float CommandedFlow(float capacity, float flow) {
    const double raw =
        std::trunc(kFullScale / static_cast<double>(capacity) * static_cast<double>(flow));
    if (raw >= 0.0 && raw <= kRegisterMax)
        return flow;
    const quint16 bound = raw < 0.0 ? 0 : static_cast<quint16>(kRegisterMax);
    return static_cast<float>(bound / kFullScale * static_cast<double>(capacity));
}

double NearestRegisterSetPoint(float capacity, double value) {
    if (!std::isfinite(capacity) || capacity <= 0.0f || !std::isfinite(value))
        return value;
    const double step = static_cast<double>(capacity) / kFullScale;
    // A hundredth of a step above the register value: the value still
    // truncates to it after its trip through a float.
    return (std::round(value / step) + 0.01) * step;
}

TSetPointWriter::TSetPointWriter(TRigModel& model, IModbusLine& line, TAlarms& alarms,
                                 TConfigStore& config, ILogSink& log)
    : FModel(model), FLine(line), FAlarms(alarms), FConfig(config), FLog(log) {}

std::optional<float> TSetPointWriter::InForce(const TMfcId& id) const {
    if (const auto& known = FInForce[static_cast<std::size_t>(id.ClientIndex())])
        return known;
    if (const std::optional<double> shown = FModel.SetPointCellValue(id))
        return static_cast<float>(*shown);
    return std::nullopt;
}

void TSetPointWriter::NoteChange(const TMfcId& id, std::optional<float> before, float now) {
    FInForce[static_cast<std::size_t>(id.ClientIndex())] = now;
    if (!Recorder || before == now)
        return;
    Recorder->NoteMfc(TEventKind::SetPointChanged, id,
                      before ? QStringLiteral("old=%1 new=%2")
                                   .arg(TRecorder::Number(*before), TRecorder::Number(now))
                             : QStringLiteral("new=%1").arg(TRecorder::Number(now)));
}

TSetPointWriter::TSetPointWrite TSetPointWriter::WriteSetPoint(IModbusClient* client,
                                                               float capacity, float setPoint) {
    const auto value = SetPointRegisterValue(capacity, setPoint);
    if (!value || !client || !FLine.Active())
        return TSetPointWrite::CannotBeMade; // skipped without a report
    if (client->ServerAddress() == 0) {
        // An emptied address cell gives address 0, to which every slave on
        // the line listens: one bed's set point would reach all MFCs.
        if (const std::optional<TMfcId> id = TMfcId::FromTag(client->Tag()))
            FLog.AddMbusLog(
                QStringLiteral(
                    "Set point of bed %1 (%2 MFC) not written: slave address 0 is the broadcast "
                    "address.")
                    .arg(id->Bed())
                    .arg(id->IsDilution() ? QStringLiteral("dilution") : QStringLiteral("flow")));
        return TSetPointWrite::BroadcastAddress;
    }
    try {
        client->WriteSingleRegister(kSetPointRegister, *value);
    } catch (const Exception&) {
        return TSetPointWrite::CannotBeMade;
    }
    return TSetPointWrite::Sent;
}

void TSetPointWriter::ApplySetPoints() {
    for (int k = 0; k < FLine.ClientCount(); ++k) {
        const std::optional<TMfcId> id = TMfcId::FromClientIndex(k);
        if (!id)
            continue;
        // The set point as its cell shows it; one that is no number is
        // neither stored nor sent.
        const std::optional<double> sp = FModel.SetPointCellValue(*id);
        if (!sp)
            continue;
        const float old = FModel.Mfc(*id).SetPoint;
        FModel.SetStoredSetPoint(*id, static_cast<float>(*sp));
        if (!FModel.Bed(id->Bed()).Enabled)
            continue;
        // The capacity its cell shows: a bed whose MFC has not reported one
        // has an empty cell, which reads as 0 and sends nothing.
        const float capacity = FModel.Mfc(*id).ShownCapacity;
        const TSetPointWrite written =
            WriteSetPoint(FLine.Clients(k), capacity, static_cast<float>(*sp));
        if (Recorder)
            Recorder->NoteMfc(TEventKind::SetPointApplied, *id,
                              QStringLiteral("old=%1 new=%2 register=%3")
                                  .arg(TRecorder::Number(old), TRecorder::Number(*sp),
                                       RegisterText(written, capacity, static_cast<float>(*sp))));
        // The value applied is the one in force, written or not: the alarms
        // compare the flow with it from now on.
        const auto& known = FInForce[static_cast<std::size_t>(k)];
        NoteChange(*id, known ? known : std::optional<float>(old), static_cast<float>(*sp));
    }
    FConfig.SaveSetpoints();
}

void TSetPointWriter::SetBedFlow(const TSampleRecord& ARecord) {
    if (const std::optional<TPartnerCommand> command = TPartnerCommand::FromRecord(ARecord))
        if (command->IsFlowCommand())
            SetBedFlow(*command);
}

void TSetPointWriter::SetBedFlow(const TPartnerCommand& ACommand) {
    if (!ACommand.IsFlowCommand())
        return;
    const QLatin1String cmd = ACommand.Tag();
    const float dilIn =
        static_cast<float>(FModel.EntryFieldValue(TEntryField::DilutorInput) / 1000.0);
    const float flushD = static_cast<float>(FModel.EntryFieldValue(TEntryField::BedFlushD));
    const float flushF = static_cast<float>(FModel.EntryFieldValue(TEntryField::BedFlushF));

    const int b = FModel.FindBedByChannel(ACommand.Channel);
    if (b == 0 || !FModel.Bed(b).Enabled)
        return;
    const TBedState& bed = FModel.Bed(b);
    const TMfcId dilutionId(b, TMfcPart::Dilution);
    const TMfcId flowId(b, TMfcPart::Flow);
    IModbusClient* dilutionMfc = FLine.Clients(dilutionId.ClientIndex());
    IModbusClient* flowMfc = FLine.Clients(flowId.ClientIndex());

    float v = 0.0f;
    switch (ACommand.Kind) {
    case TPartnerCommand::SetFlowV:
        v = bed.Flow.SetPoint - ACommand.Value / 100.0f;
        break;
    case TPartnerCommand::SetFlowF:
        v = bed.Flow.SetPoint - dilIn;
        break;
    case TPartnerCommand::SetFlowR:
        v = bed.Flow.SetPoint;
        break;
    case TPartnerCommand::SetFlowP:
        v = flushD;
        break;
    case TPartnerCommand::GetData:
        return;
    }

    // Held off from before the first write: also a write that cannot be
    // made, or one that fails, ends the hold-off one transition period
    // later.
    FAlarms.BeginHoldOff();
    // A cell shows the value commanded, as the grid formats it, once its
    // write has gone out (the register holds that value truncated).
    auto note = [&](const TMfcId& id, TSetPointWrite written, float cap, float flow) {
        if (Recorder)
            Recorder->NoteMfc(TEventKind::PartnerCommand, id,
                              QStringLiteral("tag=%1 channel=%2 V=%3 register=%4")
                                  .arg(cmd, QString::number(ACommand.Channel),
                                       TRecorder::Number(flow), RegisterText(written, cap, flow)));
    };
    auto writeFlow = [&](float flow) {
        const float cap = FModel.Bed(b).Flow.Capacity;
        const std::optional<float> before = InForce(flowId);
        const TSetPointWrite written = WriteSetPoint(flowMfc, cap, flow);
        if (written == TSetPointWrite::Sent)
            FModel.SetSetPointText(flowId,
                                   FormatFloat(QStringLiteral("%.2f"), CommandedFlow(cap, flow)));
        note(flowId, written, cap, flow);
        // The command first, then what it changed.
        if (written == TSetPointWrite::Sent)
            NoteChange(flowId, before, CommandedFlow(cap, flow));
    };
    if (ACommand.Kind == TPartnerCommand::SetFlowP) {
        // A write that cannot be made ends the command; one withheld from
        // the broadcast address leaves only its own MFC as it was.
        const std::optional<float> before = InForce(dilutionId);
        const TSetPointWrite dilution = WriteSetPoint(dilutionMfc, bed.Dilution.Capacity, v);
        note(dilutionId, dilution, bed.Dilution.Capacity, v);
        if (dilution != TSetPointWrite::CannotBeMade) {
            if (dilution == TSetPointWrite::Sent) {
                FModel.SetSetPointText(dilutionId, QString::number(static_cast<int>(flushD)));
                NoteChange(dilutionId, before, static_cast<float>(static_cast<int>(flushD)));
            }
            writeFlow(flushF / 1000.0f);
        }
    } else {
        writeFlow(v);
    }
    if (OnPartnerCommand)
        OnPartnerCommand(b, cmd);
}

TSetPointWriter::TSetPointWrite TSetPointWriter::WriteProgramSetPoint(const TMfcId& id, float value,
                                                                      const QString& source) {
    WriteProgramSetPoints({{id, value, source}});
    return FLastProgramWrite;
}

void TSetPointWriter::WriteProgramSetPoints(const std::vector<TProgramWrite>& writes) {
    FLastProgramWrite = TSetPointWrite::CannotBeMade;
    // First what each write will be, recorded; WriteSetPoint decides alike.
    std::vector<const TProgramWrite*> made;
    for (const TProgramWrite& w : writes) {
        if (!FModel.Bed(w.Id.Bed()).Enabled)
            continue;
        const float cap = FModel.Mfc(w.Id).Capacity;
        IModbusClient* client = FLine.Clients(w.Id.ClientIndex());
        TSetPointWrite expected = TSetPointWrite::CannotBeMade;
        if (SetPointRegisterValue(cap, w.Value) && client && FLine.Active())
            expected = client->ServerAddress() == 0 ? TSetPointWrite::BroadcastAddress
                                                    : TSetPointWrite::Sent;
        if (Recorder)
            Recorder->NoteMfc(TEventKind::ProgramSetPoint, w.Id,
                              QStringLiteral("%1 V=%2 register=%3")
                                  .arg(w.Source, TRecorder::Number(w.Value),
                                       RegisterText(expected, cap, w.Value)));
        made.push_back(&w);
    }
    if (made.empty())
        return;
    // A write whose record a kill could lose might be made twice: once
    // before the kill, once by the program taken up after it.
    if (Recorder)
        Recorder->Sync(kProgramSyncMs);
    // As a partner's command: the flows move, their alarms wait.
    FAlarms.BeginHoldOff();
    for (const TProgramWrite* w : made) {
        const float cap = FModel.Mfc(w->Id).Capacity;
        const std::optional<float> before = InForce(w->Id);
        FLastProgramWrite = WriteSetPoint(FLine.Clients(w->Id.ClientIndex()), cap, w->Value);
        if (FLastProgramWrite == TSetPointWrite::Sent) {
            FModel.SetSetPointText(
                w->Id, FormatFloat(QStringLiteral("%.2f"), CommandedFlow(cap, w->Value)));
            NoteChange(w->Id, before, CommandedFlow(cap, w->Value));
        }
    }
}

QString TSetPointWriter::SetBedFlowTo(int b, double flow, const QString& origin) {
    if (b < kFirstBed || b > kLastBed)
        return QStringLiteral("no bed %1").arg(b);
    if (!FModel.Bed(b).Enabled)
        return QStringLiteral("bed %1 is not in use").arg(b);
    const float cap = FModel.Bed(b).Flow.Capacity;
    const float v = static_cast<float>(flow);
    if (!std::isfinite(v) || v < 0.0f)
        return QStringLiteral("not a flow");
    // A value the register cannot hold is refused, not bounded: the sender
    // is told rather than given another flow than it asked for.
    if (cap > 0.0f && v > cap)
        return QStringLiteral("%1 is above the MFC's capacity %2")
            .arg(TRecorder::Number(v), TRecorder::Number(cap));
    FAlarms.BeginHoldOff();
    const TMfcId flowId(b, TMfcPart::Flow);
    const std::optional<float> before = InForce(flowId);
    const TSetPointWrite written = WriteSetPoint(FLine.Clients(flowId.ClientIndex()), cap, v);
    if (written == TSetPointWrite::Sent)
        FModel.SetSetPointText(flowId, FormatFloat(QStringLiteral("%.2f"), CommandedFlow(cap, v)));
    if (Recorder)
        Recorder->NoteMfc(TEventKind::PartnerCommand, flowId,
                          QStringLiteral("%1 V=%2 register=%3")
                              .arg(origin, TRecorder::Number(v), RegisterText(written, cap, v)));
    if (written == TSetPointWrite::Sent)
        NoteChange(flowId, before, CommandedFlow(cap, v));
    switch (written) {
    case TSetPointWrite::Sent:
        return QString();
    case TSetPointWrite::BroadcastAddress:
        return QStringLiteral("the flow MFC has slave address 0, which is never written");
    case TSetPointWrite::CannotBeMade:
        break;
    }
    return cap > 0.0f ? QStringLiteral("the Modbus connection is not open")
                      : QStringLiteral("the flow MFC has not reported its capacity");
}

} // namespace blx
