// Set points reaching the MFCs: "Apply Set Points" from the grid, and the
// partner's flow commands for one bed.

#include "app/BlendexUnit.h"

#include "beds/SharedGlobals.h"
#include "config/ConfigCodecs.h"
#include "link/SampleRecord.h"
#include "platform/core/Timer.h"
#include "platform/grid/AdvStringGrid.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/widgets/PosEdit.h"
#include "setpoints/SetPointMath.h"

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

TfrmBlendex::TSetPointWrite TfrmBlendex::WriteSetPoint(TModbusClient* client, float capacity, float setPoint) {
    const auto value = SetPointRegisterValue(capacity, setPoint);
    if (!value || !client || !client->Connection() || !client->Connection()->Active())
        return TSetPointWrite::CannotBeMade; // skipped without a report
    if (client->ServerAddress() == 0) {
        // An emptied address cell gives address 0, to which every slave on
        // the line listens: one bed's set point would reach all MFCs.
        const int tag = client->Tag();
        AddMbusLog(QStringLiteral("Set point of bed %1 (%2 MFC) not written: slave address 0 is the broadcast address.")
                       .arg(tag % 100)
                       .arg(tag < 200 ? QStringLiteral("dilution") : QStringLiteral("flow")));
        return TSetPointWrite::BroadcastAddress;
    }
    try {
        client->WriteSingleRegister(kSetPointRegister, *value);
    } catch (const Exception&) {
        return TSetPointWrite::CannotBeMade;
    }
    return TSetPointWrite::Sent;
}

void TfrmBlendex::tbtnApplySetPointsClick() {
    for (int k = 0; k < ModbusConnection1->ClientCount(); ++k) {
        const bool dilution = k < kBedCount;
        const int b = dilution ? k + 1 : k - 11;
        if (!TBeds::InRange(b))
            continue;
        const int spCol = dilution ? 3 : 6;
        const int capCol = dilution ? 2 : 5;
        float sp = 0.0f;
        try {
            sp = static_cast<float>(sgMfcBeds->Floats(spCol, b));
        } catch (const EConvertError&) {
            continue; // a set point that is no number is neither stored nor sent
        }
        (dilution ? Beds[b].Dilution : Beds[b].Flow).SetPoint = sp;
        if (!Beds[b].Enabled)
            continue;
        float cap = 0.0f;
        try {
            cap = static_cast<float>(sgMfcBeds->Floats(capCol, b));
        } catch (const EConvertError&) {
            continue;
        }
        WriteSetPoint(ModbusConnection1->Clients(k), cap, sp);
    }
    SaveSetpoints();
}

int TfrmBlendex::FindBedByChannel(int channel) const {
    for (int r = kFirstBed; r < sgMfcBeds->RowCount() && r <= kLastBed; ++r)
        if (FindChannelInList(sgMfcBeds->Cells(1, r), channel))
            return r;
    return 0;
}

void TfrmBlendex::SetBedFlow(const TSampleRecord& ARecord) {
    const QString cmd = ARecord.Tag();
    const float dilIn = static_cast<float>(edtDilutorInput->Value() / 1000.0);
    const float flushD = static_cast<float>(edtBedFlushD->Value());
    const float flushF = static_cast<float>(edtBedFlushF->Value());

    const int b = FindBedByChannel(ARecord.i);
    if (b == 0 || !Beds[b].Enabled)
        return;
    TBedRec& bed = Beds[b];
    TModbusClient* dilutionMfc = ModbusConnection1->Clients(b - 1);
    TModbusClient* flowMfc = ModbusConnection1->Clients(b + 11);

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

    SupressAlarms = true;
    // A cell shows the value commanded, as the grid formats it, once its
    // write has gone out (the register holds that value truncated).
    auto writeFlow = [&](float flow) {
        if (WriteSetPoint(flowMfc, bed.Flow.Capacity, flow) == TSetPointWrite::Sent)
            sgMfcBeds->SetFloats(6, b, flow);
    };
    if (cmd == QLatin1String("WM_SBFP")) {
        // A write that cannot be made ends the command; one withheld from
        // the broadcast address leaves only its own MFC as it was.
        const TSetPointWrite dilution = WriteSetPoint(dilutionMfc, bed.Dilution.Capacity, v);
        if (dilution != TSetPointWrite::CannotBeMade) {
            if (dilution == TSetPointWrite::Sent)
                sgMfcBeds->SetInts(3, b, static_cast<int>(flushD));
            writeFlow(flushF / 1000.0f);
        }
    } else {
        writeFlow(v);
    }
    // Also after a write that could not be made: the hold-off always ends one
    // transition period after it began.
    MbusRequestTimer->SetEnabled(true);
}

} // namespace blx
