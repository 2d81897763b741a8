/*
 * Turns each completed register read into a change of the rig model, choosing the meaning by the
 * start register. The client's Tag selects the MFC; a missing reply goes to the error count or the
 * communication alarm, and other abnormal replies are dropped. A capacity stored by one read
 * scales the flows of later reads, which then feed the recorder, the totaliser and the flow alarm.
 * Exceptions derived from std::exception end up in the log instead of reaching the caller.
 */
#include "domain/acquisition/ReplyDecoder.h"

#include "domain/Ports.h"
#include "domain/acquisition/Alarms.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Clock.h"
#include "platform/modbus/ModbusConnection.h"

#include <cmath>
#include <cstring>

namespace blx {

namespace {

// "min" followed by a soft hyphen and a superscript one reads as min^-1.
#define BLX_PER "\u00AD\u00B9"
// Indexed by unit code and parallel to kTotaliserHeaders: code 1 selects "mln h" here and the
// "(ml)" header there. A change to one table's order needs the same change in the other.
const char* const kCapacityUnitTexts[10] = {
    "(ln min" BLX_PER ")", "(mln h" BLX_PER ")",   "(mln min" BLX_PER ")", "(ln h" BLX_PER ")",
    "(m3n h" BLX_PER ")",  "(mls min" BLX_PER ")", "(mls h" BLX_PER ")",   "(ls min" BLX_PER ")",
    "(ls h" BLX_PER ")",   "(m3s h" BLX_PER ")"};
#undef BLX_PER
const char* const kTotaliserHeaders[10] = {"Flow MFC Totaliser (l)",  "Flow MFC Totaliser (ml)",
                                           "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (l)",
                                           "Flow MFC Totaliser (m3)", "Flow MFC Totaliser (ml)",
                                           "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (l)",
                                           "Flow MFC Totaliser (l)",  "Flow MFC Totaliser (m3)"};

// A capacity the program can work with: a finite number, not negative.
bool UsableCapacity(float c) {
    // The isfinite test rejects NaN and both infinities; zero passes.
    return std::isfinite(c) && c >= 0.0f;
}

} // namespace

QString TReplyDecoder::CapacityUnitText(int code) {
    return code >= 0 && code <= 9 ? QString::fromUtf8(kCapacityUnitTexts[code]) : QString();
}

QString TReplyDecoder::TotaliserHeader(int code) {
    return code >= 0 && code <= 9 ? QString::fromLatin1(kTotaliserHeaders[code]) : QString();
}

TReplyDecoder::TReplyDecoder(TRigModel& model, TAlarms& alarms, ILogSink& log, const IClock& clock)
    : FModel(model), FAlarms(alarms), FLog(log), FClock(clock) {}

// Rebuilds the bit pattern digit by digit and reinterprets it. "42C80000" becomes the bits
// 0x42C80000, which is 100.0.
float TReplyDecoder::HexToSingle(const QString& text) {
    if (text.size() != 8)
        throw EIEEEMath(QStringLiteral("Invalid hex string for HexToSingle"));
    quint32 bits = 0;
    for (QChar ch : text) {
        const int d = HexDigitValue(ch.unicode());
        if (d < 0)
            throw EIEEEMath(QStringLiteral("Invalid hex string for HexToSingle"));
        bits = bits << 4 | static_cast<quint32>(d);
    }
    float value;
    static_assert(sizeof value == sizeof bits);
    // Copying the bytes keeps the bit pattern; a cast would convert the integer's numeric value
    // instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void TReplyDecoder::UpdateTotaliser(int ARow, long double AFlow, qint64 ATime) {
    FModel.AddFlowSample(ARow, AFlow, ATime);
}

void TReplyDecoder::mbcBedD1HoldingRegistersRead(IModbusClient* Sender,
                                                 const TTransactionInfo& Info, quint16 StartReg,
                                                 quint16 RegCount, const TRegValues& RegValues) {
    if (!Sender)
        return;
    const std::optional<TMfcId> found = TMfcId::FromTag(Sender->Tag());
    if (!found)
        return;
    const TMfcId id = *found;
    const int bed = id.Bed();
    // Whatever goes wrong here must not end the chain of completions.
    try {
        if (Info.Reply == srNone) {
            // The decision uses the count as it stood before this miss. Either the miss is counted
            // or the alarm is raised, not both.
            if (ComAlarmDecision(FModel.Mfc(id).ErrorCount, FModel.MaxErr()) ==
                TComAlarmStep::Count)
                FModel.CountMissingReply(id);
            else
                FAlarms.RaiseComAlarm(id);
            return;
        }
        if (Info.Reply != srNormalReply)
            return;
        // A register the reply does not hold reads as 0, so a short reply cannot index past the
        // values.
        const auto reg = [&](int i) -> quint16 {
            return i < RegValues.size() && i < RegCount ? RegValues[i] : 0;
        };

        if (StartReg == 33128) {
            // The first register is the upper half: 0x42C8 and 0x0000 give "42C80000". Padding to
            // four digits each keeps leading zeros, without which HexToSingle would reject the
            // text.
            const QString hex = QStringLiteral("%1%2")
                                    .arg(reg(0), 4, 16, QLatin1Char('0'))
                                    .arg(reg(1), 4, 16, QLatin1Char('0'))
                                    .toUpper();
            const float reported = HexToSingle(hex);
            if (!UsableCapacity(reported)) {
                // NaN, infinity or a negative capacity would poison every
                // scaling and bound after it: keep the one we have.
                FLog.AddMbusLog(QStringLiteral("Capacity %1 of MFC # %2 not taken.")
                                    .arg(hex, QString::number(Sender->ServerAddress())));
                return;
            }
            FModel.SetReportedCapacity(id, TRigModel::CapacityCellText(reported));
            FModel.UpdateMfcProgress(bed, id.Kind());
            return;
        }

        if (StartReg == 33) {
            FModel.SetReportedSetPointRegister(id, reg(0));
            return;
        }

        if (StartReg == 47) {
            FModel.SetUnitCode(id, reg(0));
            return;
        }

        if (StartReg == 32) {
            // Scaled by the capacity its cell shows (0 before the MFC has
            // reported one).
            const float c = FModel.Mfc(id).ShownCapacity;
            // A raw value of 32000 equals the full capacity: 16000 with a capacity of 10 gives a
            // flow of 5.
            const long double flow = static_cast<long double>(reg(0)) / 32000.0L * c;
            FModel.SetReading(id, flow);
            if (Recorder)
                Recorder->AddReading(id, reg(0));
            // Only the flow MFC's reading is totalised, under its bed's row; dilution readings
            // skip this step.
            if (!id.IsDilution())
                UpdateTotaliser(bed, flow, FClock.Now().toMSecsSinceEpoch());
            FAlarms.CheckFlowAlarm(id, flow);
        }
    } catch (const std::exception& e) {
        // The slave address identifies the MFC in the log, as in the capacity message above.
        FLog.AddMbusLog(QStringLiteral("MFC # %1: %2")
                            .arg(QString::number(Sender->ServerAddress()), ExceptionMessage(e)));
    }
}

} // namespace blx
