/*
 * Presents the model's line counters as a sortable table and keeps it fresh with a one-second
 * timer that runs only between the show and hide events. Refresh compares two counters per row
 * with those of the previous look and notes when they grew; data() reads all other values straight
 * from the model whenever the view asks. The view sits on a sorting proxy, so row numbers inside
 * the table class are source rows, not the rows on screen. Two labels below the table show text
 * that callers push in.
 */
#include "ui/pages/HealthPage.h"

#include "domain/rig/MfcId.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"

#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace blx {

namespace {

// Indexed by column number in headerData, so the order must follow TColumn. A missing entry would
// leave a null pointer here without a compile error.
const char* const kHeaders[THealthTable::hcCount] = {
    "Bed",   "Part",    "Address", "OK",      "No reply",   "Bad CRC", "Exception",
    "Other", "Retries", "Last ms", "Mean ms", "Last error", "In cycle"};

// Rows in the order of the beds, the dilution MFC before the flow MFC.
TMfcId RowMfc(int row) {
    // Integer division pairs the rows: 0 and 1 are bed 1 (dilution, flow), and row 23 gives 23 / 2
    // + 1 = 12, the flow MFC of bed 12.
    return TMfcId(row / 2 + 1, row % 2 == 0 ? TMfcPart::Dilution : TMfcPart::Flow);
}

// "2:5 4:1" as "code 2: 5 times, code 4: once".
QString ExceptionTip(const QString& codes) {
    if (codes.isEmpty())
        return QStringLiteral("No exception replies");
    QStringList lines;
    for (const QString& pair : codes.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList kv = pair.split(QLatin1Char(':'));
        // A piece that is not exactly one code and one count is left out of the tip.
        if (kv.size() != 2)
            continue;
        // Code 0 is the collecting entry: "2:5 0:1" gives the lines "code 2: 5" and "other codes:
        // 1".
        lines << (kv[0] == QLatin1String("0") ? QStringLiteral("other codes: %1").arg(kv[1])
                                              : QStringLiteral("code %1: %2").arg(kv[0], kv[1]));
    }
    return QStringLiteral("Exception replies by code\n") + lines.join(QLatin1Char('\n'));
}

} // namespace

THealthTable::THealthTable(TRigModel& model, QObject* parent)
    : QAbstractTableModel(parent), FModel(model) {}

int THealthTable::rowCount(const QModelIndex& parent) const {
    // A table has no children, so a valid parent gets no rows. The 24 is tied to RowMfc, the size
    // of FMarks and the loops below; they have to change together.
    return parent.isValid() ? 0 : 24;
}

int THealthTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : hcCount;
}

QVariant THealthTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < hcCount)
        return QString::fromLatin1(kHeaders[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool THealthTable::StandsOut(int row, int column) const {
    if (row < 0 || row >= 24 || (column != hcNoReply && column != hcBadCrc))
        return false;
    // Index 0 is no reply and 1 is bad CRC, the same order as `counts` in Refresh.
    const TMark& m = FMarks[static_cast<std::size_t>(row)][column == hcNoReply ? 0 : 1];
    // A GrewMs of 0 means no growth on record. The age is measured against the last Refresh, not
    // the clock, so a mark expires only when Refresh runs: growth noted at 50,000 ms stands out up
    // to 59,999 and no longer at 60,000.
    return m.GrewMs > 0 && FNowMs - m.GrewMs < kStandOutSeconds * 1000LL;
}

// Whether the MFC is read in the cycle: "COM alarm" once the alarm took it
// out, nothing for a bed out of use.
static QString InCycleText(const TRigModel& model, const TMfcId& id) {
    // The alarm is tested first, so it shows even when the bed is out of use.
    if (model.Mfc(id).Mark == TCellMark::AlarmMark)
        return QStringLiteral("COM alarm");
    return model.Bed(id.Bed()).Enabled ? QStringLiteral("yes") : QString();
}

void THealthTable::Refresh(qint64 nowMs, bool watched) {
    FNowMs = nowMs;
    for (int row = 0; row < 24; ++row) {
        const TMfcHealth& h = FModel.Mfc(RowMfc(row)).Health;
        const quint64 counts[2] = {h.NoReply, h.BadCrc};
        for (int i = 0; i < 2; ++i) {
            TMark& m = FMarks[static_cast<std::size_t>(row)][static_cast<std::size_t>(i)];
            // Going from 3 to 5 while watched stamps the cell, and a drop to 0 clears the stamp,
            // watched or not. Growth while unwatched leaves an earlier stamp as it is.
            if (counts[i] > m.Count && watched)
                m.GrewMs = nowMs;
            else if (counts[i] < m.Count)
                m.GrewMs = 0; // the counters were reset
            // Taken even when unwatched; otherwise the next watched look would report the old
            // growth as new.
            m.Count = counts[i];
        }
    }
    // The whole table is announced, because marks also expire by time alone, with no counter
    // changed.
    emit dataChanged(index(0, 0), index(23, hcCount - 1));
}

QVariant THealthTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= 24)
        return {};
    const int row = index.row();
    const int col = index.column();
    const TMfcId id = RowMfc(row);
    const TMfcState& mfc = FModel.Mfc(id);
    const TMfcHealth& h = mfc.Health;
    // Microseconds summed over the replies, turned into milliseconds: 45,000 over 3 replies is
    // 15.0. Without replies the division is skipped.
    const double meanMs = h.Replies ? h.ReplyMicrosSum / double(h.Replies) / 1000.0 : 0.0;
    switch (role) {
    case Qt::DisplayRole:
        switch (col) {
        case hcBed:
            return id.Bed();
        case hcPart:
            return id.IsDilution() ? QStringLiteral("dilution") : QStringLiteral("flow");
        case hcAddress:
            return int(mfc.Address);
        case hcOk:
            return QString::number(h.Ok);
        case hcNoReply:
            return QString::number(h.NoReply);
        case hcBadCrc:
            return QString::number(h.BadCrc);
        case hcException:
            return QString::number(h.Exception);
        case hcOther:
            return QString::number(h.Other);
        case hcRetries:
            return QString::number(h.Retries);
        case hcLastMs:
            // Blank until a first reply exists, so that 0.0 is not mistaken for a measured time.
            return h.Replies ? QString::number(h.LastReplyMicros / 1000.0, 'f', 1) : QString();
        case hcMeanMs:
            return h.Replies ? QString::number(meanMs, 'f', 1) : QString();
        case hcInCycle:
            return InCycleText(FModel, id);
        case hcLastError:
            if (h.LastError.isEmpty())
                return QString();
            return h.LastErrorMs > 0 ? QDateTime::fromMSecsSinceEpoch(h.LastErrorMs)
                                               .toString(QStringLiteral("HH:mm:ss ")) +
                                           h.LastError
                                     : h.LastError;
        }
        break;
    case SortRole:
        // Raw numbers rather than the display texts, which would put "10" before "9".
        switch (col) {
        case hcBed:
            // Keeps the two MFCs of a bed adjacent: bed 3 gives 6 and 7, bed 4 gives 8 and 9.
            return id.Bed() * 2 + (id.IsDilution() ? 0 : 1);
        case hcPart:
            return id.IsDilution() ? 0 : 1;
        case hcAddress:
            return int(mfc.Address);
        case hcOk:
            return qulonglong(h.Ok);
        case hcNoReply:
            return qulonglong(h.NoReply);
        case hcBadCrc:
            return qulonglong(h.BadCrc);
        case hcException:
            return qulonglong(h.Exception);
        case hcOther:
            return qulonglong(h.Other);
        case hcRetries:
            return qulonglong(h.Retries);
        case hcLastMs:
            // -1 sorts MFCs without a reply below every measured time. This stays in microseconds
            // while the mean is in milliseconds, which is harmless as values are compared only
            // within one column.
            return h.Replies ? double(h.LastReplyMicros) : -1.0;
        case hcMeanMs:
            return h.Replies ? meanMs : -1.0;
        case hcLastError:
            // Sorts by when the error happened, not by its text.
            return h.LastErrorMs;
        case hcInCycle:
            return InCycleText(FModel, id);
        }
        break;
    case Qt::TextAlignmentRole:
        return col == hcPart || col == hcLastError || col == hcInCycle
                   ? int(Qt::AlignLeft | Qt::AlignVCenter)
                   : int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        if (col == hcException)
            return ExceptionTip(h.ExceptionCodes());
        // The cell shows only the time of day, so the tip adds the date.
        if (col == hcLastError && h.LastErrorMs > 0)
            return QDateTime::fromMSecsSinceEpoch(h.LastErrorMs).toString(Qt::ISODate) +
                   QLatin1Char(' ') + h.LastError;
        break;
    case Qt::BackgroundRole:
        // The alarm colour lasts as long as the mark in the model does, unlike the counter cells,
        // whose colour expires.
        if (StandsOut(row, col) || (col == hcInCycle && mfc.Mark == TCellMark::AlarmMark))
            return QColor(255, 190, 190);
        break;
    case Qt::FontRole:
        // Bold stays while the count is above zero, so past trouble remains visible after the red
        // has gone.
        if ((col == hcNoReply && h.NoReply > 0) || (col == hcBadCrc && h.BadCrc > 0)) {
            QFont f;
            f.setBold(true);
            return f;
        }
        break;
    default:
        break;
    }
    return {};
}

THealthPage::THealthPage(TRigModel& model, QWidget* parent) : QWidget(parent), FModel(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    FTable = new THealthTable(model, this);
    FProxy = new QSortFilterProxyModel(this);
    FProxy->setSourceModel(FTable);
    // Without this the proxy would sort by the display texts.
    FProxy->setSortRole(THealthTable::SortRole);
    Table = new QTableView(this);
    Table->setObjectName(QStringLiteral("tblHealth"));
    Table->setAccessibleName(QStringLiteral("Line statistics of the MFCs"));
    Table->setModel(FProxy);
    Table->setSortingEnabled(true);
    Table->sortByColumn(THealthTable::hcBed, Qt::AscendingOrder);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->verticalHeader()->setVisible(false);
    Table->verticalHeader()->setDefaultSectionSize(20);
    Table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(Table, 1);

    RecordingLabel = new QLabel(this);
    RecordingLabel->setObjectName(QStringLiteral("lblHealthRecording"));
    {
        QPalette pal = RecordingLabel->palette();
        pal.setColor(QPalette::WindowText, QColor(255, 0, 0));
        RecordingLabel->setPalette(pal);
    }
    RecordingLabel->setWordWrap(true);
    RecordingLabel->hide();
    layout->addWidget(RecordingLabel);
    MqttLabel = new QLabel(this);
    MqttLabel->setObjectName(QStringLiteral("lblHealthMqtt"));
    MqttLabel->setWordWrap(true);
    MqttLabel->hide();
    layout->addWidget(MqttLabel);

    auto* row = new QHBoxLayout;
    ResetButton = new QPushButton(QStringLiteral("&Reset counters"), this);
    ResetButton->setObjectName(QStringLiteral("btnHealthReset"));
    ResetButton->setAccessibleName(QStringLiteral("Reset counters"));
    connect(ResetButton, &QPushButton::clicked, this, &THealthPage::ResetCountersClick);
    row->addWidget(ResetButton);
    NoteLabel = new QLabel(
        QStringLiteral("Since the program started or the counters were reset; red: grew in the "
                       "last %1 s while shown.")
            .arg(THealthTable::kStandOutSeconds),
        this);
    NoteLabel->setAccessibleName(QStringLiteral("Health note"));
    row->addWidget(NoteLabel, 1);
    layout->addLayout(row);
    setTabOrder(Table, ResetButton);

    // Only set up here; showEvent starts it. Ticks use the default `watched` of true, so growth
    // between two ticks is marked.
    FTimer = new QTimer(this);
    FTimer->setInterval(1000);
    connect(FTimer, &QTimer::timeout, this,
            [this] { FTable->Refresh(QDateTime::currentMSecsSinceEpoch()); });
}

void THealthPage::ResetCountersClick() {
    if (MessageDlg(QStringLiteral("Reset the line statistics of every MFC?"),
                   TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo, this) != mrYes)
        return;
    FModel.ResetHealth();
    // Taking the lowered counts at once clears the marks without waiting for the next tick.
    FTable->Refresh(QDateTime::currentMSecsSinceEpoch());
}

void THealthPage::ShowRecordingPaused(const QString& text) {
    RecordingLabel->setText(text);
    RecordingLabel->setAccessibleName(text);
    RecordingLabel->setVisible(!text.isEmpty());
}

void THealthPage::ShowMqttState(const QString& text) {
    MqttLabel->setText(text);
    MqttLabel->setAccessibleName(text);
    MqttLabel->setVisible(!text.isEmpty());
}

void THealthPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Unwatched, and before the timer starts: this sets the baseline, so counts gathered while the
    // page was hidden do not light up at the first tick.
    FTable->Refresh(QDateTime::currentMSecsSinceEpoch(), false);
    FTimer->start();
}

void THealthPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FTimer->stop();
}

} // namespace blx
