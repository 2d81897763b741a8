/*
 * Turns a message request into a modal QMessageBox, waits in its nested event loop for the answer
 * and hands that back as an mr code.
 */
#include "ui/WidgetDialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace blx {

int WidgetMessageBox(const TMessageBoxRequest& request) {
    // A request without a parent borrows the active window; when there is none either, the box has
    // no parent.
    QMessageBox box(request.Parent ? request.Parent : QApplication::activeWindow());
    box.setWindowTitle(request.Caption);
    box.setText(request.Text);
    box.setTextFormat(Qt::PlainText);
    switch (request.Type) {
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
    if (request.Buttons == TMsgDlgButtons::mbYesNo) {
        // No is the default and what Escape or closing the box gives: a
        // question is only answered Yes on purpose.
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? mrYes : mrNo;
    }
    // Any other button set ends here with OK alone, so closing the box by whatever means gives
    // mrOk.
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return mrOk;
}

} // namespace blx
