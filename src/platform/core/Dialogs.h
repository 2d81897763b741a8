#pragma once
// Every message box of the program goes through here, so that tests can
// answer them instead of a person. The boxes themselves are widgets and come
// from the user interface, which installs them (SetMessageBoxImplementation);
// everything below the interface only asks.

#include <QString>
#include <functional>

class QWidget;

namespace blx {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class TMsgDlgButtons { mbOK, mbYesNo };

// The answers a box gives.
constexpr int mrOk = 1;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

struct TMessageBoxRequest {
    TMsgDlgType Type;
    QString Caption;
    QString Text;
    // The window the box belongs to, or null for the active one.
    QWidget* Parent = nullptr;
    TMsgDlgButtons Buttons = TMsgDlgButtons::mbOK;
};

// Answers a box; returns the answer (mrOk, mrYes or mrNo).
using TMessageBoxHandler = std::function<int(const TMessageBoxRequest&)>;

// A handler answers boxes in place of the implementation. Tests install one
// with ScopedMessageBoxHandler.
void SetMessageBoxHandler(TMessageBoxHandler handler);
TMessageBoxHandler MessageBoxHandler();
// The real boxes (modal dialogs). Without one (a program with no user
// interface), a box is written to the standard error and answered with OK,
// or No where it asks.
void SetMessageBoxImplementation(TMessageBoxHandler implementation);

// Modal box of the given type; returns 1 (its only button, OK), also at once
// while the program terminates (Termination.h).
int MessageDlg(const QString& text, TMsgDlgType type, QWidget* parent = nullptr);
// A box with the buttons given: mrYes or mrNo for mbYesNo. While the
// program terminates, or with nobody to ask, the answer is No.
int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
               QWidget* parent = nullptr);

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
