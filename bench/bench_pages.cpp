// Trends page benchmark: a store with the full rig (24 MFCs, one window a
// second) over the last DAYS days, then, offscreen and with the page at the
// main window's size:
//  - the time from ticking one bed on the "24 h" range to its chart drawn;
//  - all twelve beds over the whole stretch (the From/to range): the time
//    to the chart drawn, then over the last 7 and 30 days when the stretch
//    is longer, then panning and zooming: the time the GUI thread takes per
//    step to move the charts and paint them, and the points drawn;
//  - the store's size and the share of it that is roll-ups.
//
//   bench_pages [--days N] [--store PATH]
//
// --store reuses a store made before (by an earlier run with --keep).
// Prints one line per figure.

#include "domain/records/RecordTypes.h"
#include "domain/rig/RigModel.h"
#include "records/RecordStore.h"
#include "records/RollUp.h"
#include "ui/Application.h"
#include "ui/pages/TrendsPage.h"

#include <QAreaSeries>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineSeries>
#include <QPixmap>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>

using namespace blx;

namespace {

bool MakeStore(const QString& path, qint64 from, qint64 to) {
    TRecordStoreOptions o;
    o.Path = path;
    o.RunId = 1;
    o.KeepDays = 3650;
    o.MaxMegabytes = 1 << 20;
    TRecordStore store(o, nullptr);
    std::vector<TSampleRow> rows;
    rows.reserve(24 * 3600);
    for (qint64 t = from; t < to; ++t) {
        for (int slot = 0; slot < 24; ++slot) {
            TSampleRow r;
            r.Time = t;
            r.Slot = quint8(slot);
            r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
            const quint16 raw = quint16(16000 + 800 * std::sin(double(t) / 600.0 + slot));
            r.RawMin = quint16(raw - 20);
            r.RawMax = quint16(raw + 20);
            r.Readings = 4;
            r.RawSum = 4ull * raw;
            r.HasSetPoint = true;
            r.SetPoint = slot < 12 ? 100.0f : 0.5f;
            r.Capacity = slot < 12 ? 200.0f : 1.0f;
            r.Unit = qint16(slot < 12 ? 2 : 0);
            rows.push_back(r);
        }
        if (rows.size() >= 24 * 3600) {
            store.AddSamples(rows);
            rows.clear();
            if (!store.WaitWritten(600000))
                return false;
        }
    }
    store.AddSamples(rows);
    // Rolled up as the windows closed; the last slices are waited for.
    const bool ok = store.WaitWritten(600000) && store.WaitRolledUp(600000);
    store.Finish();
    return ok;
}

// Waits for the page to draw what it asked for; milliseconds.
double UntilDrawn(TTrendsPage& page, const std::function<void()>& ask) {
    QEventLoop loop;
    const auto c = QObject::connect(&page, &TTrendsPage::drawn, &loop, [&] {
        if (!page.Loading())
            loop.quit();
    });
    QElapsedTimer t;
    t.start();
    ask();
    loop.exec();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    QObject::disconnect(c);
    return ms;
}

qsizetype PointsDrawn(const TTrendsPage& page) {
    qsizetype n = 0;
    for (int bed = 1; bed <= 12; ++bed)
        for (int part = 0; part < 2; ++part)
            if (QLineSeries* s = page.FlowSeries(bed, part))
                n += s->count() + page.SetPointSeries(bed, part)->count() +
                     page.BandSeries(bed, part)->upperSeries()->count() * 2;
    return n;
}

// Bytes of the store's file and of its roll-ups' table (SQLite's page
// statistics; -1 when the library has none).
std::pair<qint64, qint64> StoreBytes(const QString& path) {
    qint64 all = QFileInfo(path).size(), rollups = -1;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sz"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT sum(pgsize) FROM dbstat WHERE name = 'rollup'")) &&
                q.next())
                rollups = q.value(0).toLongLong();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("sz"));
    return {all, rollups};
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    int days = 7;
    QString storePath;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--days") && i + 1 < args.size())
            days = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--store") && i + 1 < args.size())
            storePath = args[++i];
        else {
            std::fprintf(stderr, "usage: bench_pages [--days N] [--store PATH]\n");
            return 2;
        }
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 from = now - days * 86400LL;
    QTemporaryDir dir;
    if (storePath.isEmpty()) {
        storePath = dir.filePath(QStringLiteral("records.sqlite"));
        QElapsedTimer t;
        t.start();
        if (!MakeStore(storePath, from, now + 1)) {
            std::fprintf(stderr, "bench_pages: cannot write %s\n", qPrintable(storePath));
            return 1;
        }
        std::printf("store: %d days of 24 MFCs written in %.1f s\n", days,
                    double(t.elapsed()) / 1000.0);
    }

    TRigModel model;
    model.SetEntryField(TEntryField::AlarmBand, 20);
    model.UpdateAlarmBands();
    TTrendsPage page(model, [storePath] { return storePath; });
    page.Now = [now] { return now; };
    // The page as the main window holds it.
    page.resize(906, 370);
    page.show();
    QTimer::singleShot(0, &app, [] {});
    UntilDrawn(page, [] {});

    // One bed, 24 h.
    page.RangeBox->setCurrentIndex(TTrendsPage::r24Hours);
    UntilDrawn(page, [] {});
    const double oneBed = UntilDrawn(page, [&] { page.BedBoxes[3]->setChecked(true); });
    // Painted once, as the screen would.
    QElapsedTimer paint;
    paint.start();
    page.grab();
    std::printf("24 h of one bed: chart drawn %.0f ms after the tick, painted in %.0f ms, %lld "
                "points\n",
                oneBed, double(paint.nsecsElapsed()) / 1e6,
                static_cast<long long>(PointsDrawn(page)));

    // Every bed, the whole stretch.
    const double allBeds = UntilDrawn(page, [&] {
        for (QCheckBox* b : page.BedBoxes)
            b->setChecked(true);
        // Choosing From/to offers the last hour; the stretch is then typed.
        page.RangeBox->setCurrentIndex(TTrendsPage::rChosen);
        page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(from));
        page.ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(now));
        emit page.ToEdit->editingFinished();
    });
    std::printf("%d days of 12 beds: chart drawn %.0f ms after the range was chosen, %lld "
                "points (%lld of them a flow line, plot %d px wide)\n",
                days, allBeds, static_cast<long long>(PointsDrawn(page)),
                static_cast<long long>(page.FlowSeries(1, 0)->count()),
                int(page.Charts[0]->plotArea().width()));
    // The week and the month, when the stretch holds them.
    for (int span : {7, 30}) {
        if (span >= days)
            continue;
        const double ms = UntilDrawn(page, [&] {
            page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(now - span * 86400LL));
            emit page.FromEdit->editingFinished();
        });
        std::printf("%d days of 12 beds: chart drawn %.0f ms after the range was chosen, %lld "
                    "points\n",
                    span, ms, static_cast<long long>(PointsDrawn(page)));
    }
    if (days > 7) {
        // Back to the whole stretch for the pan and zoom.
        UntilDrawn(page, [&] {
            page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(from));
            emit page.FromEdit->editingFinished();
        });
    }

    // Pan and zoom as a hand would: each step moves the charts and paints
    // them; the finer data comes later from the store's thread.
    QElapsedTimer steps;
    double worst = 0;
    steps.start();
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer one;
        one.start();
        QChart* c = page.Charts[0];
        if (i % 10 == 0)
            c->zoom(1.5);
        else
            c->scroll(i % 20 < 10 ? 30 : -30, 0);
        // As the view tells the page after a wheel turn or a drag.
        emit page.Views[0]->userZoomed();
        page.grab();
        app.processEvents();
        worst = std::max(worst, double(one.nsecsElapsed()) / 1e6);
    }
    std::printf("pan and zoom, 12 beds: %.1f ms a step on the GUI thread (painting included), "
                "worst %.1f ms\n",
                double(steps.nsecsElapsed()) / 1e6 / n, worst);
    const auto [bytes, rollups] = StoreBytes(storePath);
    if (rollups >= 0)
        std::printf("store: %.1f MB, of it roll-ups %.1f MB (%.2f %%)\n", double(bytes) / 1e6,
                    double(rollups) / 1e6, 100.0 * double(rollups) / double(bytes));
    return 0;
}
