// The bed grid on the Main page: its layout, its callbacks, and the
// operations that build the measurement bars.

#include "app/BlendexUnit.h"

#include "beds/SharedGlobals.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/grid/AdvStringGrid.h"
#include "platform/grid/EditLink.h"

#include <QApplication>
#include <QPalette>
#include <climits>
#include <cmath>
#include <optional>

namespace blx {

namespace {

const QColor kGreyRow(128, 128, 128);
const QColor kAqua(0, 255, 255);
const QColor kBlue(0, 0, 255);
const QColor kGridLines(243, 243, 243);

const int kColWidths[TfrmBlendex::kBedGridCols] = {60, 119, 115, 108, 95, 93, 89, 95, 117};
const char* const kHeaders[TfrmBlendex::kBedGridCols] = {"Bed ID",          "Channel(s) #", "Dilution MFC Vol",
                                            "Dilution MFC SP", "Dilution MFC", "Flow MFC Vol",
                                            "Flow MFC SP",     "Flow MFC",     "Flow MFC Totaliser"};

bool IsDataRow(int row) { return TBeds::InRange(row); }

bool BedInUse(int row) { return IsDataRow(row) && Beds[row].Enabled; }

} // namespace

void TfrmBlendex::CreateBedGrid(QWidget* parent) {
    el1 = new TCheckEditLink();
    sgMfcBeds = new TAdvStringGrid(parent);
    TAdvStringGrid* g = sgMfcBeds;
    g->setObjectName(QStringLiteral("sgMfcBeds"));
    g->setAccessibleName(QStringLiteral("Beds"));
    g->SetColCount(kBedGridCols);
    g->SetRowCount(kBedGridRows);
    g->SetFixedRows(1);
    g->SetFixedCols(1);
    for (int c = 0; c < kBedGridCols; ++c) {
        g->SetColWidths(c, kColWidths[c]);
        g->SetCells(c, 0, QString::fromUtf8(kHeaders[c]));
    }
    g->SetRowHeights(0, 32);
    for (int r = 1; r < kBedGridRows; ++r)
        g->SetRowHeights(r, 24);
    g->SetColor(Qt::white);
    g->SetGridLineColor(kGridLines);
    g->SetSelectionColor(Qt::white);
    g->SetSelectionTextColor(Qt::black);
    QFont header;
    header.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    header.setBold(true);
    header.setPixelSize(11);
    g->SetFixedFont(header);
    QFont active = g->font();
    active.setFamilies(header.families());
    active.setBold(true);
    g->SetActiveCellFont(active);
    g->SetFloatFormat(QStringLiteral("%.2f"));
    g->GridImages = &ImageList1;
    g->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    g->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    g->OnGetFloatFormat = [this](int c, int r, bool& f, QString& fmt) { sgMfcBedsGetFloatFormat(c, r, f, fmt); };
    g->OnGetEditorType = [this](int c, int r, TEditorType& e) { sgMfcBedsGetEditorType(c, r, e); };
    g->OnGetEditorProp = [this](int c, int r, TEditLink* l) { sgMfcBedsGetEditorProp(c, r, l); };
    g->OnCanEditCell = [this](int r, int c, bool& can) { sgMfcBedsCanEditCell(r, c, can); };
    g->OnCanClickCell = [this](int r, int c, bool& can) { sgMfcBedsCanClickCell(r, c, can); };
    g->OnSelectCell = [this](int c, int r, bool& can) { sgMfcBedsSelectCell(c, r, can); };
    g->OnGetCellColor = [this](int r, int c, TGridDrawState s, QBrush& b, QFont& f) {
        sgMfcBedsGetCellColor(r, c, s, b, f);
    };
    g->OnCellValidate = [this](int c, int r, QString& v, bool& ok) { sgMfcBedsCellValidate(c, r, v, ok); };
}

void TfrmBlendex::sgMfcBedsGetFloatFormat(int ACol, int /*ARow*/, bool& IsFloat, QString& FloatFormat) {
    switch (ACol) {
    case 0:
    case 1:
    case 3:
        IsFloat = false;
        break;
    case 2:
    case 5:
        FloatFormat = QStringLiteral("%.0f");
        break;
    case 4:
    case 8:
        FloatFormat = QStringLiteral("%.2f");
        break;
    case 7:
        FloatFormat = QStringLiteral("%.4g");
        break;
    default: // column 6 keeps the grid's default
        break;
    }
}

void TfrmBlendex::sgMfcBedsGetEditorType(int ACol, int /*ARow*/, TEditorType& AEditor) {
    switch (ACol) {
    case 0:
        break;
    case 1:
        sgMfcBeds->EditLink = el1;
        AEditor = edCustom;
        break;
    case 3:
        AEditor = edPositiveNumeric;
        break;
    case 6:
        AEditor = edFloat;
        break;
    default:
        AEditor = edNone;
        break;
    }
}

void TfrmBlendex::sgMfcBedsGetEditorProp(int ACol, int /*ARow*/, TEditLink* AEditLink) {
    if (!AEditLink || ACol != 1)
        return;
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

void TfrmBlendex::sgMfcBedsCanEditCell(int ARow, int /*ACol*/, bool& CanEdit) {
    CanEdit = BedInUse(ARow);
}

void TfrmBlendex::sgMfcBedsCanClickCell(int ARow, int /*ACol*/, bool& Allow) {
    if (IsDataRow(ARow) && !Beds[ARow].Enabled)
        Allow = false;
}

void TfrmBlendex::sgMfcBedsSelectCell(int /*ACol*/, int ARow, bool& CanSelect) {
    if (IsDataRow(ARow))
        sgMfcBeds->SetSelectionColor(Beds[ARow].Enabled ? QColor(Qt::white) : kGreyRow);
    CanSelect = true;
}

void TfrmBlendex::sgMfcBedsGetCellColor(int ARow, int ACol, TGridDrawState /*AState*/, QBrush& ABrush,
                                        QFont& /*AFont*/) {
    if (ACol < 1 || !IsDataRow(ARow))
        return;
    const bool current = ARow == sgMfcBeds->Row();
    if (!Beds[ARow].Enabled) {
        ABrush = QBrush(kGreyRow);
        if (current)
            sgMfcBeds->SetSelectionColor(kGreyRow);
    } else if (current) {
        sgMfcBeds->SetSelectionColor(Qt::white);
    }
}

// A whole number of the decimal text, or nothing when it is not one or does
// not fit 32 bits.
static std::optional<qint32> WholeNumber(const QString& text) {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok || v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<qint32>(v);
}

static std::optional<double> DecimalNumber(const QString& text) {
    bool ok = false;
    const double v = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Whether a flow (l/min) is at least a dilution (ml/min) / 1000. Both sides
// are the doubles nearest to decimals as typed: the flow parsed from its
// text, the dilution's thousandth by one correctly rounded division. Rounding
// to the nearest double keeps the order of the decimals, so a flow typed as
// exactly dilution / 1000 compares equal. (Multiplying by 0.001, itself not
// exact, lands one step above for many whole numbers: 51 x 0.001 > 0.051.)
static bool FlowCoversDilution(double flow, qint32 dilution) { return flow >= dilution / 1000.0; }

bool TfrmBlendex::SetPointValid(int ACol, int ARow, const QString& Value) const {
    if (!IsDataRow(ARow) || Value.trimmed().isEmpty())
        return false;
    const TBedRec& bed = Beds[ARow];
    if (ACol == 3) {
        const auto v = WholeNumber(Value);
        if (!v || *v < 0 || *v > TruncCapacity(bed.Dilution.Capacity))
            return false;
        // An empty or non-numeric flow set point counts as 0.
        const double flow = DecimalNumber(sgMfcBeds->Cells(6, ARow)).value_or(0.0);
        return FlowCoversDilution(flow, *v);
    }
    if (ACol == 6) {
        const auto f = DecimalNumber(Value);
        if (!f || *f < 0 || *f > static_cast<double>(TruncCapacity(bed.Flow.Capacity)))
            return false;
        // An empty dilution set point counts as 0; one that is no whole
        // number cannot be compared and refuses the value.
        const QString dil = sgMfcBeds->Cells(3, ARow);
        const auto d = dil.trimmed().isEmpty() ? std::optional<qint32>(0) : WholeNumber(dil);
        return d && FlowCoversDilution(*f, *d);
    }
    return true;
}

void TfrmBlendex::sgMfcBedsCellValidate(int ACol, int ARow, QString& Value, bool& Valid) {
    if (ACol != 3 && ACol != 6)
        return;
    Valid = SetPointValid(ACol, ARow, Value);
    if (!Valid)
        MessageDlg(InvalidValueMessage(), TMsgDlgType::mtError, this);
}

void TfrmBlendex::AddMeasurementBar(int ACol, int ARow) {
    const TBedRec& bed = Beds[ARow];
    const QColor background = QApplication::palette().color(QPalette::ToolTipBase);
    if (ACol == 4)
        sgMfcBeds->AddProgressFormatted(4, ARow, 0, int(TruncCapacity(bed.Dilution.Capacity)),
                                        QStringLiteral("%.2f"), kAqua, Qt::white, background, Qt::black, 1.0);
    else
        sgMfcBeds->AddProgressFormatted(7, ARow, 0, int(TruncCapacity(bed.Flow.Capacity)),
                                        QStringLiteral("%.4g"), kBlue, Qt::white, background, Qt::black, 1.0);
}

void TfrmBlendex::RefreshBedGrid() {
    for (int r = 1; r < sgMfcBeds->RowCount(); ++r) {
        if (!IsDataRow(r))
            break;
        // A communication alarm's mark ends with the run it belonged to.
        for (int col : {4, 7})
            sgMfcBeds->RemoveImageIdx(col, r);
        if (Beds[r].Enabled) {
            for (int col : {4, 7}) {
                if (!sgMfcBeds->HasProgress(col, r))
                    AddMeasurementBar(col, r);
                sgMfcBeds->SetFloats(col, r, 0);
            }
        } else {
            for (int col : {4, 7}) {
                sgMfcBeds->RemoveProgress(col, r);
                sgMfcBeds->SetCells(col, r, QString());
            }
        }
    }
    sgMfcBeds->Repaint();
}

void TfrmBlendex::UpdateMfcProgress(int ARow, int Kind) {
    const int col = Kind == 100 ? 4 : Kind == 200 ? 7 : -1;
    if (col > 0 && IsDataRow(ARow)) {
        sgMfcBeds->RemoveProgress(col, ARow);
        AddMeasurementBar(col, ARow);
        sgMfcBeds->SetFloats(col, ARow, 0);
    }
    sgMfcBeds->Repaint();
}

} // namespace blx
