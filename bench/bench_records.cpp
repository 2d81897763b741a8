// Run records benchmark: a simulated day of the full rig (24 MFCs, one
// window a second, the default settings) written through the store as the
// recorder hands it over, then read back: the file's size for the day,
// `blendex-records samples` for that day in rows per second, and the range
// question of a trends view (one bed, both MFCs, 24 hours).
//
//   bench_records [--days N] [--keep]
//
// --keep leaves the store in the current folder (records-bench.sqlite).
// Prints one line per figure.

#include "records/RecordReader.h"
#include "records/RecordStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace blx;

namespace {

double FileMiB(const QString& path) {
    qint64 bytes = 0;
    for (const char* suffix : {"", "-wal", "-shm"})
        bytes += QFileInfo(path + QLatin1String(suffix)).size();
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int days = 1;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--days") && i + 1 < args.size())
            days = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--keep"))
            keep = true;
        else {
            std::fprintf(stderr, "usage: bench_records [--days N] [--keep]\n");
            return 2;
        }
    }
    QTemporaryDir dir;
    const QString path = keep ? QDir::current().filePath(QStringLiteral("records-bench.sqlite"))
                              : dir.filePath(QStringLiteral("records.sqlite"));
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));

    // The days before today: the retention (KeepDays 30) keeps them.
    const QDate first = QDate::currentDate().addDays(-days);
    const qint64 start = first.startOfDay().toSecsSinceEpoch();
    const qint64 seconds = qint64(days) * 86400;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-40, 40);
    {
        TRecordStoreOptions o;
        o.Path = path;
        o.RunId = QDateTime::currentMSecsSinceEpoch();
        TRecordStore store(o, nullptr);
        QElapsedTimer t;
        t.start();
        std::vector<TSampleRow> rows(24);
        std::vector<THealthRow> health(24);
        for (qint64 s = 0; s < seconds; ++s) {
            for (int slot = 0; slot < 24; ++slot) {
                TSampleRow& r = rows[std::size_t(slot)];
                r.Time = start + s;
                r.Slot = quint8(slot);
                r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
                // About 10 readings a window at the rig's rate over 24 MFCs.
                r.Readings = 10;
                const int base = 12000 + 500 * (slot % 12) + int((s / 3600) % 8) * 100;
                r.RawMin = quint16(base + noise(rng) - 40);
                r.RawMax = quint16(base + noise(rng) + 40);
                r.RawSum = quint64(base + noise(rng)) * r.Readings;
                r.HasSetPoint = true;
                // A new set point now and then: a new series.
                r.SetPoint = float(100 + (s / 7200) * 5);
                r.Capacity = slot < 12 ? 600.0f : 1.0f;
                r.Unit = slot < 12 ? 5 : 7;
            }
            store.AddSamples(rows);
            if (s % 600 == 0) {
                TRunEvent e;
                e.TimeMs = (start + s) * 1000;
                e.Kind = TEventKind::FlowAlarm;
                e.Bed = qint8(1 + s % 12);
                e.Part = 1;
                e.Address = qint16(200 + e.Bed);
                e.Detail = QStringLiteral("value=0.61 set_point=0.5 band=10");
                store.AddEvent(e);
            }
            if (s % 60 == 0) {
                for (int slot = 0; slot < 24; ++slot) {
                    health[std::size_t(slot)].Slot = quint8(slot);
                    health[std::size_t(slot)].Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
                    health[std::size_t(slot)].Health.Ok = quint64(s / 2);
                }
                store.SetHealth(health);
            }
        }
        store.Finish();
        const double secs = double(t.nsecsElapsed()) / 1e9;
        std::printf("%d simulated day(s), 24 MFCs, 1 s windows: %lld sample rows written in "
                    "%.1f s (%.0f rows/s)\n",
                    days, static_cast<long long>(seconds * 24), secs, double(seconds * 24) / secs);
    }
    std::printf("store file: %.1f MiB, %.1f MiB a day (limit 100 MB)\n", FileMiB(path),
                FileMiB(path) / days);

    // blendex-records samples for the first day, output thrown away.
    {
        const QString program = QDir(QCoreApplication::applicationDirPath())
                                    .filePath(QStringLiteral("blendex-records"));
        const QString day = first.toString(Qt::ISODate);
        double best = 0;
        for (int round = 0; round < 3; ++round) {
            QProcess p;
            p.setStandardOutputFile(QProcess::nullDevice());
            QElapsedTimer t;
            t.start();
            p.start(program, {QStringLiteral("--db"), path, QStringLiteral("samples"),
                              QStringLiteral("--from"), day, QStringLiteral("--to"), day});
            if (!p.waitForFinished(600000) || p.exitCode() != 0) {
                std::fprintf(stderr, "blendex-records failed: %s\n",
                             p.readAllStandardError().constData());
                return 1;
            }
            const double secs = double(t.nsecsElapsed()) / 1e9;
            best = std::max(best, 86400.0 * 24 / secs);
            std::printf("blendex-records samples, one day (%d rows): %.2f s = %.0f rows/s\n",
                        86400 * 24, secs, 86400.0 * 24 / secs);
        }
        std::printf("blendex-records samples, best of 3: %.0f rows/s (target 100 000)\n", best);
    }

    // The trends view's question: one bed, both MFCs, 24 hours; every
    // window, and a point a minute (about what a screen can show).
    {
        TRecordReader reader;
        QString error;
        if (!reader.Open(path, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        for (const qint64 step : {qint64(0), qint64(60)}) {
            double worst = 0, best = 1e9;
            std::size_t points = 0;
            for (int round = 0; round < 5; ++round) {
                const int bed = 1 + round * 5 % 12;
                std::vector<TTrendPoint> dil, flow;
                QElapsedTimer t;
                t.start();
                if (!reader.Trend(bed, 0, start, start + 86400, dil, &error, step) ||
                    !reader.Trend(bed, 1, start, start + 86400, flow, &error, step)) {
                    std::fprintf(stderr, "%s\n", qPrintable(error));
                    return 1;
                }
                const double ms = double(t.nsecsElapsed()) / 1e6;
                worst = std::max(worst, ms);
                best = std::min(best, ms);
                points = dil.size() + flow.size();
            }
            std::printf("trend of one bed over 24 h, %s (%zu points): %.1f ms best, %.1f ms worst "
                        "of 5 (target < 100 ms)\n",
                        step ? "a point a minute" : "every window", points, best, worst);
        }
    }
    return 0;
}
