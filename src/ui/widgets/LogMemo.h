#pragma once
// A read-only log view with a line limit, built for tens of thousands of
// appended lines a second. The lines live in a ring buffer (text and colour);
// appending stores the line and nothing more. The view catches up at most
// every kFlushIntervalMs while it is shown: scroll bars, following the end,
// one repaint that draws only the visible lines. A hidden view only stores.

#include <QAbstractScrollArea>
#include <QColor>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <functional>

namespace blx {

class TLogMemo : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TLogMemo(int maxLines, QWidget* parent = nullptr);

    // Appends text as new line(s); a line break inside the text (CR LF, LF or
    // CR) starts another line, so "abc\r\n" adds "abc" and an empty line.
    // Beyond MaxLines() the oldest lines go.
    // A line longer than kMaxLineLength shows its beginning and how much was
    // left out (BoundedLine).
    void AddLine(const QString& text);

    // What one line of a log shows at most: the first kMaxLineLength
    // characters, then "... (N more characters)". A partner's text can be a
    // megabyte long; a thousand such lines would take gigabytes and freeze
    // the view that lays them out.
    static constexpr qsizetype kMaxLineLength = 4096;
    static QString BoundedLine(QStringView line);

    // Colour of the text appended from now on; an invalid colour means the
    // control's default text colour (the palette's Text).
    void SetTextColor(const QColor& color) { FTextColor = color; }
    QColor TextColor() const { return FTextColor; }

    int MaxLines() const { return FMaxLines; }
    int LineCount() const { return FCount; }
    QStringList Lines() const;
    QString Line(int index) const;
    // The colour the line is drawn in: its own, or the default text colour.
    QColor LineColor(int index) const;

    bool isReadOnly() const { return true; }

    // Whether the selection is hidden while the control has no focus.
    bool HideSelection() const { return FHideSelection; }
    void SetHideSelection(bool value);

    // Selection of whole lines, as line indexes (-1 when nothing is selected).
    int SelectionStart() const;
    int SelectionEnd() const;
    void SelectLines(int first, int last);
    void SelectAll();
    void ClearSelection();
    // The selected lines joined with "\n".
    QString SelectedText() const;
    // Puts the selected lines on the clipboard.
    void Copy();

    // Brings the view up to date with the appended lines now (otherwise that
    // happens on the next tick while the view is shown).
    void Flush();
    // Shows the last line, scrolled back to the start of the lines.
    void ScrollToEnd();
    // Whether the view shows the last line (brought up to date first).
    bool AtEnd();
    // The first line in view.
    int FirstVisibleLine() const;

    // Runs when the view has caught up with appended lines.
    std::function<void()> OnFlushed;

    // How long appends are gathered before the view shows them (about 33
    // repaints a second at most, however fast lines come).
    static constexpr int kFlushIntervalMs = 30;
    // Space between the frame and the text.
    static constexpr int kMargin = 4;

    // Number of repaints of the lines so far.
    int PaintCount() const { return FPaintCount; }

    // Lines appended since the view was made: with the line count it tells
    // what the view holds, as lines only ever come at the end.
    qint64 AppendedCount() const { return FFirstSerial + FCount; }
    // Brings the line into view, scrolling as little as needed.
    void ShowLine(int index);

    // New lines are announced to assistive technology as inserted text, at
    // most this often however fast they come, and only while the view is
    // shown; an announcement carries at most kAnnounceLines of the newest.
    static constexpr int kAnnounceIntervalMs = 500;
    static constexpr int kAnnounceLines = 10;

signals:
    // With every announcement: the text inserted at `position` of the text
    // that assistive technology reads (the lines joined by line breaks).
    void announced(int position, const QString& text);

public:
protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct TEntry {
        QString Text;
        QColor Color;
        int Width = -1; // measured in pixels once painted, -1 before
    };
    TEntry& At(int index) { return FRing[(FHead + index) % FMaxLines]; }
    const TEntry& At(int index) const { return FRing[(FHead + index) % FMaxLines]; }
    void Append(QString&& text);
    void Tick();
    void UpdateFontMetrics();
    void UpdateScrollBars();
    int FullLinesInView() const;
    int LineAt(int y) const;
    void MeasureWidths();
    void SetCaret(qint64 serial, bool extend);
    void Announce();

    int FMaxLines;
    QVector<TEntry> FRing;
    int FHead = 0; // ring index of line 0
    int FCount = 0;
    qint64 FFirstSerial = 0; // serial number of line 0; survives the ring's wrap
    QColor FTextColor;

    // What the view has not caught up with yet.
    bool FDirty = false;
    qint64 FDroppedSinceFlush = 0;
    QTimer FTick;

    // Longest line in characters, and widest measured line in pixels; stale
    // once such a line has left the ring.
    int FLongest = 0;
    int FWidest = 0;
    bool FExtentStale = false;

    int FLineHeight = 1;
    int FCharWidth = 1;  // for the width of lines not measured yet
    int FNarrowChar = 1; // how many characters can fill a width at most

    qint64 FAnchor = -1; // selection, as serial numbers of lines
    qint64 FCaret = -1;
    bool FSelecting = false;
    bool FHideSelection = true;
    int FPaintCount = 0;

    // Serial number of the first line not yet announced.
    qint64 FAnnounced = 0;
    QTimer FAnnounce;
};

} // namespace blx
