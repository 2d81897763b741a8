// blendex-records: the run records of Blendex as CSV for scripts and
// integrators. Reads the store (read-only, also while Blendex writes it)
// and prints samples, events or the MFCs' line statistics on standard
// output: one header line, a dot as decimal separator whatever the locale,
// times as ISO 8601 local time with the offset.

#include "domain/config/Config.h"
#include "domain/records/RecordTypes.h"
#include "platform/core/SysUtils.h"
#include "records/RecordCsv.h"
#include "records/RecordReader.h"
#include "records/StoreFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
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
// The store has a damaged page: what could be read was printed.
constexpr int kDamaged = 3;

const char kUsageText[] =
    "usage: blendex-records [--db PATH] samples [--from T] [--to T] [--bed N]...\n"
    "       blendex-records [--db PATH] events [--from T] [--to T]\n"
    "       blendex-records [--db PATH] health\n"
    "       blendex-records [--db PATH] check\n"
    "  T: an ISO 8601 date (2026-12-16) or date and time (2026-12-16T10:15:30, with an\n"
    "     offset such as +01:00 or Z, else local time). A date alone is the start of that\n"
    "     day for --from and its end for --to.\n"
    "  --db: the store; without it the one named by Config.ini beside the program.\n"
    "  check: SQLite's quick check of the whole store; prints \"ok\" or the problems.\n"
    "  Exit status: 0 done, 1 failed, 2 refused, 3 the store is damaged (what could\n"
    "  be read was printed).\n";

// A time argument in milliseconds since 1970. A date alone is the start of
// the day, or with `end` the start of the next (the whole day included).
// *why tells what is wrong with a text that gives no time.
std::optional<qint64> ParseTime(const QString& text, bool end, QString* why) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid() && text.size() == 10)
        return (end ? date.addDays(1) : date).startOfDay().toMSecsSinceEpoch();
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) {
        // A local time the clocks skipped reads as no time at all: the
        // same text with an offset shows whether it was a well-formed one.
        const QDateTime utc = QDateTime::fromString(text + QLatin1Char('Z'), Qt::ISODateWithMs);
        *why = utc.isValid() ? QStringLiteral("is no local time: the clocks skipped it (summer "
                                              "time began); give it with an offset such as +01:00")
                             : QStringLiteral("needs an ISO 8601 date or date and time");
        return std::nullopt;
    }
    if (t.timeSpec() == Qt::LocalTime) {
        // A local time the clocks passed twice (summer time ended) names two
        // moments: which one is meant only an offset tells.
        const qint64 ms = t.toMSecsSinceEpoch();
        for (const qint64 other : {ms - 3600000, ms + 3600000}) {
            const QDateTime o = QDateTime::fromMSecsSinceEpoch(other);
            if (o.date() != t.date() || o.time() != t.time())
                continue;
            const auto withOffset = [](qint64 m) {
                const QDateTime local = QDateTime::fromMSecsSinceEpoch(m);
                return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
            };
            *why = QStringLiteral("names two moments: the clocks passed it twice (summer time "
                                  "ended); give it with its offset, %1 or %2")
                       .arg(withOffset(std::min(ms, other)), withOffset(std::max(ms, other)));
            return std::nullopt;
        }
    }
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
    QString refused;
    const QString path = RecordsStorePath(config, ReadConfigFile(config).Config.Records, &refused);
    if (!refused.isEmpty())
        std::fprintf(stderr, "blendex-records: %s\n", qPrintable(refused));
    return path;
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
            QString why = QStringLiteral("needs an ISO 8601 date or date and time");
            const std::optional<qint64> t = v ? ParseTime(*v, isTo, &why) : std::nullopt;
            if (!t)
                return Error(QStringLiteral("%1 '%2' %3").arg(a, v.value_or(QString()), why),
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
        command != QLatin1String("health") && command != QLatin1String("check")) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (((command == QLatin1String("health") || command == QLatin1String("check")) &&
         (from || to || !beds.empty())) ||
        (command == QLatin1String("events") && !beds.empty())) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // --to names the end of the range, so a --from at or after it leaves
    // nothing to print: a slip in the arguments, not an empty answer.
    if (from && to && *from >= *to)
        return Error(QStringLiteral("--from must come before --to"), kUsage);
    if (db.isEmpty())
        db = DefaultStore();

    TRecordReader reader;
    QString error;
    if (!reader.Open(db, &error))
        return Error(error, kUsage);

    if (command == QLatin1String("check")) {
        QStringList problems;
        if (!reader.Check(problems, &error))
            return Error(error, kFailed);
        if (problems.isEmpty()) {
            std::puts("ok");
            return 0;
        }
        for (const QString& p : problems)
            std::puts(qPrintable(p));
        std::fflush(stdout);
        return Error(QStringLiteral("%1: the store is damaged (%2 problems found)")
                         .arg(db)
                         .arg(problems.size()),
                     kDamaged);
    }

    const qint64 fromMs = from.value_or(std::numeric_limits<qint64>::min() / 2);
    const qint64 toMs = to.value_or(std::numeric_limits<qint64>::max() / 2);
    int writeError = 0;
    const TCsvWrite write = [&writeError](const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, stdout) == size)
            return true;
        writeError = errno;
        return false;
    };
    // Where the output went and why it could not be written there.
    const auto outputError = [&] {
        const QString where =
            QFile::symLinkTarget(QStringLiteral("/proc/self/fd/1")).isEmpty()
                ? QStringLiteral("standard output")
                : QStringLiteral("standard output (%1)")
                      .arg(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/1")));
        return QStringLiteral("cannot write %1: %2")
            .arg(where, QString::fromLocal8Bit(std::strerror(writeError ? writeError : EIO)));
    };
    TCsvResult result;
    if (command == QLatin1String("samples")) {
        // Whole seconds: a window counts when its start lies in the range.
        const qint64 fromS = fromMs >= 0 ? (fromMs + 999) / 1000 : fromMs / 1000;
        const qint64 toS = toMs >= 0 ? (toMs + 999) / 1000 : toMs / 1000;
        result = WriteSamplesCsv(reader, fromS, toS, beds, write, {}, &error);
    } else if (command == QLatin1String("events")) {
        result = WriteEventsCsv(reader, fromMs, toMs, write, {}, &error);
    } else {
        result = WriteHealthCsv(reader, write, &error);
    }
    if (result != TCsvResult::Done && result != TCsvResult::Damaged)
        return Error(writeError ? outputError() : error, kFailed);
    if (std::fflush(stdout) != 0) {
        writeError = errno;
        return Error(outputError(), kFailed);
    }
    if (result == TCsvResult::Damaged)
        return Error(error + QStringLiteral("; every row that could be read was printed"),
                     kDamaged);
    return 0;
}
