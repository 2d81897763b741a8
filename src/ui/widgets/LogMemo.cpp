/*
 * Shows a read-only log kept in a ring of lines, where the newest line replaces the oldest once
 * the ring is full. AddLine splits text into lines and Append stores them; the view itself changes
 * only in Flush, run by a timer or by a method that needs current scroll bars. An index counts
 * from the oldest line kept, while selection and announcements use serial numbers, FFirstSerial
 * plus index, which stay with a line as older ones drop out. Painting measures and draws just the
 * lines in view. The accessible interface turns the same lines into character offsets.
 */
#include "ui/widgets/LogMemo.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <vector>

namespace blx {

namespace {

// Lines longer than this are measured by their beginning and extrapolated,
// so that painting one huge line once costs no more than a normal one.
constexpr int kMeasureChars = 1024;
// Lines up to this length are drawn exactly from their first character;
// beyond it the drawing starts near the visible part.
constexpr int kExactChars = 8192;

#if QT_CONFIG(accessibility)
// Presents the log to assistive technology as a plain-text editor presents
// read-only text: every line of the ring, joined by line breaks, with each
// line's colour as its text attribute. Where each line starts is worked out
// when asked for, once per state of the ring, so appending costs nothing.
class TLogMemoAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TLogMemoAccessible(TLogMemo* memo)
        : QAccessibleWidget(memo, QAccessible::EditableText) {}

    // The cast matters: the text interface is the second base class, so its address differs from
    // that of the object, and a void pointer carries no type to correct it later.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.editable = false;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        // One break between lines is also what Update counts, so offsets into this string agree
        // with FStarts.
        if (t == QAccessible::Value)
            return Memo()->Lines().join(QLatin1Char('\n'));
        return QAccessibleWidget::text(t);
    }

    // --- selection: whole lines ---
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const int first = Memo()->SelectionStart();
        if (selectionIndex != 0 || first < 0)
            return;
        // FStarts is filled on demand, so Update has to run before FStarts or LineEnd is read;
        // LineEnd does not call it.
        Update();
        *startOffset = FStarts[size_t(first)];
        *endOffset = LineEnd(Memo()->SelectionEnd());
    }
    int selectionCount() const override { return Memo()->SelectionStart() >= 0 ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0)
            Memo()->ClearSelection();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex != 0 || Memo()->LineCount() == 0)
            return;
        // The end offset is exclusive, hence hi - 1 below. With the lines "ab" and "cd", which
        // start at 0 and 3, the range 0 to 3 selects the first line alone. The outer max keeps an
        // empty range on the line it stands in.
        const int lo = std::min(startOffset, endOffset);
        const int hi = std::max(startOffset, endOffset);
        Memo()->SelectLines(LineOf(lo), LineOf(std::max(lo, hi - 1)));
    }

    // --- cursor: the start of the selection's last line, or of the first
    // line in view ---
    int cursorPosition() const override {
        if (Memo()->LineCount() == 0)
            return 0;
        Update();
        const int last = Memo()->SelectionEnd();
        return FStarts[size_t(last >= 0 ? last : Memo()->FirstVisibleLine())];
    }
    void setCursorPosition(int position) override { Memo()->ShowLine(LineOf(position)); }

    // --- text ---
    QString text(int startOffset, int endOffset) const override {
        Update();
        const int count = characterCount();
        startOffset = std::clamp(startOffset, 0, count);
        endOffset = std::clamp(endOffset, startOffset, count);
        QString out;
        if (startOffset == endOffset)
            return out;
        out.reserve(endOffset - startOffset);
        // Each line adds the part of it inside the range. For "ab" and "cd" with the range 1 to 4,
        // the first gives "b" and its break, the second "c".
        for (int line = LineOf(startOffset); line < Memo()->LineCount(); ++line) {
            const int lineStart = FStarts[size_t(line)];
            if (lineStart >= endOffset)
                break;
            QString text = Memo()->Line(line);
            // The last line gets no break, in keeping with characterCount.
            if (line + 1 < Memo()->LineCount())
                text += QLatin1Char('\n');
            const int from = std::max(0, startOffset - lineStart);
            const int to = std::min(int(text.size()), endOffset - lineStart);
            out += QStringView(text).mid(from, to - from);
        }
        return out;
    }
    int characterCount() const override {
        Update();
        // The last entry counts a break after the final line that the text does not have, hence
        // the minus one. An empty log holds the single entry 0 and would otherwise give -1.
        return Memo()->LineCount() > 0 ? FStarts.back() - 1 : 0;
    }

    // --- geometry ---
    QRect characterRect(int offset) const override {
        const TLogMemo* memo = Memo();
        // This also turns away an empty log, and characterCount has run Update by the time FStarts
        // is read below.
        if (offset < 0 || offset >= characterCount())
            return QRect();
        const int line = LineOf(offset);
        const int column = offset - FStarts[size_t(line)];
        const QString text = memo->Line(line);
        const QFontMetrics fm = memo->fontMetrics();
        const int x = TLogMemo::kMargin - memo->horizontalScrollBar()->value() +
                      fm.horizontalAdvance(QStringView(text).left(column).toString());
        const int y =
            TLogMemo::kMargin + (line - memo->FirstVisibleLine()) * std::max(1, fm.lineSpacing());
        // The offset of a line's break has no character to measure, so it gets the average width.
        const int w =
            column < text.size() ? fm.horizontalAdvance(text.at(column)) : fm.averageCharWidth();
        return QRect(memo->viewport()->mapToGlobal(QPoint(x, y)), QSize(w, fm.height()));
    }
    int offsetAtPoint(const QPoint& point) const override {
        const TLogMemo* memo = Memo();
        if (memo->LineCount() == 0)
            return -1;
        const QPoint p = memo->viewport()->mapFromGlobal(point);
        const QFontMetrics fm = memo->fontMetrics();
        const int lh = std::max(1, fm.lineSpacing());
        if (p.y() < TLogMemo::kMargin)
            return -1;
        const int line = memo->FirstVisibleLine() + (p.y() - TLogMemo::kMargin) / lh;
        if (line >= memo->LineCount())
            return -1;
        Update();
        const QString text = memo->Line(line);
        int x = TLogMemo::kMargin - memo->horizontalScrollBar()->value();
        // After the addition x is the right edge of character i, so the first edge beyond the
        // point names the character hit. A point left of the text gives the first character, one
        // right of it the end of the line.
        for (int i = 0; i < text.size(); ++i) {
            x += fm.horizontalAdvance(text.at(i));
            if (x > p.x())
                return FStarts[size_t(line)] + i;
        }
        return LineEnd(line);
    }
    void scrollToSubstring(int startIndex, int) override { Memo()->ShowLine(LineOf(startIndex)); }

    // The colours of the line the offset is in, as a text editor reports
    // its character formats; the run is the whole line with its break.
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        const int count = characterCount();
        if (offset < 0 || offset >= count) {
            *startOffset = *endOffset = offset;
            return QString();
        }
        // The run ends where the next line starts. For the last line that would be one past the
        // text, so it is cut to the character count.
        const int line = LineOf(offset);
        *startOffset = FStarts[size_t(line)];
        *endOffset = std::min(FStarts[size_t(line) + 1], count);
        const QColor fg = Memo()->LineColor(line);
        const QColor bg = Memo()->palette().color(QPalette::Base);
        return QStringLiteral("background-color:rgb(%1,%2,%3);color:rgb(%4,%5,%6);")
            .arg(bg.red())
            .arg(bg.green())
            .arg(bg.blue())
            .arg(fg.red())
            .arg(fg.green())
            .arg(fg.blue());
    }

private:
    TLogMemo* Memo() const { return static_cast<TLogMemo*>(widget()); }

    // Start offset of every line, and one past the last (as if it ended
    // with a break), for the ring as it is now.
    void Update() const {
        const TLogMemo* memo = Memo();
        // The cache holds as long as the append count and the number of lines are unchanged. An
        // empty FStarts cannot match, since even an empty log needs one entry, so the first call
        // fills it.
        const qint64 key = memo->AppendedCount();
        if (key == FKey && FStarts.size() == size_t(memo->LineCount()) + 1)
            return;
        FKey = key;
        FStarts.resize(size_t(memo->LineCount()) + 1);
        int at = 0;
        // The lines "ab", "" and "c" give the starts 0, 3 and 4, and the closing entry 6.
        for (int i = 0; i < memo->LineCount(); ++i) {
            FStarts[size_t(i)] = at;
            at += int(memo->Line(i).size()) + 1;
        }
        FStarts.back() = at;
    }
    int LineOf(int offset) const {
        Update();
        const int count = Memo()->LineCount();
        if (count == 0)
            return 0;
        const auto it = std::upper_bound(FStarts.begin(), FStarts.begin() + count, offset);
        return std::clamp(int(it - FStarts.begin()) - 1, 0, count - 1);
    }
    // Offset just past the line's last character (its break not included).
    int LineEnd(int line) const { return FStarts[size_t(line) + 1] - 1; }

    // Mutable because the const query methods refresh this cache through Update.
    mutable qint64 FKey = -1;
    mutable std::vector<int> FStarts;
};

// Qt asks its factories by class name. A null result lets it try the others, and the cast is made
// only after the name and the widget type match.
QAccessibleInterface* LogMemoAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(TLogMemo::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new TLogMemoAccessible(static_cast<TLogMemo*>(object));
    return nullptr;
}
#endif

} // namespace

TLogMemo::TLogMemo(int maxLines, QWidget* parent)
    : QAbstractScrollArea(parent), FMaxLines(std::max(1, maxLines)) {
#if QT_CONFIG(accessibility)
    // A static local is initialised once, so the factory is installed a single time however many
    // logs are created.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(LogMemoAccessibleFactory);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
#endif
    // All slots exist from the start and Append writes into them in place. The minimum of one line
    // set above keeps the ring from having no slot at all.
    FRing.resize(FMaxLines);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    setAccessibleDescription(tr("Read-only log, newest line last"));
    // Single shot: the first line after a pause starts the timer, and whatever arrives before it
    // fires shares one flush.
    FTick.setSingleShot(true);
    FTick.setInterval(kFlushIntervalMs);
    connect(&FTick, &QTimer::timeout, this, &TLogMemo::Tick);
    FAnnounce.setSingleShot(true);
    FAnnounce.setInterval(kAnnounceIntervalMs);
    connect(&FAnnounce, &QTimer::timeout, this, &TLogMemo::Announce);
    // The metrics come first, as the scroll bar ranges are computed from the line height and
    // character width.
    UpdateFontMetrics();
    UpdateScrollBars();
}

QString TLogMemo::BoundedLine(QStringView line) {
    if (line.size() <= kMaxLineLength)
        return line.toString();
    // A character of two UTF-16 units is kept whole or left out whole.
    qsizetype keep = kMaxLineLength;
    if (line[keep - 1].isHighSurrogate() && line[keep].isLowSurrogate())
        --keep;
    return line.first(keep).toString() +
           QStringLiteral("... (%1 more characters)").arg(line.size() - keep);
}

// Splits at a line feed, a carriage return or the two together, which count as one break.
// "a\r\nb\n" becomes the three lines "a", "b" and an empty one, and an empty text still adds one
// empty line.
void TLogMemo::AddLine(const QString& text) {
    const QChar* data = text.constData();
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i].unicode();
        if (c != u'\n' && c != u'\r')
            continue;
        Append(BoundedLine(QStringView(text).sliced(start, i - start)));
        if (c == u'\r' && i + 1 < n && data[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // A trailing line break gives one empty line after the text, as a
    // multi-line edit control shows it.
    Append(start == 0 && text.size() <= kMaxLineLength
               ? QString(text)
               : BoundedLine(QStringView(text).sliced(start)));
    FDirty = true;
    // The view catches up on the next tick; a hidden view waits until shown.
    if (!FTick.isActive() && isVisible())
        FTick.start();
}

// Stores one line in the ring. While there is room it goes behind the newest. In a full ring of
// three with FHead 0, the next line overwrites slot 0 and FHead becomes 1, so index 0 now means
// the former second line.
void TLogMemo::Append(QString&& text) {
    int slot = FHead + FCount;
    if (FCount < FMaxLines) {
        ++FCount;
    } else {
        slot = FHead;
        const TEntry& oldest = FRing[slot];
        // The line about to go may be the one that set the longest length or greatest width.
        // Finding the new maximum takes a pass over the ring, so it is only marked here and done
        // once in the next Flush.
        if (oldest.Text.size() >= FLongest || (oldest.Width > 0 && oldest.Width >= FWidest))
            FExtentStale = true;
        if (++FHead == FMaxLines)
            FHead = 0;
        // Moving this on with each dropped line keeps FFirstSerial plus index constant for the
        // lines that stay.
        ++FFirstSerial;
        ++FDroppedSinceFlush;
    }
    // One subtraction is enough: FHead and the old count are both below FMaxLines when they are
    // added, so the sum is less than twice that.
    if (slot >= FMaxLines)
        slot -= FMaxLines;
    TEntry& e = FRing[slot];
    // Taken before the move, after which text can no longer be relied on for its length.
    const qsizetype len = text.size();
    e.Text = std::move(text);
    e.Color = FTextColor;
    // Marks the width as not yet measured; the slot may still hold that of the line it replaces.
    e.Width = -1;
    if (len > FLongest)
        FLongest = int(std::min<qsizetype>(len, INT_MAX));
}

// A hidden view stays dirty, and showEvent does the flush later.
void TLogMemo::Tick() {
    if (isVisible())
        Flush();
}

// Brings scroll bars and view into step with the ring. It is cheap when nothing was added, so
// methods that depend on the scroll position call it first. Stopping the timer spares a second run
// for the same lines.
void TLogMemo::Flush() {
    FTick.stop();
    if (!FDirty)
        return;
    FDirty = false;
    if (FExtentStale) {
        FExtentStale = false;
        FLongest = 0;
        FWidest = 0;
        // Unmeasured lines hold -1 and so do not affect the widest value.
        for (int i = 0; i < FCount; ++i) {
            const TEntry& e = At(i);
            FLongest = std::max(FLongest, int(std::min<qsizetype>(e.Text.size(), INT_MAX)));
            FWidest = std::max(FWidest, e.Width);
        }
    }
    QScrollBar* bar = verticalScrollBar();
    // A view left at the end follows new lines; one scrolled back stays on
    // the lines it shows as long as they are kept.
    const bool follow = bar->value() >= bar->maximum();
    const qint64 dropped = FDroppedSinceFlush;
    const int value = bar->value();
    FDroppedSinceFlush = 0;
    UpdateScrollBars();
    if (follow)
        bar->setValue(bar->maximum());
    else if (dropped > 0)
        bar->setValue(int(std::max<qint64>(0, value - dropped)));
    viewport()->update();
    // Assistive technology hears of the new lines later, once for all that
    // came meanwhile: a busy line would otherwise drown every other word.
    if (!FAnnounce.isActive() && AppendedCount() > FAnnounced)
        FAnnounce.start();
    // Called last, with the state settled: the dirty flag is clear and the timer stopped, so a
    // callback that adds lines simply starts the next tick.
    if (OnFlushed)
        OnFlushed();
}

void TLogMemo::Announce() {
    const qint64 end = AppendedCount();
    const qint64 first = std::max({FAnnounced, FFirstSerial, end - kAnnounceLines});
    // Moved on before the visibility check, so lines that came up for announcement in a hidden
    // view are not read out later.
    FAnnounced = end;
    if (first >= end || !isVisible())
        return;
    // The offset of the first new line in the joined text, counted as the accessible interface
    // does, one unit per break. If "cd" is new after "ab", the sum is 3, and the step back below
    // makes it 2, where the inserted break and "cd" begin.
    int position = 0;
    for (int i = 0; i < int(first - FFirstSerial); ++i)
        position += int(At(i).Text.size()) + 1;
    QString text;
    for (int i = int(first - FFirstSerial); i < FCount; ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += At(i).Text;
    }
    // The break before the first new line belongs to the insertion.
    if (position > 0)
        --position;
    emit announced(position, text);
#if QT_CONFIG(accessibility)
    QAccessibleTextInsertEvent event(this, position, text);
    QAccessible::updateAccessibility(&event);
#endif
}

void TLogMemo::ShowLine(int index) {
    if (FCount == 0)
        return;
    // Without the flush the bar would still have its old maximum and hold back a jump to a line
    // just added.
    Flush();
    index = std::clamp(index, 0, FCount - 1);
    QScrollBar* bar = verticalScrollBar();
    if (index < bar->value())
        bar->setValue(index);
    else if (index >= bar->value() + FullLinesInView())
        bar->setValue(index - FullLinesInView() + 1);
}

void TLogMemo::ScrollToEnd() {
    Flush();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

bool TLogMemo::AtEnd() {
    // A view at the end follows during the flush, so lines still waiting do not make the answer
    // false.
    Flush();
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

int TLogMemo::FirstVisibleLine() const {
    return std::clamp(verticalScrollBar()->value(), 0, std::max(0, FCount - 1));
}

QStringList TLogMemo::Lines() const {
    QStringList out;
    out.reserve(FCount);
    for (int i = 0; i < FCount; ++i)
        out.append(At(i).Text);
    return out;
}

QString TLogMemo::Line(int index) const {
    return index >= 0 && index < FCount ? At(index).Text : QString();
}

QColor TLogMemo::LineColor(int index) const {
    if (index < 0 || index >= FCount)
        return QColor();
    const QColor& c = At(index).Color;
    // An invalid colour stands for the palette's text colour, looked up at each call, so such
    // lines follow a palette change.
    return c.isValid() ? c : palette().color(QPalette::Text);
}

void TLogMemo::SetHideSelection(bool value) {
    if (FHideSelection == value)
        return;
    FHideSelection = value;
    if (FAnchor >= 0 && !hasFocus())
        viewport()->update();
}

int TLogMemo::SelectionStart() const {
    if (FAnchor < 0)
        return -1;
    const qint64 hi = std::max(FAnchor, FCaret) - FFirstSerial;
    if (hi < 0)
        return -1; // the selected lines are gone
    return int(std::max<qint64>(0, std::min(FAnchor, FCaret) - FFirstSerial));
}

int TLogMemo::SelectionEnd() const {
    if (SelectionStart() < 0)
        return -1;
    return int(std::min<qint64>(FCount - 1, std::max(FAnchor, FCaret) - FFirstSerial));
}

void TLogMemo::SelectLines(int first, int last) {
    // The clamps below need a last index of at least 0, so an empty log has to leave here.
    // SelectAll relies on this, as it passes -1 for one.
    if (FCount == 0)
        return ClearSelection();
    FAnchor = FFirstSerial + std::clamp(first, 0, FCount - 1);
    FCaret = FFirstSerial + std::clamp(last, 0, FCount - 1);
    viewport()->update();
}

void TLogMemo::SelectAll() {
    SelectLines(0, FCount - 1);
}

void TLogMemo::ClearSelection() {
    FAnchor = FCaret = -1;
    viewport()->update();
}

QString TLogMemo::SelectedText() const {
    const int first = SelectionStart();
    if (first < 0)
        return QString();
    const int last = SelectionEnd();
    QString out;
    for (int i = first; i <= last; ++i) {
        if (i > first)
            out += QLatin1Char('\n');
        out += At(i).Text;
    }
    return out;
}

void TLogMemo::Copy() {
    // With nothing selected the clipboard keeps what it has.
    if (SelectionStart() >= 0)
        QGuiApplication::clipboard()->setText(SelectedText());
}

void TLogMemo::UpdateFontMetrics() {
    const QFontMetrics fm = fontMetrics();
    FLineHeight = std::max(1, fm.lineSpacing());
    // Log lines are mostly digits and capitals: estimate unmeasured lines by
    // the wider of a digit and the average character.
    FCharWidth = std::max({1, fm.averageCharWidth(), fm.horizontalAdvance(QLatin1Char('0'))});
    // paintEvent divides the visible width by the narrowest of these to learn how many characters
    // could fit. Too small a value only draws some extra; too large a one would cut the text
    // short.
    int narrow = INT_MAX;
    for (const char c : {'.', 'i', 'l', '|', ' ', '\''})
        narrow = std::min(narrow, fm.horizontalAdvance(QLatin1Char(c)));
    FNarrowChar = std::max(1, narrow);
    // Widths measured in the old font no longer hold. The lines in view are measured again at the
    // next paint.
    for (TEntry& e : FRing)
        e.Width = -1;
    FWidest = 0;
}

int TLogMemo::FullLinesInView() const {
    return std::max(1, (viewport()->height() - kMargin) / FLineHeight);
}

void TLogMemo::UpdateScrollBars() {
    const int full = FullLinesInView();
    QScrollBar* v = verticalScrollBar();
    v->setSingleStep(1);
    v->setPageStep(full);
    v->setRange(0, std::max(0, FCount - full));
    // Computed in 64 bits, since a very long line times the character width can exceed an int.
    const qint64 content = std::max<qint64>(qint64(FLongest) * FCharWidth, FWidest) + 2 * kMargin;
    const int width = viewport()->width();
    QScrollBar* h = horizontalScrollBar();
    h->setSingleStep(std::max(1, 2 * FCharWidth));
    h->setPageStep(std::max(1, width));
    h->setRange(0, int(std::clamp<qint64>(content - width, 0, INT_MAX / 2)));
}

void TLogMemo::MeasureWidths() {
    // Exact widths of the lines in view, once each; they only ever widen the
    // estimate made from line lengths.
    const QFontMetrics fm = fontMetrics();
    const int first = FirstVisibleLine();
    // One more than the full lines, for the one partly visible at the bottom.
    const int rows = FullLinesInView() + 1;
    bool wider = false;
    for (int i = first; i < FCount && i < first + rows; ++i) {
        TEntry& e = At(i);
        if (e.Width >= 0)
            continue;
        const qsizetype len = e.Text.size();
        if (len <= kMeasureChars) {
            e.Width = fm.horizontalAdvance(e.Text);
        } else {
            // For a line of 4096 characters whose first 1024 take 8000 pixels, the width is put at
            // 32000.
            const qint64 part =
                fm.horizontalAdvance(QStringView(e.Text).left(kMeasureChars).toString());
            e.Width = int(std::min<qint64>(part * len / kMeasureChars, INT_MAX / 2));
        }
        if (e.Width > FWidest) {
            FWidest = e.Width;
            wider = true;
        }
    }
    // This runs inside paintEvent. A new range can show or hide the horizontal bar and resize the
    // viewport, so the update waits until painting is over.
    if (wider)
        QMetaObject::invokeMethod(this, &TLogMemo::UpdateScrollBars, Qt::QueuedConnection);
}

void TLogMemo::paintEvent(QPaintEvent* e) {
    ++FPaintCount;
    MeasureWidths();
    QPainter p(viewport());
    const QPalette& pal = palette();
    const QColor text = pal.color(QPalette::Text);
    const bool showSelection = !FHideSelection || hasFocus();
    const int selFirst = showSelection ? SelectionStart() : -1;
    // With nothing to highlight the bounds are -1 and -2, a range no index falls into.
    const int selLast = selFirst >= 0 ? SelectionEnd() : -2;
    const int w = viewport()->width();
    const int h = viewport()->height();
    const int xOffset = horizontalScrollBar()->value();
    const int ascent = fontMetrics().ascent();
    const QRect clip = e->rect();
    const int first = FirstVisibleLine();
    for (int i = first, y = kMargin; i < FCount && y < h; ++i, y += FLineHeight) {
        if (y + FLineHeight <= clip.top())
            continue;
        if (y > clip.bottom())
            break;
        const TEntry& line = At(i);
        const bool selected = i >= selFirst && i <= selLast;
        if (selected) {
            p.fillRect(QRect(0, y, w, FLineHeight), pal.color(QPalette::Highlight));
            p.setPen(pal.color(QPalette::HighlightedText));
        } else {
            p.setPen(line.Color.isValid() ? line.Color : text);
        }
        // Only the characters that can reach the visible width are drawn.
        // Far into a huge line the start is placed by its average character
        // width, which is what its width was estimated from.
        const qsizetype len = line.Text.size();
        qsizetype from = 0;
        int x = kMargin - xOffset;
        // Skips the characters left of the view. At 8 pixels on average and a scroll offset of
        // 80000, drawing starts at character 9998, two early, and x ends up 16 pixels left of the
        // margin.
        if (len > kExactChars && line.Width > 0 && xOffset > 0) {
            const double average = double(line.Width) / double(len);
            from = std::clamp<qsizetype>(qsizetype(xOffset / average) - 2, 0, len);
            x += int(double(from) * average);
        }
        // An upper bound on the characters that reach the right edge, with two to spare for those
        // partly visible. When drawing starts at character 0, x is negative in a scrolled view, so
        // the hidden part is counted too.
        const qsizetype count = qsizetype(w - x) / FNarrowChar + 2;
        const QPoint at(x, y + ascent);
        if (from == 0 && count >= len)
            p.drawText(at, line.Text);
        else if (from < len)
            p.drawText(at, QStringView(line.Text).mid(from, count).toString());
    }
}

void TLogMemo::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    QScrollBar* bar = verticalScrollBar();
    // Read before the ranges change, so that a view at the end is still there after the resize.
    const bool follow = bar->value() >= bar->maximum();
    UpdateScrollBars();
    if (follow)
        bar->setValue(bar->maximum());
}

void TLogMemo::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    Flush();
}

void TLogMemo::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        // The scroll bar ranges depend on the new metrics, so this has to come first.
        UpdateFontMetrics();
        UpdateScrollBars();
        viewport()->update();
    }
}

void TLogMemo::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    // With FHideSelection set the highlight shows only while the log has focus, so gaining or
    // losing it calls for a repaint.
    if (FHideSelection && FAnchor >= 0)
        viewport()->update();
}

void TLogMemo::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    if (FHideSelection && FAnchor >= 0)
        viewport()->update();
}

bool TLogMemo::event(QEvent* e) {
    // Copy and Select All belong to the focused log, not to a window shortcut.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            // Accepting the override makes Qt send the keystroke on as an ordinary key press,
            // which keyPressEvent then handles.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TLogMemo::keyPressEvent(QKeyEvent* e) {
    if (e == QKeySequence::Copy) {
        Copy();
        return e->accept();
    }
    if (e == QKeySequence::SelectAll) {
        SelectAll();
        return e->accept();
    }
    QScrollBar* v = verticalScrollBar();
    QScrollBar* h = horizontalScrollBar();
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    // These keys move the view and leave the selection alone. Home and End act on the horizontal
    // bar, or on the vertical one with Ctrl.
    switch (e->key()) {
    case Qt::Key_Up:
        v->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case Qt::Key_Down:
        v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Qt::Key_PageUp:
        v->triggerAction(QAbstractSlider::SliderPageStepSub);
        break;
    case Qt::Key_PageDown:
        v->triggerAction(QAbstractSlider::SliderPageStepAdd);
        break;
    case Qt::Key_Left:
        h->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case Qt::Key_Right:
        h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Qt::Key_Home:
        (ctrl ? v : h)->triggerAction(QAbstractSlider::SliderToMinimum);
        break;
    case Qt::Key_End:
        (ctrl ? v : h)->triggerAction(QAbstractSlider::SliderToMaximum);
        break;
    default:
        return QAbstractScrollArea::keyPressEvent(e);
    }
    e->accept();
}

int TLogMemo::LineAt(int y) const {
    const int offset = y - kMargin;
    const int row = offset >= 0 ? offset / FLineHeight : (offset - FLineHeight + 1) / FLineHeight;
    return std::clamp(FirstVisibleLine() + row, 0, std::max(0, FCount - 1));
}

void TLogMemo::SetCaret(qint64 serial, bool extend) {
    FCaret = serial;
    // An extended selection keeps its anchor, unless there is none or its line has dropped out of
    // the ring; then it starts afresh at the caret.
    if (!extend || FAnchor < 0 || FAnchor < FFirstSerial)
        FAnchor = serial;
    viewport()->update();
}

void TLogMemo::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || FCount == 0)
        return QAbstractScrollArea::mousePressEvent(e);
    // Append moves FFirstSerial at once but the scroll value changes only in Flush. The two are
    // added below, so they must be in step first.
    Flush();
    SetCaret(FFirstSerial + LineAt(e->position().toPoint().y()),
             e->modifiers() & Qt::ShiftModifier);
    FSelecting = true;
    e->accept();
}

void TLogMemo::mouseMoveEvent(QMouseEvent* e) {
    if (!FSelecting || !(e->buttons() & Qt::LeftButton) || FCount == 0)
        return QAbstractScrollArea::mouseMoveEvent(e);
    const int y = e->position().toPoint().y();
    // Dragging past the top or bottom edge scrolls the selection on.
    if (y < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (y >= viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Done after the scrolling, as LineAt counts from the first visible line.
    SetCaret(FFirstSerial + LineAt(y), true);
    e->accept();
}

void TLogMemo::mouseReleaseEvent(QMouseEvent* e) {
    if (!FSelecting || e->button() != Qt::LeftButton)
        return QAbstractScrollArea::mouseReleaseEvent(e);
    FSelecting = false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Only platforms with a separate mouse selection, such as X11, take this path; the ordinary
    // clipboard is left unchanged.
    if (clipboard->supportsSelection() && SelectionStart() >= 0)
        clipboard->setText(SelectedText(), QClipboard::Selection);
    e->accept();
}

void TLogMemo::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, &TLogMemo::Copy);
    // Shows the key in the menu; the keystroke itself is handled in keyPressEvent.
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(SelectionStart() >= 0);
    QAction* all = menu.addAction(tr("Select &All"), this, &TLogMemo::SelectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(FCount > 0);
    // Timers keep running while the menu is open, so lines may drop out meanwhile. Copy looks at
    // the selection again when it is chosen.
    menu.exec(e->globalPos());
}

// Called when a scroll bar moves. The whole viewport is repainted instead of shifting its pixels,
// as paintEvent works out all positions from the bars.
void TLogMemo::scrollContentsBy(int, int) {
    viewport()->update();
}

} // namespace blx
