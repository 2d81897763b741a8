#include "platform/widgets/LogMemo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace blx {

TLogMemo::TLogMemo(int maxLines, QWidget* parent) : QPlainTextEdit(parent), FMaxLines(maxLines) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setMaximumBlockCount(maxLines);
    FFlushTimer.setSingleShot(true);
    FFlushTimer.setInterval(kFlushIntervalMs);
    connect(&FFlushTimer, &QTimer::timeout, this, &TLogMemo::FlushIfShown);
    ApplySelectionPalette();
}

QString TLogMemo::BoundedLine(QStringView line) {
    if (line.size() <= kMaxLineLength)
        return line.toString();
    // A character of two UTF-16 units is kept whole or left out whole.
    qsizetype keep = kMaxLineLength;
    if (line[keep - 1].isHighSurrogate() && line[keep].isLowSurrogate())
        --keep;
    return line.first(keep).toString() + QStringLiteral("... (%1 more characters)").arg(line.size() - keep);
}

void TLogMemo::AddLine(const QString& text) {
    // Lines end at CR LF, LF or CR. A trailing line break gives one empty
    // line after the text, as a multi-line edit control shows it.
    const QStringView all(text);
    qsizetype from = 0;
    for (;;) {
        qsizetype end = from;
        while (end < all.size() && all[end] != QLatin1Char('\r') && all[end] != QLatin1Char('\n'))
            ++end;
        FPending.append(Pending{BoundedLine(all.sliced(from, end - from)), FTextColor});
        if (end == all.size())
            break;
        from = end + (all[end] == QLatin1Char('\r') && end + 1 < all.size() && all[end + 1] == QLatin1Char('\n') ? 2 : 1);
    }
    // Lines beyond the limit would be dropped at once: never keep many more
    // (trimmed in steps, so that a full buffer is not shifted on every line).
    if (FPending.size() > 2 * FMaxLines)
        FPending.remove(0, FPending.size() - FMaxLines);
    if (!FFlushTimer.isActive())
        FFlushTimer.start();
}

void TLogMemo::FlushIfShown() {
    // A hidden log only gathers (at most its line limit); the lines are added
    // when it is shown or read, which spares laying out text nobody sees.
    if (isVisible())
        Flush();
}

void TLogMemo::showEvent(QShowEvent* e) {
    Flush();
    QPlainTextEdit::showEvent(e);
}

void TLogMemo::Flush() {
    FFlushTimer.stop();
    if (FPending.isEmpty())
        return;
    if (FPending.size() > FMaxLines)
        FPending.remove(0, FPending.size() - FMaxLines);
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor c(document());
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    for (const Pending& p : std::as_const(FPending)) {
        if (!FEmpty)
            c.insertBlock();
        FEmpty = false;
        QTextCharFormat fmt;
        if (p.Color.isValid())
            fmt.setForeground(p.Color);
        QTextBlockFormat bfmt;
        c.setBlockFormat(bfmt);
        c.setBlockCharFormat(fmt);
        c.insertText(p.Text, fmt);
    }
    c.endEditBlock();
    FPending.clear();
    // A view left at the end follows new lines; one scrolled back stays.
    if (atEnd)
        bar->setValue(bar->maximum());
    if (OnFlushed)
        OnFlushed();
}

int TLogMemo::LineCount() {
    Flush();
    return FEmpty ? 0 : document()->blockCount();
}

QStringList TLogMemo::Lines() {
    Flush();
    QStringList out;
    if (FEmpty)
        return out;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        out.append(b.text());
    return out;
}

QString TLogMemo::Line(int index) {
    Flush();
    const QTextBlock b = document()->findBlockByNumber(index);
    return (FEmpty || !b.isValid()) ? QString() : b.text();
}

QColor TLogMemo::LineColor(int index) {
    Flush();
    const QTextBlock b = document()->findBlockByNumber(index);
    if (FEmpty || !b.isValid())
        return QColor();
    const QTextCharFormat fmt = b.begin() != b.end() ? b.begin().fragment().charFormat() : b.charFormat();
    return fmt.hasProperty(QTextFormat::ForegroundBrush) ? fmt.foreground().color() : QColor();
}

void TLogMemo::SetHideSelection(bool value) {
    FHideSelection = value;
    ApplySelectionPalette();
}

void TLogMemo::ApplySelectionPalette() {
    QPalette pal = palette();
    const QPalette def = QPalette();
    if (FHideSelection && !hasFocus()) {
        pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Inactive, QPalette::Base));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Inactive, QPalette::Text));
    } else {
        pal.setColor(QPalette::Inactive, QPalette::Highlight, def.color(QPalette::Active, QPalette::Highlight));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     def.color(QPalette::Active, QPalette::HighlightedText));
    }
    setPalette(pal);
}

void TLogMemo::focusInEvent(QFocusEvent* e) {
    QPlainTextEdit::focusInEvent(e);
    ApplySelectionPalette();
}

void TLogMemo::focusOutEvent(QFocusEvent* e) {
    QPlainTextEdit::focusOutEvent(e);
    ApplySelectionPalette();
}

} // namespace blx
