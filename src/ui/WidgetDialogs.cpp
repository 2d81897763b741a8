#include "ui/WidgetDialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace blx {

int WidgetMessageBox(const TMessageBoxRequest& request) {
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
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return 1;
}

} // namespace blx
