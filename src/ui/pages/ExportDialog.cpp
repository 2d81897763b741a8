/*
 * Exports stored records of a chosen time range as CSV, samples and events each to a file of their
 * own, from a modal dialog. StartExport turns the widgets into a job and runs RunExport on a
 * worker thread, which writes temporary files and renames them only when all rows are written. The
 * threads share an atomic cancel flag and progress value; the outcome and error text are plain
 * members that the GUI thread reads only after waiting for the worker. Finished cleans up after
 * each run, called by the thread's finished signal or directly by reject.
 */
#include "ui/pages/ExportDialog.h"

#include "platform/core/Termination.h"
#include "records/RecordCsv.h"
#include "records/RecordReader.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

namespace {

// The permission bits of a new file as the user's umask makes them.
mode_t NewFileMode() {
    // The umask call can only read the mask by setting it, for the whole process and so for other
    // threads too; the proc file gives it without that side effect.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The text after "Umask:" is octal: "0022" gives 0666 & ~0022 = 0644.
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return 0666 & ~mode_t(mask);
            }
    // Without a readable mask the usual 0644 is taken.
    return 0644;
}

// Whether something (a file, a link, anything) has the name already; then
// *error says so.
bool NameTaken(const QString& name, QString* error) {
    struct stat st {};
    // lstat does not follow links, so a link counts as taken even if its target is gone. Any
    // failure counts as free here; Commit still refuses a name that is in use by then.
    if (::lstat(QFile::encodeName(name).constData(), &st) != 0)
        return false;
    *error = QStringLiteral("%1 exists already (an export never replaces a file); choose "
                            "another name")
                 .arg(name);
    return true;
}

// A file of the export: written under a name of its own in the target's
// folder (made new, never through a link), and given the target's name
// only where no file of that name exists, whatever it is. A name that
// someone planted (a link to another's file, a file) is never written
// through nor replaced.
class TExportFile {
public:
    explicit TExportFile(const QString& target) : FTarget(target) {}
    // Every way out that did not commit ends here: the temporary file is removed, so a failed or
    // cancelled export needs no cleanup of its own.
    ~TExportFile() {
        if (FFd >= 0)
            ::close(FFd);
        if (!FTemp.isEmpty())
            ::unlink(QFile::encodeName(FTemp).constData());
    }

    bool Open(QString* error) {
        if (NameTaken(FTarget, error))
            return false;
        // The temporary file lies in the target's own folder because a rename cannot cross file
        // systems. For samples.csv the pattern is .samples.csv.XXXXXX, and mkostemp writes the
        // real letters into this buffer.
        const QFileInfo info(FTarget);
        QByteArray name = QFile::encodeName(info.absoluteDir().filePath(
            QLatin1Char('.') + info.fileName() + QStringLiteral(".XXXXXX")));
        // mkostemp: O_CREAT | O_EXCL, mode 0600, a name nobody could know.
        FFd = ::mkostemp(name.data(), O_CLOEXEC);
        if (FFd < 0) {
            *error = QStringLiteral("%1: %2").arg(FTarget, SystemText(errno));
            return false;
        }
        // Set only once the file exists, so the destructor never unlinks a name this object did
        // not create. The mode is then changed from mkostemp's 0600 to what an ordinary new file
        // would get.
        FTemp = QFile::decodeName(name);
        ::fchmod(FFd, NewFileMode());
        return true;
    }

    bool Write(const char* data, std::size_t size) {
        // write may take only part of the data, so the loop moves on by what was accepted; a call
        // interrupted by a signal is simply repeated.
        while (size > 0) {
            const ssize_t n = ::write(FFd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Kept as a number because the caller is a CSV writer that only sees false;
                // RunExport fetches the text later through WriteError.
                FError = errno;
                return false;
            }
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }
    // Why a write failed, naming the file; empty when none did.
    QString WriteError() const {
        return FError ? QStringLiteral("%1: %2").arg(FTarget, SystemText(FError)) : QString();
    }

    bool Commit(QString* error) {
        // The data is forced to disk before the file gets its final name, so that name does not
        // appear on content still waiting to be written. close can report a late write error as
        // well.
        if (::fsync(FFd) != 0 || ::close(FFd) != 0) {
            FFd = -1;
            *error = QStringLiteral("%1: %2").arg(FTarget, SystemText(errno));
            return false;
        }
        // The descriptor number may be reused by another file from now on, so the destructor must
        // not close it again.
        FFd = -1;
        const QByteArray from = QFile::encodeName(FTemp);
        const QByteArray to = QFile::encodeName(FTarget);
        // Checking and renaming are one atomic step here. A file that took the name since Open
        // makes this fail with EEXIST instead of being replaced.
        int rc =
            ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link, which
            // fails as well when the name is taken.
            rc = ::link(from.constData(), to.constData());
            if (rc == 0)
                ::unlink(from.constData());
        }
        if (rc != 0) {
            if (errno == EEXIST)
                NameTaken(FTarget, error);
            else
                *error = QStringLiteral("%1: %2").arg(FTarget, SystemText(errno));
            return false;
        }
        // The temporary name is no longer this object's; an empty FTemp tells the destructor to
        // leave it alone.
        FTemp.clear();
        return true;
    }

private:
    static QString SystemText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

    QString FTarget;
    QString FTemp;
    int FFd = -1;
    int FError = 0;
};

} // namespace

// Goes through the same steps as an export: the target appears with all bytes or not at all, and
// on false *error names the reason.
bool WriteNewFile(const QString& target, const QByteArray& bytes, QString* error) {
    TExportFile file(target);
    if (!file.Open(error))
        return false;
    if (!file.Write(bytes.constData(), std::size_t(bytes.size()))) {
        *error = file.WriteError();
        return false;
    }
    return file.Commit(error);
}

// Runs on the worker thread and touches no widget: everything it needs is in the job, and it talks
// back through cancel, progress and *error. Progress is given in thousandths of the whole export.
// An empty file name means that part is not wanted.
TExportOutcome RunExport(const TExportJob& job, const std::atomic<bool>& cancel,
                         const std::function<void(int)>& progress, QString* error) {
    TRecordReader reader;
    if (!reader.Open(job.StorePath, error))
        return TExportOutcome::Failed;
    // Both files are finished before either takes its name.
    std::vector<std::unique_ptr<TExportFile>> files;
    const bool both = !job.SamplesFile.isEmpty() && !job.EventsFile.isEmpty();
    // At least 1, so that an empty range does not divide by zero below.
    const double span = std::max<qint64>(1, job.To - job.From);
    // Opens one output file, runs the given writer on it and maps its progress into the part of
    // the bar from base to base + share.
    auto run = [&](const QString& name, int base, int share, auto write) {
        auto file = std::make_unique<TExportFile>(name);
        if (!file->Open(error))
            return TCsvResult::Failed;
        // The vector may move its unique_ptr elements as it grows, but the object itself stays
        // where it is, so the sink can keep this plain pointer.
        TExportFile* f = file.get();
        files.push_back(std::move(file));
        const TCsvWrite sink = [f](const char* data, std::size_t size) {
            return f->Write(data, size);
        };
        const TCsvProgress tell = [&](qint64 reached) {
            // With From 1000, To 2000 and a samples share of 900, reaching 1500 reports 450. The
            // clamp keeps a time outside the range from leaving the file's share.
            progress(base +
                     static_cast<int>(std::clamp((reached - job.From) / span, 0.0, 1.0) * share));
            // False asks the CSV writer to stop; a cancel request is noticed only at these calls.
            return !cancel.load();
        };
        const TCsvResult r = write(sink, tell);
        // A failed write is known to the file, with its system error, so that text takes
        // precedence over what the writer left in *error.
        if (r == TCsvResult::Failed && !f->WriteError().isEmpty())
            *error = f->WriteError();
        return r;
    };
    // Names already taken are told before anything is written.
    for (const QString& name : {job.SamplesFile, job.EventsFile})
        if (!name.isEmpty() && NameTaken(name, error))
            return TExportOutcome::Failed;
    if (!job.SamplesFile.isEmpty()) {
        // Samples get nine tenths of the bar when both files are written, and all of it when
        // alone.
        const TCsvResult r = run(
            job.SamplesFile, 0, both ? 900 : 1000, [&](const TCsvWrite& w, const TCsvProgress& p) {
                return WriteSamplesCsv(reader, job.From, job.To, job.Beds, w, p, error);
            });
        if (r != TCsvResult::Done)
            return r == TCsvResult::Cancelled ? TExportOutcome::Cancelled : TExportOutcome::Failed;
    }
    if (!job.EventsFile.isEmpty()) {
        const TCsvResult r =
            run(job.EventsFile, both ? 900 : 0, both ? 100 : 1000,
                [&](const TCsvWrite& w, const TCsvProgress& p) {
                    // The job counts in seconds, the events range in thousandths of a second: 1700
                    // becomes 1700000.
                    return WriteEventsCsv(reader, job.From * 1000, job.To * 1000, w, p, error);
                });
        if (r != TCsvResult::Done)
            return r == TCsvResult::Cancelled ? TExportOutcome::Cancelled : TExportOutcome::Failed;
    }
    // Last look at the flag, for a request that came after the writers' final progress call. Once
    // the loop below starts, cancelling has no effect.
    if (cancel.load())
        return TExportOutcome::Cancelled;
    for (auto& f : files)
        if (!f->Commit(error))
            return TExportOutcome::Failed;
    progress(1000);
    return TExportOutcome::Done;
}

// The range is in seconds since the epoch and excludes `to`. An empty bed list ticks all twelve
// beds.
TExportDialog::TExportDialog(const QString& storePath, qint64 from, qint64 to,
                             const std::vector<int>& beds, QWidget* parent)
    : QDialog(parent), FStorePath(storePath) {
    setObjectName(QStringLiteral("ExportDialog"));
    setWindowTitle(QStringLiteral("Export"));
    setAccessibleName(QStringLiteral("Export"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);

    auto* range = new QGridLayout;
    auto makeTime = [this, range](int row, const QString& label, const QString& name,
                                  const QDateTime& value) {
        auto* l = new QLabel(label, this);
        auto* e = new QDateTimeEdit(value, this);
        e->setObjectName(name);
        // The ampersand only marks the keyboard shortcut and would be read out as part of the
        // name.
        e->setAccessibleName(QString(label).remove(QLatin1Char('&')));
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        e->setCalendarPopup(true);
        l->setBuddy(e);
        range->addWidget(l, row, 0);
        range->addWidget(e, row, 1);
        return e;
    };
    FromEdit = makeTime(0, QStringLiteral("&From"), QStringLiteral("edtExportFrom"),
                        QDateTime::fromSecsSinceEpoch(from));
    // The field shows the last second that belongs to the range, and Job adds the 1 back: `to`
    // 3600 shows 3599 and exports up to 3600 again. The max keeps an empty range from showing an
    // end before its start.
    ToEdit = makeTime(1, QStringLiteral("&To"), QStringLiteral("edtExportTo"),
                      QDateTime::fromSecsSinceEpoch(std::max(from, to - 1)));
    layout->addLayout(range);

    auto* bedBox = new QGroupBox(QStringLiteral("Beds of the samples"), this);
    bedBox->setAccessibleName(QStringLiteral("Beds of the samples"));
    auto* bedGrid = new QGridLayout(bedBox);
    for (int bed = 1; bed <= 12; ++bed) {
        auto* box = new QCheckBox(QStringLiteral("Bed %1").arg(bed), bedBox);
        box->setObjectName(QStringLiteral("chkExportBed%1").arg(bed));
        box->setAccessibleName(QStringLiteral("Bed %1").arg(bed));
        box->setChecked(beds.empty() || std::find(beds.begin(), beds.end(), bed) != beds.end());
        // Two rows of six: bed 8 lands in row 1, column 1, counted from 0. BedBoxes is indexed by
        // bed - 1.
        bedGrid->addWidget(box, (bed - 1) / 6, (bed - 1) % 6);
        BedBoxes[static_cast<std::size_t>(bed - 1)] = box;
    }
    layout->addWidget(bedBox);

    auto* files = new QGridLayout;
    // Builds one row of tick box, name and browse button. The widgets go back through the
    // reference parameters into the members, and the object names derive from `name`.
    auto makeFile = [this, files](int row, const QString& what, const QString& name,
                                  QCheckBox*& box, QLineEdit*& edit, QPushButton*& browse) {
        box = new QCheckBox(what, this);
        box->setObjectName(QStringLiteral("chkExport%1").arg(name));
        box->setAccessibleName(QString(what).remove(QLatin1Char('&')));
        box->setChecked(true);
        edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("edtExport%1File").arg(name));
        edit->setAccessibleName(QStringLiteral("%1 file").arg(name));
        edit->setMinimumWidth(320);
        browse = new QPushButton(QStringLiteral("Browse..."), this);
        browse->setObjectName(QStringLiteral("btnExport%1Browse").arg(name));
        browse->setAccessibleName(QStringLiteral("Browse for the %1 file").arg(name.toLower()));
        files->addWidget(box, row, 0);
        files->addWidget(edit, row, 1);
        files->addWidget(browse, row, 2);
        // Unticking greys out the name but keeps its text, so ticking again brings it back; Job
        // ignores the name meanwhile.
        connect(box, &QCheckBox::toggled, edit, &QWidget::setEnabled);
        connect(box, &QCheckBox::toggled, browse, &QWidget::setEnabled);
    };
    makeFile(0, QStringLiteral("&Samples"), QStringLiteral("Samples"), SamplesBox, SamplesEdit,
             SamplesBrowse);
    makeFile(1, QStringLiteral("E&vents"), QStringLiteral("Events"), EventsBox, EventsEdit,
             EventsBrowse);
    // Both suggested names carry the start of the range in local time, to the minute.
    const QString stamp =
        QDateTime::fromSecsSinceEpoch(from).toString(QStringLiteral("yyyyMMdd-HHmm"));
    // The user's own documents folder: the store's folder is shared with
    // the other operators.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // writableLocation gives an empty string when the location cannot be determined.
    if (dir.isEmpty())
        dir = QDir::homePath();
    SamplesEdit->setText(QStringLiteral("%1/samples-%2.csv").arg(dir, stamp));
    EventsEdit->setText(QStringLiteral("%1/events-%2.csv").arg(dir, stamp));
    connect(SamplesBrowse, &QPushButton::clicked, this,
            [this] { Browse(SamplesEdit, QStringLiteral("Samples file")); });
    connect(EventsBrowse, &QPushButton::clicked, this,
            [this] { Browse(EventsEdit, QStringLiteral("Events file")); });
    layout->addLayout(files);

    Progress = new QProgressBar(this);
    Progress->setObjectName(QStringLiteral("pbExport"));
    Progress->setAccessibleName(QStringLiteral("Export progress"));
    // Same scale as RunExport's progress, thousandths of the whole export.
    Progress->setRange(0, 1000);
    Progress->setValue(0);
    Progress->setTextVisible(false);
    layout->addWidget(Progress);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("lblExportStatus"));
    StatusLabel->setAccessibleName(QStringLiteral("Export status"));
    StatusLabel->setWordWrap(true);
    layout->addWidget(StatusLabel);

    auto* buttons = new QDialogButtonBox(this);
    ExportButton = buttons->addButton(QStringLiteral("&Export"), QDialogButtonBox::AcceptRole);
    ExportButton->setObjectName(QStringLiteral("btnExportStart"));
    ExportButton->setAccessibleName(QStringLiteral("Export"));
    ExportButton->setDefault(true);
    CancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    CancelButton->setObjectName(QStringLiteral("btnExportCancel"));
    CancelButton->setAccessibleName(QStringLiteral("Cancel"));
    connect(ExportButton, &QPushButton::clicked, this, [this] { StartExport(); });
    // Cancel, Escape and closing the window all come down to reject, which also stops a running
    // export.
    connect(CancelButton, &QPushButton::clicked, this, &TExportDialog::reject);
    layout->addWidget(buttons);

    QWidget* order[] = {FromEdit, ToEdit};
    setTabOrder(order[0], order[1]);
    // setTabOrder links just two widgets, so the chain is built by carrying the last one along:
    // times, beds, the two file rows, then the buttons.
    QWidget* last = ToEdit;
    for (QCheckBox* box : BedBoxes) {
        setTabOrder(last, box);
        last = box;
    }
    for (QWidget* w : {static_cast<QWidget*>(SamplesBox), static_cast<QWidget*>(SamplesEdit),
                       static_cast<QWidget*>(SamplesBrowse), static_cast<QWidget*>(EventsBox),
                       static_cast<QWidget*>(EventsEdit), static_cast<QWidget*>(EventsBrowse),
                       static_cast<QWidget*>(ExportButton), static_cast<QWidget*>(CancelButton)}) {
        setTabOrder(last, w);
        last = w;
    }

    // The worker only stores a number, and this timer, running only during an export, copies it to
    // the bar ten times a second. That keeps widget access on the GUI thread.
    FPoll = new QTimer(this);
    FPoll->setInterval(100);
    connect(FPoll, &QTimer::timeout, this, [this] { Progress->setValue(FProgress.load()); });
}

// The worker uses members of this object, so it has to end before they are destroyed.
TExportDialog::~TExportDialog() {
    if (FThread) {
        FCancel = true;
        FThread->wait();
    }
}

// Reads the widgets and therefore belongs on the GUI thread; the result is a copy that the worker
// can use freely.
TExportJob TExportDialog::Job() const {
    TExportJob job;
    job.StorePath = FStorePath;
    job.From = FromEdit->dateTime().toSecsSinceEpoch();
    // The second shown in "To" is included.
    job.To = ToEdit->dateTime().toSecsSinceEpoch() + 1;
    for (int bed = 1; bed <= 12; ++bed)
        if (BedBoxes[static_cast<std::size_t>(bed - 1)]->isChecked())
            job.Beds.push_back(bed);
    // An unticked part keeps an empty name, which is how RunExport knows to skip it. A name of
    // blanks is trimmed to empty too, and StartExport turns that down for a ticked part.
    if (SamplesBox->isChecked())
        job.SamplesFile = SamplesEdit->text().trimmed();
    if (EventsBox->isChecked())
        job.EventsFile = EventsEdit->text().trimmed();
    return job;
}

void TExportDialog::Browse(QLineEdit* edit, const QString& caption) {
    // No new dialog may open once the program is ending, since its nested loop would hold up the
    // close steps.
    if (Terminating())
        return;
    const QString name = QFileDialog::getSaveFileName(
        this, caption, edit->text(), QStringLiteral("CSV files (*.csv);;All files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    // Empty means the file dialog was cancelled; the old name stays.
    if (!name.isEmpty())
        edit->setText(name);
}

void TExportDialog::SetBusy(bool busy) {
    // Cancel stays usable while the export runs: neither it nor the button
    // box that holds it is disabled (a disabled box disables its buttons).
    for (QWidget* w : findChildren<QWidget*>())
        if (w != CancelButton && !w->isAncestorOf(CancelButton) && w != Progress &&
            w != StatusLabel && !qobject_cast<QLabel*>(w))
            if (w->parentWidget() == this || qobject_cast<QCheckBox*>(w))
                w->setEnabled(!busy);
    // The button sits inside the button box, not directly in the dialog, so the loop above passes
    // over it.
    ExportButton->setEnabled(!busy);
    if (!busy) {
        // The loop has just enabled both file rows whatever their ticks say; this puts each row
        // back in line with its box.
        SamplesEdit->setEnabled(SamplesBox->isChecked());
        SamplesBrowse->setEnabled(SamplesBox->isChecked());
        EventsEdit->setEnabled(EventsBox->isChecked());
        EventsBrowse->setEnabled(EventsBox->isChecked());
    }
}

// True only when a worker was started. A set FThread means an export is under way, and there is
// one at a time.
bool TExportDialog::StartExport() {
    if (FThread)
        return false;
    const TExportJob job = Job();
    // The first check that fails gives the message, so the order matters: the later ones can rely
    // on at least one file being named.
    QString why;
    if (job.SamplesFile.isEmpty() && job.EventsFile.isEmpty())
        why = QStringLiteral("Choose samples, events or both, each with a file name.");
    else if (SamplesBox->isChecked() && job.SamplesFile.isEmpty())
        why = QStringLiteral("The samples need a file name.");
    else if (EventsBox->isChecked() && job.EventsFile.isEmpty())
        why = QStringLiteral("The events need a file name.");
    else if (!job.SamplesFile.isEmpty() && !job.EventsFile.isEmpty() &&
             QFileInfo(job.SamplesFile).absoluteFilePath() ==
                 QFileInfo(job.EventsFile).absoluteFilePath())
        why = QStringLiteral("Samples and events need two different files.");
    else if (job.To <= job.From)
        why = QStringLiteral("\"To\" must come after \"From\".");
    else if (SamplesBox->isChecked() && job.Beds.empty())
        why = QStringLiteral("Tick at least one bed.");
    if (!why.isEmpty()) {
        StatusLabel->setText(why);
        return false;
    }
    // Reset before the thread exists, so nothing from an earlier run is taken for a result of this
    // one.
    FCancel = false;
    FProgress = 0;
    FError.clear();
    StatusLabel->setText(QStringLiteral("Exporting..."));
    SetBusy(true);
    // The job is captured by value, so the worker never reads the widgets. FOutcome and FError are
    // written without a lock, which holds only because they are read after wait() in Finished.
    FThread = QThread::create([this, job] {
        QString error;
        FOutcome = RunExport(
            job, FCancel, [this](int p) { FProgress = p; }, &error);
        FError = error;
    });
    FThread->setObjectName(QStringLiteral("export"));
    // Queued, so that Finished runs in the GUI thread's event loop and not in the thread that
    // emits the signal.
    connect(FThread, &QThread::finished, this, &TExportDialog::Finished, Qt::QueuedConnection);
    FPoll->start();
    FThread->start(QThread::LowPriority);
    return true;
}

void TExportDialog::Finished() {
    // reject calls this directly, and the queued signal of the same thread may still arrive
    // afterwards; it then finds no thread and does nothing.
    if (!FThread)
        return;
    // The finished signal comes shortly before the thread has really ended, and deleting a QThread
    // that still runs aborts the program.
    FThread->wait();
    delete FThread;
    FThread = nullptr;
    FPoll->stop();
    // The timer may have missed the last value, so the bar is brought up to date once more.
    Progress->setValue(FProgress.load());
    SetBusy(false);
    switch (FOutcome) {
    case TExportOutcome::Done:
        StatusLabel->setText(WhereText());
        break;
    case TExportOutcome::Failed:
        StatusLabel->setText(QStringLiteral("Export failed: %1").arg(FError));
        break;
    case TExportOutcome::Cancelled:
        StatusLabel->setText(QStringLiteral("Export cancelled; no file written."));
        break;
    }
    // Listeners hear of the outcome before the dialog closes.
    emit exportEnded(FOutcome);
    // Success closes the dialog. After a failure it stays open with the reason shown, so the
    // operator can change the name or range and start again, unless reject asked for the closing.
    if (FOutcome == TExportOutcome::Done)
        accept();
    else if (FClosing)
        QDialog::reject();
}

// Builds the job afresh from the widgets. They were disabled during the run, so the names are
// still those that were exported.
QString TExportDialog::WhereText() const {
    const TExportJob job = Job();
    QStringList files;
    if (!job.SamplesFile.isEmpty())
        files << QDir::toNativeSeparators(QFileInfo(job.SamplesFile).absoluteFilePath());
    if (!job.EventsFile.isEmpty())
        files << QDir::toNativeSeparators(QFileInfo(job.EventsFile).absoluteFilePath());
    return QStringLiteral("Records exported to %1").arg(files.join(QStringLiteral(" and ")));
}

void TExportDialog::reject() {
    if (FThread) {
        // Stopped within a few thousand rows; its files go with it.
        FCancel = true;
        // Blocks the GUI thread until the worker has noticed the flag and returned, so the dialog
        // never closes over a running export.
        FThread->wait();
        // Must be set before Finished, which closes the dialog on a cancelled or failed outcome
        // only with this flag. If the worker was already past its last look at FCancel and
        // succeeded, Finished accepts instead and the files stay.
        FClosing = true;
        Finished();
        return;
    }
    QDialog::reject();
}

} // namespace blx
