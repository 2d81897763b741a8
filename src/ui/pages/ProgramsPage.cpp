/*
 * Lists the beds that programs name and lets the operator steer the program in the selected row.
 * The runner holds all program state; Refresh rebuilds the table from its runs, on a one-second
 * timer and on the runner's change callback while the page is visible, and after a load. Each bed
 * cell carries the run's id and the bed number as item data, and the selection is turned back into
 * a run through these. The run buttons only call the runner and leave the table to the next
 * Refresh.
 */
#include "ui/pages/ProgramsPage.h"

#include "domain/programs/ProgramRunner.h"
#include "platform/core/Dialogs.h"
#include "supervisor/RigSupervisor.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

namespace blx {

namespace {

QString Left(std::optional<qint64> ms) {
    if (!ms)
        return QStringLiteral("-");
    // Rounds up, so 0:00:00 appears only when nothing is left: 1 ms shows as 0:00:01, and
    // 3,725,000 ms as 1:02:05. Hours are not wrapped into days.
    const qint64 s = (*ms + 999) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

TProgramsPage::TProgramsPage(TRigSupervisor& rig, QWidget* parent) : QWidget(parent), FRig(rig) {
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    // Mnemonics apart from the tool bar's Start (S) and Stop (O).
    auto button = [&](QPushButton*& b, const char* text, const char* name, const char* tip) {
        // `b` refers to the page's own member pointer, so this call is what fills it in.
        b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(QString::fromLatin1(tip));
        b->setAccessibleDescription(QString::fromLatin1(tip));
        buttons->addWidget(b);
    };
    button(LoadButton, "&Load...", "btnProgramLoad",
           "Load a program file, checked against the rig");
    button(StartButton, "St&art", "btnProgramStart", "Start the selected program");
    button(HoldButton, "&Hold", "btnProgramHold",
           "Hold the selected program: its step clock and set points stop");
    button(ResumeButton, "&Resume", "btnProgramResume", "Resume the selected program");
    button(ContinueButton, "&Continue", "btnProgramContinue",
           "The prompt of the selected program is done");
    button(SkipButton, "S&kip step", "btnProgramSkip",
           "Begin the next step of the selected program");
    button(AbortButton, "A&bort", "btnProgramAbort",
           "End the selected program with its safe set points");
    buttons->addStretch(1);
    layout->addLayout(buttons);

    Table = new QTableWidget(0, pcCount, this);
    Table->setObjectName(QStringLiteral("ProgramsTable"));
    Table->setAccessibleName(QStringLiteral("Programs by bed"));
    Table->setAccessibleDescription(
        QStringLiteral("One row per bed: its program, state, step, time left in the step and "
                       "next step"));
    // Labels in the order of the pc columns; Refresh also reads them back for the accessible text
    // of each cell.
    Table->setHorizontalHeaderLabels({QStringLiteral("Bed"), QStringLiteral("Program"),
                                      QStringLiteral("State"), QStringLiteral("Step"),
                                      QStringLiteral("Time left"), QStringLiteral("Next step")});
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setSelectionMode(QAbstractItemView::SingleSelection);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->horizontalHeader()->setStretchLastSection(true);
    Table->verticalHeader()->hide();
    layout->addWidget(Table, 1);
    PromptLabel = new QLabel(this);
    PromptLabel->setObjectName(QStringLiteral("ProgramPrompt"));
    PromptLabel->setAccessibleName(QStringLiteral("Prompt"));
    PromptLabel->setWordWrap(true);
    layout->addWidget(PromptLabel);

    FTimer = new QTimer(this);
    FTimer->setInterval(1000);
    connect(FTimer, &QTimer::timeout, this, &TProgramsPage::Refresh);
    connect(Table, &QTableWidget::itemSelectionChanged, this, &TProgramsPage::UpdateButtons);
    connect(LoadButton, &QPushButton::clicked, this, [this] {
        const QString path =
            QFileDialog::getOpenFileName(this, QStringLiteral("Load program"), {},
                                         QStringLiteral("Programs (*.toml);;All files (*)"));
        // A cancelled file dialog returns an empty path.
        if (!path.isEmpty())
            LoadFile(path);
    });
    // The handlers below keep a reference to the runner itself, so the rig has to outlive the
    // page. They look up the selected id at the time of the click, not now.
    TProgramRunner& runner = FRig.Programs();
    connect(StartButton, &QPushButton::clicked, this,
            [this, &runner] { runner.Start(SelectedId()); });
    connect(HoldButton, &QPushButton::clicked, this,
            [this, &runner] { runner.Hold(SelectedId(), QStringLiteral("operator")); });
    connect(ResumeButton, &QPushButton::clicked, this,
            [this, &runner] { runner.Resume(SelectedId()); });
    connect(ContinueButton, &QPushButton::clicked, this,
            [this, &runner] { runner.Continue(SelectedId()); });
    connect(SkipButton, &QPushButton::clicked, this,
            [this, &runner] { runner.Skip(SelectedId()); });
    connect(AbortButton, &QPushButton::clicked, this, &TProgramsPage::Abort);
    // A hidden page skips the work, since showEvent refreshes it anyway.
    runner.OnChanged = [this] {
        if (isVisible())
            Refresh();
    };
    Refresh();
}

int TProgramsPage::LoadFile(const QString& path) {
    QStringList problems;
    const int id = FRig.LoadProgram(path, &problems);
    // 0 stands for "no program", here as in SelectedId, so a caller can test the result directly.
    if (id == 0) {
        MessageDlg(QStringLiteral("The program cannot run:\n") + problems.join(QLatin1Char('\n')),
                   TMsgDlgType::mtError, this);
        return 0;
    }
    // Must come before Select, which can only find rows that are already in the table.
    Refresh();
    Select(id);
    return id;
}

int TProgramsPage::SelectedId() const {
    const QList<QTableWidgetItem*> items = Table->selectedItems();
    // The selection covers whole rows, so any selected item leads to the row, but only its bed
    // cell holds the id.
    return items.isEmpty() ? 0
                           : Table->item(items.first()->row(), pcBed)->data(Qt::UserRole).toInt();
}

int TProgramsPage::SelectedBed() const {
    const QList<QTableWidgetItem*> items = Table->selectedItems();
    // The bed is a steadier key than the run id: it still fits the row after another program has
    // taken the bed over.
    return items.isEmpty()
               ? 0
               : Table->item(items.first()->row(), pcBed)->data(Qt::UserRole + 1).toInt();
}

void TProgramsPage::Select(int id) {
    // A program on beds 3 and 4 has two rows with the same id; the first, for the lower bed, is
    // taken. If no row carries the id, the selection stays as it was.
    for (int r = 0; r < Table->rowCount(); ++r)
        if (Table->item(r, pcBed)->data(Qt::UserRole).toInt() == id) {
            Table->selectRow(r);
            break;
        }
    UpdateButtons();
}

void TProgramsPage::SelectBed(int bed) {
    for (int r = 0; r < Table->rowCount(); ++r)
        if (Table->item(r, pcBed)->data(Qt::UserRole + 1).toInt() == bed)
            Table->selectRow(r);
    // Called explicitly because selecting a row that is already selected emits no selection
    // change.
    UpdateButtons();
}

void TProgramsPage::Refresh() {
    // Read before the rows are rewritten, as they can shift: with beds 2 and 5 listed, a new
    // program on bed 3 moves bed 5 from row 1 to row 2.
    const int selectedBed = SelectedBed();
    const TProgramRunner& runner = FRig.Programs();
    // One row per bed that a program names: the program that holds it now,
    // else the last one that did.
    std::map<int, const TProgramRunner::TRun*> byBed;
    for (const auto& r : runner.Runs())
        for (const int b : r->Program.Beds) {
            // A reference into the map, so the assignment below updates the entry itself; a bed
            // met for the first time starts as null.
            const TProgramRunner::TRun*& shown = byBed[b];
            const bool ended = shown && (shown->State == TProgramState::Finished ||
                                         shown->State == TProgramState::Aborted);
            // Only an ended run gives way to a later one in the list. Finished followed by Loaded
            // shows the Loaded one; Running followed by Loaded keeps the Running one. When all
            // have ended, the last one shows.
            if (!shown || ended)
                shown = r.get();
        }
    // Rows added here have no items yet, while rows cut off lose theirs. The map is ordered, so
    // rows run by rising bed number.
    Table->setRowCount(static_cast<int>(byBed.size()));
    int row = 0;
    for (const auto& [bed, runPtr] : byBed) {
        const TProgramRunner::TRun& run = *runPtr;
        const int steps = static_cast<int>(run.Program.Steps.size());
        // Step counts from 0 and may equal the number of steps, past the last one; Steps must not
        // be indexed then. Step 2 of 5 reads "3 of 5".
        const bool inStep = run.Step < steps;
        QString state = QString::fromLatin1(ProgramStateName(run.State));
        if (run.State == TProgramState::Held && !run.HeldReason.isEmpty())
            state += QStringLiteral(": ") + run.HeldReason;
        if (run.Prompting)
            state += QStringLiteral(" (waits for Continue)");
        // In column order, because the loop below uses the column number as index.
        const QString cells[pcCount] = {
            QString::number(bed),
            run.Program.Name,
            state,
            inStep ? QStringLiteral("%1 of %2: %3")
                         .arg(run.Step + 1)
                         .arg(steps)
                         .arg(run.Program.Steps[static_cast<size_t>(run.Step)].Describe())
                   : QStringLiteral("-"),
            inStep && run.State != TProgramState::Finished && run.State != TProgramState::Aborted
                ? Left(TProgramRunner::StepTimeLeftMs(run))
                : QStringLiteral("-"),
            run.Step + 1 < steps ? run.Program.Steps[static_cast<size_t>(run.Step + 1)].Describe()
                                 : QStringLiteral("-"),
        };
        for (int c = 0; c < pcCount; ++c) {
            QTableWidgetItem* item = Table->item(row, c);
            // Items are created once and then rewritten in place, which avoids replacing every
            // cell each second.
            if (!item) {
                item = new QTableWidgetItem;
                Table->setItem(row, c, item);
            }
            item->setText(cells[c]);
            // A screen reader tells which bed and column a cell is.
            item->setData(Qt::AccessibleTextRole,
                          QStringLiteral("Bed %1, %2: %3")
                              .arg(bed)
                              .arg(Table->horizontalHeaderItem(c)->text(), cells[c]));
            if (c == pcBed) {
                // The keys that SelectedId, SelectedBed, Select and SelectBed rely on; without
                // them a row could not be traced to its run.
                item->setData(Qt::UserRole, run.Id);
                item->setData(Qt::UserRole + 1, bed);
            }
        }
        ++row;
    }
    // Puts the selection back on the same bed, whichever row it has now. If the bed is no longer
    // listed, no row matches.
    if (selectedBed)
        SelectBed(selectedBed);
    // A run can change state while the selection stays put, so the selection signal alone would
    // leave the buttons outdated.
    UpdateButtons();
}

void TProgramsPage::UpdateButtons() {
    const TProgramRunner::TRun* run = FRig.Programs().Find(SelectedId());
    // Finished is only a filler when there is no run; each condition below tests `run` as well.
    const TProgramState s = run ? run->State : TProgramState::Finished;
    StartButton->setEnabled(run && s == TProgramState::Loaded);
    HoldButton->setEnabled(run && s == TProgramState::Running);
    ResumeButton->setEnabled(run && s == TProgramState::Held);
    ContinueButton->setEnabled(run && s == TProgramState::Running && run->Prompting);
    // Skip is open to a held program too, whereas Continue needs a running one that is prompting.
    SkipButton->setEnabled(run && (s == TProgramState::Running || s == TProgramState::Held));
    AbortButton->setEnabled(run && s != TProgramState::Finished && s != TProgramState::Aborted);
    // The step is checked against the count before indexing, and without a prompt the label is
    // emptied.
    PromptLabel->setText(run && run->Prompting &&
                                 run->Step < static_cast<int>(run->Program.Steps.size())
                             ? run->Program.Steps[static_cast<size_t>(run->Step)].Prompt
                             : QString());
}

void TProgramsPage::Abort() {
    const TProgramRunner::TRun* run = FRig.Programs().Find(SelectedId());
    if (!run)
        return;
    // Copied before the question, because the dialog runs an event loop in which the runs and the
    // selection may change. The pointer is not used after it, and the abort hits the program that
    // was named.
    const int id = run->Id;
    if (MessageDlg(QStringLiteral("Abort program %1? Its beds get the safe set points.")
                       .arg(run->Program.Name),
                   TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo, this) != mrYes)
        return;
    FRig.Programs().Abort(id);
}

void TProgramsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up on changes skipped while hidden; the first tick comes only a second later.
    Refresh();
    FTimer->start();
}

void TProgramsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FTimer->stop();
}

} // namespace blx
