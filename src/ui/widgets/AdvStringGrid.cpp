/*
 * Implements a table widget whose cells hold text plus optional colour, image, check box and
 * progress bar, kept in one row-major array that the grid owns. The Qt model and delegate hold no
 * cell data: they hand reads, painting and editor creation back to the grid. Setters change a cell
 * and then announce it through the model, which makes the view repaint. An edit runs from edit()
 * through CreateCellEditor and commitData to closeEditor, where the text is validated and stored.
 * FEditor, FEditorLink, FCommitted and FInClose carry the state between those steps, so their
 * order matters.
 */
#include "ui/widgets/AdvStringGrid.h"

#include "ui/widgets/EditLink.h"
#include "ui/widgets/ImageList.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>

#include <cmath>

namespace blx {

namespace {

// A spin box whose text may also be empty: the value below its range stands
// for the empty text, and is shown and typed as nothing.
class TEmptySpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // The minimum is one below the smallest number that may be entered. With SpinMin 1 the range
    // starts at 0, and the value 0 is shown as an empty field.
    QString textFromValue(int value) const override {
        return value == minimum() ? QString() : QSpinBox::textFromValue(value);
    }
    int valueFromText(const QString& text) const override {
        return text.trimmed().isEmpty() ? minimum() : QSpinBox::valueFromText(text);
    }
    // Blank text is accepted before the base class sees it, since a plain spin box does not treat
    // it as a finished number.
    QValidator::State validate(QString& text, int& pos) const override {
        if (text.trimmed().isEmpty())
            return QValidator::Acceptable;
        const QValidator::State state = QSpinBox::validate(text, pos);
        // The number that stands for "empty" is no address to type.
        if (state == QValidator::Acceptable && QSpinBox::valueFromText(text) == minimum())
            return QValidator::Intermediate;
        return state;
    }
};

} // namespace

// ---------------------------------------------------------------- model

class TGridModel : public QAbstractTableModel {
public:
    explicit TGridModel(TAdvStringGrid* grid) : QAbstractTableModel(grid), FGrid(grid) {}
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : FGrid->FRowCount;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : FGrid->FColCount;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        // The display text passes through OnGetFloatFormat, while the edit role below gives the
        // stored text, so formatting does not leak into an editor.
        if (role == Qt::DisplayRole)
            return FGrid->CellDisplayText(index.column(), index.row());
        if (role == Qt::EditRole)
            return FGrid->Cells(index.column(), index.row());
        // Header cells are often cut off by their column's width.
        if (role == Qt::ToolTipRole && index.row() < FGrid->FFixedRows) {
            const QString text = NameOf(index.column(), index.row());
            return text.isEmpty() ? QVariant() : QVariant(text);
        }
        // Reached for cells below the fixed rows, including those in fixed columns. An empty hint
        // becomes an invalid QVariant, which means no tooltip at all.
        if (role == Qt::ToolTipRole && FGrid->OnGetCellHint) {
            const QString text = FGrid->OnGetCellHint(index.column(), index.row());
            return text.isEmpty() ? QVariant() : QVariant(text);
        }
        return {};
    }
    // Qt's headers are hidden, but assistive technology names columns and
    // rows by them: the fixed cells next to the data give the names.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
            return QAbstractTableModel::headerData(section, orientation, role);
        const bool horizontal = orientation == Qt::Horizontal;
        // With one fixed row and one fixed column, column 3 is named by cell (3, 0) and row 5 by
        // cell (0, 5). Without fixed columns col becomes -1, and the row falls back to Qt's own
        // numbering.
        const int col = horizontal ? section : FGrid->FFixedCols - 1;
        const int row = horizontal ? FGrid->FFixedRows - 1 : section;
        if (col < 0 || row < 0 || col >= FGrid->FColCount || row >= FGrid->FRowCount)
            return QAbstractTableModel::headerData(section, orientation, role);
        return NameOf(col, row);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid())
            return Qt::NoItemFlags;
        // Fixed cells stay enabled but can be neither selected nor edited through the view.
        if (FGrid->IsFixed(index.column(), index.row()))
            return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    }
    // Takes column before row like the grid, while index() wants row first. A cell in the last
    // fixed row or column also names a header section, so a change there has to be announced
    // twice.
    void Changed(int col, int row) {
        const QModelIndex i = index(row, col);
        emit dataChanged(i, i);
        if (row == FGrid->FFixedRows - 1)
            emit headerDataChanged(Qt::Horizontal, col, col);
        if (col == FGrid->FFixedCols - 1)
            emit headerDataChanged(Qt::Vertical, row, row);
    }
    // Needed when the number of fixed rows or columns changes: no text has changed then, but the
    // names come from other cells.
    void HeadersChanged() {
        emit headerDataChanged(Qt::Horizontal, 0, FGrid->FColCount - 1);
        emit headerDataChanged(Qt::Vertical, 0, FGrid->FRowCount - 1);
    }
    // Encloses a change of the grid's dimensions in a model reset, so that the view does not use
    // indexes from the old size. The view loses its current cell and selection in the process.
    void Reset(const std::function<void()>& change) {
        beginResetModel();
        change();
        endResetModel();
    }

private:
    // The text of a fixed cell as a name: without the blanks that pad it
    // on screen.
    QString NameOf(int col, int row) const { return FGrid->Cells(col, row).simplified(); }

    TAdvStringGrid* FGrid;
};

// ---------------------------------------------------------------- delegate

class TGridDelegate : public QStyledItemDelegate {
public:
    explicit TGridDelegate(TAdvStringGrid* grid) : QStyledItemDelegate(grid), FGrid(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The view's own styling is bypassed; of the option only the rectangle and the selected
        // flag are passed on.
        FGrid->PaintCell(painter, option.rect, index.column(), index.row(),
                         option.state.testFlag(QStyle::State_Selected));
    }
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        return FGrid->CreateCellEditor(parent, index.column(), index.row());
    }
    void setEditorData(QWidget*, const QModelIndex&) const override {} // done when created
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {
    } // the grid stores
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        // One pixel is left free at the right and bottom, so the cell's lines remain visible
        // around the editor.
        editor->setGeometry(option.rect.adjusted(0, 0, -1, -1));
    }

protected:
    // Lets a custom editor give up certain keys to the grid. Such a key ends the edit first and
    // then acts on the grid, for instance by moving the current cell.
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* editor = qobject_cast<QWidget*>(object);
        if (editor && event->type() == QEvent::KeyPress && editor == FGrid->FEditor &&
            FGrid->FEditorLink &&
            FGrid->FEditorLink->KeyGoesToGrid(static_cast<QKeyEvent*>(event)->key())) {
            auto* ke = static_cast<QKeyEvent*>(event);
            // The key is copied before the editor is closed, and the copy is a fresh event that
            // the grid can accept or ignore independently of the original.
            QKeyEvent copy(ke->type(), ke->key(), ke->modifiers(), ke->text());
            emit commitData(editor);
            emit closeEditor(editor, NoHint);
            // If validation refused the value, the key is dropped, so the current cell stays where
            // the operator has to correct it.
            if (!FGrid->EditorOpen() && !FGrid->FLastValidationFailed)
                QApplication::sendEvent(FGrid, &copy);
            // The editor does not see the key itself, whether or not the grid received it.
            return true;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

private:
    TAdvStringGrid* FGrid;
};

// ---------------------------------------------------------------- grid

TAdvStringGrid::TAdvStringGrid(QWidget* parent)
    : QTableView(parent), FModel(new TGridModel(this)), FDelegate(new TGridDelegate(this)) {
    // The array must match the initial counts before setModel, because the view starts asking the
    // model for its size and data from there on.
    FCells.resize(FColCount * FRowCount);
    setModel(FModel);
    setItemDelegate(FDelegate);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // The hidden headers still control the column and row sizes. A minimum of 1 lets very narrow
    // sections keep the size they are given.
    horizontalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(24);
    horizontalHeader()->setDefaultSectionSize(64);
    setShowGrid(false); // lines are drawn by the cells, in GridLineColor
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    // A single click is missing here because mouseReleaseEvent opens the editor for it.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setTabKeyNavigation(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWordWrap(false);
    // Header cells in Tahoma bold with characters 11 pixels high; the
    // focused cell in Tahoma bold.
    FFixedFont = QFont(QStringLiteral("Tahoma"));
    FFixedFont.setPixelSize(11);
    FFixedFont.setBold(true);
    FActiveCellFont = font();
    FActiveCellFont.setFamily(QStringLiteral("Tahoma"));
    FActiveCellFont.setBold(true);
}

// The model and the delegate are children of the grid, so Qt deletes them.
TAdvStringGrid::~TAdvStringGrid() = default;

// Cells are stored row by row: with 5 columns, cell (2, 3) is at 3 * 5 + 2 = 17. A position
// outside the grid throws ERangeError.
int TAdvStringGrid::Index(int col, int row) const {
    if (col < 0 || row < 0 || col >= FColCount || row >= FRowCount)
        throw ERangeError(QStringLiteral("Grid index out of range (%1, %2)").arg(col).arg(row));
    return row * FColCount + col;
}

void TAdvStringGrid::CellChanged(int col, int row) {
    FModel->Changed(col, row);
}

// Must run inside TGridModel::Reset. A new column count shifts the offsets: going from 3 to 5
// columns moves cell (1, 2) from 7 to 11, so cells are moved one by one rather than by resizing
// the array. Cells outside the new size are dropped, and added ones start with default contents.
void TAdvStringGrid::RebuildCells(int cols, int rows) {
    std::vector<TCell> cells(size_t(cols) * rows);
    for (int r = 0; r < std::min(rows, FRowCount); ++r)
        for (int c = 0; c < std::min(cols, FColCount); ++c)
            cells[r * cols + c] = std::move(FCells[r * FColCount + c]);
    FCells = std::move(cells);
    FColCount = cols;
    FRowCount = rows;
}

// ---------------------------------------------------------------- size

int TAdvStringGrid::ColCount() const {
    return FColCount;
}
int TAdvStringGrid::RowCount() const {
    return FRowCount;
}

void TAdvStringGrid::SetColCount(int value) {
    // The grid keeps at least one column. An unchanged count skips the reset, which would
    // otherwise lose the selection and the current cell.
    value = std::max(1, value);
    if (value != FColCount)
        FModel->Reset([&] { RebuildCells(value, FRowCount); });
}

void TAdvStringGrid::SetRowCount(int value) {
    value = std::max(1, value);
    if (value != FRowCount)
        FModel->Reset([&] { RebuildCells(FColCount, value); });
}

void TAdvStringGrid::SetFixedRows(int value) {
    // There is no upper limit here: headerData and moveCursor check the value against the grid's
    // size themselves.
    FFixedRows = std::max(0, value);
    FModel->HeadersChanged();
    viewport()->update();
}

void TAdvStringGrid::SetFixedCols(int value) {
    FFixedCols = std::max(0, value);
    FModel->HeadersChanged();
    viewport()->update();
}

int TAdvStringGrid::ColWidths(int col) const {
    return columnWidth(col);
}
void TAdvStringGrid::SetColWidths(int col, int width) {
    setColumnWidth(col, width);
}
int TAdvStringGrid::RowHeights(int row) const {
    return rowHeight(row);
}
void TAdvStringGrid::SetRowHeights(int row, int height) {
    setRowHeight(row, height);
}
int TAdvStringGrid::DefaultRowHeight() const {
    return verticalHeader()->defaultSectionSize();
}
void TAdvStringGrid::SetDefaultRowHeight(int height) {
    verticalHeader()->setDefaultSectionSize(height);
}

// ---------------------------------------------------------------- contents

void TAdvStringGrid::BeforeRead() const {
    // Gives the owner a chance to bring the cells up to date before a getter reads them. A hook
    // that itself calls one of these getters is entered again, so it needs its own guard. Painting
    // and the check box methods read the cells without it.
    if (OnBeforeRead)
        OnBeforeRead();
}

QString TAdvStringGrid::Cells(int col, int row) const {
    BeforeRead();
    return CellAt(col, row).Text;
}

void TAdvStringGrid::SetCells(int col, int row, const QString& text) {
    TCell& cell = CellAt(col, row);
    // Storing the same text sends no change signal, so repeated refreshes with unchanged values
    // cost no repaint.
    if (cell.Text == text)
        return;
    cell.Text = text;
    CellChanged(col, row);
}

// Blank text returns false and leaves value untouched, while text that does not parse returns
// false and sets it to 0. Callers should rely on the result, not on value.
bool TAdvStringGrid::ParseNumber(const QString& text, double& value) const {
    if (text.trimmed().isEmpty())
        return false;
    const std::optional<double> v = CellFloat(text);
    value = v.value_or(0.0);
    return v.has_value();
}

double TAdvStringGrid::Floats(int col, int row) const {
    const std::optional<double> v = CellFloat(Cells(col, row));
    // Throws instead of returning 0, so a cell without a number cannot be mistaken for one that
    // holds zero.
    if (!v)
        throw EConvertError(QStringLiteral("Cell does not contain a float value"));
    return *v;
}

void TAdvStringGrid::SetFloats(int col, int row, double value) {
    // The cell keeps only the formatted text, so a later Floats gives back no more precision than
    // FFloatFormat left in it.
    SetCells(col, row, FormatFloat(FFloatFormat, value));
}

int TAdvStringGrid::Ints(int col, int row) const {
    const std::optional<int> v = CellInt(Cells(col, row));
    if (!v)
        throw EConvertError(QStringLiteral("Cell does not contain integer value"));
    return *v;
}

void TAdvStringGrid::SetInts(int col, int row, int value) {
    SetCells(col, row, QString::number(value));
}

void TAdvStringGrid::SetFloatFormat(const QString& format) {
    // Stored texts are not reformatted. The format is used by later SetFloats calls and as the
    // starting format handed to OnGetFloatFormat.
    FFloatFormat = format;
    viewport()->update();
}

void TAdvStringGrid::ClearCol(int col) {
    for (int r = 0; r < FRowCount; ++r)
        SetCells(col, r, QString());
}

QString TAdvStringGrid::DisplayText(int col, int row) const {
    BeforeRead();
    return CellDisplayText(col, row);
}

// Variant of DisplayText without OnBeforeRead, used by the model and by painting.
QString TAdvStringGrid::CellDisplayText(int col, int row) const {
    const QString& text = CellAt(col, row).Text;
    double v = 0;
    bool isFloat = !text.isEmpty() && ParseNumber(text, v);
    // Without the callback the text is shown exactly as stored, even if it is a number;
    // FFloatFormat alone does not change the display.
    if (!OnGetFloatFormat)
        return text;
    QString fmt = FFloatFormat;
    OnGetFloatFormat(col, row, isFloat, fmt);
    // The callback can clear isFloat to have a number shown as plain text. Parsing again covers
    // the opposite case, where it is set for text that is no number.
    if (isFloat && ParseNumber(text, v))
        return FormatFloat(fmt, v);
    return text;
}

// ---------------------------------------------------------------- look

void TAdvStringGrid::SetColor(const QColor& color) {
    FColor = color;
    viewport()->update();
}
void TAdvStringGrid::SetFixedColor(const QColor& color) {
    FFixedColor = color;
    viewport()->update();
}
// An unconditional update() during painting would schedule the next paint, and the grid would go
// on repainting itself.
void TAdvStringGrid::SetSelectionColor(const QColor& color) {
    // Called from paint callbacks; repaint only on a real change.
    if (FSelectionColor == color)
        return;
    FSelectionColor = color;
    viewport()->update();
}
void TAdvStringGrid::SetSelectionTextColor(const QColor& color) {
    FSelectionTextColor = color;
    viewport()->update();
}
void TAdvStringGrid::SetGridLineColor(const QColor& color) {
    FGridLineColor = color;
    viewport()->update();
}
void TAdvStringGrid::SetFixedFont(const QFont& font) {
    FFixedFont = font;
    viewport()->update();
}
void TAdvStringGrid::SetActiveCellFont(const QFont& font) {
    FActiveCellFont = font;
    viewport()->update();
}
void TAdvStringGrid::SetDefaultAlignment(Qt::Alignment horizontal) {
    // Masking keeps vertical flags out, since PaintCell combines this value with FVAlign and two
    // vertical flags would conflict.
    FHAlign = horizontal & Qt::AlignHorizontal_Mask;
    viewport()->update();
}
void TAdvStringGrid::SetVAlignment(Qt::Alignment vertical) {
    FVAlign = vertical & Qt::AlignVertical_Mask;
    viewport()->update();
}

QColor TAdvStringGrid::Colors(int col, int row) const {
    BeforeRead();
    return CellAt(col, row).Color;
}

void TAdvStringGrid::SetColors(int col, int row, const QColor& color) {
    // An invalid QColor removes the cell's own colour, and PaintCell falls back to FColor.
    CellAt(col, row).Color = color;
    CellChanged(col, row);
}

void TAdvStringGrid::Repaint() {
    viewport()->update();
}

// ---------------------------------------------------------------- progress

void TAdvStringGrid::AddProgressFormatted(int col, int row, int min, int max,
                                          const QString& valueFormat, const QColor& barColor,
                                          const QColor& barTextColor, const QColor& bgColor,
                                          const QColor& bgTextColor, double factor) {
    // The bar's value is not passed in: it is the number in the cell's text, read at each paint.
    // Min and max are in the unit of that text, and factor scales just the number shown. With
    // range 0 to 200, text "50" and factor 0.5, a quarter is filled and the label formats 25. An
    // existing bar is replaced.
    TCell& cell = CellAt(col, row);
    auto p = std::make_unique<TProgress>();
    p->Min = min;
    p->Max = max;
    p->Format = valueFormat;
    p->BarColor = barColor;
    p->BarTextColor = barTextColor;
    p->BgColor = bgColor;
    p->BgTextColor = bgTextColor;
    p->Factor = factor;
    cell.Progress = std::move(p);
    CellChanged(col, row);
}

void TAdvStringGrid::RemoveProgress(int col, int row) {
    TCell& cell = CellAt(col, row);
    // The text that supplied the value stays in the cell and is drawn as ordinary text again.
    if (!cell.Progress)
        return;
    cell.Progress.reset();
    CellChanged(col, row);
}

bool TAdvStringGrid::HasProgress(int col, int row) const {
    BeforeRead();
    return CellAt(col, row).Progress != nullptr;
}

void TAdvStringGrid::SetProgressColor(int col, int row, const QColor& barColor) {
    TCell& cell = CellAt(col, row);
    if (!cell.Progress || cell.Progress->BarColor == barColor)
        return;
    cell.Progress->BarColor = barColor;
    CellChanged(col, row);
}

QColor TAdvStringGrid::ProgressColor(int col, int row) const {
    BeforeRead();
    const TCell& cell = CellAt(col, row);
    // An invalid colour means the cell has no bar.
    return cell.Progress ? cell.Progress->BarColor : QColor();
}

std::pair<int, int> TAdvStringGrid::ProgressRange(int col, int row) const {
    BeforeRead();
    const TCell& cell = CellAt(col, row);
    // (0, 0) stands for a cell without a bar, but a bar may have that range too; HasProgress tells
    // them apart.
    return cell.Progress ? std::make_pair(cell.Progress->Min, cell.Progress->Max)
                         : std::make_pair(0, 0);
}

// ---------------------------------------------------------------- images, check boxes

void TAdvStringGrid::AddImageIdx(int col, int row, int imageIndex, bool centred) {
    TCell& cell = CellAt(col, row);
    // A negative index means no image. A centred image takes the whole cell, so the text is not
    // drawn, while one that is not centred stands to the left of the text.
    cell.Image = imageIndex;
    cell.ImageCentred = centred;
    CellChanged(col, row);
}

void TAdvStringGrid::RemoveImageIdx(int col, int row) {
    TCell& cell = CellAt(col, row);
    if (cell.Image < 0)
        return;
    cell.Image = -1;
    CellChanged(col, row);
}

bool TAdvStringGrid::HasImage(int col, int row) const {
    BeforeRead();
    return CellAt(col, row).Image >= 0;
}

int TAdvStringGrid::ImageIdx(int col, int row) const {
    BeforeRead();
    return CellAt(col, row).Image;
}

void TAdvStringGrid::AddCheckBox(int col, int row, bool state) {
    TCell& cell = CellAt(col, row);
    cell.Check = true;
    // The state lives in the cell's text, so earlier text is overwritten and Cells returns
    // CheckTrue or CheckFalse.
    cell.Text = state ? CheckTrue : CheckFalse;
    CellChanged(col, row);
}

void TAdvStringGrid::RemoveCheckBox(int col, int row) {
    // The text keeps the last state and becomes visible once the box is gone.
    CellAt(col, row).Check = false;
    CellChanged(col, row);
}

bool TAdvStringGrid::HasCheckBox(int col, int row) const {
    return CellAt(col, row).Check;
}

bool TAdvStringGrid::GetCheckBoxState(int col, int row) const {
    const TCell& cell = CellAt(col, row);
    // Text other than CheckTrue counts as unchecked.
    return cell.Check && cell.Text == CheckTrue;
}

void TAdvStringGrid::SetCheckBoxState(int col, int row, bool state) {
    if (HasCheckBox(col, row))
        SetCells(col, row, state ? CheckTrue : CheckFalse);
}

// Used for the operator's click or space key, and the place where OnCheckBoxClick is raised;
// SetCheckBoxState changes the box silently. The new state is stored before the callback, which
// can therefore read it from the grid. Call it just for cells with a check box: elsewhere nothing
// is stored, yet the callback still runs.
void TAdvStringGrid::ToggleCheckBox(int col, int row) {
    const bool state = !GetCheckBoxState(col, row);
    SetCheckBoxState(col, row, state);
    if (OnCheckBoxClick)
        OnCheckBoxClick(col, row, state);
}

// ---------------------------------------------------------------- current cell

int TAdvStringGrid::Col() const {
    // Without a current cell, the first column after the fixed ones is reported, so the result can
    // be a column that is not selected.
    return currentIndex().isValid() ? currentIndex().column() : FFixedCols;
}
int TAdvStringGrid::Row() const {
    return currentIndex().isValid() ? currentIndex().row() : FFixedRows;
}

void TAdvStringGrid::FocusCell(int col, int row) {
    // Called for its range check: a bad position throws before the selection or the focus has
    // changed.
    Index(col, row);
    const QModelIndex i = FModel->index(row, col);
    selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
    scrollTo(i);
    setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------- permissions

bool TAdvStringGrid::CanEdit(int col, int row) const {
    // A fixed cell or a disabled grid refuses without asking the callback.
    if (IsFixed(col, row) || !isEnabled())
        return false;
    bool can = true;
    // This callback and OnCanClickCell take row before column, while OnSelectCell and
    // OnGetEditorType take column first.
    if (OnCanEditCell)
        OnCanEditCell(row, col, can);
    return can;
}

bool TAdvStringGrid::CanClick(int col, int row) const {
    bool can = true;
    if (OnCanClickCell)
        OnCanClickCell(row, col, can);
    return can;
}

bool TAdvStringGrid::CanSelect(int col, int row) const {
    bool can = true;
    if (OnSelectCell)
        OnSelectCell(col, row, can);
    return can;
}

TEditorType TAdvStringGrid::EditorTypeOf(int col, int row) const {
    TEditorType t = edNormal;
    if (OnGetEditorType)
        OnGetEditorType(col, row, t);
    return t;
}

// ---------------------------------------------------------------- editing

void TAdvStringGrid::ShowInplaceEdit() {
    // AllEditTriggers makes Qt open the editor regardless of the edit triggers set in the
    // constructor.
    const QModelIndex i = currentIndex();
    if (i.isValid())
        edit(i, AllEditTriggers, nullptr);
}

// Gate for opening an editor, whether by key, mouse or code. It refuses while another editor is
// open or closing, because the edit fields describe a single edit. Cells with a check box are
// refused as well, since click and space toggle them.
bool TAdvStringGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (!index.isValid() || FInClose || FEditor)
        return false;
    const int col = index.column(), row = index.row();
    if (!CanEdit(col, row))
        return false;
    if (HasCheckBox(col, row))
        return false;
    const TEditorType type = EditorTypeOf(col, row);
    if (type == edNone || type == edCheckBox || (type == edCustom && !EditLink))
        return false;
    // These fields must be set before the base call below, which reaches CreateCellEditor through
    // the delegate and reads the type and link there.
    FEditorType = type;
    FEditorLink = type == edCustom ? EditLink : nullptr;
    FEditCol = col;
    FEditRow = row;
    FEditOldText = Cells(col, row);
    FCommitted = false;
    if (!QTableView::edit(index, trigger, event)) {
        // No editor was opened, so the link must not remain set: EditorText prefers it over the
        // editor's own type.
        FEditorLink = nullptr;
        return false;
    }
    return true;
}

QWidget* TAdvStringGrid::CreateCellEditor(QWidget* parent, int col, int row) {
    QWidget* editor = nullptr;
    const QString text = Cells(col, row);
    switch (FEditorType) {
    case edCustom: {
        editor = FEditorLink->CreateEditor(parent);
        // The callback sets up the editor before the value goes in, so a value that depends on
        // that setup finds it in place.
        if (OnGetEditorProp)
            OnGetEditorProp(col, row, FEditorLink);
        FEditorLink->SetEditorValue(editor, text);
        break;
    }
    case edSpinEdit: {
        auto* spin = SpinAllowsEmpty ? new TEmptySpinBox(parent) : new QSpinBox(parent);
        // The range comes before the value, because setValue limits to the current range: with the
        // default 0 to 99, a stored 250 would turn into 99. If empty is allowed, the range starts
        // one lower to make room for the empty value.
        spin->setRange(SpinAllowsEmpty ? SpinMin - 1 : SpinMin, SpinMax);
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        // Text that is no integer selects the minimum, which an empty-capable spin box shows as
        // blank.
        spin->setValue(ok ? v : spin->minimum());
        editor = spin;
        break;
    }
    default: {
        auto* line = new QLineEdit(parent);
        line->setFrame(false);
        if (FEditorType == edPositiveNumeric) {
            line->setValidator(
                new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), line));
        } else if (FEditorType == edFloat) {
            // The locale's decimal point is escaped because a plain dot would match other
            // characters too. With a comma locale "-1,5e3" can be typed. The parts are optional so
            // that half-typed input such as "1e" is not blocked.
            const QString dec = QRegularExpression::escape(QLocale().decimalPoint());
            line->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[-+]?\\d*(%1\\d*)?([eE][-+]?\\d*)?").arg(dec)),
                line));
        }
        line->setText(text);
        line->selectAll();
        editor = line;
        break;
    }
    }
    // From here on the delegate, commitData and closeEditor recognise the grid's own editor by
    // this pointer.
    FEditor = editor;
    return editor;
}

// Must be called while FEditorLink is still set, since a custom editor's text can be read just
// through its link.
QString TAdvStringGrid::EditorText(QWidget* editor) const {
    if (FEditorLink)
        return FEditorLink->GetEditorValue(editor);
    // TEmptySpinBox has no meta-object of its own, hence the dynamic_cast. Its minimum gives empty
    // text, while a plain spin box at its minimum gives the number.
    if (auto* spin = qobject_cast<QSpinBox*>(editor))
        return dynamic_cast<TEmptySpinBox*>(spin) && spin->value() == spin->minimum()
                   ? QString()
                   : QString::number(spin->value());
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        return line->text();
    return FEditOldText;
}

// Takes down the editor's text without storing it. The cell changes in closeEditor, after
// validation, so a refused value does not reach it.
void TAdvStringGrid::commitData(QWidget* editor) {
    if (editor != FEditor) {
        QTableView::commitData(editor);
        return;
    }
    FCommittedText = EditorText(editor);
    FCommitted = true;
}

// Finishes the edit: closes the widget, validates, then stores the value or restores the old one,
// and finally moves on if the hint asks for it.
void TAdvStringGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    if (editor != FEditor || FInClose) {
        QTableView::closeEditor(editor, hint);
        return;
    }
    // Closing moves the focus and can bring further close or edit requests. The flag sends the
    // former to the base class and makes edit() refuse, and the local struct clears it on the way
    // out, even if a callback throws.
    FInClose = true;
    struct Reset {
        TAdvStringGrid* G;
        ~Reset() { G->FInClose = false; }
    } reset{this};

    const int col = FEditCol, row = FEditRow;
    const QString old = FEditOldText;
    const bool committed = FCommitted;
    // Without a commit, as after Escape, the old text is used, so the validator then runs just
    // when AlwaysValidate is set.
    QString value = committed ? FCommittedText : old;
    // The edit state is cleared before the base call and the callbacks, which then find no open
    // editor. What is needed later was copied above.
    FEditor = nullptr;
    FEditorLink = nullptr;
    FCommitted = false;
    FLastValidationFailed = false;
    // The real hint is withheld from Qt, which would otherwise move to the next cell before the
    // value has been validated.
    QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);

    // Disabling the grid (the partner locks the controls) ends the editing
    // without the operator: drop the edit instead of validating it, so that
    // no message box opens while the partner waits.
    if (!isEnabled()) {
        SetCells(col, row, old);
        return;
    }
    bool valid = true;
    if (OnCellValidate && (AlwaysValidate || value != old))
        OnCellValidate(col, row, value, valid);
    if (!valid) {
        FLastValidationFailed = true;
        SetCells(col, row, old);
        FocusCell(col, row);
        // The click that took the focus away may still be on its way to
        // select another cell; hold the focus on this one.
        FSwallowPress = true;
        // The zero timer runs when control is back in the event loop, so the flag cannot swallow a
        // much later click if no press follows.
        QTimer::singleShot(0, this, [this] { FSwallowPress = false; });
        return;
    }
    SetCells(col, row, value);
    if (OnCellEdited)
        OnCellEdited(col, row, value);
    if (hint == QAbstractItemDelegate::EditNextItem ||
        hint == QAbstractItemDelegate::EditPreviousItem) {
        const QModelIndex next = moveCursor(
            hint == QAbstractItemDelegate::EditNextItem ? MoveNext : MovePrevious, Qt::NoModifier);
        if (next.isValid()) {
            selectionModel()->setCurrentIndex(next, QItemSelectionModel::ClearAndSelect);
            // edit() refuses while this flag is set, so it has to be cleared before the next
            // editor can open.
            FInClose = false;
            edit(next, AllEditTriggers, nullptr);
        }
    }
}

QModelIndex TAdvStringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const QModelIndex current = currentIndex();
    QModelIndex target = QTableView::moveCursor(action, modifiers);
    if (!target.isValid())
        return target;
    // Never onto fixed cells.
    const int col = std::max(target.column(), std::min(FFixedCols, FColCount - 1));
    // With one fixed column, a Tab from the end of a row leads to column 0 of the next row and is
    // shifted to column 1. The inner minimum keeps the target inside the grid when the fixed count
    // reaches its size.
    const int row = std::max(target.row(), std::min(FFixedRows, FRowCount - 1));
    target = FModel->index(row, col);
    // A refused target returns the current cell, so the cursor stays put. Staying on the same cell
    // does not ask OnSelectCell.
    if (target != current && !CanSelect(col, row))
        return current;
    return target;
}

// The checks run from the widest to the narrowest: a press to be swallowed, OnCanClickCell, check
// box, fixed cell, then OnSelectCell. A press that passes them, or lies outside the cells, gets
// Qt's normal handling.
void TAdvStringGrid::mousePressEvent(QMouseEvent* event) {
    if (FSwallowPress) {
        FSwallowPress = false;
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid()) {
        const int col = index.column(), row = index.row();
        if (!CanClick(col, row)) {
            event->accept();
            return;
        }
        // In a fixed cell the press ends after the toggle; in a data cell it goes on, so that the
        // cell can also become the current one.
        if (HasCheckBox(col, row) && event->button() == Qt::LeftButton) {
            if (isEnabled())
                ToggleCheckBox(col, row);
            if (IsFixed(col, row)) {
                event->accept();
                return;
            }
        }
        // Qt does not see presses on fixed cells, so they neither move the current cell nor start
        // a selection.
        if (IsFixed(col, row)) {
            event->accept();
            return;
        }
        if (index != currentIndex() && !CanSelect(col, row)) {
            event->accept();
            return;
        }
    }
    QTableView::mousePressEvent(event);
}

void TAdvStringGrid::mouseReleaseEvent(QMouseEvent* event) {
    QTableView::mouseReleaseEvent(event);
    // A click on an editable cell opens its editor at once, unless the
    // control that was left took the focus back (a field refusing its value).
    const QModelIndex index = indexAt(event->position().toPoint());
    // Comparing with the current index leaves out a release over a cell that the press was not
    // allowed to select.
    if (event->button() == Qt::LeftButton && hasFocus() && index.isValid() &&
        index == currentIndex() && !FEditor && state() != EditingState &&
        !HasCheckBox(index.column(), index.row()))
        edit(index, AllEditTriggers, nullptr);
}

void TAdvStringGrid::keyPressEvent(QKeyEvent* event) {
    // A key the editor did not take (Up, Down, Page Up, ...) moves the
    // current cell. End the editing first, and stay when its value is refused.
    if (FEditor) {
        // A local copy is needed because closeEditor clears FEditor. The commit has to come first,
        // or the old text would be taken as the result.
        QWidget* editor = FEditor;
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
        if (FLastValidationFailed) {
            event->accept();
            return;
        }
    }
    const QModelIndex index = currentIndex();
    // Handled before the base class, for which a typed character can be a request to start
    // editing.
    if (event->key() == Qt::Key_Space && index.isValid() &&
        HasCheckBox(index.column(), index.row())) {
        ToggleCheckBox(index.column(), index.row());
        return;
    }
    QTableView::keyPressEvent(event);
}

// ---------------------------------------------------------------- painting

void TAdvStringGrid::PaintCell(QPainter* painter, const QRect& rect, int col, int row,
                               bool selected) const {
    ++FPaintCount;
    const TCell& cell = CellAt(col, row);
    const bool fixed = IsFixed(col, row);
    // Fixed cells do not count as focused, even if one is the current cell, and so keep the header
    // font.
    const bool focused = !fixed && currentIndex().isValid() && currentIndex().row() == row &&
                         currentIndex().column() == col;
    TGridDrawState state = 0;
    if (fixed)
        state |= gdFixed;
    if (selected && !fixed)
        state |= gdSelected;
    if (focused)
        state |= gdFocused;

    // These are starting values: OnGetCellColor can replace both the brush and the font for this
    // one paint.
    QBrush brush(fixed ? FFixedColor : (cell.Color.isValid() ? cell.Color : FColor));
    QFont cellFont = fixed ? FFixedFont : (focused ? FActiveCellFont : font());
    // Painting must not throw through Qt; a failing callback leaves the
    // cell in its own colours and is reported in the debug output.
    if (OnGetCellColor) {
        try {
            OnGetCellColor(row, col, state, brush, cellFont);
        } catch (const std::exception& e) {
            qWarning("OnGetCellColor(%d, %d): %s", row, col, e.what());
        }
    }

    painter->save();
    // The selection colours are read after the callback, so a SetSelectionColor call inside it
    // already applies to this cell. A selected cell ignores the callback's brush but keeps its
    // font.
    const bool showSelection = (state & gdSelected) != 0;
    painter->fillRect(rect, showSelection ? QBrush(FSelectionColor) : brush);
    const QColor textColor = showSelection ? FSelectionTextColor : QColor(Qt::black);
    const QRect inner = rect.adjusted(2, 1, -3, -2);
    painter->setFont(cellFont);

    if (cell.Progress) {
        const TProgress& p = *cell.Progress;
        double v = 0;
        if (!ParseNumber(cell.Text, v))
            v = 0;
        const QRect bar = rect.adjusted(2, 2, -3, -3);
        // Computed in double so that a wide range cannot overflow int. An empty or reversed range
        // gives an empty bar instead of a division by zero.
        const double span = double(p.Max) - double(p.Min);
        const double frac = span > 0 ? std::clamp((v - p.Min) / span, 0.0, 1.0) : 0.0;
        // A cell 64 pixels wide has a bar of 59. Value 50 in the range 0 to 100 gives 29.5,
        // rounded to 30 filled pixels, and the rest gets 29, so both parts meet without a gap.
        const int barWidth = int(std::lround(bar.width() * frac));
        const QRect filled(bar.left(), bar.top(), barWidth, bar.height());
        const QRect rest(bar.left() + barWidth, bar.top(), bar.width() - barWidth, bar.height());
        painter->fillRect(rest, p.BgColor);
        painter->fillRect(filled, p.BarColor);
        const QString text = FormatFloat(p.Format, v * p.Factor);
        // The same text is drawn twice at the same place, clipped to the filled and then to the
        // empty part, so a character lying across the edge changes colour there.
        painter->setClipRect(filled);
        painter->setPen(p.BarTextColor);
        painter->drawText(bar, Qt::AlignCenter, text);
        painter->setClipRect(rest);
        painter->setPen(p.BgTextColor);
        painter->drawText(bar, Qt::AlignCenter, text);
        // Clipping has to end here, because the cell lines drawn below lie outside the bar.
        painter->setClipping(false);
    } else if (cell.Check) {
        QStyleOptionButton opt;
        opt.state =
            QStyle::State_Enabled | (cell.Text == CheckTrue ? QStyle::State_On : QStyle::State_Off);
        const int size = style()->pixelMetric(QStyle::PM_IndicatorWidth);
        opt.rect = QRect(rect.center().x() - size / 2, rect.center().y() - size / 2, size, size);
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, painter, this);
    } else {
        QRect textRect = inner;
        // Without an image list the index is ignored and the text uses the full width.
        if (cell.Image >= 0 && GridImages) {
            const QPixmap pix = GridImages->Image(cell.Image);
            if (cell.ImageCentred) {
                painter->drawPixmap(QPoint(rect.center().x() - pix.width() / 2 + 1,
                                           rect.center().y() - pix.height() / 2 + 1),
                                    pix);
                // An invalid rectangle makes the text step below skip this cell.
                textRect = QRect();
            } else {
                painter->drawPixmap(QPoint(inner.left(), rect.center().y() - pix.height() / 2 + 1),
                                    pix);
                textRect.setLeft(inner.left() + pix.width() + 2);
            }
        }
        if (textRect.isValid()) {
            QString text;
            // A failing format callback must not cost the cell its contents, so the stored text is
            // drawn instead.
            try {
                text = CellDisplayText(col, row);
            } catch (const std::exception& e) {
                qWarning("OnGetFloatFormat(%d, %d): %s", col, row, e.what());
                text = cell.Text;
            }
            painter->setPen(textColor);
            painter->drawText(textRect, int(FHAlign | FVAlign), text);
        }
    }

    // Cell lines: right and bottom edge.
    painter->setPen(FGridLineColor);
    // Left and top edges are supplied by the neighbouring cells, which keeps the lines between
    // cells one pixel wide.
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    if (focused) {
        QPen pen(Qt::black);
        pen.setStyle(Qt::DotLine);
        painter->setPen(pen);
        // drawRect reaches one pixel beyond the given width and height, so the reduced rectangle
        // puts the dotted frame exactly on the cell's edge.
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
    }
    painter->restore();
}

} // namespace blx
