#pragma once
// The CSV forms of the run records, shared by blendex-records and the
// window's export so that both write the same text: one header line, a dot
// as decimal separator whatever the locale, times as ISO 8601 local time
// with the offset.

#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

namespace blx {

class TRecordReader;

// Takes the next piece of text; false when it could not be written.
using TCsvWrite = std::function<bool(const char* data, std::size_t size)>;
// Told now and then how far the export is (the time of the row reached,
// seconds since 1970); false stops it.
using TCsvProgress = std::function<bool(qint64 reached)>;

// Damaged: the store has a damaged page; the output holds every row that
// could be read, and the error says what happened.
enum class TCsvResult { Done, Failed, Cancelled, Damaged };

// Windows whose start lies in [fromS, toS), of the beds given (all when
// empty).
TCsvResult WriteSamplesCsv(TRecordReader& reader, qint64 fromS, qint64 toS,
                           const std::vector<int>& beds, const TCsvWrite& write,
                           const TCsvProgress& progress, QString* error);
// Events with fromMs <= time < toMs.
TCsvResult WriteEventsCsv(TRecordReader& reader, qint64 fromMs, qint64 toMs, const TCsvWrite& write,
                          const TCsvProgress& progress, QString* error);
TCsvResult WriteHealthCsv(TRecordReader& reader, const TCsvWrite& write, QString* error);

// "2026-12-16T10:15:30+01:00" for seconds since 1970.
QString LocalTimeText(qint64 seconds);

} // namespace blx
