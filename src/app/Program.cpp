#include "app/Program.h"

#include "platform/core/SignalWatcher.h"
#include "platform/wm/WindowMessages.h"
#include "ui/Application.h"
#include "ui/BlendexUnit.h"
#include "ui/Termination.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

int MutexHandle = -1;
QString ExeFileName;
std::int32_t PrevInstanceWindow = 0;

namespace {

// A folder only this user may enter: created 0700 when missing, refused when
// it is a link, someone else's, or open to others.
bool PrivateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

QString HomeFolder() {
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QFile::decodeName(home);
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QString();
}

} // namespace

QString InstanceLockPath(QString* error) {
    QString folder;
    const QString refused = PrepareRegistryFolder(&folder);
    if (error)
        *error = refused;
    if (refused.isEmpty())
        return QDir(folder).filePath(QStringLiteral("BlendexMutex"));
    // The message folder cannot be used (someone else's, open to others, a
    // file): the lock goes to a private folder of the user instead, named
    // after the message folder, so that every start with the same settings
    // meets the same lock, and starts with different folders (as the tests
    // run them) do not meet at all.
    const QByteArray key =
        QCryptographicHash::hash(
            QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())),
            QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    const QString name = QStringLiteral("BlendexMutex-") + QString::fromLatin1(key);
    QStringList places;
    if (const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR"); !runtime.isEmpty())
        places << QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("blendex"));
    if (const QString home = HomeFolder(); !home.isEmpty())
        places << QDir(home).filePath(QStringLiteral(".cache/blendex"));
    for (const QString& place : places)
        if (PrivateFolder(place))
            return QDir(place).filePath(name);
    return {};
}

TInstanceLock AcquireInstanceLock() {
    QString error;
    const QString lockPath = InstanceLockPath(&error);
    if (!error.isEmpty())
        qWarning("Blendex: %s", qPrintable(error));
    if (lockPath.isEmpty())
        return TInstanceLock::Unavailable;
    const QByteArray path = QFile::encodeName(lockPath);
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
    if (window.ClassName != QLatin1String(TRigSupervisor::kLinkClassName))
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

int RunProgram(int argc, char** argv, const TBlendexOptions& options) {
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

    // SIGTERM, SIGINT and SIGHUP end the program through the close steps,
    // without asking the partner, whatever box or dialog is open. Watched
    // before the window exists: a box that the window's making shows (bad
    // values in Config.ini) is closed too.
    TSignalWatcher signalWatcher([](int) { RequestTermination(); });
    // The rig first, then the window over it; the rig outlives the window.
    TRigSupervisor rig(options);
    QPointer<TfrmBlendex> window = new TfrmBlendex(rig);
    window->setAttribute(Qt::WA_DeleteOnClose);
    frmBlendex = window;
    const auto closeSteps = [] {
        if (frmBlendex)
            frmBlendex->CloseWithoutQuery();
    };
    int rc = 0;
    if (Terminating()) {
        // Asked to end while the window was being made: it is never shown.
        closeSteps();
    } else {
        window->show();
        rc = ExecMainLoop(closeSteps);
    }
    // Whatever the close left standing goes now, so that the window leaves
    // the message link before the program ends.
    delete window.data();
    return rc;
}

int RunProgram(int argc, char** argv) {
    return RunProgram(argc, argv, TBlendexOptions());
}

} // namespace blx
