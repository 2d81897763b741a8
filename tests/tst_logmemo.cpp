// The log view: its ring of lines and their colours, line breaks, following
// the end, repaints gathered however fast lines come, and selection and copy.

#include "support/TestMain.h"
#include "ui/widgets/LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScrollBar>

using namespace blx;

// Drives a TLogMemo through its own calls and through real mouse, key and paint events, and
// compares what it stores with what it shows. Stored lines can be read back at once, while the
// view catches up in a gathered flush, which some tests force with Flush and one awaits through
// OnFlushed. The data-driven tests use a memo that is not shown; tests of scrolling, painting or
// clicking show it first and wait for exposure, because page size and row positions need a
// laid-out viewport.
class TestLogMemo : public QObject {
    Q_OBJECT
private slots:
    void ringKeepsNewestLines_data();
    void ringKeepsNewestLines();
    void lineBreaksStartLines_data();
    void lineBreaksStartLines();
    void viewFollowsEndOrStays();
    void repaintsAreGathered();
    void longLineOnlyStored();
    void selectionAndCopy();
    void hiddenSelection();

private:
    static QColor ColorOf(int i) {
        // Every third line red, every third blue, the rest the default.
        return i % 3 == 0 ? QColor(255, 0, 0) : i % 3 == 1 ? QColor() : QColor(Qt::blue);
    }
};

void TestLogMemo::ringKeepsNewestLines_data() {
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("appended");
    QTest::newRow("empty") << 5 << 0;
    QTest::newRow("below the limit") << 5 << 4;
    QTest::newRow("at the limit") << 5 << 5;
    QTest::newRow("one beyond") << 5 << 6;
    QTest::newRow("wrapped twice and a bit") << 5 << 13;
    QTest::newRow("one line kept") << 1 << 7;
    QTest::newRow("999 after 1000") << 999 << 1000;
    QTest::newRow("1000 after 5001") << 1000 << 5001;
}

void TestLogMemo::ringKeepsNewestLines() {
    QFETCH(int, maxLines);
    QFETCH(int, appended);
    TLogMemo memo(maxLines);
    for (int i = 0; i < appended; ++i) {
        // Set before each AddLine, because a line takes the colour in force when it is added and
        // keeps it when the colour changes later.
        memo.SetTextColor(ColorOf(i));
        memo.AddLine(QStringLiteral("line %1").arg(i));
    }
    const int kept = std::min(maxLines, appended);
    QCOMPARE(memo.MaxLines(), maxLines);
    QCOMPARE(memo.LineCount(), kept);
    QStringList expected;
    for (int i = appended - kept; i < appended; ++i)
        expected << QStringLiteral("line %1").arg(i);
    QCOMPARE(memo.Lines(), expected);
    const QColor text = memo.palette().color(QPalette::Text);
    for (int k = 0; k < kept; ++k) {
        const int i = appended - kept + k;
        QCOMPARE(memo.Line(k), expected[k]);
        // An invalid colour is not handed back as such: the line reports the palette's text
        // colour.
        QCOMPARE(memo.LineColor(k), ColorOf(i).isValid() ? ColorOf(i) : text);
    }
    // Indexes run from 0 to kept - 1. One past the end and -1 both read as an empty string, and
    // the colour there is invalid, which tells a missing line from one in the default colour.
    QCOMPARE(memo.Line(kept), QString());
    QCOMPARE(memo.Line(-1), QString());
    QVERIFY(!memo.LineColor(kept).isValid());
}

void TestLogMemo::lineBreaksStartLines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    // A break at the end opens one more, empty line; CR LF counts as one break only in that order.
    QTest::newRow("CR LF at the end") << "abc\r\n" << QStringList{"abc", ""};
    QTest::newRow("LF inside") << "a\nb" << QStringList{"a", "b"};
    QTest::newRow("CR inside") << "a\rb" << QStringList{"a", "b"};
    QTest::newRow("empty line between") << "a\r\n\r\nb" << QStringList{"a", "", "b"};
    QTest::newRow("LF then CR is two breaks") << "a\n\rb" << QStringList{"a", "", "b"};
    QTest::newRow("only a break") << "\n" << QStringList{"", ""};
    QTest::newRow("empty text") << "" << QStringList{""};
    QTest::newRow("no break") << "plain <b>text</b>" << QStringList{"plain <b>text</b>"};
}

void TestLogMemo::lineBreaksStartLines() {
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    // Three is the largest number of lines a row yields, so the ring drops none of them.
    TLogMemo memo(3);
    memo.SetTextColor(QColor(255, 0, 0));
    memo.AddLine(text);
    QCOMPARE(memo.Lines(), lines);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(memo.LineColor(i), QColor(255, 0, 0));
}

void TestLogMemo::viewFollowsEndOrStays() {
    TLogMemo memo(100);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    for (int i = 0; i < 50; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    QVERIFY(memo.AtEnd());
    QScrollBar* bar = memo.verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // The vertical bar counts in lines, not pixels: its maximum is the first line of the last full
    // page.
    QCOMPARE(bar->maximum(), memo.LineCount() - bar->pageStep());
    QCOMPARE(memo.FirstVisibleLine() + bar->pageStep(), memo.LineCount());

    // Scrolled back, the view stays on its lines while the oldest go.
    bar->setValue(15);
    QCOMPARE(memo.Line(memo.FirstVisibleLine()), QStringLiteral("line 15"));
    for (int i = 50; i < 110; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    QVERIFY(!memo.AtEnd());
    QCOMPARE(memo.Line(memo.FirstVisibleLine()), QStringLiteral("line 15"));

    // Back at the end, it follows again; a wide last line leaves the view at
    // the start of the lines.
    memo.ScrollToEnd();
    memo.AddLine(QString(400, QLatin1Char('x')));
    QVERIFY(memo.AtEnd());
    QCOMPARE(memo.Line(memo.FirstVisibleLine() + bar->pageStep() - 1),
             QString(400, QLatin1Char('x')));
    QVERIFY(memo.horizontalScrollBar()->maximum() > 0);
    QCOMPARE(memo.horizontalScrollBar()->value(), 0);
}

void TestLogMemo::repaintsAreGathered() {
    TLogMemo memo(999);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    // The first paint may come after exposure; counting from before it would charge it to the
    // lines added below.
    QTRY_VERIFY(memo.PaintCount() > 0);
    int flushed = 0;
    memo.OnFlushed = [&] { ++flushed; };
    const int painted = memo.PaintCount();
    // The loop does not return to the event loop, so no gathered flush and no paint event can be
    // delivered before it ends.
    for (int i = 0; i < 10000; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    // Nothing is drawn while the lines come; the view catches up once.
    QCOMPARE(memo.PaintCount(), painted);
    QTRY_COMPARE(flushed, 1);
    QTRY_VERIFY(memo.PaintCount() > painted);
    // One flush may lead to two paints, but not to a number that grows with the lines added.
    QVERIFY2(memo.PaintCount() <= painted + 2,
             qPrintable(QString::number(memo.PaintCount() - painted)));
    QCOMPARE(memo.Line(998), QStringLiteral("line 9999"));
    QCOMPARE(memo.FirstVisibleLine() + memo.verticalScrollBar()->pageStep(), 999);

    // A hidden view only stores its lines.
    memo.hide();
    const int hiddenPaints = memo.PaintCount();
    memo.AddLine(QStringLiteral("hidden"));
    // Long enough for a flush to have come due, had the hidden view scheduled one.
    QTest::qWait(3 * TLogMemo::kFlushIntervalMs);
    QCOMPARE(flushed, 1);
    QCOMPARE(memo.PaintCount(), hiddenPaints);
    QCOMPARE(memo.Line(998), QStringLiteral("hidden"));
    memo.show();
    // No event loop runs in between: show() itself has to bring the view up to date before it
    // returns.
    QCOMPARE(flushed, 2);
    QVERIFY(memo.AtEnd());
}

void TestLogMemo::longLineOnlyStored() {
    TLogMemo memo(10);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    const QString huge(2'000'000, QLatin1Char('W'));
    memo.AddLine(huge);
    memo.AddLine(QStringLiteral("short"));
    // What is kept of it is its beginning and how much was left out.
    QCOMPARE(memo.Line(0), TLogMemo::BoundedLine(huge));
    // The count in the tail is the full length less kMaxLineLength, so the part kept in front of
    // it is measured without the tail.
    QVERIFY(memo.Line(0).endsWith(
        QStringLiteral("... (%1 more characters)").arg(huge.size() - TLogMemo::kMaxLineLength)));
    memo.Flush();
    // Its width is estimated from its length: far wider than the view.
    QVERIFY(memo.horizontalScrollBar()->maximum() > 10'000);
    // Painting at the far right exercises the largest horizontal offset the estimated width
    // allows.
    memo.horizontalScrollBar()->setValue(memo.horizontalScrollBar()->maximum());
    QVERIFY(!memo.grab().isNull());
    // Once it is gone, the range shrinks back to what is left.
    for (int i = 0; i < 10; ++i)
        memo.AddLine(QStringLiteral("short %1").arg(i));
    // The ten short lines fill the whole ring, so the long one is gone; the flush makes the range
    // follow without waiting for the event loop.
    memo.Flush();
    QCOMPARE(memo.horizontalScrollBar()->maximum(), 0);
}

void TestLogMemo::selectionAndCopy() {
    TLogMemo memo(5);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    for (int i = 0; i < 5; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    memo.Flush();
    QCOMPARE(memo.SelectionStart(), -1);
    QCOMPARE(memo.SelectedText(), QString());

    // Click a line, shift-click another: the lines between them.
    const int lh = memo.fontMetrics().lineSpacing();
    auto rowY = [&](int row) { return TLogMemo::kMargin + row * lh + lh / 2; };
    QWidget* vp = memo.viewport();
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(20, rowY(3)));
    QCOMPARE(memo.SelectionStart(), 3);
    QCOMPARE(memo.SelectionEnd(), 3);
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, QPoint(20, rowY(1)));
    QCOMPARE(memo.SelectionStart(), 1);
    QCOMPARE(memo.SelectionEnd(), 3);
    QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("line 1\nline 2\nline 3"));

    // Dragging selects from where the button went down.
    QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(20, rowY(0)));
    // A move has no button of its own, so the first button argument is NoButton; the second
    // reports the left one as held, which makes the move a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(20, rowY(2)), vp->mapToGlobal(QPointF(20, rowY(2))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(20, rowY(2)));
    QCOMPARE(memo.SelectedText(), QStringLiteral("line 0\nline 1\nline 2"));

    // The selection stays on its lines while older ones go, and ends with them.
    memo.AddLine(QStringLiteral("line 5"));
    QCOMPARE(memo.SelectionStart(), 0);
    QCOMPARE(memo.SelectedText(), QStringLiteral("line 1\nline 2"));
    // One text with a break adds two lines and pushes out the last two selected ones, leaving no
    // selection.
    memo.AddLine(QStringLiteral("line 6\nline 7"));
    QCOMPARE(memo.SelectionStart(), -1);
    QCOMPARE(memo.SelectedText(), QString());

    QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("line 3\nline 4\nline 5\nline 6\nline 7"));
}

void TestLogMemo::hiddenSelection() {
    QWidget window;
    auto* memo = new TLogMemo(5, &window);
    memo->setGeometry(0, 0, 300, 200);
    auto* other = new QLineEdit(&window);
    other->setGeometry(0, 210, 300, 20);
    memo->AddLine(QStringLiteral("selected"));
    memo->SelectAll();
    window.show();
    QApplication::setActiveWindow(&window);
    // Focus is only given within the active window, so the focus checks below depend on this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    other->setFocus(Qt::OtherFocusReason);
    QVERIFY(!memo->hasFocus());
    const QColor base = memo->palette().color(QPalette::Base);
    // Samples a pixel five from the right edge, at mid-height of the first line. The short text
    // does not reach it, so it shows either the plain background or the selection bar. grab()
    // paints at once, so no flush is awaited.
    auto middleOfLine = [&] {
        const QImage image = memo->viewport()->grab().toImage();
        return QColor(image.pixel(image.width() - 5,
                                  TLogMemo::kMargin + memo->fontMetrics().lineSpacing() / 2));
    };
    QCOMPARE(middleOfLine(), base);
    memo->SetHideSelection(false);
    QVERIFY(middleOfLine() != base);
    memo->SetHideSelection(true);
    QCOMPARE(middleOfLine(), base);
    // Hiding is still switched on; focus alone brings the bar back.
    memo->setFocus(Qt::OtherFocusReason);
    QVERIFY(memo->hasFocus());
    QVERIFY(middleOfLine() != base);
}

BLX_TEST_MAIN(TestLogMemo)
#include "tst_logmemo.moc"
