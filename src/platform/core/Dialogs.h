#pragma once
// Every message box of the program goes through here, so that tests can
// answer them instead of a person.

#include <QString>
#include <functional>

class QWidget;

namespace blx {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

struct TMessageBoxRequest {
    TMsgDlgType Type;
    QString Caption;
    QString Text;
};

// A handler answers a box in place of the modal dialog; it returns the
// answer as an int (1 for OK). Tests install one with ScopedMessageBoxHandler.
using TMessageBoxHandler = std::function<int(const TMessageBoxRequest&)>;

void SetMessageBoxHandler(TMessageBoxHandler handler);
TMessageBoxHandler MessageBoxHandler();

// Modal box with an OK button; the caption is the application's title.
// While the program terminates (Termination.h) no box opens.
void ShowMessage(const QString& text, QWidget* parent = nullptr);
// Modal box of the given type; returns 1 (its only button, OK), also at once
// while the program terminates.
int MessageDlg(const QString& text, TMsgDlgType type, QWidget* parent = nullptr);

class ScopedMessageBoxHandler {
public:
    explicit ScopedMessageBoxHandler(TMessageBoxHandler handler);
    ~ScopedMessageBoxHandler();
    ScopedMessageBoxHandler(const ScopedMessageBoxHandler&) = delete;
    ScopedMessageBoxHandler& operator=(const ScopedMessageBoxHandler&) = delete;

private:
    TMessageBoxHandler FPrevious;
};

} // namespace blx
