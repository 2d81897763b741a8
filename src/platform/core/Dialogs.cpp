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
    return QString();
}

int Ask(const TMessageBoxRequest& request) {
    // The program is ending: nobody is there to read it.
    if (Terminating())
        return 1;
    if (auto& h = Handler())
        return h(request);
    if (auto& impl = Implementation())
        return impl(request);
    std::fprintf(stderr, "%s: %s\n", qPrintable(request.Caption), qPrintable(request.Text));
    return 1;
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
    return Ask(TMessageBoxRequest{type, Title(type), text, parent});
}

ScopedMessageBoxHandler::ScopedMessageBoxHandler(TMessageBoxHandler handler)
    : FPrevious(Handler()) {
    Handler() = std::move(handler);
}

ScopedMessageBoxHandler::~ScopedMessageBoxHandler() {
    Handler() = std::move(FPrevious);
}

} // namespace blx
