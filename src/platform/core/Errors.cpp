/*
 * Turns an escaped exception into an error box: Guarded catches it, and the HandleException
 * overloads find a text for it.
 */
#include "platform/core/Errors.h"

#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"

namespace blx {

void HandleException(const std::exception& e) {
    MessageDlg(ExceptionMessage(e), TMsgDlgType::mtError);
}

// Rethrowing is how the stored exception gets its type back. The pointer must hold an exception; a
// null one may not be rethrown.
void HandleException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        HandleException(ex);
    } catch (...) {
        MessageDlg(QStringLiteral("Unknown error"), TMsgDlgType::mtError);
    }
}

void Guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        HandleException(e);
    } catch (...) {
        HandleException(std::current_exception());
    }
}

} // namespace blx
