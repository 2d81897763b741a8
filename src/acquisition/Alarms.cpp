// The communication alarm (an MFC that stopped answering leaves the cycle)
// and the flow alarm (a measured flow outside its set point's band), with
// the hold-off after the partner's flow commands.

#include "app/BlendexUnit.h"

#include "acquisition/ModbusSequencer.h"
#include "beds/SharedGlobals.h"
#include "link/CopyBridge.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/widgets/LogMemo.h"

#include <optional>

namespace blx {

namespace {

const QColor kAlarmRed(255, 0, 0);
const QColor kAqua(0, 255, 255);
const QColor kBlue(0, 0, 255);
constexpr int kAlarmImage = 4;

QString NowText() { return DateTimeToStr(QDateTime::currentDateTime()); }

TSampleRecord AlarmRecord(const char* tag, qint32 i) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = i;
    r.f = 0.0f;
    r.d = DateTimeToOle(QDateTime::currentDateTime());
    return r;
}

// The dilution set point as the grid shows it: a whole number, an empty
// cell being 0. Anything else cannot be compared.
std::optional<float> WholeSetPoint(const TAdvStringGrid* g, int row) {
    const QString text = g->Cells(3, row).trimmed();
    if (text.isEmpty())
        return 0.0f;
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<float>(v);
}

std::optional<float> DecimalSetPoint(const TAdvStringGrid* g, int row) {
    try {
        return static_cast<float>(g->Floats(6, row));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

} // namespace

void TfrmBlendex::RaiseComAlarm(int ACol, int ARow, int AClientIndex, int ATag) {
    FSequencer->Stop();
    WMLogMemo->SetTextColor(kAlarmRed);
    AddWMLog(TimeStampPrefix() + QStringLiteral("*** COM Alarm # ") + QString::number(ATag));
    WMLogMemo->SetTextColor(Qt::black);

    TModbusClient* client = ModbusConnection1->Clients(AClientIndex);
    FSequencer->DetachClient(client);
    // The failing client's own completion no longer reaches the sequencer;
    // if it held the cycle's request, the cycle has nothing in flight now.
    if (FCycleInFlight && FCycleClient == client) {
        FCycleInFlight = false;
        FCycleClient = nullptr;
    }
    index = 0;

    if (sgMfcBeds->HasProgress(ACol, ARow)) {
        sgMfcBeds->RemoveProgress(ACol, ARow);
        sgMfcBeds->SetCells(ACol, ARow, QString());
        sgMfcBeds->AddImageIdx(ACol, ARow, kAlarmImage, true);
    }

    if (FSequencer->Count() > 0) {
        // A request that cannot be made (the line went away) still lets the
        // partner hear of the alarm.
        try {
            FSequencer->Start();
        } catch (const std::exception& e) {
            AddMbusLog(ExceptionMessage(e));
        }
    }

    const std::int32_t result = SendRecord(AlarmRecord("WM_COMALARM", ATag));
    if (result > 0)
        AddWMLog(QStringLiteral("[WM_COMALARM] Receiver HWND %1 message confirmed! at %2")
                     .arg(QString::number(result), NowText()));
    else
        AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
}

void TfrmBlendex::CheckFlowAlarm(int ACol, int ARow, long double AFlow) {
    if (SupressAlarms)
        return;
    if (ACol != 4 && ACol != 7)
        return;
    TMfcRec& mfc = ACol == 4 ? Beds[ARow].Dilution : Beds[ARow].Flow;
    const std::optional<float> sp = ACol == 4 ? WholeSetPoint(sgMfcBeds, ARow) : DecimalSetPoint(sgMfcBeds, ARow);
    if (!sp)
        return;
    const QColor normal = ACol == 4 ? kAqua : kBlue;
    const float SP = *sp;
    const float minE = SP - mfc.AlarmBand;
    const float maxE = SP + mfc.AlarmBand;
    if (!mfc.InAlarm && (AFlow <= minE || AFlow >= maxE)) {
        mfc.InAlarm = true;
        sgMfcBeds->SetProgressColor(ACol, ARow, kAlarmRed);
        sgMfcBeds->Repaint();
        const std::int32_t result = SendRecord(AlarmRecord("WM_FLOWALARM", ARow));
        if (result > 0) {
            AddWMLog(QStringLiteral("[WM_FLOWALARM] [SP: %1] - [minE: %2] - [maxE: %3] - [Flow: %4] ")
                         .arg(FormatF(SP), FormatF(minE), FormatF(maxE), FormatF(static_cast<double>(AFlow))));
            AddWMLog(QStringLiteral("Receiver HWND %1 message confirmed! at %2").arg(QString::number(result), NowText()));
        } else {
            AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
        }
    } else if (mfc.InAlarm && minE < AFlow && AFlow < maxE) {
        mfc.InAlarm = false;
        sgMfcBeds->SetProgressColor(ACol, ARow, normal);
        sgMfcBeds->Repaint();
    }
}

void TfrmBlendex::MbusRequestTimerTimer(TTimer* /*Sender*/) {
    MbusRequestTimer->SetEnabled(false);
    SupressAlarms = false;
}

} // namespace blx
