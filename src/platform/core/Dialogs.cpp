/*
 * Decides who answers a message box. Both MessageDlg forms build a request and pass it to Ask,
 * which tries in order the termination check, the installed handler, the installed implementation
 * and finally standard error. Handler and implementation sit in two process-wide slots without a
 * lock, so they should be set and used from one thread.
 */
#include "platform/core/Dialogs.h"

#include "platform/core/Termination.h"

#include <QtGlobal>
#include <cstdio>

namespace blx {

namespace {

TMessageBoxHandler& Handler() {
    static TMessageBoxHandler handler;
    return handler;
}

TMessageBoxHandler& Implementation() {
    static TMessageBoxHandler implementation;
    return implementation;
}

QString Title(TMsgDlgType type) {
    switch (type) {
    case TMsgDlgType::mtWarning:
        return QStringLiteral("Warning");
    case TMsgDlgType::mtError:
        return QStringLiteral("Error");
    case TMsgDlgType::mtInformation:
        return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation:
        return QStringLiteral("Confirm");
    }
    // Reached only by a value outside the enumeration; the four named types return above.
    return QString();
}

// What a box answers when nobody is asked: OK, or No to a question, so that
// nothing is done that was not agreed to.
int Unasked(const TMessageBoxRequest& request) {
    return request.Buttons == TMsgDlgButtons::mbYesNo ? mrNo : mrOk;
}

int Ask(const TMessageBoxRequest& request) {
    // The program is ending: nobody is there to read it.
    if (Terminating())
        return Unasked(request);
    // An empty std::function tests false, so installing an empty handler hands the boxes back to
    // the implementation.
    if (auto& h = Handler())
        return h(request);
    if (auto& impl = Implementation())
        return impl(request);
    std::fprintf(stderr, "%s: %s\n", qPrintable(request.Caption), qPrintable(request.Text));
    return Unasked(request);
}

} // namespace

void SetMessageBoxHandler(TMessageBoxHandler handler) {
    Handler() = std::move(handler);
}
TMessageBoxHandler MessageBoxHandler() {
    return Handler();
}
void SetMessageBoxImplementation(TMessageBoxHandler implementation) {
    Implementation() = std::move(implementation);
}

int MessageDlg(const QString& text, TMsgDlgType type, QWidget* parent) {
    // Buttons is left at its default, mbOK.
    return Ask(TMessageBoxRequest{type, Title(type), text, parent});
}

int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent) {
    return Ask(TMessageBoxRequest{type, Title(type), text, parent, buttons});
}

// The member initialiser copies the current handler before the body replaces it. Scopes may nest,
// but they must end in reverse order, or an older handler would be put back too early.
ScopedMessageBoxHandler::ScopedMessageBoxHandler(TMessageBoxHandler handler)
    : FPrevious(Handler()) {
    Handler() = std::move(handler);
}

ScopedMessageBoxHandler::~ScopedMessageBoxHandler() {
    Handler() = std::move(FPrevious);
}

} // namespace blx
