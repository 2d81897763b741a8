#pragma once
// "Export...": a stretch of the run records as the same CSV files that
// blendex-records prints, written on a thread of its own with a progress bar
// and Cancel, by default into the user's documents folder. Each file is
// written beside its final name and takes that name only when everything is
// in it: a cancelled or failed export leaves no half file under the name
// chosen. An export never replaces a file nor writes through a link: a name
// that is taken already is refused. A store with a damaged page fails the
// export with a message that says so.

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;

namespace blx {

struct TExportJob {
    QString StorePath;
    qint64 From = 0;       // seconds since 1970, included
    qint64 To = 0;         // seconds since 1970, excluded
    std::vector<int> Beds; // of the samples; all when empty
    QString SamplesFile;   // empty: no samples
    QString EventsFile;    // empty: no events
};

enum class TExportOutcome { Done, Failed, Cancelled };

// Runs a job on the calling thread. `progress` gets 0..1000 now and then;
// `cancel` is looked at as often. On failure *error holds one line that
// names the file and the reason.
TExportOutcome RunExport(const TExportJob& job, const std::atomic<bool>& cancel,
                         const std::function<void(int)>& progress, QString* error);

// Writes `bytes` as a new file named `target`, as the export writes its
// files: under a name of its own in the same folder first, then given the
// target's name only where nothing has it; never through a link, never over
// a file. False, with a line naming the file and the reason, otherwise.
bool WriteNewFile(const QString& target, const QByteArray& bytes, QString* error);

class TExportDialog : public QDialog {
    Q_OBJECT
public:
    TExportDialog(const QString& storePath, qint64 from, qint64 to, const std::vector<int>& beds,
                  QWidget* parent = nullptr);
    ~TExportDialog() override;

    QDateTimeEdit* FromEdit = nullptr;
    QDateTimeEdit* ToEdit = nullptr;
    std::array<QCheckBox*, 12> BedBoxes{};
    QCheckBox* SamplesBox = nullptr;
    QLineEdit* SamplesEdit = nullptr;
    QPushButton* SamplesBrowse = nullptr;
    QCheckBox* EventsBox = nullptr;
    QLineEdit* EventsEdit = nullptr;
    QPushButton* EventsBrowse = nullptr;
    QProgressBar* Progress = nullptr;
    QLabel* StatusLabel = nullptr;
    QPushButton* ExportButton = nullptr;
    QPushButton* CancelButton = nullptr;

    // The job the fields describe.
    TExportJob Job() const;
    // Starts the export (the "Export" button); false, with the reason in the
    // status line, when the fields do not describe one.
    bool StartExport();
    bool Running() const { return FThread != nullptr; }
    TExportOutcome Outcome() const { return FOutcome; }
    // Where a finished export put its files, as the message log says it.
    QString WhereText() const;
    QString Error() const { return FError; }

    // As Cancel: a running export is stopped first, and its files removed.
    void reject() override;

signals:
    // The export ended (done, failed or cancelled).
    void exportEnded(blx::TExportOutcome outcome);

private:
    void Browse(QLineEdit* edit, const QString& caption);
    void Finished();
    void SetBusy(bool busy);

    QString FStorePath;
    QThread* FThread = nullptr;
    QTimer* FPoll = nullptr;
    std::atomic<bool> FCancel{false};
    std::atomic<int> FProgress{0};
    TExportOutcome FOutcome = TExportOutcome::Cancelled;
    QString FError;
    bool FClosing = false;
};

} // namespace blx
