// blendex-records: the run records of Blendex as CSV for scripts and
// integrators. Reads the store (read-only, also while Blendex writes it)
// and prints samples, events or the MFCs' line statistics on standard
// output: one header line, a dot as decimal separator whatever the locale,
// times as ISO 8601 local time with the offset.

#include "domain/config/Config.h"
#include "domain/records/RecordTypes.h"
#include "platform/core/SysUtils.h"
#include "records/RecordReader.h"
#include "records/StoreFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

using namespace blx;

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char kUsageText[] =
    "usage: blendex-records [--db PATH] samples [--from T] [--to T] [--bed N]...\n"
    "       blendex-records [--db PATH] events [--from T] [--to T]\n"
    "       blendex-records [--db PATH] health\n"
    "  T: an ISO 8601 date (2026-12-16) or date and time (2026-12-16T10:15:30, with an\n"
    "     offset such as +01:00 or Z, else local time). A date alone is the start of that\n"
    "     day for --from and its end for --to.\n"
    "  --db: the store; without it the one named by Config.ini beside the program.\n";

// Output gathered in a buffer and written in large pieces.
class TOut {
public:
    TOut() { FBuf.reserve(1 << 17); }
    ~TOut() { Flush(); }
    void Put(const char* s, std::size_t n) {
        FBuf.append(s, n);
        if (FBuf.size() >= (1 << 16))
            Flush();
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    void Put(char c) { FBuf.push_back(c); }
    void Put(const QString& s) {
        const QByteArray u = s.toUtf8();
        Put(u.constData(), static_cast<std::size_t>(u.size()));
    }
    void Int(long long v) {
        char b[24];
        const auto r = std::to_chars(b, b + sizeof b, v);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    void Fixed(double v, int decimals) {
        char b[64];
        const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    // The shortest text that reads back as the same single.
    void Shortest(float v) {
        char b[64];
        const auto r = std::to_chars(b, b + sizeof b, v);
        Put(b, static_cast<std::size_t>(r.ptr - b));
    }
    // A CSV field: quoted when it holds a comma, a quote or a line break.
    void Field(const QString& s) {
        if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) &&
            !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r'))) {
            Put(s);
            return;
        }
        QString q = s;
        q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        Put('"');
        Put(q);
        Put('"');
    }
    bool Flush() {
        if (!FBuf.empty() && std::fwrite(FBuf.data(), 1, FBuf.size(), stdout) != FBuf.size())
            FFailed = true;
        FBuf.clear();
        return !FFailed && std::fflush(stdout) == 0;
    }

private:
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
        if (seconds != FLast) {
            FLast = seconds;
            const std::time_t t = static_cast<std::time_t>(seconds);
            std::tm lt{};
            localtime_r(&t, &lt);
            const long off = lt.tm_gmtoff;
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
    if (!(capacity > 0.0) || !std::isfinite(capacity))
        return 0;
    return std::clamp(static_cast<int>(std::ceil(std::log10(32000.0 / capacity))), 0, 6);
}

// A time argument in milliseconds since 1970. A date alone is the start of
// the day, or with `end` the start of the next (the whole day included).
std::optional<qint64> ParseTime(const QString& text, bool end) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid() && text.size() == 10)
        return (end ? date.addDays(1) : date).startOfDay().toMSecsSinceEpoch();
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    // --to names the last moment included: its whole second.
    return end ? (t.toMSecsSinceEpoch() / 1000 + 1) * 1000 : t.toMSecsSinceEpoch();
}

int Error(const QString& line, int status) {
    std::fprintf(stderr, "blendex-records: %s\n", qPrintable(line));
    return status;
}

QString DefaultStore() {
    const QString config =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Config.ini"));
    return RecordsStorePath(config, ReadConfigFile(config).Config.Records);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PinLocalTimeZone();
    QStringList args = app.arguments().mid(1);
    QString db, command;
    std::optional<qint64> from, to;
    std::vector<int> beds;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        if (a == QLatin1String("--db")) {
            const auto v = value();
            if (!v)
                return Error(QStringLiteral("--db needs a path"), kUsage);
            db = *v;
        } else if (a == QLatin1String("--from") || a == QLatin1String("--to")) {
            const auto v = value();
            const bool isTo = a == QLatin1String("--to");
            const std::optional<qint64> t = v ? ParseTime(*v, isTo) : std::nullopt;
            if (!t)
                return Error(QStringLiteral("%1 needs an ISO 8601 date or date and time, not '%2'")
                                 .arg(a, v.value_or(QString())),
                             kUsage);
            (isTo ? to : from) = t;
        } else if (a == QLatin1String("--bed")) {
            const auto v = value();
            bool ok = false;
            const int bed = v ? v->toInt(&ok) : 0;
            if (!ok || bed < 1 || bed > 12)
                return Error(QStringLiteral("--bed needs a bed from 1 to 12"), kUsage);
            beds.push_back(bed);
        } else if (command.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            command = a;
        } else {
            std::fputs(kUsageText, stderr);
            return kUsage;
        }
    }
    if (command != QLatin1String("samples") && command != QLatin1String("events") &&
        command != QLatin1String("health")) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if ((command == QLatin1String("health") && (from || to || !beds.empty())) ||
        (command == QLatin1String("events") && !beds.empty())) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (db.isEmpty())
        db = DefaultStore();

    TRecordReader reader;
    QString error;
    if (!reader.Open(db, &error))
        return Error(error, kUsage);

    const qint64 fromMs = from.value_or(std::numeric_limits<qint64>::min() / 2);
    const qint64 toMs = to.value_or(std::numeric_limits<qint64>::max() / 2);
    TOut out;
    TTimeText time;
    bool ok = false;
    if (command == QLatin1String("samples")) {
        out.Put("time,bed,part,address,mean,min,max,readings,set_point,capacity,unit\n");
        // Whole seconds: a window counts when its start lies in the range.
        const qint64 fromS = fromMs >= 0 ? (fromMs + 999) / 1000 : fromMs / 1000;
        const qint64 toS = toMs >= 0 ? (toMs + 999) / 1000 : toMs / 1000;
        ok = reader.Samples(
            fromS, toS, beds,
            [&](const TRecordSample& s) {
                const TRecordSeries& r = *s.Series;
                const int decimals = FlowDecimals(r.Capacity);
                time.Put(out, s.Time);
                out.Put(',');
                out.Int(store::BedOfSlot(s.Slot));
                out.Put(',');
                out.Put(store::PartName(store::PartOfSlot(s.Slot)));
                out.Put(',');
                out.Int(r.Address);
                out.Put(',');
                out.Fixed(store::Flow(s.MeanCenti / double(store::kMeanScale), r.Capacity),
                          decimals);
                out.Put(',');
                out.Fixed(store::Flow(s.RawMin, r.Capacity), decimals);
                out.Put(',');
                out.Fixed(store::Flow(s.RawMax, r.Capacity), decimals);
                out.Put(',');
                out.Int(s.Readings);
                out.Put(',');
                if (r.SetPoint)
                    out.Shortest(static_cast<float>(*r.SetPoint));
                out.Put(',');
                out.Shortest(static_cast<float>(r.Capacity));
                out.Put(',');
                if (r.Unit >= 0)
                    out.Int(r.Unit);
                out.Put('\n');
            },
            &error);
    } else if (command == QLatin1String("events")) {
        out.Put("time,kind,bed,part,address,detail\n");
        ok = reader.Events(
            fromMs, toMs,
            [&](const TRecordEvent& e) {
                time.Put(out, e.TimeMs >= 0 ? e.TimeMs / 1000 : (e.TimeMs - 999) / 1000);
                out.Put(',');
                out.Put(EventKindName(e.Kind));
                out.Put(',');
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
            &error);
    } else {
        out.Put("bed,part,address,ok,no_reply,bad_crc,exception,other,retries,last_ms,mean_ms,"
                "last_error\n");
        std::vector<TRecordHealth> rows;
        ok = reader.Health(rows, &error);
        for (const TRecordHealth& h : rows) {
            out.Int(h.Bed);
            out.Put(',');
            out.Put(store::PartName(h.Part));
            for (long long v : {static_cast<long long>(h.Address), h.Ok, h.NoReply, h.BadCrc,
                                h.Exception, h.Other, h.Retries}) {
                out.Put(',');
                out.Int(v);
            }
            out.Put(',');
            out.Fixed(h.LastMicros / 1000.0, 1);
            out.Put(',');
            out.Fixed(h.MeanMicros / 1000.0, 1);
            out.Put(',');
            // The last error with its time: "2026-12-16T10:15:30+01:00 no reply".
            if (!h.LastError.isEmpty())
                out.Field(h.LastErrorMs > 0
                              ? time.Text(h.LastErrorMs / 1000) + QLatin1Char(' ') + h.LastError
                              : h.LastError);
            out.Put('\n');
        }
    }
    if (!ok)
        return Error(error, kFailed);
    if (!out.Flush())
        return Error(QStringLiteral("cannot write the output"), kFailed);
    return 0;
}
