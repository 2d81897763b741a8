// The answer to the partner's data request: the measured dilution flow and
// the flow totaliser of the bed that serves a channel.

#include "app/BlendexUnit.h"

#include "config/ConfigCodecs.h"
#include "link/CopyBridge.h"
#include "platform/core/SysUtils.h"

#include <climits>
#include <cmath>

namespace blx {

namespace {

// A number as the grid shows it; an empty or unreadable cell is 0.
double ShownNumber(const TAdvStringGrid* g, int col, int row) {
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = locale.toDouble(g->DisplayText(col, row).trimmed(), &ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

// Nearest whole number, halves to the even neighbour, kept inside 32 bits.
qint32 RoundHalfEven(double v) {
    if (!(v > double(INT32_MIN)))
        return INT32_MIN;
    if (!(v < double(INT32_MAX)))
        return INT32_MAX;
    const double fl = std::floor(v);
    const double diff = v - fl;
    double r = fl;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0))
        r = fl + 1.0;
    return static_cast<qint32>(r);
}

} // namespace

void TfrmBlendex::SendBedData(qint32 channel) {
    const QString channelText = QString::number(channel);
    int bed = 0;
    for (int r = kFirstBed; r <= kLastBed && r < sgMfcBeds->RowCount(); ++r) {
        if (FindChannelInList(sgMfcBeds->Cells(1, r), channelText)) {
            bed = r;
            break;
        }
    }
    if (bed == 0)
        return;
    TSampleRecord record;
    record.SetTag(QStringLiteral("WM_BDATA"));
    record.i = RoundHalfEven(ShownNumber(sgMfcBeds, 4, bed));
    record.f = static_cast<float>(ShownNumber(sgMfcBeds, 8, bed));
    record.d = DateTimeToOle(QDateTime::currentDateTime());
    const std::int32_t result = SendRecord(record);
    if (result > 0)
        AddWMLog(QStringLiteral("[WM_BDATA] Receiver HWND %1 message confirmed! at %2")
                     .arg(QString::number(result), DateTimeToStr(QDateTime::currentDateTime())));
    else
        AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
}

} // namespace blx
