#pragma once
// A field for a whole number of zero or more, typed as digits only, with
// optional bounds. When the operator leaves it holding a value outside its
// bounds it warns by itself ("Value must be between <lower> and <upper>"),
// takes the focus back and keeps the value; the owner's OnExit handler runs
// afterwards all the same, as it does on every leave.
//
// "Leaving" means the focus moved to another control of the window (tab,
// click, shortcut, a program call). A window losing activation or a popup
// opening is not a leave, so switching to another program does not warn;
// nor is losing the focus because the field (or its panel) was disabled or
// hidden.

#include <QLineEdit>
#include <functional>

namespace blx {

class TPosEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TPosEdit(QWidget* parent = nullptr);

    // The number shown; an empty field is 0.
    qint64 Value() const;
    // A negative value is shown as 0 (the field holds no sign), one of more
    // than kMaxDigits digits as the largest the field holds.
    void SetValue(qint64 value);

    qint64 BoundLower() const { return FBoundLower; }
    void SetBoundLower(qint64 value) { FBoundLower = value; }
    qint64 BoundUpper() const { return FBoundUpper; }
    void SetBoundUpper(qint64 value) { FBoundUpper = value; }
    bool BoundsEnabled() const { return FBoundsEnabled; }
    void SetBoundsEnabled(bool value) { FBoundsEnabled = value; }
    bool InBounds() const;

    int Tag = 0;

    // Runs every time the operator leaves the field, after the field's own
    // bounds warning.
    std::function<void(TPosEdit* sender)> OnExit;

    // The field's own warning text for the current bounds.
    QString BoundsMessage() const;

    // At most this many digits can be entered (the value fits 64 bits).
    static constexpr int kMaxDigits = 18;

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    qint64 FBoundLower = 0;
    qint64 FBoundUpper = 0;
    bool FBoundsEnabled = false;
    bool FInExit = false;
};

} // namespace blx
