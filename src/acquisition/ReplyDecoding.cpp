// Decoding of the MFCs' replies into the bed table and the grid: capacities,
// capacity units, measured flows and the flow totaliser, and the count of
// reads without reply that leads to the communication alarm.

#include "app/BlendexUnit.h"

#include "beds/SharedGlobals.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/widgets/LogMemo.h"
#include "platform/widgets/PosEdit.h"

#include <cmath>
#include <cstring>

namespace blx {

namespace {

// "min" followed by a soft hyphen and a superscript one reads as min^-1.
#define BLX_PER "\u00AD\u00B9"
// Indexed by the unit code an MFC reports. kTotaliserHeaders uses the same index, so an entry
// added or moved here needs the same change there and in the bound check on the code.
const char* const kCapacityUnitTexts[10] = {
    "(ln min" BLX_PER ")",  "(mln h" BLX_PER ")", "(mln min" BLX_PER ")", "(ln h" BLX_PER ")",
    "(m3n h" BLX_PER ")",   "(mls min" BLX_PER ")", "(mls h" BLX_PER ")", "(ls min" BLX_PER ")",
    "(ls h" BLX_PER ")",    "(m3s h" BLX_PER ")"};
#undef BLX_PER
// The volume part of the flow unit at the same index: code 1, "mln h", totals in ml, and code 4,
// "m3n h", in m3.
const char* const kTotaliserHeaders[10] = {
    "Flow MFC Totaliser (l)",  "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (l)",
    "Flow MFC Totaliser (m3)", "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (ml)", "Flow MFC Totaliser (l)",
    "Flow MFC Totaliser (l)",  "Flow MFC Totaliser (m3)"};

// A capacity the program can work with: a finite number, not negative.
bool UsableCapacity(float c) { return std::isfinite(c) && c >= 0.0f; }

} // namespace

// Builds the 32 bits digit by digit, then reinterprets them as a float. "42C80000" gives 100.0.
// Any other length or a character that is not a hex digit throws EIEEEMath.
float TfrmBlendex::HexToSingle(const QString& text) {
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
    // Copying the bytes keeps the bit pattern; a cast from quint32 would convert the integer's
    // value instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// AdvanceTotaliser does the summing in the bed record; when it returns false the grid cell keeps
// its text.
void TfrmBlendex::UpdateTotaliser(int ARow, long double AFlow, double ATime) {
    TBedRec& bed = Beds[ARow];
    if (!AdvanceTotaliser(bed, AFlow, ATime))
        return;
    sgMfcBeds->SetFloats(8, ARow, static_cast<double>(bed.Totaliser));
}

void TfrmBlendex::mbcBedD1HoldingRegistersRead(TModbusClient* Sender, const TTransactionInfo& Info,
                                               quint16 StartReg, quint16 RegCount, const TRegValues& RegValues) {
    if (!Sender)
        return;
    // The tag carries both the MFC kind and the bed row: 103 is the dilution MFC of bed 3, 203 its
    // flow MFC. Other tags are ignored, which keeps the index into Beds within 1..12.
    const int tag = Sender->Tag();
    bool dilution;
    int bed;
    if (tag >= 101 && tag <= 112) {
        dilution = true;
        bed = tag - 100;
    } else if (tag >= 201 && tag <= 212) {
        dilution = false;
        bed = tag - 200;
    } else {
        return;
    }
    // Whatever goes wrong here must not end the chain of completions.
    try {
        if (Info.Reply == srNone) {
            TMfcRec& mfc = dilution ? Beds[bed].Dilution : Beds[bed].Flow;
            // With MaxErr 3 and a count of 0, three silent reads only count and the fourth raises
            // the alarm. The client index passed on follows the registration order: bed 3 is 2 for
            // dilution and 14 for flow.
            if (mfc.ErrorCount < MaxErr)
                ++mfc.ErrorCount;
            else
                RaiseComAlarm(dilution ? 4 : 7, bed, dilution ? bed - 1 : bed + 11, tag);
            return;
        }
        // Any other failed reply is dropped here: it changes no cell and does not add to
        // ErrorCount.
        if (Info.Reply != srNormalReply)
            return;
        // A register missing from the reply reads as 0, so a short reply cannot index past the
        // end.
        const auto reg = [&](int i) -> quint16 { return i < RegValues.size() && i < RegCount ? RegValues[i] : 0; };

        if (StartReg == 33128) {
            // Zero padding to four digits per register gives HexToSingle the eight it insists on:
            // 0x4120 and 0x0000 become "41200000", which is 10.0.
            const QString hex = QStringLiteral("%1%2")
                                    .arg(reg(0), 4, 16, QLatin1Char('0'))
                                    .arg(reg(1), 4, 16, QLatin1Char('0'))
                                    .toUpper();
            const float reported = HexToSingle(hex);
            const int col = dilution ? 2 : 5;
            if (!UsableCapacity(reported)) {
                // NaN, infinity or a negative capacity would poison every
                // scaling and bound after it: keep the one we have.
                AddMbusLog(QStringLiteral("Capacity %1 of MFC # %2 not taken.")
                               .arg(hex, QString::number(Sender->ServerAddress())));
                return;
            }
            sgMfcBeds->SetFloats(col, bed, reported);
            // Read back from the cell so that the record and the flush bound hold the same number
            // that later flow readings scale by, since those take the capacity from this cell.
            const float shown = static_cast<float>(sgMfcBeds->Floats(col, bed));
            if (dilution) {
                Beds[bed].Dilution.Capacity = shown;
                edtBedFlushD->SetBoundUpper(TruncCapacity(shown));
                UpdateMfcProgress(bed, 100);
            } else {
                Beds[bed].Flow.Capacity = shown;
                // The flow field's bound is a thousand times the truncated capacity, whereas the
                // dilution field takes it unscaled.
                edtBedFlushF->SetBoundUpper(TruncCapacity(shown) * 1000);
                UpdateMfcProgress(bed, 200);
            }
            return;
        }

        if (StartReg == 47) {
            const quint16 u = reg(0);
            // A code without a unit text leaves the headers as they are.
            if (u > 9)
                return;
            const QString unit = QString::fromUtf8(kCapacityUnitTexts[u]);
            if (dilution) {
                sgMfcBeds->SetCells(2, 0, QStringLiteral("Dilution MFC Vol ") + unit);
                sgMfcBeds->SetCells(3, 0, QStringLiteral("Dilution MFC SP ") + unit);
                sgMfcBeds->SetCells(4, 0, QStringLiteral("Dilution MFC ") + unit);
            } else {
                sgMfcBeds->SetCells(5, 0, QStringLiteral("Flow MFC Vol ") + unit);
                sgMfcBeds->SetCells(6, 0, QStringLiteral("Flow MFC SP ") + unit);
                sgMfcBeds->SetCells(7, 0, QStringLiteral("    Flow MFC     ") + unit);
                sgMfcBeds->SetCells(8, 0, QString::fromLatin1(kTotaliserHeaders[u]));
            }
            return;
        }

        if (StartReg == 32) {
            const quint16 m = reg(0);
            if (dilution) {
                const float c = static_cast<float>(sgMfcBeds->Floats(2, bed));
                // A raw value of 32000 stands for full capacity: 16000 on a capacity of 10 is a
                // flow of 5. Larger raw values are not clipped and give a flow above capacity.
                const long double flow = static_cast<long double>(m) / 32000.0L * c;
                sgMfcBeds->SetFloats(4, bed, static_cast<double>(flow));
                CheckFlowAlarm(4, bed, flow);
            } else {
                const float c = static_cast<float>(sgMfcBeds->Floats(5, bed));
                const long double flow = static_cast<long double>(m) / 32000.0L * c;
                sgMfcBeds->SetCells(7, bed, FormatGeneral(flow, 4));
                // The totaliser and the alarm check take the unformatted flow, not the cell's
                // text. Totalling comes first, so an exception in the alarm check does not lose
                // this reading from the total.
                UpdateTotaliser(bed, flow, DateTimeToOle(QDateTime::currentDateTime()));
                CheckFlowAlarm(7, bed, flow);
            }
        }
    } catch (const std::exception& e) {
        // The exception ends as one log line; cells and records changed before it was thrown keep
        // their new values.
        AddMbusLog(QStringLiteral("MFC # %1: %2").arg(QString::number(Sender->ServerAddress()), ExceptionMessage(e)));
    }
}

} // namespace blx
