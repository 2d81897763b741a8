#pragma once

namespace blx {

// The program block: single instance, application, main window, message loop.
int RunProgram(int argc, char** argv);

} // namespace blx
