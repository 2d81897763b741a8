// The two activity logs and the status line of the main window.

#include "ui/BlendexUnit.h"

#include "platform/core/SysUtils.h"
#include "ui/pages/HealthPage.h"
#include "ui/widgets/LogMemo.h"

#include <QLabel>

namespace blx {

void TfrmBlendex::AddMbusLog(const QString& text, TColour colour) {
    // The memo's line limit is 999: the 1000th line pushes the oldest out.
    if (colour == Red) {
        MbusLogMemo->SetTextColor(QColor(255, 0, 0));
        MbusLogMemo->AddLine(text);
        MbusLogMemo->SetTextColor(QColor()); // the memo's own colour again
        return;
    }
    MbusLogMemo->AddLine(text);
}

void TfrmBlendex::AddWMLog(const QString& text, TColour colour) {
    // The memo drops its first line once it holds 1000; ScrollToEnd runs
    // when the view catches up with the appended lines (see the memo's
    // OnFlushed), at most once a tick however many lines came.
    if (colour == Red) {
        WMLogMemo->SetTextColor(QColor(255, 0, 0));
        WMLogMemo->AddLine(text);
        WMLogMemo->SetTextColor(Qt::black);
        return;
    }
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

void TfrmBlendex::ShowRunningSince(const QDateTime& when) {
    StatusPanel0->setText(QStringLiteral("Running Since: ") + FormatRunningSince(when));
}

void TfrmBlendex::ShowRecordingPaused(const QString& reason) {
    const QString text =
        reason.isEmpty() ? QString() : QStringLiteral("Recording paused: ") + reason;
    StatusRecording->setText(text);
    StatusRecording->setAccessibleName(text);
    StatusRecording->setToolTip(text);
    StatusRecording->setVisible(!text.isEmpty());
    HealthPage->ShowRecordingPaused(text);
}

void TfrmBlendex::ShowMqttState(const QString& text) {
    StatusMqtt->setText(text);
    StatusMqtt->setAccessibleName(text);
    StatusMqtt->setToolTip(text);
    StatusMqtt->setVisible(!text.isEmpty());
    HealthPage->ShowMqttState(text);
}

} // namespace blx
