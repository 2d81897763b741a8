// The "Programs" page of the window: a file loaded (and a bad one refused
// with its line and column), a row per bed with its program's state, step,
// time left and next step (and names a screen reader tells), the operator's
// buttons as the state allows them, Abort asked first, and the set-point
// cells of the beds a program holds read-only with a tooltip naming it.

#include "support/AcqRig.h"
#include "support/TestEnv.h"

#include "domain/programs/ProgramRunner.h"
#include "platform/core/Dialogs.h"
#include "supervisor/RigSupervisor.h"
#include "ui/BlendexUnit.h"
#include "ui/pages/ProgramsPage.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace blx;
using namespace blx::test;

class TestProgramsPage : public QObject {
    Q_OBJECT
    std::unique_ptr<TestEnv> FEnv;
    std::unique_ptr<TfrmBlendex> FForm;

    QString Write(const char* name, const QByteArray& text) {
        const QString path = QDir(FEnv->Dir()).filePath(QString::fromLatin1(name));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
            qFatal("cannot write %s", name);
        return path;
    }

private slots:
    void init() {
        FEnv = std::make_unique<TestEnv>();
        AcqConfig cfg;
        cfg.BedsInUse = {1, 2, 3};
        cfg.Port = QDir(FEnv->Dir()).filePath("no-such-port");
        WriteAcqConfig(FEnv->ConfigPath(), cfg);
        TBlendexOptions options;
        options.ConfigPath = FEnv->ConfigPath();
        FForm = std::make_unique<TfrmBlendex>(options);
        FForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    }
    void cleanup() { FForm.reset(); }

    void loadRunAndAbort() {
        TfrmBlendex& f = *FForm;
        QCOMPARE(f.TabSet1->tabText(4), QStringLiteral("Programs"));
        f.TabSet1->setCurrentIndex(4);
        TProgramsPage& page = *f.ProgramsPage;
        QVERIFY(page.isVisible());

        QStringList boxes;
        int answer = mrNo;
        ScopedMessageBoxHandler handler([&](const TMessageBoxRequest& r) {
            boxes << r.Text;
            return r.Buttons == TMsgDlgButtons::mbYesNo ? answer : 1;
        });
        // Bed 4 is not in use: refused where the file names it.
        const QString bad =
            Write("bad.toml",
                  "name = \"P\"\nbeds = [1, 4]\nsafe = { flow = 0 }\n[[step]]\nhold = \"1s\"\n");
        QCOMPARE(page.LoadFile(bad), 0);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].contains(bad + QStringLiteral(":2:12: bed 4 is not in use")),
                 qPrintable(boxes[0]));
        QCOMPARE(page.Table->rowCount(), 0);

        const QString good = Write("good.toml", R"(name = "Light-off"
beds = [1, 2]
safe = { flow = 0 }
[[step]]
set = { flow = 1 }
hold = "1h"
[[step]]
prompt = "Open V3"
)");
        const int id = page.LoadFile(good);
        QVERIFY(id > 0);
        // One row per bed of the program.
        QCOMPARE(page.Table->rowCount(), 2);
        QCOMPARE(page.SelectedId(), id);
        QCOMPARE(page.SelectedBed(), 1);
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(page.Table->item(row, TProgramsPage::pcBed)->text(), QString::number(row + 1));
            QCOMPARE(page.Table->item(row, TProgramsPage::pcName)->text(),
                     QStringLiteral("Light-off"));
            QCOMPARE(page.Table->item(row, TProgramsPage::pcState)->text(),
                     QStringLiteral("loaded"));
            QCOMPARE(page.Table->item(row, TProgramsPage::pcNext)->text(),
                     QStringLiteral("prompt \"Open V3\""));
        }
        QCOMPARE(page.Table->accessibleName(), QStringLiteral("Programs by bed"));
        QCOMPARE(
            page.Table->item(1, TProgramsPage::pcNext)->data(Qt::AccessibleTextRole).toString(),
            QStringLiteral("Bed 2, Next step: prompt \"Open V3\""));
        // A second program on bed 3: a row of its own, between none of the
        // first's; selecting it selects that program.
        const QString other = Write("other.toml", R"(name = "Purge"
beds = [3]
safe = { flow = 0 }
[[step]]
set = { flow = 2 }
hold = "10min"
)");
        const int otherId = page.LoadFile(other);
        QVERIFY(otherId > 0);
        QCOMPARE(page.Table->rowCount(), 3);
        QCOMPARE(page.Table->item(2, TProgramsPage::pcBed)->text(), QStringLiteral("3"));
        QCOMPARE(page.Table->item(2, TProgramsPage::pcName)->text(), QStringLiteral("Purge"));
        QCOMPARE(page.SelectedId(), otherId);
        page.Table->selectRow(1);
        QCOMPARE(page.SelectedId(), id);
        QCOMPARE(page.SelectedBed(), 2);
        QVERIFY(page.StartButton->isEnabled());
        QVERIFY(!page.HoldButton->isEnabled());
        QVERIFY(!page.ResumeButton->isEnabled());

        QTest::mouseClick(page.StartButton, Qt::LeftButton);
        QCOMPARE(f.Supervisor().Programs().Find(id)->State, TProgramState::Running);
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(page.Table->item(row, TProgramsPage::pcStep)->text(),
                     QStringLiteral("1 of 2: set flow=1, hold 1h"));
            QCOMPARE(page.Table->item(row, TProgramsPage::pcTimeLeft)->text(),
                     QStringLiteral("1:00:00"));
        }
        // The other program's bed is not started with it.
        QCOMPARE(page.Table->item(2, TProgramsPage::pcState)->text(), QStringLiteral("loaded"));
        QCOMPARE(page.Table->item(2, TProgramsPage::pcTimeLeft)->text(), QStringLiteral("0:10:00"));
        // Ended, it still shows on its bed's row, and leaves the bed free.
        f.Supervisor().Programs().Abort(otherId);
        QCOMPARE(page.Table->item(2, TProgramsPage::pcState)->text(), QStringLiteral("aborted"));
        QVERIFY(!page.StartButton->isEnabled());
        QVERIFY(page.HoldButton->isEnabled());

        // The beds it holds refuse hand edits of their set points, and say why.
        TAdvStringGrid& grid = *f.sgMfcBeds;
        for (const int col : {int(bcDilutionSetPoint), int(bcFlowSetPoint)}) {
            bool can = true;
            grid.OnCanEditCell(1, col, can);
            QVERIFY(!can);
            QCOMPARE(grid.model()->index(2, col).data(Qt::ToolTipRole).toString(),
                     QStringLiteral("Held by program \"Light-off\""));
            can = false;
            grid.OnCanEditCell(3, col, can);
            QVERIFY(can);
            QVERIFY(grid.model()->index(3, col).data(Qt::ToolTipRole).isNull());
        }

        QTest::mouseClick(page.HoldButton, Qt::LeftButton);
        QVERIFY(page.Table->item(0, TProgramsPage::pcState)->text().startsWith("held: operator"));
        QVERIFY(page.Table->item(1, TProgramsPage::pcState)->text().startsWith("held: operator"));
        QVERIFY(page.ResumeButton->isEnabled());
        QTest::mouseClick(page.ResumeButton, Qt::LeftButton);
        QTest::mouseClick(page.SkipButton, Qt::LeftButton);
        QVERIFY(page.ContinueButton->isEnabled());
        QCOMPARE(page.PromptLabel->text(), QStringLiteral("Open V3"));

        // Abort is asked first: No leaves the program running.
        QTest::mouseClick(page.AbortButton, Qt::LeftButton);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1],
                 QStringLiteral("Abort program Light-off? Its beds get the safe set points."));
        QCOMPARE(f.Supervisor().Programs().Find(id)->State, TProgramState::Running);
        answer = mrYes;
        QTest::mouseClick(page.AbortButton, Qt::LeftButton);
        QCOMPARE(f.Supervisor().Programs().Find(id)->State, TProgramState::Aborted);
        QVERIFY(!page.AbortButton->isEnabled());
        bool can = false;
        grid.OnCanEditCell(1, bcFlowSetPoint, can);
        QVERIFY(can);
    }
};

QTEST_MAIN(TestProgramsPage)
#include "tst_programs_page.moc"
