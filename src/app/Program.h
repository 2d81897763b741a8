#pragma once

#include <QString>
#include <cstdint>

namespace blx {

struct TBlendexOptions;
struct TWindowInfo;

// The program block: single instance, application, main window, message loop.
int RunProgram(int argc, char** argv);
// The same with the window's options (where Config.ini is), for drivers of
// the program such as the demonstration and the tests.
int RunProgram(int argc, char** argv, const TBlendexOptions& options);

// --- single instance ---

// Descriptor of the lock "BlendexMutex" (a file that the kernel unlocks
// when its holder dies); -1 when it could not be created.
extern int MutexHandle;
// Own executable; filled only by a second start.
extern QString ExeFileName;
// Main window of the running instance; 0 when none was found.
extern std::int32_t PrevInstanceWindow;

enum class TInstanceLock { Acquired, HeldElsewhere, Unavailable };
// The lock file: "BlendexMutex" in the message folder, or, when that folder
// is refused (*error tells why), "BlendexMutex-<key of the folder's path>"
// in a private folder of the user ($XDG_RUNTIME_DIR/blendex, else
// ~/.cache/blendex). Empty when neither can be used.
QString InstanceLockPath(QString* error = nullptr);
// Creates the lock and tries to take it without waiting.
TInstanceLock AcquireInstanceLock();
// Enumeration callback: true to go on, false once the window was found.
bool FindInstanceWindow(const TWindowInfo& window);
// A second start: finds the running instance's window and hands over to it.
void HandOverToRunningInstance();

} // namespace blx
