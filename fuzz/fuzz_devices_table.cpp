// The devices table as stored in Config.ini ("MFCs"). The input is read
// twice: as the stored text itself (the hex reader), and hex-encoded, so
// that its bytes reach the table parser as UTF-16LE lines. A decoded table
// keeps its size limits and comes back unchanged through the stored form,
// except for the cells the stored form cannot tell apart (a CR together with
// character 1 or 8, which stand for NUL and LF in such a cell).

#include "FuzzSupport.h"

#include "domain/config/ConfigCodecs.h"

using namespace blx;

namespace {

bool Ambiguous(const QString& cell) {
    return cell.contains(QLatin1Char('\r')) && (cell.contains(QChar(1)) || cell.contains(QChar(8)));
}

void Check(const TDevicesTable& t) {
    FUZZ_CHECK(t.ColCount >= 0 && t.ColCount <= TDevicesTable::kMaxCols);
    FUZZ_CHECK(t.RowCount >= 0 && t.RowCount <= TDevicesTable::kMaxRows);
    FUZZ_CHECK(t.ColWidths.size() == t.ColCount);
    FUZZ_CHECK(t.Cells.size() == qsizetype(t.ColCount) * t.RowCount);
    // The round trip of a table near the size limits costs tens of
    // thousands of cells each time and finds nothing a smaller one does not.
    if (t.Cells.size() > 4096)
        return;
    const QString stored = EncodeDevicesTable(t);
    for (QChar c : stored)
        FUZZ_CHECK((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                   (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
    const TDevicesTable back = DecodeDevicesTable(stored);
    if (t.ColCount == 0 && t.RowCount == 0) {
        FUZZ_CHECK(back.ColCount == 0 && back.RowCount == 0);
        return;
    }
    FUZZ_CHECK(back.ColCount == t.ColCount && back.RowCount == t.RowCount);
    FUZZ_CHECK(back.ColWidths == t.ColWidths);
    for (qsizetype i = 0; i < t.Cells.size(); ++i)
        FUZZ_CHECK(back.Cells[i] == t.Cells[i] || Ambiguous(t.Cells[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Check(DecodeDevicesTable(QString::fromLatin1(bytes)));
    Check(DecodeDevicesTable(QString::fromLatin1(bytes.toHex())));
    return 0;
}
