// The bed grid on the Main page and the five entry fields above it.

#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Timer.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/BedGridView.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/CheckListEdit.h"
#include "ui/widgets/EditLink.h"
#include "ui/widgets/PosEdit.h"

#include <QAccessible>
#include <QLineEdit>
#include <QSignalSpy>
#include <memory>

using namespace blx;

// Drives the bed grid and the entry fields of a real main window, through the rig model, the grid
// view's handlers and simulated keys and clicks, and compares cells, bars, colours and messages. A
// new window is built before each test function and each data row, so model changes do not carry
// over. Message boxes are answered by a handler that stores their text in FMessages; a refused
// entry is recognised by exactly one invalid-value message there. The test environment with the
// configuration path is made once and shared by all tests.
class TestBedGrid : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layout();
    void headersForAssistiveTechnology();
    void displayFormats_data();
    void displayFormats();
    void validation_data();
    void validation();
    void validationAtEqualityForEveryWholeNumber();
    void refusedEditPutsOldTextBackAndKeepsFocus();
    void unchangedCellIsValidatedAgain();
    void rowsOfBedsNotInUse();
    void repaintsOnlyWhatChanged_data();
    void repaintsOnlyWhatChanged();
    void barsFollowCapacities();
    void channelEditorAlwaysOffers64Items();
    void flushCheck_data();
    void flushCheck();
    void alarmBandsAndTransitionPeriod();

private:
    int Messages() const { return FMessages.size(); }
    // Made once in initTestCase, while the window and the message handler below are renewed for
    // each test function and data row.
    std::unique_ptr<test::TestEnv> FEnv;
    std::unique_ptr<TfrmBlendex> FForm;
    // Its callback writes to FMessages through this object, so it must not outlive the fixture.
    std::unique_ptr<ScopedMessageBoxHandler> FAnswer;
    QStringList FMessages;
};

void TestBedGrid::initTestCase() {
    FEnv = std::make_unique<test::TestEnv>();
    // Expected texts such as "12.50" need a decimal point, whatever the locale of the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestBedGrid::init() {
    FMessages.clear();
    // Installed before the window is built, so that a message box shown during construction is
    // answered at once instead of waiting for a click.
    FAnswer = std::make_unique<ScopedMessageBoxHandler>([this](const TMessageBoxRequest& r) {
        FMessages << r.Text;
        return 1;
    });
    TBlendexOptions options;
    options.ConfigPath = FEnv->ConfigPath();
    FForm = std::make_unique<TfrmBlendex>(options);
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    // Drops whatever the start of the window reported: the tests compare the whole list with the
    // messages they cause themselves.
    FMessages.clear();
}

void TestBedGrid::cleanup() {
    // The window goes first, while the handler is still there to answer a message box raised on
    // closing.
    FForm.reset();
    FAnswer.reset();
}

void TestBedGrid::layout() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    QCOMPARE(g->ColCount(), 9);
    // One header row and twelve beds, so the row number is also the bed number.
    QCOMPARE(g->RowCount(), 13);
    const int widths[] = {60, 119, 115, 108, 95, 93, 89, 95, 117};
    const char* headers[] = {"Bed ID",          "Channel(s) #", "Dilution MFC Vol",
                             "Dilution MFC SP", "Dilution MFC", "Flow MFC Vol",
                             "Flow MFC SP",     "Flow MFC",     "Flow MFC Totaliser"};
    for (int c = 0; c < 9; ++c) {
        QCOMPARE(g->ColWidths(c), widths[c]);
        QCOMPARE(g->Cells(c, 0), QString::fromLatin1(headers[c]));
    }
    QCOMPARE(g->RowHeights(0), 32);
    for (int r = 1; r <= 12; ++r) {
        QCOMPARE(g->RowHeights(r), 24);
        QCOMPARE(g->Cells(0, r), QString::number(r));
    }
    QVERIFY(g->AlwaysValidate);
    QCOMPARE(g->accessibleName(), QStringLiteral("Beds"));
    // The entry fields carry their labels as accessible names.
    QCOMPARE(FForm->edtDilutorInput->accessibleName(),
             QString::fromUtf8("Dilutor Input (ml min\u00B9) :"));
    QCOMPARE(FForm->edtTransitionTime->accessibleName(),
             QStringLiteral("Transition Period (sec) :"));
    // The grid fits the page below the fields: all twelve rows in view.
    QVERIFY(g->visualRect(g->model()->index(12, 0)).bottom() < g->viewport()->height());
}

// Reads the grid through Qt's accessibility interface, the way a screen reader does, and checks
// that column headers, row numbers and tooltips tell the same as the cells.
void TestBedGrid::headersForAssistiveTechnology() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(g);
    QVERIFY(table && table->tableInterface());
    QAccessibleTableInterface* t = table->tableInterface();
    const QStringList headers{"Bed ID",          "Channel(s) #", "Dilution MFC Vol",
                              "Dilution MFC SP", "Dilution MFC", "Flow MFC Vol",
                              "Flow MFC SP",     "Flow MFC",     "Flow MFC Totaliser"};
    // Returns a marker text when the cell or its header is missing, so that the comparison fails
    // with a readable value instead of following a null pointer.
    auto headerOf = [t](int row, int col) {
        QAccessibleInterface* cell = t->cellAt(row, col);
        if (!cell || !cell->tableCellInterface())
            return QStringLiteral("<no cell>");
        // Made afresh for the caller and kept nowhere: handed to the cache
        // only to be deleted.
        const QList<QAccessibleInterface*> heads = cell->tableCellInterface()->columnHeaderCells();
        // The name is copied out before the header interfaces are deleted below.
        const QString name = heads.isEmpty() ? QStringLiteral("<no header>")
                                             : heads.first()->text(QAccessible::Name);
        // Qt deletes accessible interfaces by their id, and registering one is what gives it an
        // id.
        for (QAccessibleInterface* h : heads)
            QAccessible::deleteAccessibleInterface(QAccessible::registerAccessibleInterface(h));
        return name;
    };
    for (int c = 0; c < 9; ++c) {
        QCOMPARE(t->columnDescription(c), headers.at(c));
        QCOMPARE(headerOf(3, c), headers.at(c));
        // The columns are narrower than some headers: the whole text shows
        // as the header cell's tooltip.
        QCOMPARE(g->model()->data(g->model()->index(0, c), Qt::ToolTipRole).toString(),
                 headers.at(c));
    }
    for (int r = 1; r <= 12; ++r)
        QCOMPARE(t->rowDescription(r), QString::number(r));
    // Only header cells carry a tooltip; a body cell answers with an invalid value.
    QVERIFY(!g->model()->data(g->model()->index(2, 3), Qt::ToolTipRole).isValid());
    // Headers renamed for the units the MFCs report are told as well.
    QSignalSpy changed(g->model(), &QAbstractItemModel::headerDataChanged);
    // The padding blanks lay the header out in the cell. They must not reach the spoken name or
    // the tooltip, where each run of blanks becomes one and the leading ones go.
    g->SetCells(7, 0, QStringLiteral("    Flow MFC     l/min"));
    QCOMPARE(changed.size(), 1);
    // The signal's arguments are the orientation, the first and the last section: column 7 has to
    // be named, or a listener would not ask for its new text.
    QCOMPARE(changed.first().at(0).value<Qt::Orientation>(), Qt::Horizontal);
    QCOMPARE(changed.first().at(1).toInt(), 7);
    QCOMPARE(t->columnDescription(7), QStringLiteral("Flow MFC l/min"));
    QCOMPARE(headerOf(5, 7), QStringLiteral("Flow MFC l/min"));
    QCOMPARE(g->model()->data(g->model()->index(0, 7), Qt::ToolTipRole).toString(),
             QStringLiteral("Flow MFC l/min"));
}

// Pairs the text stored in a cell with the text drawn for it. The format depends on the column:
// whole numbers for the capacities, four decimals for the flow reading, two for the flow set
// point, the dilution reading and the totaliser.
void TestBedGrid::displayFormats_data() {
    QTest::addColumn<int>("col");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("capacity whole") << 2 << "600.00"
                                    << "600";
    QTest::newRow("dilution set point as stored") << 3 << "12.50"
                                                  << "12.50";
    QTest::newRow("dilution flow two decimals") << 4 << "300"
                                                << "300.00";
    QTest::newRow("flow capacity whole") << 5 << "1.20"
                                         << "1";
    QTest::newRow("flow set point default format") << 6 << "0.5"
                                                   << "0.50";
    QTest::newRow("flow four digits") << 7 << "0.123456"
                                      << "0.1235";
    QTest::newRow("totaliser two decimals") << 8 << "1"
                                            << "1.00";
    // A channel list is text: a single "5" must not turn into "5.00".
    QTest::newRow("channels never a number") << 1 << "5"
                                             << "5";
}

void TestBedGrid::displayFormats() {
    QFETCH(int, col);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // The grid's own formats, on a cell the rig's view has nothing pending for.
    FForm->GridView().Sync();
    // Written straight into the grid, past the model, so only the column's format decides what
    // DisplayText returns.
    FForm->sgMfcBeds->SetCells(col, 1, text);
    QCOMPARE(FForm->sgMfcBeds->DisplayText(col, 1), shown);
}

// The column "other" holds the set point text of the same bed's other MFC: the flow one when
// column 3 is edited, the dilution one when column 6 is. A dilution value may not exceed 1000
// times the flow value: with flow 0.1 the limit is 100, so 100 is taken and 101 refused.
void TestBedGrid::validation_data() {
    QTest::addColumn<int>("col");
    QTest::addColumn<float>("dilutionCap");
    QTest::addColumn<float>("flowCap");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    // Column 3 against trunc(dilution capacity) and column 6 x 1000.
    QTest::newRow("dil at limit") << 3 << 600.0f << 1.0f << "1"
                                  << "600" << true;
    QTest::newRow("dil above limit") << 3 << 600.0f << 1.0f << "1"
                                     << "601" << false;
    // The limit is the whole part of the capacity: 600.9 allows 600, not 601.
    QTest::newRow("dil limit truncated") << 3 << 600.9f << 1.0f << "1"
                                         << "601" << false;
    QTest::newRow("dil 100 with flow 0.1") << 3 << 600.0f << 1.0f << "0.1"
                                           << "100" << true;
    QTest::newRow("dil 101 with flow 0.1") << 3 << 600.0f << 1.0f << "0.1"
                                           << "101" << false;
    // 0.051 has no exact binary form, yet 1000 times it must count as 51. A product cut down to 50
    // would refuse a fitting pair.
    QTest::newRow("dil 51 with flow 0.051") << 3 << 600.0f << 1.0f << "0.051"
                                            << "51" << true;
    QTest::newRow("dil 283 with flow 0.283") << 3 << 600.0f << 1.0f << "0.283"
                                             << "283" << true;
    // The tolerance for inexact decimals must stay small: 0.2829999 allows 282.9999, which is less
    // than 283.
    QTest::newRow("dil 283 with flow 0.2829999") << 3 << 600.0f << 1.0f << "0.2829999"
                                                 << "283" << false;
    // An empty entry is refused, although an empty set point on the other side merely counts as 0.
    QTest::newRow("dil empty") << 3 << 600.0f << 1.0f << "1"
                               << "" << false;
    // Zero passes even with an empty flow set point, since 0 is not above 1000 times 0.
    QTest::newRow("dil zero") << 3 << 600.0f << 1.0f << ""
                              << "0" << true;
    QTest::newRow("dil with empty flow counts 0") << 3 << 600.0f << 1.0f << ""
                                                  << "1" << false;
    QTest::newRow("dil with text flow counts 0") << 3 << 600.0f << 1.0f << "abc"
                                                 << "1" << false;
    // 4294967296 is 2 to the power of 32. Kept in 32 bits it would wrap to 0 and be taken; as it
    // stands it is above the capacity of 3e9.
    QTest::newRow("dil beyond 32 bits") << 3 << 3e9f << 1e7f << "1000000"
                                        << "4294967296" << false;
    QTest::newRow("dil not a whole number") << 3 << 600.0f << 1.0f << "1"
                                            << "12.5" << false;
    // Column 6 against trunc(flow capacity) and column 3 / 1000.
    QTest::newRow("flow limit truncated ok") << 6 << 600.0f << 1.5f << ""
                                             << "1" << true;
    // The flow capacity is cut to a whole number too: 1.5 allows up to 1, so 1.2 is refused
    // although the MFC's capacity is higher.
    QTest::newRow("flow limit truncated refused") << 6 << 600.0f << 1.5f << ""
                                                  << "1.2" << false;
    // The same rule seen from the flow side: dilution 100 needs a flow of at least 0.1, and 0.099
    // falls short.
    QTest::newRow("flow 0.099 under dil 100") << 6 << 600.0f << 1.0f << "100"
                                              << "0.099" << false;
    QTest::newRow("flow 0.1 over dil 100") << 6 << 600.0f << 1.0f << "100"
                                           << "0.1" << true;
    QTest::newRow("flow 0.051 with dil 51") << 6 << 600.0f << 1.0f << "51"
                                            << "0.051" << true;
    QTest::newRow("flow 0.283 with dil 283") << 6 << 600.0f << 1.0f << "283"
                                             << "0.283" << true;
    QTest::newRow("flow 0.2829999 under dil 283") << 6 << 600.0f << 1.0f << "283"
                                                  << "0.2829999" << false;
    QTest::newRow("flow 0 with empty dil") << 6 << 600.0f << 1.0f << ""
                                           << "0" << true;
    QTest::newRow("flow 0 with dil 0") << 6 << 600.0f << 1.0f << "0"
                                       << "0" << true;
    QTest::newRow("flow negative") << 6 << 600.0f << 1.0f << ""
                                   << "-0.1" << false;
    QTest::newRow("flow empty") << 6 << 600.0f << 1.0f << ""
                                << "" << false;
    QTest::newRow("flow not a number") << 6 << 600.0f << 1.0f << ""
                                       << "x" << false;
    // Comparisons with NaN are false, so a check written as "refuse if above the limit" would let
    // 0.5 through.
    QTest::newRow("capacity not a number allows nothing") << 6 << 600.0f << float(qQNaN()) << ""
                                                          << "0.5" << false;
    // Other columns pass unchanged.
    QTest::newRow("channels pass") << 1 << 600.0f << 1.0f << ""
                                   << "anything" << true;
}

// Calls the grid's validation handler directly, without opening an editor, so each row tests the
// rule and its message alone.
void TestBedGrid::validation() {
    QFETCH(int, col);
    QFETCH(float, dilutionCap);
    QFETCH(float, flowCap);
    QFETCH(QString, other);
    QFETCH(QString, value);
    QFETCH(bool, valid);
    FForm->Model().SetEnabled(1, true);
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Dilution), dilutionCap);
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Flow), flowCap);
    // The counterpart is set first, because the handler reads it from the model to judge the new
    // value.
    FForm->Model().SetSetPointText(TMfcId(1, col == 3 ? TMfcPart::Flow : TMfcPart::Dilution),
                                   other);
    QString v = value;
    bool ok = true;
    FForm->GridView().sgMfcBedsCellValidate(col, 1, v, ok);
    QCOMPARE(ok, valid);
    // A refusal shows one message, a fitting value none.
    QCOMPARE(FMessages, valid ? QStringList() : QStringList{InvalidValueMessage()});
    // Checking a value, and setting the counterpart's text, leaves the numeric set points of both
    // MFCs at 0.
    QVERIFY(FForm->Model().Bed(1).Dilution.SetPoint == 0.0f &&
            FForm->Model().Bed(1).Flow.SetPoint == 0.0f);
}

void TestBedGrid::validationAtEqualityForEveryWholeNumber() {
    // A flow of exactly dilution / 1000 is enough, one thousandth less is not;
    // for every dilution set point a capacity of 2000 allows.
    TRigModel& rig = FForm->Model();
    rig.SetEnabled(1, true);
    rig.SetCapacity(TMfcId(1, TMfcPart::Dilution), 2000.0f);
    // Above the highest flow tried, 2.000, so that only the ratio of the two set points can refuse
    // a value.
    rig.SetCapacity(TMfcId(1, TMfcPart::Flow), 3.0f);
    QStringList wrong;
    for (int d = 0; d <= 2000; ++d) {
        const QString dil = QString::number(d);
        // Three decimals hold a thousandth exactly as typed: for d = 283 the texts are "0.283"
        // here and "0.282" below.
        const QString equal = QString::number(d / 1000.0, 'f', 3);
        const QString below = QString::number((d - 1) / 1000.0, 'f', 3);
        // Sets the other MFC's text, then asks the model itself. The grid's handler is left out,
        // so the refusals expected here raise no message boxes.
        auto valid = [&](int col, const QString& value, const QString& other) {
            rig.SetSetPointText(TMfcId(1, col == 3 ? TMfcPart::Flow : TMfcPart::Dilution), other);
            return rig.SetPointValid(*TMfcId::FromColumn(col, 1), value);
        };
        if (!valid(3, dil, equal))
            wrong << QStringLiteral("refused: dilution %1 with flow %2").arg(dil, equal);
        if (!valid(6, equal, dil))
            wrong << QStringLiteral("refused: flow %1 with dilution %2").arg(equal, dil);
        // Skipped for 0, where the flow below would be the negative -0.001.
        if (d > 0 && valid(3, dil, below))
            wrong << QStringLiteral("taken: dilution %1 with flow %2").arg(dil, below);
        if (d > 0 && valid(6, below, dil))
            wrong << QStringLiteral("taken: flow %1 with dilution %2").arg(below, dil);
    }
    // Shows at most the first six mismatches, as a broken rule could produce thousands.
    QCOMPARE(wrong.mid(0, 6), QStringList());
}

// Types into the real cell editor, so the whole path from the keys through validation to the cell
// text is covered.
void TestBedGrid::refusedEditPutsOldTextBackAndKeepsFocus() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    FForm->Model().SetEnabled(2, true);
    FForm->Model().SetSetPointText(TMfcId(2, TMfcPart::Dilution), QStringLiteral("100"));
    FForm->Model().SetSetPointText(TMfcId(2, TMfcPart::Flow), QStringLiteral("1"));
    g->FocusCell(3, 2);
    g->ShowInplaceEdit();
    auto* editor = qobject_cast<QLineEdit*>(g->CurrentEditor());
    QVERIFY(editor);
    editor->selectAll();
    // 601 is one above the starting dilution capacity of 600, while flow 1 would allow 1000: the
    // capacity is what refuses it.
    QTest::keyClicks(editor, QStringLiteral("601"));
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(FMessages, QStringList{InvalidValueMessage()});
    QCOMPARE(g->Cells(3, 2), QStringLiteral("100"));
    // The focus must stay on the refused cell, so the user can correct the entry there.
    QCOMPARE(g->Col(), 3);
    QCOMPARE(g->Row(), 2);
    // A fitting value stays.
    g->ShowInplaceEdit();
    // Fetched again, so the test does not rely on the editor from the refused entry still being
    // the same object.
    editor = qobject_cast<QLineEdit*>(g->CurrentEditor());
    QVERIFY(editor);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("250"));
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(g->Cells(3, 2), QStringLiteral("250"));
    QCOMPARE(FMessages.size(), 1);
    // An accepted entry changes the cell's text only; the MFC's numeric set point is still 0.
    QCOMPARE(FForm->Model().Bed(2).Dilution.SetPoint, 0.0f);
}

// A capacity can drop after a set point was accepted, so closing the editor must check the text
// even when nobody typed: 500 no longer fits 400.
void TestBedGrid::unchangedCellIsValidatedAgain() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    FForm->Model().SetEnabled(1, true);
    FForm->Model().SetSetPointText(TMfcId(1, TMfcPart::Dilution), QStringLiteral("500"));
    FForm->Model().SetSetPointText(TMfcId(1, TMfcPart::Flow), QStringLiteral("1"));
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Dilution), 400.0f); // read lower than before
    // Done twice, since a first refusal that puts the same text back must not make the next check
    // pass.
    for (int i = 1; i <= 2; ++i) {
        g->FocusCell(3, 1);
        g->ShowInplaceEdit();
        QVERIFY(g->EditorOpen());
        QTest::keyClick(g->CurrentEditor(), Qt::Key_Return);
        QCOMPARE(FMessages.size(), i);
        QCOMPARE(g->Cells(3, 1), QStringLiteral("500"));
        QCOMPARE(g->Row(), 1);
        QCOMPARE(g->Col(), 3);
    }
}

void TestBedGrid::rowsOfBedsNotInUse() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    FForm->Model().SetEnabled(2, true);
    FForm->Model().SetEnabled(3, false);
    // A reading for a bed that is not in use, which must not appear in its cell after the refresh.
    FForm->Model().SetReading(TMfcId(3, TMfcPart::Dilution), 12.0L);
    FForm->Model().RefreshBedGrid();
    // In use: bars from the current capacities, values zeroed.
    QVERIFY(g->HasProgress(4, 2));
    QVERIFY(g->HasProgress(7, 2));
    QCOMPARE(g->ProgressRange(4, 2), std::make_pair(0, 600));
    QCOMPARE(g->ProgressRange(7, 2), std::make_pair(0, 1));
    QCOMPARE(g->ProgressColor(4, 2), QColor(0, 255, 255));
    QCOMPARE(g->ProgressColor(7, 2), QColor(0, 0, 255));
    QCOMPARE(g->Floats(4, 2), 0.0);
    // Not in use: no bars, empty, grey, no editing, no clicks.
    QVERIFY(!g->HasProgress(4, 3));
    QVERIFY(!g->HasProgress(7, 3));
    QCOMPARE(g->Cells(4, 3), QString());
    QCOMPARE(g->Cells(7, 3), QString());
    for (int row : {2, 3}) {
        // Starts with the opposite of the expected answer, so the test fails if the handler leaves
        // the flag alone.
        bool canEdit = !FForm->Model().Bed(row).Enabled;
        FForm->GridView().sgMfcBedsCanEditCell(row, 3, canEdit);
        QCOMPARE(canEdit, FForm->Model().Bed(row).Enabled);
        bool canClick = true;
        FForm->GridView().sgMfcBedsCanClickCell(row, 3, canClick);
        QCOMPARE(canClick, FForm->Model().Bed(row).Enabled);
        QBrush brush(Qt::white);
        QFont font;
        FForm->GridView().sgMfcBedsGetCellColor(row, 2, 0, brush, font);
        QCOMPARE(brush.color(),
                 FForm->Model().Bed(row).Enabled ? QColor(Qt::white) : QColor(128, 128, 128));
    }
    // Fixed cells keep their look.
    QBrush fixed(Qt::lightGray);
    QFont font;
    // Column 0 of a bed not in use: its other cells turn grey, but the brush of the fixed cell
    // must come back as it went in.
    FForm->GridView().sgMfcBedsGetCellColor(3, 0, 0, fixed, font);
    QCOMPARE(fixed.color(), QColor(Qt::lightGray));
    // Clicking a grey row does not make it current; the editor never opens.
    g->FocusCell(2, 2);
    const QRect cell = g->visualRect(g->model()->index(3, 3));
    // A real click on bed 3, to show that the grid itself heeds the refusal checked on the handler
    // above.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(g->Row(), 2);
    QVERIFY(!g->EditorOpen());
    // A bed taken out of use loses its bars at the next refresh.
    FForm->Model().SetEnabled(2, false);
    FForm->Model().RefreshBedGrid();
    QVERIFY(!g->HasProgress(4, 2));
    QCOMPARE(g->Cells(7, 2), QString());
}

void TestBedGrid::repaintsOnlyWhatChanged_data() {
    // Selects the case of the switch in the test: 0 to 2 change one value, 3 takes a bed into use.
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("wholeRow");
    // What changes with every reading must repaint its own cell, not the
    // grid: at the rig's speed a whole grid ten times a second was most of
    // the program's CPU.
    QTest::newRow("totaliser") << 0 << false;
    QTest::newRow("flow reading") << 1 << false;
    QTest::newRow("set point") << 2 << false;
    QTest::newRow("bed taken into use") << 3 << true;
}

void TestBedGrid::repaintsOnlyWhatChanged() {
    QFETCH(int, change);
    QFETCH(bool, wholeRow);
    TAdvStringGrid* g = FForm->sgMfcBeds;
    TRigModel& model = FForm->Model();
    model.SetEnabled(1, true);
    model.RefreshBedGrid();
    model.AddFlowSample(1, 0.5L, 1000); // the totaliser's first sample only starts it
    // Until painting has stopped: a frame is due every 100 ms at most.
    const auto settle = [g] {
        int last = -1;
        for (int i = 0; i < 50 && g->PaintCount() != last; ++i) {
            last = g->PaintCount();
            QTest::qWait(250);
        }
    };
    settle();
    g->ResetPaintCount();
    switch (change) {
    case 0:
        // 60 s after the sample at 1000 ms: a minute at 0.5 per minute adds 0.5, so the
        // totaliser's text really changes.
        QVERIFY(model.AddFlowSample(1, 0.5L, 61000));
        break;
    case 1:
        model.SetReading(TMfcId(1, TMfcPart::Flow), 0.75L);
        break;
    case 2:
        model.SetSetPointText(TMfcId(1, TMfcPart::Dilution), QStringLiteral("123"));
        break;
    default:
        model.SetEnabled(4, true);
        break;
    }
    // Painting happens later in the event loop. Without this wait the upper limit below would also
    // hold if nothing had been painted yet.
    QTRY_VERIFY(g->PaintCount() > 0);
    settle(); // anything else the change would paint
    // Taking a bed into use has to reach at least eight of the nine columns. A single changed
    // value may paint two cells at most, out of 117 in the grid.
    if (wholeRow)
        QVERIFY2(g->PaintCount() >= g->ColCount() - 1,
                 qPrintable(QString::number(g->PaintCount())));
    else
        QVERIFY2(g->PaintCount() <= 2, qPrintable(QString::number(g->PaintCount())));
}

// Follows when a bar takes over a new capacity: not at a refresh, but when UpdateMfcProgress is
// called for it.
void TestBedGrid::barsFollowCapacities() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    FForm->Model().SetEnabled(1, true);
    FForm->Model().RefreshBedGrid();
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Dilution), 400.7f);
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Flow), 2.0f);
    // A refresh keeps an existing bar's range.
    FForm->Model().RefreshBedGrid();
    QCOMPARE(g->ProgressRange(4, 1), std::make_pair(0, 600));
    FForm->Model().UpdateMfcProgress(1, 100);
    // The range ends at the whole part of the capacity, so 400.7 gives 400. The call with 100
    // renews the dilution bar only; the flow bar keeps its old end of 1 until the call with 200.
    QCOMPARE(g->ProgressRange(4, 1), std::make_pair(0, 400));
    QCOMPARE(g->ProgressRange(7, 1), std::make_pair(0, 1));
    FForm->Model().UpdateMfcProgress(1, 200);
    QCOMPARE(g->ProgressRange(7, 1), std::make_pair(0, 2));
    FForm->Model().SetReading(TMfcId(1, TMfcPart::Dilution), 55.0L);
    FForm->Model().UpdateMfcProgress(1, 300);
    // The call with 300 comes after a new reading: the cell shows it, and the bar's range stays as
    // it was.
    QCOMPARE(g->Cells(4, 1), QStringLiteral("55.00"));
    QCOMPARE(g->ProgressRange(4, 1), std::make_pair(0, 400));
}

void TestBedGrid::channelEditorAlwaysOffers64Items() {
    TAdvStringGrid* g = FForm->sgMfcBeds;
    FForm->Model().SetEnabled(1, true);
    FForm->Model().SetChannels(1, QStringLiteral("1,5,12"));
    // Opened several times, because items added at each opening would pile up to 128 and 192.
    for (int round = 0; round < 3; ++round) {
        g->FocusCell(1, 1);
        g->ShowInplaceEdit();
        TCheckListEdit* list = FForm->GridView().el1->GetEditor();
        QVERIFY(list);
        QCOMPARE(list->ItemCount(), 64);
        QCOMPARE(list->ItemText(0), QStringLiteral("1"));
        QCOMPARE(list->ItemText(63), QStringLiteral("64"));
        QCOMPARE(list->Text(), QStringLiteral("1,5,12"));
        // Return without a change closes the list and must leave the cell's channels as they were.
        QTest::keyClick(g->CurrentEditor(), Qt::Key_Return);
        QVERIFY(!g->EditorOpen());
    }
    QCOMPARE(g->Cells(1, 1), QStringLiteral("1,5,12"));
}

// The tag tells which field is left: 3 for edtBedFlushD, 6 for edtBedFlushF. D may not exceed the
// whole part of the dilution capacity, nor F; F may not exceed 1000 times the whole part of the
// flow capacity, nor be less than D.
void TestBedGrid::flushCheck_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<float>("dilutionCap");
    QTest::addColumn<float>("flowCap");
    QTest::addColumn<int>("flushD");
    QTest::addColumn<int>("flushF");
    QTest::addColumn<bool>("ok");
    QTest::newRow("D at capacity") << 3 << 600.0f << 1.0f << 600 << 1000 << true;
    QTest::newRow("D above capacity") << 3 << 600.0f << 1.0f << 601 << 1000 << false;
    QTest::newRow("D above F") << 3 << 600.0f << 1.0f << 500 << 400 << false;
    QTest::newRow("F at capacity") << 6 << 600.0f << 1.0f << 500 << 1000 << true;
    QTest::newRow("F above capacity") << 6 << 600.0f << 1.0f << 500 << 1001 << false;
    QTest::newRow("F below D") << 6 << 600.0f << 1.0f << 500 << 499 << false;
    // 1.9 is cut to 1 before it is multiplied, so the limit is 1000 and not 1900.
    QTest::newRow("F capacity 1.9 allows 1000") << 6 << 600.0f << 1.9f << 500 << 1000 << true;
    QTest::newRow("F capacity 1.9 refuses 1001") << 6 << 600.0f << 1.9f << 500 << 1001 << false;
    // With NaN as capacity even a value of 1 is refused, although it is well below F.
    QTest::newRow("D with unread capacity NaN") << 3 << float(qQNaN()) << 1.0f << 1 << 500 << false;
}

void TestBedGrid::flushCheck() {
    QFETCH(int, tag);
    QFETCH(float, dilutionCap);
    QFETCH(float, flowCap);
    QFETCH(int, flushD);
    QFETCH(int, flushF);
    QFETCH(bool, ok);
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Dilution), dilutionCap);
    FForm->Model().SetCapacity(TMfcId(1, TMfcPart::Flow), flowCap);
    FForm->Model().SetCapacity(TMfcId(7, TMfcPart::Dilution), 10000.0f); // only bed 1 counts
    FForm->edtBedFlushD->SetValue(flushD);
    FForm->edtBedFlushF->SetValue(flushF);
    TPosEdit* field = tag == 3 ? FForm->edtBedFlushD : FForm->edtBedFlushF;
    // Both fields share this handler, and the argument says which one was left. Only that field's
    // limits are checked, with the other field as counterpart.
    FForm->edtBedFlushDExit(field);
    QCOMPARE(FMessages, ok ? QStringList() : QStringList{InvalidValueMessage()});
    // The value stays as typed either way.
    QCOMPARE(field->Value(), qint64(tag == 3 ? flushD : flushF));
}

// Leaving an entry field passes its value on, to all twelve beds for the alarm band and to the
// request timer for the transition period.
void TestBedGrid::alarmBandsAndTransitionPeriod() {
    FForm->edtAlarmBand->SetValue(50);
    FForm->edtAlarmBandExit();
    for (int b = 1; b <= 12; ++b) {
        QCOMPARE(FForm->Model().Bed(b).Dilution.AlarmBand, 50.0f);
        // The flow MFCs get a thousandth of the entered band, 50 giving 0.05, in line with the
        // factor of 1000 between the two set points.
        QCOMPARE(FForm->Model().Bed(b).Flow.AlarmBand, 0.05f);
    }
    FForm->edtTransitionTime->SetValue(60);
    FForm->edtTransitionTimeExit();
    // Entered in seconds, kept by the timer in milliseconds: 60 becomes 60000.
    QCOMPARE(FForm->MbusRequestTimer->Interval(), 60000);
    // Leaving the field through the keyboard runs the same handler.
    FForm->edtTransitionTime->setFocus();
    // Differs from the 60 set before, so an interval of 7000 can only come from leaving the field
    // with Tab.
    FForm->edtTransitionTime->SetValue(7);
    QTest::keyClick(FForm->edtTransitionTime, Qt::Key_Tab);
    QTRY_COMPARE(FForm->MbusRequestTimer->Interval(), 7000);
}

BLX_TEST_MAIN(TestBedGrid)
#include "tst_bedgrid.moc"
