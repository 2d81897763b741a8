// The string grid: number accessors and their errors, display formats, the
// cost of a cell update, progress bars, images, colours, editors, the
// validation hook, the check-list editor and check boxes.

#include "support/TestEnv.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/EditLink.h"
#include "ui/widgets/ImageList.h"

#include <QApplication>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

using namespace blx;

namespace {

// Restores the default locale when a test ends, also on failure.
struct LocaleGuard {
    // A default-constructed QLocale copies the current default. Members are initialised before the
    // constructor body runs, so this holds the old locale by the time the new one is set.
    QLocale Saved;
    explicit LocaleGuard(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleGuard() { QLocale::setDefault(Saved); }
};

} // namespace

// Runs each test against a fresh grid that init() builds and shows. The hooks installed there
// record their calls in the F members, and the tests drive the grid with real mouse and key
// events, then compare cell text, focus, pixels and those records.
class TstGrid : public QObject {
    Q_OBJECT
    std::unique_ptr<TAdvStringGrid> FGrid;
    // The grid only gets a pointer to this link, so it lives in the test object and is shared by
    // all tests; cleanup() destroys the grid while the link still exists.
    TCheckEditLink FLink;
    QStringList FValidated; // "col,row:value" per validation call
    bool FRefuse = false;   // answer of the validation hook
    int FPropCalls = 0;

    TAdvStringGrid* G() { return FGrid.get(); }
    // Takes the column first, like the grid's own accessors, and swaps the two for the Qt model,
    // which wants the row first.
    QModelIndex Idx(int col, int row) { return G()->model()->index(row, col); }
    // The point is in viewport coordinates, which is why clicks are sent to the viewport and not
    // to the grid.
    QPoint Centre(int col, int row) { return G()->visualRect(Idx(col, row)).center(); }
    // Enter commits through a queued call; let it run.
    void Key(QWidget* w, int key) {
        QTest::keyClick(w, Qt::Key(key));
        QApplication::processEvents();
    }
    void Click(int col, int row) {
        QTest::mouseClick(G()->viewport(), Qt::LeftButton, {}, Centre(col, row));
    }
    // Renders just this cell and reads one pixel. A negative offset counts back from the right or
    // bottom edge: in an image 90 pixels wide, x = -6 reads pixel 84.
    QColor PixelAt(int col, int row, QPoint offset) {
        const QImage img = G()->viewport()->grab(G()->visualRect(Idx(col, row))).toImage();
        return img.pixelColor(offset.x() < 0 ? img.width() + offset.x() : offset.x(),
                              offset.y() < 0 ? img.height() + offset.y() : offset.y());
    }

private slots:
    // A grid laid out like the bed grid, with the program's kind of answers.
    void init() {
        // Qt Test uses one object for all tests and calls init() before every data row, so records
        // left from the row before must be cleared here.
        FValidated.clear();
        FRefuse = false;
        FPropCalls = 0;
        FGrid = std::make_unique<TAdvStringGrid>();
        G()->SetColCount(9);
        G()->SetRowCount(13);
        const int widths[] = {60, 119, 115, 108, 95, 93, 89, 95, 117};
        for (int c = 0; c < 9; ++c)
            G()->SetColWidths(c, widths[c]);
        G()->SetRowHeights(0, 32);
        G()->SetSelectionColor(Qt::white);
        G()->SetGridLineColor(QColor(243, 243, 243));
        G()->AlwaysValidate = true;
        // isFloat arrives true and fmt holds the default format. Column 6 leaves both alone and so
        // shows two decimals, while columns 0, 1 and 3 turn the number format off and show their
        // text as stored.
        G()->OnGetFloatFormat = [](int col, int, bool& isFloat, QString& fmt) {
            switch (col) {
            case 2:
            case 5:
                fmt = "%.0f";
                break;
            case 4:
            case 8:
                fmt = "%.2f";
                break;
            case 7:
                fmt = "%.4g";
                break;
            case 6:
                break;
            default:
                isFloat = false;
            }
        };
        // Column 1 needs the link as well as edCustom, since the link supplies the editor. Column
        // 0 can leave the type alone because it is a fixed column and opens no editor.
        G()->OnGetEditorType = [this](int col, int, TEditorType& t) {
            switch (col) {
            case 1:
                G()->EditLink = &FLink;
                t = edCustom;
                break;
            case 3:
                t = edPositiveNumeric;
                break;
            case 6:
                t = edFloat;
                break;
            case 0:
                break;
            default:
                t = edNone;
            }
        };
        // Counts calls for every column, but fills a list only in column 1, where the link is
        // known to be FLink; that makes the static_cast valid. The items must be added on each
        // opening, because each opening creates a new list.
        G()->OnGetEditorProp = [this](int col, int, TEditLink* link) {
            ++FPropCalls;
            if (link && col == 1)
                if (auto* list = static_cast<TCheckEditLink*>(link)->GetEditor())
                    for (int i = 1; i <= 64; ++i)
                        list->AddItem(QString::number(i));
        };
        // The value is what the editor wants to store, not yet what the cell holds. Logging it
        // before answering lets tests count the calls as well as check the text.
        G()->OnCellValidate = [this](int col, int row, QString& value, bool& valid) {
            FValidated << QStringLiteral("%1,%2:%3").arg(col).arg(row).arg(value);
            valid = !FRefuse;
        };
        // Large enough to show every cell without scrolling: the columns add up to 891 pixels, and
        // the rows to 32 + 12 * 24 = 320. Clicks and pixel checks need their cells to be visible.
        G()->resize(920, 360);
        G()->show();
        // Keyboard focus follows the active window, so the tests that check hasFocus() or type
        // into editors depend on this and on the wait below.
        QApplication::setActiveWindow(G());
        QVERIFY(QTest::qWaitForWindowActive(G()));
    }
    // Destroying the grid here also ends an editor that a failed test left open, before the next
    // init() starts.
    void cleanup() { FGrid.reset(); }

    void floats_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::addColumn<bool>("raises");
        QTest::newRow("en number") << "en"
                                   << "12.5" << 12.5 << false;
        QTest::newRow("en empty") << "en"
                                  << "" << 0.0 << false;
        // A blank cell counts as zero and not as an error, whether it is empty or holds one space.
        QTest::newRow("en single space") << "en"
                                         << " " << 0.0 << false;
        QTest::newRow("en negative exponent") << "en"
                                              << "-1.5e2" << -150.0 << false;
        QTest::newRow("en word") << "en"
                                 << "abc" << 0.0 << true;
        // Group separators are refused rather than skipped, so "1,000" is never read as 1 or as
        // 1000.
        QTest::newRow("en group separator") << "en"
                                            << "1,000" << 0.0 << true;
        QTest::newRow("de comma") << "de"
                                  << "12,5" << 12.5 << false;
        QTest::newRow("de point is no decimal") << "de"
                                                << "12.5" << 0.0 << true;
    }
    void floats() {
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QFETCH(double, expected);
        QFETCH(bool, raises);
        // Must be in place before the cell is read, since Floats() takes its decimal separator
        // from the default locale at that time.
        LocaleGuard guard(locale == "de" ? QLocale(QLocale::German) : QLocale(QLocale::English));
        G()->SetCells(6, 1, text);
        if (raises) {
            // The error is caught by hand because its message is checked too, not just its type.
            try {
                G()->Floats(6, 1);
                QFAIL("no error");
            } catch (const EConvertError& e) {
                QCOMPARE(e.Message(), QStringLiteral("Cell does not contain a float value"));
            }
        } else {
            QCOMPARE(G()->Floats(6, 1), expected);
        }
    }

    void floatSetterUsesLocale() {
        {
            LocaleGuard guard{QLocale(QLocale::German)};
            G()->SetFloats(6, 2, 0.5);
            QCOMPARE(G()->Cells(6, 2), QStringLiteral("0,50"));
            QCOMPARE(G()->Floats(6, 2), 0.5);
            // Two decimals in the column's default format, with the locale's comma but no group
            // separator: 1234.567 becomes "1234,57", not "1.234,57". Floats() refuses grouped
            // text, so a separator here would make the cell unreadable.
            G()->SetFloats(6, 2, 1234.567);
            QCOMPARE(G()->Cells(6, 2), QStringLiteral("1234,57"));
        }
        // The German guard has gone out of scope by now, so this one saves the original locale and
        // restores that at the end.
        LocaleGuard guard{QLocale(QLocale::English)};
        G()->SetFloats(6, 2, 0.4);
        QCOMPARE(G()->Cells(6, 2), QStringLiteral("0.40"));
    }

    void ints_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("raises");
        QTest::newRow("number") << "600" << 600 << false;
        QTest::newRow("blanks around") << " 42 " << 42 << false;
        QTest::newRow("negative") << "-3" << -3 << false;
        QTest::newRow("empty") << "" << 0 << false;
        QTest::newRow("space") << " " << 0 << false;
        QTest::newRow("decimal") << "4.5" << 0 << true;
        // This is 2 to the power 32, which would wrap to 0 in a 32-bit int; it must raise an error
        // instead of passing as zero.
        QTest::newRow("too big") << "4294967296" << 0 << true;
        QTest::newRow("word") << "Y" << 0 << true;
    }
    void ints() {
        QFETCH(QString, text);
        QFETCH(int, expected);
        QFETCH(bool, raises);
        G()->SetCells(3, 1, text);
        if (raises) {
            try {
                G()->Ints(3, 1);
                QFAIL("no error");
            } catch (const EConvertError& e) {
                QCOMPARE(e.Message(), QStringLiteral("Cell does not contain integer value"));
            }
        } else {
            QCOMPARE(G()->Ints(3, 1), expected);
        }
        // Runs for the failing rows as well: an unreadable cell must not keep the setter from
        // working on its neighbour.
        G()->SetInts(3, 2, 500);
        QCOMPARE(G()->Cells(3, 2), QStringLiteral("500"));
    }

    void outOfRangeIndexRaises() {
        // With 9 columns and 13 rows the last valid cell is 8,12. The three calls step just past
        // the column end, just past the row end and below zero; the last check shows that the
        // corner cell itself is readable, and empty until written.
        QVERIFY_THROWS_EXCEPTION(ERangeError, G()->Cells(9, 0));
        QVERIFY_THROWS_EXCEPTION(ERangeError, G()->SetCells(0, 13, "x"));
        QVERIFY_THROWS_EXCEPTION(ERangeError, G()->Floats(-1, 1));
        QCOMPARE(G()->Cells(8, 12), QString());
    }

    void formatFloat_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("%.0f") << "%.0f" << 600.9 << "601";
        // 0.125 is exact in binary, so this is a true tie. It goes away from zero to 0.13, where a
        // printf that rounds ties to even gives 0.12.
        QTest::newRow("%.2f") << "%.2f" << 0.125 << "0.13";
        // Without a precision the result has two decimals, unlike the six of C's printf.
        QTest::newRow("%f") << "%f" << 3.0 << "3.00";
        QTest::newRow("%.4g small") << "%.4g" << 0.123456 << "0.1235";
        QTest::newRow("%.4g whole") << "%.4g" << 12.0 << "12";
        // Four significant digits cannot hold six whole digits, so the exponent form is used, with
        // a capital E and three exponent digits.
        QTest::newRow("%.4g large") << "%.4g" << 123456.0 << "1.235E+005";
        // An integer conversion rounds the value instead of cutting it off: 2.6 gives 3.
        QTest::newRow("%d") << "%d" << 2.6 << "3";
        QTest::newRow("text around") << "SP %.1f ml" << 2.24 << "SP 2.2 ml";
        // A format without a conversion is dropped altogether, its text included, and the number
        // is shown with two decimals.
        QTest::newRow("no conversion") << "abc" << 1.0 << "1.00";
    }
    void formatFloat() {
        QFETCH(QString, format);
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(FormatFloat(format, value, QLocale(QLocale::English)), expected);
    }

    // Each column shows its numbers in its own format; text columns and
    // non-numbers show as stored; the stored text is not changed.
    void displayText_data() {
        QTest::addColumn<int>("col");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("capacity %.0f") << 2 << "600.9"
                                       << "601";
        // The text looks like a number, but the format hook clears isFloat for column 3, so the
        // trailing zero stays.
        QTest::newRow("set point as stored") << 3 << "100.50"
                                             << "100.50";
        QTest::newRow("flow default %.2f") << 6 << "0.5"
                                           << "0.50";
        QTest::newRow("flow %.4g") << 7 << "0.123456"
                                   << "0.1235";
        QTest::newRow("channels never a number") << 1 << "12"
                                                 << "12";
        QTest::newRow("not a number") << 8 << "n/a"
                                      << "n/a";
        QTest::newRow("empty") << 4 << ""
                               << "";
    }
    void displayText() {
        QFETCH(int, col);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        LocaleGuard guard{QLocale(QLocale::English)};
        G()->SetCells(col, 1, text);
        QCOMPARE(G()->DisplayText(col, 1), shown);
        QCOMPARE(G()->Cells(col, 1), text);
    }

    // The acquisition writes cells hundreds of times a second: a write must
    // repaint that one cell, and repeated writes before a paint coalesce.
    void cellUpdateRepaintsOnlyThatCell() {
        // Painting left over from showing the window must finish first, or it would be counted
        // with the cell update.
        QTest::qWait(50);
        QApplication::processEvents();
        G()->ResetPaintCount();
        G()->SetCells(4, 5, "1.00");
        QApplication::processEvents();
        QCOMPARE(G()->PaintCount(), 1);
        G()->ResetPaintCount();
        // No events are processed inside the loop, so the 500 writes are still pending together
        // when the single paint happens.
        for (int i = 0; i < 500; ++i)
            G()->SetFloats(7, 3, i * 0.01);
        QApplication::processEvents();
        QCOMPARE(G()->PaintCount(), 1);
        G()->ResetPaintCount();
        G()->SetCells(4, 5, "1.00"); // same text: nothing to paint
        QApplication::processEvents();
        QCOMPARE(G()->PaintCount(), 0);
    }

    void progressAddRemoveRebuild() {
        G()->AddProgressFormatted(4, 1, 0, 600, "%.2f", QColor(0, 255, 255), Qt::white,
                                  QColor(255, 255, 225), Qt::black, 1.0);
        QVERIFY(G()->HasProgress(4, 1));
        QVERIFY(!G()->HasProgress(4, 2));
        QCOMPARE(G()->ProgressRange(4, 1), std::make_pair(0, 600));
        G()->SetCells(4, 1, "300");
        QApplication::processEvents();
        // Half full: bar colour on the left, background on the right.
        QCOMPARE(PixelAt(4, 1, {5, 12}), QColor(0, 255, 255));
        // 300 of 600 fills half the cell. The sample points lie 5 and 6 pixels in from the edges,
        // clear of the text and of the middle where the colours meet.
        QCOMPARE(PixelAt(4, 1, {-6, 12}), QColor(255, 255, 225));

        G()->SetProgressColor(4, 1, Qt::red);
        QCOMPARE(G()->ProgressColor(4, 1), QColor(Qt::red));
        QApplication::processEvents();
        QCOMPARE(PixelAt(4, 1, {5, 12}), QColor(Qt::red));

        // Rebuilt with a smaller range: the same value fills the bar.
        G()->RemoveProgress(4, 1);
        QVERIFY(!G()->HasProgress(4, 1));
        // The cell still holds "300", which is now the upper end of the range, so the right-hand
        // sample changes from background to bar colour without a new write.
        G()->AddProgressFormatted(4, 1, 0, 300, "%.2f", QColor(0, 255, 255), Qt::white,
                                  QColor(255, 255, 225), Qt::black, 1.0);
        QCOMPARE(G()->ProgressRange(4, 1), std::make_pair(0, 300));
        QApplication::processEvents();
        QCOMPARE(PixelAt(4, 1, {-6, 12}), QColor(0, 255, 255));

        G()->RemoveProgress(4, 1);
        // Emptied so that no text can touch the sampled pixel; what is left must be the plain
        // white cell background.
        G()->SetCells(4, 1, "");
        QApplication::processEvents();
        QCOMPARE(PixelAt(4, 1, {5, 12}), QColor(Qt::white));
    }

    void imageCentred() {
        TImageList images(24, 24);
        QPixmap red(24, 24);
        red.fill(Qt::red);
        images.Add(red);
        G()->GridImages = &images;
        G()->SetCells(7, 2, "0.5");
        G()->AddImageIdx(7, 2, 0, true);
        QVERIFY(G()->HasImage(7, 2));
        QApplication::processEvents();
        const QRect r = G()->visualRect(Idx(7, 2));
        // Only the centre is sampled, since the image is smaller than the column: 24 pixels
        // against 95.
        QCOMPARE(PixelAt(7, 2, {r.width() / 2, r.height() / 2}), QColor(Qt::red));
        G()->RemoveImageIdx(7, 2);
        QVERIFY(!G()->HasImage(7, 2));
        QApplication::processEvents();
        // Ten pixels left of the centre lay inside the image, which reached 12 pixels to each
        // side, so white here shows that the image is really gone.
        QCOMPARE(PixelAt(7, 2, {r.width() / 2 - 10, r.height() / 2}), QColor(Qt::white));
        // The list is a local variable, so the grid must let go of its pointer before this
        // function returns.
        G()->GridImages = nullptr;
    }

    // A grey brush from the colour callback, and the selection colour that
    // the callback sets for the current row.
    void cellColoursAndSelection() {
        // This hook gets the row first and the column second, the reverse of OnGetFloatFormat and
        // OnCellValidate. Swapping them would still compile.
        G()->OnGetCellColor = [this](int row, int col, TGridDrawState, QBrush& brush, QFont&) {
            if (row == 2 && col >= 1) {
                brush = QColor(128, 128, 128);
                if (row == G()->Row())
                    G()->SetSelectionColor(QColor(128, 128, 128));
            } else if (row == G()->Row()) {
                G()->SetSelectionColor(Qt::white);
            }
        };
        // Row 4 is left alone by the callback, so this fixed cell colour shows through; row 2
        // takes its grey from the callback's brush.
        G()->SetColors(5, 4, QColor(10, 20, 30));
        QApplication::processEvents();
        QCOMPARE(PixelAt(5, 2, {5, 5}), QColor(128, 128, 128));
        QCOMPARE(PixelAt(5, 3, {5, 5}), QColor(Qt::white));
        QCOMPARE(PixelAt(5, 4, {5, 5}), QColor(10, 20, 30));
        // The selection colour is set from inside the colour callback, so events are processed
        // after each move to let painting run it. Row 2 turns the selection grey, and row 3 must
        // turn it white again.
        G()->FocusCell(5, 2);
        QApplication::processEvents();
        QCOMPARE(G()->SelectionColor(), QColor(128, 128, 128));
        QCOMPARE(PixelAt(5, 2, {5, 5}), QColor(128, 128, 128));
        G()->FocusCell(5, 3);
        QApplication::processEvents();
        QCOMPARE(G()->SelectionColor(), QColor(Qt::white));
    }

    // The hook runs whenever an editor closes, changed or not; a refused
    // value gives back the old text and keeps the focus on the cell.
    void validationOnEveryClose_data() {
        QTest::addColumn<QString>("typed"); // empty: close unchanged
        QTest::addColumn<int>("closeKey");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("seen");
        QTest::addColumn<QString>("after");
        QTest::newRow("unchanged, Enter, accepted") << "" << int(Qt::Key_Return) << false << "100"
                                                    << "100";
        QTest::newRow("unchanged, Enter, refused") << "" << int(Qt::Key_Return) << true << "100"
                                                   << "100";
        QTest::newRow("changed, accepted") << "250" << int(Qt::Key_Return) << false << "250"
                                           << "250";
        QTest::newRow("changed, refused") << "999" << int(Qt::Key_Return) << true << "999"
                                          << "100";
        // Escape puts the old text back before the hook runs, so the hook sees "100" and never the
        // typed "999".
        QTest::newRow("Escape still validates") << "999" << int(Qt::Key_Escape) << false << "100"
                                                << "100";
        QTest::newRow("Tab, refused") << "999" << int(Qt::Key_Tab) << true << "999"
                                      << "100";
    }
    void validationOnEveryClose() {
        QFETCH(QString, typed);
        QFETCH(int, closeKey);
        QFETCH(bool, refuse);
        QFETCH(QString, seen);
        QFETCH(QString, after);
        FRefuse = refuse;
        G()->SetCells(3, 1, "100");
        // One click both selects the cell and opens its editor.
        Click(3, 1);
        auto* editor = qobject_cast<QLineEdit*>(G()->CurrentEditor());
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("100"));
        if (!typed.isEmpty()) {
            editor->selectAll();
            QTest::keyClicks(editor, typed);
        }
        Key(editor, closeKey);
        // Comparing the whole list also shows that the hook ran exactly once; an editor that
        // validated on the key and again on losing focus would leave two entries.
        QCOMPARE(FValidated, QStringList{"3,1:" + seen});
        QCOMPARE(G()->Cells(3, 1), after);
        // Tab is let off here because it goes on to another cell, which might open an editor of
        // its own. After a refusal the block below checks that no editor is open, for Tab too.
        QVERIFY(!G()->EditorOpen() || closeKey == Qt::Key_Tab);
        if (refuse) {
            QCOMPARE(G()->Col(), 3);
            QCOMPARE(G()->Row(), 1);
            // The focus must be on the grid itself, not on a leftover editor, so that the arrow
            // keys keep working.
            QVERIFY(G()->hasFocus());
            QVERIFY(!G()->EditorOpen());
        }
    }

    void validationOnlyOnChangeWhenNotAlways() {
        G()->AlwaysValidate = false;
        G()->SetCells(3, 1, "100");
        Click(3, 1);
        Key(G()->CurrentEditor(), Qt::Key_Return);
        // The first close left the text as it was, so with AlwaysValidate off the hook must stay
        // silent.
        QVERIFY(FValidated.isEmpty());
        Click(3, 1);
        // The editor opens with its text selected, so typing replaces it: the result is "7", not
        // "1007".
        QTest::keyClicks(G()->CurrentEditor(), "7");
        Key(G()->CurrentEditor(), Qt::Key_Return);
        QCOMPARE(FValidated, QStringList{"3,1:7"});
    }

    // Clicking another cell with a refused value in the editor leaves the
    // operator in the refused cell.
    void refusedValueKeepsFocusAgainstClick() {
        FRefuse = true;
        G()->SetCells(3, 1, "100");
        Click(3, 1);
        QTest::keyClicks(G()->CurrentEditor(), "999");
        Click(6, 4);
        // Gives focus changes and calls queued by the click time to run, so that a late move or a
        // second validation would show up below.
        QTest::qWait(20);
        QCOMPARE(FValidated, QStringList{"3,1:999"});
        QCOMPARE(G()->Cells(3, 1), QStringLiteral("100"));
        QCOMPARE(G()->Col(), 3);
        QCOMPARE(G()->Row(), 1);
        // Once accepted, clicks move freely again.
        FRefuse = false;
        Click(6, 4);
        QCOMPARE(G()->Col(), 6);
        QCOMPARE(G()->Row(), 4);
    }

    // Locking the controls while a cell is edited drops the edit without
    // validating it (no message box while the partner waits).
    void disablingDropsTheEdit() {
        G()->SetCells(3, 1, "100");
        Click(3, 1);
        QTest::keyClicks(G()->CurrentEditor(), "999");
        // A disabled grid takes the focus away from its editor, which would normally commit and
        // run the hook. Here the edit has to be dropped before that.
        G()->setEnabled(false);
        QApplication::processEvents();
        QVERIFY(!G()->EditorOpen());
        QVERIFY(FValidated.isEmpty());
        QCOMPARE(G()->Cells(3, 1), QStringLiteral("100"));
        // The dropped edit must leave no stale state behind: once enabled again, the same cell
        // opens an editor as before.
        G()->setEnabled(true);
        Click(3, 1);
        QVERIFY(G()->EditorOpen());
        Key(G()->CurrentEditor(), Qt::Key_Escape);
    }

    // Up and Down leave a line editor for the next row, unless its value is
    // refused.
    void arrowKeysLeaveEditor_data() {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<int>("rowAfter");
        QTest::addColumn<QString>("text");
        QTest::newRow("accepted") << false << 2 << "999";
        QTest::newRow("refused") << true << 1 << "100";
    }
    void arrowKeysLeaveEditor() {
        QFETCH(bool, refuse);
        QFETCH(int, rowAfter);
        QFETCH(QString, text);
        FRefuse = refuse;
        G()->SetCells(3, 1, "100");
        Click(3, 1);
        QTest::keyClicks(G()->CurrentEditor(), "999");
        // Down commits first and moves after. Accepted, "999" is stored and row 2 becomes current;
        // refused, the cell gets "100" back and row 1 stays current.
        Key(G()->CurrentEditor(), Qt::Key_Down);
        QCOMPARE(FValidated, QStringList{"3,1:999"});
        QVERIFY(!G()->EditorOpen());
        QCOMPARE(G()->Row(), rowAfter);
        QCOMPARE(G()->Col(), 3);
        QCOMPARE(G()->Cells(3, 1), text);
    }

    void tabMovesToNextCellAndEdits() {
        G()->SetCells(3, 1, "100");
        Click(3, 1);
        QTest::keyClick(G()->CurrentEditor(), Qt::Key_Tab);
        // Tab stops at the very next column although column 4 answers edNone and opens no editor.
        QCOMPARE(G()->Col(), 4);
        QCOMPARE(G()->Row(), 1);
    }

    void editorKinds() {
        // Digits only in the positive-integer editor.
        Click(3, 2);
        auto* line = qobject_cast<QLineEdit*>(G()->CurrentEditor());
        QVERIFY(line);
        line->clear();
        // The letter, the minus sign and the point are dropped one by one as they are typed, and
        // the digits around them stay: "123".
        QTest::keyClicks(line, "1a-2.3");
        QCOMPARE(line->text(), QStringLiteral("123"));
        QTest::keyClick(line, Qt::Key_Escape);

        // The decimal editor takes the locale's separator.
        {
            // The guard comes before the click so that the editor opens under the German locale,
            // and it still holds when Floats() reads the comma back.
            LocaleGuard guard{QLocale(QLocale::German)};
            Click(6, 2);
            line = qobject_cast<QLineEdit*>(G()->CurrentEditor());
            QVERIFY(line);
            line->clear();
            QTest::keyClicks(line, "0,5x");
            QCOMPARE(line->text(), QStringLiteral("0,5"));
            Key(line, Qt::Key_Return);
            QCOMPARE(G()->Floats(6, 2), 0.5);
        }

        // No editor for read-only columns, fixed cells, or refused cells.
        Click(4, 2);
        QVERIFY(!G()->EditorOpen());
        Click(0, 2);
        QVERIFY(!G()->EditorOpen());
        // The row comes first in this hook. Refusing an edit does not refuse the selection: the
        // click on row 5 opens no editor but still makes that row current.
        G()->OnCanEditCell = [](int row, int, bool& can) { can = row != 5; };
        Click(3, 5);
        QVERIFY(!G()->EditorOpen());
        QCOMPARE(G()->Row(), 5);
        Click(3, 6);
        QVERIFY(G()->EditorOpen());
        QTest::keyClick(G()->CurrentEditor(), Qt::Key_Escape);
    }

    void clicksAndSelectionRefused() {
        G()->FocusCell(3, 1);
        // Refusing the click is stronger than refusing the edit: the current cell does not move at
        // all. The row comes first here too.
        G()->OnCanClickCell = [](int row, int, bool& can) { can = row != 7; };
        Click(3, 7);
        QCOMPARE(G()->Row(), 1);
        QVERIFY(!G()->EditorOpen());
        // In this hook the column comes first, unlike the two click and edit hooks. It also
        // governs the keyboard, so Down cannot step from row 1 to row 2.
        G()->OnSelectCell = [](int, int row, bool& can) { can = row != 2; };
        QTest::keyClick(G(), Qt::Key_Down);
        QCOMPARE(G()->Row(), 1);
        // Never onto the fixed row or column.
        QTest::keyClick(G(), Qt::Key_Up);
        QCOMPARE(G()->Row(), 1);
        G()->FocusCell(1, 1);
        QTest::keyClick(G(), Qt::Key_Left);
        QCOMPARE(G()->Col(), 1);
    }

    // The channel editor: a new check list each time, always exactly the 64
    // items, the cell's channels checked when it opens, and the checked
    // captions in list order as the new text.
    void channelEditor() {
        // The channels are deliberately out of order: opening must tick the right items whatever
        // the order, and reading them back gives 1, 5, 12.
        G()->SetCells(1, 3, "12,1,5");
        QSet<QWidget*> editors;
        // Repeated openings would show items piling up, such as 128 on the second round. Each
        // round ends with Escape, so the cell keeps its text for the next one.
        for (int round = 0; round < 4; ++round) {
            Click(1, 3);
            auto* list = qobject_cast<TCheckListEdit*>(G()->CurrentEditor());
            QVERIFY(list);
            QCOMPARE(FLink.GetEditor(), list);
            QCOMPARE(list->ItemCount(), 64);
            QCOMPARE(list->ItemText(0), QStringLiteral("1"));
            QCOMPARE(list->ItemText(63), QStringLiteral("64"));
            QStringList checked;
            for (int i = 0; i < list->ItemCount(); ++i)
                if (list->IsChecked(i))
                    checked << list->ItemText(i);
            QCOMPARE(checked, QStringList({"1", "5", "12"}));
            QPointer<QWidget> guard(list);
            QTest::keyClick(list, Qt::Key_Escape);
            // The editor is freed through deleteLater, and deferred deletes are not carried out by
            // plain event processing here, so they are sent by hand before the pointer is checked.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(guard.isNull()); // freed when editing ended
        }
        // One call per opening; a second call within one opening would have doubled the items.
        QCOMPARE(FPropCalls, 4);

        Click(1, 3);
        auto* list = qobject_cast<TCheckListEdit*>(G()->CurrentEditor());
        QVERIFY(list);
        // Tick channel 2 in the drop-down: it stays open.
        list->showPopup();
        QVERIFY(list->view()->isVisible());
        // Items count from 0, so row 1 of the list is channel 2.
        const QRect item = list->view()->visualRect(list->view()->model()->index(1, 0));
        QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, item.center());
        QVERIFY(list->IsChecked(1));
        QVERIFY(list->view()->isVisible());
        list->hidePopup();
        // The text follows list order and not the order of ticking, so the new 2 lands between 1
        // and 5.
        QCOMPARE(list->Text(), QStringLiteral("1,2,5,12"));
        Key(list, Qt::Key_Return);
        QCOMPARE(G()->Cells(1, 3), QStringLiteral("1,2,5,12"));
        // Only the last entry is compared, because the four Escapes above were validated and
        // logged as well.
        QCOMPARE(FValidated.last(), QStringLiteral("1,3:1,2,5,12"));
        // The drop-down was a window of its own; make the grid's active again.
        QApplication::setActiveWindow(G());
        QVERIFY(QTest::qWaitForWindowActive(G()));

        // Right goes to the grid: editing ends and the next column is current.
        Click(1, 3);
        QVERIFY(qobject_cast<TCheckListEdit*>(G()->CurrentEditor()));
        // The list editor hands Right on to the grid instead of using it itself. Nothing was
        // changed, so the cell text is the same after the move.
        QTest::keyClick(G()->CurrentEditor(), Qt::Key_Right);
        QVERIFY(!G()->EditorOpen());
        QCOMPARE(G()->Col(), 2);
        QCOMPARE(G()->Cells(1, 3), QStringLiteral("1,2,5,12"));
    }

    // The device table: check boxes in a fixed column, spin editors.
    void checkBoxesAndSpinEditor() {
        // Columns 0 and 1 are now both fixed. Fixed cells open no editor, but the clicks below
        // show that a check box in one can still be switched.
        G()->SetFixedCols(2);
        // Replaces the hook from init(). The spin limits are set together with the type, so they
        // are in place by the time the editor is created.
        G()->OnGetEditorType = [this](int col, int, TEditorType& t) {
            if (col >= 2) {
                t = edSpinEdit;
                G()->SpinMin = 1;
                G()->SpinMax = 255;
            }
        };
        QStringList clicks;
        G()->OnCheckBoxClick = [&](int col, int row, bool state) {
            // The state passed is the one after the click, and a bool prints as 0 or 1: a ticked
            // box clicked once reports "0,3:0".
            clicks << QStringLiteral("%1,%2:%3").arg(col).arg(row).arg(state);
        };
        for (int r = 1; r <= 12; ++r)
            G()->AddCheckBox(0, r, true);
        QVERIFY(G()->GetCheckBoxState(0, 3));
        Click(0, 3);
        QVERIFY(!G()->GetCheckBoxState(0, 3));
        QVERIFY(G()->GetCheckBoxState(0, 4));
        Click(0, 3);
        QVERIFY(G()->GetCheckBoxState(0, 3));
        QCOMPARE(clicks, QStringList({"0,3:0", "0,3:1"}));
        G()->SetCheckBoxState(0, 5, false);
        QVERIFY(!G()->GetCheckBoxState(0, 5));
        QVERIFY(!G()->HasCheckBox(1, 5));
        // The state is the cell's text, as the device table stores it.
        QCOMPARE(G()->Cells(0, 5), QStringLiteral("N"));
        QCOMPARE(G()->Cells(0, 4), QStringLiteral("Y"));
        // It works the other way as well: writing the text switches the box, with no separate
        // state to keep in step.
        G()->SetCells(0, 5, "Y");
        QVERIFY(G()->GetCheckBoxState(0, 5));
        QApplication::processEvents();
        const QRect box = G()->visualRect(Idx(0, 5));
        // The picture is compared with itself over time, so the test does not depend on how the
        // style draws a tick: "N" must look different, and "Y" again must look exactly the same.
        const QImage ticked = G()->viewport()->grab(box).toImage();
        G()->SetCells(0, 5, "N");
        QApplication::processEvents();
        QVERIFY(G()->viewport()->grab(box).toImage() != ticked);
        G()->SetCells(0, 5, "Y");
        QApplication::processEvents();
        QCOMPARE(G()->viewport()->grab(box).toImage(), ticked);

        G()->SetCells(2, 1, "101");
        Click(2, 1);
        auto* spin = qobject_cast<QSpinBox*>(G()->CurrentEditor());
        QVERIFY(spin);
        QCOMPARE(spin->value(), 101);
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 255);
        // QSpinBox limits the value to its maximum, so 300 becomes 255 before the editor commits
        // it to the cell.
        spin->setValue(300);
        Key(spin, Qt::Key_Return);
        QCOMPARE(G()->Cells(2, 1), QStringLiteral("255"));
    }

    void sizeAndFixedCells() {
        QCOMPARE(G()->ColWidths(1), 119);
        QCOMPARE(G()->RowHeights(0), 32);
        // No test sets this height, so 24 is the grid's default for a row.
        QCOMPARE(G()->RowHeights(1), 24);
        G()->SetCells(0, 0, "Bed ID");
        G()->SetCells(0, 12, "12");
        QCOMPARE(G()->Cells(0, 0), QStringLiteral("Bed ID"));
        // Growing keeps the existing cells and adds empty ones, so row 12 still has its text and
        // the new row 13 reads as blank.
        G()->SetRowCount(14);
        QCOMPARE(G()->Cells(0, 12), QStringLiteral("12"));
        QCOMPARE(G()->Cells(0, 13), QString());
        // Shrinking moves the range check along with it: column 3 was valid before and now raises
        // an error.
        G()->SetColCount(3);
        QVERIFY_THROWS_EXCEPTION(ERangeError, G()->Cells(3, 0));
    }
};

int main(int argc, char** argv) {
    // Built before the application and so destroyed after it, which keeps the environment in place
    // for the whole run. The test object comes last because it owns widgets, which must not
    // outlive the QApplication.
    test::TestEnv env;
    QApplication app(argc, argv);
    TstGrid t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_grid.moc"
