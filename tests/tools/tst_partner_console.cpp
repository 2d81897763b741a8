// blendex-partner as a real process against a stand-in Blendex window in this
// process: what it prints while a send waits, its exit status, and the
// interactive mode.

#include "platform/copybridge/CopyBridge.h"
#include "platform/wm/WmWindow.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"

#include <QTemporaryFile>
#include <QtTest>

using namespace blx;
using namespace blx::test;

// The env member exists before the first slot runs, so the windows made here and the console
// children share one private COPYDATA_DIR. Windows and consoles are locals of each slot. Where
// both share a scope the console is declared last and so destroyed first, while the window it may
// be talking to still exists. This process serves the windows, so waiting for the console has to
// run the event loop, as Run() and WaitFor() do.
class TestPartnerConsole : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void sendPrintsWhatArrivesWhileWaiting();
    void exitStatusTellsWhetherTaken();
    void malformedCommandsAreRejected_data();
    void malformedCommandsAreRejected();
    void interactiveMode();
    void letCloseRefusesOnlyTheClose();
};

// Run() sits in the event loop while the console's request reaches the handler, which sends a
// record back before it returns. The console therefore has to print the received record first and
// its own result second.
void TestPartnerConsole::sendPrintsWhatArrivesWhileWaiting() {
    // The stand-in answers a data request with a record sent back to the
    // console while the console's own send still waits.
    QList<TSampleRecord> requests;
    // The handler needs the window's handle but is created before the window, so it goes through
    // this pointer. It is set below, before the console starts and can send anything.
    TWmWindow* self = nullptr;
    TWmWindow blendex(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                      [&](const TWindowMessage& m) {
                          TSampleRecord r;
                          HandleCopyDataRecord(&r, TCopyDataStruct::FromMessage(m));
                          requests.append(r);
                          TSampleRecord answer;
                          answer.SetTag(QStringLiteral("WM_BDATA"));
                          answer.i = 12;
                          answer.f = 3.5f;
                          const TWindowHandle partner =
                              FindWindow(QStringLiteral("TPagesDlg"), QStringLiteral("Online"));
                          // A nested send: the console must serve its window while its own request
                          // is still unanswered, or neither side would get on.
                          SendMessage(self->Handle(), partner, WM_COPYDATA, self->Handle(),
                                      cdkRecord, answer.Encode());
                          return self->Handle();
                      });
    self = &blendex;

    PartnerProcess console;
    QVERIFY(console.Run({QStringLiteral("--json"), QStringLiteral("send-record"),
                         QStringLiteral("WM_GETDATA"), QStringLiteral("3"), QStringLiteral("0")}));
    QCOMPARE(console.ExitCode(), 0);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].s, QByteArray("WM_GETDATA"));
    QCOMPARE(requests[0].i, 3);
    // OLE dates count days from the end of 1899, so 40000 lies more than 109 years later; a field
    // left at 0 would fail.
    QVERIFY(requests[0].d > 40000); // now, as an OLE date

    const QList<QJsonObject> lines = console.JsonLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].value(QStringLiteral("event")).toString(), QStringLiteral("received"));
    QCOMPARE(lines[0].value(QStringLiteral("from")).toInt(), blendex.Handle());
    const QJsonObject rec = lines[0].value(QStringLiteral("record")).toObject();
    QCOMPARE(rec.value(QStringLiteral("s")).toString(), QStringLiteral("WM_BDATA"));
    QCOMPARE(rec.value(QStringLiteral("i")).toInt(), 12);
    // 3.5 is exact in both float and double, so the comparison is not upset by rounding on the
    // way.
    QCOMPARE(rec.value(QStringLiteral("f")).toDouble(), 3.5);
    QCOMPARE(lines[1].value(QStringLiteral("event")).toString(), QStringLiteral("result"));
    QCOMPARE(lines[1].value(QStringLiteral("result")).toInt(), blendex.Handle());
}

void TestPartnerConsole::exitStatusTellsWhetherTaken() {
    {
        // No Blendex window exists in this block, so nobody can take the text. Status 2 stands for
        // that, apart from the 1 that a malformed command gives. The block ends this console
        // before the window below is created.
        PartnerProcess console;
        QVERIFY(console.Run({QStringLiteral("send-text"), QStringLiteral("anyone?")}));
        QCOMPARE(console.ExitCode(), 2);
        QVERIFY(console.Output().contains(QLatin1String("not taken")));
    }
    QByteArray image;
    TWmWindow blendex(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                      [&](const TWindowMessage& m) {
                          image = m.Payload;
                          // Only a message whose low byte of DwData is cdkImage gets a non-zero
                          // answer, so the exit status of 0 further down also shows that the
                          // picture was sent under the right kind.
                          return (m.DwData & 0xFF) == cdkImage ? 5 : 0;
                      });
    QTemporaryFile png;
    QVERIFY(png.open());
    png.write("\x89PNG\r\n\x1a\n-picture-");
    // Closing flushes the bytes so that the child can read them; the file itself stays until png
    // goes out of scope.
    png.close();
    PartnerProcess console;
    QVERIFY(console.Run({QStringLiteral("send-image"), png.fileName()}));
    QCOMPARE(console.ExitCode(), 0);
    QCOMPARE(image, QByteArray("\x89PNG\r\n\x1a\n-picture-"));
}

void TestPartnerConsole::malformedCommandsAreRejected_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("record without fields") << QStringList{"send-record", "WM_SBFV"};
    QTest::newRow("record with bad integer") << QStringList{"send-record", "WM_SBFV", "x", "1"};
    QTest::newRow("bool 2") << QStringList{"send-bool", "2"};
    // Three digits do not make whole bytes, while the next row has an even count but digits
    // outside hex.
    QTest::newRow("odd hex") << QStringList{"send-raw", "0", "abc"};
    QTest::newRow("not hex") << QStringList{"send-raw", "0", "zz"};
    QTest::newRow("unknown command") << QStringList{"shout"};
    QTest::newRow("missing image") << QStringList{"send-image", "/nonexistent/x.png"};
}

void TestPartnerConsole::malformedCommandsAreRejected() {
    QFETCH(QStringList, args);
    int calls = 0;
    // This window would take whatever came. No calls together with status 1 thus show that the
    // console refused the command itself, and not that it found no window, which would give 2.
    TWmWindow blendex(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                      [&](const TWindowMessage&) {
                          ++calls;
                          return 1;
                      });
    PartnerProcess console;
    QVERIFY(console.Run(args));
    QCOMPARE(console.ExitCode(), 1);
    QCOMPARE(calls, 0);
}

void TestPartnerConsole::interactiveMode() {
    QList<TWindowMessage> got;
    TWmWindow blendex(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                      [&](const TWindowMessage& m) {
                          got.append(m);
                          return 99;
                      });
    PartnerProcess console;
    QVERIFY(console.Start({QStringLiteral("--json"), QStringLiteral("interactive")}));
    // Four commands in one write: text and int reach the window, bogus gives an error, and refuse
    // changes how the console answers. Both spaces after text are dropped, as the comparison with
    // "WM_LOCK now" below expects.
    console.Process().write("text  WM_LOCK now\nint 7\nbogus\nrefuse on\n");
    QVERIFY(WaitFor([&] { return got.size() == 2; }, 10000));
    const TWindowHandle consoleWindow =
        FindWindow(QStringLiteral("TPagesDlg"), QStringLiteral("Online"));
    QVERIFY(consoleWindow != 0);
    // The console's answer follows "refuse on".
    QVERIFY(WaitFor([&] { return console.Output().contains(QLatin1String("answering 0")); }, 5000));
    // Two messages in got only prove that the first two commands were carried out. Sending before
    // "answering 0" was printed could overtake "refuse on" and get another answer.
    QCOMPARE(SendMessage(blendex.Handle(), consoleWindow, WM_COPYDATA, blendex.Handle(), 0,
                         EncodeString(QStringLiteral("x"))),
             0);
    console.Process().write("quit\n");
    // The loop keeps running while the console shuts down; its exit code means something only
    // after that.
    QVERIFY(WaitFor([&] { return console.Process().state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(console.ExitCode(), 0);

    QCOMPARE(HandleCopyDataString(TCopyDataStruct::FromMessage(got[0])),
             QStringLiteral("WM_LOCK now"));
    QCOMPARE(HandleCopyDataInteger(TCopyDataStruct::FromMessage(got[1])), 7);
    int results = 0, errors = 0, received = 0;
    for (const QJsonObject& o : console.JsonLines()) {
        const QString ev = o.value(QStringLiteral("event")).toString();
        if (ev == QLatin1String("received")) {
            ++received;
            QCOMPARE(o.value(QStringLiteral("text")).toString(), QStringLiteral("x"));
            QCOMPARE(o.value(QStringLiteral("answer")).toInt(), 0);
        }
        if (ev == QLatin1String("result")) {
            ++results;
            QCOMPARE(o.value(QStringLiteral("result")).toInt(), 99);
        }
        errors += ev == QLatin1String("error");
    }
    // The two results belong to text and int, the error to bogus, and the one received message is
    // the "x" sent from here, which is reported although it was refused.
    QCOMPARE(results, 2);
    QCOMPARE(errors, 1);
    QCOMPARE(received, 1);
    // The window is gone once the console ends.
    QCOMPARE(FindWindow(QStringLiteral("TPagesDlg"), QStringLiteral("Online")), 0);
}

// --let-close takes every message (Blendex sees a partner) except the
// question whether Blendex may close.
void TestPartnerConsole::letCloseRefusesOnlyTheClose() {
    // This window only lends its handle as the sender; its own answer plays no part in the checks.
    TWmWindow blendex(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                      [](const TWindowMessage&) { return 0; });
    PartnerProcess console;
    QVERIFY(console.Listen({QStringLiteral("--let-close")}));
    const auto send = [&](const QString& text) {
        return SendMessage(blendex.Handle(), console.Handle(), WM_COPYDATA, blendex.Handle(),
                           cdkString, EncodeString(text));
    };
    QCOMPARE(send(QStringLiteral("WM_OPENED")), console.Handle());
    QCOMPARE(send(QStringLiteral("WM_CLOSED")), 0);
    // The close question is matched as a whole text: one that merely begins with WM_CLOSED is
    // taken like the others.
    QCOMPARE(send(QStringLiteral("WM_CLOSED later")), console.Handle());
    // The refused message is reported too, so three sends make three received objects.
    QVERIFY(console.WaitReceived(3));
}

// Creates a QCoreApplication, so no display is needed, yet there is still an event loop for
// WaitFor() and an application folder for BinDir().
QTEST_GUILESS_MAIN(TestPartnerConsole)
#include "tst_partner_console.moc"
