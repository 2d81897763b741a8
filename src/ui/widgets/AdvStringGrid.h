#pragma once
// A string grid: every cell holds text; numbers go in and out through float
// and integer accessors; per-cell colours, progress bars, images and check
// boxes; per-cell editors chosen by callback; a validation hook that runs
// when an editor closes.
//
// Built as a QTableView over a model of our own rather than a QTableWidget:
// the cells are a flat vector of small records, so writing a cell stores its
// text and signals that one cell, which repaints only that cell's rectangle.
// No item objects are created per cell or per update, and nothing is reset.
// All drawing is done by one delegate (bars, images and check boxes are
// painted, never widgets placed in cells).
//
// Fixed rows and columns are cells like the others (Cells(c, 0) and
// Cells(0, r) work as for any cell), painted in the fixed cells' colour and
// font and never selected or edited. Qt's own headers are hidden. Fixed cells
// scroll with the data; both grids of the program fit their panels. For
// assistive technology the last fixed row names the columns and the last
// fixed column names the rows (the model's header data), and a cell of the
// fixed rows shows its whole text as its tooltip.
//
// Indices are (column, row) as in Cells(col, row); the callbacks keep the
// argument order of their events, which for some is (row, column).

#include "platform/core/SysUtils.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QTableView>
#include <QVector>
#include <functional>
#include <memory>
#include <vector>

namespace blx {

class TImageList;
class TEditLink;
class TGridModel;
class TGridDelegate;

enum TEditorType { edNone, edNormal, edPositiveNumeric, edFloat, edCustom, edSpinEdit, edCheckBox };

// State flags passed to OnGetCellColor.
enum TGridDrawStateFlag { gdSelected = 1, gdFocused = 2, gdFixed = 4 };
using TGridDrawState = int;

class TAdvStringGrid : public QTableView {
    Q_OBJECT
public:
    explicit TAdvStringGrid(QWidget* parent = nullptr);
    ~TAdvStringGrid() override;

    // --- size ---
    int ColCount() const;
    void SetColCount(int value);
    int RowCount() const;
    void SetRowCount(int value);
    int FixedRows() const { return FFixedRows; }
    void SetFixedRows(int value);
    int FixedCols() const { return FFixedCols; }
    void SetFixedCols(int value);
    int ColWidths(int col) const;
    void SetColWidths(int col, int width);
    int RowHeights(int row) const;
    void SetRowHeights(int row, int height);
    int DefaultRowHeight() const;
    void SetDefaultRowHeight(int height);

    // --- cell contents (an index outside the grid raises ERangeError) ---
    QString Cells(int col, int row) const;
    void SetCells(int col, int row, const QString& text);
    // Read with the locale's number format; an empty (or blank) cell is 0.
    // Other text raises EConvertError "Cell does not contain a float value".
    double Floats(int col, int row) const;
    // Writes the number formatted with FloatFormat().
    void SetFloats(int col, int row, double value);
    // Decimal, optional sign; an empty (or blank) cell is 0. Other text
    // raises EConvertError "Cell does not contain integer value".
    int Ints(int col, int row) const;
    void SetInts(int col, int row, int value);
    QString FloatFormat() const { return FFloatFormat; }
    void SetFloatFormat(const QString& format);
    // Empties the cells of a column (fixed rows included).
    void ClearCol(int col);
    // The text the cell shows: its text, or when it is shown as a number
    // (OnGetFloatFormat) the number in the cell's format.
    QString DisplayText(int col, int row) const;

    // --- look ---
    QColor Color() const { return FColor; }
    void SetColor(const QColor& color);
    QColor FixedColor() const { return FFixedColor; }
    void SetFixedColor(const QColor& color);
    QColor SelectionColor() const { return FSelectionColor; }
    void SetSelectionColor(const QColor& color);
    QColor SelectionTextColor() const { return FSelectionTextColor; }
    void SetSelectionTextColor(const QColor& color);
    QColor GridLineColor() const { return FGridLineColor; }
    void SetGridLineColor(const QColor& color);
    QFont FixedFont() const { return FFixedFont; }
    void SetFixedFont(const QFont& font);
    // Font of the focused cell.
    QFont ActiveCellFont() const { return FActiveCellFont; }
    void SetActiveCellFont(const QFont& font);
    Qt::Alignment DefaultAlignment() const { return FHAlign; }
    void SetDefaultAlignment(Qt::Alignment horizontal);
    Qt::Alignment VAlignment() const { return FVAlign; }
    void SetVAlignment(Qt::Alignment vertical);
    // Per-cell brush colour; an invalid colour means the grid's Color().
    QColor Colors(int col, int row) const;
    void SetColors(int col, int row, const QColor& color);
    // Repaints the whole grid.
    void Repaint();

    // --- progress bars: the cell's number against [min, max] ---
    void AddProgressFormatted(int col, int row, int min, int max, const QString& valueFormat,
                              const QColor& barColor, const QColor& barTextColor,
                              const QColor& bgColor, const QColor& bgTextColor, double factor);
    void RemoveProgress(int col, int row);
    bool HasProgress(int col, int row) const;
    void SetProgressColor(int col, int row, const QColor& barColor);
    QColor ProgressColor(int col, int row) const;
    // Range of the bar, {0, 0} when the cell has none.
    std::pair<int, int> ProgressRange(int col, int row) const;

    // --- images from GridImages ---
    TImageList* GridImages = nullptr;
    void AddImageIdx(int col, int row, int imageIndex, bool centred = true);
    void RemoveImageIdx(int col, int row);
    bool HasImage(int col, int row) const;
    int ImageIdx(int col, int row) const; // -1 when none

    // --- check boxes (toggled by a click or Space, also in fixed cells) ---
    // The state is the cell's text: CheckTrue when ticked, anything else
    // not, so that Cells() of a check-box cell reads "Y" or "N" and putting
    // "Y" or "N" into the cell ticks or clears the box.
    QString CheckTrue = QStringLiteral("Y");
    QString CheckFalse = QStringLiteral("N");
    void AddCheckBox(int col, int row, bool state);
    void RemoveCheckBox(int col, int row);
    bool HasCheckBox(int col, int row) const;
    bool GetCheckBoxState(int col, int row) const;
    void SetCheckBoxState(int col, int row, bool state);

    // --- current cell ---
    int Col() const;
    int Row() const;
    // Makes the cell current and gives the grid the focus.
    void FocusCell(int col, int row);

    // --- editing ---
    // Whether validation runs on every close of an editor, changed or not
    // (otherwise only when the text was changed).
    bool AlwaysValidate = false;
    // The edit link used for edCustom; OnGetEditorType sets it.
    TEditLink* EditLink = nullptr;
    // Range of the spin editor (edSpinEdit); OnGetEditorType may set it.
    int SpinMin = 0;
    int SpinMax = 100;
    // Whether the spin editor may also be emptied (the cell's text is then
    // empty); any other text outside SpinMin..SpinMax is still refused.
    bool SpinAllowsEmpty = false;
    // The editor open now, or null.
    QWidget* CurrentEditor() const { return FEditor; }
    bool EditorOpen() const { return FEditor != nullptr; }
    // Opens the editor of the current cell, if it may be edited.
    void ShowInplaceEdit();

    // --- callbacks ---
    // Display: isFloat comes in true when the text is a number; the answer
    // decides whether the cell is shown as a number in format fmt (which
    // comes in as FloatFormat()).
    std::function<void(int col, int row, bool& isFloat, QString& fmt)> OnGetFloatFormat;
    // Editor of the cell; comes in as edNormal.
    std::function<void(int col, int row, TEditorType& editor)> OnGetEditorType;
    // Called after an edCustom editor was created, before the cell's text is
    // put in, so that the link's editor can be filled.
    std::function<void(int col, int row, TEditLink* link)> OnGetEditorProp;
    std::function<void(int row, int col, bool& canEdit)> OnCanEditCell;
    std::function<void(int row, int col, bool& canClick)> OnCanClickCell;
    std::function<void(int col, int row, bool& canSelect)> OnSelectCell;
    // Brush and font of a cell about to be painted.
    std::function<void(int row, int col, TGridDrawState state, QBrush& brush, QFont& font)>
        OnGetCellColor;
    // Runs when an editor closes (see AlwaysValidate), with the text the
    // editor produced (the old text when it was cancelled). Setting valid to
    // false puts the old text back and keeps the focus on the cell; the
    // handler shows any message itself. A changed value is what the cell
    // gets when valid. Not run when the editing ended because the grid was
    // disabled: the edit is dropped and the old text stays.
    std::function<void(int col, int row, QString& value, bool& valid)> OnCellValidate;
    std::function<void(int col, int row, bool state)> OnCheckBoxClick;
    // The tooltip of a data cell; empty for none.
    std::function<QString(int col, int row)> OnGetCellHint;
    // Runs after an edit was taken into the cell (validation passed).
    std::function<void(int col, int row, const QString& text)> OnCellEdited;
    // Runs before any query of a cell's contents, so that an owner that
    // writes the cells lazily can bring them up to date first.
    std::function<void()> OnBeforeRead;

    // Numbers of paints of single cells since the last reset (for tests of
    // the update cost).
    int PaintCount() const { return FPaintCount; }
    void ResetPaintCount() { FPaintCount = 0; }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void commitData(QWidget* editor) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class TGridModel;
    friend class TGridDelegate;

    struct TProgress {
        int Min = 0, Max = 100;
        QString Format;
        QColor BarColor, BarTextColor, BgColor, BgTextColor;
        double Factor = 1.0;
    };
    struct TCell {
        QString Text;
        QColor Color;
        std::unique_ptr<TProgress> Progress;
        int Image = -1;
        bool ImageCentred = true;
        bool Check = false; // a check box whose state is the text
    };

    int Index(int col, int row) const; // throws ERangeError
    void BeforeRead() const;
    // DisplayText without bringing the cells up to date (for painting).
    QString CellDisplayText(int col, int row) const;
    TCell& CellAt(int col, int row) { return FCells[Index(col, row)]; }
    const TCell& CellAt(int col, int row) const { return FCells[Index(col, row)]; }
    void CellChanged(int col, int row);
    bool IsFixed(int col, int row) const { return row < FFixedRows || col < FFixedCols; }
    bool CanEdit(int col, int row) const;
    bool CanClick(int col, int row) const;
    bool CanSelect(int col, int row) const;
    TEditorType EditorTypeOf(int col, int row) const;
    bool ParseNumber(const QString& text, double& value) const;
    void PaintCell(QPainter* painter, const QRect& rect, int col, int row, bool selected) const;
    QWidget* CreateCellEditor(QWidget* parent, int col, int row);
    QString EditorText(QWidget* editor) const;
    void ToggleCheckBox(int col, int row);
    void RebuildCells(int cols, int rows);

    TGridModel* FModel;
    TGridDelegate* FDelegate;
    std::vector<TCell> FCells;
    int FColCount = 5;
    int FRowCount = 5;
    int FFixedRows = 1;
    int FFixedCols = 1;
    QString FFloatFormat = QStringLiteral("%.2f");
    QColor FColor = Qt::white;
    QColor FFixedColor = QColor(240, 240, 240);
    QColor FSelectionColor = QColor(0, 120, 215);
    QColor FSelectionTextColor = Qt::black;
    QColor FGridLineColor = QColor(192, 192, 192);
    QFont FFixedFont;
    QFont FActiveCellFont;
    Qt::Alignment FHAlign = Qt::AlignLeft;
    Qt::Alignment FVAlign = Qt::AlignVCenter;

    // Editing in progress.
    QWidget* FEditor = nullptr;
    TEditorType FEditorType = edNone;
    TEditLink* FEditorLink = nullptr;
    int FEditCol = -1;
    int FEditRow = -1;
    QString FEditOldText;
    bool FCommitted = false;
    QString FCommittedText;
    bool FInClose = false;
    bool FLastValidationFailed = false;
    bool FSwallowPress = false;
    mutable int FPaintCount = 0;
};

} // namespace blx
