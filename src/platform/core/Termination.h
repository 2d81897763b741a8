#pragma once
// Whether the program is ending on request (SIGTERM, SIGINT, SIGHUP). Boxes
// and dialogs then return at once, as if cancelled; the user interface
// closes those already open and runs the close steps (ui/Termination.h).

namespace blx {

bool Terminating();
// Marks the process as terminating; only the mark.
void MarkTerminating();

} // namespace blx
