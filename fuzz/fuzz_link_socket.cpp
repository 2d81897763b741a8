// A window of the message link reading its connections: real Unix sockets
// to a real window in a private message folder, fed whatever the input
// says: new connections, chunks of bytes, half and early closes, and the
// window served now through the wait of a synchronous send (poll and
// ServicePolled), now through Qt's event loop. Only a connection's first
// complete, well-formed message reaches the handler, once; its sender gets
// the handler's result and then the end of the stream; a connection that
// breaks the wire form or ends before its message is closed; one still
// sending stays pending. Beyond the window's limit of pending connections
// some may be dropped: then only what is handled is checked.
//
// Input: operations of one byte each (low three bits the kind, the rest
// an argument), some followed by data: connect; send LEN BYTES; send a
// whole message (msg, wParam, dwData, LEN, BYTES); shut down writing;
// close; serve by poll; serve by the event loop; read answers.

#include "FuzzSupport.h"

#include "platform/wm/WindowMessages.h"
#include "platform/wm/WmInternal.h"
#include "platform/wm/WmWindow.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace blx;

namespace {

std::unique_ptr<QTemporaryDir> gDir;

// More than the window keeps pending (64), so that dropping is reached.
constexpr std::size_t kMaxClients = 80;
constexpr std::size_t kPendingLimit = 64;

struct TClient {
    int Fd = -1;
    QByteArray Sent; // what the kernel took
    QByteArray Got;  // what came back
    bool WriteShut = false;
    bool Closed = false;
    bool Eof = false;

    qsizetype Want() const { return MessageWireLength(Sent.constData(), Sent.size()); }
    bool Bad() const { return Want() < 0; }
    bool Complete() const { return !Bad() && Sent.size() >= Want(); }
    QByteArray Message() const { return Sent.left(Want()); }
};

void Send(TClient& c, const QByteArray& bytes) {
    if (c.Closed || c.WriteShut || bytes.isEmpty())
        return;
    const ssize_t n = ::send(c.Fd, bytes.constData(), static_cast<size_t>(bytes.size()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        c.Sent += bytes.left(n);
}

void ReadAnswers(std::vector<TClient>& clients) {
    for (TClient& c : clients) {
        while (!c.Closed && !c.Eof) {
            char buf[64];
            const ssize_t n = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.Got.append(buf, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                c.Eof = true;
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    }
}

// The window's own wait, as a synchronous send runs it.
bool ServeByPoll(TWmWindow& w) {
    std::vector<pollfd> fds;
    w.AppendPollFds(fds);
    if (::poll(fds.data(), fds.size(), 0) <= 0)
        return false;
    w.ServicePolled(fds, 0);
    return true;
}

void ServeByEventLoop() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Lives for the whole run: Qt's own state is gone by the time a
    // global would destroy it.
    new QCoreApplication(*argc, *argv);
    gDir = std::make_unique<QTemporaryDir>(); // mode 0700, as the link asks
    qputenv("COPYDATA_DIR", QFile::encodeName(gDir->path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<QByteArray> handled;
    TWmWindow window(QStringLiteral("TFuzz"), QStringLiteral("Link"),
                     [&handled](const TWindowMessage& m) {
                         handled.push_back(EncodeMessage(m.Msg, m.WParam, m.DwData, m.Payload));
                         return static_cast<std::int32_t>(handled.size());
                     });
    FUZZ_CHECK(window.IsValid());

    std::vector<TClient> clients;
    clients.reserve(kMaxClients);
    fuzz::TInput in(data, size);
    auto pick = [&](std::uint8_t arg) -> TClient* {
        return clients.empty() ? nullptr : &clients[arg % clients.size()];
    };
    while (in.Left() > 0) {
        const std::uint8_t op = in.U8();
        const std::uint8_t arg = op >> 3;
        switch (op & 7) {
        case 0:
            if (clients.size() < kMaxClients) {
                int err = 0;
                const int fd = wmdetail::ConnectTo(window.SocketPath(), &err);
                if (fd >= 0)
                    clients.push_back(TClient{fd, {}, {}, false, false, false});
            }
            break;
        case 1: {
            const QByteArray bytes = in.Bytes(in.U8());
            if (TClient* c = pick(arg))
                Send(*c, bytes);
            break;
        }
        case 2: {
            const std::uint32_t msg = in.U8();
            const std::int32_t wParam = static_cast<std::int32_t>(in.U16());
            const std::uint32_t dwData = in.U16();
            const QByteArray payload = in.Bytes(in.U8());
            if (TClient* c = pick(arg))
                Send(*c, EncodeMessage(msg, wParam, dwData, payload));
            break;
        }
        case 3:
            if (TClient* c = pick(arg); c && !c->Closed && !c->WriteShut) {
                ::shutdown(c->Fd, SHUT_WR);
                c->WriteShut = true;
            }
            break;
        case 4:
            if (TClient* c = pick(arg); c && !c->Closed) {
                ::close(c->Fd);
                c->Closed = true;
            }
            break;
        case 5:
            ServeByPoll(window);
            break;
        case 6:
            ServeByEventLoop();
            break;
        case 7:
            ReadAnswers(clients);
            break;
        }
    }
    // Everything the window can take now, by either road.
    for (int round = 0; round < 16; ++round) {
        const bool more = ServeByPoll(window);
        ServeByEventLoop();
        if (!more)
            break;
    }
    ReadAnswers(clients);

    // What was handled is each a complete message of a connection, and a
    // sender that saw its result saw the one for its own message.
    std::vector<QByteArray> expected;
    std::vector<bool> claimed(handled.size(), false);
    for (const TClient& c : clients) {
        FUZZ_CHECK(c.Got.isEmpty() || c.Got.size() == 4);
        if (c.Got.size() == 4) {
            FUZZ_CHECK(c.Complete() && c.Eof);
            const std::uint32_t k = wmdetail::GetU32(c.Got.constData());
            FUZZ_CHECK(k >= 1 && k <= handled.size() && !claimed[k - 1]);
            claimed[k - 1] = true;
            FUZZ_CHECK(handled[k - 1] == c.Message());
        }
        if (c.Complete())
            expected.push_back(c.Message());
    }
    std::vector<QByteArray> got = handled;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(std::includes(expected.begin(), expected.end(), got.begin(), got.end()));

    if (clients.size() <= kPendingLimit) {
        // Nothing was dropped: every complete message was handled, every
        // sender still listening has its result, every broken or ended
        // connection is closed, and the rest are pending.
        FUZZ_CHECK(got == expected);
        int pending = 0;
        for (const TClient& c : clients) {
            if (c.Closed)
                continue;
            if (c.Complete())
                FUZZ_CHECK(c.Got.size() == 4);
            const bool open = !c.Bad() && !c.Complete() && !c.WriteShut;
            FUZZ_CHECK(c.Eof != open);
            pending += open;
            if (!c.Complete())
                FUZZ_CHECK(c.Got.isEmpty());
        }
        FUZZ_CHECK(window.PendingConnections() == pending);
    }
    for (const TClient& c : clients)
        if (!c.Closed)
            ::close(c.Fd);
    return 0;
}
