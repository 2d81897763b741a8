#pragma once
// One place where an exception that escapes an event handler ends up: it is
// shown to the operator (through the dialog layer) and the program goes on.

#include <exception>
#include <functional>

namespace blx {

// Shows the exception in an error box. Callable from anywhere on the GUI
// thread, for errors caught outside Qt's dispatch.
void HandleException(const std::exception& e);
void HandleException(std::exception_ptr e);

// Runs fn; an exception it throws goes to HandleException. For callbacks the
// program invokes itself (queued completions, socket notifiers) so that an
// error never unwinds through Qt's event loop.
void Guarded(const std::function<void()>& fn);

} // namespace blx
