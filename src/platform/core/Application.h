#pragma once
// The application object: one place where an exception that escapes an event
// handler ends up. It is shown to the operator and the program goes on.

#include <QApplication>
#include <exception>
#include <functional>

namespace blx {

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows the exception in an error box (through the dialog layer). Callable
// from anywhere on the GUI thread, for errors caught outside Qt's dispatch.
void HandleException(const std::exception& e);
void HandleException(std::exception_ptr e);

// Runs fn; an exception it throws goes to HandleException. For callbacks the
// program invokes itself (queued completions, socket notifiers) so that an
// error never unwinds through Qt's event loop.
void Guarded(const std::function<void()>& fn);

} // namespace blx
