#pragma once
// A window of the message transport: a listening socket in the registry
// folder and the handler of the messages that arrive at it.
//
// Messages are received in two ways that share one state machine: from Qt's
// event loop (socket notifiers), and from SendMessage, which polls the sender's
// own window while it waits for an answer. A connection leaves the machine
// before its handler runs, so no message is handled twice, and a connection
// that is still incomplete when a nested wait ends is finished by the event
// loop, so none is lost.

#include "platform/wm/WindowMessages.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

struct pollfd;
class QSocketNotifier;
class QTimer;

namespace blx {

class TWmWindow : public QObject {
    Q_OBJECT
public:
    // Returns the message result (sent back as 4 bytes).
    using THandler = std::function<std::int32_t(const TWindowMessage&)>;

    // Registers the window. On failure IsValid() is false and ErrorString()
    // tells why; such a window receives nothing.
    TWmWindow(const QString& className, const QString& caption, THandler handler,
              QObject* parent = nullptr);
    // Unregisters: removes the socket file and drops pending connections.
    ~TWmWindow() override;

    bool IsValid() const { return FHandle != 0; }
    QString ErrorString() const { return FError; }
    TWindowHandle Handle() const { return FHandle; }
    QString ClassName() const { return FClassName; }
    QString Caption() const { return FCaption; }
    QString SocketPath() const { return FSocketPath; }
    int PendingConnections() const { return static_cast<int>(FConns.size()); }

    // The live window of this process with that handle, or null.
    static TWmWindow* FromHandle(TWindowHandle handle);

    // Used by SendMessage's wait: the descriptors to watch, then the outcome.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    void ServicePolled(const std::vector<pollfd>& fds, size_t first);
    // Milliseconds until the next silent connection times out; -1 for none.
    int MsUntilNextExpiry() const;

private:
    struct Conn {
        quint64 Id = 0;
        int Fd = -1;
        QByteArray Buf;
        qint64 DeadlineMs = 0;
        // When the last bytes came (or the connection was taken).
        qint64 LastActivityMs = 0;
        QSocketNotifier* Notifier = nullptr;
    };

    void AcceptPending();
    void ReadConn(quint64 id);
    void ExpireSilent();
    // Closes the connection that has been idle the longest.
    void DropLongestIdle();
    void RescheduleExpiry();
    Conn* FindConn(quint64 id);
    // Takes the connection out of the machine; returns its descriptor.
    int DetachConn(quint64 id);
    void Dispatch(int fd, const QByteArray& message);

    QString FClassName;
    QString FCaption;
    QString FSocketPath;
    QString FError;
    THandler FHandler;
    TWindowHandle FHandle = 0;
    int FListenFd = -1;
    QSocketNotifier* FListenNotifier = nullptr;
    QTimer* FExpiryTimer = nullptr;
    std::vector<std::unique_ptr<Conn>> FConns;
    quint64 FNextConnId = 1;
};

} // namespace blx
