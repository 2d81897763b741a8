#pragma once
// Ending the program on request (SIGTERM, SIGINT, SIGHUP) at whatever moment the
// request comes: boxes and dialogs that are open are closed as by Cancel, no
// new one opens, and the program's own close steps run once the GUI thread is
// back in the main event loop. Never inside a nested loop (a box's): what the
// close steps destroy may own that box, which lives on the stack below.

#include "platform/core/Termination.h"

#include <functional>

namespace blx {

// Marks the process as terminating, closes every open modal box, dialog and
// popup, and arranges for the finish step of ExecMainLoop to run as soon as
// only the main event loop is left. Before ExecMainLoop runs, only the mark
// and the closing take effect: the program block asks Terminating() itself.
void RequestTermination();

// Runs the application's main event loop. After a termination request,
// `finish` runs once from the main loop itself, and the loop then ends with
// exit status 0 whatever `finish` did (an error in it is shown as usual).
int ExecMainLoop(const std::function<void()>& finish);

} // namespace blx
