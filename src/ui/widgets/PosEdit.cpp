#include "ui/widgets/PosEdit.h"

#include "platform/core/Dialogs.h"

#include <QFocusEvent>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace blx {

TPosEdit::TPosEdit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("\\d{0,%1}").arg(kMaxDigits)), this));
    setMaxLength(kMaxDigits);
    setText(QStringLiteral("0"));
}

qint64 TPosEdit::Value() const {
    // Only digits can be typed, but a program may have put other text in.
    bool ok = false;
    const qint64 v = text().trimmed().toLongLong(&ok);
    return ok ? v : 0;
}

void TPosEdit::SetValue(qint64 value) {
    static constexpr qint64 kLargest = 999'999'999'999'999'999; // kMaxDigits nines
    setText(QString::number(std::clamp<qint64>(value, 0, kLargest)));
}

bool TPosEdit::InBounds() const {
    if (!FBoundsEnabled)
        return true;
    const qint64 v = Value();
    return v >= FBoundLower && v <= FBoundUpper;
}

QString TPosEdit::BoundsMessage() const {
    return QStringLiteral("Value must be between %1 and %2").arg(FBoundLower).arg(FBoundUpper);
}

void TPosEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason ||
        reason == Qt::MenuBarFocusReason)
        return;
    // Being disabled (the partner locks the controls) or hidden takes the
    // focus away without the operator leaving the field.
    if (!isEnabled() || !isVisible())
        return;
    // Our own warning box or the owner's may move the focus again while we
    // are still handling this leave.
    if (FInExit)
        return;
    FInExit = true;
    struct Reset {
        bool& Flag;
        ~Reset() { Flag = false; }
    } reset{FInExit};
    if (!InBounds()) {
        MessageDlg(BoundsMessage(), TMsgDlgType::mtWarning, this);
        setFocus(Qt::OtherFocusReason);
    }
    if (OnExit)
        OnExit(this);
}

} // namespace blx
