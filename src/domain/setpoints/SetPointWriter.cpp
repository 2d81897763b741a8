#include "domain/setpoints/SetPointWriter.h"

#include "domain/Ports.h"
#include "domain/acquisition/Alarms.h"
#include "domain/config/Config.h"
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

} // namespace

std::optional<quint16> SetPointRegisterValue(float capacity, float setPoint) {
    // No division by a zero capacity, no NaN or infinity turned into an
    // integer: such a write cannot be made.
    if (!std::isfinite(capacity) || capacity <= 0.0f || !std::isfinite(setPoint))
        return std::nullopt;
    const double raw = std::trunc(kFullScale / static_cast<double>(capacity) * static_cast<double>(setPoint));
    if (!std::isfinite(raw))
        return std::nullopt;
    // The register holds 0..65535; a value outside must never wrap around
    // into another flow.
    return static_cast<quint16>(std::clamp(raw, 0.0, kRegisterMax));
}

float CommandedFlow(float capacity, quint16 registerValue) {
    return static_cast<float>(registerValue / kFullScale * static_cast<double>(capacity));
}

TSetPointWriter::TSetPointWriter(TRigModel& model, IModbusLine& line, TAlarms& alarms, TConfigStore& config,
                                 ILogSink& log)
    : FModel(model), FLine(line), FAlarms(alarms), FConfig(config), FLog(log) {}

bool TSetPointWriter::WriteSetPoint(IModbusClient* client, float capacity, float setPoint) {
    const auto value = SetPointRegisterValue(capacity, setPoint);
    if (!value || !client)
        return false;
    try {
        client->WriteSingleRegister(kSetPointRegister, *value);
    } catch (const Exception&) {
        // No open connection: the write is skipped without a report.
        return false;
    }
    return true;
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
        FModel.SetStoredSetPoint(*id, static_cast<float>(*sp));
        if (!FModel.Bed(id->Bed()).Enabled)
            continue;
        // The capacity its cell shows: a bed whose MFC has not reported one
        // has an empty cell, which reads as 0 and sends nothing.
        WriteSetPoint(FLine.Clients(k), FModel.Mfc(*id).ShownCapacity, static_cast<float>(*sp));
    }
    FConfig.SaveSetpoints();
}

void TSetPointWriter::SetBedFlow(const TSampleRecord& ARecord) {
    const QString cmd = ARecord.Tag();
    const float dilIn = static_cast<float>(FModel.EntryFieldValue(TEntryField::DilutorInput) / 1000.0);
    const float flushD = static_cast<float>(FModel.EntryFieldValue(TEntryField::BedFlushD));
    const float flushF = static_cast<float>(FModel.EntryFieldValue(TEntryField::BedFlushF));

    const int b = FModel.FindBedByChannel(ARecord.i);
    if (b == 0 || !FModel.Bed(b).Enabled)
        return;
    const TBedState& bed = FModel.Bed(b);
    const TMfcId dilutionId(b, TMfcPart::Dilution);
    const TMfcId flowId(b, TMfcPart::Flow);
    IModbusClient* dilutionMfc = FLine.Clients(dilutionId.ClientIndex());
    IModbusClient* flowMfc = FLine.Clients(flowId.ClientIndex());

    float v = 0.0f;
    if (cmd == QLatin1String("WM_SBFV"))
        v = bed.Flow.SetPoint - ARecord.f / 100.0f;
    else if (cmd == QLatin1String("WM_SBFF"))
        v = bed.Flow.SetPoint - dilIn;
    else if (cmd == QLatin1String("WM_SBFR"))
        v = bed.Flow.SetPoint;
    else if (cmd == QLatin1String("WM_SBFP"))
        v = flushD;
    else
        return;

    FAlarms.SupressAlarms = true;
    // The grid shows what was commanded: the flow of the register value sent.
    auto writeFlow = [&](float flow) {
        const float cap = FModel.Bed(b).Flow.Capacity;
        if (!WriteSetPoint(flowMfc, cap, flow))
            return false;
        FModel.SetSetPointText(flowId, FormatFloat(QStringLiteral("%.2f"),
                                                   CommandedFlow(cap, *SetPointRegisterValue(cap, flow))));
        return true;
    };
    if (cmd == QLatin1String("WM_SBFP")) {
        if (WriteSetPoint(dilutionMfc, bed.Dilution.Capacity, v)) {
            FModel.SetSetPointText(dilutionId, QString::number(static_cast<int>(flushD)));
            writeFlow(flushF / 1000.0f);
        }
    } else {
        writeFlow(v);
    }
    // Also after a write that could not be made: the hold-off always ends one
    // transition period after it began.
    FAlarms.MbusRequestTimer->SetEnabled(true);
}

} // namespace blx
