// The main window shell: layout, tabs, enabling rules, logs and life cycle.

#include "domain/acquisition/AcquisitionCycle.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Timer.h"
#include "platform/wm/WindowMessages.h"
#include "support/TestEnv.h"
#include "support/TestIdle.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/Application.h"
#include "ui/pages/HealthPage.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/LogMemo.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <csignal>
#include <memory>

using namespace blx;

// Qt Test runs the private slots in the order they are declared. Around each test, and each data
// row of a test, init() builds and shows a fresh form and cleanup() tears it down, so what one
// test writes to the logs does not reach the next. What they share is the environment in FEnv,
// along with the configuration file it points to.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layout();
    void windowGrowsTrendsUseTheRoom();
    void toolButtons_data();
    void toolButtons();
    void imageList();
    void mnemonicsUniqueOnEveryPage();
    void accessibleNames();
    void enablingRules();
    void tabsKeepBothPanelsUpdating();
    void mbusLogKeeps999Lines();
    void wmLogKeeps1000LinesAndShowsTheLast();
    void multiLineTextAddsLines();
    void longLinesAreCut_data();
    void longLinesAreCut();
    void redLine();
    void screenReaderReadsBothLogs();
    void logFrame_data();
    void logFrame();
    void runningSince();
    void recordingPausedShownUntilResumed();
    void closeRequestCloses();
    void errorInEventHandlerIsShownAndProgramGoesOn();
    void signalsCloseTheProgram_data();
    void signalsCloseTheProgram();

private:
    // Declared before FForm, so it is destroyed after it: members go in reverse order, and the
    // form keeps its environment to the end.
    std::unique_ptr<test::TestEnv> FEnv;
    std::unique_ptr<TfrmBlendex> FForm;
};

void TestMainWindow::initTestCase() {
    // Made once for the whole class. A test that rewrites the configuration file changes it for
    // the tests after it, because init() opens the same path again without restoring the contents.
    FEnv = std::make_unique<test::TestEnv>();
}

void TestMainWindow::init() {
    TBlendexOptions options;
    options.ConfigPath = FEnv->ConfigPath();
    FForm = std::make_unique<TfrmBlendex>(options);
    FForm->show();
    // The tests read geometry, visibility and paint counts, which mean something once the window
    // has been exposed.
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
}

void TestMainWindow::cleanup() {
    // The pointer can be null here: recordingPausedShownUntilResumed() drops the form and returns
    // early if it cannot open the configuration file. Otherwise the sequencer is stopped before
    // the form goes, also when a test left it running.
    if (FForm)
        FForm->Cycle().StopSequencer();
    FForm.reset();
}

void TestMainWindow::layout() {
    TfrmBlendex& f = *FForm;
    QCOMPARE(f.windowTitle(), QStringLiteral("Blendex"));
    QCOMPARE(f.size(), QSize(906, 444));
    // The window opens at its least size, so size and minimumSize agree. The figure 444 returns
    // below as the bottom edge of the status bar.
    QCOMPARE(f.minimumSize(), QSize(906, 444));
    QVERIFY(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(f.ToolBar1->height(), 38);
    QCOMPARE(f.TabSet1->count(), 5);
    QCOMPARE(f.TabSet1->tabText(0), QStringLiteral("Main"));
    QCOMPARE(f.TabSet1->tabText(1), QStringLiteral("Log"));
    QCOMPARE(f.TabSet1->tabText(2), QStringLiteral("Trends"));
    QCOMPARE(f.TabSet1->tabText(3), QStringLiteral("Health"));
    QCOMPARE(f.TabSet1->tabText(4), QStringLiteral("Programs"));
    QCOMPARE(f.TabSet1->currentIndex(), 0);
    QCOMPARE(f.TabSet1->height(), 21);
    QCOMPARE(f.PanelStack->currentWidget(), f.Panel1);
    QCOMPARE(f.StatusBar1->height(), 25);
    // Tool bar on top, tab set and status bar at the bottom, in that order.
    const int tabsTop = f.TabSet1->mapTo(&f, QPoint(0, 0)).y();
    // Positions are mapped to the window because these widgets may sit in different parents, where
    // their own y values could not be compared.
    const int statusTop = f.StatusBar1->mapTo(&f, QPoint(0, 0)).y();
    QVERIFY(f.ToolBar1->geometry().bottom() < f.PanelStack->mapTo(&f, QPoint(0, 0)).y());
    QVERIFY(tabsTop < statusTop);
    // The status bar ends exactly at the window's lower edge: with its height of 25 it has to
    // start at 444 - 25 = 419.
    QCOMPARE(statusTop + f.StatusBar1->height(), 444);
    // The logs share the Log page half and half.
    QCOMPARE(f.MbusLogMemo->parentWidget(), f.Panel2);
    QCOMPARE(f.WMLogMemo->parentWidget(), f.Panel2);
    QVERIFY(f.MbusLogMemo->isReadOnly());
    QVERIFY(f.WMLogMemo->isReadOnly());
    QCOMPARE(f.MbusLogMemo->palette().color(QPalette::Base), QColor(Qt::black));
    QCOMPARE(f.MbusLogMemo->palette().color(QPalette::Text), QColor(0, 255, 0));
    // Showing the window only told whether a partner is there.
    QCOMPARE(f.MbusLogMemo->LineCount(), 0);
    QCOMPARE(f.WMLogMemo->LineCount(), 1);
    // The line begins with a time stamp that differs from run to run, so the comparison starts at
    // the bracket that closes it.
    QVERIFY(f.WMLogMemo->Line(0).endsWith(QStringLiteral("] *** Receiver not Active")));
    QVERIFY(!f.MbusRequestTimer->Enabled());
    QCOMPARE(f.MbusRequestTimer->Interval(), 10000);
}

void TestMainWindow::windowGrowsTrendsUseTheRoom() {
    TfrmBlendex& f = *FForm;
    // Every widget of the Main and Log pages where it is at 906 x 444.
    auto geometries = [&] {
        // An entry pairs the object name and class with the rectangle in window coordinates. The
        // lists from two calls can be compared as a whole because findChildren walks an unchanged
        // widget tree in the same order.
        QList<QPair<QString, QRect>> all;
        for (QWidget* panel : {f.Panel1, f.Panel2})
            for (QWidget* w : panel->findChildren<QWidget*>())
                all.append({w->objectName() + QLatin1Char('/') +
                                QString::fromLatin1(w->metaObject()->className()),
                            QRect(w->mapTo(&f, QPoint(0, 0)), w->size())});
        return all;
    };
    // A page of a stacked widget gets its geometry when it becomes the current one. Showing Panel2
    // once, then Panel1, has both laid out before they are measured; otherwise the first list
    // would hold unfinished rectangles for the Log page.
    f.PanelStack->setCurrentWidget(f.Panel2);
    f.PanelStack->setCurrentWidget(f.Panel1);
    const auto before = geometries();
    // Guards the comparison at the end, since two empty lists would also be equal.
    QVERIFY(before.size() > 10);

    f.TabSet1->setCurrentIndex(3);
    QWidget* table = f.HealthPage->Table;
    QTRY_VERIFY(table->isVisible());
    // Measured while its own page is showing, for the same reason the two panels were shown above.
    // The Trends page is opened next and stays current for the resize.
    const QSize smallTable = table->size();
    f.TabSet1->setCurrentIndex(2);
    QWidget* chart = f.TrendsPage->Views[0];
    QTRY_VERIFY(chart->isVisible());
    const QSize small = chart->size();

    // Made larger: the Trends chart takes the room, in both directions, and
    // so does the Health table.
    f.resize(1400, 900);
    // The window system may deliver the new size later, so these checks retry. The window gains
    // 1400 - 906 = 494 in width and 900 - 444 = 456 in height; the chart has to receive at least
    // 400 and 200 of that.
    QTRY_COMPARE(f.size(), QSize(1400, 900));
    QTRY_VERIFY(chart->width() >= small.width() + 400);
    QVERIFY(chart->height() >= small.height() + 200);
    f.TabSet1->setCurrentIndex(3);
    // The Health page was hidden during the resize and takes its new size when its tab is chosen,
    // so the check follows the switch. At least 400 of the 494 and 300 of the 456 must reach the
    // table.
    QTRY_VERIFY(table->width() >= smallTable.width() + 400);
    QVERIFY(table->height() >= smallTable.height() + 300);
    f.TabSet1->setCurrentIndex(2);
    // Maximised, it is larger still than at the least size.
    f.showMaximized();
    QTRY_VERIFY(f.isMaximized());
    // Back to the normal state first, so that the resize below acts on an ordinary window and not
    // on a maximised one.
    f.showNormal();
    QTRY_VERIFY(!f.isMaximized());

    // Never smaller than 906 x 444.
    f.resize(500, 300);
    // The request for 500 x 300 is held at the minimum size, which is also the size at which the
    // first measurements were taken.
    QTRY_COMPARE(f.size(), QSize(906, 444));
    QTRY_COMPARE(chart->size(), small);
    // And there the Main and Log pages are laid out as before.
    f.TabSet1->setCurrentIndex(1);
    // Going through tab 1 and then tab 0 shows both panels again at the small size, so their
    // layouts run before the rectangles are compared with the first list.
    f.TabSet1->setCurrentIndex(0);
    QCOMPARE(geometries(), before);
}

void TestMainWindow::toolButtons_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("hint");
    // Index into the tool bar's list of actions, where separators count as well: 0 and 3 are
    // separators, which leaves 1, 2, 4 and 5 for the buttons.
    QTest::addColumn<int>("position");
    QTest::newRow("config") << "tbtnModbusConfig"
                            << "Modbus Config"
                            << "Modbus Configuration" << 1;
    QTest::newRow("apply") << "tbtnApplySetPoints"
                           << "Apply Set Points"
                           << "Apply Set Points" << 2;
    QTest::newRow("start") << "tbtnStart"
                           << "&Start..."
                           << "Start Sequencer" << 4;
    QTest::newRow("stop") << "tbtnStop"
                          << "St&op..."
                          << "Stop Sequencer" << 5;
}

void TestMainWindow::toolButtons() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, hint);
    QFETCH(int, position);
    auto* b = FForm->findChild<QToolButton*>(name);
    // findChild gives null when either the object name or the widget type does not match, so this
    // has to stand before the first use of the pointer.
    QVERIFY(b);
    QCOMPARE(b->text(), caption);
    QCOMPARE(b->toolTip(), hint);
    QCOMPARE(b->size(), QSize(32, 32));
    QVERIFY(!b->icon().isNull());
    QCOMPARE(FForm->ToolBar1->iconSize(), QSize(24, 24));
    // Separators stand first and between the two groups.
    const QList<QAction*> actions = FForm->ToolBar1->actions();
    QVERIFY(actions.at(0)->isSeparator());
    QVERIFY(actions.at(3)->isSeparator());
    // Ties the button to its place: the action at this index must be the one the tool bar shows
    // through this very button.
    QCOMPARE(FForm->ToolBar1->widgetForAction(actions.at(position)), b);
}

namespace {

// Records the shortcut events a key press makes, and swallows them so that
// no button is clicked.
class TShortcutSpy : public QObject {
public:
    struct THit {
        // The object the shortcut event was sent to. For a mnemonic in a label's text that is the
        // label itself, not its buddy, which is why the test maps keys to labels.
        QObject* Receiver;
        // Set by Qt when more than one active shortcut matches the key. Such an event makes no
        // button click, so it has to be told apart from a proper hit.
        bool Ambiguous;
    };
    QList<THit> Hits;
    // While true, the event stops at the filter. The last part of the mnemonic test sets it to
    // false, because there the key has to take effect.
    bool Swallow = true;
    // Installed on the application object, so it sees events before their receivers do, whichever
    // widget they are for. Events of other types pass through untouched.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Shortcut) {
            Hits.append({o, static_cast<QShortcutEvent*>(e)->isAmbiguous()});
            return Swallow;
        }
        return false;
    }
};

} // namespace

// Works in two stages on each tab: it first collects the mnemonics in view and checks that their
// letters differ, then presses them one by one and checks through the spy which widget Qt really
// picked. The first stage also covers disabled buttons, which the second cannot reach.
void TestMainWindow::mnemonicsUniqueOnEveryPage() {
    TfrmBlendex& f = *FForm;
    f.activateWindow();
    // Widget shortcuts take effect in the active window, so without this wait the key presses
    // below could go unanswered.
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // From/to: the range fields take input.
    f.TrendsPage->RangeBox->setCurrentIndex(f.TrendsPage->RangeBox->count() - 1);
    // The last entry of the range box enables this field. Alt+T at the end of the test has to move
    // the focus here, which a disabled field would refuse.
    QVERIFY(f.TrendsPage->ToEdit->isEnabled());
    TShortcutSpy spy;
    qApp->installEventFilter(&spy);
    // A failed check returns from the middle of the test, so the removal is tied to the scope.
    // Declared after the spy, the guard runs before the spy is destroyed.
    const auto remove = qScopeGuard([&] { qApp->removeEventFilter(&spy); });
    for (int page = 0; page < f.TabSet1->count(); ++page) {
        f.TabSet1->setCurrentIndex(page);
        const QString where = f.TabSet1->tabText(page);
        // Every accelerator in view on this page, with the widget it belongs to.
        QMap<int, QWidget*> keys;
        QStringList seen;
        auto add = [&](QWidget* w, const QString& text) {
            // Gives the Alt combination for the letter after a single ampersand, such as Alt+S for
            // "&Start...", and an empty sequence for text without one.
            const QKeySequence key = QKeySequence::mnemonic(text);
            // Widgets on the pages that are not showing are left out, so two pages may use the
            // same letter. The tool bar's buttons are in view on each page and therefore take part
            // every time.
            if (key.isEmpty() || !w->isVisible())
                return;
            seen << text;
            QVERIFY2(!keys.contains(key[0].toCombined()),
                     qPrintable(QStringLiteral("%1: '%2' and another share %3")
                                    .arg(where, text, key.toString())));
            keys.insert(key[0].toCombined(), w);
        };
        // A label without a buddy has no shortcut, whatever its text holds, so it is passed over.
        for (QLabel* l : f.findChildren<QLabel*>())
            if (l->buddy())
                add(l, l->text());
        // Tool buttons are abstract buttons too, so this search also brings in the captions of the
        // tool bar, with Alt+S for Start and Alt+O for Stop.
        for (QAbstractButton* b : f.findChildren<QAbstractButton*>())
            add(b, b->text());
        for (QGroupBox* g : f.findChildren<QGroupBox*>())
            add(g, g->title());
        // An action's own shortcut is a full key sequence and not a mnemonic in its text, so it is
        // compared separately: its first key must not equal one of the letters collected above.
        for (QAction* a : f.findChildren<QAction*>())
            QVERIFY2(a->shortcut().isEmpty() || !keys.contains(a->shortcut()[0].toCombined()),
                     qPrintable(a->text()));
        QVERIFY2(keys.size() >= 2, qPrintable(where)); // at least Start and Stop
        // Each one reaches its own widget and no other.
        f.StopAction->setEnabled(true);
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            // A disabled button takes no key (the Programs page's commands
            // wait for a program); its letter is still kept apart above.
            if (!it.value()->isEnabled())
                continue;
            // The hits of the previous key must go, because the check below asks for exactly one
            // event per key press.
            spy.Hits.clear();
            const QKeyCombination key = QKeyCombination::fromCombined(it.key());
            // After a page change there may be no widget with the focus; the key then goes to the
            // window itself, from where shortcuts are matched as well.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &f,
                            key.key(), key.keyboardModifiers());
            QVERIFY2(spy.Hits.size() == 1 && spy.Hits[0].Receiver == it.value() &&
                         !spy.Hits[0].Ambiguous,
                     qPrintable(QStringLiteral("%1: %2 (%3 events)")
                                    .arg(where, QKeySequence(it.key()).toString())
                                    .arg(spy.Hits.size())));
        }
        QVERIFY(!seen.isEmpty());
    }
    // On the Trends page Alt+T goes to the To field, and Stop stays as it was.
    f.TabSet1->setCurrentIndex(2);
    // From here the event has to reach the label, since it is the label that passes the focus on
    // to its buddy.
    spy.Swallow = false;
    bool stopped = false;
    connect(f.StopAction, &QAction::triggered, this, [&] { stopped = true; });
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &f, Qt::Key_T,
                    Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), f.TrendsPage->ToEdit);
    QVERIFY(!stopped);
}

void TestMainWindow::imageList() {
    const TImageList& images = FForm->ImageList1;
    QCOMPARE(images.Count(), 5);
    for (int i = 0; i < images.Count(); ++i) {
        const QImage img = images.Image(i).toImage();
        QCOMPARE(img.size(), QSize(24, 24));
        // Each picture actually draws something and no two are alike.
        QVERIFY2(img != QImage(24, 24, img.format()), qPrintable(QString::number(i)));
        // Comparing with the earlier pictures covers each pair once: for five pictures that is 0 +
        // 1 + 2 + 3 + 4 = 10 comparisons.
        for (int j = 0; j < i; ++j)
            QVERIFY(img != images.Image(j).toImage());
    }
    // Valid indexes run from 0 to 4. One beyond the last and one below the first must give a null
    // picture instead of reading outside the list.
    QVERIFY(images.Image(5).isNull());
    QVERIFY(images.Image(-1).isNull());
}

void TestMainWindow::accessibleNames() {
    TfrmBlendex& f = *FForm;
    QCOMPARE(f.tbtnModbusConfig->accessibleName(), QStringLiteral("Modbus Config"));
    QCOMPARE(f.tbtnApplySetPoints->accessibleName(), QStringLiteral("Apply Set Points"));
    // The accessible names leave out the ampersand and the dots of the captions: "&Start..." on
    // the button is read as "Start".
    QCOMPARE(f.tbtnStart->accessibleName(), QStringLiteral("Start"));
    QCOMPARE(f.tbtnStop->accessibleName(), QStringLiteral("Stop"));
    QCOMPARE(f.MbusLogMemo->accessibleName(), QStringLiteral("Modbus log"));
    QCOMPARE(f.WMLogMemo->accessibleName(), QStringLiteral("Message log"));
    QCOMPARE(f.Panel1->accessibleName(), QStringLiteral("Main"));
    QCOMPARE(f.Panel2->accessibleName(), QStringLiteral("Log"));
    QVERIFY(!f.TabSet1->accessibleName().isEmpty());
    QVERIFY(!f.StatusBar1->accessibleName().isEmpty());
}

void TestMainWindow::enablingRules() {
    TfrmBlendex& f = *FForm;
    // Start, configuration and set points share one state, and Stop has the opposite one. A failed
    // comparison leaves just this lambda, so the sequence of steps below still runs on and stops
    // the sequencer.
    auto check = [&f](bool running) {
        // The actions update themselves when the application goes idle.
        test::WaitIdle();
        QCOMPARE(f.StartAction->isEnabled(), !running);
        QCOMPARE(f.tbtnStart->isEnabled(), !running);
        QCOMPARE(f.tbtnModbusConfig->isEnabled(), !running);
        QCOMPARE(f.tbtnApplySetPoints->isEnabled(), !running);
        QCOMPARE(f.StopAction->isEnabled(), running);
        QCOMPARE(f.tbtnStop->isEnabled(), running);
    };
    check(false);
    // Started on the cycle itself and not through the button, so the enabled states have to follow
    // from the cycle's state and not from a click. The third check shows that the way back works
    // too.
    f.Cycle().StartSequencer();
    check(true);
    f.Cycle().StopSequencer();
    check(false);
}

void TestMainWindow::tabsKeepBothPanelsUpdating() {
    TfrmBlendex& f = *FForm;
    f.TabSet1->setCurrentIndex(1);
    QCOMPARE(f.PanelStack->currentWidget(), f.Panel2);
    QVERIFY(f.Panel2->isVisible());
    f.TabSet1->setCurrentIndex(0);
    QCOMPARE(f.PanelStack->currentWidget(), f.Panel1);
    QVERIFY(!f.Panel2->isVisible());
    // Hidden logs still take their lines.
    f.AddMbusLog(QStringLiteral("while hidden"));
    f.AddWMLog(QStringLiteral("also while hidden"));
    // The Modbus log starts empty and can be compared as a whole. The message log already holds
    // the line about the receiver from start-up, so there the last line is compared.
    QCOMPARE(f.MbusLogMemo->Lines(), QStringList{QStringLiteral("while hidden")});
    QCOMPARE(f.WMLogMemo->Lines().last(), QStringLiteral("also while hidden"));
    f.TabSet1->setCurrentIndex(1);
    QCOMPARE(f.MbusLogMemo->LineCount(), 1);
}

void TestMainWindow::mbusLogKeeps999Lines() {
    TfrmBlendex& f = *FForm;
    for (int i = 1; i <= 999; ++i)
        f.AddMbusLog(QStringLiteral("line %1").arg(i));
    QCOMPARE(f.MbusLogMemo->LineCount(), 999);
    f.AddMbusLog(QStringLiteral("line 1000"));
    QCOMPARE(f.MbusLogMemo->LineCount(), 999);
    QCOMPARE(f.MbusLogMemo->Line(0), QStringLiteral("line 2"));
    QCOMPARE(f.MbusLogMemo->Line(998), QStringLiteral("line 1000"));
    // A flood far beyond the limit keeps only the newest lines.
    for (int i = 1; i <= 5000; ++i)
        f.AddMbusLog(QStringLiteral("flood %1").arg(i));
    QCOMPARE(f.MbusLogMemo->LineCount(), 999);
    QCOMPARE(f.MbusLogMemo->Line(0), QStringLiteral("flood 4002"));
    QCOMPARE(f.MbusLogMemo->Line(998), QStringLiteral("flood 5000"));

    // On the hidden "Log" page the lines wait (nothing drawn for nobody)
    // and are all there, the last in view, once the page is shown.
    QCOMPARE(f.TabSet1->currentIndex(), 0);
    TLogMemo* memo = f.MbusLogMemo;
    // The paint count and scroll range are noted before the lines come, to show afterwards that a
    // hidden log touched neither.
    const int paints = memo->PaintCount();
    const int range = memo->verticalScrollBar()->maximum();
    for (int i = 1; i <= 3000; ++i)
        f.AddMbusLog(QStringLiteral("hidden %1").arg(i));
    // Three flush intervals give a flush that was wrongly scheduled time to happen and be noticed.
    QTest::qWait(3 * TLogMemo::kFlushIntervalMs);
    QCOMPARE(memo->PaintCount(), paints);
    QCOMPARE(memo->verticalScrollBar()->maximum(), range);
    f.TabSet1->setCurrentIndex(1);
    QCOMPARE(memo->LineCount(), 999);
    // The oldest line left is 3000 - 999 + 1 = 2002. The scroll position is checked next without
    // waiting, so showing the page must bring the view up to date at once; the painting follows in
    // the event loop, hence the retry at the end.
    QCOMPARE(memo->Line(0), QStringLiteral("hidden 2002"));
    QCOMPARE(memo->Line(memo->FirstVisibleLine() + memo->verticalScrollBar()->pageStep() - 1),
             QStringLiteral("hidden 3000"));
    QTRY_VERIFY(memo->PaintCount() > paints);
}

void TestMainWindow::wmLogKeeps1000LinesAndShowsTheLast() {
    TfrmBlendex& f = *FForm;
    f.TabSet1->setCurrentIndex(1);
    for (int i = 1; i <= 1000; ++i)
        f.AddWMLog(QStringLiteral("line %1").arg(i));
    QCOMPARE(f.WMLogMemo->LineCount(), 1000);
    f.AddWMLog(QStringLiteral("line 1001"));
    QCOMPARE(f.WMLogMemo->LineCount(), 1000);
    QCOMPARE(f.WMLogMemo->Line(0), QStringLiteral("line 2"));
    QCOMPARE(f.WMLogMemo->Line(999), QStringLiteral("line 1001"));
    // The view shows the last line.
    QScrollBar* bar = f.WMLogMemo->verticalScrollBar();
    // The scroll range is updated when the gathered lines are flushed, which can come after the
    // call that added them, so it is waited for.
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(f.WMLogMemo->Line(f.WMLogMemo->FirstVisibleLine() + bar->pageStep() - 1),
             QStringLiteral("line 1001"));
    // The hide-selection setting is back as it was after the scroll.
    QVERIFY(f.WMLogMemo->HideSelection());
    // Scrolled back by the operator, the next line still brings the end into view.
    bar->setValue(0);
    // A TLogMemo used by itself stays where it was scrolled to. Bringing the end back into view is
    // therefore something the form adds for the message log.
    f.AddWMLog(QStringLiteral("line 1002"));
    QCOMPARE(f.WMLogMemo->LineCount(), 1000);
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(f.WMLogMemo->AtEnd());
    // A line wider than the view does not leave the view scrolled sideways,
    // where the beginnings of all lines (their time stamps) would be hidden.
    QScrollBar* across = f.WMLogMemo->horizontalScrollBar();
    f.AddWMLog(QString(400, QLatin1Char('x')));
    QCOMPARE(f.WMLogMemo->LineCount(), 1000);
    QVERIFY(f.WMLogMemo->AtEnd());
    QVERIFY(across->maximum() > 0);
    // The maximum above zero shows that the view could be moved sideways; the value of zero shows
    // that scrolling to the end did not do so.
    QCOMPARE(across->value(), 0);
    // Nor does one that comes while the operator looks sideways.
    across->setValue(across->maximum());
    f.AddWMLog(QStringLiteral("line 1004"));
    QVERIFY(f.WMLogMemo->AtEnd());
    QCOMPARE(across->value(), 0);
}

void TestMainWindow::multiLineTextAddsLines() {
    TfrmBlendex& f = *FForm;
    // The closing CR LF starts one more line, which stays empty, so two calls leave three lines in
    // the log.
    f.AddMbusLog(QStringLiteral("Modbus connection has been successfully opened.\r\n"));
    f.AddMbusLog(QStringLiteral("next"));
    QCOMPARE(f.MbusLogMemo->Lines(),
             (QStringList{QStringLiteral("Modbus connection has been successfully opened."),
                          QString(), QStringLiteral("next")}));
}

void TestMainWindow::longLinesAreCut_data() {
    QTest::addColumn<bool>("messageLog");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    // Exactly as long as a line may be, so it is kept without a suffix; one more character brings
    // the cut and the count of what was left out.
    const QString x4096(4096, QLatin1Char('x'));
    const QString pair = QStringLiteral("\U0001F600"); // two UTF-16 units
    // Both logs have to follow the same rule, so the same five cases are made for each, ten rows
    // in all.
    for (bool wm : {false, true}) {
        const char* log = wm ? "message log" : "Modbus log";
        QTest::addRow("%s: at the bound", log) << wm << x4096 << QStringList{x4096};
        QTest::addRow("%s: one beyond", log)
            << wm << x4096 + QLatin1Char('y')
            << QStringList{x4096 + QStringLiteral("... (1 more characters)")};
        // The text has 1 << 20 = 1048576 characters. 4096 of them are kept, which leaves 1048576 -
        // 4096 = 1044480 for the suffix. The count is in UTF-16 units, as in QString.
        QTest::addRow("%s: 1 MiB", log)
            << wm << QString(1 << 20, QLatin1Char('z'))
            << QStringList{QString(4096, QLatin1Char('z')) +
                           QStringLiteral("... (1044480 more characters)")};
        // A character of two units at the bound is kept whole or not at all.
        QTest::addRow("%s: pair across the bound", log)
            << wm << QString(4095, QLatin1Char('x')) + pair + QStringLiteral("ab")
            << QStringList{QString(4095, QLatin1Char('x')) +
                           QStringLiteral("... (4 more characters)")};
        // The text is split first and each line is then cut by itself, so the long lines get their
        // own counts, 2 and 3, and the short one between them stays whole.
        QTest::addRow("%s: each line of a text", log)
            << wm << x4096 + QStringLiteral("yy\r\nshort\n") + x4096 + QStringLiteral("zzz")
            << QStringList{x4096 + QStringLiteral("... (2 more characters)"),
                           QStringLiteral("short"),
                           x4096 + QStringLiteral("... (3 more characters)")};
    }
}

void TestMainWindow::longLinesAreCut() {
    QFETCH(bool, messageLog);
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    TfrmBlendex& f = *FForm;
    TLogMemo* memo = messageLog ? f.WMLogMemo : f.MbusLogMemo;
    // The message log is not empty after start-up. Counting first lets mid() pick out just the
    // lines this text added, which works because the few lines here stay far below the log's
    // limit.
    const int before = memo->LineCount();
    if (messageLog)
        f.AddWMLog(text);
    else
        f.AddMbusLog(text);
    QCOMPARE(memo->Lines().mid(before), lines);
}

void TestMainWindow::redLine() {
    TfrmBlendex& f = *FForm;
    const int base = f.WMLogMemo->LineCount();
    f.AddWMLog(QStringLiteral("plain"));
    // The colour goes to lines added from now on. The line before keeps its own, and the one after
    // shows that setting another colour ends the red.
    f.WMLogMemo->SetTextColor(QColor(255, 0, 0));
    f.AddWMLog(QStringLiteral("alarm"));
    f.WMLogMemo->SetTextColor(QColor(Qt::black));
    f.AddWMLog(QStringLiteral("after"));
    QCOMPARE(f.WMLogMemo->LineColor(base + 1), QColor(255, 0, 0));
    QVERIFY(f.WMLogMemo->LineColor(base) != QColor(255, 0, 0));
    QCOMPARE(f.WMLogMemo->LineColor(base + 2), QColor(Qt::black));
    // Text that looks like markup is shown as it is.
    f.AddWMLog(QStringLiteral("<b>not bold</b>"));
    QCOMPARE(f.WMLogMemo->Line(base + 3), QStringLiteral("<b>not bold</b>"));
}

void TestMainWindow::screenReaderReadsBothLogs() {
    TfrmBlendex& f = *FForm;
    f.TabSet1->setCurrentIndex(1);
    // 1200 lines are beyond both limits, 999 and 1000, so the text is read from logs that have
    // already dropped their oldest lines.
    for (int i = 0; i < 1200; ++i) {
        f.AddMbusLog(QStringLiteral("frame %1").arg(i));
        f.AddWMLog(QStringLiteral("message %1").arg(i));
    }
    // Here the colour is passed with the line instead of being set on the memo. It must hold for
    // that one line, as the next call gives no colour and must not come out red.
    f.AddMbusLog(QStringLiteral("an alarm"), ILogSink::Red);
    f.AddWMLog(QStringLiteral("an alarm"), ILogSink::Red);
    f.AddMbusLog(QStringLiteral("after it"));
    f.AddWMLog(QStringLiteral("after it"));
    for (TLogMemo* memo : {f.MbusLogMemo, f.WMLogMemo}) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(memo);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QVERIFY(iface->state().readOnly && iface->state().multiLine);
        QVERIFY(!iface->text(QAccessible::Name).isEmpty());
        QAccessibleTextInterface* text = iface->textInterface();
        QVERIFY(text);
        // Every line of the ring, oldest first.
        const QString all = text->text(0, text->characterCount());
        const QStringList lines = all.split(QLatin1Char('\n'));
        QCOMPARE(lines, memo->Lines());
        QCOMPARE(lines.size(), memo->MaxLines());
        QCOMPARE(lines.last(), QStringLiteral("after it"));
        // The alarm reads red, the lines around it do not.
        const int alarm = int(all.lastIndexOf(QLatin1String("an alarm")));
        int start = -1, end = -1;
        QVERIFY(
            text->attributes(alarm, &start, &end).contains(QLatin1String(";color:rgb(255,0,0);")));
        // The range of the attributes covers the whole line with its line break, so end is the
        // offset of the first character of "after it", which the next check uses.
        QCOMPARE(text->text(start, end), QStringLiteral("an alarm\n"));
        QVERIFY(
            !text->attributes(end, &start, &end).contains(QLatin1String(";color:rgb(255,0,0);")));
        // The character at alarm - 1 is the line break of the line before, so alarm - 2 is the
        // last visible character of that line.
        QVERIFY(!text->attributes(alarm - 2, &start, &end)
                     .contains(QLatin1String(";color:rgb(255,0,0);")));
    }
}

void TestMainWindow::logFrame_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("sent");
    // What follows the time stamp. The bytes are two upper-case hexadecimal digits with a space
    // after each, the last one included; an empty frame gives a marker without a trailing space.
    QTest::addColumn<QString>("tail");
    QTest::newRow("received") << QByteArray::fromHex("650302") << false << "RX: 65 03 02 ";
    QTest::newRow("sent") << QByteArray::fromHex("65030020000185d8") << true
                          << "TX: 65 03 00 20 00 01 85 D8 ";
    // A zero byte must not end the frame, FF must stay two digits, and 0A must be written as
    // digits and not break the line.
    QTest::newRow("all byte values") << QByteArray::fromHex("00ff0a") << false << "RX: 00 FF 0A ";
    QTest::newRow("empty received") << QByteArray() << false << "RX: <empty>";
    QTest::newRow("empty sent") << QByteArray() << true << "TX: <empty>";
}

void TestMainWindow::logFrame() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, sent);
    QFETCH(QString, tail);
    // The clock may move on between this call and the logging, so the stamp is taken before and
    // after, and a line with either one passes.
    const QString before = TimeStampPrefix();
    FForm->LineEvents().LogFrame(frame, sent);
    const QString after = TimeStampPrefix();
    const QString line = FForm->MbusLogMemo->Line(0);
    QVERIFY2(line == before + tail || line == after + tail, qPrintable(line));
}

void TestMainWindow::runningSince() {
    TfrmBlendex& f = *FForm;
    const QDateTime first(QDate(2026, 12, 15), QTime(8, 1, 2));
    f.ShowRunningSince(first);
    QCOMPARE(f.StatusPanel0->text(), QStringLiteral("Running Since: ") + FormatRunningSince(first));
    const QDateTime second(QDate(2026, 12, 16), QTime(9, 3, 4));
    // A second call has to replace the text, not add to it.
    f.ShowRunningSince(second);
    QCOMPARE(f.StatusPanel0->text(),
             QStringLiteral("Running Since: ") + FormatRunningSince(second));

    // The pointer resting on any tool button leaves the panel as it is: the
    // button's hint is its tooltip, not a status-bar message.
    const QString since = f.StatusPanel0->text();
    for (QToolButton* b : f.ToolBar1->findChildren<QToolButton*>()) {
        QEvent enter(QEvent::Enter);
        // The event is sent directly, so the result does not depend on where the real pointer is.
        QApplication::sendEvent(b, &enter);
        QVERIFY2(
            f.StatusBar1->currentMessage().isEmpty(),
            qPrintable(b->objectName() + QLatin1String(": ") + f.StatusBar1->currentMessage()));
        // A temporary message in a QStatusBar covers its ordinary widgets, so the panel must still
        // be visible as well as unchanged.
        QVERIFY(f.StatusPanel0->isVisible());
        QCOMPARE(f.StatusPanel0->text(), since);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(b, &leave);
    }
    for (QAction* a : {f.StartAction, f.StopAction}) {
        // This sends the action's status tip up from the tool bar, the way a hovered action
        // reaches the status bar, and nothing may show there.
        a->showStatusText(f.ToolBar1);
        QVERIFY(f.StatusBar1->currentMessage().isEmpty());
    }
}

void TestMainWindow::recordingPausedShownUntilResumed() {
    // The store's folder is missing: recording pauses at the first record.
    FForm.reset();
    // The relative path written below is meant from the configuration file's folder. "sub" does
    // not exist there yet, and creating it later in this test is what lets recording resume.
    const QDir dir = QFileInfo(FEnv->ConfigPath()).absoluteDir();
    QFile config(FEnv->ConfigPath());
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("[Records]\r\nPath=sub/records.sqlite\r\n");
    // Closed before the new form is made, so that the form reads the complete contents.
    config.close();
    TBlendexOptions options;
    options.ConfigPath = FEnv->ConfigPath();
    // A short time between attempts, so that recording resumes soon after the folder appears and
    // well within the 20 seconds allowed.
    options.RecordRetryMs = 200;
    FForm = std::make_unique<TfrmBlendex>(options);
    TfrmBlendex& f = *FForm;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // isHidden() tells whether the widget itself was hidden, whatever page is showing. That
    // matters for the label on the Health page, which is not visible while another tab is current.
    QTRY_VERIFY_WITH_TIMEOUT(!f.StatusRecording->isHidden(), 20000);
    const QString shown = f.StatusRecording->text();
    // The size check asks for some reason after the fixed words, since the wording of that reason
    // is not tested.
    QVERIFY2(shown.startsWith(QLatin1String("Recording paused: ")) &&
                 shown.size() > QLatin1String("Recording paused: ").size(),
             qPrintable(shown));
    QCOMPARE(f.StatusRecording->accessibleName(), shown);
    QCOMPARE(f.HealthPage->RecordingLabel->text(), shown);
    QVERIFY(!f.HealthPage->RecordingLabel->isHidden());
    // In view on every page, and not gone when the status panel changes.
    f.ShowRunningSince(QDateTime::currentDateTime());
    for (int page = 0; page < f.TabSet1->count(); ++page) {
        f.TabSet1->setCurrentIndex(page);
        QVERIFY2(f.StatusRecording->isVisible(), qPrintable(f.TabSet1->tabText(page)));
    }
    // A red line in the message log, none in the Modbus log.
    auto find = [](TLogMemo* memo, const char* text) {
        // Gives the index of the first line that holds the text, or -1 when there is none, which
        // the checks on the Modbus log rely on.
        for (int i = 0; i < memo->LineCount(); ++i)
            if (memo->Line(i).contains(QLatin1String(text)))
                return i;
        return -1;
    };
    const int paused = find(f.WMLogMemo, "] *** Recording paused: ");
    QVERIFY2(paused >= 0, qPrintable(f.WMLogMemo->Lines().join(QLatin1Char('\n'))));
    QCOMPARE(f.WMLogMemo->LineColor(paused), QColor(255, 0, 0));
    QCOMPARE(find(f.MbusLogMemo, "Recording"), -1);

    // The folder appears: recording resumes and the indicator goes.
    QVERIFY(dir.mkdir(QStringLiteral("sub")));
    // Nothing but the folder has changed: the form has to notice by its own retries, without a
    // restart or a command.
    QTRY_VERIFY_WITH_TIMEOUT(f.StatusRecording->isHidden(), 20000);
    QVERIFY(f.HealthPage->RecordingLabel->isHidden());
    const int resumed = find(f.WMLogMemo, "] *** Recording resumed: ");
    // As paused is known to be 0 or more, this also fails when the line was not found and the
    // index is -1.
    QVERIFY(resumed > paused);
    QCOMPARE(f.WMLogMemo->LineColor(resumed), QColor(255, 0, 0));
    QCOMPARE(find(f.MbusLogMemo, "Recording"), -1);
}

void TestMainWindow::closeRequestCloses() {
    TfrmBlendex& f = *FForm;
    // close() gives false when the window refuses, so this shows that an idle program closes
    // without objection.
    QVERIFY(f.close());
    QVERIFY(!f.isVisible());
}

void TestMainWindow::errorInEventHandlerIsShownAndProgramGoesOn() {
    QStringList shown;
    // Takes the request in place of a dialog that would wait for a click. The text is kept for the
    // comparison and 1 is returned as the answer.
    ScopedMessageBoxHandler answer([&shown](const TMessageBoxRequest& r) {
        shown << r.Text;
        return 1;
    });
    bool later = false;
    // Thrown from a timer callback, so the exception comes up inside the event loop that
    // QTRY_VERIFY runs, where the application has to catch it and show it. The second timer, 20 ms
    // on, fires only if that loop is still alive.
    QTimer::singleShot(0, FForm.get(), [] { throw ERangeError(); });
    QTimer::singleShot(20, FForm.get(), [&later] { later = true; });
    QTRY_VERIFY(later);
    // Comparing the whole list also shows that the error was reported exactly once.
    QCOMPARE(shown, QStringList{QStringLiteral("Range check error")});
}

void TestMainWindow::signalsCloseTheProgram_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestMainWindow::signalsCloseTheProgram() {
    QFETCH(int, sig);
    // The signal goes to a separate process, since sent to this one it would end the test itself.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With the offscreen platform the child needs no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setProgram(test::TestEnv::BinDir() + QStringLiteral("/blendex"));
    // Counts windows by class name over all that EnumWindows lists. The form made by init() has
    // the same class, so the test waits for the number to rise above the first count and not for a
    // window to exist.
    const auto windows = [] {
        int n = 0;
        for (const TWindowInfo& w : EnumWindows())
            n += w.ClassName == QStringLiteral("TfrmBlendex");
        return n;
    };
    const int before = windows();
    p.start();
    QVERIFY(p.waitForStarted());
    // Signalled once its window is up (a sanitizer build starts slowly).
    QVERIFY(QTest::qWaitFor([&] { return windows() > before || p.state() == QProcess::NotRunning; },
                            30000));
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(p.processId()), sig);
    QVERIFY(p.waitForFinished(10000));
    // A process killed by the signal's default action would be reported as CrashExit. A normal
    // exit with code 0 shows that the program took the signal and shut down in order.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

BLX_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
