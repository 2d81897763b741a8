#pragma once
// Window messages between the programs of one user's desktop, carried over
// Unix-domain stream sockets. A "window" is a listening socket in the
// registry folder named <handle>@<class>@<caption>; one message travels per
// connection: a 16-byte little-endian header (msg, wParam, dwData, cbData),
// the payload, and a 4-byte result from the receiver. docs/message-link.md
// describes the wire contract for partner programs.
//
// Window handles are 32-bit signed integers (TWindowHandle): positive and at
// most 2^31 - 1 for a live window, 0 for "no window". The same type carries a
// message result, which for WM_COPYDATA is the receiver's own handle.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <sys/types.h>

namespace blx {

using TWindowHandle = std::int32_t;

constexpr std::uint32_t WM_BRINGTOFRONT = 0x0006;
constexpr std::uint32_t WM_COPYDATA = 0x004A;
constexpr std::uint32_t WM_USER = 0x0400;

constexpr std::uint32_t kMaxCopyDataSize = 1048576;
constexpr int kMessageHeaderSize = 16;
// Bound of every wait on a peer: a synchronous send, and a connection that
// stays silent before its message is complete.
constexpr int kMessageTimeoutMs = 5000;
// Bound of a send to a window that counts as hung (IsHungWindow).
constexpr int kHungWindowTimeoutMs = 100;

struct TWindowMessage {
    std::uint32_t Msg = 0;
    std::int32_t WParam = 0;
    std::uint32_t DwData = 0;
    QByteArray Payload;
};

// One entry of the registry folder.
struct TWindowInfo {
    TWindowHandle Handle = 0;
    QString ClassName;
    QString Caption;
    QString SocketPath;
};

// --- wire form of one message ---

// Size of the whole message whose first `have` bytes are at `data`: the
// header's size while the header is incomplete, then header + cbData; -1
// when cbData is above kMaxCopyDataSize.
qsizetype MessageWireLength(const char* data, qsizetype have);
// Header and payload as sent.
QByteArray EncodeMessage(std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                         const QByteArray& payload);
// The fields of a complete message (MessageWireLength bytes).
TWindowMessage DecodeMessage(const QByteArray& message);

// --- registry folder ---

// $COPYDATA_DIR, else $XDG_RUNTIME_DIR/copydata, else /tmp/copydata-<uid>.
QString RegistryFolderPath();
// Empty when the folder is a directory of the current user that nobody else
// may enter, list or write; otherwise a message naming the folder.
QString CheckRegistryFolder(const QString& path);
// Creates the folder (mode 0700) when missing and checks it. Returns the
// error text, empty on success; *path receives the folder.
QString PrepareRegistryFolder(QString* path);

// Name parts: UTF-8 with every byte outside A-Z a-z 0-9 . _ - as %XX.
QByteArray EncodeNamePart(const QString& text);
// False for a malformed part (bad escape, invalid UTF-8).
bool DecodeNamePart(const QByteArray& encoded, QString* text);
QByteArray WindowFileName(TWindowHandle handle, const QString& className, const QString& caption);
// Parses a file name of the folder; false for anything that is not a window.
bool ParseWindowFileName(const QByteArray& name, TWindowInfo* info);

// --- finding windows ---

// Every live window of the folder, lowest handle first; stale files (a socket
// that refuses connections) are removed on the way.
QList<TWindowInfo> EnumWindows();
// The live window with exactly this class and caption and the lowest handle;
// 0 when there is none.
TWindowHandle FindWindow(const QString& className, const QString& caption);
// Socket path of a handle's window; empty when the folder has none.
QString WindowSocketPath(TWindowHandle handle);
// Full path of the executable of the process that listens on the window's
// socket; empty when it cannot be told.
QString WindowProcessExe(TWindowHandle handle);

// The link /proc/<pid>/exe of a process, unresolved; empty when unreadable.
QString ProcessExe(pid_t pid);

// --- sending ---

// Synchronous: waits for the receiver's result at most kMessageTimeoutMs (and
// never beyond the deadline of an enclosing send). While it waits, messages
// that arrive at the sender's own window `from` (when it lives in this
// process) are handled, nothing else. 0 on timeout, refusal, broken
// connection, unknown window or a payload above the limit. A window that let
// a send run out its whole bound counts as hung: sends to it wait at most
// kHungWindowTimeoutMs until it answers one again.
std::int32_t SendMessage(TWindowHandle from, TWindowHandle to, std::uint32_t msg,
                         std::int32_t wParam, std::uint32_t dwData, const QByteArray& payload = {});
// Whether sends to the window give up after the short wait (see SendMessage).
bool IsHungWindow(TWindowHandle handle);
// Delivers the message without waiting for its result. False when it could
// not be handed over.
bool PostMessage(TWindowHandle to, std::uint32_t msg, std::int32_t wParam = 0,
                 std::uint32_t dwData = 0, const QByteArray& payload = {});
// Asks the window's program to show, raise and activate it (posted).
bool BringToFront(TWindowHandle to);

// --- trust ---

// A message is handled only from a process of the receiver's own user.
bool PeerUidAllowed(uid_t peerUid);

} // namespace blx
