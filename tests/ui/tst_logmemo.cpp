// The log view: its ring of lines and their colours, line breaks, following
// the end, repaints gathered however fast lines come, and selection and copy.

#include "support/TestMain.h"
#include "ui/widgets/LogMemo.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScrollBar>

using namespace blx;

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
    void screenReaderReadsEveryLine_data();
    void screenReaderReadsEveryLine();
    void screenReaderSelectsLines();
    void newLinesAnnouncedPolitely();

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
        QCOMPARE(memo.LineColor(k), ColorOf(i).isValid() ? ColorOf(i) : text);
    }
    QCOMPARE(memo.Line(kept), QString());
    QCOMPARE(memo.Line(-1), QString());
    QVERIFY(!memo.LineColor(kept).isValid());
}

void TestLogMemo::lineBreaksStartLines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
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
    QTRY_VERIFY(memo.PaintCount() > 0);
    int flushed = 0;
    memo.OnFlushed = [&] { ++flushed; };
    const int painted = memo.PaintCount();
    for (int i = 0; i < 10000; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    // Nothing is drawn while the lines come; the view catches up once.
    QCOMPARE(memo.PaintCount(), painted);
    QTRY_COMPARE(flushed, 1);
    QTRY_VERIFY(memo.PaintCount() > painted);
    QVERIFY2(memo.PaintCount() <= painted + 2,
             qPrintable(QString::number(memo.PaintCount() - painted)));
    QCOMPARE(memo.Line(998), QStringLiteral("line 9999"));
    QCOMPARE(memo.FirstVisibleLine() + memo.verticalScrollBar()->pageStep(), 999);

    // A hidden view only stores its lines.
    memo.hide();
    const int hiddenPaints = memo.PaintCount();
    memo.AddLine(QStringLiteral("hidden"));
    QTest::qWait(3 * TLogMemo::kFlushIntervalMs);
    QCOMPARE(flushed, 1);
    QCOMPARE(memo.PaintCount(), hiddenPaints);
    QCOMPARE(memo.Line(998), QStringLiteral("hidden"));
    memo.show();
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
    QVERIFY(memo.Line(0).endsWith(
        QStringLiteral("... (%1 more characters)").arg(huge.size() - TLogMemo::kMaxLineLength)));
    memo.Flush();
    // Its width is estimated from its length: far wider than the view.
    QVERIFY(memo.horizontalScrollBar()->maximum() > 10'000);
    memo.horizontalScrollBar()->setValue(memo.horizontalScrollBar()->maximum());
    QVERIFY(!memo.grab().isNull());
    // Once it is gone, the range shrinks back to what is left.
    for (int i = 0; i < 10; ++i)
        memo.AddLine(QStringLiteral("short %1").arg(i));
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
    QMouseEvent move(QEvent::MouseMove, QPointF(20, rowY(2)), vp->mapToGlobal(QPointF(20, rowY(2))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(20, rowY(2)));
    QCOMPARE(memo.SelectedText(), QStringLiteral("line 0\nline 1\nline 2"));

    // The selection stays on its lines while older ones go, and ends with them.
    memo.AddLine(QStringLiteral("line 5"));
    QCOMPARE(memo.SelectionStart(), 0);
    QCOMPARE(memo.SelectedText(), QStringLiteral("line 1\nline 2"));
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
    QVERIFY(QTest::qWaitForWindowActive(&window));
    other->setFocus(Qt::OtherFocusReason);
    QVERIFY(!memo->hasFocus());
    const QColor base = memo->palette().color(QPalette::Base);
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
    memo->setFocus(Qt::OtherFocusReason);
    QVERIFY(memo->hasFocus());
    QVERIFY(middleOfLine() != base);
}

namespace {

// The text interface of the memo, as assistive technology reaches it.
QAccessibleTextInterface* TextOf(TLogMemo& memo) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&memo);
    return iface ? iface->textInterface() : nullptr;
}

QString Rgb(const QColor& c) {
    return QStringLiteral(";color:rgb(%1,%2,%3);").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace

void TestLogMemo::screenReaderReadsEveryLine_data() {
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("appended");
    QTest::newRow("empty") << 5 << 0;
    QTest::newRow("one line") << 5 << 1;
    QTest::newRow("below the limit") << 5 << 4;
    QTest::newRow("wrapped twice and a bit") << 5 << 13;
    QTest::newRow("999 after 2500") << 999 << 2500;
}

void TestLogMemo::screenReaderReadsEveryLine() {
    QFETCH(int, maxLines);
    QFETCH(int, appended);
    TLogMemo memo(maxLines);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&memo);
    QVERIFY(iface);
    QAccessibleTextInterface* text = TextOf(memo);
    QVERIFY(text);
    // Read-only multi-line text, as a read-only plain-text editor presents.
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().readOnly);
    QVERIFY(iface->state().multiLine);
    // Lines of different lengths (an empty one too) and colours; some read
    // before the ring wraps, to see that what is read follows the ring.
    for (int i = 0; i < appended; ++i) {
        memo.SetTextColor(ColorOf(i));
        memo.AddLine(i % 7 == 6 ? QString()
                                : QStringLiteral("line %1 ").arg(i).repeated(1 + i % 3));
        if (i == appended / 2)
            QCOMPARE(text->text(0, text->characterCount()), memo.Lines().join(QLatin1Char('\n')));
    }
    const QString all = memo.Lines().join(QLatin1Char('\n'));
    QCOMPARE(text->characterCount(), int(all.size()));
    QCOMPARE(text->text(0, text->characterCount()), all);
    QCOMPARE(iface->text(QAccessible::Value), all);
    // Line by line, as a screen reader walks them: each line's text, and
    // its colour as the text attribute of the whole line.
    int offset = 0;
    for (int i = 0; i < memo.LineCount(); ++i) {
        const QString line = memo.Line(i);
        const int end = offset + int(line.size());
        QCOMPARE(text->text(offset, end), line);
        int start = -1, stop = -1;
        if (!line.isEmpty()) {
            const QString attributes = text->attributes(offset + 1, &start, &stop);
            QVERIFY2(attributes.contains(Rgb(memo.LineColor(i))), qPrintable(attributes));
            QCOMPARE(start, offset);
            QCOMPARE(stop, std::min(end + 1, text->characterCount()));
        }
        int lineStart = -1, lineEnd = -1;
        const QString read =
            text->textAtOffset(offset, QAccessible::LineBoundary, &lineStart, &lineEnd);
        QCOMPARE(lineStart, offset);
        QCOMPARE(read.endsWith(QLatin1Char('\n')) ? read.chopped(1) : read, line);
        offset = end + 1;
    }
    // Outside the text: nothing.
    int start = -1, stop = -1;
    QCOMPARE(text->attributes(text->characterCount(), &start, &stop), QString());
    QCOMPARE(text->text(text->characterCount(), text->characterCount() + 10), QString());
}

void TestLogMemo::screenReaderSelectsLines() {
    TLogMemo memo(10);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    for (int i = 0; i < 5; ++i)
        memo.AddLine(QStringLiteral("line %1").arg(i));
    memo.Flush();
    QAccessibleTextInterface* text = TextOf(memo);
    QVERIFY(text);
    QCOMPARE(text->selectionCount(), 0);
    // "line 1" starts at 7; a selection within lines 1 and 2 selects both.
    text->setSelection(0, 9, 16);
    QCOMPARE(memo.SelectionStart(), 1);
    QCOMPARE(memo.SelectionEnd(), 2);
    QCOMPARE(text->selectionCount(), 1);
    int start = -1, end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(text->text(start, end), QStringLiteral("line 1\nline 2"));
    QCOMPARE(text->cursorPosition(), 14);
    text->removeSelection(0);
    QCOMPARE(memo.SelectionStart(), -1);
    QCOMPARE(text->selectionCount(), 0);
    // The character under a point is the one whose rectangle holds it.
    const QRect r = text->characterRect(9);
    QVERIFY(r.isValid());
    QCOMPARE(text->offsetAtPoint(r.center()), 9);
}

void TestLogMemo::newLinesAnnouncedPolitely() {
    // What assistive technology gets as inserted text (the announcement is
    // also sent through QAccessible when a screen reader listens).
    QList<std::tuple<QObject*, int, QString>> inserted;
    TLogMemo memo(999);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    TLogMemo hidden(999);
    for (TLogMemo* m : {&memo, &hidden})
        connect(m, &TLogMemo::announced, this, [&inserted, m](int position, const QString& text) {
            inserted.append({m, position, text});
        });
    // Lines as fast as they come for 1.6 s: a handful of announcements.
    QElapsedTimer t;
    t.start();
    int n = 0;
    while (t.elapsed() < 1600) {
        for (int k = 0; k < 50; ++k, ++n) {
            memo.AddLine(QStringLiteral("line %1").arg(n));
            hidden.AddLine(QStringLiteral("line %1").arg(n));
        }
        QCoreApplication::processEvents();
    }
    const qint64 took = t.elapsed();
    QTest::qWait(3 * TLogMemo::kAnnounceIntervalMs);
    QVERIFY(n > 1000);
    QVERIFY2(inserted.size() >= 2, qPrintable(QString::number(inserted.size())));
    const qint64 most = took / TLogMemo::kAnnounceIntervalMs + 2;
    QVERIFY2(inserted.size() <= most, qPrintable(QString::number(inserted.size())));
    QAccessibleTextInterface* reader = TextOf(memo);
    QVERIFY(reader);
    for (const auto& [object, position, text] : inserted) {
        QCOMPARE(object, &memo); // a hidden log says nothing
        QVERIFY(text.count(QLatin1Char('\n')) <= TLogMemo::kAnnounceLines);
    }
    // The last one carries the newest lines, where the reader finds them.
    const auto& [object, position, text] = inserted.last();
    QVERIFY2(text.endsWith(QStringLiteral("\nline %1").arg(n - 1)), qPrintable(text.right(40)));
    QCOMPARE(position + int(text.size()), reader->characterCount());
    QCOMPARE(reader->text(position, position + int(text.size())), text);
    // Quiet: no more.
    const qsizetype count = inserted.size();
    QTest::qWait(2 * TLogMemo::kAnnounceIntervalMs);
    QCOMPARE(inserted.size(), count);
}

BLX_TEST_MAIN(TestLogMemo)
#include "tst_logmemo.moc"
