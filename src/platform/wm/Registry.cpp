// The registry folder: where it is, who may use it, how window files are
// named, and finding the live windows in it.

#include "platform/core/SysUtils.h"
#include "platform/wm/WindowMessages.h"
#include "platform/wm/WmInternal.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

namespace wmdetail {

// Counts on the steady clock, so setting the wall clock does not disturb it. The starting point is
// arbitrary: only differences between two results mean anything.
qint64 NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// False for an empty path or one that leaves no room for the closing NUL: where sun_path has 108
// bytes, 107 is the longest path. On false *len is not written, so the address must not be used.
bool MakeSockAddr(const QString& path, sockaddr_un* addr, socklen_t* len) {
    const QByteArray native = QFile::encodeName(path);
    // The zeroing also supplies the NUL after the path: memcpy below copies the name alone, while
    // *len counts one byte more.
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (native.isEmpty() || static_cast<size_t>(native.size()) >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, native.constData(), static_cast<size_t>(native.size()));
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  static_cast<size_t>(native.size()) + 1);
    return true;
}

// Gives a connected non-blocking descriptor that the caller must close, or -1 with the errno value
// in *error. IsLive tells a dead window from a busy one by that value, so it has to be the one
// from connect. An empty path is reported as ENAMETOOLONG too.
int ConnectTo(const QString& path, int* error) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeSockAddr(path, &addr, &len)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // A Unix-domain connect completes at once or fails at once; EAGAIN means
    // the listener's backlog is full.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    *error = 0;
    return fd;
}

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01. p must
// have room for four bytes.
void PutU32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reverse of PutU32. Each byte passes through unsigned char, as a plain char may be signed: 0xFF
// would then widen to 0xFFFFFFFF and overwrite the higher bytes.
std::uint32_t GetU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

} // namespace wmdetail

using namespace wmdetail;

// Only works out the name; PrepareRegistryFolder creates and checks the folder. A variable set to
// nothing counts as unset. The environment is read anew on each call, and the user id in the last
// choice keeps users apart in the shared /tmp.
QString RegistryFolderPath() {
    const QByteArray explicitDir = qgetenv("COPYDATA_DIR");
    if (!explicitDir.isEmpty())
        return QFile::decodeName(explicitDir);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("copydata"));
    return QStringLiteral("/tmp/copydata-%1").arg(::geteuid());
}

// An empty result means the folder can be used; otherwise it is the message saying why not.
QString CheckRegistryFolder(const QString& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the directory test below even when it
    // points to a proper folder.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("Message folder %1 cannot be used: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("Message folder %1 is not a directory; remove it, or set "
                              "COPYDATA_DIR to a folder "
                              "of your own")
            .arg(path);
    // Tested before the mode, since the chmod advised further down works only for the owner or
    // root.
    if (st.st_uid != ::geteuid()) {
        const passwd* owner = ::getpwuid(st.st_uid);
        const QString who = owner ? QString::fromLocal8Bit(owner->pw_name)
                                  : QStringLiteral("uid %1").arg(st.st_uid);
        // For a folder of root's this avoids advising "root or root".
        const QString remover = st.st_uid == 0 ? who : QStringLiteral("%1 or root").arg(who);
        return QStringLiteral(
                   "Message folder %1 belongs to another user (%2); remove it (as %3), or set "
                   "COPYDATA_DIR to a folder of your own")
            .arg(path, who, remover);
    }
    // Besides entering, listing would reveal the windows' captions and write
    // access would let others plant files: the folder is for its owner alone.
    if ((st.st_mode & 0077) != 0)
        return QStringLiteral("Message folder %1 is open to other users (mode %2); it must be "
                              "0700: chmod 700 %1")
            .arg(path)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

// *path is filled in even when the result is an error message.
QString PrepareRegistryFolder(QString* path) {
    const QString folder = RegistryFolderPath();
    if (path)
        *path = folder;
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    // Only a missing folder is created; another lstat failure is left to CheckRegistryFolder,
    // which reports it.
    if (::lstat(native.constData(), &st) != 0 && errno == ENOENT) {
        const QFileInfo info(folder);
        // The result is not looked at: if a parent is still missing, mkdir fails and gives the
        // reason. EEXIST there means another process was quicker, and its folder is checked like
        // any other.
        QDir().mkpath(info.absolutePath());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("Message folder %1 cannot be created: %2")
                .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return CheckRegistryFolder(folder);
}

// '@', '%' and '/' must stay out of this set: they are the separator of window file names, the
// escape sign and the path separator.
static bool IsNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Works on UTF-8 bytes, so one character can give several escapes: "b@é" becomes "b%40%C3%A9".
QByteArray EncodeNamePart(const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        // Must be unsigned: a negative char shifted right would index before kHex. 0xC3 gives 12
        // and 3, thus "C3".
        const auto c = static_cast<unsigned char>(ch);
        if (IsNameByte(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Accepts only bytes that EncodeNamePart can produce; *text is left alone on failure.
bool DecodeNamePart(const QByteArray& encoded, QString* text) {
    QByteArray raw;
    raw.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must be there: "%41" passes with i = 0 and size 3, "%4" does not.
            if (i + 2 >= encoded.size())
                return false;
            const int hi = HexDigitValue(encoded[i + 1]);
            const int lo = HexDigitValue(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            raw += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (IsNameByte(static_cast<unsigned char>(c))) {
            raw += c;
        } else {
            return false;
        }
    }
    QString decoded = QString::fromUtf8(raw);
    // Invalid UTF-8 turns into replacement characters and would not round-trip.
    if (decoded.toUtf8() != raw)
        return false;
    *text = decoded;
    return true;
}

// Handle 42, class "Main" and caption "a b" give "42@Main@a%20b". The encoding leaves no '@' in
// the parts, so the name splits in exactly three.
QByteArray WindowFileName(TWindowHandle handle, const QString& className, const QString& caption) {
    return QByteArray::number(handle) + '@' + EncodeNamePart(className) + '@' +
           EncodeNamePart(caption);
}

bool ParseWindowFileName(const QByteArray& name, TWindowInfo* info) {
    const QList<QByteArray> parts = name.split('@');
    // Empty parts are kept by split: "42@@" is a window with no class name and no caption.
    if (parts.size() != 3)
        return false;
    const QByteArray& number = parts[0];
    // Ten digits are enough for 2147483647 and cannot overflow the 64-bit conversion below.
    // Refusing a leading zero leaves each handle a single spelling.
    if (number.isEmpty() || number.size() > 10 || number[0] == '0')
        return false;
    for (char c : number)
        if (c < '0' || c > '9')
            return false;
    const qint64 handle = number.toLongLong();
    if (handle < 1 || handle > 0x7FFFFFFF)
        return false;
    TWindowInfo out;
    out.Handle = static_cast<TWindowHandle>(handle);
    if (!DecodeNamePart(parts[1], &out.ClassName) || !DecodeNamePart(parts[2], &out.Caption))
        return false;
    *info = out;
    return true;
}

// Window files of the folder that `want` accepts, by handle; liveness not
// yet checked. The name filter runs before the file is looked at.
static QList<TWindowInfo>
ListWindowFiles(const QString& folder, const std::function<bool(const TWindowInfo&)>& want = {}) {
    QList<TWindowInfo> out;
    QDir dir(folder);
    // QDir::System is needed: Qt counts sockets among the system files and leaves them out
    // otherwise.
    const QStringList names = dir.entryList(
        QDir::System | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& n : names) {
        TWindowInfo info;
        if (!ParseWindowFileName(QFile::encodeName(n), &info) || (want && !want(info)))
            continue;
        info.SocketPath = dir.filePath(n);
        struct stat st {};
        // Only sockets count: a planted regular file or link is no window.
        if (::lstat(QFile::encodeName(info.SocketPath).constData(), &st) != 0 ||
            !S_ISSOCK(st.st_mode))
            continue;
        out.append(info);
    }
    // The listing comes unsorted; this order makes FindWindow return the lowest matching live
    // handle.
    std::sort(out.begin(), out.end(),
              [](const TWindowInfo& a, const TWindowInfo& b) { return a.Handle < b.Handle; });
    return out;
}

// Probes the socket; a refusal marks the file stale and removes it.
static bool IsLive(const TWindowInfo& info) {
    int error = 0;
    const int fd = ConnectTo(info.SocketPath, &error);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Refusal means the socket file is there but nobody listens. Other errors prove less, so the
    // file stays, though the window is not counted as live.
    if (error == ECONNREFUSED) {
        ::unlink(QFile::encodeName(info.SocketPath).constData());
        return false;
    }
    // A full backlog (EAGAIN) is a busy window, not a dead one.
    return error == EAGAIN;
}

// Not a pure query: it may create the folder, connects to each window found and removes stale
// files. A folder that cannot be used gives an empty list, without the reason.
QList<TWindowInfo> EnumWindows() {
    QString folder;
    if (!PrepareRegistryFolder(&folder).isEmpty())
        return {};
    QList<TWindowInfo> out;
    for (const TWindowInfo& info : ListWindowFiles(folder))
        if (IsLive(info))
            out.append(info);
    return out;
}

// Both texts must match exactly, including case. The filter goes into the listing, so only
// matching windows are probed. 0 means none, as a parsed handle is at least 1.
TWindowHandle FindWindow(const QString& className, const QString& caption) {
    QString folder;
    if (!PrepareRegistryFolder(&folder).isEmpty())
        return 0;
    const auto same = [&](const TWindowInfo& i) {
        return i.ClassName == className && i.Caption == caption;
    };
    for (const TWindowInfo& info : ListWindowFiles(folder, same))
        if (IsLive(info))
            return info.Handle;
    return 0;
}

// The path may belong to a dead window: nothing is probed here, and the caller learns it on
// connecting.
QString WindowSocketPath(TWindowHandle handle) {
    QString folder;
    if (handle <= 0 || !PrepareRegistryFolder(&folder).isEmpty())
        return {};
    const QList<TWindowInfo> match =
        ListWindowFiles(folder, [handle](const TWindowInfo& i) { return i.Handle == handle; });
    return match.isEmpty() ? QString() : match.first().SocketPath;
}

QString WindowProcessExe(TWindowHandle handle) {
    const QString path = WindowSocketPath(handle);
    if (path.isEmpty())
        return {};
    int error = 0;
    const int fd = ConnectTo(path, &error);
    if (fd < 0)
        return {};
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies the process id of the listening side, so it does not depend on what the
    // file name claims.
    const int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    ::close(fd);
    if (rc != 0 || cred.pid <= 0)
        return {};
    return ProcessExe(cred.pid);
}

QString ProcessExe(pid_t pid) {
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";
    char buf[4096];
    // readlink writes no closing NUL; the length n marks the end of the path.
    const ssize_t n = ::readlink(link.constData(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return QFile::decodeName(QByteArray(buf, static_cast<qsizetype>(n)));
}

// Root is refused as well, unless this process itself runs as root.
bool PeerUidAllowed(uid_t peerUid) {
    return peerUid == ::geteuid();
}

} // namespace blx
