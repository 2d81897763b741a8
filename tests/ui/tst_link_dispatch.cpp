// The main window on the message link: the announcement when it is shown,
// the partner's say before it closes, and the WM_COPYDATA handler, driven
// directly and by the partner console running as a real process.

#include "platform/copybridge/CopyBridge.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"
#include "support/WindowParts.h"
#include "ui/widgets/LogMemo.h"
#include "ui/widgets/PosEdit.h"

#include <QFrame>
#include <QRegularExpression>
#include <QTabBar>
#include <QToolBar>
#include <QtEndian>
#include <QtTest>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace blx;
using namespace blx::test;

namespace {

// Sets cbData from the payload itself, so the declared size and the bytes agree in every message
// built here. Messages whose sizes disagree are covered by garbageLeavesTheWindowWorking, over the
// raw socket.
TCopyDataStruct Cds(std::uint32_t dw, const QByteArray& payload) {
    TCopyDataStruct c;
    c.dwData = dw;
    c.cbData = static_cast<std::uint32_t>(payload.size());
    c.payload = payload;
    return c;
}

// The tag ends at its first zero byte because it comes in as a C string; line breaks pass through,
// which the "T\nU" row relies on.
QByteArray Record(const char* tag, int i, float f, double d) {
    TSampleRecord r;
    r.s = QByteArray(tag);
    r.i = i;
    r.f = f;
    r.d = d;
    return r.Encode();
}

// Matches a leading bracketed stamp plus one blank, so "[12:00:00] *** Receiver Active" is left as
// "*** Receiver Active". The anchor keeps later brackets in the same line untouched.
const QRegularExpression kStamp(QStringLiteral("^\\[[^\\]]+\\] "));

} // namespace

// Qt Test runs each private slot as a test and pairs a slot with the rows of the slot named like
// it plus "_data". The TestEnv is shared by all tests, while each test or row builds its own
// window, so lock state and log lines do not carry over.
class TestLinkDispatch : public QObject {
    Q_OBJECT
    TestEnv env;

    // The window is returned unshown. Tests that need the announcement call show() themselves; the
    // others start without it in the log.
    std::unique_ptr<TfrmBlendex> NewWindow() {
        TBlendexOptions o;
        o.ConfigPath = env.ConfigPath();
        return std::make_unique<TfrmBlendex>(o);
    }
    // Returns what was logged after the caller counted the lines; the result is empty if nothing
    // was added. Take the count immediately before the action under test.
    QStringList NewLines(TfrmBlendex& w, int before) { return w.WMLogMemo->Lines().mid(before); }

private slots:
    void windowRegistersWhileItExists();
    void announcement_data();
    void announcement();
    void closeQuery_data();
    void closeQuery();
    void handlerLogLines_data();
    void handlerLogLines();
    void lockCommands_data();
    void lockCommands();
    void partnerConsoleDrivesTheWindow();
    void garbageLeavesTheWindowWorking();
};

void TestLinkDispatch::windowRegistersWhileItExists() {
    // Kept outside the inner scope so that the handle can still be looked up once its window is
    // gone.
    TWindowHandle handle = 0;
    {
        auto w = NewWindow();
        handle = w->Handle();
        QVERIFY(handle > 0);
        QCOMPARE(FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex")), handle);
    }
    // The unique_ptr has destroyed the window by now, so neither the class and title lookup nor
    // the old handle may lead anywhere.
    QCOMPARE(FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex")), 0);
    QVERIFY(WindowSocketPath(handle).isEmpty());
}

// A partner that refuses and a partner that is absent produce the same log line; only an
// acknowledgement counts as active.
void TestLinkDispatch::announcement_data() {
    QTest::addColumn<QString>("partnerMode"); // none, ack, refuse
    QTest::addColumn<QString>("line");
    QTest::newRow("partner listening") << "ack"
                                       << "*** Receiver Active";
    QTest::newRow("partner refuses") << "refuse"
                                     << "*** Receiver not Active";
    QTest::newRow("no partner") << "none"
                                << "*** Receiver not Active";
}

// The partner has to be listening before show(), since showing the window is what sends the
// announcement.
void TestLinkDispatch::announcement() {
    QFETCH(QString, partnerMode);
    QFETCH(QString, line);
    PartnerProcess partner;
    if (partnerMode != QLatin1String("none"))
        QVERIFY(partner.Listen(partnerMode == QLatin1String("refuse")
                                   ? QStringList{QStringLiteral("--refuse")}
                                   : QStringList{}));
    auto w = NewWindow();
    w->show();
    // Read straight after show() with no waiting, so the announcement's outcome must be in the log
    // by the time show() returns.
    const QStringList lines = w->WMLogMemo->Lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(kStamp), qPrintable(lines[0]));
    // remove() edits in place, hence the copy of the const list's entry.
    QCOMPARE(QString(lines[0]).remove(kStamp), line);
    if (partnerMode != QLatin1String("none")) {
        // The partner is a separate process and its report can lag behind show(), so wait before
        // indexing. A refusing partner is expected to report the message too.
        QVERIFY(partner.WaitReceived(1));
        const QJsonObject got = partner.Received()[0];
        QCOMPARE(got.value(QStringLiteral("text")).toString(), QStringLiteral("WM_OPENED"));
        QCOMPARE(got.value(QStringLiteral("from")).toInt(), w->Handle());
    }
    // Shown again later: no second announcement.
    w->hide();
    w->show();
    QCOMPARE(w->WMLogMemo->Lines().size(), 1);
}

// An acknowledgement vetoes the close. Refusal or silence lets the window go, so a missing partner
// cannot keep it open.
void TestLinkDispatch::closeQuery_data() {
    QTest::addColumn<QString>("partnerMode");
    QTest::addColumn<bool>("closes");
    QTest::newRow("partner acknowledges") << "ack" << false;
    QTest::newRow("partner refuses") << "refuse" << true;
    QTest::newRow("no partner") << "none" << true;
}

void TestLinkDispatch::closeQuery() {
    QFETCH(QString, partnerMode);
    QFETCH(bool, closes);
    PartnerProcess partner;
    if (partnerMode != QLatin1String("none"))
        QVERIFY(partner.Listen(partnerMode == QLatin1String("refuse")
                                   ? QStringList{QStringLiteral("--refuse")}
                                   : QStringList{}));
    auto w = NewWindow();
    w->show();
    const int linesAfterShow = w->WMLogMemo->Lines().size();
    // close() returns false when the window rejects the close event. The unique_ptr still owns the
    // window after a successful close, so its visibility and log can be read below.
    QCOMPARE(w->close(), closes);
    QCOMPARE(w->isVisible(), !closes);
    if (!closes) {
        // Every attempt asks again, and the window stays.
        QCOMPARE(w->close(), false);
        QVERIFY(w->isVisible());
        // One WM_OPENED from show() plus one WM_CLOSED for each of the two close attempts makes
        // three; index 0 is the announcement.
        QVERIFY(partner.WaitReceived(3));
        const QList<QJsonObject> got = partner.Received();
        QCOMPARE(got.size(), 3);
        QCOMPARE(got[1].value(QStringLiteral("text")).toString(), QStringLiteral("WM_CLOSED"));
        QCOMPARE(got[2].value(QStringLiteral("text")).toString(), QStringLiteral("WM_CLOSED"));
    } else if (partnerMode == QLatin1String("refuse")) {
        QVERIFY(partner.WaitReceived(2));
        QCOMPARE(partner.Received()[1].value(QStringLiteral("text")).toString(),
                 QStringLiteral("WM_CLOSED"));
    }
    // The close query logs nothing.
    QCOMPARE(w->WMLogMemo->Lines().size(), linesAfterShow);
}

// The expected lists leave out the "WM_CopyData from" line, which the test checks separately
// because every kind logs it, even the ones that log nothing else.
void TestLinkDispatch::handlerLogLines_data() {
    QTest::addColumn<quint32>("dwData");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("expected"); // a line ending in " at " is followed by the time
    // The same moment is held as an OLE number for the payload and as text for the log, so the
    // record row also checks that the conversion to a double and back keeps the second.
    const double d = DateTimeToOle(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    const QString dText = DateTimeToStr(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    QTest::newRow("text") << 0u << EncodeString(QStringLiteral("hello"))
                          << QStringList{"Received string \"hello\" at "};
    // "%1" would be swallowed by a later argument substitution and the tags and entity by rich
    // text rendering; the text must come out unchanged.
    QTest::newRow("markup stays plain") << 0u << EncodeString(QStringLiteral("<b>%1</b> &amp;"))
                                        << QStringList{"Received string \"<b>%1</b> &amp;\" at "};
    // Control characters are shown as their visible symbols: CR as U+240D, LF as U+240A, tab as
    // U+2409. A received text therefore cannot begin a log line of its own that looks like a
    // genuine status line.
    QTest::newRow("line break stays on the line")
        << 0u << EncodeString(QStringLiteral("a\r\n[x] *** Receiver Active\tb"))
        << QStringList{"Received string \"a\u240D\u240A[x] *** Receiver Active\u2409b\" at "};
    QTest::newRow("record tag with a line break")
        << 2u << Record("T\nU", 1, 0, 0)
        << QStringList{"Received record at ", "sampleRecord.s = T\u240AU", "sampleRecord.i = 1",
                       "sampleRecord.f = 0.00",
                       "sampleRecord.d = " + DateTimeToStr(OleToDateTime(0.0))};
    // Six bytes are no complete image, yet the line is logged all the same. The explicit length
    // belongs to the array, not to a terminator.
    QTest::newRow("image") << 1u << QByteArray("\x89PNG\r\n", 6)
                           << QStringList{"Received image at "};
    QTest::newRow("record") << 2u << Record("WM_SOMETHING", -7, 12.5f, d)
                            << QStringList{"Received record at ", "sampleRecord.s = WM_SOMETHING",
                                           "sampleRecord.i = -7", "sampleRecord.f = 12.50",
                                           "sampleRecord.d = " + dText};
    // A length byte of 2 and "OK", then nothing. Fields beyond the end of the payload read as
    // zero, and the date becomes the one for OLE value 0.0.
    QTest::newRow("short record") << 2u << QByteArray("\x02OK", 3)
                                  << QStringList{"Received record at ", "sampleRecord.s = OK",
                                                 "sampleRecord.i = 0", "sampleRecord.f = 0.00",
                                                 "sampleRecord.d = " +
                                                     DateTimeToStr(OleToDateTime(0.0))};
    QTest::newRow("integer") << 3u << EncodeInteger(-123)
                             << QStringList{"Received Integer -123 at "};
    // Two bytes are not read as a partial number, which would be 513 in little-endian order; the
    // value falls back to 0.
    QTest::newRow("integer of wrong size")
        << 3u << QByteArray("\x01\x02", 2) << QStringList{"Received Integer 0 at "};
    QTest::newRow("float") << 4u << EncodeFloat(2.75f) << QStringList{"Received Float 2.75 at "};
    QTest::newRow("boolean") << 5u << EncodeBoolean(true) << QStringList{"Received Boolean 1 at "};
    QTest::newRow("boolean false")
        << 5u << EncodeBoolean(false) << QStringList{"Received Boolean 0 at "};
    QTest::newRow("kind 6") << 6u << QByteArray("x") << QStringList{};
    QTest::newRow("kind 7") << 7u << EncodeString(QStringLiteral("WM_LOCK")) << QStringList{};
    QTest::newRow("kind 255") << 255u << QByteArray() << QStringList{};
    // Only the low byte selects the kind: 256 is 0x100, giving 0 (text), and 0x1203 gives 3
    // (integer).
    QTest::newRow("dwData 256 is text")
        << 256u << EncodeString(QStringLiteral("hi")) << QStringList{"Received string \"hi\" at "};
    QTest::newRow("dwData 0x1203 is integer")
        << 0x1203u << EncodeInteger(9) << QStringList{"Received Integer 9 at "};
}

void TestLinkDispatch::handlerLogLines() {
    QFETCH(quint32, dwData);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, expected);
    auto w = NewWindow();
    const int before = w->WMLogMemo->Lines().size();
    // The handler answers with the window's own handle whatever the kind or the state of the
    // payload. 4242 is just a sender number to find again in the first log line.
    QCOMPARE(w->Link().WMCopyData(4242, Cds(dwData, payload)), w->Handle());
    const QStringList lines = NewLines(*w, before);
    // The extra one is the sender line. A mismatch leaves the test here, which keeps the lines[k +
    // 1] accesses below in range.
    QCOMPARE(lines.size(), expected.size() + 1);
    QCOMPARE(lines[0], QStringLiteral("WM_CopyData from: 4242"));
    for (int k = 0; k < expected.size(); ++k) {
        // Such lines end in the current time, so only the part before it can be compared exactly.
        if (expected[k].endsWith(QLatin1String(" at "))) {
            QVERIFY2(lines[k + 1].startsWith(expected[k]), qPrintable(lines[k + 1]));
            // The time is the log's date-time text, and it is now.
            const QString when = lines[k + 1].mid(expected[k].size());
            QVERIFY2(!when.isEmpty() && !when.contains(QLatin1Char('"')), qPrintable(when));
        } else {
            QCOMPARE(lines[k + 1], expected[k]);
        }
    }
    // No row is a valid lock command, including the one that carries WM_LOCK under kind 7, so the
    // panel must still be usable.
    QVERIFY(w->Panel1->isEnabled());
}

// Each row is a sequence sent in order to one window; enabledAfter is the state after the last
// message.
void TestLinkDispatch::lockCommands_data() {
    QTest::addColumn<QList<QPair<quint32, QByteArray>>>("messages");
    QTest::addColumn<bool>("enabledAfter");
    using M = QList<QPair<quint32, QByteArray>>;
    const QByteArray lock = EncodeString(QStringLiteral("WM_LOCK"));
    const QByteArray unlock = EncodeString(QStringLiteral("WM_UNLOCK"));
    QTest::newRow("lock") << M{{0, lock}} << false;
    // Locking sets a state and does not toggle it, so a repeat changes nothing.
    QTest::newRow("lock twice") << M{{0, lock}, {0, lock}} << false;
    QTest::newRow("lock then unlock") << M{{0, lock}, {0, unlock}} << true;
    QTest::newRow("unlock while unlocked") << M{{0, unlock}} << true;
    // The command must match exactly: this row and the next show that case matters and that a
    // trailing blank is not trimmed.
    QTest::newRow("lower case") << M{{0, EncodeString(QStringLiteral("wm_lock"))}} << true;
    QTest::newRow("with a blank") << M{{0, EncodeString(QStringLiteral("WM_LOCK "))}} << true;
    QTest::newRow("record tagged WM_LOCK") << M{{2, Record("WM_LOCK", 0, 0, 0)}} << true;
    // Only text messages carry commands. A record with the right tag neither locks nor unlocks.
    QTest::newRow("locked, unlock as record")
        << M{{0, lock}, {2, Record("WM_UNLOCK", 0, 0, 0)}} << false;
    QTest::newRow("kind 7 carrying WM_LOCK") << M{{7, lock}} << true;
    QTest::newRow("dwData 256 carrying WM_LOCK") << M{{256, lock}} << false;
    // Dropping the last two bytes removes the terminating zero unit; the text is still recognised
    // as the command.
    QTest::newRow("without zero unit") << M{{0, lock.left(lock.size() - 2)}} << false;
}

void TestLinkDispatch::lockCommands() {
    using M = QList<QPair<quint32, QByteArray>>;
    // The alias is needed because the comma inside the QPair type would split the macro's
    // arguments.
    QFETCH(M, messages);
    QFETCH(bool, enabledAfter);
    auto w = NewWindow();
    for (const auto& m : messages)
        QCOMPARE(w->Link().WMCopyData(1, Cds(m.first, m.second)), w->Handle());
    QCOMPARE(w->Panel1->isEnabled(), enabledAfter);
    QCOMPARE(w->sgMfcBeds->isEnabled(), enabledAfter);
    for (TPosEdit* field : {w->edtDilutorInput, w->edtBedFlushD, w->edtBedFlushF, w->edtAlarmBand,
                            w->edtTransitionTime})
        QCOMPARE(field->isEnabled(), enabledAfter);
    // The tool bar, the tabs and the logs are never locked.
    QVERIFY(w->ToolBar1->isEnabled());
    QVERIFY(w->TabSet1->isEnabled());
    QVERIFY(w->WMLogMemo->isEnabled());
}

void TestLinkDispatch::partnerConsoleDrivesTheWindow() {
    auto w = NewWindow();
    w->show();
    const QString handle = QString::number(w->Handle());
    // Each call starts a fresh console process. A failed run returns an empty string, which makes
    // the caller's comparison fail.
    auto run = [&](const QStringList& args) {
        PartnerProcess p;
        if (!p.Run(args))
            return QString();
        return p.Output();
    };

    QCOMPARE(run({QStringLiteral("send-text"), QStringLiteral("WM_LOCK")}).trimmed(),
             QStringLiteral("sent text \"WM_LOCK\" -> result ") + handle);
    QVERIFY(!w->Panel1->isEnabled());

    int before = w->WMLogMemo->Lines().size();
    QVERIFY(run({QStringLiteral("send-record"), QStringLiteral("WM_UNLOCK"), QStringLiteral("3"),
                 QStringLiteral("1.5")})
                .contains(QStringLiteral("result ") + handle));
    QStringList lines = NewLines(*w, before);
    // Sender line, "Received record" line and four fields. The lines at index 1 and 5 carry
    // date-time text and are not compared.
    QCOMPARE(lines.size(), 6);
    QVERIFY(lines[0].startsWith(QLatin1String("WM_CopyData from: ")));
    QCOMPARE(lines[2], QStringLiteral("sampleRecord.s = WM_UNLOCK"));
    QCOMPARE(lines[3], QStringLiteral("sampleRecord.i = 3"));
    QCOMPARE(lines[4], QStringLiteral("sampleRecord.f = 1.50"));
    QVERIFY(!w->Panel1->isEnabled()); // a record is not a command

    // The encoded text travels as hex because send-raw takes its payload on the command line. Sent
    // with dwData 256 it still counts as text, so it unlocks the panel.
    const QString unlockHex =
        QString::fromLatin1(EncodeString(QStringLiteral("WM_UNLOCK")).toHex());
    QVERIFY(run({QStringLiteral("--json"), QStringLiteral("send-raw"), QStringLiteral("256"),
                 unlockHex})
                .contains(QStringLiteral("\"result\":") + handle));
    QVERIFY(w->Panel1->isEnabled());

    before = w->WMLogMemo->Lines().size();
    // Run without the helper because the exit code is needed as well. An unhandled kind is still
    // answered, so the console ends with 0, and the log gains the sender line alone.
    PartnerProcess seven;
    QVERIFY(seven.Run({QStringLiteral("send-raw"), QStringLiteral("7"), QStringLiteral("0102")}));
    QCOMPARE(seven.ExitCode(), 0);
    lines = NewLines(*w, before);
    QCOMPARE(lines.size(), 1);
    QVERIFY(
        lines[0].contains(QRegularExpression(QStringLiteral("^WM_CopyData from: [1-9][0-9]*$"))));
}

void TestLinkDispatch::garbageLeavesTheWindowWorking() {
    auto w = NewWindow();
    const QString path = WindowSocketPath(w->Handle());
    QVERIFY(!path.isEmpty());
    // A header cut off after two bytes, a header announcing 2147483647 bytes with none following,
    // and one announcing 50 bytes with only five sent.
    const QList<QByteArray> garbage{QByteArray("\x4A\x00", 2), LinkHeader(0x4A, 1, 0, 0x7FFFFFFF),
                                    LinkHeader(0x4A, 1, 0, 50) + "short"};
    for (const QByteArray& g : garbage) {
        const int fd = RawConnect(path);
        QVERIFY(fd >= 0);
        // The write side is shut down next, so the window sees the end of the input while the test
        // can still read a reply.
        QVERIFY(RawWriteAll(fd, g));
        ::shutdown(fd, SHUT_WR);
        bool eof = false;
        // No reply may come, and eof shows that the emptiness is due to the window closing the
        // connection.
        QCOMPARE(RawReadUntilClosed(fd, 8000, true, &eof), QByteArray());
        QVERIFY(eof);
        ::close(fd);
    }
    // The window was never shown, so there is no announcement either. Zero lines means that none
    // of the garbage reached the handler, which would have logged a sender line.
    QCOMPARE(w->WMLogMemo->Lines().size(), 0);
    // A proper message afterwards is answered with the window's handle.
    const int fd = RawConnect(path);
    QVERIFY(RawWriteAll(fd, LinkMessage(9, 0, EncodeString(QStringLiteral("WM_LOCK")))));
    bool eof = false;
    const QByteArray answer = RawReadUntilClosed(fd, 8000, true, &eof);
    ::close(fd);
    // The answer is a four-byte little-endian integer; the size has to be checked before the
    // conversion reads four bytes from the buffer.
    QCOMPARE(answer.size(), 4);
    QCOMPARE(qFromLittleEndian<qint32>(answer.constData()), w->Handle());
    QVERIFY(!w->Panel1->isEnabled());
}

// Creates the QApplication that the widgets need and runs the slots. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestLinkDispatch)
#include "tst_link_dispatch.moc"
