/*
 * Carries changes of the rig model into the grid, and edits made in the grid back into the model.
 * A model signal only sets a dirty flag and starts the frame timer; Sync, run by that timer or by
 * a read of the grid, clears the flags and writes the marked cells. In the other direction the
 * callbacks decide what may be edited and with which editor, check set points, and hand the value
 * taken to the model. A bed's number is also its grid row, with row 0 for the headers, while the
 * flag arrays count from 0.
 */
#include "ui/BedGridView.h"

#include "domain/acquisition/ReplyDecoder.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "ui/widgets/CheckListEdit.h"
#include "ui/widgets/EditLink.h"
#include "ui/widgets/ImageList.h"

#include <QApplication>
#include <QPalette>

namespace blx {

namespace {

const QColor kGreyRow(128, 128, 128);
const QColor kAqua(0, 255, 255);
const QColor kBlue(0, 0, 255);
const QColor kAlarmRed(255, 0, 0);
const QColor kGridLines(243, 243, 243);
// An index into the image list that Setup gives to the grid, so that list needs at least five
// images.
constexpr int kAlarmImage = 4;

// Widths and headers are indexed by column number and must stay in the order of the bc constants.
// An entry left out still compiles: that column would get width 0 or an empty header.
const int kColWidths[kBedColumnCount] = {60, 119, 115, 108, 95, 93, 89, 95, 117};
const char* const kHeaders[kBedColumnCount] = {
    "Bed ID",       "Channel(s) #", "Dilution MFC Vol", "Dilution MFC SP",   "Dilution MFC",
    "Flow MFC Vol", "Flow MFC SP",  "Flow MFC",         "Flow MFC Totaliser"};

// The slot of an MFC in FCellDirty; marking and syncing both go through here, so they agree on it.
int PartIndex(const TMfcId& id) {
    return id.ClientIndex();
}

} // namespace

TBedGridView::TBedGridView(TRigModel& model, TAdvStringGrid& grid, TImageList& images,
                           QObject* parent)
    : QObject(parent), FModel(model), FGrid(grid), FImages(images) {
    // No cell is marked during construction, so the bed rows are first written after the model
    // signals a change.
    el1 = new TCheckEditLink();
    Setup();
    FFrame.setSingleShot(true);
    FFrame.setInterval(kFrameMs);
    connect(&FFrame, &QTimer::timeout, this, [this] { Sync(); });

    // Only this signal asks for a recolour, because a bed's use decides the colour of its row; the
    // others just rewrite text.
    connect(&FModel, &TRigModel::bedChanged, this, [this](int bed) { MarkRow(bed, true); });
    connect(&FModel, &TRigModel::setPointTextChanged, this,
            [this](const TMfcId& id) { MarkRow(id.Bed()); });
    connect(&FModel, &TRigModel::capacityChanged, this,
            [this](const TMfcId& id) { MarkRow(id.Bed()); });
    connect(&FModel, &TRigModel::totaliserChanged, this, [this](int bed) { MarkRow(bed); });
    connect(&FModel, &TRigModel::measuredCellChanged, this,
            [this](const TMfcId& id) { MarkMeasured(id); });
    connect(&FModel, &TRigModel::headerUnitChanged, this, [this] { MarkHeaders(); });
    // Whoever reads the cells reads what the model holds now.
    FGrid.OnBeforeRead = [this] { Sync(); };
}

TBedGridView::~TBedGridView() {
    FGrid.OnBeforeRead = nullptr;
    delete el1;
}

// Sets up what does not depend on the model's state: sizes, fonts, colours, headers without units,
// and the callbacks. SyncHeaders later replaces most of the headers once a unit is known.
void TBedGridView::Setup() {
    TAdvStringGrid* g = &FGrid;
    g->SetColCount(kBedColumnCount);
    g->SetRowCount(kBedRowCount);
    g->SetFixedRows(1);
    g->SetFixedCols(1);
    for (int c = 0; c < kBedColumnCount; ++c) {
        g->SetColWidths(c, kColWidths[c]);
        g->SetCells(c, 0, QString::fromUtf8(kHeaders[c]));
    }
    g->SetRowHeights(0, 32);
    for (int r = 1; r < kBedRowCount; ++r)
        g->SetRowHeights(r, 24);
    g->SetColor(Qt::white);
    g->SetGridLineColor(kGridLines);
    g->SetSelectionColor(Qt::white);
    g->SetSelectionTextColor(Qt::black);
    QFont header;
    header.setFamilies(
        {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    header.setBold(true);
    header.setPixelSize(11);
    g->SetFixedFont(header);
    QFont active = g->font();
    active.setFamilies(header.families());
    active.setBold(true);
    g->SetActiveCellFont(active);
    g->SetFloatFormat(QStringLiteral("%.2f"));
    g->GridImages = &FImages;
    g->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    g->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The argument order differs between callbacks: OnCanEditCell, OnCanClickCell and
    // OnGetCellColor take the row first, the others the column first. Both are plain ints, so a
    // swapped pair compiles without complaint.
    g->OnGetFloatFormat = [this](int c, int r, bool& f, QString& fmt) {
        sgMfcBedsGetFloatFormat(c, r, f, fmt);
    };
    g->OnGetEditorType = [this](int c, int r, TEditorType& e) { sgMfcBedsGetEditorType(c, r, e); };
    g->OnGetEditorProp = [this](int c, int r, TEditLink* l) { sgMfcBedsGetEditorProp(c, r, l); };
    g->OnCanEditCell = [this](int r, int c, bool& can) { sgMfcBedsCanEditCell(r, c, can); };
    // Only the two set-point columns of a held bed give a hint; HeldBy may be unset, which counts
    // as not held.
    g->OnGetCellHint = [this](int c, int r) {
        if ((c != bcDilutionSetPoint && c != bcFlowSetPoint) || !BedInRange(r) || !HeldBy)
            return QString();
        const QString program = HeldBy(r);
        return program.isEmpty() ? QString()
                                 : QStringLiteral("Held by program \"%1\"").arg(program);
    };
    g->OnCanClickCell = [this](int r, int c, bool& can) { sgMfcBedsCanClickCell(r, c, can); };
    g->OnSelectCell = [this](int c, int r, bool& can) { sgMfcBedsSelectCell(c, r, can); };
    g->OnGetCellColor = [this](int r, int c, TGridDrawState s, QBrush& b, QFont& f) {
        sgMfcBedsGetCellColor(r, c, s, b, f);
    };
    g->OnCellValidate = [this](int c, int r, QString& v, bool& ok) {
        sgMfcBedsCellValidate(c, r, v, ok);
    };
    g->OnCellEdited = [this](int c, int r, const QString& v) { sgMfcBedsCellEdited(c, r, v); };
}

// ---------------------------------------------------------------- model to cells

void TBedGridView::Schedule() {
    // A running timer is left alone, since restarting it would push the frame back with every
    // reading. Changes at 0, 40 and 80 ms are all written at 100 ms; with restarts, a steady
    // stream of them could hold the frame off for good.
    FAnyDirty = true;
    if (!FFrame.isActive())
        FFrame.start();
}

// Bed 3 uses slot 2. A recolour request stays set until the next Sync, even if the same row is
// marked again without one.
void TBedGridView::MarkRow(int bed, bool recolour) {
    if (!BedInRange(bed))
        return;
    FRowDirty[static_cast<size_t>(bed - 1)] = true;
    if (recolour)
        FRowRecolour[static_cast<size_t>(bed - 1)] = true;
    Schedule();
}

void TBedGridView::MarkMeasured(const TMfcId& id) {
    FCellDirty[static_cast<size_t>(PartIndex(id))] = true;
    Schedule();
}

void TBedGridView::MarkHeaders() {
    FHeadersDirty = true;
    Schedule();
}

// Does nothing when no flag is set, so reads of an unchanged grid cost next to nothing.
void TBedGridView::Sync() {
    if (!FAnyDirty || FSyncing)
        return;
    // Writing cells may make the grid read itself, which calls Sync again through OnBeforeRead;
    // this flag turns that inner call away.
    FSyncing = true;
    // Cleared before the cells are written, not after: a mark made during the pass then sets it
    // again and starts a new frame instead of being lost.
    FAnyDirty = false;
    FFrame.stop();
    bool recolour = false;
    for (int bed = kFirstBed; bed <= kLastBed; ++bed) {
        bool& dirty = FRowDirty[static_cast<size_t>(bed - 1)];
        if (dirty) {
            dirty = false;
            SyncRow(bed);
        }
        // The requests of all beds are gathered into one, so several beds changing use together
        // cost a single repaint of the grid.
        bool& colour = FRowRecolour[static_cast<size_t>(bed - 1)];
        recolour = recolour || colour;
        colour = false;
    }
    for (const TMfcId& id : TMfcId::All()) {
        bool& dirty = FCellDirty[static_cast<size_t>(PartIndex(id))];
        if (dirty) {
            dirty = false;
            SyncMeasuredCell(id);
        }
    }
    if (FHeadersDirty) {
        FHeadersDirty = false;
        SyncHeaders();
    }
    // A bed taken into or out of use changes the colour of its whole row.
    // Anything else (a set point, a capacity, the totaliser that moves with
    // every flow reading) repaints only the cells whose text changed: the
    // whole grid ten times a second was most of the window's work at the
    // rig's speed.
    if (recolour)
        FGrid.Repaint();
    FSyncing = false;
}

// Writes the cells that change with the bed's row flag. The two measured columns are left out, as
// they have flags of their own and change far more often.
void TBedGridView::SyncRow(int bed) {
    const TBedState& b = FModel.Bed(bed);
    FGrid.SetCells(bcChannels, bed, b.Channels);
    FGrid.SetCells(bcDilutionCapacity, bed, b.Dilution.CapacityText);
    FGrid.SetCells(bcDilutionSetPoint, bed, b.Dilution.SetPointText);
    FGrid.SetCells(bcFlowCapacity, bed, b.Flow.CapacityText);
    FGrid.SetCells(bcFlowSetPoint, bed, b.Flow.SetPointText);
    // A totaliser that is not shown leaves an empty cell, which differs from one that stands at
    // 0.00.
    if (b.TotaliserShown)
        FGrid.SetFloats(bcTotaliser, bed, static_cast<double>(b.Totaliser));
    else
        FGrid.SetCells(bcTotaliser, bed, QString());
}

// The bar prints its own value, so its formats must match those in sgMfcBedsGetFloatFormat: two
// decimals for dilution, four significant digits for flow.
void TBedGridView::AddMeasurementBar(int ACol, int ARow, int max) {
    const QColor background = QApplication::palette().color(QPalette::ToolTipBase);
    if (ACol == bcDilutionFlow)
        FGrid.AddProgressFormatted(ACol, ARow, 0, max, QStringLiteral("%.2f"), kAqua, Qt::white,
                                   background, Qt::black, 1.0);
    else
        FGrid.AddProgressFormatted(ACol, ARow, 0, max, QStringLiteral("%.4g"), kBlue, Qt::white,
                                   background, Qt::black, 1.0);
}

// Mark and reading are applied separately, so any mark can go with any reading. Bar and alarm
// image exclude each other: each case removes what the other may have left in the cell.
void TBedGridView::SyncMeasuredCell(const TMfcId& id) {
    const TMfcState& m = FModel.Mfc(id);
    const int col = id.MeasuredColumn();
    const int row = id.Bed();
    switch (m.Mark) {
    case TCellMark::None:
        FGrid.RemoveProgress(col, row);
        FGrid.RemoveImageIdx(col, row);
        break;
    case TCellMark::Bar: {
        FGrid.RemoveImageIdx(col, row);
        // A bar is built anew whenever its range changes; its colour follows
        // the flow alarm.
        if (!FGrid.HasProgress(col, row) || FGrid.ProgressRange(col, row).second != m.BarMax) {
            FGrid.RemoveProgress(col, row);
            AddMeasurementBar(col, row, m.BarMax);
        }
        // Set on every pass, also for a bar just built, because AddMeasurementBar starts with the
        // normal colour even when the alarm is on.
        const QColor normal = id.IsDilution() ? kAqua : kBlue;
        FGrid.SetProgressColor(col, row, m.BarRed ? kAlarmRed : normal);
        break;
    }
    case TCellMark::AlarmMark:
        FGrid.RemoveProgress(col, row);
        // An image already there is kept, so repeated syncs during an alarm do not add it again.
        if (FGrid.ImageIdx(col, row) != kAlarmImage)
            FGrid.AddImageIdx(col, row, kAlarmImage, true);
        break;
    }
    switch (m.Reading) {
    case TReadingShown::Empty:
        FGrid.SetCells(col, row, QString());
        break;
    case TReadingShown::Zero:
        FGrid.SetFloats(col, row, 0);
        break;
    case TReadingShown::Measured:
        // Dilution goes in as a number and takes the column's "%.2f"; flow goes in as text already
        // cut to four digits.
        if (id.IsDilution())
            FGrid.SetFloats(col, row, static_cast<double>(m.Flow));
        else
            FGrid.SetCells(col, row, FormatGeneral(m.Flow, 4));
        break;
    }
}

void TBedGridView::SyncHeaders() {
    // A negative unit means none is known yet, and the headers stay as they are. The two parts are
    // handled apart, so one may show its unit before the other.
    const int d = FModel.HeaderUnit(TMfcPart::Dilution);
    if (d >= 0) {
        const QString unit = TReplyDecoder::CapacityUnitText(d);
        FGrid.SetCells(bcDilutionCapacity, 0, QStringLiteral("Dilution MFC Vol ") + unit);
        FGrid.SetCells(bcDilutionSetPoint, 0, QStringLiteral("Dilution MFC SP ") + unit);
        FGrid.SetCells(bcDilutionFlow, 0, QStringLiteral("Dilution MFC ") + unit);
    }
    const int f = FModel.HeaderUnit(TMfcPart::Flow);
    if (f >= 0) {
        const QString unit = TReplyDecoder::CapacityUnitText(f);
        FGrid.SetCells(bcFlowCapacity, 0, QStringLiteral("Flow MFC Vol ") + unit);
        FGrid.SetCells(bcFlowSetPoint, 0, QStringLiteral("Flow MFC SP ") + unit);
        FGrid.SetCells(bcFlowFlow, 0, QStringLiteral("    Flow MFC     ") + unit);
        // The totaliser adds up the flow MFC, so its header follows the flow unit and not the
        // dilution unit.
        FGrid.SetCells(bcTotaliser, 0, TReplyDecoder::TotaliserHeader(f));
    }
}

// ---------------------------------------------------------------- callbacks

void TBedGridView::sgMfcBedsGetFloatFormat(int ACol, int /*ARow*/, bool& IsFloat,
                                           QString& FloatFormat) {
    // Chooses by column only. With "%.4g" a flow of 12.3456 shows as 12.35 and 0.0123456 as
    // 0.01235, so small flows keep their digits; "%.0f" shows capacities without decimals.
    switch (ACol) {
    case bcBedId:
    case bcChannels:
    case bcDilutionSetPoint:
        IsFloat = false;
        break;
    case bcDilutionCapacity:
    case bcFlowCapacity:
        FloatFormat = QStringLiteral("%.0f");
        break;
    case bcDilutionFlow:
    case bcTotaliser:
        FloatFormat = QStringLiteral("%.2f");
        break;
    case bcFlowFlow:
        FloatFormat = QStringLiteral("%.4g");
        break;
    default: // the flow set point keeps the grid's default
        break;
    }
}

void TBedGridView::sgMfcBedsGetEditorType(int ACol, int /*ARow*/, TEditorType& AEditor) {
    switch (ACol) {
    case bcBedId:
        break;
    case bcChannels:
        // The grid must have the link before it is told to use a custom editor; the same el1
        // serves every row.
        FGrid.EditLink = el1;
        AEditor = edCustom;
        break;
    case bcDilutionSetPoint:
        AEditor = edPositiveNumeric;
        break;
    case bcFlowSetPoint:
        AEditor = edFloat;
        break;
    // Capacities, measured flows and the totaliser come from the rig, so they get no editor.
    default:
        AEditor = edNone;
        break;
    }
}

void TBedGridView::sgMfcBedsGetEditorProp(int ACol, int /*ARow*/, TEditLink* AEditLink) {
    if (!AEditLink || ACol != bcChannels)
        return;
    // A link of another type gives null here and is left untouched.
    auto* link = dynamic_cast<TCheckEditLink*>(AEditLink);
    TCheckListEdit* list = link ? link->GetEditor() : nullptr;
    if (!list)
        return;
    // The editor is new each time, but a link may hand back one it kept:
    // start from an empty list so it always holds exactly the 64 channels.
    list->ClearItems();
    for (int ch = 1; ch <= kChannelCount; ++ch)
        list->AddItem(QString::number(ch));
}

void TBedGridView::sgMfcBedsCanEditCell(int ARow, int ACol, bool& CanEdit) {
    // Overwrites whatever the grid passed in, so the header row and beds out of use always refuse.
    // A program holding the bed blocks only its set points; the channels can still be edited.
    CanEdit = BedInRange(ARow) && FModel.Bed(ARow).Enabled;
    if (CanEdit && (ACol == bcDilutionSetPoint || ACol == bcFlowSetPoint) && HeldBy &&
        !HeldBy(ARow).isEmpty())
        CanEdit = false;
}

void TBedGridView::sgMfcBedsCanClickCell(int ARow, int /*ACol*/, bool& Allow) {
    // Only ever withdraws permission: for the header row and beds in use, the grid's own answer
    // stands.
    if (BedInRange(ARow) && !FModel.Bed(ARow).Enabled)
        Allow = false;
}

void TBedGridView::sgMfcBedsSelectCell(int /*ACol*/, int ARow, bool& CanSelect) {
    // The grid has one selection colour for all rows, so it is changed to suit the row being
    // entered. Rows of beds out of use can still be selected and stay grey.
    if (BedInRange(ARow))
        FGrid.SetSelectionColor(FModel.Bed(ARow).Enabled ? QColor(Qt::white) : kGreyRow);
    CanSelect = true;
}

void TBedGridView::sgMfcBedsGetCellColor(int ARow, int ACol, TGridDrawState /*AState*/,
                                         QBrush& ABrush, QFont& /*AFont*/) {
    if (ACol < 1 || !BedInRange(ARow))
        return;
    // The selection colour is set here as well, because a bed can go into or out of use while its
    // row is already selected, and then no select callback comes.
    const bool current = ARow == FGrid.Row();
    if (!FModel.Bed(ARow).Enabled) {
        ABrush = QBrush(kGreyRow);
        if (current)
            FGrid.SetSelectionColor(kGreyRow);
    } else if (current) {
        FGrid.SetSelectionColor(Qt::white);
    }
}

void TBedGridView::sgMfcBedsCellValidate(int ACol, int ARow, QString& Value, bool& Valid) {
    // For other columns Valid keeps the value the grid gave it, so channel lists are not checked
    // here.
    const std::optional<TMfcId> id = TMfcId::FromColumn(ACol, ARow);
    if (!id || (ACol != bcDilutionSetPoint && ACol != bcFlowSetPoint))
        return;
    Valid = FModel.SetPointValid(*id, Value);
    if (!Valid)
        MessageDlg(InvalidValueMessage(), TMsgDlgType::mtError, FGrid.window());
}

void TBedGridView::sgMfcBedsCellEdited(int ACol, int ARow, const QString& Value) {
    if (!BedInRange(ARow))
        return;
    if (ACol == bcChannels)
        FModel.SetChannels(ARow, Value);
    else if (ACol == bcDilutionSetPoint || ACol == bcFlowSetPoint)
        FModel.SetSetPointText(*TMfcId::FromColumn(ACol, ARow), Value);
}

} // namespace blx
