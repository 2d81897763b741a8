// The Trends, Health and Export pages: the charts through their series and
// axes, read from a real store; the Health table against the simulator's
// journal; the export against blendex-records; and Main and Log as before.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/records/RecordTypes.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "records/RecordStore.h"
#include "records/RollUp.h"
#include "support/AcqRig.h"
#include "support/JournalCounts.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "ui/BlendexUnit.h"
#include "ui/pages/ExportDialog.h"
#include "ui/pages/HealthPage.h"
#include "ui/pages/ProgramsPage.h"
#include "ui/pages/TrendsPage.h"

#include <QAreaSeries>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsLineItem>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QValueAxis>
#include <QWheelEvent>
#include <functional>

#include <cmath>

using namespace blx;
using namespace blx::test;

namespace {

// A fixed "now", whole minutes after 2027-01-15 08:00 UTC.
constexpr qint64 kNow = 1'800'000'000;

// Bed 2: the dilution MFC (capacity 200, unit 2) at raw 16000 + 10 x (t mod
// 10), set point 100; the flow MFC (capacity 2, unit 0) at raw 8000, set
// point 0.5. Four readings a window.
TSampleRow Row(qint64 t, int part) {
    TSampleRow r;
    r.Time = t;
    r.Slot = quint8(part == 0 ? 1 : 13);
    r.Address = quint8(part == 0 ? 102 : 202);
    const quint16 raw = part == 0 ? quint16(16000 + 10 * (t % 10)) : quint16(8000);
    r.RawMin = raw;
    r.RawMax = raw;
    r.Readings = 4;
    r.RawSum = 4ull * raw;
    r.HasSetPoint = true;
    r.SetPoint = part == 0 ? 100.0f : 0.5f;
    r.Capacity = part == 0 ? 200.0f : 2.0f;
    r.Unit = qint16(part == 0 ? 2 : 0);
    return r;
}

double RowFlow(qint64 t, int part) {
    const TSampleRow r = Row(t, part);
    return r.RawSum / double(r.Readings) / 32000.0 * r.Capacity;
}

TRunEvent Event(qint64 ms, TEventKind kind, int bed, int part) {
    TRunEvent e;
    e.TimeMs = ms;
    e.Kind = kind;
    e.Bed = qint8(bed);
    e.Part = qint8(part);
    return e;
}

// Writes bed 2's windows for [from, to) and the events into the store.
bool Write(const QString& path, qint64 from, qint64 to, const std::vector<TRunEvent>& events = {},
           qint64 spikeAt = -1) {
    TRecordStoreOptions o;
    o.Path = path;
    o.RunId = 1;
    TRecordStore store(o, nullptr);
    std::vector<TSampleRow> rows;
    for (qint64 t = from; t < to; ++t) {
        for (int part = 0; part < 2; ++part) {
            rows.push_back(Row(t, part));
            if (t == spikeAt && part == 0)
                rows.back().RawMax = 32000;
        }
        if (rows.size() >= 20000) {
            store.AddSamples(rows);
            rows.clear();
        }
    }
    store.AddSamples(rows);
    for (const TRunEvent& e : events)
        store.AddEvent(e);
    const bool ok = store.WaitWritten(30000);
    store.Finish();
    return ok;
}

// Every bed's windows for [from, to): as bed 2's of Row, each bed in its
// own slots; with `mixed`, the odd beds report other units (mls/min, ls/min).
bool WriteAllBeds(const QString& path, qint64 from, qint64 to, bool mixed) {
    TRecordStoreOptions o;
    o.Path = path;
    o.RunId = 1;
    TRecordStore store(o, nullptr);
    std::vector<TSampleRow> rows;
    for (qint64 t = from; t < to; ++t)
        for (int bed = 1; bed <= 12; ++bed)
            for (int part = 0; part < 2; ++part) {
                TSampleRow r = Row(t, part);
                r.Slot = quint8(part == 0 ? bed - 1 : 11 + bed);
                r.Address = quint8(part == 0 ? 100 + bed : 200 + bed);
                if (mixed && bed % 2 == 1)
                    r.Unit = qint16(part == 0 ? 5 : 7);
                rows.push_back(r);
            }
    store.AddSamples(rows);
    const bool ok = store.WaitWritten(30000);
    store.Finish();
    return ok;
}

// A page on `path` whose clock stands at *now, shown wide enough for one
// point per second over ten minutes.
struct TPageFixture {
    TRigModel Model;
    qint64 Now = kNow;
    std::unique_ptr<TTrendsPage> Page;

    explicit TPageFixture(const QString& path) : TPageFixture([path] { return path; }) {}
    // A page whose store's path is asked anew for every load.
    explicit TPageFixture(std::function<QString()> path) {
        Model.SetEntryField(TEntryField::AlarmBand, 20);
        Model.UpdateAlarmBands();
        Page = std::make_unique<TTrendsPage>(Model, std::move(path));
        Page->Now = [this] { return Now; };
        Page->resize(1600, 700);
    }
    bool ShowWithBed(int bed) {
        Page->show();
        if (!QTest::qWaitForWindowExposed(Page.get()))
            return false;
        Page->BedBoxes[static_cast<std::size_t>(bed - 1)]->setChecked(true);
        return QTest::qWaitFor([&] { return Page->FlowSeries(bed, 0)->count() > 0; }, 5000);
    }
};

// Another program's connection to a store that holds it exclusively from its
// first read on: no other connection reads it until this one lets go.
class THeldStore {
public:
    THeldStore(const QString& file, const QString& name) : FName(name) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open()) {
            Error = db.lastError().text();
            return;
        }
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"))) {
            Error = q.lastError().text();
            return;
        }
        q.finish();
        Held = q.exec(QStringLiteral("SELECT count(*) FROM meta")) && q.next();
        if (!Held)
            Error = q.lastError().text();
    }
    ~THeldStore() { LetGo(); }
    void LetGo() {
        if (FName.isEmpty())
            return;
        QSqlDatabase::database(FName, false).close();
        QSqlDatabase::removeDatabase(FName);
        FName.clear();
    }
    bool Held = false;
    QString Error;

private:
    QString FName;
};

QByteArray ToolOutput(const QStringList& args) {
    QProcess p;
    p.start(TestEnv::BinDir() + QStringLiteral("/blendex-records"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray("failed: ") + p.readAllStandardError();
    return p.readAllStandardOutput();
}

QByteArray FileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
}

} // namespace

class TestPages : public QObject {
    Q_OBJECT
private slots:
    void trendsShowTheStore();
    void longRangesAreDecimatedToPixels_data();
    void longRangesAreDecimatedToPixels();
    void zoomStopsFollowingUntilReset();
    void onlyPanOrZoomLeavesLive_data();
    void onlyPanOrZoomLeavesLive();
    void fromToOffersLastHourAndRefusesBackwards();
    void gapsAreDrawnAsGaps_data();
    void gapsAreDrawnAsGaps();
    void rigEventsAreVerticalMarkers();
    void thousandsOfEventsAreGrouped();
    void setPointMarkedOnlyWhereChanged_data();
    void setPointMarkedOnlyWhereChanged();
    void bandDrawnAsItWas_data();
    void legendAndTitlesWholeWithTwelveBeds_data();
    void legendAndTitlesWholeWithTwelveBeds();
    void bandDrawnAsItWas();
    void niceScale_data();
    void niceScale();
    void valueAxisFitsWhatIsShown();
    void timeTicksAtRoundTimes_data();
    void timeTicksAtRoundTimes();
    void hiddenPageAsksNothingAndCatchesUp();
    void slowLoadShowsIndicatorAndCancels();
    void newRequestCancelsTheLoadInFlight();
    void cursorsReadValuesAndTheRange();
    void bedColoursStandApartFromMarks();
    void lockedValueAxesStay();
    void healthTableMatchesJournal();
    void manyEventsMakeFewMarks();
    void exportWritesWhatTheToolPrints();
    void exportProposesWhatIsShownAndSaysWhere();
    void savePictureMakesOnlyNewFiles_data();
    void savePictureMakesOnlyNewFiles();
    void cancelledExportLeavesNoFile();
    void exportNeverReplacesAName_data();
    void exportNeverReplacesAName();
    void exportGoesToTheDocumentsFolder();
    void exportDialogRefuses_data();
    void exportDialogRefuses();
    void exportDialogCancelsWhileRunning();
    void mainAndLogUnchanged();
    void everyControlIsNamed();
};

void TestPages::trendsShowTheStore() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1,
                  {Event((kNow - 300) * 1000, TEventKind::FlowAlarm, 2, 0),
                   Event((kNow - 100) * 1000 + 400, TEventKind::PartnerCommand, 2, 1),
                   Event((kNow - 50) * 1000, TEventKind::FlowAlarm, 5, 0)}));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QVERIFY(page.FollowsLive());

    // Ten minutes at one point per second: every window is a point, at its
    // mean.
    for (int part = 0; part < 2; ++part) {
        const QList<QPointF> flow = page.FlowSeries(2, part)->points();
        QCOMPARE(flow.size(), 600);
        for (const QPointF& p : flow) {
            const qint64 t = qint64(p.x()) / 1000;
            QCOMPARE(p.x(), t * 1000.0 + 500.0);
            QVERIFY2(std::abs(p.y() - RowFlow(t, part)) < 1e-9,
                     qPrintable(QStringLiteral("%1 %2").arg(t).arg(p.y())));
        }
        const double sp = part == 0 ? 100.0 : 0.5;
        const double band = part == 0 ? 20.0 : 0.02;
        // A set point that stays is one stretch over the whole range.
        const QList<QPointF> setPoint = page.SetPointSeries(2, part)->points();
        QCOMPARE(setPoint.size(), 2);
        QCOMPARE(setPoint[0].x(), flow.first().x());
        QCOMPARE(setPoint[1].x(), flow.last().x());
        QVERIFY(std::all_of(setPoint.begin(), setPoint.end(),
                            [&](const QPointF& p) { return std::abs(p.y() - sp) < 1e-6; }));
        QAreaSeries* area = page.BandSeries(2, part);
        QCOMPARE(area->upperSeries()->count(), 2);
        QVERIFY(std::abs(area->upperSeries()->at(0).y() - (sp + band)) < 1e-6);
        QVERIFY(std::abs(area->lowerSeries()->at(1).y() - (sp - band)) < 1e-6);

        // The time axes end now and show ten minutes; the values fit the band.
        QCOMPARE(page.TimeAxis(part)->min(), QDateTime::fromSecsSinceEpoch(kNow + 1 - 600));
        QCOMPARE(page.TimeAxis(part)->max(), QDateTime::fromSecsSinceEpoch(kNow + 1));
        QVERIFY(page.ValueAxis(part)->min() <= sp);
        QVERIFY(page.ValueAxis(part)->max() >= RowFlow(9, part));
        QCOMPARE(page.ValueAxis(part)->titleText(),
                 QLatin1String(part == 0 ? "Dilution<br>" : "Flow<br>") +
                     TReplyDecoder::CapacityUnitText(part == 0 ? 2 : 0));
    }

    // The alarm on the dilution chart, the partner's command on the flow
    // chart at the set point; bed 5's alarm nowhere.
    const QList<QPointF> alarms = page.MarkSeries(0, 0)->points();
    QCOMPARE(alarms.size(), 1);
    QCOMPARE(alarms[0].x(), (kNow - 300) * 1000.0);
    QCOMPARE(page.MarkSeries(1, 0)->count(), 0);
    const QList<QPointF> commands = page.MarkSeries(1, 2)->points();
    QCOMPARE(commands.size(), 1);
    QCOMPARE(commands[0], QPointF((kNow - 100) * 1000.0 + 400, 0.5));

    // Unticked, the bed leaves both charts.
    page.BedBoxes[1]->setChecked(false);
    QCOMPARE(page.FlowSeries(2, 0), nullptr);
    QCOMPARE(page.Charts[0]->series().size(), 3);
    QCOMPARE(page.Charts[1]->series().size(), 3);
}

void TestPages::longRangesAreDecimatedToPixels_data() {
    QTest::addColumn<int>("range");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("1 h") << int(TTrendsPage::r1Hour) << qint64(3600);
    QTest::newRow("24 h") << int(TTrendsPage::r24Hours) << qint64(24 * 3600);
}

void TestPages::longRangesAreDecimatedToPixels() {
    QFETCH(int, range);
    QFETCH(qint64, seconds);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    // One reading far above the rest, an hour before now.
    const qint64 spike = kNow - 3000;
    QVERIFY(Write(db, kNow - seconds, kNow + 1, {}, spike));
    TPageFixture f(db);
    f.Page->RangeBox->setCurrentIndex(range);
    QVERIFY(f.ShowWithBed(2));
    QTRY_VERIFY(!f.Page->Loading());

    // At most a lowest and a highest point per pixel, and the whole range
    // filled (once the axes' labels have taken their room, the page asks
    // again for the width left).
    auto width = [&] { return int(f.Page->Charts[0]->plotArea().width()); };
    auto count = [&] { return int(f.Page->FlowSeries(2, 0)->count()); };
    QTRY_VERIFY2(count() <= 2 * width() && count() >= width(),
                 qPrintable(QStringLiteral("%1 points, %2 px").arg(count()).arg(width())));
    const QList<QPointF> flow = f.Page->FlowSeries(2, 0)->points();
    QVERIFY(flow.first().x() < (kNow - seconds + seconds / 50) * 1000.0);
    QVERIFY(flow.last().x() > (kNow - seconds / 50) * 1000.0);
    // The short excursion still shows.
    const auto top = std::max_element(
        flow.begin(), flow.end(), [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
    QCOMPARE(top->y(), 200.0);
    // Within its bucket: a pixel's time, rounded up to whole roll-up windows.
    const qint64 bucket = store::RollUpBucket((seconds + width() - 1) / width());
    QVERIFY(std::abs(top->x() / 1000.0 - spike) < double(bucket) + 1);
}

void TestPages::zoomStopsFollowingUntilReset() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QVERIFY(page.FollowsLive());

    // Three notches of the wheel in the middle of the dilution chart.
    QWidget* viewport = page.Views[0]->viewport();
    const QPointF at = page.Charts[0]->plotArea().center();
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 360), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    QVERIFY(!page.FollowsLive());
    const qint64 span = page.TimeAxis(0)->min().secsTo(page.TimeAxis(0)->max());
    QVERIFY2(span < 600 * 0.6, qPrintable(QString::number(span)));
    // Both charts show the same stretch of time.
    QCOMPARE(page.TimeAxis(1)->min(), page.TimeAxis(0)->min());
    QCOMPARE(page.TimeAxis(1)->max(), page.TimeAxis(0)->max());
    // Once settled, the stretch is asked for again; the run is not followed.
    QSignalSpy drawn(&page, &TTrendsPage::drawn);
    QVERIFY(drawn.wait(3000));
    QCOMPARE(page.TimeAxis(0)->min().secsTo(page.TimeAxis(0)->max()), span);

    page.FollowLiveButton->click();
    QVERIFY(page.FollowsLive());
    for (int part = 0; part < 2; ++part) {
        QCOMPARE(page.TimeAxis(part)->min(), QDateTime::fromSecsSinceEpoch(kNow + 1 - 600));
        QCOMPARE(page.TimeAxis(part)->max(), QDateTime::fromSecsSinceEpoch(kNow + 1));
    }
}

void TestPages::onlyPanOrZoomLeavesLive_data() {
    // Where the left button goes down and by how much it moves before it
    // comes up; on the plot area (true) or on the value labels beside it
    // (the page's legend is no part of the chart).
    QTest::addColumn<bool>("onPlot");
    QTest::addColumn<QPoint>("drag");
    QTest::addColumn<bool>("follows");
    QTest::newRow("click on the plot") << true << QPoint(0, 0) << true;
    QTest::newRow("click beside the plot") << false << QPoint(0, 0) << true;
    QTest::newRow("shaky click") << true << QPoint(2, 1) << true;
    QTest::newRow("box dragged") << true << QPoint(120, 30) << false;
}

void TestPages::onlyPanOrZoomLeavesLive() {
    QFETCH(bool, onPlot);
    QFETCH(QPoint, drag);
    QFETCH(bool, follows);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    const QDateTime min = page.TimeAxis(0)->min();

    QChartView* view = page.Views[0];
    QChart* chart = page.Charts[0];
    const QPoint at = onPlot ? view->mapFromScene(chart->mapToScene(chart->plotArea().center()))
                             : view->mapFromScene(chart->mapToScene(QPointF(
                                   chart->plotArea().left() / 2, chart->plotArea().center().y())));
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
    if (drag != QPoint())
        QTest::mouseMove(view->viewport(), at + drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at + drag);
    QCOMPARE(page.FollowsLive(), follows);
    if (follows) {
        QCOMPARE(page.TimeAxis(0)->min(), min);
        QCOMPARE(page.StatusLabel->text(), QStringLiteral("Following the run."));
        return;
    }
    QVERIFY(page.TimeAxis(0)->min() > min);
    QVERIFY(page.StatusLabel->text().contains(QStringLiteral("Follow live")));
    // "Follow live", and Home in a chart, bring the run back.
    page.FollowLiveButton->click();
    QVERIFY(page.FollowsLive());
    QCOMPARE(page.TimeAxis(0)->min(), QDateTime::fromSecsSinceEpoch(kNow + 1 - 600));
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseMove(view->viewport(), at + drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at + drag);
    QVERIFY(!page.FollowsLive());
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(page.FollowsLive());
    QCOMPARE(page.TimeAxis(1)->max(), QDateTime::fromSecsSinceEpoch(kNow + 1));
}

void TestPages::fromToOffersLastHourAndRefusesBackwards() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 3599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    // Chosen a day after the page was made, the fields offer the last hour
    // up to now.
    f.Now = kNow + 24 * 3600;
    page.RangeBox->setCurrentIndex(TTrendsPage::rChosen);
    QCOMPARE(page.ToEdit->dateTime().toSecsSinceEpoch(), kNow + 24 * 3600);
    QCOMPARE(page.FromEdit->dateTime().toSecsSinceEpoch(), kNow + 23 * 3600);
    QVERIFY(page.StatusLabel->text().startsWith(QStringLiteral("Following")));

    // A range of the records: shown.
    page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 600));
    page.ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 1));
    QSignalSpy drawn(&page, &TTrendsPage::drawn);
    emit page.ToEdit->editingFinished();
    QVERIFY(drawn.wait(3000));
    QTRY_VERIFY(!page.Loading());
    QCOMPARE(page.TimeAxis(0)->min(), QDateTime::fromSecsSinceEpoch(kNow - 600));
    const int shown = int(page.FlowSeries(2, 0)->count());
    QCOMPARE(shown, 600);

    // From after To, and From equal to To: refused with a message, raised
    // as an alert for a screen reader, and nothing asked for; what was
    // shown stays.
    QSignalSpy alerts(&page, &TTrendsPage::announced);
    for (qint64 from : {kNow - 1 + 60, kNow - 1}) {
        drawn.clear();
        page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(from));
        emit page.FromEdit->editingFinished();
        QVERIFY(page.RangeRefused());
        QCOMPARE(page.StatusLabel->text(), QStringLiteral("\"From\" must be before \"To\"."));
        // Once, when the range turned bad.
        QCOMPARE(alerts.count(), 1);
        QCOMPARE(alerts[0][0].toString(), page.StatusLabel->text());
        page.Reload();
        QVERIFY(!page.Loading());
        QTest::qWait(700);
        QCOMPARE(drawn.count(), 0);
        QCOMPARE(page.TimeAxis(0)->min(), QDateTime::fromSecsSinceEpoch(kNow - 600));
        QCOMPARE(int(page.FlowSeries(2, 0)->count()), shown);
    }

    // Put right, the range is taken again.
    page.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 300));
    emit page.FromEdit->editingFinished();
    QVERIFY(!page.RangeRefused());
    QVERIFY(drawn.wait(3000));
    QCOMPARE(page.TimeAxis(0)->min(), QDateTime::fromSecsSinceEpoch(kNow - 300));
    QCOMPARE(page.StatusLabel->text(), QStringLiteral("The range chosen."));
}

// True when the column of `view`'s picture at time `ms` holds, within the
// plot area, a pixel of some colour: the grid, the axes and the background
// are all grey or white.
bool ColouredAt(QChartView* view, QAbstractSeries* series, double ms) {
    QChart* chart = view->chart();
    const QImage image = view->grab().toImage();
    const QRectF plot = chart->plotArea();
    const int x =
        view->mapFromScene(chart->mapToScene(chart->mapToPosition(QPointF(ms, 0), series))).x();
    const int top = view->mapFromScene(chart->mapToScene(plot.topLeft())).y() + 1;
    const int bottom = view->mapFromScene(chart->mapToScene(plot.bottomLeft())).y() - 1;
    const qreal ratio = image.devicePixelRatio();
    for (int y = top; y <= bottom; ++y) {
        const QColor c = image.pixelColor(int(x * ratio), int(y * ratio));
        if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) >
            12)
            return true;
    }
    return false;
}

void TestPages::gapsAreDrawnAsGaps_data() {
    QTest::addColumn<int>("missing");
    QTest::addColumn<bool>("broken");
    // Seconds without a window in the middle of ten minutes of one a second.
    QTest::newRow("three periods: joined") << 3 << false;
    QTest::newRow("four periods: a gap") << 4 << true;
    QTest::newRow("47 s: a gap") << 47 << true;
    QTest::newRow("five minutes: a gap") << 300 << true;
}

void TestPages::gapsAreDrawnAsGaps() {
    QFETCH(int, missing);
    QFETCH(bool, broken);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    const qint64 gapFrom = kNow - 350;
    const qint64 gapTo = gapFrom + missing;
    QVERIFY(Write(db, kNow - 599, gapFrom));
    QVERIFY(Write(db, gapTo, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    // The middle of the gap, and a second on either side of it.
    const double inGap = (gapFrom + gapTo) * 500.0;
    for (int part = 0; part < 2; ++part) {
        QChartView* view = page.Views[static_cast<std::size_t>(part)];
        QAbstractSeries* flow = page.FlowSeries(2, part);
        QVERIFY(ColouredAt(view, flow, (gapFrom - 30) * 1000.0));
        QVERIFY(ColouredAt(view, flow, (gapTo + 30) * 1000.0));
        // Flow, set point and band: nothing drawn across a gap.
        QCOMPARE(ColouredAt(view, flow, inGap), !broken);
        // The flow's first line ends where the gap begins.
        const QList<QPointF> points = page.FlowSeries(2, part)->points();
        QCOMPARE(points.last().x() < inGap, broken);
        const QList<QPointF> setPoint = page.SetPointSeries(2, part)->points();
        QCOMPARE(setPoint.last().x() < inGap, broken);
        QCOMPARE(int(points.size()), broken ? 599 - 350 : 600 - missing);
    }
}

void TestPages::rigEventsAreVerticalMarkers() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    auto rigEvent = [](qint64 s, TEventKind kind, const QString& detail = QString()) {
        TRunEvent e = Event(s * 1000, kind, 0, -1);
        e.Detail = detail;
        return e;
    };
    TRunEvent com = Event((kNow - 100) * 1000, TEventKind::ComAlarm, 2, 1);
    com.Detail = QStringLiteral("tag=7");
    QVERIFY(Write(
        db, kNow - 599, kNow + 1,
        {rigEvent(kNow - 550, TEventKind::ProgramStarted),
         rigEvent(kNow - 500, TEventKind::Started),
         rigEvent(kNow - 400, TEventKind::ConnectionLost, QStringLiteral("port=ttyX reason=gone")),
         rigEvent(kNow - 300, TEventKind::ConnectionOpened),
         rigEvent(kNow - 200, TEventKind::Stopped), com,
         // Another bed's alarm, and an event before the range.
         Event((kNow - 90) * 1000, TEventKind::ComAlarm, 5, 0),
         rigEvent(kNow - 900, TEventKind::ProgramClosed),
         rigEvent(kNow - 50, TEventKind::ProgramClosed)}));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    const QString day = QDateTime::fromSecsSinceEpoch(kNow).toString(QStringLiteral("yyyy-MM-dd "));
    auto at = [&](qint64 s) {
        return day + QDateTime::fromSecsSinceEpoch(s).toString(QStringLiteral("HH:mm:ss  "));
    };
    const QList<QPair<qint64, QString>> expected{
        {kNow - 550, at(kNow - 550) + QStringLiteral("Program started")},
        {kNow - 500, at(kNow - 500) + QStringLiteral("Start")},
        {kNow - 400, at(kNow - 400) + QStringLiteral("Connection lost (port=ttyX reason=gone)")},
        {kNow - 300, at(kNow - 300) + QStringLiteral("Connection opened")},
        {kNow - 200, at(kNow - 200) + QStringLiteral("Stop")},
        {kNow - 100,
         at(kNow - 100) + QStringLiteral("Communication alarm, bed 2 flow MFC (tag=7)")},
        {kNow - 50, at(kNow - 50) + QStringLiteral("Program closed")}};
    for (int part = 0; part < 2; ++part) {
        QChartView* view = page.Views[static_cast<std::size_t>(part)];
        QChart* chart = page.Charts[static_cast<std::size_t>(part)];
        const auto& lines = page.MarkerLines(part);
        QCOMPARE(int(lines.size()), int(expected.size()));
        for (int i = 0; i < expected.size(); ++i) {
            QGraphicsLineItem* line = lines[std::size_t(i)];
            QCOMPARE(line->toolTip(), expected[i].second);
            // At its time, from the top of the plot area to its bottom.
            const QPointF where = chart->mapToPosition(QPointF(expected[i].first * 1000.0, 0),
                                                       page.FlowSeries(2, part));
            QVERIFY(line->isVisible());
            QVERIFY(std::abs(line->line().x1() - where.x()) < 0.5);
            QCOMPARE(line->line().y1(), chart->plotArea().top());
            QCOMPARE(line->line().y2(), chart->plotArea().bottom());
            // The pointer finds it a pixel or two beside the line, where the
            // view shows its tooltip.
            const QPoint near = view->mapFromScene(
                chart->mapToScene(QPointF(where.x() + 2, chart->plotArea().center().y())));
            QCOMPARE(view->itemAt(near), static_cast<QGraphicsItem*>(line));
        }
        QCOMPARE(view->accessibleDescription(), QStringLiteral("7 events marked"));
    }

    // Zoomed, the markers move with the time axis; one outside is hidden.
    QWidget* viewport = page.Views[0]->viewport();
    const QPointF right(page.Charts[0]->plotArea().right() - 5,
                        page.Charts[0]->plotArea().center().y());
    QWheelEvent wheel(right, viewport->mapToGlobal(right), QPoint(), QPoint(0, 360), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    QVERIFY(!page.MarkerLines(0)[1]->isVisible()); // the Start, now left of the range
    QGraphicsLineItem* close = page.MarkerLines(0).back();
    QVERIFY(close->isVisible());
    QVERIFY(std::abs(close->line().x1() -
                     page.Charts[0]
                         ->mapToPosition(QPointF((kNow - 50) * 1000.0, 0), page.FlowSeries(2, 0))
                         .x()) < 0.5);
}

void TestPages::thousandsOfEventsAreGrouped() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    // 42 000 Starts and Stops in ten minutes: 70 a second.
    std::vector<TRunEvent> events;
    for (int i = 0; i < 42000; ++i)
        events.push_back(Event((kNow - 599) * 1000 + i * 14,
                               i % 2 ? TEventKind::Stopped : TEventKind::Started, 0, -1));
    QVERIFY(Write(db, kNow - 599, kNow + 1, events));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    const auto& lines = page.MarkerLines(0);
    QVERIFY2(lines.size() <= kMostMarkers && lines.size() >= kMostMarkers / 2,
             qPrintable(QString::number(lines.size())));
    int total = 0;
    for (QGraphicsLineItem* line : lines)
        total += line->data(0).toInt();
    QCOMPARE(total, 42000);
    // A group says how many, from when to when, and names the first few.
    const QStringList tip = lines.front()->toolTip().split(QLatin1Char('\n'));
    QVERIFY2(tip[0].contains(QStringLiteral(" events from ")), qPrintable(tip[0]));
    QVERIFY(tip[1].endsWith(QStringLiteral("  Start")));
    QVERIFY(tip[2].endsWith(QStringLiteral("  Stop")));
    QCOMPARE(tip.last(), QStringLiteral("..."));
    QCOMPARE(lines.front()->pen().style(), Qt::DashDotLine); // of several kinds

    // Following the run, the new events come in and the count stays bounded.
    std::vector<TRunEvent> more;
    for (int i = 0; i < 2000; ++i)
        more.push_back(Event((kNow + 1) * 1000 + i, TEventKind::Started, 0, -1));
    QVERIFY(Write(db, kNow + 1, kNow + 3, more));
    f.Now = kNow + 2;
    QTRY_COMPARE(page.FlowSeries(2, 0)->points().last().x(), (kNow + 2) * 1000.0 + 500);
    QVERIFY(page.MarkerLines(0).size() <= kMostMarkers);
}

void TestPages::setPointMarkedOnlyWhereChanged_data() {
    // Bed 2's dilution MFC holds 100 throughout; one event at now - 100 s.
    // "recorded": the run recorded its bands, and with them the changes of
    // the set points as events of their own (else: older records).
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<double>("markedAt"); // NaN: not marked
    const double none = std::nan("");
    const int applied = int(TEventKind::SetPointApplied);
    const int partner = int(TEventKind::PartnerCommand);
    const int program = int(TEventKind::ProgramSetPoint);
    const int changed = int(TEventKind::SetPointChanged);
    QTest::newRow("Apply, unchanged")
        << applied << QStringLiteral("old=100 new=100 register=16000") << false << none;
    QTest::newRow("Apply, changed")
        << applied << QStringLiteral("old=100 new=120 register=19200") << false << 120.0;
    QTest::newRow("partner, unchanged")
        << partner << QStringLiteral("tag=WM_SBFR channel=2 V=100 register=16000") << false << none;
    QTest::newRow("partner, changed")
        << partner << QStringLiteral("tag=WM_SBFV channel=2 V=80.5 register=12880") << false
        << 80.5;
    QTest::newRow("program, unchanged")
        << program << QStringLiteral("key=1 program=\"a\" step=1 V=100 register=16000") << false
        << none;
    QTest::newRow("program, changed")
        << program << QStringLiteral("key=1 program=\"a\" step=1 V=60 register=9600") << false
        << 60.0;
    QTest::newRow("no value told") << applied << QString() << false << 100.0;
    QTest::newRow("recorded change")
        << changed << QStringLiteral("old=100 new=120") << true << 120.0;
    QTest::newRow("recorded change, first of the run")
        << changed << QStringLiteral("new=75") << true << 75.0;
    // With the changes recorded, a write is never a mark of its own: its
    // change, if any, is.
    QTest::newRow("recorded run: Apply that tells a change")
        << applied << QStringLiteral("old=100 new=120 register=19200") << true << none;
    QTest::newRow("recorded run: partner")
        << partner << QStringLiteral("tag=WM_SBFV channel=2 V=80.5 register=12880") << true << none;
}

void TestPages::setPointMarkedOnlyWhereChanged() {
    QFETCH(int, kind);
    QFETCH(QString, detail);
    QFETCH(bool, recorded);
    QFETCH(double, markedAt);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    TRunEvent e = Event((kNow - 100) * 1000 + 300, TEventKind(kind), 2, 0);
    e.Detail = detail;
    // Apply writes every MFC: the other bed's unchanged one is never marked.
    TRunEvent other = Event((kNow - 100) * 1000 + 300, TEventKind::SetPointApplied, 2, 1);
    other.Detail = QStringLiteral("old=0.5 new=0.5 register=8000");
    std::vector<TRunEvent> events{e, other};
    if (recorded) {
        // The band at the run's start, long before the range shown.
        TRunEvent band = Event((kNow - 3 * 3600) * 1000, TEventKind::AlarmBandChanged, 0, -1);
        band.Detail = QStringLiteral("dilution=20 flow=0.02");
        events.insert(events.begin(), band);
    }
    QVERIFY(Write(db, kNow - 599, kNow + 1, events));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    QCOMPARE(page.MarkSeries(1, 2)->count(), 0);
    const QList<QPointF> marks = page.MarkSeries(0, 2)->points();
    if (std::isnan(markedAt)) {
        QCOMPARE(marks.size(), 0);
        return;
    }
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks[0], QPointF((kNow - 100) * 1000.0 + 300, markedAt));
}

// The band shaded around the set point: as the run's records tell it at
// each time, the one in force when the range begins included; records from
// before the bands were recorded get today's (20 and 0.02 here). Bands:
// "seconds before now:dilution:flow" each.
void TestPages::bandDrawnAsItWas_data() {
    QTest::addColumn<QString>("bands");
    QTest::addColumn<QList<double>>("early"); // at now - 400 s: dilution, flow
    QTest::addColumn<QList<double>>("late");  // at now - 100 s
    QTest::newRow("older records: today's band")
        << QString() << QList<double>{20, 0.02} << QList<double>{20, 0.02};
    QTest::newRow("in force before the range, changed within")
        << QStringLiteral("700:5:0.05 300:30:0.2") << QList<double>{5, 0.05}
        << QList<double>{30, 0.2};
    QTest::newRow("first recorded within the range: today's before it")
        << QStringLiteral("300:30:0.2") << QList<double>{20, 0.02} << QList<double>{30, 0.2};
    QTest::newRow("changed twice before the range: the last holds")
        << QStringLiteral("5000:1:0.001 900:500:5") << QList<double>{500, 5}
        << QList<double>{500, 5};
}

void TestPages::bandDrawnAsItWas() {
    QFETCH(QString, bands);
    QFETCH(QList<double>, early);
    QFETCH(QList<double>, late);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    std::vector<TRunEvent> events;
    for (const QString& b : bands.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = b.split(QLatin1Char(':'));
        TRunEvent e = Event((kNow - f[0].toLongLong()) * 1000, TEventKind::AlarmBandChanged, 0, -1);
        e.Detail = QStringLiteral("dilution=%1 flow=%2").arg(f[1], f[2]);
        events.push_back(e);
    }
    QVERIFY(Write(db, kNow - 599, kNow + 1, events));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    for (int part = 0; part < 2; ++part) {
        const double setPoint = part == 0 ? 100.0 : 0.5;
        const QList<QPointF> upper = page.BandSeries(2, part)->upperSeries()->points();
        const QList<QPointF> lower = page.BandSeries(2, part)->lowerSeries()->points();
        QCOMPARE(upper.size(), lower.size());
        // The band's edges at a time: the last points drawn at or before it.
        auto at = [&](const QList<QPointF>& edge, qint64 s) {
            double y = std::nan("");
            for (const QPointF& p : edge)
                if (p.x() <= s * 1000.0)
                    y = p.y();
            return y;
        };
        for (const auto& [s, band] : {std::pair{kNow - 400, early}, std::pair{kNow - 100, late}}) {
            const double want = band[part];
            QVERIFY2(std::abs(at(upper, s) - (setPoint + want)) < 1e-6 * std::max(1.0, want),
                     qPrintable(QStringLiteral("part %1 at %2: upper %3, wanted %4")
                                    .arg(part)
                                    .arg(s - kNow)
                                    .arg(at(upper, s))
                                    .arg(setPoint + want)));
            QVERIFY(std::abs(at(lower, s) - (setPoint - want)) < 1e-6 * std::max(1.0, want));
        }
    }
}

// With all twelve beds ticked, at the size the page has in the window at
// its least size, no legend entry and no axis title is cut short: the
// legend wraps onto more rows, each entry keeps its whole text and lies
// within the page, and each value axis' title fits beside its plot.
void TestPages::legendAndTitlesWholeWithTwelveBeds_data() {
    QTest::addColumn<bool>("mixed");
    QTest::newRow("one unit per chart") << false;
    QTest::newRow("units differ: the legend names them") << true;
}

void TestPages::legendAndTitlesWholeWithTwelveBeds() {
    QFETCH(bool, mixed);
    QSize least;
    {
        TestEnv env;
        TBlendexOptions options;
        options.ConfigPath = env.ConfigPath();
        TfrmBlendex form(options);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.resize(form.minimumSize());
        form.TabSet1->setCurrentIndex(2);
        QTRY_VERIFY(form.TrendsPage->isVisible());
        least = form.TrendsPage->size();
        form.CloseWithoutQuery();
    }
    QVERIFY2(least.width() > 400 && least.height() > 250,
             qPrintable(QString::number(least.width())));
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(WriteAllBeds(db, kNow - 599, kNow + 1, mixed));
    TPageFixture f(db);
    TTrendsPage& page = *f.Page;
    page.resize(least);
    QVERIFY(f.ShowWithBed(1));
    for (QCheckBox* box : page.BedBoxes)
        box->setChecked(true);
    QTRY_VERIFY(!page.Loading() && page.FlowSeries(12, 1)->count() > 0);
    QTest::qWait(50);

    const QRect pane = page.LegendPane->geometry();
    QVERIFY(page.rect().contains(pane));
    QList<QToolButton*> entries = page.LegendKeys;
    for (QToolButton* bed : page.LegendBeds)
        entries << bed;
    for (QToolButton* entry : entries) {
        QVERIFY(entry->isVisible());
        const QString text = entry->text();
        const int needed =
            QFontMetrics(entry->font()).horizontalAdvance(text) + entry->iconSize().width();
        QVERIFY2(entry->width() >= needed && entry->width() >= entry->sizeHint().width(),
                 qPrintable(
                     QStringLiteral("%1: %2 of %3 px").arg(text).arg(entry->width()).arg(needed)));
        QVERIFY2(page.LegendPane->rect().contains(entry->geometry()), qPrintable(text));
    }
    // Each bed named, with its units where the beds differ.
    auto unit = [](int code) {
        return TReplyDecoder::CapacityUnitText(code)
            .remove(QLatin1Char('('))
            .remove(QLatin1Char(')'));
    };
    QCOMPARE(page.LegendBeds[10]->text(),
             mixed ? QStringLiteral("Bed 11 (%1, %2)").arg(unit(5), unit(7))
                   : QStringLiteral("Bed 11"));
    for (int part = 0; part < 2; ++part) {
        const QValueAxis* axis = page.ValueAxis(part);
        // The widest of its lines.
        double title = 0;
        for (const QString& line : axis->titleText().split(QStringLiteral("<br>")))
            title = std::max(title, QFontMetricsF(axis->titleFont()).horizontalAdvance(line));
        const double room = page.Charts[static_cast<std::size_t>(part)]->plotArea().height();
        QVERIFY2(title <= room, qPrintable(QStringLiteral("\"%1\": %2 px beside a plot of %3")
                                               .arg(axis->titleText())
                                               .arg(title)
                                               .arg(room)));
        QCOMPARE(axis->titleText().contains(QStringLiteral("min")), !mixed);
        // The value labels have room to be drawn whole (at 1.5 times their
        // height apart the charts cut them to "...").
        const double step = room / std::max(1, axis->tickCount() - 1);
        QVERIFY2(step >= 1.6 * QFontMetricsF(axis->labelsFont()).height(),
                 qPrintable(QStringLiteral("%1 labels on %2 px").arg(axis->tickCount()).arg(room)));
    }

    // A click on an entry hides that bed's series, without leaving the run.
    QTest::mouseClick(page.LegendBeds[1], Qt::LeftButton);
    QVERIFY(!page.FlowSeries(2, 0)->isVisible() && !page.BandSeries(2, 1)->isVisible());
    QVERIFY(page.FlowSeries(3, 0)->isVisible());
    QVERIFY(page.FollowsLive());
    QTest::mouseClick(page.LegendBeds[1], Qt::LeftButton);
    QVERIFY(page.FlowSeries(2, 0)->isVisible() && page.SetPointSeries(2, 1)->isVisible());
}

// True when `step` is 1, 2 or 5 times a power of ten and `v` a multiple of it.
bool Round(double step, double v) {
    const double m = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const bool nice = std::abs(m - 1) < 1e-9 || std::abs(m - 2) < 1e-9 || std::abs(m - 5) < 1e-9;
    const double k = v / step;
    return nice && std::abs(k - std::round(k)) < 1e-6;
}

void TestPages::niceScale_data() {
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("decimals");
    QTest::newRow("box zoom 514.3..676.2") << 514.3 << 676.2 << 500.0 << 700.0 << 50.0 << 0;
    QTest::newRow("small flows") << 0.48 << 0.52 << 0.48 << 0.52 << 0.01 << 2;
    QTest::newRow("near zero, stays >= 0") << 0.3 << 9.7 << 0.0 << 10.0 << 2.0 << 0;
    QTest::newRow("negative data shown") << -3.0 << 12.0 << -5.0 << 15.0 << 5.0 << 0;
    QTest::newRow("flat at zero") << 0.0 << 0.0 << 0.0 << 0.01 << 0.002 << 3;
    QTest::newRow("flat at 100") << 100.0 << 100.0 << 94.0 << 106.0 << 2.0 << 0;
    QTest::newRow("nothing") << qInf() << -qInf() << 0.0 << 1.0 << 0.2 << 1;
}

void TestPages::niceScale() {
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, step);
    QFETCH(int, decimals);
    const TNiceScale s = NiceScale(lo, hi, 5);
    QVERIFY2(std::abs(s.Min - min) < 1e-9 && std::abs(s.Max - max) < 1e-9 &&
                 std::abs(s.Step - step) < 1e-12,
             qPrintable(QStringLiteral("%1..%2 by %3").arg(s.Min).arg(s.Max).arg(s.Step)));
    QCOMPARE(s.Decimals, decimals);
}

void TestPages::valueAxisFitsWhatIsShown() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    // A wide band: drawn, but the values fit the flows and set points.
    f.Model.SetEntryField(TEntryField::AlarmBand, 500);
    f.Model.UpdateAlarmBands();
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    auto check = [&](int part, double lo, double hi) {
        QValueAxis* axis = page.ValueAxis(part);
        const QString where = QStringLiteral("part %1: %2..%3, %4 ticks")
                                  .arg(part)
                                  .arg(axis->min())
                                  .arg(axis->max())
                                  .arg(axis->tickCount());
        // Evenly spaced ticks from a round end to a round end, a round step
        // apart.
        const double step = (axis->max() - axis->min()) / (axis->tickCount() - 1);
        QVERIFY2(axis->tickType() == QValueAxis::TicksFixed, qPrintable(where));
        QVERIFY2(Round(step, axis->min()) && Round(step, axis->max()), qPrintable(where));
        QVERIFY2(axis->min() <= lo && axis->max() >= hi, qPrintable(where));
        // Never below zero for flows that are not, and no more than a few
        // steps beyond the data.
        QVERIFY2(axis->min() >= 0, qPrintable(where));
        QVERIFY2(axis->max() - axis->min() <= 10 * (hi - lo) + 5 * step, qPrintable(where));
    };
    check(0, 100.0, RowFlow(9, 0));
    check(1, 0.5, 0.5);

    // Zoomed by the wheel and by a box, the values still fit, at round steps.
    QWidget* viewport = page.Views[0]->viewport();
    const QPointF at = page.Charts[0]->plotArea().center();
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    check(0, 100.0, RowFlow(9, 0));
    const QPoint from = page.Views[1]->mapFromScene(
        page.Charts[1]->mapToScene(page.Charts[1]->plotArea().center() - QPointF(100, 20)));
    QTest::mousePress(page.Views[1]->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(page.Views[1]->viewport(), from + QPoint(150, 40));
    QTest::mouseRelease(page.Views[1]->viewport(), Qt::LeftButton, {}, from + QPoint(150, 40));
    QVERIFY(!page.FollowsLive());
    check(1, 0.5, 0.5);
    check(0, 100.0, RowFlow(9, 0));

    // One time is one column in both charts: the plot areas share their
    // left and right edges, though the value labels differ in width.
    auto edges = [&](int part) {
        QChartView* view = page.Views[static_cast<std::size_t>(part)];
        const QRectF plot = page.Charts[static_cast<std::size_t>(part)]->plotArea();
        const QPoint l = view->mapFromScene(
            page.Charts[static_cast<std::size_t>(part)]->mapToScene(plot.topLeft()));
        const QPoint r = view->mapFromScene(
            page.Charts[static_cast<std::size_t>(part)]->mapToScene(plot.topRight()));
        return qMakePair(view->mapTo(&page, l).x(), view->mapTo(&page, r).x());
    };
    QTRY_COMPARE(edges(0), edges(1));
    page.FollowLiveButton->click();
    QTRY_COMPARE(edges(0), edges(1));
}

void TestPages::timeTicksAtRoundTimes_data() {
    QTest::addColumn<int>("range");
    QTest::addColumn<QString>("format");
    QTest::newRow("10 min") << int(TTrendsPage::r10Min) << QStringLiteral("HH:mm");
    QTest::newRow("1 h") << int(TTrendsPage::r1Hour) << QStringLiteral("HH:mm");
    QTest::newRow("24 h") << int(TTrendsPage::r24Hours) << QStringLiteral("HH:mm");
}

void TestPages::timeTicksAtRoundTimes() {
    QFETCH(int, range);
    QFETCH(QString, format);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    f.Page->RangeBox->setCurrentIndex(range);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    for (int part = 0; part < 2; ++part) {
        const std::vector<qint64>& ticks = page.TimeTicks(part);
        const qint64 from = page.TimeAxis(part)->min().toSecsSinceEpoch();
        const qint64 to = page.TimeAxis(part)->max().toSecsSinceEpoch();
        // A label about every 110 px, at the round step that gives so many.
        auto most = [&] { return std::max(2, int(page.Charts[part]->plotArea().width() / 110)); };
        QTRY_VERIFY(ticks.size() >= 2 && ticks[1] - ticks[0] == TimeTickStep(to - from, most()));
        const qint64 step = ticks[1] - ticks[0];
        QVERIFY2(ticks.size() >= 4 && ticks.size() <= 15,
                 qPrintable(QString::number(ticks.size())));
        QVERIFY(ticks.front() >= from && ticks.front() < from + step);
        QVERIFY(ticks.back() <= to && ticks.back() > to - step);
        const QStringList labels = page.TimeTickLabels(part);
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // Whole steps of the local clock, a step apart, labelled so.
            const QDateTime local = QDateTime::fromSecsSinceEpoch(ticks[i]);
            QCOMPARE((ticks[i] + local.offsetFromUtc()) % step, qint64(0));
            if (i > 0)
                QCOMPARE(ticks[i] - ticks[i - 1], step);
            QCOMPARE(labels[qsizetype(i)], local.toString(format));
        }
    }
    const qint64 step = page.TimeTicks(1)[1] - page.TimeTicks(1)[0];
    // Zoomed in, finer round steps.
    QWidget* viewport = page.Views[0]->viewport();
    const QPointF at = page.Charts[0]->plotArea().center();
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 720), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    const std::vector<qint64>& ticks = page.TimeTicks(1);
    QVERIFY(ticks.size() >= 2);
    QVERIFY(ticks[1] - ticks[0] < step);
    const std::vector<qint64> round{1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
    QVERIFY(std::find(round.begin(), round.end(), ticks[1] - ticks[0]) != round.end());
}

void TestPages::hiddenPageAsksNothingAndCatchesUp() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    page.hide();
    QSignalSpy drawn(&page, &TTrendsPage::drawn);
    QVERIFY(Write(db, kNow + 1, kNow + 6));
    f.Now = kNow + 5;
    QTest::qWait(1500);
    QCOMPARE(drawn.count(), 0);

    // Shown again, it follows the run: the new seconds at the end, the
    // oldest gone.
    page.show();
    QTRY_COMPARE(page.FlowSeries(2, 1)->points().last().x(), (kNow + 5) * 1000.0 + 500);
    QCOMPARE(page.FlowSeries(2, 1)->points().first().x(), (kNow + 6 - 600) * 1000.0 + 500);
    QCOMPARE(page.FlowSeries(2, 1)->count(), 600);

    // And while shown, a new second comes in by itself.
    QVERIFY(Write(db, kNow + 6, kNow + 7));
    f.Now = kNow + 6;
    QTRY_COMPARE(page.FlowSeries(2, 1)->points().last().x(), (kNow + 6) * 1000.0 + 500);
    QCOMPARE(page.FlowSeries(2, 1)->count(), 600);
}

// A load held up (another program holds the store locked) shows the
// indicator after a blink; Cancel hides it at once, keeps what was drawn,
// drops the load when it comes back and asks nothing more by itself until
// the operator asks again.
void TestPages::slowLoadShowsIndicatorAndCancels() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    const QString moved = dir.filePath(QStringLiteral("moved.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    QVERIFY(QFile::copy(db, moved));
    QString path = db;
    TPageFixture f([&path] { return path; });
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    QVERIFY(!page.LoadingBar->isVisible());
    QVERIFY(!page.CancelLoadButton->isVisible());
    const qsizetype shown = page.FlowSeries(2, 0)->count();
    QVERIFY(shown > 0);

    // The store moves (the settings were saved) to a file another program
    // holds: exclusive from its first read, no other connection reads it
    // until this one closes.
    THeldStore lock(moved, QStringLiteral("lock"));
    QVERIFY2(lock.Held, qPrintable(lock.Error));
    path = moved;
    QSignalSpy drawn(&page, &TTrendsPage::drawn);
    page.BedBoxes[2]->setChecked(true);
    QVERIFY(page.Loading());
    QTRY_VERIFY_WITH_TIMEOUT(page.LoadingBar->isVisible() && page.CancelLoadButton->isVisible(),
                             1500);
    QCOMPARE(page.StatusLabel->text(), QStringLiteral("Loading..."));
    QTest::mouseClick(page.CancelLoadButton, Qt::LeftButton);
    QVERIFY(!page.LoadingBar->isVisible());
    QVERIFY(!page.CancelLoadButton->isVisible());
    QVERIFY(page.StatusLabel->text().startsWith(QStringLiteral("Loading cancelled")));
    QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 10000);
    lock.LetGo();
    // Nothing of the cancelled load drawn, nothing asked by the clock.
    QTest::qWait(1200);
    QCOMPARE(drawn.count(), 0);
    QVERIFY(!page.Loading());
    QCOMPARE(page.FlowSeries(2, 0)->count(), shown);
    QVERIFY(page.StatusLabel->text().startsWith(QStringLiteral("Loading cancelled")));

    // "Follow live" asks again, and the page follows the run once more.
    QTest::mouseClick(page.FollowLiveButton, Qt::LeftButton);
    QTRY_VERIFY(drawn.count() > 0);
    QCOMPARE(page.StatusLabel->text(), QStringLiteral("Following the run."));
    QCOMPARE(page.FlowSeries(2, 0)->count(), shown);
}

// A new request (another bed ticked) while a load is out cancels that load:
// what it brings back is never drawn, only the new one is.
void TestPages::newRequestCancelsTheLoadInFlight() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    const QString held = dir.filePath(QStringLiteral("held.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    QVERIFY(QFile::copy(db, held));
    QString path = db;
    TPageFixture f([&path] { return path; });
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    // The first load reads a store another program holds exclusively: it
    // waits, and fails when it gives up.
    THeldStore lock(held, QStringLiteral("hold"));
    QVERIFY2(lock.Held, qPrintable(lock.Error));
    QSignalSpy drawn(&page, &TTrendsPage::drawn);
    // What each drawing showed: its status line and how much of bed 2.
    QStringList statuses;
    QList<qsizetype> shown;
    connect(&page, &TTrendsPage::drawn, &page, [&] {
        statuses << page.StatusLabel->text();
        shown << page.FlowSeries(2, 0)->count();
    });
    path = held;
    page.BedBoxes[2]->setChecked(true);
    QVERIFY(page.Loading());
    QTest::qWait(300);
    QVERIFY(page.Loading());
    // The store is back; bed 4 ticked: the load of bed 3 in the held store
    // is of no use any more.
    path = db;
    page.BedBoxes[3]->setChecked(true);
    QTRY_VERIFY_WITH_TIMEOUT(drawn.count() > 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!page.Loading(), 15000);
    lock.LetGo();
    QTest::qWait(200);
    // Only the new loads drawn (the clock's follow-ups may come after),
    // from the store that answers: never the held store's failure, which
    // would have emptied the charts.
    QVERIFY(drawn.count() >= 1);
    for (int i = 0; i < statuses.size(); ++i) {
        QVERIFY2(!statuses[i].contains(QStringLiteral("held.sqlite")), qPrintable(statuses[i]));
        QVERIFY(shown[i] > 0);
    }
    QVERIFY(!page.StatusLabel->text().contains(QStringLiteral("held.sqlite")));
    // Bed 2's data, which the failed load would have emptied.
    QVERIFY(page.FlowSeries(2, 0)->count() > 0);
    QVERIFY(page.FlowSeries(4, 0) != nullptr);
}

// The cursor follows the pointer and the arrow keys and reads every
// series at its time with its unit; a click pins a second one with the
// differences; the range shown gets its statistics. All of it as text.
void TestPages::cursorsReadValuesAndTheRange() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    QChart* chart = page.Charts[0];
    QChartView* view = page.Views[0];
    // The point of the view at the middle of second s.
    auto pointAt = [&](qint64 s) {
        const QPointF p = chart->mapToPosition(QPointF(s * 1000.0 + 500, 0), page.FlowSeries(2, 0));
        return view->mapFromScene(
            chart->mapToScene(QPointF(p.x(), chart->plotArea().center().y())));
    };
    const QString dilution = TReplyDecoder::CapacityUnitText(2).mid(1).chopped(1);
    const QString flow = TReplyDecoder::CapacityUnitText(0).mid(1).chopped(1);
    auto lines = [&] { return page.Readout->toPlainText().split(QLatin1Char('\n')); };
    // The pointer moved over the view to `at`, as the window system tells.
    auto moveTo = [&](const QPoint& at) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), view->viewport()->mapToGlobal(QPointF(at)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
    };
    QCOMPARE(page.Readout->accessibleName(), QStringLiteral("Cursor readout"));
    QVERIFY(page.Readout->isReadOnly());

    // Pointer at kNow - 103: raw 16070, 100.4375.
    moveTo(pointAt(kNow - 103));
    QTRY_COMPARE(page.CursorMs() / 1000, kNow - 103);
    QVERIFY(page.CursorLines(0)[0]->isVisible() && page.CursorLines(1)[0]->isVisible());
    QVERIFY(
        std::abs(
            page.CursorLines(0)[0]->line().x1() -
            chart->mapToPosition(QPointF(double(page.CursorMs()), 0), page.FlowSeries(2, 0)).x()) <
        0.5);
    QVERIFY(!page.CursorLines(0)[1]->isVisible());
    QStringList l = lines();
    QVERIFY2(l.size() >= 3, qPrintable(l.join(QLatin1Char('|'))));
    QCOMPARE(l[0],
             QStringLiteral("Cursor ") + QDateTime::fromMSecsSinceEpoch(page.CursorMs())
                                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QCOMPARE(l[1], QStringLiteral("  Bed 2 dilution: 100.4 ") + dilution);
    QCOMPARE(l[2], QStringLiteral("  Bed 2 flow: 0.5000 ") + flow);

    // The arrows move it by a pixel's time, Shift by ten; they do not pan.
    const qint64 before = page.CursorMs();
    const double pixel = 600000.0 / chart->plotArea().width();
    QTest::keyClick(view, Qt::Key_Right);
    QVERIFY(std::abs(double(page.CursorMs() - before) - pixel) < 2);
    QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    QVERIFY(std::abs(double(page.CursorMs() - before) + 9 * pixel) < 2);
    QVERIFY(page.FollowsLive());

    // A click pins the second cursor at kNow - 200 (raw 16000, 100.0).
    moveTo(pointAt(kNow - 103));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointAt(kNow - 200));
    QTRY_COMPARE(page.PinMs() / 1000, kNow - 200);
    QVERIFY(page.FollowsLive());
    moveTo(pointAt(kNow - 103));
    QTRY_COMPARE(page.CursorMs() / 1000, kNow - 103);
    QVERIFY(page.CursorLines(0)[1]->isVisible());
    l = lines();
    QVERIFY2(l.size() >= 6, qPrintable(l.join(QLatin1Char('|'))));
    QVERIFY2(l[3].startsWith(QStringLiteral("Pinned ")) &&
                 l[3].endsWith(QStringLiteral("; cursor - pinned: 1 min 37 s")),
             qPrintable(l[3]));
    QCOMPARE(l[4], QStringLiteral("  Bed 2 dilution: 100.0 ") + dilution +
                       QStringLiteral("; cursor - pinned: +0.4375"));
    QCOMPARE(l[5], QStringLiteral("  Bed 2 flow: 0.5000 ") + flow +
                       QStringLiteral("; cursor - pinned: +0.0000"));

    // Statistics of the ten minutes shown: 100 + 0.0625 x (t mod 10).
    QVERIFY2(l.size() == 9, qPrintable(l.join(QLatin1Char('|'))));
    QVERIFY(l[6].startsWith(QStringLiteral("Range shown ")));
    QVERIFY(l[6].endsWith(QStringLiteral("(10 min):")));
    QCOMPARE(l[7], QStringLiteral("  Bed 2 dilution: mean 100.3, min 100.0, max 100.6, std. dev. "
                                  "0.1795 ") +
                       dilution + QStringLiteral("; outside the band 0.0 s; 1003 mln in total"));
    QCOMPARE(l[8], QStringLiteral("  Bed 2 flow: mean 0.5000, min 0.5000, max 0.5000, std. dev. "
                                  "0.0000 ") +
                       flow + QStringLiteral("; outside the band 0.0 s; 5.000 ln in total"));

    // Delete unpins.
    QTest::keyClick(view, Qt::Key_Delete);
    QCOMPARE(page.PinMs(), qint64(-1));
    QVERIFY(!page.CursorLines(0)[1]->isVisible());
    QVERIFY(!page.Readout->toPlainText().contains(QStringLiteral("Pinned")));
}

// No bed is drawn in the colour of a mark (alarm red, cleared green, set
// point blue) nor of the event lines (black, grey), and no two beds alike.
void TestPages::bedColoursStandApartFromMarks() {
    auto distance = [](const QColor& a, const QColor& b) {
        return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
    };
    const QList<QColor> marks{TrendMarkColour(0), TrendMarkColour(1), TrendMarkColour(2),
                              QColor(0, 0, 0), QColor(90, 90, 90)};
    for (int bed = 1; bed <= 12; ++bed) {
        for (const QColor& m : marks)
            QVERIFY2(distance(TrendBedColour(bed), m) > 80,
                     qPrintable(QStringLiteral("bed %1 and %2").arg(bed).arg(m.name())));
        for (int other = bed + 1; other <= 12; ++other)
            QVERIFY2(distance(TrendBedColour(bed), TrendBedColour(other)) > 70,
                     qPrintable(QStringLiteral("beds %1 and %2").arg(bed).arg(other)));
    }
    // And the charts use them.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    for (int part = 0; part < 2; ++part) {
        QCOMPARE(f.Page->FlowSeries(2, part)->pen().color(), TrendBedColour(2));
        for (int which = 0; which < 3; ++which)
            QCOMPARE(f.Page->MarkSeries(part, which)->color(), TrendMarkColour(which));
    }
}

// Locked, the value axes keep their range while a reading far above it
// comes in; unlocked, they fit it again.
void TestPages::lockedValueAxesStay() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    {
        // Bed 3's dilution MFC at 150, well above bed 2's 100.
        TRecordStoreOptions o;
        o.Path = db;
        o.RunId = 1;
        TRecordStore store(o, nullptr);
        std::vector<TSampleRow> rows;
        for (qint64 t = kNow - 599; t <= kNow; ++t) {
            TSampleRow r = Row(t, 0);
            r.Slot = 2;
            r.Address = 103;
            r.RawMin = r.RawMax = 24000;
            r.RawSum = 4ull * 24000;
            rows.push_back(r);
        }
        store.AddSamples(rows);
        QVERIFY(store.WaitWritten(30000));
    }
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());
    const double lo = page.ValueAxis(0)->min(), hi = page.ValueAxis(0)->max();
    QVERIFY(hi < 150);
    page.LockValueBox->setChecked(true);
    page.BedBoxes[2]->setChecked(true);
    QTRY_VERIFY(page.FlowSeries(3, 0)->count() > 0);
    QTRY_VERIFY(!page.Loading());
    QCOMPARE(page.ValueAxis(0)->min(), lo);
    QCOMPARE(page.ValueAxis(0)->max(), hi);
    // Unlocked, they fit what is shown again.
    page.LockValueBox->setChecked(false);
    QVERIFY(page.ValueAxis(0)->max() >= 150);
}

// Beds 1 to 3; the dilution MFC of bed 2 never answers, the flow MFC of
// bed 3 answers twice with a bad CRC and its dilution MFC twice with an
// exception.
void TestPages::healthTableMatchesJournal() {
    TAcqRig rig;
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2, 3};
    cfg.ReceiveTimeoutMs = 100;
    const int retries = 1;
    cfg.Tune = [&](TConfig& c) { c.Connection.MaxRetries = retries + 1; };
    QVERIFY2(rig.Open({QStringLiteral("--no-lag"), QStringLiteral("--fault"),
                       QStringLiteral("102:silent"), QStringLiteral("--fault"),
                       QStringLiteral("203:badcrc@2+1"), QStringLiteral("--fault"),
                       QStringLiteral("103:exception@2+1")},
                      cfg),
             qPrintable(rig.Sim.Error()));
    TfrmBlendex* w = rig.Window.get();
    w->Cycle().StartActionExecute();
    QTest::qWait(2500);
    w->Cycle().StopActionExecute();
    QTest::qWait(500);

    w->TabSet1->setCurrentIndex(3);
    QCOMPARE(w->PanelStack->currentWidget(), w->HealthPage);
    THealthTable& table = *w->HealthPage->Model();
    table.Refresh(QDateTime::currentMSecsSinceEpoch());
    const QMap<int, TLineCounts> expected = CountsFromJournal(rig.Requests(), retries);
    QVERIFY(expected.value(102).NoReply > 0);
    QCOMPARE(expected.value(203).BadCrc, 2);
    QCOMPARE(expected.value(103).Exception, 2);
    auto cell = [&](int row, int col) {
        return table.data(table.index(row, col), Qt::DisplayRole).toString();
    };
    int seen = 0;
    for (int row = 0; row < 24; ++row) {
        const int address = cell(row, THealthTable::hcAddress).toInt();
        const TLineCounts got{cell(row, THealthTable::hcOk).toLongLong(),
                              cell(row, THealthTable::hcNoReply).toLongLong(),
                              cell(row, THealthTable::hcBadCrc).toLongLong(),
                              cell(row, THealthTable::hcException).toLongLong(),
                              cell(row, THealthTable::hcRetries).toLongLong()};
        QVERIFY2(got == expected.value(address), qPrintable(QString::number(address)));
        seen += expected.contains(address);
        // The misses grew while the page was hidden: opening it is no news.
        QVERIFY(!table.StandsOut(row, THealthTable::hcNoReply));
        QVERIFY(!table.StandsOut(row, THealthTable::hcBadCrc));
        // The silent MFC is out of the cycle; the others of beds in use are in.
        QCOMPARE(cell(row, THealthTable::hcInCycle), address == 102 ? QStringLiteral("COM alarm")
                                                     : row < 6      ? QStringLiteral("yes")
                                                                    : QString());
    }
    QCOMPARE(seen, expected.size());
    const int row103 = 4; // bed 3, dilution
    QCOMPARE(cell(row103, THealthTable::hcAddress), QStringLiteral("103"));
    QVERIFY(table.data(table.index(row103, THealthTable::hcException), Qt::ToolTipRole)
                .toString()
                .contains(QLatin1String("code ")));

    // Sorted by the misses, the silent MFC comes first.
    w->HealthPage->Table->sortByColumn(THealthTable::hcNoReply, Qt::DescendingOrder);
    QCOMPARE(w->HealthPage->Proxy()->index(0, THealthTable::hcAddress).data().toInt(), 102);

    // "Reset counters" asks first: No keeps them, Yes clears them.
    QList<TMessageBoxRequest> asked;
    int answer = mrNo;
    ScopedMessageBoxHandler boxes([&](const TMessageBoxRequest& r) {
        asked << r;
        return answer;
    });
    w->HealthPage->ResetButton->click();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].Buttons, TMsgDlgButtons::mbYesNo);
    QVERIFY(w->Model().Mfc(TMfcId(1, TMfcPart::Dilution)).Health.Ok > 0);
    answer = mrYes;
    w->HealthPage->ResetButton->click();
    for (int row = 0; row < 24; ++row)
        for (int col : {THealthTable::hcOk, THealthTable::hcNoReply, THealthTable::hcBadCrc,
                        THealthTable::hcException, THealthTable::hcRetries})
            QCOMPARE(cell(row, col), QStringLiteral("0"));
    QVERIFY(!table.StandsOut(2, THealthTable::hcNoReply));
    // The silent MFC still shows, though its counts are gone.
    QCOMPARE(cell(2, THealthTable::hcInCycle), QStringLiteral("COM alarm"));

    // Misses that come while the page is watched stand out, only there.
    w->Cycle().StartActionExecute();
    QTRY_VERIFY_WITH_TIMEOUT(table.StandsOut(2, THealthTable::hcNoReply), 10000);
    w->Cycle().StopActionExecute();
    QVERIFY(!table.StandsOut(0, THealthTable::hcNoReply));
    QVERIFY(!table.StandsOut(1, THealthTable::hcNoReply));
}

// Tens of thousands of partner commands in the range shown: a mark stands
// for those of some pixels, so a few hundred are drawn, each at the first
// event it stands for, and a stretch without commands stays empty.
void TestPages::manyEventsMakeFewMarks() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    std::vector<TRunEvent> events;
    // 42 000 commands over the first 420 s of the ten minutes shown.
    for (int i = 0; i < 42000; ++i)
        events.push_back(Event((kNow - 599) * 1000 + i * 10, TEventKind::PartnerCommand, 2, i % 2));
    events.push_back(Event((kNow - 60) * 1000 + 250, TEventKind::FlowAlarm, 2, 0));
    QVERIFY(Write(db, kNow - 599, kNow + 1, events));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    int marks = 0;
    for (int part = 0; part < 2; ++part)
        for (int which = 0; which < 3; ++which)
            marks += page.MarkSeries(part, which)->count();
    QVERIFY2(marks > 50 && marks <= 400, qPrintable(QString::number(marks)));
    for (int part = 0; part < 2; ++part) {
        const QList<QPointF> commands = page.MarkSeries(part, 2)->points();
        QVERIFY(!commands.isEmpty());
        QCOMPARE(commands.first().x(), double((kNow - 599) * 1000 + part * 10));
        for (const QPointF& p : commands)
            QVERIFY(p.x() < double((kNow - 179) * 1000));
    }
    // The lone alarm is drawn where it happened.
    QCOMPARE(page.MarkSeries(0, 0)->points().value(0).x(), double((kNow - 60) * 1000 + 250));
}

void TestPages::exportWritesWhatTheToolPrints() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1,
                  {Event((kNow - 300) * 1000, TEventKind::FlowAlarm, 2, 0),
                   Event((kNow - 2000) * 1000, TEventKind::Started, 0, -1)}));
    TExportJob job;
    job.StorePath = db;
    job.From = kNow - 400;
    job.To = kNow - 100;
    job.Beds = {2};
    job.SamplesFile = dir.filePath(QStringLiteral("samples.csv"));
    job.EventsFile = dir.filePath(QStringLiteral("events.csv"));
    std::atomic<bool> cancel{false};
    QString error;
    int lastProgress = -1;
    QCOMPARE(RunExport(
                 job, cancel, [&](int p) { lastProgress = p; }, &error),
             TExportOutcome::Done);
    QCOMPARE(lastProgress, 1000);

    // --to names the last second included.
    const QString from =
        QDateTime::fromSecsSinceEpoch(job.From).toOffsetFromUtc(0).toString(Qt::ISODate);
    const QString to =
        QDateTime::fromSecsSinceEpoch(job.To - 1).toOffsetFromUtc(0).toString(Qt::ISODate);
    const QByteArray samples = ToolOutput({QStringLiteral("--db"), db, QStringLiteral("samples"),
                                           QStringLiteral("--from"), from, QStringLiteral("--to"),
                                           to, QStringLiteral("--bed"), QStringLiteral("2")});
    QCOMPARE(FileBytes(job.SamplesFile), samples);
    QCOMPARE(samples.count('\n'), 1 + 300 * 2);
    const QByteArray events =
        ToolOutput({QStringLiteral("--db"), db, QStringLiteral("events"), QStringLiteral("--from"),
                    from, QStringLiteral("--to"), to});
    QCOMPARE(FileBytes(job.EventsFile), events);
    QCOMPARE(events.count('\n'), 2);
}

// "Export..." proposes what the page shows: the stretch zoomed to and the
// beds not hidden by the legend; when done, it says where the files went,
// with their whole paths.
void TestPages::exportProposesWhatIsShownAndSaysWhere() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    page.BedBoxes[2]->setChecked(true);
    page.BedBoxes[4]->setChecked(true);
    QTRY_VERIFY(!page.Loading());
    QCOMPARE(page.ShownFrom(), kNow + 1 - 600);
    QCOMPARE(page.ShownTo(), kNow + 1);
    QCOMPARE(page.ShownBeds(), (std::vector<int>{2, 3, 5}));
    QWidget* viewport = page.Views[0]->viewport();
    const QPointF at = page.Charts[0]->plotArea().center();
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 360), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    QTest::mouseClick(page.LegendBeds[2], Qt::LeftButton);
    const qint64 from = page.ShownFrom();
    const qint64 to = page.ShownTo();
    QVERIFY(from > kNow - 599 && to < kNow && from < to);
    QCOMPARE(page.ShownBeds(), (std::vector<int>{2, 5}));

    TExportDialog d(db, page.ShownFrom(), page.ShownTo(), page.ShownBeds());
    QCOMPARE(d.FromEdit->dateTime().toSecsSinceEpoch(), from);
    // The field names the last second included.
    QCOMPARE(d.ToEdit->dateTime().toSecsSinceEpoch(), to - 1);
    for (int bed = 1; bed <= 12; ++bed)
        QCOMPARE(d.BedBoxes[static_cast<std::size_t>(bed - 1)]->isChecked(), bed == 2 || bed == 5);
    d.SamplesEdit->setText(dir.filePath(QStringLiteral("shown-samples.csv")));
    d.EventsEdit->setText(dir.filePath(QStringLiteral("shown-events.csv")));
    QVERIFY(d.StartExport());
    QTRY_VERIFY_WITH_TIMEOUT(!d.Running(), 10000);
    QCOMPARE(d.Outcome(), TExportOutcome::Done);
    const QString where = QStringLiteral("Records exported to %1 and %2")
                              .arg(QDir::toNativeSeparators(dir.filePath("shown-samples.csv")),
                                   QDir::toNativeSeparators(dir.filePath("shown-events.csv")));
    QCOMPARE(d.WhereText(), where);
    QCOMPARE(d.StatusLabel->text(), where);
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("shown-samples.csv"))));
}

// "Save picture...": the legend and both charts as a new PNG file, made as
// the export makes its files: a name that something has already (a file, a
// link planted to another's file) is refused and left as it was, and no
// file of the page's own is left behind.
void TestPages::savePictureMakesOnlyNewFiles_data() {
    QTest::addColumn<QString>("planted"); // what has the name: "", "file", "link", "no folder"
    QTest::addColumn<bool>("saved");
    QTest::newRow("a new name") << QString() << true;
    QTest::newRow("a file has the name") << QStringLiteral("file") << false;
    QTest::newRow("a link has the name") << QStringLiteral("link") << false;
    QTest::newRow("a dangling link has the name") << QStringLiteral("dangling") << false;
    QTest::newRow("no such folder") << QStringLiteral("no folder") << false;
}

void TestPages::savePictureMakesOnlyNewFiles() {
    QFETCH(QString, planted);
    QFETCH(bool, saved);
    QTemporaryDir dir;
    QTemporaryDir other;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 599, kNow + 1));
    TPageFixture f(db);
    QVERIFY(f.ShowWithBed(2));
    TTrendsPage& page = *f.Page;
    QTRY_VERIFY(!page.Loading());

    const QString pictures = dir.filePath(QStringLiteral("pictures"));
    QVERIFY(planted == QLatin1String("no folder") || QDir().mkpath(pictures));
    const QString path = QDir(pictures).filePath(QStringLiteral("trends.png"));
    const QString victim = other.filePath(QStringLiteral("theirs.txt"));
    {
        QFile theirs(victim);
        QVERIFY(theirs.open(QIODevice::WriteOnly));
        theirs.write("theirs");
    }
    if (planted == QLatin1String("file"))
        QVERIFY(QFile::copy(victim, path));
    else if (planted == QLatin1String("link"))
        QVERIFY(QFile::link(victim, path));
    else if (planted == QLatin1String("dangling"))
        QVERIFY(QFile::link(other.filePath(QStringLiteral("nothing")), path));

    QString error;
    QCOMPARE(page.SavePicture(path, &error), saved);
    QCOMPARE(FileBytes(victim), QByteArray("theirs"));
    QVERIFY(!QFileInfo::exists(other.filePath(QStringLiteral("nothing"))));
    if (!saved) {
        QVERIFY2(error.contains(path), qPrintable(error));
        if (planted == QLatin1String("file"))
            QCOMPARE(FileBytes(path), QByteArray("theirs"));
    } else {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QImage image(path);
        QCOMPARE(image.size(), page.ChartsPicture().size());
        QCOMPARE(image.width(), page.Views[0]->width());
        QCOMPARE(image.height(),
                 page.LegendPane->height() + page.Views[0]->height() + page.Views[1]->height());
        // The bed's line is in it.
        bool bed = false;
        for (int y = 0; y < image.height() && !bed; ++y)
            for (int x = 0; x < image.width() && !bed; ++x)
                bed = image.pixelColor(x, y) == TrendBedColour(2);
        QVERIFY(bed);
    }
    // Nothing else in the folder: no file of the page's own left behind.
    if (QFileInfo::exists(pictures))
        QCOMPARE(QDir(pictures).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                          QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("trends.png")});
}

void TestPages::cancelledExportLeavesNoFile() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 3 * 3600, kNow));
    const QString samples = dir.filePath(QStringLiteral("samples.csv"));
    {
        QFile other(dir.filePath(QStringLiteral("an-earlier-export.csv")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("an earlier export\n");
    }
    // Everything but the store's own files.
    auto files = [&] {
        QStringList names = QDir(dir.path()).entryList(QDir::Files);
        names.removeIf([](const QString& n) { return n.startsWith(QLatin1String("records.")); });
        return names;
    };
    const QStringList before = files();

    TExportJob job;
    job.StorePath = db;
    job.From = kNow - 3 * 3600;
    job.To = kNow;
    job.SamplesFile = samples;
    job.EventsFile = dir.filePath(QStringLiteral("events.csv"));
    std::atomic<bool> cancel{false};
    int calls = 0;
    QString error;
    // Cancel comes midway through the samples.
    const TExportOutcome outcome = RunExport(
        job, cancel,
        [&](int) {
            if (++calls == 2)
                cancel = true;
        },
        &error);
    QCOMPARE(outcome, TExportOutcome::Cancelled);
    QVERIFY(!QFileInfo::exists(samples));
    QCOMPARE(files(), before);
}

// A name in the export's folder that is taken already (another operator's
// link planted under the next minute's name, a file) is refused before
// anything is written: nothing is written through it, nothing replaced,
// and no file of the export is left behind.
void TestPages::exportNeverReplacesAName_data() {
    QTest::addColumn<QString>("planted"); // at the events file's name
    QTest::newRow("a link to another's file") << "link";
    QTest::newRow("a dangling link") << "dangling";
    QTest::newRow("a file") << "file";
}

void TestPages::exportNeverReplacesAName() {
    QFETCH(QString, planted);
    QTemporaryDir dir, victimDir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 60, kNow, {Event((kNow - 30) * 1000, TEventKind::Started, 0, -1)}));
    const QString victim = victimDir.filePath(QStringLiteral("private.txt"));
    const QString events = dir.filePath(QStringLiteral("events.csv"));
    const QByteArray own("the victim's own words\n");
    if (planted == QLatin1String("file")) {
        QFile f(events);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(own);
    } else {
        if (planted == QLatin1String("link")) {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(own);
        }
        QVERIFY(QFile::link(victim, events));
    }
    // Everything but the store's own files (a reader may leave its -shm).
    const auto files = [&] {
        QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
        names.removeIf([](const QString& n) { return n.startsWith(QLatin1String("records.")); });
        return names;
    };
    const QStringList before = files();

    TExportJob job;
    job.StorePath = db;
    job.From = kNow - 60;
    job.To = kNow;
    job.SamplesFile = dir.filePath(QStringLiteral("samples.csv"));
    job.EventsFile = events;
    std::atomic<bool> cancel{false};
    QString error;
    QCOMPARE(RunExport(
                 job, cancel, [](int) {}, &error),
             TExportOutcome::Failed);
    QVERIFY2(error.contains(events) && error.contains(QLatin1String("exists already")),
             qPrintable(error));
    if (planted == QLatin1String("file"))
        QCOMPARE(FileBytes(events), own);
    else
        QCOMPARE(QFileInfo(events).symLinkTarget(), victim);
    if (planted == QLatin1String("link"))
        QCOMPARE(FileBytes(victim), own);
    else
        QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(files(), before);

    // Under a free name it is written, and then that name is taken too.
    job.EventsFile = dir.filePath(QStringLiteral("events-2.csv"));
    QCOMPARE(RunExport(
                 job, cancel, [](int) {}, &error),
             TExportOutcome::Done);
    QCOMPARE(FileBytes(job.EventsFile).count('\n'), 2);
    QCOMPARE(RunExport(
                 job, cancel, [](int) {}, &error),
             TExportOutcome::Failed);
    QVERIFY2(error.contains(job.SamplesFile), qPrintable(error));
}

void TestPages::exportGoesToTheDocumentsFolder() {
    TExportDialog d(QStringLiteral("/var/lib/blendex/records.sqlite"), kNow - 600, kNow, {});
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QVERIFY(!docs.isEmpty());
    QCOMPARE(QFileInfo(d.SamplesEdit->text()).absolutePath(), docs);
    QCOMPARE(QFileInfo(d.EventsEdit->text()).absolutePath(), docs);
}

void TestPages::exportDialogRefuses_data() {
    QTest::addColumn<QString>("samples");
    QTest::addColumn<QString>("events");
    QTest::addColumn<bool>("swap");
    QTest::addColumn<QString>("why");
    QTest::newRow("nothing") << ""
                             << "" << false << "Choose samples";
    QTest::newRow("same file") << "x.csv"
                               << "x.csv" << false << "two different files";
    QTest::newRow("to before from") << "s.csv"
                                    << "e.csv" << true << "\"To\" must come after";
}

void TestPages::exportDialogRefuses() {
    QFETCH(QString, samples);
    QFETCH(QString, events);
    QFETCH(bool, swap);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    QVERIFY(Write(db, kNow - 10, kNow));
    TExportDialog d(db, kNow - 10, kNow, {2});
    if (swap) {
        d.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow));
        d.ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 10));
    }
    d.SamplesEdit->setText(samples.isEmpty() ? QString() : dir.filePath(samples));
    d.EventsEdit->setText(events.isEmpty() ? QString() : dir.filePath(events));
    QVERIFY(!d.StartExport());
    QVERIFY2(d.StatusLabel->text().contains(why), qPrintable(d.StatusLabel->text()));
    QVERIFY(!d.Running());
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files), QStringList());

    // The same dialog with good fields writes both files and closes.
    if (swap) {
        d.FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 10));
        d.ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(kNow - 1));
        QSignalSpy ended(&d, &TExportDialog::exportEnded);
        QVERIFY(d.StartExport());
        // While it runs, only Cancel can be pressed.
        QVERIFY(d.Running());
        QVERIFY(d.CancelButton->isEnabled());
        QVERIFY(!d.ExportButton->isEnabled());
        QVERIFY(!d.SamplesEdit->isEnabled());
        QVERIFY(ended.wait(10000));
        QVERIFY(d.ExportButton->isEnabled());
        QCOMPARE(d.Outcome(), TExportOutcome::Done);
        QCOMPARE(FileBytes(dir.filePath(samples)).count('\n'), 1 + 10 * 2);
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }
}

// Cancel is the one button that works while the export runs, and pressing
// it stops the export: no file is left and the dialog closes.
void TestPages::exportDialogCancelsWhileRunning() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.sqlite"));
    // A day of one bed: long enough that the export is still running when
    // Cancel is pressed.
    QVERIFY(Write(db, kNow - 24 * 3600, kNow));
    TExportDialog d(db, kNow - 24 * 3600, kNow, {2});
    d.SamplesEdit->setText(dir.filePath(QStringLiteral("samples.csv")));
    d.EventsBox->setChecked(false);
    d.show();
    QVERIFY(d.StartExport());
    QVERIFY(d.CancelButton->isEnabled());
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    QVERIFY(!d.Running());
    QCOMPARE(d.Outcome(), TExportOutcome::Cancelled);
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(!d.isVisible());
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files), QStringList());
}

void TestPages::mainAndLogUnchanged() {
    TestEnv env;
    TBlendexOptions options;
    options.ConfigPath = env.ConfigPath();
    TfrmBlendex form(options);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.TabSet1->count(), 5);
    const QStringList tabs{"Main", "Log", "Trends", "Health", "Programs"};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(form.TabSet1->tabText(i), tabs[i]);
    const QImage main = form.Panel1->grab().toImage();
    form.TabSet1->setCurrentIndex(1);
    QCOMPARE(form.PanelStack->currentWidget(), form.Panel2);
    const QImage log = form.Panel2->grab().toImage();
    for (int tab : {2, 3, 4}) {
        form.TabSet1->setCurrentIndex(tab);
        QCOMPARE(form.PanelStack->currentWidget(), tab == 2 ? static_cast<QWidget*>(form.TrendsPage)
                                                   : tab == 3
                                                       ? static_cast<QWidget*>(form.HealthPage)
                                                       : static_cast<QWidget*>(form.ProgramsPage));
    }
    form.TabSet1->setCurrentIndex(1);
    QCOMPARE(form.Panel2->grab().toImage(), log);
    form.TabSet1->setCurrentIndex(0);
    QCOMPARE(form.PanelStack->currentWidget(), form.Panel1);
    QCOMPARE(form.Panel1->grab().toImage(), main);
    form.CloseWithoutQuery();
}

void TestPages::everyControlIsNamed() {
    TRigModel model;
    TTrendsPage trends(model, [] { return QString(); });
    THealthPage health(model);
    TExportDialog dialog(QStringLiteral("/nonexistent/records.sqlite"), kNow - 600, kNow, {});
    for (QWidget* top : {static_cast<QWidget*>(&trends), static_cast<QWidget*>(&health),
                         static_cast<QWidget*>(&dialog)}) {
        for (QWidget* w : top->findChildren<QWidget*>()) {
            if (!(w->focusPolicy() & Qt::TabFocus) || w->parentWidget() == nullptr ||
                qobject_cast<QAbstractScrollArea*>(w->parentWidget()))
                continue;
            // The inner parts of a compound control go by the control's name.
            if (w->parentWidget()->inherits("QAbstractSpinBox") ||
                w->parentWidget()->inherits("QComboBox") ||
                w->parentWidget()->inherits("QCalendarWidget"))
                continue;
            QVERIFY2(!w->accessibleName().isEmpty(),
                     qPrintable(QStringLiteral("%1 %2").arg(
                         QLatin1String(w->metaObject()->className()), w->objectName())));
        }
    }
    // The new buttons answer to Alt and a letter.
    for (QPushButton* b : {trends.FollowLiveButton, trends.ExportButton, health.ResetButton})
        QVERIFY2(b->text().contains(QLatin1Char('&')), qPrintable(b->text()));
    // Tab goes through the beds, then the range and the buttons.
    auto next = [](QWidget* w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    QCOMPARE(next(trends.BedBoxes[0]), trends.BedBoxes[1]);
    QCOMPARE(next(trends.BedBoxes[11]), trends.RangeBox);
    QCOMPARE(next(trends.FollowLiveButton), trends.LockValueBox);
    QCOMPARE(next(trends.LockValueBox), trends.ExportButton);
    QVERIFY(trends.LockValueBox->text().contains(QLatin1Char('&')));
}

BLX_TEST_MAIN(TestPages)
#include "tst_pages.moc"
