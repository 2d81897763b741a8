#include "platform/core/Dialogs.h"

#include "platform/core/Termination.h"

#include <QApplication>
#include <QMessageBox>

namespace blx {

static TMessageBoxHandler& Handler() {
    static TMessageBoxHandler handler;
    return handler;
}

void SetMessageBoxHandler(TMessageBoxHandler handler) { Handler() = std::move(handler); }
TMessageBoxHandler MessageBoxHandler() { return Handler(); }

static QString Title(TMsgDlgType type) {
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

int MessageDlg(const QString& text, TMsgDlgType type, QWidget* parent) {
    // The program is ending: nobody is there to read it.
    if (Terminating())
        return 1;
    if (auto& h = Handler())
        return h(TMessageBoxRequest{type, Title(type), text});
    QMessageBox box(parent ? parent : QApplication::activeWindow());
    box.setWindowTitle(Title(type));
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    switch (type) {
    case TMsgDlgType::mtWarning:
        box.setIcon(QMessageBox::Warning);
        break;
    case TMsgDlgType::mtError:
        box.setIcon(QMessageBox::Critical);
        break;
    case TMsgDlgType::mtInformation:
        box.setIcon(QMessageBox::Information);
        break;
    case TMsgDlgType::mtConfirmation:
        box.setIcon(QMessageBox::Question);
        break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return 1;
}

void ShowMessage(const QString& text, QWidget* parent) {
    if (Terminating())
        return;
    if (auto& h = Handler()) {
        h(TMessageBoxRequest{TMsgDlgType::mtInformation, QApplication::applicationDisplayName(), text});
        return;
    }
    QMessageBox box(parent ? parent : QApplication::activeWindow());
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

ScopedMessageBoxHandler::ScopedMessageBoxHandler(TMessageBoxHandler handler) : FPrevious(Handler()) {
    Handler() = std::move(handler);
}

ScopedMessageBoxHandler::~ScopedMessageBoxHandler() { Handler() = std::move(FPrevious); }

} // namespace blx
