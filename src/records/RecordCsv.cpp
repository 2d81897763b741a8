/*
 * Turns what a TRecordReader delivers into CSV text, as a table of samples, of events or of health
 * counters, and hands it to the caller's write function in large pieces. Each writer puts its
 * header row into a TOut and gives Run a walk that formats rows straight into that buffer. A
 * failed write is only remembered there; the sample and event walks look for it every
 * kProgressRows rows and leave by throwing TStop. Run maps the outcome to a TCsvResult and does
 * the last flush, without which the tail of the output would be lost.
 */
#include "records/RecordCsv.h"

#include "domain/records/RecordTypes.h"
#include "records/RecordReader.h"
#include "records/StoreFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace blx {

namespace {

// Rows between two looks at the progress callback.
constexpr int kProgressRows = 4096;

// Thrown out of a reader's row callback to end a walk early; the reader's
// queries are released as the stack unwinds.
struct TStop {};

// Output gathered in a buffer and written in large pieces.
class TOut {
public:
    // Reserves twice the flush threshold, so a short piece that crosses 64 KiB does not make the
    // buffer grow.
    explicit TOut(const TCsvWrite& write) : FWrite(write) { FBuf.reserve(1 << 17); }
    void Put(const char* s, std::size_t n) {
        FBuf.append(s, n);
        if (FBuf.size() >= (1 << 16))
            Flush();
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    // Skips the threshold test; the next string or number put makes it.
    void Put(char c) { FBuf.push_back(c); }
    void Put(const QString& s) {
        const QByteArray u = s.toUtf8();
        Put(u.constData(), static_cast<std::size_t>(u.size()));
    }
    void Int(long long v) {
        // A 64-bit value needs at most 20 characters with its sign. to_chars writes no terminator,
        // so the length comes from r.ptr.
        char b[24];
        const auto r = std::to_chars(b, b + sizeof b, v);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    void Fixed(double v, int decimals) {
        char b[64];
        // to_chars ignores the locale, so the decimal sign is a point and cannot be mistaken for a
        // column separator.
        const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    // The shortest text that reads back as the same single.
    void Shortest(float v) {
        char b[64];
        const auto r = std::to_chars(b, b + sizeof b, v);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    // A text field: quoted when it holds a comma, a quote or a line break.
    // Text that a spreadsheet would take for a formula (it begins with =,
    // +, -, @, a tab or a carriage return) gets a leading ' that keeps it
    // text; numbers never come this way.
    void Field(const QString& text) {
        QString s = text;
        // The apostrophe goes in before the quoting test, so it ends up inside the quotes: =1,2
        // becomes "'=1,2".
        if (!s.isEmpty() && QStringView(u"=+-@\t\r").contains(s.front()))
            s.prepend(QLatin1Char('\''));
        if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) &&
            !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r'))) {
            Put(s);
            return;
        }
        QString q = s;
        // Inner quotes are doubled before the outer pair is added: a"b becomes "a""b".
        q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        Put('"');
        Put(q);
        Put('"');
    }
    // Failure is sticky: after one refused write FWrite is not called again. The buffer is cleared
    // even then, so rows formatted before the walk notices do not pile up in memory.
    bool Flush() {
        if (!FBuf.empty() && !FFailed && !FWrite(FBuf.data(), FBuf.size()))
            FFailed = true;
        FBuf.clear();
        return !FFailed;
    }
    bool Failed() const { return FFailed; }

private:
    // A reference, so the caller's function must outlive this object.
    const TCsvWrite& FWrite;
    std::string FBuf;
    bool FFailed = false;
};

// "2026-12-16T10:15:30+01:00", made once per second met.
class TTimeText {
public:
    void Put(TOut& out, qint64 seconds) {
        Make(seconds);
        out.Put(FText, static_cast<std::size_t>(FLen));
    }
    QString Text(qint64 seconds) {
        Make(seconds);
        return QString::fromLatin1(FText, FLen);
    }

private:
    void Make(qint64 seconds) {
        // Rows of the same second reuse FText and skip the time zone conversion.
        if (seconds != FLast) {
            FLast = seconds;
            const std::time_t t = static_cast<std::time_t>(seconds);
            std::tm lt{};
            localtime_r(&t, &lt);
            const long off = lt.tm_gmtoff;
            // The sign is printed separately because integer division would lose it for offsets
            // under an hour. An offset of -12600 gives a = 12600, hence 3 hours and 1800 / 60 = 30
            // minutes: "-03:30".
            const long a = off < 0 ? -off : off;
            FLen =
                std::snprintf(FText, sizeof FText, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                              lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                              lt.tm_sec, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        }
    }

    qint64 FLast = std::numeric_limits<qint64>::min();
    char FText[48] = {};
    int FLen = 0;
};

// Decimals that show a flow to about a register step (capacity / 32000).
int FlowDecimals(double capacity) {
    // Written as a negated comparison so that NaN is caught as well as zero and negative values.
    if (!(capacity > 0.0) || !std::isfinite(capacity))
        return 0;
    // Capacity 500 gives 32000 / 500 = 64, whose log10 is about 1.81, so 2 decimals. Capacity
    // 50000 gives a negative logarithm and 0 decimals; 0.01 would give 7 and is held at 6.
    return std::clamp(static_cast<int>(std::ceil(std::log10(32000.0 / capacity))), 0, 6);
}

// Runs a reader's walk, turning an early stop and a failed write into the
// result.
template <typename Walk>
TCsvResult Run(TRecordReader& reader, TOut& out, bool& cancelled, QString* error, Walk walk) {
    bool ok = false;
    try {
        ok = walk();
    } catch (const TStop&) {
        // Both reasons to stop arrive as the same exception; the flag, set before the throw, tells
        // them apart. The rows still buffered are not written in either case.
        if (cancelled)
            return TCsvResult::Cancelled;
        *error = QStringLiteral("cannot write the output");
        return TCsvResult::Failed;
    }
    if (!ok)
        return TCsvResult::Failed;
    // Also reports a write that failed earlier, which matters for outputs too short to have
    // reached a check inside the walk.
    if (!out.Flush()) {
        *error = QStringLiteral("cannot write the output");
        return TCsvResult::Failed;
    }
    // Looked at last, so Damaged means that every row the walk produced was still written.
    if (!reader.Damage().isEmpty()) {
        *error = reader.Damage();
        return TCsvResult::Damaged;
    }
    return TCsvResult::Done;
}

} // namespace

QString LocalTimeText(qint64 seconds) {
    TTimeText t;
    return t.Text(seconds);
}

TCsvResult WriteSamplesCsv(TRecordReader& reader, qint64 fromS, qint64 toS,
                           const std::vector<int>& beds, const TCsvWrite& write,
                           const TCsvProgress& progress, QString* error) {
    TOut out(write);
    TTimeText time;
    bool cancelled = false;
    int rows = 0;
    out.Put("time,bed,part,address,mean,min,max,readings,set_point,capacity,unit\n");
    return Run(reader, out, cancelled, error, [&] {
        return reader.Samples(
            fromS, toS, beds,
            [&](const TRecordSample& s) {
                // The first look comes at row 4096, before that row is formatted; a shorter output
                // never calls progress.
                if (++rows % kProgressRows == 0) {
                    if (progress && !progress(s.Time)) {
                        cancelled = true;
                        throw TStop{};
                    }
                    if (out.Failed())
                        throw TStop{};
                }
                const TRecordSeries& r = *s.Series;
                // Mean, minimum and maximum share the precision of their own series, so it can
                // change from row to row.
                const int decimals = FlowDecimals(r.Capacity);
                time.Put(out, s.Time);
                out.Put(',');
                out.Int(store::BedOfSlot(s.Slot));
                out.Put(',');
                out.Put(store::PartName(store::PartOfSlot(s.Slot)));
                out.Put(',');
                out.Int(r.Address);
                out.Put(',');
                // The mean is stored multiplied by kMeanScale, unlike the raw minimum and maximum.
                // Dividing by a double keeps its fraction.
                out.Fixed(store::Flow(s.MeanCenti / double(store::kMeanScale), r.Capacity),
                          decimals);
                out.Put(',');
                out.Fixed(store::Flow(s.RawMin, r.Capacity), decimals);
                out.Put(',');
                out.Fixed(store::Flow(s.RawMax, r.Capacity), decimals);
                out.Put(',');
                out.Int(s.Readings);
                out.Put(',');
                // A missing set point leaves the field empty, distinct from a real 0; the comma
                // still follows, so later columns stay in place.
                if (r.SetPoint)
                    out.Shortest(static_cast<float>(*r.SetPoint));
                out.Put(',');
                // As a single, 0.1 prints as 0.1; the same single widened to double would print as
                // 0.10000000149011612.
                out.Shortest(static_cast<float>(r.Capacity));
                out.Put(',');
                if (r.Unit >= 0)
                    out.Int(r.Unit);
                out.Put('\n');
            },
            error);
    });
}

TCsvResult WriteEventsCsv(TRecordReader& reader, qint64 fromMs, qint64 toMs, const TCsvWrite& write,
                          const TCsvProgress& progress, QString* error) {
    TOut out(write);
    TTimeText time;
    bool cancelled = false;
    int rows = 0;
    out.Put("time,kind,bed,part,address,detail\n");
    return Run(reader, out, cancelled, error, [&] {
        return reader.Events(
            fromMs, toMs,
            [&](const TRecordEvent& e) {
                // Rounds down for times before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, where
                // plain division would give 0.
                const qint64 seconds = e.TimeMs >= 0 ? e.TimeMs / 1000 : (e.TimeMs - 999) / 1000;
                if (++rows % kProgressRows == 0) {
                    if (progress && !progress(seconds)) {
                        cancelled = true;
                        throw TStop{};
                    }
                    if (out.Failed())
                        throw TStop{};
                }
                time.Put(out, seconds);
                out.Put(',');
                out.Put(EventKindName(e.Kind));
                out.Put(',');
                // Bed 0 counts as absent, whereas part and address are absent only when negative.
                if (e.Bed > 0)
                    out.Int(e.Bed);
                out.Put(',');
                if (e.Part >= 0)
                    out.Put(store::PartName(e.Part));
                out.Put(',');
                if (e.Address >= 0)
                    out.Int(e.Address);
                out.Put(',');
                out.Field(e.Detail);
                out.Put('\n');
            },
            error);
    });
}

TCsvResult WriteHealthCsv(TRecordReader& reader, const TCsvWrite& write, QString* error) {
    TOut out(write);
    TTimeText time;
    // Stays false, as this walk has no progress callback; Run needs it all the same.
    bool cancelled = false;
    out.Put("bed,part,address,ok,no_reply,bad_crc,exception,other,retries,last_ms,mean_ms,"
            "last_error\n");
    return Run(reader, out, cancelled, error, [&] {
        // The rows are collected first and formatted afterwards, so a failed read leaves only the
        // header in the buffer, and Run returns without flushing it.
        std::vector<TRecordHealth> rows;
        if (!reader.Health(rows, error))
            return false;
        for (const TRecordHealth& h : rows) {
            out.Int(h.Bed);
            out.Put(',');
            out.Put(store::PartName(h.Part));
            // The order must match the header row. The cast gives the braced list a single element
            // type, which the loop needs to deduce it.
            for (long long v : {static_cast<long long>(h.Address), h.Ok, h.NoReply, h.BadCrc,
                                h.Exception, h.Other, h.Retries}) {
                out.Put(',');
                out.Int(v);
            }
            out.Put(',');
            // Microseconds become milliseconds with one decimal: 12345 is written as 12.3.
            out.Fixed(h.LastMicros / 1000.0, 1);
            out.Put(',');
            out.Fixed(h.MeanMicros / 1000.0, 1);
            // Without an error the last field stays empty; an error whose time is not positive is
            // written without a time.
            out.Put(',');
            // The last error with its time: "2026-12-16T10:15:30+01:00 no reply".
            if (!h.LastError.isEmpty())
                out.Field(h.LastErrorMs > 0
                              ? time.Text(h.LastErrorMs / 1000) + QLatin1Char(' ') + h.LastError
                              : h.LastError);
            out.Put('\n');
        }
        return true;
    });
}

} // namespace blx
