// Stored forms of Config.ini values: the devices table hex, the comma and
// bar lists, and the channel lookup in a bed's channel list.

#include "domain/config/ConfigCodecs.h"
#include "support/TestEnv.h"
#include "ui/ModbusConnectionEditor.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QTest>

using namespace blx;

// Checks the stored forms in both directions: a value is encoded and compared with a literal, and
// the literal is decoded and compared with the value, so an error shared by encoder and decoder
// still shows. A slot ending in _data fills the rows, and Qt Test runs the slot of the same name
// once for each row. Rows for damaged input go to the decoder alone. FEnv is a member, so it
// exists before the first slot runs and until the last is done.
class TstConfigCodecs : public QObject {
    Q_OBJECT
    test::TestEnv FEnv;

private slots:
    // The exact bytes another installation writes and reads: UTF-16LE
    // lines with CR LF, upper-case hex.
    void devicesTableWireForm() {
        // The smallest table gives one line of each kind: the size, one column width and one cell.
        // A character takes two bytes, low byte first, so "1" is 3100 and "," is 2C00; the size
        // line with its CR LF is five characters, ten bytes and twenty hex digits.
        TDevicesTable t(1, 1);
        t.ColWidths[0] = 5;
        t.SetCell(0, 0, "Y");
        const QString expected = "31002C0031000D000A00"             // "1,1"
                                 "63007700200030002C0035000D000A00" // "cw 0,5"
                                 "30002C0030002C0059000D000A00";    // "0,0,Y"
        QCOMPARE(EncodeDevicesTable(t), expected);
        QCOMPARE(DecodeDevicesTable(expected), t);
        // Reading takes lower-case digits as well. The hostile rows below rely on this, because
        // toHex gives lower case.
        QCOMPARE(DecodeDevicesTable(expected.toLower()), t);
    }

    void devicesTableRoundTrip() {
        // The four numbers are the column widths. The table comes out as 4 columns by 13 rows,
        // with row 0 for the headings. Bed b has 100 + b in column 2 and 200 + b in column 3,
        // hence 112 in row 12 and 201 in row 1.
        TDevicesTable t = DefaultDevicesTable({20, 40, 110, 100});
        t.SetCell(0, 3, "N");
        t.SetCell(2, 5, "");
        t.SetCell(3, 12, QString::fromUtf8("\u00e9t\u00e9 \u20ac"));
        const TDevicesTable back = DecodeDevicesTable(EncodeDevicesTable(t));
        QCOMPARE(back, t);
        QCOMPARE(back.ColCount, 4);
        QCOMPARE(back.RowCount, 13);
        QCOMPARE(back.ColWidths, QVector<int>({20, 40, 110, 100}));
        QCOMPARE(back.Cell(0, 3), QStringLiteral("N"));
        QCOMPARE(back.Cell(2, 12), QStringLiteral("112"));
        QCOMPARE(back.Cell(3, 1), QStringLiteral("201"));
    }

    // A text with a CR keeps its line breaks (and NULs) through the
    // substitution; without a CR a text is stored as it is.
    void devicesTableLineBreakSubstitution() {
        TDevicesTable t(2, 2);
        // The NUL is added as a QChar because a literal would end at it. On writing, CR becomes
        // TAB, LF becomes BS and NUL becomes SOH, so a raw CR LF stays the mark of a line's end
        // and the reader can turn the three back.
        const QString withCr = QString("a\r\nb") + QChar(0) + "c";
        t.SetCell(1, 1, withCr);
        t.SetCell(0, 1, "x\ny");
        const QString hex = EncodeDevicesTable(t);
        // "1,1," a TAB BS b SOH c, CR LF
        QVERIFY(hex.contains("31002C0031002C006100090008006200010063000D000A00"));
        QVERIFY(!hex.contains("0D000A0062")); // no raw CR LF inside the cell's line
        const TDevicesTable back = DecodeDevicesTable(hex);
        QCOMPARE(back.Cell(1, 1), withCr);
        QCOMPARE(back.Cell(0, 1), QStringLiteral("x\ny"));
    }

    // The last column is the cell at column 1, row 1. Where a good line follows the damaged part,
    // "x" means that it was still read and an empty text that it was not.
    void devicesTableHostile_data() {
        QTest::addColumn<QString>("text");   // decoded text, hex-encoded below unless raw
        QTest::addColumn<QString>("rawHex"); // used as is when not empty
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("cell11");
        QTest::newRow("empty") << ""
                               << "" << 0 << 0 << "";
        // The size is cut to the limits instead of being refused, so a claim of two billion
        // columns and rows can't ask for that much memory, and the cell line is still used.
        QTest::newRow("huge size claimed")
            << "2000000000,2000000000\r\n1,1,x\r\n"
            << "" << TDevicesTable::kMaxCols << TDevicesTable::kMaxRows << "x";
        QTest::newRow("size not numeric") << "a,b\r\n1,1,x\r\n"
                                          << "" << 0 << 0 << "";
        QTest::newRow("negative size") << "-4,13\r\n1,1,x\r\n"
                                       << "" << 0 << 0 << "";
        QTest::newRow("no size line") << "\r\n1,1,x\r\n"
                                      << "" << 0 << 0 << "";
        // A cell line without a row number ends the reading: the size already read stays, the good
        // line behind it is lost.
        QTest::newRow("empty row part ends reading") << "4,13\r\n1,,y\r\n1,1,x\r\n"
                                                     << "" << 4 << 13 << "";
        QTest::newRow("cells outside dropped") << "2,2\r\n5,5,z\r\n1,1,x\r\n"
                                               << "" << 2 << 2 << "x";
        // An index too large for 32 bits counts as unreadable and ends the reading, unlike the 5,5
        // above, which is a proper index outside the table and costs just its own line.
        QTest::newRow("huge indices") << "2,2\r\n99999999999,1,z\r\n1,1,x\r\n"
                                      << "" << 2 << 2 << "";
        QTest::newRow("bad cw lines ignored") << "2,2\r\ncw 9,9\r\ncw x\r\ncw 1,-3\r\n1,1,x\r\n"
                                              << "" << 2 << 2 << "x";
        // Decoding keeps what came before the first character that isn't hex. That leaves "2,2",
        // CR LF and "1,1,x"; the last line has no CR LF and still counts.
        QTest::newRow("invalid hex stops") << ""
                                           << "32002C0032000D000A00"
                                              "31002C0031002C007800"
                                              "ZZ"
                                              "0D000A00"
                                           << 2 << 2 << "x";
        QTest::newRow("odd hex length") << ""
                                        << "32002C0032000D000A00"
                                           "31002C0031002C0078000"
                                        << 2 << 2 << "x";
        // The second line has eleven bytes: five characters and one byte left over, which can't
        // form a character and is dropped.
        QTest::newRow("odd byte count") << ""
                                        << "32002C0032000D000A00"
                                           "31002C0031002C00780000"
                                        << 2 << 2 << "x";
    }
    void devicesTableHostile() {
        QFETCH(QString, text);
        QFETCH(QString, rawHex);
        QFETCH(int, cols);
        QFETCH(int, rows);
        QFETCH(QString, cell11);
        const QString hex =
            rawHex.isEmpty()
                ? QString::fromLatin1(
                      QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2)
                          .toHex())
                : rawHex;
        const TDevicesTable t = DecodeDevicesTable(hex);
        QCOMPARE(t.ColCount, cols);
        QCOMPARE(t.RowCount, rows);
        QCOMPARE(t.Cells.size(), qsizetype(cols) * rows);
        QCOMPARE(t.Cell(1, 1), cell11);
    }

    void devicesTableRandomGarbage() {
        auto* rng = QRandomGenerator::global();
        const char digits[] = "0123456789ABCDEF";
        for (int round = 0; round < 200; ++round) {
            QString hex;
            const int len = rng->bounded(4000);
            // About one character in ten is drawn from the printable range 32 to 126, the others
            // are hex digits. The contents can't be predicted, so the result is held to the size
            // limits and a matching cell count.
            for (int i = 0; i < len; ++i)
                hex += QLatin1Char(rng->bounded(10) == 0 ? char(rng->bounded(32, 127))
                                                         : digits[rng->bounded(16)]);
            const TDevicesTable t = DecodeDevicesTable(hex);
            QVERIFY(t.ColCount <= TDevicesTable::kMaxCols && t.RowCount <= TDevicesTable::kMaxRows);
            QCOMPARE(t.Cells.size(), qsizetype(t.ColCount) * t.RowCount);
        }
    }

    // The dialog's table goes to the stored form and back through a grid;
    // check boxes travel as "Y"/"N", an emptied cell stays empty.
    void devicesTableThroughGrid() {
        TAdvStringGrid grid;
        grid.SetColCount(4);
        grid.SetRowCount(13);
        grid.SetFixedCols(2);
        const TDevicesTable defaults = DefaultDevicesTable({24, 40, 110, 100});
        LoadDevicesTableIntoGrid(defaults, grid);
        for (int b = 1; b <= 12; ++b)
            grid.AddCheckBox(0, b, true);
        grid.SetCheckBoxState(0, 3, false);
        grid.SetCells(2, 5, "");
        const QString stored = EncodeDevicesTable(DevicesTableFromGrid(grid));

        TAdvStringGrid other;
        other.SetColCount(4);
        other.SetRowCount(13);
        LoadDevicesTableIntoGrid(defaults, other);
        for (int b = 1; b <= 12; ++b)
            other.AddCheckBox(0, b, true);
        // The boxes are in place before this load, so the stored "N" for bed 3 has a box to
        // untick. The defaults loaded earlier make a cell that the load misses show up with its
        // old value.
        LoadDevicesTableIntoGrid(DecodeDevicesTable(stored), other);
        QVERIFY(!other.GetCheckBoxState(0, 3));
        QVERIFY(other.GetCheckBoxState(0, 4));
        QCOMPARE(other.Cells(2, 5), QString());
        QCOMPARE(other.Cells(2, 6), QStringLiteral("106"));
        QCOMPARE(other.Cells(3, 0), QStringLiteral("Flow MFC Adrs"));
        QCOMPARE(other.ColWidths(2), 110);
        // Nothing stored: the defaults stay.
        LoadDevicesTableIntoGrid(DecodeDevicesTable(""), other);
        QCOMPARE(other.Cells(2, 6), QStringLiteral("106"));
    }

    // An item is put in quotes when it holds a blank, a control character, a quote or the list's
    // own delimiter, and a quote inside is doubled. A comma in a bar list therefore stays bare:
    // "1,2|3|4".
    void encodeList_data() {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number and empty") << QStringList{"12.5", "", "3"} << ","
                                          << "12.5,,3";
        QTest::newRow("single space quoted") << QStringList{" ", "1"} << ","
                                             << "\" \",1";
        QTest::newRow("space inside") << QStringList{"a b"} << ","
                                      << "\"a b\"";
        QTest::newRow("quote doubled") << QStringList{"x\"y"} << ","
                                       << "\"x\"\"y\"";
        QTest::newRow("control char") << QStringList{"a\tb"} << ","
                                      << "\"a\tb\"";
        QTest::newRow("comma in comma list") << QStringList{"1,2"} << ","
                                             << "\"1,2\"";
        QTest::newRow("comma in bar list") << QStringList{"1,2", "3", "4"} << "|"
                                           << "1,2|3|4";
        QTest::newRow("bar in bar list") << QStringList{"a|b"} << "|"
                                         << "\"a|b\"";
        // A single empty item is written as two quotes, because an empty text already stands for a
        // list without items.
        QTest::newRow("one empty item") << QStringList{""} << ","
                                        << "\"\"";
        QTest::newRow("no items") << QStringList{} << ","
                                  << "";
        QTest::newRow("trailing empties") << QStringList{"1", "", ""} << "|"
                                          << "1||";
    }
    void encodeList() {
        QFETCH(QStringList, items);
        QFETCH(QString, delimiter);
        QFETCH(QString, expected);
        QCOMPARE(EncodeDelimitedText(items, delimiter[0]), expected);
        // Everything written reads back as the same items.
        QCOMPARE(DecodeDelimitedText(expected, delimiter[0]), items);
    }

    // Reading takes more forms than writing produces: blanks and control characters separate items
    // and are skipped around them, a closing quote ends an item without a delimiter, and a missing
    // closing quote lets the item run to the end of the text.
    void decodeList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("trailing delimiter") << "12.5,"
                                            << "," << QStringList{"12.5", ""};
        QTest::newRow("leading delimiter") << ",x"
                                           << "," << QStringList{"", "x"};
        QTest::newRow("blanks skipped") << "  a ,  b"
                                        << "," << QStringList{"a", "b"};
        QTest::newRow("blank separates") << "a b"
                                         << "," << QStringList{"a", "b"};
        QTest::newRow("control separates") << "a\tb\r\nc"
                                           << "," << QStringList{"a", "b", "c"};
        QTest::newRow("quoted keeps blanks") << "\" \", \"a,b\""
                                             << "," << QStringList{" ", "a,b"};
        QTest::newRow("unterminated quote") << "\"abc"
                                            << "," << QStringList{"abc"};
        QTest::newRow("text after closing quote") << "\"ab\"cd"
                                                  << "," << QStringList{"ab", "cd"};
        QTest::newRow("bar list") << "1,2|3|4"
                                  << "|" << QStringList{"1,2", "3", "4"};
        QTest::newRow("only blanks") << "   "
                                     << "," << QStringList{};
        QTest::newRow("NUL ends") << QString("a,b") + QChar(0) + ",c"
                                  << "," << QStringList{"a", "b"};
    }
    void decodeList() {
        QFETCH(QString, text);
        QFETCH(QString, delimiter);
        QFETCH(QStringList, expected);
        QCOMPARE(DecodeDelimitedText(text, delimiter[0]), expected);
    }

    // Saving 12.5 and an empty cell, loading (an empty item becomes a cell
    // holding one space) and saving again writes a quoted space.
    void setPointListCycle() {
        const QString first = EncodeCommaList({"12.5", ""});
        QCOMPARE(first, QStringLiteral("12.5,"));
        QStringList cells = DecodeCommaList(first);
        for (QString& c : cells)
            if (c.isEmpty())
                c = QStringLiteral(" ");
        QCOMPARE(cells, QStringList({"12.5", " "}));
        // Without its quotes the blank would be skipped on the next read and the cell would come
        // back empty. From here on, reading and writing leave the list as it is.
        QCOMPARE(EncodeCommaList(cells), QStringLiteral("12.5,\" \""));
        QCOMPARE(DecodeCommaList(EncodeCommaList(cells)), cells);
    }

    void hostileListBounded() {
        // Four MiB of commas stand for more than four million empty items. DecodeCommaList cuts
        // them to 4096, and DecodeDelimitedText takes a smaller limit as its third argument; what
        // lies beyond the limit is dropped.
        const QString commas(4 * 1024 * 1024, QLatin1Char(','));
        QCOMPARE(DecodeCommaList(commas).size(), 4096);
        QCOMPARE(DecodeDelimitedText(commas, QLatin1Char(','), 13).size(), 13);
    }

    // The list is split into items first, and whole items are compared as text without regard to
    // case. So "12,3" holds 12 and 3 but not 1, a quoted "5 6" is one item, and 05 isn't 5.
    void findChannel_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("found");
        QTest::newRow("12,3 has 3") << "12,3"
                                    << "3" << true;
        QTest::newRow("12,3 has 12") << "12,3"
                                     << "12" << true;
        QTest::newRow("12,3 lacks 30") << "12,3"
                                       << "30" << false;
        QTest::newRow("12,3 lacks 1") << "12,3"
                                      << "1" << false;
        QTest::newRow("blank separated") << "1 5"
                                         << "5" << true;
        QTest::newRow("quoted item") << "\"5\",6"
                                     << "5" << true;
        QTest::newRow("quoted group is one item") << "\"5 6\""
                                                  << "5" << false;
        QTest::newRow("empty list") << ""
                                    << "1" << false;
        QTest::newRow("case ignored") << "a,B"
                                      << "b" << true;
        QTest::newRow("leading zero is other text") << "05"
                                                    << "5" << false;
    }
    void findChannel() {
        QFETCH(QString, list);
        QFETCH(QString, channel);
        QFETCH(bool, found);
        QCOMPARE(FindChannelInList(list, channel), found);
    }

    void findChannelByNumber() {
        QVERIFY(FindChannelInList("1,5,64", 64));
        QVERIFY(!FindChannelInList("1,5,64", 6));
        QVERIFY(FindChannelInList("-1", -1));
        QVERIFY(!FindChannelInList("1", -1));
    }
};

int main(int argc, char** argv) {
    // The application object must exist before a slot creates the first widget, and t is declared
    // after it so that it is destroyed first. The exit code is 0 when the tests pass.
    QApplication app(argc, argv);
    TstConfigCodecs t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_configcodecs.moc"
