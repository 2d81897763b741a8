// The window-message transport over real Unix-domain sockets: the registry
// folder, window files, finding windows, sending with nested handling, and
// what a peer that sends garbage, hangs or is another user can do.

#include "platform/wm/WindowMessages.h"
#include "platform/wm/WmWindow.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace blx;
using namespace blx::test;

namespace {

// A window whose handler records every message and answers 1000 + count.
struct RecordingWindow {
    // Got is declared before Window so that it exists before the handler can run and outlives the
    // window. The handler holds this, so the object must stay where it was built.
    QList<TWindowMessage> Got;
    TWmWindow Window;
    explicit RecordingWindow(const QString& cls = QStringLiteral("Rec"),
                             const QString& caption = QStringLiteral("One"))
        : Window(cls, caption, [this](const TWindowMessage& m) {
              // Appending comes first, so the first message is answered with 1001 and the second
              // with 1002. A test can tell from an answer which message it belongs to.
              Got.append(m);
              return 1000 + static_cast<std::int32_t>(Got.size());
          }) {}
};

// A listening socket in the folder that never accepts: a hung window.
struct HungWindow {
    int Fd = -1;
    QString Path;
    TWindowHandle Handle = 0;
    // The kernel completes connections to a listening socket until the backlog is full, so a
    // sender can connect and write although nobody accepts. Without listening, a connection is
    // refused, as with a socket file whose program has ended.
    HungWindow(const QString& folder, TWindowHandle handle, bool listening = true, int backlog = 8)
        : Handle(handle) {
        Path = QDir(folder).filePath(QString::fromLatin1(
            WindowFileName(handle, QStringLiteral("Hung"), QStringLiteral("Peer"))));
        Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and the last byte is left alone, so the path always ends in a null.
        std::strncpy(a.sun_path, QFile::encodeName(Path).constData(), sizeof(a.sun_path) - 1);
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            qFatal("bind failed");
        if (listening)
            ::listen(Fd, backlog);
    }
    // Closing a bound socket does not remove its file, so it is unlinked as well. If someone else
    // has removed it already, the unlink just fails without effect.
    ~HungWindow() {
        ::close(Fd);
        ::unlink(QFile::encodeName(Path).constData());
    }
};

// Returns fewer than n bytes when the time is up, the peer closes or an error occurs, so callers
// that care compare the size. Polling in slices of 50 ms lets the loop look at the clock again,
// and asking only for the missing bytes leaves later ones in the socket.
QByteArray ReadExactly(int fd, qsizetype n, int timeoutMs) {
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (out.size() < n && t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t got = ::recv(
                fd, buf, static_cast<size_t>(qMin<qsizetype>(n - out.size(), sizeof(buf))), 0);
            if (got <= 0)
                break;
            out.append(buf, got);
        }
    }
    return out;
}

// Reads four bytes, lowest first; at + 3 must lie inside b. The cast to unsigned char matters:
// 1001 is sent as E9 03 00 00, and a signed E9 would be extended with ones and spoil the upper
// bytes.
std::uint32_t U32(const QByteArray& b, int at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
    return v;
}

} // namespace

// The windows under test live on the main thread, where their handlers run either inside a waiting
// SendMessage or from the event loop. The other side is played by raw sockets, on std::threads
// where both sides must act at once and in a forked child for another user. All tests share the
// registry folder of env, so each one has to leave it as it found it.
class TestWmTransport : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void registryFolderFromEnvironment();
    void folderPermissions_data();
    void folderPermissions();
    void nameParts_data();
    void nameParts();
    void parseRejectsForeignNames_data();
    void parseRejectsForeignNames();
    void windowFileLifecycle();
    void findAndEnumerate();
    void sendToOwnWindowAndPost();
    void badInputIsClosedUnanswered_data();
    void badInputIsClosedUnanswered();
    void payloadAtTheLimitIsTaken();
    void idleConnectionsMakeRoomForNewOnes();
    void unresponsiveReceiversGiveZero_data();
    void unresponsiveReceiversGiveZero();
    void hungWindowIsGivenUpQuicklyUntilItAnswers_data();
    void hungWindowIsGivenUpQuicklyUntilItAnswers();
    void nestedMessagesHandledOnceNoneLost();
    void nestedSendsShareTheOuterDeadline();
    void concurrentSendersDuringNestedWaits();
    void foreignUserIsClosedUnanswered();
};

void TestWmTransport::registryFolderFromEnvironment() {
    // The three sources are tried in order of rank: removing COPYDATA_DIR uncovers
    // XDG_RUNTIME_DIR, and removing that uncovers the folder in /tmp, which carries the user id to
    // keep users apart.
    const QByteArray saved = qgetenv("COPYDATA_DIR");
    const QByteArray savedXdg = qgetenv("XDG_RUNTIME_DIR");
    qputenv("COPYDATA_DIR", "/some/where");
    QCOMPARE(RegistryFolderPath(), QStringLiteral("/some/where"));
    qunsetenv("COPYDATA_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/77");
    QCOMPARE(RegistryFolderPath(), QStringLiteral("/run/user/77/copydata"));
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(RegistryFolderPath(), QStringLiteral("/tmp/copydata-%1").arg(::geteuid()));
    // The other tests depend on COPYDATA_DIR. XDG_RUNTIME_DIR is put back only if it had a value,
    // so that an unset variable does not become an empty one.
    qputenv("COPYDATA_DIR", saved);
    if (!savedXdg.isEmpty())
        qputenv("XDG_RUNTIME_DIR", savedXdg);
}

void TestWmTransport::folderPermissions_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("foreignOwner");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0700 own") << 0700 << false << true;
    QTest::newRow("0755 own") << 0755 << false << false;
    // The execute bit alone is enough to be refused: it lets others open a socket whose name they
    // know, even though they cannot list the folder.
    QTest::newRow("0701 others may enter") << 0701 << false << false;
    QTest::newRow("0710 group may enter") << 0710 << false << false;
    // Here the mode is right and only the owner is wrong, so the row shows that the owner is
    // checked separately.
    QTest::newRow("0700 owned by nobody") << 0700 << true << false;
}

void TestWmTransport::folderPermissions() {
    QFETCH(int, mode);
    QFETCH(bool, foreignOwner);
    QFETCH(bool, accepted);
    QTemporaryDir parent;
    const QString folder = QDir(parent.path()).filePath(QStringLiteral("cd"));
    QVERIFY(QDir().mkdir(folder));
    // mkdir is subject to the umask, so the exact mode has to be set afterwards.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(mode)), 0);
    if (foreignOwner) {
        if (::geteuid() != 0)
            QSKIP("changing the owner needs root");
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // All results are collected while the variable points to the test folder and compared only
    // after it is restored. A failing QCOMPARE returns at once and would otherwise leave the later
    // tests with a folder that no longer exists.
    const QByteArray saved = qgetenv("COPYDATA_DIR");
    qputenv("COPYDATA_DIR", QFile::encodeName(folder));
    const QString error = CheckRegistryFolder(folder);
    RecordingWindow w(QStringLiteral("Perm"), QStringLiteral("Check"));
    const TWindowHandle found = FindWindow(QStringLiteral("Perm"), QStringLiteral("Check"));
    qputenv("COPYDATA_DIR", saved);

    QCOMPARE(error.isEmpty(), accepted);
    QCOMPARE(w.Window.IsValid(), accepted);
    QCOMPARE(found != 0, accepted);
    if (!accepted) {
        QVERIFY2(error.contains(folder), qPrintable(error));
        // The window passes on the text of the folder check unchanged. In the count below,
        // QDir::System makes sockets show up in the listing; without it a leftover socket would go
        // unnoticed.
        QCOMPARE(w.Window.ErrorString(), error);
        // Nothing was put into the refused folder.
        QCOMPARE(
            QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(),
            0);
    }
}

void TestWmTransport::nameParts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << QStringLiteral("TfrmBlendex") << QByteArray("TfrmBlendex");
    QTest::newRow("allowed punctuation") << QStringLiteral("a.b_c-d") << QByteArray("a.b_c-d");
    // The at sign separates the parts of a file name, and the percent sign starts an escape. Both
    // must be escaped themselves, or the name could not be split and decoded again.
    QTest::newRow("separator and escape") << QStringLiteral("a b@c%") << QByteArray("a%20b%40c%25");
    // Dots may stay, but the slash must go, so a caption cannot lead out of the registry folder.
    QTest::newRow("slash") << QStringLiteral("../x") << QByteArray("..%2Fx");
    QTest::newRow("non-ASCII") << QStringLiteral("Z\u00fcrich") << QByteArray("Z%C3%BCrich");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestWmTransport::nameParts() {
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QCOMPARE(EncodeNamePart(text), encoded);
    QString back;
    QVERIFY(DecodeNamePart(encoded, &back));
    QCOMPARE(back, text);
    TWindowInfo info;
    // The exclamation mark makes the caption differ from the class, so swapped parts are noticed.
    // In the empty row it also gives a name with an empty class between the two separators.
    QVERIFY(ParseWindowFileName(WindowFileName(123, text, text + QStringLiteral("!")), &info));
    QCOMPARE(info.Handle, 123);
    QCOMPARE(info.ClassName, text);
    QCOMPARE(info.Caption, text + QStringLiteral("!"));
}

void TestWmTransport::parseRejectsForeignNames_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("lock file") << QByteArray("BlendexMutex");
    QTest::newRow("two parts") << QByteArray("12@Cls");
    QTest::newRow("four parts") << QByteArray("12@a@b@c");
    // A handle has just one spelling; otherwise 012 and 12 would be two files for the same window.
    QTest::newRow("leading zero") << QByteArray("012@a@b");
    // Zero is what FindWindow returns when it finds nothing, so no window can have it.
    QTest::newRow("zero handle") << QByteArray("0@a@b");
    // This is 2^31, one more than the largest signed 32-bit number.
    QTest::newRow("beyond 31 bits") << QByteArray("2147483648@a@b");
    QTest::newRow("negative") << QByteArray("-5@a@b");
    // Only one hex digit follows the percent sign before the next separator.
    QTest::newRow("cut escape") << QByteArray("12@a%4@b");
    QTest::newRow("bad hex") << QByteArray("12@a%G1@b");
    // A blank is written as %20, so a name holding a raw one was not made by WindowFileName.
    QTest::newRow("raw blank") << QByteArray("12@a b@c");
    // The escape itself is well formed, but the byte FF never occurs in UTF-8.
    QTest::newRow("invalid UTF-8") << QByteArray("12@a%FF@b");
}

void TestWmTransport::parseRejectsForeignNames() {
    QFETCH(QByteArray, name);
    TWindowInfo info;
    QVERIFY(!ParseWindowFileName(name, &info));
}

void TestWmTransport::windowFileLifecycle() {
    QString path;
    {
        // The block ends the window's life before the test does; the path is copied out so that
        // the removal of the file can be checked afterwards.
        RecordingWindow w(QStringLiteral("Life"), QStringLiteral("Cycle x"));
        QVERIFY2(w.Window.IsValid(), qPrintable(w.Window.ErrorString()));
        QVERIFY(w.Window.Handle() > 0);
        path = w.Window.SocketPath();
        QCOMPARE(QFileInfo(path).fileName(),
                 QStringLiteral("%1@Life@Cycle%20x").arg(w.Window.Handle()));
        struct stat st {};
        // lstat looks at the entry itself and does not follow a symbolic link, so it must be the
        // socket that lies in the folder.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(TWmWindow::FromHandle(w.Window.Handle()), &w.Window);
        // The window belongs to this very process, so the program found for it must be the running
        // test.
        QCOMPARE(WindowProcessExe(w.Window.Handle()),
                 QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    }
    QVERIFY(!QFileInfo::exists(path));
}

void TestWmTransport::findAndEnumerate() {
    RecordingWindow a(QStringLiteral("Same"), QStringLiteral("Twin"));
    RecordingWindow b(QStringLiteral("Same"), QStringLiteral("Twin"));
    // The caption differs from the twins only in the case of its first letter, which shows that
    // names are compared exactly.
    RecordingWindow other(QStringLiteral("Same"), QStringLiteral("twin"));
    HungWindow stale(env.CopyDataDir(), 7, /*listening=*/false); // bound, refuses connections
    // A regular file with a window's name is not a window.
    QFile planted(QDir(env.CopyDataDir()).filePath(QStringLiteral("3@Same@Twin")));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.close();

    // With equal class and caption the lowest handle wins. The test takes the minimum instead of
    // assuming that handles grow in order of creation.
    const TWindowHandle lowest = qMin(a.Window.Handle(), b.Window.Handle());
    QCOMPARE(FindWindow(QStringLiteral("Same"), QStringLiteral("Twin")), lowest);
    QCOMPARE(FindWindow(QStringLiteral("Same"), QStringLiteral("twin")), other.Window.Handle());
    QCOMPARE(FindWindow(QStringLiteral("same"), QStringLiteral("Twin")), 0);

    const QList<TWindowInfo> all = EnumWindows();
    QList<TWindowHandle> handles;
    for (const TWindowInfo& i : all)
        handles.append(i.Handle);
    QList<TWindowHandle> expected{a.Window.Handle(), b.Window.Handle(), other.Window.Handle()};
    std::sort(expected.begin(), expected.end());
    // Comparing whole lists checks the ascending order too, and that neither handle 7 nor handle 3
    // is reported.
    QCOMPARE(handles, expected);
    // The stale socket was removed by whoever met it; the planted file stays.
    QVERIFY(!QFileInfo::exists(stale.Path));
    QVERIFY(planted.exists());
    // Later tests use the same folder.
    planted.remove();
}

void TestWmTransport::sendToOwnWindowAndPost() {
    RecordingWindow w(QStringLiteral("Self"), QStringLiteral("Send"));
    const QByteArray payload("\x01\x02\x03", 3);
    // The window is sender and receiver at once on one thread, so the message has to be handled
    // inside the call. Got is checked straight afterwards, before any event loop has run.
    QCOMPARE(SendMessage(w.Window.Handle(), w.Window.Handle(), WM_COPYDATA, 77, 0x1234, payload),
             1001);
    QCOMPARE(w.Got.size(), 1);
    QCOMPARE(w.Got[0].Msg, WM_COPYDATA);
    QCOMPARE(w.Got[0].WParam, 77);
    QCOMPARE(w.Got[0].DwData, 0x1234u);
    QCOMPARE(w.Got[0].Payload, payload);

    // Posting does not wait for the handler, so WaitFor is needed before looking at Got. The two
    // messages must arrive in the order they were posted.
    QVERIFY(PostMessage(w.Window.Handle(), WM_USER));
    QVERIFY(BringToFront(w.Window.Handle()));
    QVERIFY(WaitFor([&] { return w.Got.size() == 3; }, 5000));
    QCOMPARE(w.Got[1].Msg, WM_USER);
    QCOMPARE(w.Got[2].Msg, WM_BRINGTOFRONT);
    // The extra wait gives a message delivered twice the time to show up.
    QTest::qWait(50);
    QCOMPARE(w.Got.size(), 3);

    QCOMPARE(SendMessage(w.Window.Handle(), 0x7FFFFFF0, WM_COPYDATA, 0, 0, {}),
             0); // no such window
    QVERIFY(!PostMessage(0x7FFFFFF0, WM_USER));
}

void TestWmTransport::badInputIsClosedUnanswered_data() {
    QTest::addColumn<QByteArray>("bytes");
    // Where closeAfterWrite is true, the end of the stream tells the window that the rest will not
    // come. In the other rows the connection stays open and the window has to end it by itself.
    QTest::addColumn<bool>("closeAfterWrite");
    QTest::newRow("short header") << QByteArray(10, '\x4A') << true;
    // The limit must be applied to the size announced in the header, since no payload follows at
    // all.
    QTest::newRow("cbData above the limit")
        << LinkHeader(0x4A, 1, 0, kMaxCopyDataSize + 1) << false;
    QTest::newRow("huge cbData") << LinkHeader(0x4A, 1, 0, 0xFFFFFFFFu) << false;
    QTest::newRow("payload ends early")
        << (LinkHeader(0x4A, 1, 0, 100) + QByteArray(40, 'x')) << true;
    // Nothing arrives and nothing is closed, so only the window's own time limit can end this
    // connection.
    QTest::newRow("silent connection") << QByteArray() << false;
}

void TestWmTransport::badInputIsClosedUnanswered() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeAfterWrite);
    RecordingWindow w(QStringLiteral("Bad"), QStringLiteral("Input"));
    const int fd = RawConnect(w.Window.SocketPath());
    QVERIFY(fd >= 0);
    QVERIFY(RawWriteAll(fd, bytes));
    // Only the writing side is shut, so an answer sent by mistake could still be read.
    if (closeAfterWrite)
        ::shutdown(fd, SHUT_WR);
    bool eof = false;
    // The wait must be longer than the message time limit, or the silent connection would be given
    // up here before the window closes it.
    const QByteArray answer = RawReadUntilClosed(fd, kMessageTimeoutMs + 3000, true, &eof);
    ::close(fd);
    // An empty answer alone proves little, as a wait that ran out gives one too; eof tells the two
    // apart.
    QVERIFY2(eof, "the window must close the connection");
    QCOMPARE(answer, QByteArray());
    QCOMPARE(w.Got.size(), 0);
    QCOMPARE(w.Window.PendingConnections(), 0);

    // The window goes on taking good messages.
    const int good = RawConnect(w.Window.SocketPath());
    QVERIFY(RawWriteAll(good, LinkMessage(5, 0, QByteArray("ok"))));
    const QByteArray reply = RawReadUntilClosed(good, 5000, true, &eof);
    ::close(good);
    QCOMPARE(reply.size(), 4);
    // 1001 is the answer to the first message, so the bad input before it never reached the
    // handler.
    QCOMPARE(U32(reply, 0), 1001u);
    QCOMPARE(w.Got.size(), 1);
}

void TestWmTransport::payloadAtTheLimitIsTaken() {
    RecordingWindow w(QStringLiteral("Big"), QStringLiteral("One"));
    // The limit itself is still allowed. Both ends are on this thread, so if the payload is larger
    // than the socket buffers, the call must write and read in turns to get through.
    const QByteArray payload(static_cast<qsizetype>(kMaxCopyDataSize), 'z');
    QCOMPARE(SendMessage(w.Window.Handle(), w.Window.Handle(), WM_COPYDATA, 1, 0, payload), 1001);
    QCOMPARE(w.Got.size(), 1);
    QCOMPARE(w.Got[0].Payload.size(), payload.size());
    // One byte more is not even sent.
    QCOMPARE(SendMessage(w.Window.Handle(), w.Window.Handle(), WM_COPYDATA, 1, 0, payload + 'z'),
             0);
    QCOMPARE(w.Got.size(), 1);
}

void TestWmTransport::idleConnectionsMakeRoomForNewOnes() {
    // A program that opens connections and sends nothing must not lock the
    // partner out: at the limit the connection idle the longest goes.
    RecordingWindow w(QStringLiteral("Crowded"), QStringLiteral("Window"));
    std::vector<int> idle;
    auto connectIdle = [&] {
        const int fd = RawConnect(w.Window.SocketPath());
        idle.push_back(fd);
        const int want = static_cast<int>(idle.size());
        // Waiting until the window has counted each connection fixes the order in which they are
        // taken: idle[0] is the oldest.
        return fd >= 0 && WaitFor([&] { return w.Window.PendingConnections() == want; }, 5000);
    };
    // These fill the window to its limit, so the next connection forces one out.
    for (int i = 0; i < 64; ++i)
        QVERIFY(connectIdle());
    // The first one wakes up with part of a header: idle no longer, the
    // second is now the one idle the longest.
    QVERIFY(RawWriteAll(idle[0], LinkHeader(0x4A, 1, 0, 2).left(5)));
    // The window reads the five bytes only when events run, and it must have done so before the
    // next connection arrives. Otherwise idle[0] would still count as the oldest.
    QTest::qWait(50);
    QCOMPARE(w.Window.PendingConnections(), 64);

    const int sender = RawConnect(w.Window.SocketPath());
    QVERIFY(RawWriteAll(sender, LinkMessage(9, 0, QByteArray("go"))));
    bool eof = false;
    const QByteArray reply = RawReadUntilClosed(sender, 5000, true, &eof);
    ::close(sender);
    QCOMPARE(reply.size(), 4);
    QCOMPARE(U32(reply, 0), 1001u);
    QCOMPARE(w.Got.size(), 1);
    QCOMPARE(w.Got[0].Payload, QByteArray("go"));

    auto closedByWindow = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char c;
        // A closed connection is readable but yields zero bytes, while an open one with nothing to
        // read makes poll return 0 at once.
        return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    QVERIFY(closedByWindow(idle[1]));
    QVERIFY(!closedByWindow(idle[0]));
    QVERIFY(!closedByWindow(idle[2]));
    // 64 idle ones plus the sender, less the one pushed out and less the sender, which is
    // finished, leave 63.
    QCOMPARE(w.Window.PendingConnections(), 63);
    for (int fd : idle)
        ::close(fd);
}

void TestWmTransport::unresponsiveReceiversGiveZero_data() {
    QTest::addColumn<int>("behaviour");
    QTest::newRow("never accepts") << 0;
    QTest::newRow("reads, never answers") << 1;
    QTest::newRow("answers 2 bytes and closes") << 2;
    QTest::newRow("closes without answer") << 3;
}

void TestWmTransport::unresponsiveReceiversGiveZero() {
    QFETCH(int, behaviour);
    RecordingWindow own(QStringLiteral("Own"), QStringLiteral("Sender"));
    HungWindow peer(env.CopyDataDir(), 424242);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        // Nobody calls accept, yet the sender's connection succeeds through the backlog, so it is
        // the missing answer that has to run out of time.
        if (behaviour == 0)
            return;
        pollfd p{peer.Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        const int c = ::accept(peer.Fd, nullptr, nullptr);
        // The two bytes are the payload "hi". Taking the whole message first makes sure that the
        // sender has got as far as waiting for its answer.
        ReadExactly(c, kMessageHeaderSize + 2, 2000);
        // An answer has four bytes; half of one must count as none and must not be read as a
        // number.
        if (behaviour == 2)
            ::send(c, "\x01\x02", 2, MSG_NOSIGNAL);
        // The connection is held open until the send has returned; closing it earlier would turn
        // this case into the one without an answer.
        if (behaviour == 1)
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(c);
    });
    QElapsedTimer timer;
    timer.start();
    const std::int32_t result =
        SendMessage(own.Window.Handle(), peer.Handle, WM_COPYDATA, 1, 0, QByteArray("hi"));
    const qint64 elapsed = timer.elapsed();
    stop = true;
    // The thread is joined before the first check: a failing one returns from the test, and
    // destroying a thread that can still be joined ends the program.
    t.join();
    QCOMPARE(result, 0);
    // The bound that keeps the GUI thread responsive, with room for a loaded machine.
    QVERIFY2(elapsed < kMessageTimeoutMs + 2000, qPrintable(QString::number(elapsed)));
}

void TestWmTransport::hungWindowIsGivenUpQuicklyUntilItAnswers_data() {
    QTest::addColumn<bool>("accepts");
    QTest::newRow("takes no connection") << false;
    QTest::newRow("takes connections, answers none") << true;
}

void TestWmTransport::hungWindowIsGivenUpQuicklyUntilItAnswers() {
    QFETCH(bool, accepts);
    RecordingWindow own(QStringLiteral("Own"), QStringLiteral("Caller"));
    // Backlog 0: once one connection waits, further ones are refused as busy.
    HungWindow peer(env.CopyDataDir(), accepts ? 828282 : 838383, true, accepts ? 8 : 0);
    std::atomic<int> mode{accepts ? 1 : 0}; // 0 nothing, 1 accept and hold, 2 answer, 3 end
    std::thread server;
    // Its destructor runs on every way out, also after a failed check, and stops the loop before
    // joining. It is declared after peer and is therefore destroyed first, so the thread has ended
    // before the socket is closed.
    struct Join {
        std::atomic<int>& Mode;
        std::thread& Thread;
        ~Join() {
            Mode = 3;
            if (Thread.joinable())
                Thread.join();
        }
    } join{mode, server};
    server = std::thread([&] {
        std::vector<int> held;
        while (mode != 3) {
            pollfd p{peer.Fd, POLLIN, 0};
            // In mode 0 the socket is not even polled, so the waiting connection keeps its place
            // in the queue.
            if (mode == 0 || ::poll(&p, 1, 10) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const int c = ::accept(peer.Fd, nullptr, nullptr);
            if (c < 0)
                continue;
            if (mode == 1) {
                // The descriptor is kept open so that the sender sees neither an answer nor a
                // close.
                held.push_back(c);
                continue;
            }
            // The queue may still hold connections whose sender has given up. Answering one of
            // those fails, and MSG_NOSIGNAL keeps that from ending the process with SIGPIPE.
            if (ReadExactly(c, kMessageHeaderSize + 2, 1000).size() == kMessageHeaderSize + 2)
                ::send(c, "\x05\x00\x00\x00", 4, MSG_NOSIGNAL);
            ::close(c);
        }
        for (int c : held)
            ::close(c);
    });
    auto send = [&] {
        return SendMessage(own.Window.Handle(), peer.Handle, WM_COPYDATA, 1, 0, QByteArray("hi"));
    };

    // A window is not suspected beforehand; it takes a send that ran into the time limit to mark
    // it.
    QVERIFY(!IsHungWindow(peer.Handle));
    QCOMPARE(send(), 0); // the whole bound: now it counts as hung
    QVERIFY(IsHungWindow(peer.Handle));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 10; ++i)
        QCOMPARE(send(), 0);
    const qint64 tenSends = timer.elapsed();
    // Ten full bounds would be 50 s; a short wait each, with room for a
    // loaded machine.
    QVERIFY2(tenSends < kMessageTimeoutMs, qPrintable(QString::number(tenSends)));
    QVERIFY(IsHungWindow(peer.Handle));

    mode = 2; // it answers again
    // The first tries may still fail while the server works through old connections, hence the
    // repetition. It works only because a hung window is still tried with each send, if briefly.
    QVERIFY(WaitFor([&] { return send() == 5; }, 10000));
    // One answer in time clears the mark, and the next send succeeds at once.
    QVERIFY(!IsHungWindow(peer.Handle));
    QCOMPARE(send(), 5);
}

void TestWmTransport::nestedMessagesHandledOnceNoneLost() {
    // While the own window waits for a partner's answer, the partner sends
    // one complete message and starts a second one that it finishes only
    // after it has answered: the first is handled nested, the second by the
    // event loop, each exactly once.
    RecordingWindow own(QStringLiteral("Nest"), QStringLiteral("Own"));
    HungWindow partner(env.CopyDataDir(), 515151);
    const QString ownPath = own.Window.SocketPath();
    std::atomic<bool> releaseSecond{false};
    QByteArray answer1, answer2;
    std::thread t([&] {
        pollfd p{partner.Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        const int incoming = ::accept(partner.Fd, nullptr, nullptr);
        // Once the message has been read, the main thread is inside SendMessage, waiting for the
        // answer.
        ReadExactly(incoming, kMessageHeaderSize + 3, 2000);

        const int c1 = RawConnect(ownPath);
        RawWriteAll(c1, LinkMessage(515151, 1, QByteArray("one")));
        // The partner waits for this answer before giving its own. It can come only from handling
        // inside the wait, since the event loop does not run until SendMessage returns.
        answer1 = ReadExactly(c1, 4, 4000);
        ::close(c1);

        const QByteArray second = LinkMessage(515151, 2, QByteArray("two"));
        const int c2 = RawConnect(ownPath);
        // Ten bytes are less than a header. The pause after them lets the waiting window accept
        // the connection and read this first part.
        RawWriteAll(c2, second.left(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        char result[4];
        // Lowest byte first, 09 03 is 0x0309, which is 777. The recording handler starts at 1001,
        // so the two kinds of answer cannot be confused.
        std::memcpy(result, "\x09\x03\x00\x00", 4); // 777
        ::send(incoming, result, 4, MSG_NOSIGNAL);
        ::close(incoming);

        // The second message is held back until the main thread has looked at the state in
        // between.
        while (!releaseSecond)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RawWriteAll(c2, second.mid(10));
        answer2 = ReadExactly(c2, 4, 4000);
        ::close(c2);
    });

    const std::int32_t result =
        SendMessage(own.Window.Handle(), partner.Handle, WM_COPYDATA, 1, 0, QByteArray("abc"));
    QCOMPARE(result, 777);
    QCOMPARE(own.Got.size(), 1);
    QCOMPARE(own.Got[0].DwData, 1u);
    // The ten bytes read during the wait belong to this connection and must be kept: the event
    // loop goes on from there, and the thread sends only the rest.
    QCOMPARE(own.Window.PendingConnections(), 1); // the half-sent second message
    releaseSecond = true;
    QVERIFY(WaitFor([&] { return own.Got.size() == 2; }, 5000));
    // The thread writes answer1 and answer2 without a lock, so they may be read only after the
    // join.
    t.join();
    QCOMPARE(own.Got[1].DwData, 2u);
    QCOMPARE(own.Got[1].Payload, QByteArray("two"));
    QCOMPARE(answer1.size(), 4);
    QCOMPARE(U32(answer1, 0), 1001u);
    QCOMPARE(answer2.size(), 4);
    QCOMPARE(U32(answer2, 0), 1002u);
    QTest::qWait(100);
    QCOMPARE(own.Got.size(), 2);
}

void TestWmTransport::nestedSendsShareTheOuterDeadline() {
    // A handler that sends to a hung window while the own window waits for
    // another hung window: the GUI thread is held for one bound, not two.
    HungWindow first(env.CopyDataDir(), 616161);
    HungWindow second(env.CopyDataDir(), 626262);
    // The value -1 would mean that the handler never ran; 0 means that it ran and its send gave
    // up.
    std::int32_t nestedResult = -1;
    TWmWindow own(QStringLiteral("Deadline"), QStringLiteral("Own"), [&](const TWindowMessage&) {
        nestedResult = SendMessage(0, second.Handle, WM_COPYDATA, 0, 0, {});
        return 1;
    });
    std::thread t([&] {
        // Half of the 5 s limit has passed when the message arrives, so the nested send may use
        // only the 2.5 s that are left.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const int c = RawConnect(own.SocketPath());
        RawWriteAll(c, LinkMessage(1, 0, QByteArray()));
        // The wait is longer than even two limits in a row would need from here, so the client
        // does not leave early and change the timing.
        ReadExactly(c, 4, 8000);
        ::close(c);
    });
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(SendMessage(own.Handle(), first.Handle, WM_COPYDATA, 0, 0, {}), 0);
    const qint64 elapsed = timer.elapsed();
    t.join();
    QCOMPARE(nestedResult, 0);
    // Without the shared deadline it would take 2.5 s + 5 s.
    QVERIFY2(elapsed < kMessageTimeoutMs + 1250, qPrintable(QString::number(elapsed)));
}

void TestWmTransport::concurrentSendersDuringNestedWaits() {
    // Clients keep sending while the window alternates between waiting in its
    // own sends (to a partner that answers slowly) and the event loop: every
    // message is handled exactly once and every client gets its answer.
    HungWindow slow(env.CopyDataDir(), 717171);
    QList<TWindowMessage> got;
    // The handler needs the window that is only being built when the lambda is written. The
    // pointer is set right after that, before the clients start.
    TWmWindow* ownPtr = nullptr;
    // Every other message is handled with a send of its own, so handlers
    // nest inside handlers as well as inside the main sends.
    TWmWindow ownWindow(QStringLiteral("Busy"), QStringLiteral("Own"),
                        [&](const TWindowMessage& m) {
                            got.append(m);
                            // The size is read directly after appending, so of 60 messages the 30
                            // with an even count send from inside the handler.
                            if (got.size() % 2 == 0)
                                SendMessage(ownPtr->Handle(), slow.Handle, WM_COPYDATA, 0, 0, {});
                            return 1;
                        });
    ownPtr = &ownWindow;
    std::atomic<bool> done{false};
    std::thread partner([&] {
        while (!done) {
            pollfd p{slow.Fd, POLLIN, 0};
            // The short wait lets the loop notice done even when no connection comes.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept(slow.Fd, nullptr, nullptr);
            ReadExactly(c, kMessageHeaderSize, 2000);
            // The delay keeps each send waiting long enough for clients' messages to arrive in the
            // meantime.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::send(c, "\x01\x00\x00\x00", 4, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    constexpr int kClients = 4, kEach = 15;
    std::atomic<int> answered{0};
    const QString path = ownWindow.SocketPath();
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const int c = RawConnect(path);
                // Each payload is unique, so a lost or doubled message can be recognised: client 2
                // sends 2007 as its message number 7.
                const QByteArray msg = LinkMessage(t, 0, QByteArray::number(t * 1000 + k));
                // Written in two parts, so some messages straddle the two paths.
                RawWriteAll(c, msg.left(7));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                RawWriteAll(c, msg.mid(7));
                ::shutdown(c, SHUT_WR); // a peer may half-close once it has written
                if (ReadExactly(c, 4, 8000).size() == 4)
                    ++answered;
                ::close(c);
            }
        });
    int sends = 0;
    WaitFor(
        [&] {
            // The condition itself sends, so each round goes from a waiting send to the event loop
            // and back until all clients are served.
            if (SendMessage(ownWindow.Handle(), slow.Handle, WM_COPYDATA, 0, 0, {}) == 1)
                ++sends;
            return answered == kClients * kEach;
        },
        30000);
    for (auto& c : clients)
        c.join();
    done = true;
    partner.join();
    // The result of WaitFor is not looked at; if its 30 s run out, this comparison fails.
    QCOMPARE(answered.load(), kClients * kEach);
    QVERIFY(sends > 0);
    QSet<QByteArray> payloads;
    for (const TWindowMessage& m : got)
        payloads.insert(m.Payload);
    QCOMPARE(got.size(), kClients * kEach);
    // 60 messages with 60 different payloads mean that none was lost and none was handled twice.
    QCOMPARE(payloads.size(), kClients * kEach);
}

void TestWmTransport::foreignUserIsClosedUnanswered() {
    // The bare rule can be tested without root; the real connection below cannot.
    QVERIFY(PeerUidAllowed(::geteuid()));
    QVERIFY(!PeerUidAllowed(::geteuid() + 1));
    if (::geteuid() != 0)
        QSKIP("a connection from another user needs root to set up");
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    RecordingWindow w(QStringLiteral("Trust"), QStringLiteral("Me"));
    // Let the other user reach the socket at all; the window must still refuse.
    const QByteArray parent = QFile::encodeName(env.Dir());
    const QByteArray folder = QFile::encodeName(env.CopyDataDir());
    const QByteArray sock = QFile::encodeName(w.Window.SocketPath());
    // The window already exists at this point, since a folder with mode 0711 would be refused when
    // creating one. Mode 0711 lets the other user pass through by name, and connecting needs write
    // permission on the socket.
    QCOMPARE(::chmod(parent.constData(), 0711), 0);
    QCOMPARE(::chmod(folder.constData(), 0711), 0);
    QCOMPARE(::chmod(sock.constData(), 0666), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after giving up root the process may no longer change it.
        // The child always leaves through _exit, so it runs no destructors that would remove the
        // parent's window file.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(10);
        const int fd = RawConnect(QFile::decodeName(sock));
        if (fd < 0)
            ::_exit(11);
        RawWriteAll(fd, LinkMessage(1, 0, QByteArray("evil")));
        bool eof = false;
        const QByteArray reply = RawReadUntilClosed(fd, 8000, false, &eof);
        ::_exit(eof && reply.isEmpty() ? 0 : 12);
    }
    int status = -1;
    // The window lives in this process and can refuse the connection only while events run, so the
    // child is polled with WNOHANG instead of being waited for in a blocking call. The modes are
    // restored before the first check that could return.
    const bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 15000);
    ::chmod(folder.constData(), 0700);
    ::chmod(sock.constData(), 0600);
    ::chmod(parent.constData(), 0700);
    QVERIFY(ended);
    QVERIFY(WIFEXITED(status));
    // The exit code tells what went wrong: 10 for changing the user, 11 for connecting, 12 for an
    // answer or a connection left open.
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(w.Got.size(), 0);
}

// The windows need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestWmTransport)
#include "tst_wm_transport.moc"
