// blendex-partner: a console stand-in for the partner program. It registers a
// window of class "TPagesDlg" with caption "Online", prints every message that
// reaches it, answers with its handle (or 0 with --refuse), and sends texts,
// records and the other kinds to the Blendex window. See docs/message-link.md and
// docs/integrator-guide.md.

#include "platform/copybridge/CopyBridge.h"
#include "platform/core/SignalWatcher.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace blx;

namespace {

// Settings that main fills from the command line before the window exists. Refuse can still change
// later, through the interactive command "refuse", and OnMessage reads it afresh for each message.
struct TOptions {
    bool Json = false;
    bool Refuse = false;
    bool LetClose = false;
    QString OwnClass = QStringLiteral("TPagesDlg");
    QString OwnCaption = QStringLiteral("Online");
    QString ToClass = QStringLiteral("TfrmBlendex");
    QString ToCaption = QStringLiteral("Blendex");
    int Count = 0; // listen: stop after this many messages; 0 = never
};

// Shared by the print helpers, the window callback and the interactive mode, so a change takes
// effect from the next message or line on.
TOptions gOpt;
// Counts the messages that reached OnMessage, whatever their number or kind, and is compared there
// with gOpt.Count.
int gReceived = 0;

// Writes by length rather than as a C string, so a null character inside the text does not cut the
// line short. The flush makes each line visible at once to a script reading through a pipe, where
// stdout would otherwise be buffered.
void PrintLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The compact form has no line breaks of its own, which is what keeps the promise of one JSON
// object per line.
void PrintJson(const QJsonObject& o) {
    PrintLine(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

void PrintInfo(const QString& text) {
    if (gOpt.Json)
        PrintJson(
            {{QStringLiteral("event"), QStringLiteral("info")}, {QStringLiteral("message"), text}});
    else
        PrintLine(text);
}

// With --json, errors join the other events on standard output, so a script has a single stream to
// parse. Without it they go to standard error, apart from the messages.
void PrintError(const QString& text) {
    if (gOpt.Json)
        PrintJson({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), text}});
    else
        std::fprintf(stderr, "blendex-partner: %s\n", qPrintable(text));
}

QString Quoted(const QString& s) {
    QString out = s;
    // Backslashes must be doubled before the quotes are escaped. In the other order the backslash
    // added for a quote would itself be doubled: a"b has to become a\"b, not a\\"b.
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""));
    // Line breaks are written as escapes so that a text of several lines still prints as one line.
    out.replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Gives the date twice: "d" is the raw OLE number as it travelled, "dText" the same moment in ISO
// form for reading.
QJsonObject RecordJson(const TSampleRecord& r) {
    return {{QStringLiteral("s"), r.Tag()},
            {QStringLiteral("i"), r.i},
            {QStringLiteral("f"), static_cast<double>(r.f)},
            {QStringLiteral("d"), r.d},
            {QStringLiteral("dText"), OleToDateTime(r.d).toString(Qt::ISODate)}};
}

// Prints one arrived message and returns the answer.
std::int32_t OnMessage(TWmWindow* self, const TWindowMessage& m) {
    const TCopyDataStruct cds = TCopyDataStruct::FromMessage(m);
    // Only the low byte selects the kind, so a dwData of 0x0103 is handled as kind 3. The JSON
    // output still carries the full value under "dwData".
    const unsigned kind = m.DwData & 0xFF;
    // The handle serves as the positive answer; PrintResult and the exit status in main likewise
    // count only a result above 0 as taken.
    std::int32_t answer = gOpt.Refuse ? 0 : self->Handle();
    // Taking "WM_CLOSED" keeps Blendex open; not taking it lets it close.
    if (gOpt.LetClose && m.Msg == WM_COPYDATA && kind == cdkString &&
        HandleCopyDataString(cds) == QLatin1String("WM_CLOSED"))
        answer = 0;
    // These fields are there for any message. The switch below adds the decoded content for
    // WM_COPYDATA alone, building the JSON object and the readable line side by side so that
    // either can be printed at the end.
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("received")},
                  {QStringLiteral("msg"), static_cast<qint64>(m.Msg)},
                  {QStringLiteral("from"), m.WParam},
                  {QStringLiteral("dwData"), static_cast<qint64>(m.DwData)},
                  {QStringLiteral("size"), static_cast<qint64>(m.Payload.size())},
                  {QStringLiteral("answer"), answer}};
    // Used as it stands for messages other than WM_COPYDATA. The number is padded to four hex
    // digits, so 0x10 prints as 0x0010.
    QString human = QStringLiteral("received msg 0x%1").arg(m.Msg, 4, 16, QLatin1Char('0'));
    if (m.Msg == WM_COPYDATA) {
        o.insert(QStringLiteral("kind"), static_cast<int>(kind));
        human = QStringLiteral("received from %1 kind %2").arg(m.WParam).arg(kind);
        switch (kind) {
        case cdkString: {
            const QString text = HandleCopyDataString(cds);
            o.insert(QStringLiteral("text"), text);
            human += QStringLiteral(" text ") + Quoted(text);
            break;
        }
        // Picture bytes are not printed; in JSON the general "size" field already tells their
        // number.
        case cdkImage:
            human += QStringLiteral(" image of %1 bytes").arg(m.Payload.size());
            break;
        case cdkRecord: {
            TSampleRecord r;
            HandleCopyDataRecord(&r, cds);
            o.insert(QStringLiteral("record"), RecordJson(r));
            human += QStringLiteral(" record s=%1 i=%2 f=%3 d=%4 (%5)")
                         .arg(Quoted(r.Tag()))
                         .arg(r.i)
                         .arg(static_cast<double>(r.f))
                         .arg(r.d, 0, 'f', 6)
                         .arg(OleToDateTime(r.d).toString(Qt::ISODate));
            break;
        }
        case cdkInteger:
            o.insert(QStringLiteral("value"), HandleCopyDataInteger(cds));
            human += QStringLiteral(" integer %1").arg(HandleCopyDataInteger(cds));
            break;
        case cdkFloat:
            o.insert(QStringLiteral("value"), static_cast<double>(HandleCopyDataFloat(cds)));
            human += QStringLiteral(" float %1").arg(static_cast<double>(HandleCopyDataFloat(cds)));
            break;
        case cdkBoolean:
            o.insert(QStringLiteral("value"), HandleCopyDataBoolean(cds));
            human += QStringLiteral(" boolean %1").arg(HandleCopyDataBoolean(cds) ? 1 : 0);
            break;
        // A kind not listed above is reported by its size alone and still gets the normal answer,
        // which makes send-raw style messages visible too.
        default:
            human += QStringLiteral(" (%1 bytes)").arg(m.Payload.size());
            break;
        }
    }
    if (gOpt.Json)
        PrintJson(o);
    else
        PrintLine(human + QStringLiteral(" -> answered %1").arg(answer));
    // The limit is checked whatever command is running. Quitting is posted to the event loop
    // instead of being done here, so this function first returns its answer to the sender. With
    // --count 1 the first message makes gReceived 1, and the loop ends after that message is
    // answered.
    ++gReceived;
    if (gOpt.Count > 0 && gReceived >= gOpt.Count)
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return answer;
}

// Marks 0 and negative results as "(not taken)" in the readable form; JSON gets the bare number
// and leaves the judgement to its reader.
void PrintResult(const QString& what, std::int32_t result) {
    if (gOpt.Json)
        PrintJson({{QStringLiteral("event"), QStringLiteral("result")},
                   {QStringLiteral("sent"), what},
                   {QStringLiteral("result"), result}});
    else
        PrintLine(QStringLiteral("sent %1 -> result %2%3")
                      .arg(what)
                      .arg(result)
                      .arg(result > 0 ? QString() : QStringLiteral(" (not taken)")));
}

// Writes *v only when the whole text is a decimal number that fits, so after a failure the
// caller's value is unchanged.
bool ParseInt(const QString& s, std::int32_t* v) {
    bool ok = false;
    const int n = s.toInt(&ok);
    if (ok)
        *v = n;
    return ok;
}

// Follows the same rule as ParseInt. QString::toFloat reads the C locale, so the decimal separator
// is a dot whatever the system's language: "1.5" is accepted, "1,5" is not.
bool ParseFloat(const QString& s, float* v) {
    bool ok = false;
    const float x = s.toFloat(&ok);
    if (ok)
        *v = x;
    return ok;
}

// One send command (CLI or interactive). Returns the result, or -1 for a
// malformed command (already reported).
std::int32_t RunSend(const QStringList& args) {
    if (args.isEmpty())
        return -1;
    const QString cmd = args[0];
    // Lets a branch report its usage and leave in one statement. The -1 it returns is what main
    // turns into exit status 1.
    auto bad = [&](const QString& usage) {
        PrintError(QStringLiteral("usage: %1").arg(usage));
        return -1;
    };
    std::int32_t result = 0;
    QString what;
    if (cmd == QLatin1String("text")) {
        if (args.size() < 2)
            return bad(QStringLiteral("text TEXT"));
        // Words given as separate arguments are joined by single spaces, so send-text a b sends "a
        // b". Spacing inside one quoted argument is kept.
        const QString text = args.mid(1).join(QLatin1Char(' '));
        what = QStringLiteral("text ") + Quoted(text);
        result = SendString(text);
    } else if (cmd == QLatin1String("record")) {
        TSampleRecord r;
        // The size test has to come first: it stops the evaluation before args[2] and args[3] are
        // read from a list that is too short.
        if (args.size() != 4 || !ParseInt(args[2], &r.i) || !ParseFloat(args[3], &r.f))
            return bad(QStringLiteral("record TAG I F"));
        r.SetTag(args[1]);
        r.d = DateTimeToOle(QDateTime::currentDateTime());
        // Shows the tag read back from the record rather than the argument, so the output tells
        // what the record holds.
        what = QStringLiteral("record ") + Quoted(r.Tag());
        result = SendRecord(r);
    } else if (cmd == QLatin1String("int")) {
        std::int32_t v = 0;
        if (args.size() != 2 || !ParseInt(args[1], &v))
            return bad(QStringLiteral("int N"));
        what = QStringLiteral("integer %1").arg(v);
        result = SendInteger(v);
    } else if (cmd == QLatin1String("float")) {
        float v = 0;
        if (args.size() != 2 || !ParseFloat(args[1], &v))
            return bad(QStringLiteral("float X"));
        what = QStringLiteral("float %1").arg(static_cast<double>(v));
        result = SendFloat(v);
    } else if (cmd == QLatin1String("bool")) {
        if (args.size() != 2 || (args[1] != QLatin1String("0") && args[1] != QLatin1String("1")))
            return bad(QStringLiteral("bool 0|1"));
        what = QStringLiteral("boolean ") + args[1];
        result = SendBoolean(args[1] == QLatin1String("1"));
    } else if (cmd == QLatin1String("image")) {
        if (args.size() != 2)
            return bad(QStringLiteral("image FILE"));
        QFile f(args[1]);
        if (!f.open(QIODevice::ReadOnly)) {
            PrintError(QStringLiteral("cannot read %1").arg(args[1]));
            return -1;
        }
        const QByteArray bytes = f.readAll();
        what = QStringLiteral("image of %1 bytes").arg(bytes.size());
        result = SendImage(bytes);
    } else if (cmd == QLatin1String("raw")) {
        bool ok = false;
        // Base 0 takes the base from the prefix: 16, 0x10 and 020 all give 16. With no argument ok
        // stays false, and the check below prints the usage.
        const uint dw = args.size() >= 2 ? args[1].toUInt(&ok, 0) : 0;
        const QByteArray hex = args.size() >= 3 ? args[2].toLatin1() : QByteArray();
        const QByteArray payload = QByteArray::fromHex(hex);
        // fromHex skips characters that are not hex digits instead of failing, so the payload is
        // turned back into hex and compared. "12zz" yields the one byte 0x12, which reads back as
        // "12" and is refused. Lowering the case lets "AB" pass, since toHex writes small letters.
        if (!ok || args.size() > 3 || hex.size() % 2 != 0 || payload.toHex() != hex.toLower())
            return bad(QStringLiteral("raw DWDATA [HEXPAYLOAD]"));
        what = QStringLiteral("raw dwData %1 with %2 bytes").arg(dw).arg(payload.size());
        result = SendCopyData(dw, payload);
    } else {
        PrintError(QStringLiteral("unknown command %1").arg(cmd));
        return -1;
    }
    PrintResult(what, result);
    return result;
}

void PrintUsage() {
    std::fputs("usage: blendex-partner [options] COMMAND [ARGS]\n"
               "\n"
               "Commands:\n"
               "  listen                 print every message received until SIGINT/SIGTERM\n"
               "  send-text TEXT         send a text (kind 0)\n"
               "  send-record TAG I F    send a 272-byte record (kind 2), d = now\n"
               "  send-int N             send an integer (kind 3)\n"
               "  send-float X           send a float (kind 4)\n"
               "  send-bool 0|1          send a boolean (kind 5)\n"
               "  send-image FILE        send a picture file's bytes (kind 1)\n"
               "  send-raw DWDATA [HEX]  send any dwData with a payload given in hex\n"
               "  interactive            read commands from standard input (type help)\n"
               "\n"
               "Options:\n"
               "  --json                 one JSON object per line\n"
               "  --refuse               answer 0 to every message (lets Blendex close)\n"
               "  --let-close            answer 0 to the text WM_CLOSED only (lets Blendex close)\n"
               "  --count N              listen: stop after N messages\n"
               "  --class NAME           own window class (default TPagesDlg)\n"
               "  --caption TEXT         own window caption (default Online)\n"
               "  --to-class NAME        target window class (default TfrmBlendex)\n"
               "  --to-caption TEXT      target window caption (default Blendex)\n"
               "\n"
               "A send prints the messages received while it waits, then its result.\n"
               "Exit status of a send: 0 when the receiver took it, 2 when not, 1 on bad use.\n",
               stdout);
}

// Interactive mode: reads command lines from standard input.
class TInteractive : public QObject {
public:
    TInteractive() {
        // Standard input is watched by the event loop instead of being read in a blocking loop, so
        // the window can go on receiving and answering messages while no command is typed.
        FNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadInput(); });
        Prompt();
    }

private:
    void Prompt() {
        // A prompt would only disturb JSON output or a script feeding commands through a pipe, so
        // it appears just on a terminal.
        if (!gOpt.Json && ::isatty(STDIN_FILENO)) {
            std::fputs("> ", stdout);
            std::fflush(stdout);
        }
    }
    // One call handles one read, which may bring part of a line or several lines. Complete lines
    // are run in order and the remainder waits in FBuf: "int 5\nint" runs "int 5" and keeps "int".
    void ReadInput() {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        // 0 means end of input and a negative value a read error; both end the program. The
        // notifier is switched off because a descriptor at its end stays readable and would keep
        // firing until the loop stops.
        if (n <= 0) {
            FNotifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        FBuf.append(buf, static_cast<qsizetype>(n));
        qsizetype nl;
        while ((nl = FBuf.indexOf('\n')) >= 0) {
            // Decoding only whole lines keeps a UTF-8 character intact when two reads split it.
            // Trimming also removes the carriage return of a CRLF line end.
            const QString line = QString::fromUtf8(FBuf.left(nl)).trimmed();
            FBuf.remove(0, nl + 1);
            if (!Execute(line)) {
                FNotifier->setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            Prompt();
        }
    }
    // Returns false only for quit and exit. A malformed or refused command still returns true, so
    // a mistake does not end the session.
    bool Execute(const QString& line) {
        if (line.isEmpty())
            return true;
        QStringList args = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString cmd = args[0];
        if (cmd == QLatin1String("quit") || cmd == QLatin1String("exit"))
            return false;
        if (cmd == QLatin1String("help")) {
            PrintInfo(QStringLiteral("text TEXT | record TAG I F | int N | float X | bool 0|1 | "
                                     "image FILE | raw DWDATA [HEX]\n"
                                     "refuse on|off | help | quit"));
        } else if (cmd == QLatin1String("refuse")) {
            // Any word other than "on", or none at all, switches refusing off; value(1) gives an
            // empty string when the argument is absent.
            gOpt.Refuse = args.value(1) == QLatin1String("on");
            PrintInfo(gOpt.Refuse ? QStringLiteral("answering 0")
                                  : QStringLiteral("answering with the handle"));
        } else if (cmd == QLatin1String("text")) {
            // Keep the text's own spacing.
            QString text = line.mid(4).trimmed();
            // Passed as one element, so the join in RunSend has nothing to rejoin and inner spaces
            // survive: "text a  b" keeps both spaces. The word "text" alone sends an empty text.
            RunSend({QStringLiteral("text"), text});
        } else {
            RunSend(args);
        }
        return true;
    }

    QSocketNotifier* FNotifier = nullptr;
    // Bytes read but not yet closed by a newline, kept undecoded between calls of ReadInput.
    QByteArray FBuf;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QStringList positional;
    for (int k = 0; k < args.size(); ++k) {
        const QString& a = args[k];
        // Takes the following argument as an option's value and moves k past it. When there is
        // none it returns false, so the option's branch does not match and the option ends up
        // reported as incomplete below.
        auto next = [&](QString* out) {
            if (k + 1 >= args.size())
                return false;
            *out = args[++k];
            return true;
        };
        QString v;
        if (a == QLatin1String("--json")) {
            gOpt.Json = true;
        } else if (a == QLatin1String("--refuse")) {
            gOpt.Refuse = true;
        } else if (a == QLatin1String("--let-close")) {
            gOpt.LetClose = true;
        } else if (a == QLatin1String("--count") && next(&v)) {
            gOpt.Count = v.toInt();
        } else if (a == QLatin1String("--class") && next(&v)) {
            gOpt.OwnClass = v;
        } else if (a == QLatin1String("--caption") && next(&v)) {
            gOpt.OwnCaption = v;
        } else if (a == QLatin1String("--to-class") && next(&v)) {
            gOpt.ToClass = v;
        } else if (a == QLatin1String("--to-caption") && next(&v)) {
            gOpt.ToCaption = v;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            PrintUsage();
            return 0;
        } else if (a.startsWith(QLatin1String("--")) && positional.isEmpty()) {
            PrintError(QStringLiteral("unknown or incomplete option %1").arg(a));
            return 1;
        } else {
            // Once a command is present, a word with leading dashes that matches no option above
            // becomes an argument, so send-text --hello sends "--hello". A single dash is accepted
            // anywhere, which lets send-int -5 work.
            positional.append(a);
        }
    }
    if (positional.isEmpty()) {
        PrintUsage();
        return 1;
    }

    // Declared before it is assigned because the callback captures the variable by reference: it
    // looks up the pointer when a message arrives, not while the window is still being
    // constructed.
    TWmWindow* window = nullptr;
    window = new TWmWindow(
        gOpt.OwnClass, gOpt.OwnCaption,
        [&window](const TWindowMessage& m) { return OnMessage(window, m); }, &app);
    if (!window->IsValid()) {
        PrintError(window->ErrorString());
        return 1;
    }
    // Must precede any send: the Send functions take only the content, so the own handle and the
    // target's class and caption are set here once.
    InitLibrary(window->Handle(), gOpt.ToClass, gOpt.ToCaption);
    TSignalWatcher signalWatcher([](int) { QCoreApplication::quit(); });

    const QString cmd = positional[0];
    if (cmd == QLatin1String("listen") || cmd == QLatin1String("interactive")) {
        // Printed only after the window proved valid, so a script can wait for this line before it
        // starts sending.
        if (gOpt.Json)
            PrintJson({{QStringLiteral("event"), QStringLiteral("ready")},
                       {QStringLiteral("handle"), window->Handle()},
                       {QStringLiteral("class"), gOpt.OwnClass},
                       {QStringLiteral("caption"), gOpt.OwnCaption}});
        else
            PrintLine(QStringLiteral("window %1 (%2, %3) ready")
                          .arg(window->Handle())
                          .arg(gOpt.OwnClass, gOpt.OwnCaption));
        // Declared outside the if so that the input reader lives through app.exec(); for listen it
        // stays empty and standard input is left alone.
        std::unique_ptr<TInteractive> interactive;
        if (cmd == QLatin1String("interactive"))
            interactive = std::make_unique<TInteractive>();
        const int rc = app.exec();
        delete window; // unregisters before the program ends
        return rc;
    }
    if (cmd.startsWith(QLatin1String("send-"))) {
        QStringList sendArgs = positional;
        // Cutting the five characters of "send-" turns send-text into text, so the command line
        // and the interactive mode share RunSend and its command names.
        sendArgs[0] = cmd.mid(5);
        const std::int32_t result = RunSend(sendArgs);
        delete window;
        // Maps the result to the exit status: -1 from a malformed command gives 1, a positive
        // answer gives 0, and an answer of 0 gives 2.
        return result < 0 ? 1 : (result > 0 ? 0 : 2);
    }
    PrintError(QStringLiteral("unknown command %1").arg(cmd));
    return 1;
}
