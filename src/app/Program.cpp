#include "app/Program.h"

#include "ui/BlendexUnit.h"
#include "ui/Application.h"
#include "platform/core/SignalWatcher.h"
#include "platform/wm/WindowMessages.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace blx {

int MutexHandle = -1;
QString ExeFileName;
std::int32_t PrevInstanceWindow = 0;

TInstanceLock AcquireInstanceLock() {
    QString folder;
    const QString error = PrepareRegistryFolder(&folder);
    if (!error.isEmpty()) {
        qWarning("Blendex: %s", qPrintable(error));
        return TInstanceLock::Unavailable;
    }
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral("BlendexMutex")));
    // Close-on-exec: a child process must not keep the lock alive.
    MutexHandle = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (MutexHandle < 0)
        return TInstanceLock::Unavailable;
    // flock belongs to the open file: it ends with the process however the
    // process ends, so a crashed instance never blocks the next start.
    while (::flock(MutexHandle, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? TInstanceLock::HeldElsewhere : TInstanceLock::Unavailable;
    }
    return TInstanceLock::Acquired;
}

bool FindInstanceWindow(const TWindowInfo& window) {
    if (window.ClassName != QLatin1String(TfrmBlendex::kClassName))
        return true;
    if (WindowProcessExe(window.Handle) != ExeFileName)
        return true;
    PrevInstanceWindow = window.Handle;
    return false;
}

void HandOverToRunningInstance() {
    ExeFileName = ProcessExe(::getpid());
    PrevInstanceWindow = 0;
    for (const TWindowInfo& w : EnumWindows())
        if (!FindInstanceWindow(w))
            break;
    if (PrevInstanceWindow == 0)
        return;
    // Whether another process's window is hidden cannot be read over the
    // link; WM_USER only shows the window, so posting it always is harmless.
    PostMessage(PrevInstanceWindow, WM_USER, 0, 0);
    BringToFront(PrevInstanceWindow);
}

int RunProgram(int argc, char** argv) {
    // A lock that cannot be created does not keep the program from starting.
    if (AcquireInstanceLock() == TInstanceLock::HeldElsewhere) {
        HandOverToRunningInstance();
        return 0;
    }

    TApplication app(argc, argv);
    TApplication::setApplicationName(QStringLiteral("Blendex"));
    TApplication::setApplicationDisplayName(QStringLiteral("Blendex"));
    // Closing the main window ends the program.
    TApplication::setQuitOnLastWindowClosed(true);

    // SIGTERM and SIGINT end the program through the window's close steps.
    // Watched before the window exists: a signal that comes while it is
    // being made is handled once the event loop runs.
    TSignalWatcher signalWatcher([](int) {
        if (frmBlendex)
            frmBlendex->CloseWithoutQuery();
        else
            TApplication::quit();
    });
    auto* window = new TfrmBlendex();
    window->setAttribute(Qt::WA_DeleteOnClose);
    frmBlendex = window;
    window->show();
    return app.exec();
}

} // namespace blx
