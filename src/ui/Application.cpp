/*
 * Runs Qt's event dispatch inside a catch-all, and keeps WidgetMessageBox registered as the
 * message box implementation for as long as the application object lives.
 */
#include "ui/Application.h"

#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "ui/WidgetDialogs.h"

namespace blx {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    PinLocalTimeZone();
    SetMessageBoxImplementation(WidgetMessageBox);
}

TApplication::~TApplication() {
    SetMessageBoxImplementation(nullptr);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        HandleException(e);
    } catch (...) {
        HandleException(std::current_exception());
    }
    // Reached only after a caught exception: the event is reported as not handled.
    return false;
}

} // namespace blx
