/*
 * Plays the partner from a single Qt event loop: its window answers Blendex's messages while a
 * single-shot timer sends commands, requests and malformed data to the Blendex window. Act draws
 * one action, carries it out and arms the timer again at its end. The counters need no lock, since
 * the window, the timers and the input notifier are all served by this one loop. Report prints
 * them when standard input closes. The window must exist before the ready line is printed, because
 * the parent waits for that line.
 */
#include "Partner.h"

#include "ConfigCheck.h"
#include "platform/copybridge/CopyBridge.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace blx::longrun {

namespace {

struct TPartner {
    // The random choices all come from this one generator, so adding or moving a draw changes what
    // follows it for a given seed.
    std::mt19937_64 Rng;
    int MeanMs = 20;
    QString ConfigPath;
    TWmWindow* Own = nullptr;
    bool Stopping = false;
    // Counts attempts. Taken and NotTaken cover only sends that return a result; raw connections
    // have none, so the two can add up to less than the total sent.
    QMap<QString, long> Sent; // by what was sent
    long Taken = 0;           // synchronous sends Blendex answered
    long NotTaken = 0;
    // The first copy-data sends that got no answer: what, and after how long.
    QStringList Unanswered;
    // Act restarts it before each action, so the time kept in Unanswered runs from the start of
    // the action that failed.
    QElapsedTimer SendClock;
    bool BlendexUp = false;
    QMap<QString, long> Received; // records and texts from Blendex, by tag
    long ConfigReads = 0;
    long ConfigBad = 0;
    QString FirstConfigProblem;
    // Connections held open on purpose, closed at their time by Reaper.
    struct THeld {
        int Fd;
        qint64 Until;
    };
    std::vector<THeld> Held;
    QTimer Next;   // the next action
    QTimer Reaper; // closes held connections

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng); }
    QByteArray RandomBytes(int n) {
        QByteArray b(n, '\0');
        for (char& c : b)
            c = static_cast<char>(Uniform(0, 255));
        return b;
    }

    // Counts what Blendex sends and answers with the own window's handle, whatever the message
    // was. Own is null until PartnerChildMain has built the window, so a message that came earlier
    // would get 0.
    std::int32_t OnMessage(const TWindowMessage& m) {
        if (m.Msg == WM_COPYDATA) {
            const TCopyDataStruct cds = TCopyDataStruct::FromMessage(m);
            // Only the low byte selects the kind: 0x0102 is handled as kind 2.
            const unsigned kind = m.DwData & 0xFF;
            if (kind == cdkRecord) {
                TSampleRecord r;
                HandleCopyDataRecord(&r, cds);
                ++Received[r.Tag()];
                // Alarms are counted twice, in total and by number: one with i = 7 raises both
                // WM_COMALARM and WM_COMALARM#7. The parent compares the total with the alarms it
                // saw in the program.
                if (r.Tag() == QLatin1String("WM_COMALARM"))
                    ++Received[QStringLiteral("WM_COMALARM#%1").arg(r.i)];
            } else if (kind == cdkString) {
                ++Received[HandleCopyDataString(cds)];
            } else {
                ++Received[QStringLiteral("kind%1").arg(kind)];
            }
        }
        return Own ? Own->Handle() : 0;
    }

    // A raw connection to the Blendex window that says something broken.
    void SendRaw(const QByteArray& bytes, int holdMs) {
        // The window is looked up for each connection. When it is gone nothing is sent, though the
        // caller has already counted the attempt.
        const TWindowHandle to =
            FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
        const QString path = to ? WindowSocketPath(to) : QString();
        if (path.isEmpty())
            return;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        // The size test must come first: the copy after it runs only when the path fits with room
        // for the terminating zero, which the zeroed structure supplies.
        if (p.size() >= static_cast<qsizetype>(sizeof a.sun_path) ||
            (std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(p.size())),
             ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
            ::close(fd);
            return;
        }
        // Blendex may close a broken connection before the bytes are written; without MSG_NOSIGNAL
        // the resulting SIGPIPE would end this process.
        if (!bytes.isEmpty())
            (void)!::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
        if (holdMs <= 0) {
            ::close(fd);
            return;
        }
        // From here Held owns the descriptor, and Reap closes it once the time has passed or at
        // shutdown.
        Held.push_back({fd, QDateTime::currentMSecsSinceEpoch() + holdMs});
    }

    void Reap(bool all) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Erasing moves the next entry into place k, so k advances only past an entry that is
        // kept.
        for (std::size_t k = 0; k < Held.size();) {
            if (all || Held[k].Until <= now) {
                ::close(Held[k].Fd);
                Held.erase(Held.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
    }

    static QByteArray Header(std::uint32_t msg, std::int32_t wParam, std::uint32_t dwData,
                             std::uint32_t cbData) {
        // Four 32-bit fields, low byte first, at offsets 0, 4, 8 and 12. A cbData of 272 is 0x110
        // and is written as the bytes 10 01 00 00.
        QByteArray h(16, '\0');
        auto put = [&](int at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k)
                h[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
        };
        put(0, msg);
        put(4, static_cast<std::uint32_t>(wParam));
        put(8, dwData);
        put(12, cbData);
        return h;
    }

    // The send runs while the arguments are evaluated, so it is over before Sent goes up. Garbage
    // raises Sent first and then calls Answered directly.
    void Count(const char* what, std::int32_t result) {
        ++Sent[QString::fromLatin1(what)];
        Answered(what, result);
    }

    void Answered(const char* what, std::int32_t result) {
        (result > 0 ? Taken : NotTaken)++;
        // Only the first five are kept, which bounds the report line. A WM_LOCK that got no answer
        // after 1200 ms is stored as WM_LOCK@1200ms.
        if (result <= 0 && Unanswered.size() < 5)
            Unanswered
                << QStringLiteral("%1@%2ms").arg(QLatin1String(what)).arg(SendClock.elapsed());
    }

    void Command() {
        static const char* const kCommands[] = {"WM_SBFV", "WM_SBFF", "WM_SBFR", "WM_SBFP"};
        TSampleRecord r;
        const char* tag = kCommands[Uniform(0, 3)];
        r.SetTag(QString::fromLatin1(tag));
        // Eight of ten draws give a number from 1 to 12. The others come from -5 to 70, which
        // tries numbers outside that range but can also fall inside it.
        r.i = Uniform(0, 9) < 8 ? Uniform(1, 12) : Uniform(-5, 70);
        r.f = static_cast<float>(Uniform(0, 5000));
        r.d = DateTimeToOle(QDateTime::currentDateTime());
        Count(tag, SendRecord(r));
    }

    void Garbage() {
        const std::int32_t own = Own->Handle();
        switch (Uniform(0, 9)) {
        case 0: { // any kind code, any payload
            ++Sent[QStringLiteral("garbage:kind")];
            Answered("garbage:kind",
                     SendCopyData(static_cast<std::uint32_t>(Uniform(0, 0x7FFFFFFF)),
                                  RandomBytes(Uniform(0, 600))));
            break;
        }
        case 1: { // a record of random bytes and length, tags included
            QByteArray b = RandomBytes(Uniform(0, 400));
            // The prefix is the byte 7 and the seven characters of WM_SBFV, so about half of the
            // longer buffers carry a real tag before random fields. The size test keeps the
            // replacement within the buffer.
            if (b.size() > 8 && Uniform(0, 1))
                b.replace(0, 8, QByteArray("\x07WM_SBFV", 8));
            ++Sent[QStringLiteral("garbage:record")];
            Answered("garbage:record", SendCopyData(cdkRecord, b));
            break;
        }
        case 2: { // text of random UTF-16 units: controls, lone surrogates
            ++Sent[QStringLiteral("garbage:text")];
            Answered("garbage:text", SendCopyData(cdkString, RandomBytes(Uniform(0, 300))));
            break;
        }
        case 3: // a header cut short
            ++Sent[QStringLiteral("garbage:short-header")];
            // The header has 16 bytes, so at most 15 of them always leave it incomplete; with 0
            // the connection opens and closes without a byte.
            SendRaw(Header(WM_COPYDATA, own, cdkRecord, 272).left(Uniform(0, 15)), 0);
            break;
        case 4: // a length above the limit
            ++Sent[QStringLiteral("garbage:oversize")];
            // No payload follows, so the announced length is all the receiver has to go by.
            SendRaw(Header(WM_COPYDATA, own, cdkRecord, kMaxCopyDataSize + 1 + Uniform(0, 1000)),
                    0);
            break;
        case 5: // a payload that ends early
            ++Sent[QStringLiteral("garbage:cut-payload")];
            // The header promises 272 bytes and at most 271 follow before the connection closes.
            SendRaw(Header(WM_COPYDATA, own, cdkRecord, 272) + RandomBytes(Uniform(0, 271)), 0);
            break;
        case 6: // bytes without any form
            ++Sent[QStringLiteral("garbage:noise")];
            SendRaw(RandomBytes(Uniform(1, 64)), 0);
            break;
        case 7: // a connection that says little and stays open a while
            // At most four connections are held at once; beyond that the draw does nothing and is
            // not counted. A cut at 16 or more sends the whole header, and then the receiver waits
            // for a payload that does not come.
            if (Held.size() < 4) {
                ++Sent[QStringLiteral("garbage:silent-connection")];
                SendRaw(Header(WM_COPYDATA, own, cdkRecord, 272).left(Uniform(0, 20)),
                        Uniform(100, 6000));
            }
            break;
        case 8: { // another window message than WM_COPYDATA
            ++Sent[QStringLiteral("garbage:other-msg")];
            const std::uint32_t msg =
                static_cast<std::uint32_t>(Uniform(0, 1) ? Uniform(1, 0xFFFF) : WM_USER);
            const TWindowHandle to =
                FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
            // A drawn WM_COPYDATA is replaced by WM_USER + 1 to keep this case to other messages.
            // The result is counted here and not through Answered, so a failure does not appear in
            // Unanswered.
            if (to)
                (SendMessage(own, to, msg == WM_COPYDATA ? WM_USER + 1 : msg, own, 0,
                             RandomBytes(Uniform(0, 16))) > 0
                     ? Taken
                     : NotTaken)++;
            break;
        }
        default: { // a sane header whose wParam and dwData lie
            ++Sent[QStringLiteral("garbage:lying-header")];
            // The length in the header is the true one, so the message arrives complete and only
            // its sender and kind are arbitrary.
            const QByteArray payload = RandomBytes(Uniform(0, 300));
            SendRaw(Header(WM_COPYDATA, Uniform(-100, 100),
                           static_cast<std::uint32_t>(Uniform(0, 255)),
                           static_cast<std::uint32_t>(payload.size())) +
                        payload,
                    0);
            break;
        }
        }
    }

    void ReadConfig() {
        QFile f(ConfigPath);
        if (!f.open(QIODevice::ReadOnly))
            return; // not written yet
        ++ConfigReads;
        // The file is read at a random moment and without a lock, so a state left halfway through
        // a rewrite would be counted as bad.
        const QString problem = CheckConfigText(f.readAll());
        if (!problem.isEmpty()) {
            ++ConfigBad;
            if (FirstConfigProblem.isEmpty())
                FirstConfigProblem = problem;
        }
    }

    void Act() {
        // Returning without arming Next ends the chain of actions for good, while the window goes
        // on answering.
        if (Stopping)
            return;
        // Nothing is sent before the Blendex window is up.
        if (!BlendexUp && !(BlendexUp = FindWindow(QStringLiteral("TfrmBlendex"),
                                                   QStringLiteral("Blendex")) != 0)) {
            // Looks again every 10 ms. Once the window has been found BlendexUp stays true, and it
            // is not checked here again.
            Next.start(10);
            return;
        }
        SendClock.start();
        // Of the 100 values, 0 to 34 send a command, 35 to 44 a data request, 45 to 49 a lock or
        // unlock, 50 to 54 a plain value, 55 to 94 garbage, and 95 to 99 read the configuration.
        const int roll = Uniform(0, 99);
        if (roll < 35) {
            Command();
        } else if (roll < 45) {
            TSampleRecord r;
            r.SetTag(QStringLiteral("WM_GETDATA"));
            r.i = Uniform(0, 9) < 8 ? Uniform(1, 12) : Uniform(-3, 80);
            Count("WM_GETDATA", SendRecord(r));
        } else if (roll < 50) {
            const bool lock = Uniform(0, 1);
            Count(lock ? "WM_LOCK" : "WM_UNLOCK",
                  SendString(QLatin1String(lock ? "WM_LOCK" : "WM_UNLOCK")));
        } else if (roll < 55) {
            switch (Uniform(0, 2)) {
            case 0:
                Count("integer", SendInteger(Uniform(INT32_MIN, INT32_MAX)));
                break;
            case 1:
                Count("float", SendFloat(static_cast<float>(Uniform(-100000, 100000)) / 7.0f));
                break;
            default:
                Count("boolean", SendBoolean(Uniform(0, 1)));
                break;
            }
        } else if (roll < 95) {
            Garbage();
        } else {
            ReadConfig();
        }
        // The pause is MeanMs on average: with 20 it lies between 0 and 40 ms. It starts when the
        // action is over, so a slow answer delays the next action.
        Next.start(Uniform(0, 2 * MeanMs));
    }

    void Report() {
        QStringList parts;
        long sent = 0;
        for (auto it = Sent.cbegin(); it != Sent.cend(); ++it) {
            parts << QStringLiteral("sent:%1=%2").arg(it.key()).arg(it.value());
            sent += it.value();
        }
        // The parent splits the report at spaces, so a space inside a tag or text becomes an
        // underscore.
        for (auto it = Received.cbegin(); it != Received.cend(); ++it)
            parts << QStringLiteral("received:%1=%2")
                         .arg(QString(it.key()).replace(QLatin1Char(' '), QLatin1Char('_')))
                         .arg(it.value());
        // The parent looks up "received:WM_COMALARM=" and "config-bad=" by these exact names, so
        // renaming either key would break its final checks.
        parts << QStringLiteral("sent=%1").arg(sent) << QStringLiteral("taken=%1").arg(Taken)
              << QStringLiteral("not-taken=%1").arg(NotTaken)
              << QStringLiteral("config-reads=%1").arg(ConfigReads)
              << QStringLiteral("config-bad=%1").arg(ConfigBad);
        if (!Unanswered.isEmpty())
            parts << QStringLiteral("unanswered=%1").arg(Unanswered.join(QLatin1Char(',')));
        if (!FirstConfigProblem.isEmpty())
            parts << QStringLiteral("config-problem=%1")
                         .arg(QString(FirstConfigProblem)
                                  .replace(QLatin1Char(' '), QLatin1Char('_')));
        std::printf("partner %s\n", qPrintable(parts.join(QLatin1Char(' '))));
        std::fflush(stdout);
    }
};

} // namespace

int PartnerChildMain(const QStringList& args) {
    TPartner p;
    quint64 seed = 1;
    // Stopping one short of the end means that an option in last place, without its value, is
    // ignored. Unknown words such as --partner-child are passed over, and a mean that is not a
    // number becomes 1.
    for (int i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--seed"))
            seed = args[++i].toULongLong();
        else if (args[i] == QLatin1String("--mean-ms"))
            p.MeanMs = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--config"))
            p.ConfigPath = args[++i];
    }
    // p is declared before the window whose callback refers to it, so it is destroyed after the
    // window.
    p.Rng.seed(seed);
    TWmWindow own(QStringLiteral("TPagesDlg"), QStringLiteral("Online"),
                  [&p](const TWindowMessage& m) { return p.OnMessage(m); });
    if (!own.IsValid()) {
        std::fprintf(stderr, "partner: %s\n", qPrintable(own.ErrorString()));
        return 1;
    }
    p.Own = &own;
    InitLibrary(own.Handle(), QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
    // Ready: the parent waits for this line before it shows Blendex.
    std::printf("ready %d\n", own.Handle());
    // Standard output is a pipe here and is buffered in blocks; without the flush the parent would
    // wait for the ready line until its timeout.
    std::fflush(stdout);

    // Standard input closing is the signal to stop sending and report.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // The end comes in two steps: a line stops the sending, and closing the input asks for the
        // report. What Blendex sends in between is still answered and counted.
        if (n > 0) {
            // Any line: stop sending, keep answering Blendex.
            p.Stopping = true;
            return;
        }
        // An input at its end stays readable, so the notifier would keep firing, and could report
        // again, until the loop has quit.
        input.setEnabled(false);
        p.Stopping = true;
        p.Report();
        QCoreApplication::quit();
    });
    p.Next.setSingleShot(true);
    QObject::connect(&p.Next, &QTimer::timeout, [&p] { p.Act(); });
    QObject::connect(&p.Reaper, &QTimer::timeout, [&p] { p.Reap(false); });
    p.Reaper.start(50);
    p.Next.start(0);
    const int rc = QCoreApplication::exec();
    // Closes the connections whose time had not come when the loop ended.
    p.Reap(true);
    return rc;
}

} // namespace blx::longrun
