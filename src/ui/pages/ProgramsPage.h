#pragma once
// The "Programs" page: set-point programs loaded from their files (checked
// as blendex-program checks them, against the rig as it stands), one row per
// bed that a program names with that program, its state, step, the time left
// in the step and the next step, and the operator's commands for the program
// of the selected row (it acts on all the program's beds):
// Start, Hold, Resume, Continue (a prompt), Skip step and Abort (asked
// first, as it writes the safe set points).

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace blx {

class TRigSupervisor;

class TProgramsPage : public QWidget {
    Q_OBJECT
public:
    explicit TProgramsPage(TRigSupervisor& rig, QWidget* parent = nullptr);

    // Loads a program file; its problems are shown in a box. The id, or 0.
    int LoadFile(const QString& path);
    // The rows as they stand now.
    void Refresh();
    // The program of the selected row; 0 for none.
    int SelectedId() const;
    // The bed of the selected row; 0 for none.
    int SelectedBed() const;
    // Selects the first row of the program.
    void Select(int id);
    void SelectBed(int bed);

    QPushButton* LoadButton = nullptr;
    QPushButton* StartButton = nullptr;
    QPushButton* HoldButton = nullptr;
    QPushButton* ResumeButton = nullptr;
    QPushButton* ContinueButton = nullptr;
    QPushButton* SkipButton = nullptr;
    QPushButton* AbortButton = nullptr;
    QTableWidget* Table = nullptr;
    QLabel* PromptLabel = nullptr;

    enum TColumn { pcBed, pcName, pcState, pcStep, pcTimeLeft, pcNext, pcCount };

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void UpdateButtons();
    void Abort();

    TRigSupervisor& FRig;
    QTimer* FTimer = nullptr;
};

} // namespace blx
