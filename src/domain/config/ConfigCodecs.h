#pragma once
// Text forms of the values kept in Config.ini:
//  - the devices table ("Devices"/"MFCs"): a small table of cell texts stored
//    as the upper-case hex of UTF-16LE lines ending in CR LF: "cols,rows",
//    then "cw col,width" per column, then "col,row,text" per non-empty cell;
//  - delimited lists ("Dilution_SPs", "Flow_SPs" with ",", "Channels" with
//    "|"), with double quotes around items that need them;
//  - the lookup of a channel number in a bed's channel list.

#include <QString>
#include <QStringList>
#include <QVector>

namespace blx {

// Cell texts of a table, with its column widths. Row 0 and column 0 are
// ordinary cells here; the table has no notion of fixed cells.
struct TDevicesTable {
    // A stored table claiming more is cut to these sizes; cells beyond them
    // are dropped. The devices table is 4 x 13.
    static constexpr int kMaxCols = 64;
    static constexpr int kMaxRows = 1024;
    static constexpr int kDefaultColWidth = 64;

    int ColCount = 0;
    int RowCount = 0;
    QVector<int> ColWidths; // ColCount entries
    QVector<QString> Cells; // row by row, ColCount * RowCount entries

    TDevicesTable() = default;
    TDevicesTable(int cols, int rows) { Resize(cols, rows); }
    // Keeps the cells that remain inside; clamps to 0..kMax*.
    void Resize(int cols, int rows);
    // Empty outside the table.
    QString Cell(int col, int row) const;
    // Ignored outside the table.
    void SetCell(int col, int row, const QString& text);
    bool operator==(const TDevicesTable&) const = default;
};

// The table of 4 x 13 that the connection dialog shows when nothing is
// stored: headers in row 0, and for bed b (row b) "Y", b, 100 + b, 200 + b.
TDevicesTable DefaultDevicesTable(const QVector<int>& colWidths = {});

// The stored form (hex digits, no separators). A cell text holding a CR is
// stored with every CR as character 9, LF as 8 and NUL as 1.
QString EncodeDevicesTable(const TDevicesTable& table);

// Reads the stored form back. Never throws, whatever the input:
//  - hex is read pair by pair up to the first pair that is not hex (an odd
//    last digit is ignored); a last odd byte is ignored;
//  - the first line sets the size ("cols,rows"); a first line that is not
//    two non-negative integers gives an empty table; sizes above kMaxCols /
//    kMaxRows are cut to them, so a table claiming a huge size costs no more
//    than the largest allowed one;
//  - "cw col,width" lines set widths; other lines are "col,row,text"; a
//    line with an empty (or non-numeric) column or row part ends the reading;
//    cells outside the table are dropped;
//  - a text holding character 9 gets CR, LF and NUL back for 9, 8 and 1.
// An empty input gives an empty table (0 x 0).
TDevicesTable DecodeDevicesTable(const QString& hex);

// Items joined by the delimiter. An item holding a character up to and
// including the space, a double quote or the delimiter is enclosed in double
// quotes with inner quotes doubled; an empty item is written as nothing,
// except that a list of one empty item is written as "". With "|", "1,2"
// needs no quotes; with ",", "1,2" does.
QString EncodeDelimitedText(const QStringList& items, QChar delimiter);

// Splits text written by EncodeDelimitedText (or by hand): blanks and
// control characters before an item are skipped; a double-quoted item runs
// to its closing quote (a doubled quote inside stands for one); an unquoted
// item ends at the delimiter, a blank or a control character; a delimiter at
// the very end adds an empty item; a NUL ends the text. At most maxItems
// items are returned, so a hostile list costs bounded memory; a caller that
// must refuse long lists checks for more items than it takes.
QStringList DecodeDelimitedText(const QString& text, QChar delimiter, int maxItems = 4096);

inline QString EncodeCommaList(const QStringList& items) {
    return EncodeDelimitedText(items, QLatin1Char(','));
}
inline QStringList DecodeCommaList(const QString& text) {
    return DecodeDelimitedText(text, QLatin1Char(','));
}
inline QString EncodeBarList(const QStringList& items) {
    return EncodeDelimitedText(items, QLatin1Char('|'));
}
inline QStringList DecodeBarList(const QString& text) {
    return DecodeDelimitedText(text, QLatin1Char('|'));
}

// Whether a bed's channel list names the channel: the list is split at
// commas and blanks (double quotes group an item) and the items compared
// with the channel's text ignoring case.
bool FindChannelInList(const QString& listText, const QString& channelText);
// The channel as decimal text (no leading zeros, "-" for negatives).
bool FindChannelInList(const QString& listText, int channel);

} // namespace blx
