// The two activity logs and the status line of the main window.

#include "app/BlendexUnit.h"

#include "platform/core/SysUtils.h"
#include "platform/widgets/LogMemo.h"

#include <QLabel>

namespace blx {

void TfrmBlendex::AddMbusLog(const QString& text) {
    // The memo's line limit is 999: the 1000th line pushes the oldest out.
    MbusLogMemo->AddLine(text);
}

void TfrmBlendex::AddWMLog(const QString& text) {
    // The memo drops its first line once it holds 1000; ScrollToEnd runs
    // when the view catches up with the appended lines (see the memo's
    // OnFlushed), at most once a tick however many lines came.
    WMLogMemo->AddLine(text);
}

void TfrmBlendex::ScrollToEnd(TLogMemo* memo) {
    if (!memo)
        return;
    // Show the caret even without focus while scrolling; put the setting
    // back whatever happens.
    struct Restore {
        TLogMemo* m;
        bool hide;
        ~Restore() { m->SetHideSelection(hide); }
    } restore{memo, memo->HideSelection()};
    memo->SetHideSelection(false);
    // Lines are not wrapped: bringing the end of a long last line into view
    // would scroll sideways and hide the beginnings (time stamps) of all, so
    // the view goes to the last line at the start of the lines.
    memo->ScrollToEnd();
}

void TfrmBlendex::LogFrame(const QByteArray& frame, bool sent) {
    QString line = TimeStampPrefix();
    line += sent ? QStringLiteral("TX: ") : QStringLiteral("RX: ");
    if (frame.isEmpty()) {
        line += QStringLiteral("<empty>");
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        line.reserve(line.size() + frame.size() * 3);
        for (char ch : frame) {
            const auto b = static_cast<unsigned char>(ch);
            line += QLatin1Char(kHex[b >> 4]);
            line += QLatin1Char(kHex[b & 0x0F]);
            line += QLatin1Char(' ');
        }
    }
    MbusLogMemo->AddLine(line);
}

void TfrmBlendex::ShowRunningSince(const QDateTime& when) {
    StatusPanel0->setText(QStringLiteral("Running Since: ") + FormatRunningSince(when));
}

} // namespace blx
