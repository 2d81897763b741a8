#pragma once
// A read-only log view with a line limit. Appends are gathered and added in
// one edit step on a short timer, so thousands of lines a second cost little;
// every query flushes first, so what callers read is always up to date.

#include <QColor>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <functional>

namespace blx {

class TLogMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TLogMemo(int maxLines, QWidget* parent = nullptr);

    // Appends text as new line(s); a line break inside the text (CR LF, LF or
    // CR) starts another line, so "abc\r\n" adds "abc" and an empty line.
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
    // control's default text colour.
    void SetTextColor(const QColor& color) { FTextColor = color; }
    QColor TextColor() const { return FTextColor; }

    int MaxLines() const { return FMaxLines; }
    int LineCount();
    QStringList Lines();
    QString Line(int index);
    QColor LineColor(int index);

    // Whether the selection is hidden while the control has no focus.
    bool HideSelection() const { return FHideSelection; }
    void SetHideSelection(bool value);

    // Runs after gathered lines were added.
    std::function<void()> OnFlushed;

    // Adds the gathered lines now.
    void Flush();
    int PendingCount() const { return FPending.size(); }

    // How long appends are gathered before they are shown.
    static constexpr int kFlushIntervalMs = 50;

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    struct Pending {
        QString Text;
        QColor Color;
    };
    void ApplySelectionPalette();
    void FlushIfShown();

    int FMaxLines;
    QColor FTextColor;
    QVector<Pending> FPending;
    QTimer FFlushTimer;
    bool FHideSelection = true;
    bool FEmpty = true;
};

} // namespace blx
