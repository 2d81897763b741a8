/*
 * Turns the devices table and delimited lists into single-line text for a settings value, and
 * reads that text back. A table goes through three layers: cells are escaped, laid out as CR LF
 * lines, then written as UTF-16LE hex; decoding undoes these in reverse order and rebuilds the
 * table through Resize and SetCell, whose bounds checks absorb bad positions. The list pair shares
 * one quoting rule, and the channel lookup is built on the list decoder. Bad input is not
 * reported: a decoder returns what it had read up to that point, or an empty table when the size
 * line is unusable.
 */
#include "domain/config/ConfigCodecs.h"

#include "platform/core/SysUtils.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>

namespace blx {

// ---------------------------------------------------------------- table

void TDevicesTable::Resize(int cols, int rows) {
    cols = std::clamp(cols, 0, kMaxCols);
    rows = std::clamp(rows, 0, kMaxRows);
    // Cells are copied one by one into a new vector because the index depends on the column count:
    // going from 4 to 5 columns moves cell (0,1) from index 4 to 5. ColCount and RowCount must
    // keep their old values until the copy is done, since they locate the source cells.
    QVector<QString> cells(qsizetype(cols) * rows);
    for (int r = 0; r < std::min(rows, RowCount); ++r)
        for (int c = 0; c < std::min(cols, ColCount); ++c)
            cells[qsizetype(r) * cols + c] = Cells[qsizetype(r) * ColCount + c];
    Cells = std::move(cells);
    // Existing widths are kept; only added columns get the default.
    ColWidths.resize(cols, kDefaultColWidth);
    ColCount = cols;
    RowCount = rows;
}

QString TDevicesTable::Cell(int col, int row) const {
    // The column needs its own check: in a table of 4 columns, column 5 of row 0 would otherwise
    // read index 5, which is column 1 of row 1.
    if (col < 0 || row < 0 || col >= ColCount || row >= RowCount)
        return QString();
    return Cells[qsizetype(row) * ColCount + col];
}

// DecodeDevicesTable relies on the silent return to drop cells that fall outside a size Resize has
// cut.
void TDevicesTable::SetCell(int col, int row, const QString& text) {
    if (col < 0 || row < 0 || col >= ColCount || row >= RowCount)
        return;
    Cells[qsizetype(row) * ColCount + col] = text;
}

TDevicesTable DefaultDevicesTable(const QVector<int>& colWidths) {
    TDevicesTable t(4, 13);
    // Columns without a given width keep the default of Resize, and widths beyond the fourth are
    // ignored.
    for (int c = 0; c < 4 && c < colWidths.size(); ++c)
        t.ColWidths[c] = colWidths[c];
    t.SetCell(1, 0, QStringLiteral("Bed"));
    t.SetCell(2, 0, QStringLiteral("Dilution MFC Adrs"));
    t.SetCell(3, 0, QStringLiteral("Flow MFC Adrs"));
    // Bed 3, for example, gets the row "Y", "3", "103", "203".
    for (int b = 1; b <= 12; ++b) {
        t.SetCell(0, b, QStringLiteral("Y"));
        t.SetCell(1, b, QString::number(b));
        t.SetCell(2, b, QString::number(100 + b));
        t.SetCell(3, b, QString::number(200 + b));
    }
    return t;
}

namespace {

const QChar kCrSub(9), kLfSub(8), kNulSub(1);

// A CR LF inside a cell would look like the end of its line to the decoder, so "a", CR, LF, "b" is
// stored as "a", 9, 8, "b". Text without a CR can stay as it is, because an LF alone does not end
// a line.
QString EscapeCellText(const QString& text) {
    if (!text.contains(QLatin1Char('\r')))
        return text;
    QString out = text;
    for (QChar& ch : out) {
        if (ch == QLatin1Char('\r'))
            ch = kCrSub;
        else if (ch == QLatin1Char('\n'))
            ch = kLfSub;
        else if (ch.unicode() == 0)
            ch = kNulSub;
    }
    return out;
}

QString UnescapeCellText(QStringView text) {
    QString out = text.toString();
    // Character 9 marks an escaped text; without it, characters 8 and 1 are left as they are.
    if (!out.contains(kCrSub))
        return out;
    for (QChar& ch : out) {
        if (ch == kCrSub)
            ch = QLatin1Char('\r');
        else if (ch == kLfSub)
            ch = QLatin1Char('\n');
        else if (ch == kNulSub)
            ch = QChar(0);
    }
    return out;
}

// A non-negative decimal that fits an int, else -1.
int ParseIndex(QStringView s) {
    s = s.trimmed();
    if (s.isEmpty())
        return -1;
    bool ok = false;
    const int v = s.toInt(&ok);
    return ok && v >= 0 ? v : -1;
}

} // namespace

QString EncodeDevicesTable(const TDevicesTable& t) {
    QString text;
    text += QStringLiteral("%1,%2\r\n").arg(t.ColCount).arg(t.RowCount);
    for (int c = 0; c < t.ColCount; ++c)
        text +=
            QStringLiteral("cw %1,%2\r\n").arg(c).arg(c < t.ColWidths.size() ? t.ColWidths[c] : 0);
    for (int r = 0; r < t.RowCount; ++r)
        for (int c = 0; c < t.ColCount; ++c) {
            // The cell text is appended after the arg calls, so a "%1" typed in a cell is not
            // taken for a placeholder.
            const QString cell = t.Cell(c, r);
            if (!cell.isEmpty())
                text += QStringLiteral("%1,%2,").arg(c).arg(r) + EscapeCellText(cell) +
                        QStringLiteral("\r\n");
        }
    // Each UTF-16 unit becomes four hex digits, low byte first: "4," is stored as 34002C00.
    const QByteArray bytes = QStringEncoder(QStringEncoder::Utf16LE)(text);
    return QString::fromLatin1(bytes.toHex().toUpper());
}

TDevicesTable DecodeDevicesTable(const QString& hex) {
    TDevicesTable t;
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigitValue(hex[i].unicode()), lo = HexDigitValue(hex[i + 1].unicode());
        if (hi < 0 || lo < 0)
            break;
        bytes.append(char(hi * 16 + lo));
    }
    if (bytes.size() % 2)
        bytes.chop(1);
    const QString text = QStringDecoder(QStringDecoder::Utf16LE)(bytes);
    const QStringView all(text);
    const QLatin1StringView eol("\r\n");

    qsizetype pos = 0;
    bool first = true;
    while (pos < all.size()) {
        qsizetype end = all.indexOf(eol, pos);
        // A last line without CR LF is still read, up to the end of the text.
        const qsizetype next = end < 0 ? all.size() : end + 2;
        if (end < 0)
            end = all.size();
        const QStringView line = all.mid(pos, end - pos);
        pos = next;
        if (first) {
            first = false;
            const qsizetype comma = line.indexOf(QLatin1Char(','));
            const int cols = comma < 0 ? -1 : ParseIndex(line.left(comma));
            const int rows = comma < 0 ? -1 : ParseIndex(line.mid(comma + 1));
            if (cols < 0 || rows < 0)
                return TDevicesTable();
            // The size must be set before any other line is handled, since widths and cells are
            // checked against it.
            t.Resize(cols, rows);
            continue;
        }
        if (line.startsWith(QLatin1String("cw"))) {
            const QStringView rest = line.mid(2);
            const qsizetype comma = rest.indexOf(QLatin1Char(','));
            const int col = comma < 0 ? -1 : ParseIndex(rest.left(comma));
            const int width = comma < 0 ? -1 : ParseIndex(rest.mid(comma + 1));
            // A bad width line is passed over and reading goes on, unlike a bad cell line, which
            // ends it.
            if (col >= 0 && col < t.ColCount && width >= 0)
                t.ColWidths[col] = width;
            continue;
        }
        // Only the first two commas separate fields, so "1,3,a,b" puts "a,b" into column 1, row 3.
        const qsizetype c1 = line.indexOf(QLatin1Char(','));
        const qsizetype c2 = c1 < 0 ? -1 : line.indexOf(QLatin1Char(','), c1 + 1);
        if (c2 < 0)
            break;
        const int col = ParseIndex(line.left(c1));
        const int row = ParseIndex(line.mid(c1 + 1, c2 - c1 - 1));
        if (col < 0 || row < 0)
            break;
        t.SetCell(col, row, UnescapeCellText(line.mid(c2 + 1)));
    }
    return t;
}

// ---------------------------------------------------------------- lists

QString EncodeDelimitedText(const QStringList& items, QChar delimiter) {
    const QChar quote(QLatin1Char('"'));
    // Joined plainly, one empty item would give the same text as an empty list and would be lost
    // on reading.
    if (items.size() == 1 && items[0].isEmpty())
        return QStringLiteral("\"\"");
    QString out;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += delimiter;
        const QString& s = items[i];
        // These are the characters at which the decoder would end or skip an unquoted item. For
        // instance, a"b is written as "a""b".
        const bool needsQuotes = std::any_of(s.begin(), s.end(), [&](QChar c) {
            return c.unicode() <= ' ' || c == quote || c == delimiter;
        });
        if (needsQuotes) {
            QString doubled = s;
            doubled.replace(quote, QStringLiteral("\"\""));
            out += quote + doubled + quote;
        } else {
            out += s;
        }
    }
    return out;
}

QStringList DecodeDelimitedText(const QString& text, QChar delimiter, int maxItems) {
    const QChar quote(QLatin1Char('"'));
    QStringView s(text);
    const qsizetype nul = s.indexOf(QChar(0));
    if (nul >= 0)
        s = s.left(nul);
    const qsizetype n = s.size();
    auto isSkippable = [](QChar c) { return c.unicode() >= 1 && c.unicode() <= ' '; };

    QStringList items;
    qsizetype p = 0;
    while (p < n && isSkippable(s[p]))
        ++p;
    while (p < n && items.size() < maxItems) {
        QString item;
        if (s[p] == quote) {
            ++p;
            // If the closing quote is missing, the item runs to the end of the text and is still
            // kept.
            while (p < n) {
                if (s[p] == quote) {
                    if (p + 1 < n && s[p + 1] == quote) {
                        item += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += s[p++];
            }
        } else {
            const qsizetype start = p;
            while (p < n && s[p].unicode() > ' ' && s[p] != delimiter)
                ++p;
            item = s.mid(start, p - start).toString();
        }
        items.append(item);
        // No delimiter is required between items: with ",", the text 1 2,3 gives three items, as a
        // blank also ends an unquoted one.
        while (p < n && isSkippable(s[p]))
            ++p;
        if (p < n && s[p] == delimiter) {
            // The outer loop stops at the end of the text, so the empty item after a final
            // delimiter has to be added here: "a," gives "a" and "". The limit is checked again
            // because an item was just appended.
            if (p + 1 == n && items.size() < maxItems)
                items.append(QString());
            // Only one delimiter is stepped over, so in "1,,2" the next pass starts on the second
            // comma and yields the empty middle item.
            do
                ++p;
            while (p < n && isSkippable(s[p]));
        }
    }
    return items;
}

bool FindChannelInList(const QString& listText, const QString& channelText) {
    const QStringList items = DecodeDelimitedText(listText, QLatin1Char(','));
    // Whole items are compared as text, not as numbers: channel 1 matches neither "12" nor "01".
    return std::any_of(items.begin(), items.end(), [&](const QString& item) {
        return item.compare(channelText, Qt::CaseInsensitive) == 0;
    });
}

bool FindChannelInList(const QString& listText, int channel) {
    return FindChannelInList(listText, QString::number(channel));
}

} // namespace blx
