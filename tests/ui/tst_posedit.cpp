// The bounded positive-integer field: digits only, its own warning when left
// out of bounds (focus back, value kept), and the owner's exit handler after.

#include "platform/core/Dialogs.h"
#include "support/TestEnv.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/PosEdit.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

using namespace blx;

// Drives one bounded number field in a real window, next to a line edit and a grid that can take
// the focus from it. The message-box handler and the field's exit handler both append to FEvents,
// so a test compares one list and checks the order of warning and exit along with their texts.
// Before a test runs, init builds the window with bounds 1 to 500 and the focus in the field, and
// cleanup takes it down. Leaving by Tab or by click must give events; deactivating the window,
// disabling it or hiding the field must give none.
class TstPosEdit : public QObject {
    Q_OBJECT
    QWidget* FWindow = nullptr;
    // This field, the line edit and the grid are children of FWindow and die with it in cleanup;
    // init points them at new widgets.
    TPosEdit* FEdit = nullptr;
    QLineEdit* FOther = nullptr;
    TAdvStringGrid* FGrid = nullptr;
    QStringList FEvents; // what happened, in order
    std::unique_ptr<ScopedMessageBoxHandler> FBoxes;

private slots:
    void init() {
        FEvents.clear();
        // Answering from code keeps a warning from waiting for someone to close it.
        FBoxes = std::make_unique<ScopedMessageBoxHandler>([this](const TMessageBoxRequest& r) {
            FEvents << "box:" + r.Text;
            return 1;
        });
        FWindow = new QWidget;
        auto* layout = new QVBoxLayout(FWindow);
        FEdit = new TPosEdit(FWindow);
        FOther = new QLineEdit(FWindow);
        layout->addWidget(FEdit);
        layout->addWidget(FOther);
        FGrid = new TAdvStringGrid(FWindow);
        layout->addWidget(FGrid);
        FEdit->SetBoundLower(1);
        FEdit->SetBoundUpper(500);
        FEdit->SetBoundsEnabled(true);
        // The tag gives the "exit:3:" in the expected events, which shows that the handler was
        // passed the field itself.
        FEdit->Tag = 3;
        // The value is read during the exit call, so "exit:3:501" shows that a refused value is
        // still there when the owner hears of it.
        FEdit->OnExit = [this](TPosEdit* sender) {
            FEvents << QStringLiteral("exit:%1:%2").arg(sender->Tag).arg(sender->Value());
        };
        FWindow->show();
        // A widget has the keyboard focus only while its window is active, so the focus checks
        // depend on this wait. If a check in init fails, Qt Test skips the test function.
        QApplication::setActiveWindow(FWindow);
        QVERIFY(QTest::qWaitForWindowActive(FWindow));
        FEdit->setFocus(Qt::OtherFocusReason);
        QVERIFY(FEdit->hasFocus());
    }
    void cleanup() {
        delete FWindow;
        FWindow = nullptr;
        FBoxes.reset();
    }

    void digitsOnly() {
        FEdit->clear();
        // Of the nine keys the letter, minus, point and space are dropped. 12345 stays although
        // the upper bound is 500: typing is not held to the bounds, leaving is.
        QTest::keyClicks(FEdit, "12a-3.4 5");
        QCOMPARE(FEdit->text(), QStringLiteral("12345"));
        QCOMPARE(FEdit->Value(), 12345);
        FEdit->clear();
        QCOMPARE(FEdit->Value(), 0);
        // Setting a value from code stops at 0, not at the lower bound of 1.
        FEdit->SetValue(-7);
        QCOMPARE(FEdit->text(), QStringLiteral("0"));
        FEdit->SetValue(2147483647);
        QCOMPARE(FEdit->Value(), 2147483647);
        // The largest qint64 has 19 digits; the field stops at eighteen nines, which a qint64
        // still holds.
        FEdit->SetValue(std::numeric_limits<qint64>::max());
        QCOMPARE(FEdit->Value(), 999999999999999999LL);
    }

    void leaving_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("boundsOn");
        QTest::addColumn<bool>("byMouse");
        QTest::addColumn<bool>("warned");
        QTest::newRow("upper bound") << "500" << true << false << false;
        QTest::newRow("lower bound") << "1" << true << false << false;
        QTest::newRow("one above") << "501" << true << false << true;
        QTest::newRow("one above, left by click") << "501" << true << true << true;
        QTest::newRow("zero") << "0" << true << false << true;
        // Empty counts as 0, below the lower bound of 1. The exit event then reads "exit:3:0", yet
        // the text must stay empty and not turn into "0".
        QTest::newRow("empty is zero") << "" << true << false << true;
        QTest::newRow("bounds off") << "9999" << false << false << false;
    }
    void leaving() {
        QFETCH(QString, text);
        QFETCH(bool, boundsOn);
        QFETCH(bool, byMouse);
        QFETCH(bool, warned);
        FEdit->SetBoundsEnabled(boundsOn);
        FEdit->clear();
        QTest::keyClicks(FEdit, text);
        if (byMouse)
            QTest::mouseClick(FOther, Qt::LeftButton);
        else
            QTest::keyClick(FEdit, Qt::Key_Tab);
        const QString exit = QStringLiteral("exit:3:%1").arg(text.toLongLong());
        if (warned) {
            // The warning comes first, and the owner's exit handler still runs after it for a
            // refused value.
            QCOMPARE(FEvents, QStringList({"box:Value must be between 1 and 500", exit}));
            QCOMPARE(QApplication::focusWidget(), FEdit);
        } else {
            QCOMPARE(FEvents, QStringList({exit}));
            QCOMPARE(QApplication::focusWidget(), FOther);
        }
        QCOMPARE(FEdit->text(), text);
    }

    // The upper bound changes at run time (capacities read from the MFCs);
    // the warning names the bound in force, and leaving again warns again.
    void boundChangedAtRunTime() {
        FEdit->SetBoundUpper(600);
        FEdit->SetValue(600);
        QTest::keyClick(FEdit, Qt::Key_Tab);
        QCOMPARE(FEvents, QStringList({"exit:3:600"}));
        FEvents.clear();
        FEdit->setFocus(Qt::OtherFocusReason);
        // Lowering the bound under the 600 already in the field raises nothing by itself; the
        // check waits for the next leave.
        FEdit->SetBoundUpper(300);
        QTest::keyClick(FEdit, Qt::Key_Tab);
        QCOMPARE(FEvents, QStringList({"box:Value must be between 1 and 300", "exit:3:600"}));
        QCOMPARE(QApplication::focusWidget(), FEdit);
        FEvents.clear();
        // No setFocus is needed before this Tab, because the warning has put the focus back in the
        // field.
        QTest::keyClick(FEdit, Qt::Key_Tab);
        QCOMPARE(FEvents, QStringList({"box:Value must be between 1 and 300", "exit:3:600"}));
    }

    // Switching to another window is not leaving the field.
    void windowDeactivationIsNoLeave() {
        // 9999 is above 500, so a focus change wrongly taken for a leave would show up as a box
        // and an exit.
        FEdit->SetValue(9999);
        QWidget other;
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(FEvents.isEmpty());
        QApplication::setActiveWindow(FWindow);
        QVERIFY(QTest::qWaitForWindowActive(FWindow));
        QVERIFY(FEvents.isEmpty());
    }

    // Clicking a grid cell (whose click opens an editor) with a value out of
    // bounds: one warning, and the focus stays in the field.
    void clickOnGridWarnsOnce() {
        FEdit->SetValue(9999);
        const QPoint cell = FGrid->visualRect(FGrid->model()->index(2, 2)).center();
        QTest::mouseClick(FGrid->viewport(), Qt::LeftButton, {}, cell);
        // Gives queued events their turn, so that a late second warning or a late editor would be
        // caught by the checks below.
        QApplication::processEvents();
        QCOMPARE(FEvents, QStringList({"box:Value must be between 1 and 500", "exit:3:9999"}));
        QCOMPARE(QApplication::focusWidget(), FEdit);
        QVERIFY(!FGrid->EditorOpen());
        // In bounds, the same click opens the cell's editor.
        FEvents.clear();
        FEdit->SetValue(5);
        QTest::mouseClick(FGrid->viewport(), Qt::LeftButton, {}, cell);
        QCOMPARE(FEvents, QStringList({"exit:3:5"}));
        QVERIFY(FGrid->EditorOpen());
    }

    // Locking the controls takes the focus away; that is no leave either.
    void disablingIsNoLeave() {
        FEdit->SetValue(9999);
        FWindow->setEnabled(false);
        QVERIFY(!FEdit->hasFocus());
        QVERIFY(FEvents.isEmpty());
        FWindow->setEnabled(true);
        // Disabling dropped the focus, so it is set again; otherwise hiding the field would have
        // no focus to take away and would test nothing.
        FEdit->setFocus(Qt::OtherFocusReason);
        FEdit->hide();
        QVERIFY(FEvents.isEmpty());
    }
};

int main(int argc, char** argv) {
    test::TestEnv env;
    QApplication app(argc, argv);
    TstPosEdit t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_posedit.moc"
