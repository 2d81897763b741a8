/*
 * Draws the recorded flow, set point, alarm band and events of the ticked beds on two time charts,
 * one for each part, with a cursor readout, statistics and a PNG picture. Controls and chart
 * gestures end in Request, and SendNext then posts one request at a time to a mailbox that a
 * loader thread waits on. That thread owns the store connection and hands its result back by a
 * queued call to TakeResult, from where OnLoaded replaces the data or appends a tail and Draw
 * rebuilds the series. Serial numbers and the atomic CancelUpTo decide which results still count.
 * Ranges and buckets are in seconds, while events, markers, bands and cursors are in milliseconds.
 */
#include "ui/pages/TrendsPage.h"

#include "domain/acquisition/ReplyDecoder.h"
#include "domain/records/RecordTypes.h"
#include "domain/rig/MfcId.h"
#include "domain/rig/RigModel.h"
#include "records/RollUp.h"
#include "ui/pages/ExportDialog.h"
#include "ui/widgets/FlowLayout.h"

#include <QAccessible>
#include <QApplication>
#include <QAreaSeries>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsLineItem>
#include <QGraphicsSimpleTextItem>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRubberBand>
#include <QScatterSeries>
#include <QSplitter>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace blx {

namespace {

// Indexed by the current entry of RangeBox, so the order must match the first four texts added in
// BuildControls: entry 1, "1 h", gives 3600 seconds. "From/to" has no span here, and RangeFrom
// handles it before looking one up.
constexpr qint64 kSpans[] = {600, 3600, 8 * 3600, 24 * 3600};
// The width of a mark's group of events, in pixels (buckets).
constexpr qint64 kMarkPixels = 12;
// Following the run: at most twice a second.
constexpr int kLiveMs = 500;
// A zoom or pan settles before the finer data is asked for.
constexpr int kZoomSettleMs = 300;
// A load taking longer than this shows the indicator and its Cancel.
constexpr int kLoadingShownMs = 200;
// Index 0 is dilution and index 1 is flow, the same part numbers that index Charts, the axes and
// each bed's pair of series.
const char* const kPartTitles[2] = {"Dilution MFCs", "Flow MFCs"};
const char* const kPartNames[2] = {"Dilution", "Flow"};

// The event kinds marked, in the order of the mark series.
int MarkIndex(int kind) {
    // The result picks the series in FMarkSeries and the colour in TrendMarkColour: 0 for an
    // alarm, 1 for its clearing, 2 for anything that writes or changes a set point. For -1
    // DrawMarks skips the event.
    switch (static_cast<TEventKind>(kind)) {
    case TEventKind::FlowAlarm:
        return 0;
    case TEventKind::FlowAlarmCleared:
        return 1;
    case TEventKind::SetPointApplied:
    case TEventKind::PartnerCommand:
    case TEventKind::ProgramSetPoint:
    case TEventKind::SetPointChanged:
        return 2;
    default:
        return -1;
    }
}

// Events as the operator reads them.
QString EventText(const TTrendEvent& e) {
    QString what;
    switch (static_cast<TEventKind>(e.Kind)) {
    case TEventKind::ProgramStarted:
        what = QStringLiteral("Program started");
        break;
    case TEventKind::ProgramClosed:
        what = QStringLiteral("Program closed");
        break;
    case TEventKind::Started:
        what = QStringLiteral("Start");
        break;
    case TEventKind::Stopped:
        what = QStringLiteral("Stop");
        break;
    case TEventKind::ConnectionOpened:
        what = QStringLiteral("Connection opened");
        break;
    case TEventKind::ConnectionLost:
        what = QStringLiteral("Connection lost");
        break;
    case TEventKind::ComAlarm:
        // A negative part means that the event names no MFC, so the text stops at the bed. Part 0
        // reads as dilution and any higher one as flow.
        what = e.Part >= 0
                   ? QStringLiteral("Communication alarm, bed %1 %2 MFC")
                         .arg(e.Bed)
                         .arg(e.Part == 0 ? QStringLiteral("dilution") : QStringLiteral("flow"))
                   : QStringLiteral("Communication alarm, bed %1").arg(e.Bed);
        break;
    default:
        what = QString::fromLatin1(EventKindName(e.Kind));
        break;
    }
    // The detail is shown for these two kinds alone; for the others the text stays as chosen above
    // even when the event carries a detail.
    if (!e.Detail.isEmpty() && (static_cast<TEventKind>(e.Kind) == TEventKind::ConnectionLost ||
                                static_cast<TEventKind>(e.Kind) == TEventKind::ComAlarm))
        what += QStringLiteral(" (%1)").arg(e.Detail);
    return QDateTime::fromMSecsSinceEpoch(e.TimeMs).toString(
               QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral("  ") + what;
}

// The lines a group's tooltip lists before "...".
constexpr int kMarkerLines = 5;

// DrawMarkers and the legend's keys both take their pens from here, so a change of style shows in
// both places. GroupMarkers gives a group of differing kinds the kind 0, which the legend calls
// "Several events".
QPen MarkerPen(int kind) {
    switch (static_cast<TEventKind>(kind)) {
    case TEventKind::ProgramStarted:
    case TEventKind::ProgramClosed:
    case TEventKind::Started:
    case TEventKind::Stopped:
        return QPen(QColor(0, 0, 0), 1.0, Qt::SolidLine);
    case TEventKind::ConnectionOpened:
    case TEventKind::ConnectionLost:
        return QPen(QColor(90, 90, 90), 1.0, Qt::DashLine);
    case TEventKind::ComAlarm:
        return QPen(QColor(90, 90, 90), 1.0, Qt::DotLine);
    default:
        return QPen(QColor(0, 0, 0), 1.0, Qt::DashDotLine);
    }
}

// A marker line that the pointer finds a few pixels either side of it.
class TMarkerLineItem : public QGraphicsLineItem {
public:
    using QGraphicsLineItem::QGraphicsLineItem;
    // Widened by 4 pixels on each side to hold the 8 pixel wide shape below. The scene looks items
    // up by their bounding rectangle first, so a shape reaching outside it would not be found
    // there by the pointer.
    QRectF boundingRect() const override {
        return QGraphicsLineItem::boundingRect().adjusted(-4, 0, 4, 0);
    }
    // Hit testing and tooltips go by this outline and not by the painted line: a stroke 8 wide
    // around it, which reaches 4 pixels to either side.
    QPainterPath shape() const override {
        QPainterPath path;
        path.moveTo(line().p1());
        path.lineTo(line().p2());
        QPainterPathStroker stroker;
        stroker.setWidth(8);
        return stroker.createStroke(path);
    }
};

// Room below the plot area for the time labels the page draws.
qreal TimeLabelRoom(const QChart* chart) {
    // PlaceTimeTicks sets its labels 3 pixels below the plot area, so the 6 added to the text
    // height leave 3 more under them.
    return QFontMetricsF(chart->font()).height() + 6;
}

// Room right of the plot area for half the last time label.
qreal TimeLabelRightRoom(const QChart* chart) {
    // A label is centred on its tick, so one at the right edge sticks out by half its width. The
    // sample text has the shape of the longest format PlaceTimeTicks uses, and 2 pixels are spare.
    return QFontMetricsF(chart->font()).horizontalAdvance(QStringLiteral("00-00 00:00")) / 2 + 2;
}

} // namespace

// One event shows its own line. A group gets a heading with its count and time span, then the
// lines it kept, and dots when it counts more events than lines: 8 events with 5 lines kept end in
// "...".
QString MarkerToolTip(const TTrendMarker& marker) {
    if (marker.Count == 1 && !marker.Lines.isEmpty())
        return marker.Lines.first();
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QString text = QStringLiteral("%1 events from %2 to %3:")
                       .arg(marker.Count)
                       .arg(QDateTime::fromMSecsSinceEpoch(marker.TimeMs).toString(format),
                            QDateTime::fromMSecsSinceEpoch(marker.LastMs).toString(format));
    for (const QString& line : marker.Lines)
        text += QLatin1Char('\n') + line;
    if (marker.Count > marker.Lines.size())
        text += QStringLiteral("\n...");
    return text;
}

// Groups markers that are groups already, so that tails appended one after another do not pile up
// lines. The markers must come in time order, as each is compared with the slot of the one before
// it and no earlier group is looked at again. The number to keep, most, must be above zero because
// it divides.
std::vector<TTrendMarker> GroupMarkers(const std::vector<TTrendMarker>& markers, qint64 fromMs,
                                       qint64 toMs, std::size_t most) {
    std::vector<TTrendMarker> out;
    // The slot length is rounded up so that the range never needs more than the slots asked for:
    // 3,600,000 ms for 200 markers gives 18,000 ms each. The least of 1 ms keeps the division
    // below valid for an empty range.
    const qint64 slot = std::max<qint64>(1, (toMs - fromMs + qint64(most) - 1) / qint64(most));
    qint64 lastSlot = std::numeric_limits<qint64>::min();
    for (const TTrendMarker& m : markers) {
        const qint64 at = (m.TimeMs - fromMs) / slot;
        if (out.empty() || at != lastSlot) {
            out.push_back(m);
            lastSlot = at;
            continue;
        }
        TTrendMarker& g = out.back();
        g.LastMs = std::max(g.LastMs, m.LastMs);
        // Once 0, the kind stays 0: a later marker either differs and sets it again or is mixed
        // itself.
        if (g.Kind != m.Kind)
            g.Kind = 0;
        // The counts add up although the lines stop at kMarkerLines, and from that difference
        // MarkerToolTip knows that lines were left out.
        g.Count += m.Count;
        for (const QString& line : m.Lines)
            if (g.Lines.size() < kMarkerLines)
                g.Lines.append(line);
    }
    return out;
}

// The same slots as above, but starting from single events as the store returns them, again in
// time order. The loader thread runs it, so the page receives markers that are ready to draw.
std::vector<TTrendMarker> GroupMarkers(const std::vector<TTrendEvent>& events, qint64 fromMs,
                                       qint64 toMs, std::size_t most) {
    std::vector<TTrendMarker> out;
    const qint64 slot = std::max<qint64>(1, (toMs - fromMs + qint64(most) - 1) / qint64(most));
    qint64 lastSlot = std::numeric_limits<qint64>::min();
    for (const TTrendEvent& e : events) {
        const qint64 at = (e.TimeMs - fromMs) / slot;
        if (out.empty() || at != lastSlot) {
            // Count is not set here: the total is right only while a new marker starts at 1 by its
            // own default, as the later events of the slot each add one.
            TTrendMarker m;
            m.TimeMs = m.LastMs = e.TimeMs;
            m.Kind = e.Kind;
            m.Lines.append(EventText(e));
            out.push_back(std::move(m));
            lastSlot = at;
            continue;
        }
        // Only the first few of a group are put into words: a group may
        // hold thousands.
        TTrendMarker& g = out.back();
        g.LastMs = std::max(g.LastMs, e.TimeMs);
        if (g.Kind != e.Kind)
            g.Kind = 0;
        ++g.Count;
        if (g.Lines.size() < kMarkerLines)
            g.Lines.append(EventText(e));
    }
    return out;
}

QColor TrendBedColour(int bed) {
    // Twelve hues none of which is the alarms' red, the clearings' green,
    // the set points' blue or the event lines' black and grey.
    static const QColor colours[12] = {
        QColor(230, 120, 0),   QColor(130, 60, 180),  QColor(0, 160, 160),   QColor(160, 40, 90),
        QColor(220, 80, 180),  QColor(150, 150, 0),   QColor(90, 170, 250),  QColor(240, 200, 0),
        QColor(250, 140, 130), QColor(120, 200, 120), QColor(200, 160, 220), QColor(0, 90, 110)};
    // Bed 1 takes the first colour and bed 13 would take it again; a number below 1 is treated as
    // bed 1, so the index stays inside the table.
    return colours[(std::max(bed, 1) - 1) % 12];
}

// The order is that of MarkIndex: red for an alarm, green for its clearing, blue for a set point.
// An index outside 0 to 2 is clamped to the nearest one.
QColor TrendMarkColour(int which) {
    static const QColor colours[3] = {QColor(220, 0, 0), QColor(0, 150, 0), QColor(0, 0, 200)};
    return colours[std::clamp(which, 0, 2)];
}

// --- loader -----------------------------------------------------------------

namespace {

// Runs on the loader thread and touches nothing of the page. The request's identity and range are
// copied into the result first, so that OnLoaded can judge even a result that returned early with
// an error or a cancel.
TTrendResult Load(TTrendSource& source, const TTrendRequest& request,
                  const std::atomic<quint64>& cancelUpTo) {
    TTrendResult r;
    r.Serial = request.Serial;
    r.Tail = request.Tail;
    r.From = request.From;
    r.To = request.To;
    r.Bucket = request.Bucket;
    // The connection is kept from one request to the next and opened again only when it is closed
    // or the store's path has changed.
    if (!source.IsOpen() || source.Path() != request.Path) {
        if (!source.Open(request.Path, &r.Error))
            return r;
    }
    // Everything up to the stored serial is cancelled: request 7 stops when the value is 7 or 9
    // and goes on when it is 6. The call also records the answer in the result, where OnLoaded
    // reads it.
    auto cancelled = [&] {
        r.Cancelled = cancelUpTo.load() >= request.Serial;
        return r.Cancelled;
    };
    // The cancel is tested before each read, so a replaced request gives way after the read under
    // way and not after all of them, which may be 24 for twelve beds.
    for (int bed : request.Beds)
        for (int part = 0; part < 2; ++part)
            if (cancelled() ||
                !source.Buckets(bed, part, request.From, request.To, request.Bucket,
                                r.Data[bed][static_cast<std::size_t>(part)], &r.Error))
                return r;
    if (cancelled())
        return r;
    // A mark stands for the events of its kind within some pixels: however
    // many there are, a range draws a few hundred at most.
    if (!source.Marks(request.Beds, request.From * 1000, request.To * 1000, r.Marks, &r.Error,
                      request.Bucket * 1000 * kMarkPixels))
        return r;
    // The bands from the start of what is shown: a tail asks for them all
    // again, as they are few.
    if (!source.Bands(request.BandsFrom * 1000, request.To * 1000, r.Bands, &r.Error))
        return r;
    // Read last, and grouped here into few markers. If this read fails, the buckets, marks and
    // bands gathered before it stay in the result beside the error text.
    std::vector<TTrendEvent> rig;
    if (source.RigEvents(request.Beds, request.From * 1000, request.To * 1000, rig, &r.Error))
        r.Markers = GroupMarkers(rig, request.From * 1000, request.To * 1000);
    return r;
}

} // namespace

// The body of the loader thread: wait for a request, load it, leave the result and tell the page,
// until Stop is set. The page must outlive it, which the page's destructor ensures by joining the
// thread.
void RunTrendLoader(TTrendMailbox& mailbox, QObject* page) {
    // The store's connection lives and ends on this thread.
    TTrendSource source;
    for (;;) {
        TTrendRequest request;
        {
            // The condition is tested under the lock before sleeping and after each wake, so a
            // request posted before the thread got here is not missed and a wake without cause
            // does no harm. Stop is looked at first and wins over a request that is still waiting.
            std::unique_lock<std::mutex> lock(mailbox.Mutex);
            mailbox.Wake.wait(lock, [&] { return mailbox.Stop || mailbox.Request; });
            if (mailbox.Stop)
                return;
            request = std::move(*mailbox.Request);
            mailbox.Request.reset();
        }
        // Done without the lock: the page can post or stop while the store is being read. A cancel
        // reaches the load through the atomic and needs no lock at all.
        TTrendResult result = Load(source, request, mailbox.CancelUpTo);
        {
            std::lock_guard<std::mutex> lock(mailbox.Mutex);
            // Asked again because the page may have begun to go while the load ran; the result is
            // dropped then and no call is queued for it.
            if (mailbox.Stop)
                return;
            mailbox.Result = std::move(result);
        }
        // Queued, so TakeResult runs on the page's own thread, where widgets may be touched. It is
        // found by name, so renaming it or taking it from the meta-object system would break this
        // call at run time, not at compile time.
        QMetaObject::invokeMethod(page, "TakeResult", Qt::QueuedConnection);
    }
}

// --- chart view ---------------------------------------------------------------

TTrendChartView::TTrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    // The box and the pan choose time only: the values always fit the data.
    setRubberBand(QChartView::HorizontalRubberBand);
    setRenderHint(QPainter::Antialiasing, false);
    // Lets both a click and the Tab key give the view the keyboard, without which keyPressEvent
    // would not be reached.
    setFocusPolicy(Qt::StrongFocus);
}

// Zooms by handing the chart a rectangle in plot pixels that is to fill the plot: a smaller one
// zooms in, a larger one zooms out. A wheel event without vertical movement is passed on as
// ignored.
void TTrendChartView::wheelEvent(QWheelEvent* event) {
    const QRectF plot = chart()->plotArea();
    // One notch of a common wheel reports 120, so a notch is one step; finer devices give
    // fractions, and the power below takes those too.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0.0 || plot.width() <= 0) {
        event->ignore();
        return;
    }
    // The time under the pointer stays where it is.
    const double factor = std::pow(0.8, steps);
    // Example for one step in, factor 0.8, with the plot from 100 to 600 and the pointer at 200:
    // the left edge becomes 120 and the width 400. The pointer was a fifth of the way along, and
    // 80 of 400 is a fifth again, so its time stays put.
    const double x = std::clamp(event->position().x(), plot.left(), plot.right());
    QRectF r = plot;
    r.setLeft(x - (x - plot.left()) * factor);
    r.setWidth(plot.width() * factor);
    chart()->zoomIn(r);
    event->accept();
    emit userZoomed();
}

// The right and middle buttons pan. Their press, moves and release are kept from the base class,
// so its rubber band does not start. The left press is remembered to tell a click from a drag on
// release.
void TTrendChartView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) {
        FPanning = true;
        FLast = event->position();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton)
        FPressAt = event->position();
    QChartView::mousePressEvent(event);
}

// While panning, the chart scrolls against the pointer: a drag of 30 pixels to the right scrolls
// by -30 and brings earlier times in. FLast moves along, so each event adds just its own step.
void TTrendChartView::mouseMoveEvent(QMouseEvent* event) {
    if (FPanning) {
        const QPointF d = event->position() - FLast;
        FLast = event->position();
        chart()->scroll(-d.x(), 0);
        event->accept();
        emit userZoomed();
        return;
    }
    if (const qint64 t = TimeAt(event->position()); t >= 0)
        emit cursorMoved(t);
    QChartView::mouseMoveEvent(event);
}

// Finds the time at a position of the view by its share of the plot's width: halfway between
// 10,000 and 20,000 ms gives 15,000. The position goes through scene and chart coordinates first,
// as the plot area is given in the chart's own. The result is -1 outside the plot or without a
// usable time range, and callers test for it.
qint64 TTrendChartView::TimeAt(const QPointF& position) const {
    const QRectF plot = chart()->plotArea();
    const QPointF at = chart()->mapFromScene(mapToScene(position.toPoint()));
    const auto [min, max] = TimeRange();
    if (plot.width() <= 0 || max <= min || at.x() < plot.left() || at.x() > plot.right())
        return -1;
    return qint64(std::llround(min + (at.x() - plot.left()) / plot.width() * (max - min)));
}

void TTrendChartView::mouseReleaseEvent(QMouseEvent* event) {
    if (FPanning) {
        FPanning = false;
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QChartView::mouseReleaseEvent(event);
        return;
    }
    // Only a box dragged open zooms: a click, on the plot or on the legend,
    // or a hand that shook by a pixel or two leaves the view as it was.
    const QPointF moved = event->position() - FPressAt;
    const int least = QApplication::startDragDistance();
    if (std::abs(moved.x()) < least || std::abs(moved.y()) < least)
        if (auto* band = findChild<QRubberBand*>())
            band->hide();
    // The base class does not say whether it zoomed, so the range is compared before and after it
    // handled the release. A changed range is a zoom; an unchanged one counts as a click and pins
    // the second cursor where the button came up.
    const auto before = TimeRange();
    QChartView::mouseReleaseEvent(event);
    if (TimeRange() != before)
        emit userZoomed();
    else if (const qint64 t = TimeAt(event->position()); t >= 0)
        emit cursorPinned(t);
}

// The ends of the first horizontal axis in milliseconds. Without a date axis both are 0, which
// TimeAt sees as an empty range.
std::pair<qreal, qreal> TTrendChartView::TimeRange() const {
    const QList<QAbstractAxis*> axes = chart()->axes(Qt::Horizontal);
    if (axes.isEmpty())
        return {};
    const auto* time = qobject_cast<const QDateTimeAxis*>(axes.first());
    if (!time)
        return {};
    return {qreal(time->min().toMSecsSinceEpoch()), qreal(time->max().toMSecsSinceEpoch())};
}

// The cases that break have moved the view and reach the userZoomed at the end. Those that return
// have not: they move or unpin the cursor, go back to live or leave the key to the base class, and
// must not mark the view as zoomed.
void TTrendChartView::keyPressEvent(QKeyEvent* event) {
    // Panning by key moves a tenth of the plot's width; the cursor moves by 1 pixel, or by 10 with
    // Shift.
    const double step = chart()->plotArea().width() / 10.0;
    const bool pan = event->modifiers() & Qt::ControlModifier;
    const int pixels = event->modifiers() & Qt::ShiftModifier ? 10 : 1;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (!pan) {
            // The arrows move the cursor; with Ctrl they pan.
            event->accept();
            emit cursorStepped(event->key() == Qt::Key_Left ? -pixels : pixels);
            return;
        }
        chart()->scroll(event->key() == Qt::Key_Left ? -step : step, 0);
        break;
    case Qt::Key_PageUp:
        chart()->scroll(-step, 0);
        break;
    case Qt::Key_PageDown:
        chart()->scroll(step, 0);
        break;
    case Qt::Key_Delete:
        event->accept();
        // SetPin stores the -1, and a negative time stands for no pin in PlaceCursors and
        // UpdateReadout.
        emit cursorPinned(-1);
        return;
    case Qt::Key_Plus:
        // The two factors are reciprocals, so a plus followed by a minus gives back the same
        // length of time.
        chart()->zoom(1.25);
        break;
    case Qt::Key_Minus:
        chart()->zoom(0.8);
        break;
    case Qt::Key_Home:
    case Qt::Key_Escape:
        event->accept();
        emit followLiveRequested();
        return;
    default:
        QChartView::keyPressEvent(event);
        return;
    }
    event->accept();
    emit userZoomed();
}

// --- page -------------------------------------------------------------------------

TTrendsPage::TTrendsPage(TRigModel& model, std::function<QString()> storePath, QWidget* parent)
    : QWidget(parent), FModel(model), FStorePath(std::move(storePath)) {
    // The one source of the present time for the page's ranges, and replaceable from outside. It
    // must be set before BuildControls, which calls it to fill the two date fields; calling an
    // empty std::function throws.
    Now = [] { return QDateTime::currentSecsSinceEpoch(); };
    BuildControls();

    // Not started here: showEvent starts it and hideEvent stops it, so a page out of sight asks
    // for nothing on its own.
    FLiveTimer = new QTimer(this);
    FLiveTimer->setInterval(kLiveMs);
    connect(FLiveTimer, &QTimer::timeout, this, &TTrendsPage::Tick);
    // Starting it again while it runs starts the wait anew, so a row of zoom or pan steps ends in
    // one load after the last of them. The readout waits for it too.
    FZoomTimer = new QTimer(this);
    FZoomTimer->setSingleShot(true);
    FZoomTimer->setInterval(kZoomSettleMs);
    connect(FZoomTimer, &QTimer::timeout, this, [this] {
        UpdateReadout();
        Request(false);
    });
    // Started by SendNext and stopped by LoadDone, so a quick load ends before the indicator would
    // appear.
    FLoadingTimer = new QTimer(this);
    FLoadingTimer->setSingleShot(true);
    FLoadingTimer->setInterval(kLoadingShownMs);
    connect(FLoadingTimer, &QTimer::timeout, this, [this] {
        if (!FInFlight)
            return;
        LoadingBar->show();
        CancelLoadButton->show();
        UpdateStatus();
    });
}

TTrendsPage::~TTrendsPage() {
    // The charts go after the page's members: they must not place markers
    // that are gone.
    for (std::size_t part = 0; part < 2; ++part) {
        disconnect(Charts[part], nullptr, this, nullptr);
        disconnect(FTimeAxes[part], nullptr, this, nullptr);
    }
    if (FLoader.joinable()) {
        {
            // Stop is set under the lock so that the loader cannot test its condition, miss the
            // change and then sleep through the wake. The join comes after the lock is released,
            // as the loader needs the lock to see Stop; it returns once a load under way has
            // ended.
            std::lock_guard<std::mutex> lock(FMailbox.Mutex);
            FMailbox.Stop = true;
        }
        FMailbox.Wake.notify_one();
        FLoader.join();
    }
}

// SendNext calls this when no thread is joinable yet. The thread holds a reference to the mailbox
// and a pointer to the page, and both stay valid because the destructor joins it before they go.
void TTrendsPage::StartLoader() {
    // Made when the page first asks: a window whose Trends page is never
    // shown has no thread for it.
    FLoader = std::thread(RunTrendLoader, std::ref(FMailbox), this);
}

void TTrendsPage::BuildControls() {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);

    auto* side = new QVBoxLayout;
    auto* beds = new QGroupBox(QStringLiteral("Beds"), this);
    beds->setAccessibleName(QStringLiteral("Beds"));
    auto* grid = new QGridLayout(beds);
    for (int bed = 1; bed <= 12; ++bed) {
        auto* box = new QCheckBox(QStringLiteral("Bed %1").arg(bed), beds);
        box->setObjectName(QStringLiteral("chkTrendBed%1").arg(bed));
        box->setAccessibleName(QStringLiteral("Bed %1").arg(bed));
        // Two columns of six: bed 8 goes to row 1 of column 1, counted from 0.
        grid->addWidget(box, (bed - 1) % 6, (bed - 1) / 6);
        // Setting a box from code raises toggled as well, so SetState creates and removes the
        // series by the same path as the operator's click.
        connect(box, &QCheckBox::toggled, this, [this, bed](bool on) {
            BedToggled(bed, on);
            emit stateChanged();
        });
        BedBoxes[static_cast<std::size_t>(bed - 1)] = box;
    }
    side->addWidget(beds);

    auto* form = new QGridLayout;
    auto* rangeLabel = new QLabel(QStringLiteral("&Range"), this);
    RangeBox = new QComboBox(this);
    RangeBox->setObjectName(QStringLiteral("cbTrendRange"));
    RangeBox->setAccessibleName(QStringLiteral("Range"));
    // The position of each entry is its meaning: the first four index kSpans and the last is
    // compared with rChosen.
    RangeBox->addItems({QStringLiteral("10 min"), QStringLiteral("1 h"), QStringLiteral("8 h"),
                        QStringLiteral("24 h"), QStringLiteral("From/to")});
    rangeLabel->setBuddy(RangeBox);
    form->addWidget(rangeLabel, 0, 0);
    form->addWidget(RangeBox, 0, 1);
    auto* fromLabel = new QLabel(QStringLiteral("&From"), this);
    FromEdit = new QDateTimeEdit(this);
    FromEdit->setObjectName(QStringLiteral("edtTrendFrom"));
    FromEdit->setAccessibleName(QStringLiteral("From"));
    FromEdit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    FromEdit->setCalendarPopup(true);
    fromLabel->setBuddy(FromEdit);
    form->addWidget(fromLabel, 1, 0);
    form->addWidget(FromEdit, 1, 1);
    auto* toLabel = new QLabel(QStringLiteral("&To"), this);
    ToEdit = new QDateTimeEdit(this);
    ToEdit->setObjectName(QStringLiteral("edtTrendTo"));
    ToEdit->setAccessibleName(QStringLiteral("To"));
    ToEdit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ToEdit->setCalendarPopup(true);
    toLabel->setBuddy(ToEdit);
    form->addWidget(toLabel, 2, 0);
    form->addWidget(ToEdit, 2, 1);
    side->addLayout(form);
    // Filled again whenever From/to is chosen.
    ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(Now()));
    FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(Now() - 3600));
    FromEdit->setEnabled(false);
    ToEdit->setEnabled(false);
    // Connected after the entries were added. Adding the first one moves the index from -1 to 0,
    // and RangeChanged would then run while the status label it writes to does not exist.
    connect(RangeBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The fields offer the last hour up to the moment they are chosen:
        // what the program's start was is of no use an hour later.
        if (index == rChosen) {
            const qint64 now = Now();
            ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(now));
            FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(now - 3600));
        }
        RangeChanged();
    });
    // Raised when the editing ends and not at each digit typed, so a half-entered time does not
    // start a load.
    connect(FromEdit, &QDateTimeEdit::editingFinished, this, &TTrendsPage::RangeChanged);
    connect(ToEdit, &QDateTimeEdit::editingFinished, this, &TTrendsPage::RangeChanged);

    FollowLiveButton = new QPushButton(QStringLiteral("Follow &live"), this);
    FollowLiveButton->setObjectName(QStringLiteral("btnTrendFollowLive"));
    FollowLiveButton->setAccessibleName(QStringLiteral("Follow live"));
    FollowLiveButton->setToolTip(QStringLiteral(
        "Wheel or +/-: zoom the time; drag a box: zoom in; right button, Ctrl+arrows "
        "or Page Up/Down: pan; Home or Esc: follow live; arrows: move the cursor; "
        "click: pin a second cursor, Delete: unpin it"));
    connect(FollowLiveButton, &QPushButton::clicked, this, &TTrendsPage::ResetZoom);
    side->addWidget(FollowLiveButton);
    LockValueBox = new QCheckBox(QStringLiteral("Loc&k value axes"), this);
    LockValueBox->setObjectName(QStringLiteral("chkTrendLockValues"));
    LockValueBox->setAccessibleName(QStringLiteral("Lock value axes"));
    LockValueBox->setToolTip(QStringLiteral("Keep the value axes as they are now"));
    // On, FitValueAxes returns at once and the axes stay as they are; off, the same call fits them
    // to what is now shown.
    connect(LockValueBox, &QCheckBox::toggled, this, [this] {
        FitValueAxes();
        emit stateChanged();
    });
    side->addWidget(LockValueBox);
    ExportButton = new QPushButton(QStringLiteral("&Export..."), this);
    ExportButton->setObjectName(QStringLiteral("btnTrendExport"));
    ExportButton->setAccessibleName(QStringLiteral("Export"));
    connect(ExportButton, &QPushButton::clicked, this, &TTrendsPage::exportRequested);
    side->addWidget(ExportButton);
    SavePictureButton = new QPushButton(QStringLiteral("Save &picture..."), this);
    SavePictureButton->setObjectName(QStringLiteral("btnTrendSavePicture"));
    SavePictureButton->setAccessibleName(QStringLiteral("Save picture"));
    SavePictureButton->setToolTip(QStringLiteral("The legend and the charts as a PNG file"));
    connect(SavePictureButton, &QPushButton::clicked, this, &TTrendsPage::SavePictureClick);
    side->addWidget(SavePictureButton);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("lblTrendStatus"));
    StatusLabel->setAccessibleName(QStringLiteral("Trends status"));
    StatusLabel->setWordWrap(true);
    side->addWidget(StatusLabel);
    LoadingBar = new QProgressBar(this);
    LoadingBar->setObjectName(QStringLiteral("pbTrendLoading"));
    LoadingBar->setAccessibleName(QStringLiteral("Loading trends"));
    // Busy: how long a load takes is not known beforehand.
    LoadingBar->setRange(0, 0);
    LoadingBar->setTextVisible(false);
    LoadingBar->hide();
    // The bar and its Cancel share a row: at the window's least size the
    // column has no room to spare for the bed boxes above.
    auto* loading = new QHBoxLayout;
    loading->setContentsMargins(0, 0, 0, 0);
    loading->addWidget(LoadingBar, 1);
    CancelLoadButton = new QPushButton(QStringLiteral("&Cancel loading"), this);
    CancelLoadButton->setObjectName(QStringLiteral("btnTrendCancelLoad"));
    CancelLoadButton->setAccessibleName(QStringLiteral("Cancel loading"));
    CancelLoadButton->hide();
    connect(CancelLoadButton, &QPushButton::clicked, this, &TTrendsPage::CancelLoad);
    loading->addWidget(CancelLoadButton);
    side->addLayout(loading);
    // Their room is kept while hidden: the charts do not jump when a load
    // starts or ends.
    for (QWidget* w :
         {static_cast<QWidget*>(LoadingBar), static_cast<QWidget*>(CancelLoadButton)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    side->addStretch(1);
    outer->addLayout(side);

    auto* charts = new QSplitter(Qt::Vertical, this);
    charts->setAccessibleName(QStringLiteral("Charts"));
    for (int part = 0; part < 2; ++part) {
        // The entry in Charts stays null until BuildChart returns, and Charts[1] is null while the
        // first chart is finished. The functions connected to the axes and plot areas can be
        // called in that time, which is why several of them test for null charts.
        Charts[static_cast<std::size_t>(part)] = BuildChart(part);
        auto* view = new TTrendChartView(Charts[static_cast<std::size_t>(part)], charts);
        view->setObjectName(part == 0 ? QStringLiteral("chvTrendDilution")
                                      : QStringLiteral("chvTrendFlow"));
        view->setAccessibleName(QStringLiteral("%1 chart").arg(QLatin1String(kPartTitles[part])));
        // The part goes along because the chart that was moved sets the time range of the other
        // one.
        connect(view, &TTrendChartView::userZoomed, this, [this, part] { OnUserZoomed(part); });
        connect(view, &TTrendChartView::followLiveRequested, this, &TTrendsPage::ResetZoom);
        connect(view, &TTrendChartView::cursorMoved, this, &TTrendsPage::SetCursor);
        connect(view, &TTrendChartView::cursorStepped, this, &TTrendsPage::StepCursor);
        connect(view, &TTrendChartView::cursorPinned, this, &TTrendsPage::SetPin);
        // Without tracking, moves arrive only while a button is held and the cursor would not
        // follow the pointer.
        view->setMouseTracking(true);
        Views[static_cast<std::size_t>(part)] = view;
        charts->addWidget(view);
    }
    Readout = new QPlainTextEdit(charts);
    Readout->setObjectName(QStringLiteral("txtTrendReadout"));
    Readout->setAccessibleName(QStringLiteral("Cursor readout"));
    Readout->setReadOnly(true);
    Readout->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    charts->addWidget(Readout);
    // The charts get the room; the readout keeps its few lines, more if
    // its divider is dragged.
    charts->setStretchFactor(0, 1);
    charts->setStretchFactor(1, 1);
    charts->setStretchFactor(2, 0);
    Readout->setMinimumHeight(Readout->fontMetrics().lineSpacing() * 2 + 8);
    FSplitter = charts;
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    BuildLegend();
    right->addWidget(LegendPane);
    right->addWidget(charts, 1);
    outer->addLayout(right, 1);

    // Each call puts its second widget right after its first, so the calls must run along the
    // chain in order: the twelve boxes, the controls from top to bottom, the charts and the
    // readout.
    for (std::size_t i = 0; i + 1 < BedBoxes.size(); ++i)
        setTabOrder(BedBoxes[i], BedBoxes[i + 1]);
    setTabOrder(BedBoxes.back(), RangeBox);
    setTabOrder(RangeBox, FromEdit);
    setTabOrder(FromEdit, ToEdit);
    setTabOrder(ToEdit, FollowLiveButton);
    setTabOrder(FollowLiveButton, LockValueBox);
    setTabOrder(LockValueBox, ExportButton);
    setTabOrder(ExportButton, SavePictureButton);
    setTabOrder(SavePictureButton, CancelLoadButton);
    setTabOrder(CancelLoadButton, Views[0]);
    setTabOrder(Views[0], Views[1]);
    setTabOrder(Views[1], Readout);
    UpdateStatus();
}

namespace {

// The unit as the readout and the legend write it: the grid's text without
// brackets.
QString UnitText(int unit) {
    QString text = TReplyDecoder::CapacityUnitText(unit);
    if (text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')')))
        text = text.mid(1, text.size() - 2);
    return text;
}

// A legend entry's picture: drawn as its series or mark is on the charts.
QIcon LegendIcon(const std::function<void(QPainter&, const QRectF&)>& draw) {
    // The pixmap is made in device pixels and told its ratio, so the drawing code can keep to a 24
    // by 14 area: at a ratio of 2 it holds 48 by 28 pixels. Without an application object the
    // ratio is taken as 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(24, 14) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, QRectF(0, 0, 24, 14));
    return QIcon(pixmap);
}

QToolButton* LegendEntry(QWidget* parent, const QString& text, const QIcon& icon) {
    auto* entry = new QToolButton(parent);
    entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    entry->setAutoRaise(true);
    entry->setIcon(icon);
    entry->setIconSize(QSize(24, 14));
    entry->setText(text);
    entry->setAccessibleName(text);
    // Flat, close together: a hidden bed's entry is struck through.
    entry->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 1px 3px; }"));
    return entry;
}

} // namespace

// Makes the page's own legend: an entry for each of the twelve beds, hidden until BedToggled shows
// it, followed by keys for the marks and the event lines. The pictures repeat the colours, pens
// and shapes that the charts use, so a change there must be made here too.
void TTrendsPage::BuildLegend() {
    LegendPane = new QWidget(this);
    LegendPane->setObjectName(QStringLiteral("wgtTrendLegend"));
    LegendPane->setAccessibleName(QStringLiteral("Legend"));
    auto* flow = new TFlowLayout(LegendPane, 2);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // The height depends on the width because the entries wrap; with this the layout can give a
    // narrow legend the extra rows it needs.
    policy.setHeightForWidth(true);
    LegendPane->setSizePolicy(policy);
    for (int bed = 1; bed <= 12; ++bed) {
        const QColor colour = TrendBedColour(bed);
        QToolButton* entry = LegendEntry(LegendPane, QStringLiteral("Bed %1").arg(bed),
                                         LegendIcon([colour](QPainter& p, const QRectF& r) {
                                             QColor fill = colour;
                                             fill.setAlpha(40);
                                             p.fillRect(r.adjusted(0, 2, 0, -2), fill);
                                             p.setPen(QPen(colour, 1.0, Qt::DashLine));
                                             p.drawLine(QPointF(r.left(), r.center().y() + 3),
                                                        QPointF(r.right(), r.center().y() + 3));
                                             p.setPen(QPen(colour, 1.0));
                                             p.drawLine(QPointF(r.left(), r.center().y() - 1),
                                                        QPointF(r.right(), r.center().y() - 1));
                                         }));
        entry->setObjectName(QStringLiteral("btnTrendLegendBed%1").arg(bed));
        entry->setCheckable(true);
        // Checked before the signal is connected, so SetBedShown is not called for beds that have
        // no series yet.
        entry->setChecked(true);
        entry->setToolTip(QStringLiteral("Click to hide or show bed %1's series").arg(bed));
        entry->hide();
        connect(entry, &QToolButton::toggled, this, [this, bed](bool on) { SetBedShown(bed, on); });
        flow->addWidget(entry);
        LegendBeds[static_cast<std::size_t>(bed - 1)] = entry;
    }
    // In the order of MarkIndex, as the index also picks the colour and the shape: triangle,
    // circle, square, like the scatter series in BuildChart.
    static const char* const markNames[3] = {"Flow alarm", "Alarm cleared", "Set point changed"};
    for (int m = 0; m < 3; ++m) {
        const QColor colour = TrendMarkColour(m);
        LegendKeys << LegendEntry(
            LegendPane, QLatin1String(markNames[m]),
            LegendIcon([m, colour](QPainter& p, const QRectF& r) {
                p.setPen(QPen(colour.darker(), 1.0));
                p.setBrush(colour);
                const QRectF box(r.center().x() - 5, r.center().y() - 5, 10, 10);
                if (m == 0)
                    p.drawPolygon(QPolygonF{QPointF(box.center().x(), box.top()), box.bottomRight(),
                                            box.bottomLeft()});
                else if (m == 1)
                    p.drawEllipse(box);
                else
                    p.drawRect(box);
            }));
    }
    // One kind stands for all that share its pen in MarkerPen: Started has the same line as
    // Stopped and the program's start and close. The 0 is the kind of a mixed group.
    static const std::pair<const char*, int> lines[4] = {
        {"Program, Start, Stop", int(TEventKind::Started)},
        {"Connection", int(TEventKind::ConnectionLost)},
        {"Communication alarm", int(TEventKind::ComAlarm)},
        {"Several events", 0}};
    for (const auto& [name, kind] : lines) {
        const QPen pen = MarkerPen(kind);
        LegendKeys << LegendEntry(
            LegendPane, QLatin1String(name), LegendIcon([pen](QPainter& p, const QRectF& r) {
                p.setPen(pen);
                p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
            }));
    }
    for (QToolButton* key : LegendKeys) {
        // Only says what a mark means: nothing to press.
        key->setFocusPolicy(Qt::NoFocus);
        key->setAttribute(Qt::WA_TransparentForMouseEvents);
        flow->addWidget(key);
    }
}

// Renders the legend and the two charts under each other as they stand on screen, hidden beds and
// zoom included. The picture is as wide as the widest and as high as all three: 40, 300 and 300
// pixels give 640. The readout is not part of it.
QImage TTrendsPage::ChartsPicture() const {
    const std::array<QWidget*, 3> parts{LegendPane, Views[0], Views[1]};
    int width = 0;
    int height = 0;
    for (QWidget* w : parts) {
        width = std::max(width, w->width());
        height += w->height();
    }
    // The least size of 1 by 1 keeps the image valid, so that a painter can open on it, when the
    // widgets have no size. A part narrower than the widest leaves the window's colour beside it.
    QImage image(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    image.fill(palette().color(QPalette::Window));
    QPainter painter(&image);
    int y = 0;
    for (QWidget* w : parts) {
        w->render(&painter, QPoint(0, y));
        y += w->height();
    }
    return image;
}

// The picture is encoded in memory first, so a failure to encode it creates no file. The error
// pointer is written without a test and must not be null.
bool TTrendsPage::SavePicture(const QString& path, QString* error) const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!ChartsPicture().save(&buffer, "PNG")) {
        *error = QStringLiteral("%1: the picture could not be made").arg(path);
        return false;
    }
    return WriteNewFile(path, bytes, error);
}

void TTrendsPage::SavePictureClick() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString proposed = QDir(folder).filePath(
        QStringLiteral("trends-%1.png")
            .arg(QDateTime::fromSecsSinceEpoch(Now()).toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    // A name that is taken is refused when saving: nothing is replaced.
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save picture"), proposed, QStringLiteral("PNG pictures (*.png)"),
        nullptr, QFileDialog::DontConfirmOverwrite);
    // An empty path means that the dialog was cancelled, and the status line stays as it was.
    if (path.isEmpty())
        return;
    QString error;
    const QString said =
        SavePicture(path, &error)
            ? QStringLiteral("Picture saved to %1").arg(QDir::toNativeSeparators(path))
            : QStringLiteral("Picture not saved: %1").arg(error);
    // Written straight to the label, so it stands until the next UpdateStatus puts the page's
    // usual state back.
    StatusLabel->setText(said);
    emit announced(said);
}

// Hides or shows a bed without dropping it: its buckets stay and go on being loaded, so showing it
// again needs no request. A bed that is not ticked has no series and is left alone.
void TTrendsPage::SetBedShown(int bed, bool shown) {
    const auto it = FBeds.find(bed);
    if (it == FBeds.end())
        return;
    for (TBedSeries& s : it->second) {
        s.Hidden = !shown;
        for (QAbstractSeries* series :
             {static_cast<QAbstractSeries*>(s.Flow), static_cast<QAbstractSeries*>(s.SetPoint),
              static_cast<QAbstractSeries*>(s.Band)})
            series->setVisible(shown);
        // Each stretch after a gap is a series of its own; left out here, the later stretches of a
        // hidden bed would stay on the chart.
        for (const auto* pieces : {&s.FlowPieces, &s.SetPointPieces})
            for (QLineSeries* piece : *pieces)
                piece->setVisible(shown);
    }
    QToolButton* entry = LegendBeds[static_cast<std::size_t>(bed - 1)];
    QFont font = entry->font();
    font.setStrikeOut(!shown);
    entry->setFont(font);
    // The axes leave hidden beds out, so the remaining ones are fitted anew, by way of
    // FitValueAxes, which also renews the legend's texts unless the axes are locked.
    FitValueAxes();
    DrawMarks();
}

// Takes what FitValueAxes found for each part: a unit's number, -1 when beds differ, -2 when no
// unit was seen. If either part is mixed, each ticked bed lists the units known for both of its
// parts, in brackets after its name.
void TTrendsPage::UpdateLegend(const std::array<int, 2>& commonUnit) {
    for (int bed = 1; bed <= 12; ++bed) {
        QToolButton* entry = LegendBeds[static_cast<std::size_t>(bed - 1)];
        const auto it = FBeds.find(bed);
        if (it == FBeds.end())
            continue;
        // The axis titles name a unit all beds share; a bed of another one
        // names its own here.
        QStringList units;
        if (commonUnit[0] == -1 || commonUnit[1] == -1)
            for (const TBedSeries& s : it->second)
                if (s.Unit >= 0)
                    units << UnitText(s.Unit);
        const QString text =
            units.isEmpty()
                ? QStringLiteral("Bed %1").arg(bed)
                : QStringLiteral("Bed %1 (%2)").arg(bed).arg(units.join(QStringLiteral(", ")));
        // Setting a text makes the wrapping legend lay itself out again, so unchanged entries are
        // left alone.
        if (entry->text() != text) {
            entry->setText(text);
            entry->setAccessibleName(text);
        }
    }
}

// Builds one chart with its axes, cursor lines and mark series. The page's arrays are filled step
// by step while signals are already connected, so the functions connected here must cope with
// parts that are not there yet.
QChart* TTrendsPage::BuildChart(int part) {
    auto* chart = new QChart;
    // The part is named on the value axis: the page is small beside the grid.
    // The page has one legend of its own, which wraps instead of cutting
    // names short.
    chart->legend()->setAlignment(Qt::AlignTop);
    chart->legend()->hide();
    chart->setMargins(QMargins(0, 0, 0, 0));
    // The page draws the time labels itself, outside the plot area, and the chart does not know of
    // them. These margins are the room they need below and to the right; AlignPlots later sets the
    // left one.
    chart->layout()->setContentsMargins(0, 0, TimeLabelRightRoom(chart), TimeLabelRoom(chart));
    auto* time = new QDateTimeAxis(chart);
    time->setFormat(QStringLiteral("HH:mm:ss"));
    time->setTickCount(6);
    chart->addAxis(time, Qt::AlignBottom);
    auto* value = new QValueAxis(chart);
    value->setTitleText(QLatin1String(kPartNames[part]));
    value->setRange(0, 1);
    chart->addAxis(value, Qt::AlignLeft);
    // Stored before the connections below are made, as those functions read the axis from this
    // array.
    FTimeAxes[static_cast<std::size_t>(part)] = time;
    // The markers move with the time axis and the plot area.
    connect(time, &QDateTimeAxis::rangeChanged, this, &TTrendsPage::PlaceMarkers);
    connect(chart, &QChart::plotAreaChanged, this, &TTrendsPage::PlaceMarkers);
    connect(chart, &QChart::plotAreaChanged, this, &TTrendsPage::AlignPlots);
    // The axis' own labels divide the range evenly, at odd times; the page
    // draws a grid and labels at round ones instead, below the plot area.
    time->setLabelsVisible(false);
    time->setGridLineVisible(false);
    connect(time, &QDateTimeAxis::rangeChanged, this, &TTrendsPage::PlaceTimeTicks);
    connect(chart, &QChart::plotAreaChanged, this, &TTrendsPage::PlaceTimeTicks);
    FValueAxes[static_cast<std::size_t>(part)] = value;
    for (int which = 0; which < 2; ++which) {
        auto* line = new QGraphicsLineItem(chart);
        line->setPen(QPen(QColor(40, 40, 40), 1.0, which == 0 ? Qt::SolidLine : Qt::DashLine));
        line->setZValue(30);
        line->setVisible(false);
        FCursorLines[static_cast<std::size_t>(part)][static_cast<std::size_t>(which)] = line;
    }
    connect(time, &QDateTimeAxis::rangeChanged, this, &TTrendsPage::PlaceCursors);
    connect(chart, &QChart::plotAreaChanged, this, &TTrendsPage::PlaceCursors);
    // A chart made lower gets fewer value labels rather than cut ones.
    // After the layout that changed it: labels changed within it are not
    // laid out again.
    connect(
        chart, &QChart::plotAreaChanged, this,
        [this, part] {
            // Fitting can change the label widths and so the plot area, which raises the same
            // signal again. Comparing with the tick count of the last fit ends that circle: a
            // change that leaves the count alone does nothing.
            if (FValueTicks[static_cast<std::size_t>(part)] != ValueTicks(part))
                FitValueAxes();
        },
        Qt::QueuedConnection);

    static const char* const names[3] = {"Flow alarm", "Alarm cleared", "Set point changed"};
    static const QScatterSeries::MarkerShape shapes[3] = {QScatterSeries::MarkerShapeTriangle,
                                                          QScatterSeries::MarkerShapeCircle,
                                                          QScatterSeries::MarkerShapeRectangle};
    static const QColor colours[3] = {TrendMarkColour(0), TrendMarkColour(1), TrendMarkColour(2)};
    // Added once and kept for the life of the chart, so there is a series on these axes even with
    // no bed ticked. PlaceTimeTicks needs the first of them to turn times into positions.
    for (int m = 0; m < 3; ++m) {
        auto* s = new QScatterSeries(chart);
        s->setName(QLatin1String(names[m]));
        s->setMarkerShape(shapes[m]);
        s->setMarkerSize(11);
        s->setColor(colours[m]);
        s->setBorderColor(colours[m].darker());
        chart->addSeries(s);
        s->attachAxis(time);
        s->attachAxis(value);
        FMarkSeries[static_cast<std::size_t>(part)][static_cast<std::size_t>(m)] = s;
    }
    return chart;
}

// Null for a bed that is not ticked. The series holds only the first stretch without a gap; the
// later ones are in the bed's FlowPieces.
QLineSeries* TTrendsPage::FlowSeries(int bed, int part) const {
    const auto it = FBeds.find(bed);
    return it == FBeds.end() ? nullptr : it->second[static_cast<std::size_t>(part)].Flow;
}

QLineSeries* TTrendsPage::SetPointSeries(int bed, int part) const {
    const auto it = FBeds.find(bed);
    return it == FBeds.end() ? nullptr : it->second[static_cast<std::size_t>(part)].SetPoint;
}

QAreaSeries* TTrendsPage::BandSeries(int bed, int part) const {
    const auto it = FBeds.find(bed);
    return it == FBeds.end() ? nullptr : it->second[static_cast<std::size_t>(part)].Band;
}

QScatterSeries* TTrendsPage::MarkSeries(int part, int which) const {
    return FMarkSeries[static_cast<std::size_t>(part)][static_cast<std::size_t>(which)];
}

QDateTimeAxis* TTrendsPage::TimeAxis(int part) const {
    return FTimeAxes[static_cast<std::size_t>(part)];
}

QValueAxis* TTrendsPage::ValueAxis(int part) const {
    return FValueAxes[static_cast<std::size_t>(part)];
}

// In ascending order and regardless of whether a bed is hidden by the legend, so hidden beds are
// part of each request.
std::vector<int> TTrendsPage::TickedBeds() const {
    std::vector<int> beds;
    for (int bed = 1; bed <= 12; ++bed)
        if (BedBoxes[static_cast<std::size_t>(bed - 1)]->isChecked())
            beds.push_back(bed);
    return beds;
}

// The end is exclusive, in whole seconds. The one added makes a chosen "To" of 12:00:00 cover that
// second as well.
qint64 TTrendsPage::RangeTo() const {
    if (RangeBox->currentIndex() == rChosen)
        return ToEdit->dateTime().toSecsSinceEpoch() + 1;
    // The second now running is included.
    return Now() + 1;
}

qint64 TTrendsPage::RangeFrom() const {
    if (RangeBox->currentIndex() == rChosen)
        return FromEdit->dateTime().toSecsSinceEpoch();
    // Counted back from the exclusive end: with the clock at 1000 and a range of 10 minutes the
    // end is 1001 and the start 401.
    return RangeTo() - kSpans[std::clamp(RangeBox->currentIndex(), 0, 3)];
}

qint64 TTrendsPage::ShownFrom() const {
    return FTimeAxes[0]->min().toMSecsSinceEpoch() / 1000;
}

qint64 TTrendsPage::ShownTo() const {
    // Rounded up where ShownFrom rounds down, so the whole seconds cover all that is on the axis:
    // 12,001 ms gives 13, while 12,000 ms gives 12.
    return (FTimeAxes[0]->max().toMSecsSinceEpoch() + 999) / 1000;
}

std::vector<int> TTrendsPage::ShownBeds() const {
    std::vector<int> beds;
    // Looking at one part is enough, as SetBedShown sets the flag of both parts alike.
    for (const auto& [bed, pair] : FBeds)
        if (!pair[0].Hidden)
            beds.push_back(bed);
    return beds;
}

// A zoom ends the following until ResetZoom or a new range. A chosen range follows too as long as
// its end lies ahead of the clock, because data is still to come into it.
bool TTrendsPage::FollowsLive() const {
    return !FZoomed && (RangeBox->currentIndex() != rChosen || RangeTo() > Now());
}

int TTrendsPage::PlotWidth() const {
    const double w = Charts[0]->plotArea().width();
    return w >= 50 ? static_cast<int>(w) : 800;
}

// The division rounds up before the store's rule is applied: 8 hours on 800 pixels are 36 seconds
// a pixel, and 28,801 seconds would already make 37.
qint64 TTrendsPage::BucketFor(qint64 seconds) const {
    // One bucket per pixel at most, never shorter than a second; a whole
    // number of the store's roll-up windows, so that a long range reads
    // those instead of every sample.
    return store::RollUpBucket((seconds + PlotWidth() - 1) / PlotWidth());
}

void TTrendsPage::BedToggled(int bed, bool on) {
    QToolButton* entry = LegendBeds[static_cast<std::size_t>(bed - 1)];
    {
        // Shown again when ticked again.
        const QSignalBlocker quiet(entry);
        entry->setChecked(true);
        QFont font = entry->font();
        font.setStrikeOut(false);
        entry->setFont(font);
    }
    // The entry is reset with its signals blocked, so SetBedShown does not run for it: when
    // ticking, the bed's series do not exist at this point.
    entry->setVisible(on);
    if (on) {
        auto& pair = FBeds[bed];
        const QColor colour = TrendBedColour(bed);
        for (int part = 0; part < 2; ++part) {
            QChart* chart = Charts[static_cast<std::size_t>(part)];
            TBedSeries& s = pair[static_cast<std::size_t>(part)];
            // These two are the edges of the shaded area and are not added to the chart as lines.
            // DrawSeries fills both with the same number of points.
            s.BandUpper = new QLineSeries(chart);
            s.BandLower = new QLineSeries(chart);
            s.Band = new QAreaSeries(s.BandUpper, s.BandLower);
            s.Band->setName(QStringLiteral("Bed %1 alarm band").arg(bed));
            QColor fill = colour;
            fill.setAlpha(40);
            s.Band->setBrush(fill);
            s.Band->setPen(Qt::NoPen);
            s.Flow = new QLineSeries(chart);
            s.Flow->setName(QStringLiteral("Bed %1").arg(bed));
            // One pixel wide: wider lines go through the painter's general
            // stroker, which cost most of a pan step with twelve beds.
            s.Flow->setPen(QPen(colour, 1.0));
            s.SetPoint = new QLineSeries(chart);
            s.SetPoint->setName(QStringLiteral("Bed %1 set point").arg(bed));
            s.SetPoint->setPen(QPen(colour, 1.0, Qt::DashLine));
            for (QAbstractSeries* series :
                 {static_cast<QAbstractSeries*>(s.Band), static_cast<QAbstractSeries*>(s.SetPoint),
                  static_cast<QAbstractSeries*>(s.Flow)}) {
                // The order matters: an axis can be attached only to a series that is already in
                // the same chart.
                chart->addSeries(series);
                series->attachAxis(FTimeAxes[static_cast<std::size_t>(part)]);
                series->attachAxis(FValueAxes[static_cast<std::size_t>(part)]);
            }
            // The legend names the beds by their flow's colour; the dashed
            // set point and the shaded band go without saying.
            for (QAbstractSeries* series :
                 {static_cast<QAbstractSeries*>(s.Band), static_cast<QAbstractSeries*>(s.SetPoint)})
                for (QLegendMarker* marker : chart->legend()->markers(series))
                    marker->setVisible(false);
        }
    } else {
        const auto it = FBeds.find(bed);
        if (it == FBeds.end())
            return;
        for (int part = 0; part < 2; ++part) {
            TBedSeries& s = it->second[static_cast<std::size_t>(part)];
            QChart* chart = Charts[static_cast<std::size_t>(part)];
            for (QAbstractSeries* series :
                 {static_cast<QAbstractSeries*>(s.Band), static_cast<QAbstractSeries*>(s.SetPoint),
                  static_cast<QAbstractSeries*>(s.Flow)}) {
                // Removing a series gives its ownership back to the caller, so it has to be
                // deleted here. The pieces follow by fitting them to no lines at all; the null
                // pointer is not used then, as no new piece is made.
                chart->removeSeries(series);
                delete series;
            }
            FitPieces(part, s.FlowPieces, nullptr, {});
            FitPieces(part, s.SetPointPieces, nullptr, {});
        }
        // Erased before the axes and marks are done again, so that neither counts the bed that has
        // gone.
        FBeds.erase(it);
        FitValueAxes();
        DrawMarks();
    }
    // A hidden page makes no request; showEvent asks for everything when it is shown.
    if (isVisible())
        Request(false);
}

// Called for a new entry in the range box, the end of an edit in either field and from SetState.
// It drops any zoom, since the zoomed stretch belonged to the range before.
void TTrendsPage::RangeChanged() {
    const bool chosen = RangeBox->currentIndex() == rChosen;
    FromEdit->setEnabled(chosen);
    ToEdit->setEnabled(chosen);
    FZoomed = false;
    // A range that ends before it begins is refused, saying so; what is
    // shown stays until the fields make sense.
    const bool wasRefused = !FRangeError.isEmpty();
    FRangeError = RangeRefused() ? QStringLiteral("\"From\" must be before \"To\".") : QString();
    if (isVisible() && FRangeError.isEmpty())
        Request(false);
    UpdateStatus();
    emit stateChanged();
    // Said aloud too: the operator's eyes are on the fields, not the line.
    if (!wasRefused && !FRangeError.isEmpty()) {
        // Announced only when the range turns from valid to refused, so further edits that leave
        // it refused do not repeat the message.
        emit announced(FRangeError);
#if QT_CONFIG(accessibility)
        QAccessibleEvent alert(StatusLabel, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
#endif
    }
}

// What is kept between sessions of the page: ticks, range, fields and the axis lock. The zoom, the
// cursors and the beds hidden in the legend are not part of it.
TTrendsSettings TTrendsPage::State() const {
    TTrendsSettings state;
    for (std::size_t i = 0; i < BedBoxes.size(); ++i)
        state.Beds[i] = BedBoxes[i]->isChecked();
    state.Range = RangeBox->currentIndex();
    state.From = FromEdit->dateTime().toSecsSinceEpoch();
    state.To = ToEdit->dateTime().toSecsSinceEpoch();
    state.LockValues = LockValueBox->isChecked();
    return state;
}

void TTrendsPage::SetState(const TTrendsSettings& state) {
    for (std::size_t i = 0; i < BedBoxes.size(); ++i)
        BedBoxes[i]->setChecked(state.Beds[i]);
    // The range first: choosing From/to fills the fields with the last hour.
    RangeBox->setCurrentIndex(static_cast<int>(std::clamp<qint64>(state.Range, r10Min, rChosen)));
    // Times that are zero or negative count as not stored, and the fields then keep the last hour
    // just filled in. Setting a field from code does not raise editingFinished, so RangeChanged is
    // called by hand.
    if (state.Range == rChosen && state.From > 0 && state.To > 0) {
        FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(state.From));
        ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(state.To));
        RangeChanged();
    }
    LockValueBox->setChecked(state.LockValues);
}

// Equal times are refused as well as reversed ones. Request tests this too, so the live timer
// cannot load a refused range either.
bool TTrendsPage::RangeRefused() const {
    return RangeBox->currentIndex() == rChosen &&
           FromEdit->dateTime().toSecsSinceEpoch() >= ToEdit->dateTime().toSecsSinceEpoch();
}

void TTrendsPage::Reload() {
    Request(false);
}

// The flag must go first: ApplyTimeAxis asks FollowsLive and SendNext picks its range by it, and
// both would keep the zoomed stretch otherwise. The axes show the stretch for the data at hand
// until the new load arrives.
void TTrendsPage::ResetZoom() {
    FZoomed = false;
    for (QChart* chart : Charts)
        chart->zoomReset();
    ApplyTimeAxis();
    FitValueAxes();
    Request(false);
    UpdateStatus();
}

void TTrendsPage::OnUserZoomed(int part) {
    // Guards against being entered again while one chart's range is copied to the other.
    if (FSyncing)
        return;
    FZoomed = true;
    // Both charts show the same stretch of time.
    FSyncing = true;
    const int other = 1 - part;
    FTimeAxes[static_cast<std::size_t>(other)]->setRange(
        FTimeAxes[static_cast<std::size_t>(part)]->min(),
        FTimeAxes[static_cast<std::size_t>(part)]->max());
    // The values fit what is now shown, at round numbers.
    FitValueAxes();
    FSyncing = false;
    // The statistics of the stretch shown follow when the hand stops (with
    // the finer data): the pan steps stay light.
    FZoomTimer->start();
    UpdateStatus();
}

void TTrendsPage::Tick() {
    // After a Cancel the page waits for the operator.
    if (!isVisible() || FLoadCancelled)
        return;
    // A tail is enough while there is data and the bucket length still suits the range and the
    // plot's width. When the window was made wider or the last load failed, the whole range is
    // asked for.
    if (FollowsLive())
        Request(FHaveData && BucketFor(RangeTo() - RangeFrom()) == FBucket);
}

// Notes what is wanted and sends it if nothing is under way. Otherwise the wish waits in the two
// flags until OnLoaded calls SendNext, so many calls during one load end in a single request. A
// tail lets the running load finish, while a full request cancels it.
void TTrendsPage::Request(bool tail) {
    if (RangeRefused())
        return;
    // A new request ends the pause that CancelLoad began, and with it Tick follows the run again.
    FLoadCancelled = false;
    if (tail) {
        FPendingTail = true;
    } else {
        FPendingFull = true;
        // What is in flight is of no use any more: a new range, beds or
        // width replaces it.
        if (FInFlight)
            FMailbox.CancelUpTo.store(FSerial);
    }
    if (!FInFlight)
        SendNext();
}

// Turns the pending flags into one request. It must be called with no load in flight, as the
// mailbox has room for one request and one result.
void TTrendsPage::SendNext() {
    if (!FPendingFull && !FPendingTail)
        return;
    TTrendRequest r;
    r.Serial = ++FSerial;
    r.Path = FStorePath();
    r.Beds = TickedBeds();
    // A full load covers what a tail would bring, so it goes first when both are pending.
    if (FPendingFull) {
        qint64 from = RangeFrom();
        qint64 to = RangeTo();
        if (FZoomed) {
            // The stretch the operator zoomed to, at its own resolution.
            from = FTimeAxes[0]->min().toSecsSinceEpoch();
            to = FTimeAxes[0]->max().toSecsSinceEpoch() + 1;
        }
        r.Bucket = BucketFor(to - from);
        // The start is rounded down to a whole bucket, 1007 with buckets of 10 to 1000. Buckets
        // then begin at the same times in each load of that length, and a later tail fits on
        // without overlap.
        r.From = from / r.Bucket * r.Bucket;
        r.To = to;
        r.BandsFrom = r.From;
    } else {
        r.Tail = true;
        // A tail keeps the bucket length of the data it is added to. Example with buckets of 10
        // and an end of 1047: the last bucket began at 1040, and the request starts one earlier,
        // at 1030, but not before the first data held.
        r.Bucket = FBucket;
        // The last bucket shown may have grown since: ask for it again.
        r.From = std::max(FFrom, (FTo - 1) / FBucket * FBucket - FBucket);
        r.To = RangeTo();
        r.BandsFrom = std::min(FFrom, RangeFrom() / FBucket * FBucket);
    }
    // Both flags are cleared by the one request that goes out; what is asked for from now on sets
    // them again.
    FPendingFull = FPendingTail = false;
    FInFlight = true;
    // A timer already running or a bar already shown is left alone, so a load that replaces
    // another counts as part of the same wait for the operator.
    if (!FLoadingTimer->isActive() && !LoadingBar->isVisible())
        FLoadingTimer->start();
    if (!FLoader.joinable())
        StartLoader();
    {
        std::lock_guard<std::mutex> lock(FMailbox.Mutex);
        FMailbox.Request = std::move(r);
    }
    FMailbox.Wake.notify_one();
}

// Takes the result out of the mailbox under the lock and works on it afterwards, so the loader is
// not held up by the drawing. An empty mailbox does nothing.
void TTrendsPage::TakeResult() {
    std::optional<TTrendResult> result;
    {
        std::lock_guard<std::mutex> lock(FMailbox.Mutex);
        result.swap(FMailbox.Result);
    }
    if (result)
        OnLoaded(*result);
}

// The load may still be running when this returns: FInFlight stays set until its result comes
// back, which OnLoaded then drops. FLoadCancelled makes Tick wait and lets LoadDone hide the bar
// at once. What is on the charts stays.
void TTrendsPage::CancelLoad() {
    FPendingFull = FPendingTail = false;
    if (FInFlight) {
        FMailbox.CancelUpTo.store(FSerial);
        FLoadCancelled = true;
    }
    FZoomTimer->stop();
    LoadDone();
}

void TTrendsPage::LoadDone() {
    // OnLoaded calls SendNext before this, so a load in flight here is the next one, and the bar
    // stays up for it without a flicker.
    if (FInFlight && !FLoadCancelled)
        return;
    FLoadingTimer->stop();
    LoadingBar->hide();
    CancelLoadButton->hide();
    UpdateStatus();
}

// Drops a result that is out of date, joins a tail to the data or replaces the data, then draws
// and sends what is pending. FInFlight is cleared first because SendNext may set it again on each
// of these paths.
void TTrendsPage::OnLoaded(const TTrendResult& result) {
    FInFlight = false;
    // A load cancelled after it was complete is dropped all the same.
    if (result.Serial != FSerial || result.Cancelled ||
        FMailbox.CancelUpTo.load() >= result.Serial) {
        SendNext();
        LoadDone();
        return;
    }
    FError = result.Error;
    if (result.Tail) {
        // A tail of another bucket length cannot be joined to what is held, so the whole range is
        // loaded in its place.
        if (result.Bucket != FBucket) {
            FPendingFull = true;
            SendNext();
            return;
        }
        // While the run is followed the window slides, and its start, rounded down to a bucket,
        // becomes the new first time. Otherwise the data keeps the start it had.
        const qint64 from = FollowsLive() ? RangeFrom() / FBucket * FBucket : FFrom;
        for (auto& [bed, pair] : FBeds) {
            const auto got = result.Data.find(bed);
            for (int part = 0; part < 2; ++part) {
                std::vector<TTrendBucket>& b = pair[static_cast<std::size_t>(part)].Buckets;
                // Two kinds of bucket go: those from the tail's start on, which it brings again,
                // and those that slid out on the left. With a tail from 1030 the buckets at 1030
                // and 1040 are replaced. Appending then keeps the times ascending, which the
                // binary searches in UpdateReadout and DrawMarks rely on.
                b.erase(std::remove_if(b.begin(), b.end(),
                                       [&](const TTrendBucket& x) {
                                           return x.Time >= result.From || x.Time < from;
                                       }),
                        b.end());
                if (got != result.Data.end()) {
                    const auto& add = got->second[static_cast<std::size_t>(part)];
                    b.insert(b.end(), add.begin(), add.end());
                }
            }
        }
        // Marks and markers follow the same rule as the buckets, in milliseconds; without it,
        // events in the stretch loaded twice would be drawn and counted twice.
        FMarks.erase(std::remove_if(FMarks.begin(), FMarks.end(),
                                    [&](const TTrendEvent& e) {
                                        return e.TimeMs >= result.From * 1000 ||
                                               e.TimeMs < from * 1000;
                                    }),
                     FMarks.end());
        FMarks.insert(FMarks.end(), result.Marks.begin(), result.Marks.end());
        FMarkers.erase(std::remove_if(FMarkers.begin(), FMarkers.end(),
                                      [&](const TTrendMarker& m) {
                                          return m.TimeMs >= result.From * 1000 ||
                                                 m.TimeMs < from * 1000;
                                      }),
                       FMarkers.end());
        FMarkers.insert(FMarkers.end(), result.Markers.begin(), result.Markers.end());
        FBands = result.Bands;
        // Each tail may add a marker or more, so they are grouped again over the whole window once
        // there are too many to draw.
        if (FMarkers.size() > kMostMarkers)
            FMarkers = GroupMarkers(FMarkers, from * 1000, result.To * 1000);
        FFrom = from;
        FTo = result.To;
    } else {
        // Goes by the beds that are ticked now: a bed without data in the result is emptied rather
        // than left with buckets of another range.
        for (auto& [bed, pair] : FBeds) {
            const auto got = result.Data.find(bed);
            for (int part = 0; part < 2; ++part)
                pair[static_cast<std::size_t>(part)].Buckets =
                    got != result.Data.end() ? got->second[static_cast<std::size_t>(part)]
                                             : std::vector<TTrendBucket>{};
        }
        FMarks = result.Marks;
        FMarkers = result.Markers;
        FBands = result.Bands;
        FFrom = result.From;
        FTo = result.To;
        FBucket = result.Bucket;
    }
    // After an error the next tick does not add to doubtful data but asks for the full range.
    FHaveData = result.Error.isEmpty();
    Draw();
    UpdateStatus();
    // What came meanwhile goes out first, so that Loading() tells whether
    // more is to come when `drawn` is raised.
    SendNext();
    LoadDone();
    emit drawn();
}

// The order counts: DrawSeries finds each bed's unit, which the axes and the readout use, and the
// time axis must be set before the value axes, as those fit the stretch it shows. A zoomed time
// range is left as the operator set it.
void TTrendsPage::Draw() {
    for (auto& [bed, pair] : FBeds)
        for (int part = 0; part < 2; ++part)
            DrawSeries(bed, part, pair[static_cast<std::size_t>(part)]);
    DrawMarks();
    DrawMarkers();
    if (!FZoomed)
        ApplyTimeAxis();
    FitValueAxes();
    UpdateReadout();
}

// --- cursors and readout ----------------------------------------------------

namespace {

// A value with about four significant digits, never in exponent form.
QString Num(double v) {
    const double a = std::abs(v);
    // Examples: 1234.6 gives 1235, 56.789 gives 56.79 and 0.01234 gives 0.0123. Below 1 the
    // decimals stay at four, so very small values lose digits.
    const int decimals = a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : a >= 1 ? 3 : 4;
    return QString::number(v, 'f', decimals);
}

// The volume a unit's flow adds up to, and the seconds its "per" stands for.
struct TVolumeUnit {
    const char* Volume;
    double PerSeconds;
};
// The index is the unit's number from the data. Dividing by PerSeconds turns a flow into volume a
// second: 60 for a flow given per minute, 3600 for one per hour. A number outside 0 to 9 has no
// entry, and the readout then leaves the total out.
std::optional<TVolumeUnit> VolumeOf(int unit) {
    static const TVolumeUnit units[10] = {{"ln", 60},    {"mln", 3600}, {"mln", 60},   {"ln", 3600},
                                          {"m3n", 3600}, {"mls", 60},   {"mls", 3600}, {"ls", 60},
                                          {"ls", 3600},  {"m3s", 3600}};
    if (unit < 0 || unit > 9)
        return std::nullopt;
    return units[unit];
}

// The sign is dropped, and the caller writes it. Below 10 seconds tenths are shown, 2500 ms as
// "2.5 s"; above that, two units at most: 75 s as "1 min 15 s", 3700 s as "1 h 1 min" and 90,000 s
// as "1 d 1 h".
QString DurationText(qint64 ms) {
    const qint64 s = std::llround(double(std::abs(ms)) / 1000.0);
    if (std::abs(ms) < 10000)
        return QStringLiteral("%1 s").arg(double(std::abs(ms)) / 1000.0, 0, 'f', 1);
    if (s < 3600)
        return s % 60 ? QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60)
                      : QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s % 86400 / 3600);
}

QString TimeText(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

// Takes milliseconds. The cursor is held as a time and not as a position, so it stays at its
// moment when the view is panned or zoomed.
void TTrendsPage::SetCursor(qint64 timeMs) {
    FCursorMs = timeMs;
    PlaceCursors();
    UpdateReadout();
}

void TTrendsPage::SetPin(qint64 timeMs) {
    FPinMs = timeMs;
    PlaceCursors();
    UpdateReadout();
}

void TTrendsPage::StepCursor(int pixels) {
    const qint64 min = FTimeAxes[0]->min().toMSecsSinceEpoch();
    const qint64 max = FTimeAxes[0]->max().toMSecsSinceEpoch();
    // A pixel's time; the keys start from the middle of what is shown.
    const double pixel = double(max - min) / std::max(1.0, Charts[0]->plotArea().width());
    // A cursor outside the stretch shown counts as none. With 600,000 ms on 600 pixels a step is
    // 1000 ms, and 10,000 with Shift; the ends of the axis stop it.
    const qint64 from = FCursorMs >= min && FCursorMs <= max ? FCursorMs : (min + max) / 2;
    SetCursor(std::clamp<qint64>(from + std::llround(pixel * pixels), min, max));
}

void TTrendsPage::PlaceCursors() {
    for (std::size_t part = 0; part < 2; ++part) {
        QChart* chart = Charts[part];
        // The pin's line is made last in BuildChart, so its presence tells that both lines exist.
        if (!chart || !FTimeAxes[part] || !FCursorLines[part][1])
            continue;
        const QRectF plot = chart->plotArea();
        const double min = double(FTimeAxes[part]->min().toMSecsSinceEpoch());
        // The least span of 1 ms keeps the division valid while an axis has no length. The
        // position is worked out from the axis' range, in step with the signal that reported it.
        const double span = std::max(1.0, double(FTimeAxes[part]->max().toMSecsSinceEpoch()) - min);
        for (std::size_t which = 0; which < 2; ++which) {
            const qint64 t = which == 0 ? FCursorMs : FPinMs;
            QGraphicsLineItem* line = FCursorLines[part][which];
            const double x = plot.left() + (double(t) - min) / span * plot.width();
            const bool inside = t >= 0 && x >= plot.left() && x <= plot.right();
            line->setVisible(inside);
            if (inside)
                line->setLine(x, plot.top(), x, plot.bottom());
        }
    }
}

// Rebuilds the whole text: the cursor's values, the pin's values with their differences, then a
// line of statistics for each bed and part over the stretch shown. Buckets must be in time order
// for the search.
void TTrendsPage::UpdateReadout() {
    if (!Readout)
        return;
    // The value of a series at a time: the mean of the bucket holding it.
    auto valueAt = [this](const TBedSeries& s, qint64 ms) -> std::optional<double> {
        // The search finds the first bucket that starts after the time, so the one before it is
        // the candidate, valid until its own end. With buckets of 10 s at 100 and 120, 105 s is in
        // the first and 112 s has no data.
        const auto it =
            std::upper_bound(s.Buckets.begin(), s.Buckets.end(), ms,
                             [](qint64 t, const TTrendBucket& b) { return t < b.Time * 1000; });
        if (it == s.Buckets.begin())
            return std::nullopt;
        const TTrendBucket& b = *(it - 1);
        if (ms >= (b.Time + FBucket) * 1000)
            return std::nullopt;
        return b.Mean;
    };
    auto name = [](int bed, int part) {
        return QStringLiteral("Bed %1 %2")
            .arg(bed)
            .arg(part == 0 ? QStringLiteral("dilution") : QStringLiteral("flow"));
    };
    QStringList lines;
    for (const bool pin : {false, true}) {
        const qint64 at = pin ? FPinMs : FCursorMs;
        if (at < 0)
            continue;
        // Differences are written under the pin, as cursor minus pinned, and only when both are
        // set. DurationText drops the sign, which is why it is put in front by hand.
        const bool both = pin && FCursorMs >= 0;
        if (!pin)
            lines << QStringLiteral("Cursor %1").arg(TimeText(at));
        else if (both)
            lines << QStringLiteral("Pinned %1; cursor - pinned: %2%3")
                         .arg(TimeText(at), FCursorMs < at ? QStringLiteral("-") : QString(),
                              DurationText(FCursorMs - at));
        else
            lines << QStringLiteral("Pinned %1").arg(TimeText(at));
        for (const auto& [bed, pair] : FBeds)
            for (int part = 0; part < 2; ++part) {
                const TBedSeries& s = pair[static_cast<std::size_t>(part)];
                const std::optional<double> v = valueAt(s, at);
                QString line = QStringLiteral("  %1: ").arg(name(bed, part));
                line += v ? QStringLiteral("%1 %2").arg(Num(*v), UnitText(s.Unit))
                          : QStringLiteral("no data");
                const std::optional<double> c = both ? valueAt(s, FCursorMs) : std::nullopt;
                if (v && c)
                    line += QStringLiteral("; cursor - pinned: %1%2")
                                .arg(*c - *v >= 0 ? QStringLiteral("+") : QString(), Num(*c - *v));
                lines << line;
            }
    }
    // The statistics of what is shown, bucket by bucket.
    const qint64 fromMs = FTimeAxes[0]->min().toMSecsSinceEpoch();
    const qint64 toMs = FTimeAxes[0]->max().toMSecsSinceEpoch();
    if (!FBeds.empty())
        lines << QStringLiteral("Range shown %1 to %2 (%3):")
                     .arg(TimeText(fromMs), TimeText(toMs), DurationText(toMs - fromMs));
    for (const auto& [bed, pair] : FBeds)
        for (int part = 0; part < 2; ++part) {
            const TBedSeries& s = pair[static_cast<std::size_t>(part)];
            double sum = 0, lo = std::numeric_limits<double>::max(),
                   hi = std::numeric_limits<double>::lowest();
            std::vector<double> means;
            qint64 outside = 0;
            for (const TTrendBucket& b : s.Buckets) {
                if (b.Time * 1000 < fromMs || b.Time * 1000 >= toMs)
                    continue;
                means.push_back(b.Mean);
                sum += b.Mean;
                lo = std::min(lo, b.Min);
                hi = std::max(hi, b.Max);
                // The band is taken at the last millisecond of the bucket, as DrawSeries does, so
                // the time counted here agrees with the shading. A mean of 10.6 at a set point of
                // 10 with a band of 0.5 counts the whole bucket. A bucket without a set point, or
                // with a band of 0, does not count.
                const double band = BandAt(bed, part, (b.Time + FBucket) * 1000 - 1);
                if (b.SetPoint && band > 0 && std::abs(b.Mean - *b.SetPoint) > band)
                    outside += FBucket;
            }
            if (means.empty()) {
                lines << QStringLiteral("  %1: no data").arg(name(bed, part));
                continue;
            }
            // Each bucket weighs the same, and stretches without data add nothing. The lowest and
            // highest come from the buckets' own extremes, so they can lie outside the range of
            // the means.
            const double mean = sum / double(means.size());
            double squares = 0;
            for (double m : means)
                squares += (m - mean) * (m - mean);
            // The spread of the buckets' means: at one window a bucket, of
            // the windows themselves.
            const double deviation = std::sqrt(squares / double(means.size()));
            const QString unit = UnitText(s.Unit);
            QString line =
                QStringLiteral("  %1: mean %2, min %3, max %4, std. dev. %5 %6")
                    .arg(name(bed, part), Num(mean), Num(lo), Num(hi), Num(deviation), unit);
            line += QStringLiteral("; outside the band %1").arg(DurationText(outside * 1000));
            // The sum of the means times the bucket's seconds, divided by the seconds of the unit.
            // Six buckets of 10 s at 2 in a unit per minute make 12 * 10 / 60, a volume of 2.
            if (const std::optional<TVolumeUnit> volume = VolumeOf(s.Unit))
                line += QStringLiteral("; %1 %2 in total")
                            .arg(Num(sum * double(FBucket) / volume->PerSeconds),
                                 QLatin1String(volume->Volume));
            lines << line;
        }
    const QString text = lines.join(QLatin1Char('\n'));
    // Replacing the text would lose the reader's selection and scroll position, so an unchanged
    // text is not set again.
    if (Readout->toPlainText() != text)
        Readout->setPlainText(text);
}

// The band in force is that of the last record at or before the time, so FBands must be ascending
// in time. Before the first record, or without any, the band the rig's model holds now is used
// instead.
double TTrendsPage::BandAt(int bed, int part, qint64 timeMs) const {
    const auto after = std::upper_bound(FBands.begin(), FBands.end(), timeMs,
                                        [](qint64 t, const TTrendBand& b) { return t < b.TimeMs; });
    if (after == FBands.begin())
        return FModel.Mfc(TMfcId(bed, part == 0 ? TMfcPart::Dilution : TMfcPart::Flow)).AlarmBand;
    return part == 0 ? (after - 1)->Dilution : (after - 1)->Flow;
}

// Tells DrawMarks whether the time lies in the part of the store where changes have records of
// their own: from the first band record on.
bool TTrendsPage::ChangesRecordedAt(qint64 timeMs) const {
    return !FBands.empty() && FBands.front().TimeMs <= timeMs;
}

void TTrendsPage::DrawSeries(int bed, int part, TBedSeries& s) {
    // Each stretch without a gap is a line of its own: a line series cannot
    // lift its pen, and a gap joined straight across would show a drift
    // that never happened.
    std::vector<QList<QPointF>> flow(1), setPoint(1);
    QList<QPointF> upper, lower;
    flow[0].reserve(static_cast<qsizetype>(s.Buckets.size() * 2));
    // Half a bucket in milliseconds: the seconds times 1000, halved. Points are placed around the
    // middle of their bucket.
    const double half = FBucket * 500.0;
    int unit = s.Unit;
    // A bucket of one window draws its mean; a longer one its lowest and
    // highest reading, so that a short excursion still shows at any range.
    const bool envelope = FBucket > 1;
    // The set point changes seldom: a run of equal ones is drawn from its
    // first bucket to its last, which keeps the points to paint few.
    // A new alarm band begins a new run too: each stretch is shaded with
    // the band that was in force then.
    bool inRun = false;
    double runValue = 0, runBand = 0, runFirst = 0, runLast = 0;
    // Writes the run gathered so far as its first and last point, to the set point line and to
    // both edges of the band. A run of a single bucket gives one point. It does not clear inRun,
    // which each caller sets.
    auto endRun = [&] {
        if (!inRun)
            return;
        for (double x : {runFirst, runLast}) {
            setPoint.back().append(QPointF(x, runValue));
            upper.append(QPointF(x, runValue + runBand));
            lower.append(QPointF(x, runValue - runBand));
            if (runFirst == runLast)
                break;
        }
    };
    // The band is one area: across a gap its edges meet, so that nothing
    // is filled there.
    auto closeBand = [&](double x) {
        if (upper.isEmpty())
            return;
        const double y = (upper.back().y() + lower.back().y()) / 2;
        upper.append(QPointF(x, y));
        lower.append(QPointF(x, y));
    };
    std::optional<qint64> previous;
    for (const TTrendBucket& b : s.Buckets) {
        const double x = b.Time * 1000.0 + half;
        if (previous && IsGap(*previous, b.Time)) {
            // The run must be written before the band is closed, as closing works from the last
            // points of the edges. With a set point of 10 and a band of 0.5 the edges meet at 10
            // at the last point and again at 10 where the data resumes, so the area between has no
            // height.
            endRun();
            inRun = false;
            if (!upper.isEmpty()) {
                const double last = upper.back().x();
                closeBand(last);
                closeBand(x);
            }
            // Opens a new line for both, so that the points to come are not joined to those before
            // the gap.
            flow.emplace_back();
            setPoint.emplace_back();
        }
        previous = b.Time;
        if (envelope) {
            // The lowest reading goes a quarter into the bucket and the highest three quarters: a
            // 60 s bucket from 0 draws at 15,000 and 45,000 ms. The two points keep the times
            // ascending; their order says nothing of which reading came first.
            flow.back().append(QPointF(x - half / 2, b.Min));
            flow.back().append(QPointF(x + half / 2, b.Max));
        } else {
            flow.back().append(QPointF(x, b.Mean));
        }
        // The band in force at the bucket's end, as its set point.
        const double band = BandAt(bed, part, (b.Time + FBucket) * 1000 - 1);
        // A run ends when a set point appears or disappears and when its value or the band
        // changes. Values 5, 5, 5, 8, 8 become two runs, drawn from buckets 1 to 3 at 5 and from 4
        // to 5 at 8.
        if (b.SetPoint.has_value() != inRun ||
            (inRun && (*b.SetPoint != runValue || band != runBand))) {
            endRun();
            inRun = b.SetPoint.has_value();
            runValue = b.SetPoint.value_or(0.0);
            runBand = band;
            runFirst = x;
        }
        runLast = x;
        // The latest unit known wins; a bucket with a negative unit does not wipe out what is
        // known.
        if (b.Unit >= 0)
            unit = b.Unit;
    }
    endRun();
    // A stretch without a set point leaves its line empty.
    setPoint.erase(std::remove_if(setPoint.begin() + 1, setPoint.end(),
                                  [](const QList<QPointF>& l) { return l.isEmpty(); }),
                   setPoint.end());
    // The erase above spares the first line, as one must be left for the main series. If that one
    // is empty and others remain, it goes now, so the main series holds a real stretch.
    if (setPoint.size() > 1 && setPoint[0].isEmpty())
        setPoint.erase(setPoint.begin());
    s.Flow->replace(flow[0]);
    s.SetPoint->replace(setPoint[0]);
    FitPieces(part, s.FlowPieces, s.Flow, flow);
    FitPieces(part, s.SetPointPieces, s.SetPoint, setPoint);
    s.BandUpper->replace(upper);
    s.BandLower->replace(lower);
    s.Unit = unit;
}

// With buckets of 10 s, a bucket at 100 followed by one at 140 leaves 30 s between, which is still
// joined; one at 150 leaves 40 s and breaks the line.
bool TTrendsPage::IsGap(qint64 before, qint64 after) const {
    // More than three buckets without a window between the two: at one
    // window a bucket, more than three sample periods missing.
    return after - before - FBucket > 3 * FBucket;
}

// Brings the number of extra series to one less than the lines, since the first line is drawn by
// `first` itself: three stretches need two pieces. Pieces are reused between draws. New ones copy
// the pen and visibility of `first`, so a bed hidden in the legend stays hidden when a gap
// appears.
void TTrendsPage::FitPieces(int part, std::vector<QLineSeries*>& pieces, QLineSeries* first,
                            const std::vector<QList<QPointF>>& lines) {
    QChart* chart = Charts[static_cast<std::size_t>(part)];
    const std::size_t wanted = lines.empty() ? 0 : lines.size() - 1;
    while (pieces.size() > wanted) {
        chart->removeSeries(pieces.back());
        delete pieces.back();
        pieces.pop_back();
    }
    while (pieces.size() < wanted) {
        auto* piece = new QLineSeries(chart);
        piece->setPen(first->pen());
        piece->setVisible(first->isVisible());
        chart->addSeries(piece);
        piece->attachAxis(FTimeAxes[static_cast<std::size_t>(part)]);
        piece->attachAxis(FValueAxes[static_cast<std::size_t>(part)]);
        // The first piece names the line in the legend.
        for (QLegendMarker* marker : chart->legend()->markers(piece))
            marker->setVisible(false);
        pieces.push_back(piece);
    }
    for (std::size_t i = 0; i < wanted; ++i)
        pieces[i]->replace(lines[i + 1]);
}

namespace {

// The number after `key` ("new=") in an event's detail.
std::optional<double> DetailNumber(const QString& detail, QLatin1String key) {
    // The detail is read as words parted by spaces: from "old=1.5 new=2" the key "new=" gives 2. A
    // word whose rest is no finite number is passed over and the search goes on.
    for (const QString& word : detail.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!word.startsWith(key))
            continue;
        bool ok = false;
        const double v = word.mid(key.size()).toDouble(&ok);
        if (ok && std::isfinite(v))
            return v;
    }
    return std::nullopt;
}

// Set points are kept as floats: two that print alike are the same.
bool SameSetPoint(double a, double b) {
    // A value that went through a float and back differs slightly from the double it came from,
    // 0.1 for one; rounding both to float makes them equal again.
    return static_cast<float>(a) == static_cast<float>(b);
}

} // namespace

// Puts the events of the ticked beds on the charts: alarms at the flow, set points at their value.
// FMarks must be in time order, since the last value marked for an MFC is what a later command is
// compared with.
void TTrendsPage::DrawMarks() {
    std::array<std::array<QList<QPointF>, 3>, 2> points;
    // The set point each MFC was last marked at: Apply writes every MFC, but
    // only one whose set point changed is marked, at its new value.
    std::map<std::pair<int, int>, double> marked;
    for (const TTrendEvent& e : FMarks) {
        const int m = MarkIndex(e.Kind);
        const auto it = FBeds.find(e.Bed);
        if (m < 0 || it == FBeds.end())
            continue;
        // A partner's command and the operator's set points name their MFC;
        // an event that names none is marked on both charts.
        for (int part = 0; part < 2; ++part) {
            if (e.Part >= 0 && e.Part != part)
                continue;
            const auto& buckets = it->second[static_cast<std::size_t>(part)].Buckets;
            const qint64 t = e.TimeMs / 1000;
            // Finds the first bucket that ends after the event, which is the one holding it when
            // there is no gap. An event later than all buckets takes the last one, and an MFC
            // without buckets gets no mark.
            auto at = std::lower_bound(
                buckets.begin(), buckets.end(), t,
                [this](const TTrendBucket& b, qint64 time) { return b.Time + FBucket <= time; });
            // The last bucket wholly before the event.
            const auto earlier = at == buckets.begin() ? buckets.end() : at - 1;
            if (at == buckets.end()) {
                if (buckets.empty())
                    continue;
                at = buckets.end() - 1;
            }
            // The value from the bucket is the starting point; the set point branches below
            // replace it with the number in the event where there is one.
            double y = m == 0 || m == 1 ? at->Mean : at->SetPoint.value_or(at->Mean);
            if (m == 2 && static_cast<TEventKind>(e.Kind) == TEventKind::SetPointChanged) {
                // Recorded where the value changed, with the new one.
                const std::optional<double> now = DetailNumber(e.Detail, QLatin1String("new="));
                if (!now)
                    continue;
                y = *now;
                marked[{e.Bed, part}] = *now;
            } else if (m == 2 && ChangesRecordedAt(e.TimeMs)) {
                // A write: its change, if any, is an event of its own.
                continue;
            } else if (m == 2) {
                // Records from before the changes were: a write is marked
                // only when it changed the value it tells of.
                const bool applied = static_cast<TEventKind>(e.Kind) == TEventKind::SetPointApplied;
                const std::optional<double> now =
                    DetailNumber(e.Detail, applied ? QLatin1String("new=") : QLatin1String("V="));
                // The value before is sought in three places: the event's own "old=" for an
                // applied set point, else the value last marked for this MFC, else the set point
                // of the last bucket that ended before the event. If none is known, the mark is
                // drawn.
                std::optional<double> before;
                const auto last = marked.find({e.Bed, part});
                if (applied)
                    before = DetailNumber(e.Detail, QLatin1String("old="));
                else if (last != marked.end())
                    before = last->second;
                else if (earlier != buckets.end())
                    // In force before the command.
                    before = earlier->SetPoint;
                // Without a readable new value nothing can be compared, and the mark stays at the
                // height taken from the bucket.
                if (now) {
                    if (before && SameSetPoint(*before, *now))
                        continue;
                    y = *now;
                    marked[{e.Bed, part}] = *now;
                }
            }
            points[static_cast<std::size_t>(part)][static_cast<std::size_t>(m)].append(
                QPointF(double(e.TimeMs), y));
        }
    }
    // All six series are replaced, also with empty lists, so marks of an earlier range or a
    // removed bed do not stay behind.
    for (int part = 0; part < 2; ++part)
        for (int m = 0; m < 3; ++m)
            FMarkSeries[static_cast<std::size_t>(part)][static_cast<std::size_t>(m)]->replace(
                points[static_cast<std::size_t>(part)][static_cast<std::size_t>(m)]);
}

// Matches the number of line items on each chart to FMarkers, reusing those there are, and renews
// their pens and tooltips. PlaceMarkers then sets the positions.
void TTrendsPage::DrawMarkers() {
    for (int part = 0; part < 2; ++part) {
        QChart* chart = Charts[static_cast<std::size_t>(part)];
        auto& lines = FMarkerLines[static_cast<std::size_t>(part)];
        while (lines.size() > FMarkers.size()) {
            // Deleting a graphics item also takes it out of its scene, so nothing more is needed.
            delete lines.back();
            lines.pop_back();
        }
        while (lines.size() < FMarkers.size()) {
            auto* line = new TMarkerLineItem(chart);
            // Above the series, so that the pointer finds it over a line.
            line->setZValue(20);
            lines.push_back(line);
        }
        int events = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const TTrendMarker& m = FMarkers[i];
            lines[i]->setPen(MarkerPen(m.Kind));
            lines[i]->setToolTip(MarkerToolTip(m));
            lines[i]->setData(0, m.Count);
            events += m.Count;
        }
        // A screen reader hears of the markers, which are no widgets.
        Views[static_cast<std::size_t>(part)]->setAccessibleDescription(
            events == 0 ? QString() : QStringLiteral("%1 events marked").arg(events));
    }
    PlaceMarkers();
}

void TTrendsPage::AlignPlots() {
    if (!Charts[0] || !Charts[1])
        return;
    // The wider value labels of one chart push its plot area right; the
    // other takes as much more margin, so that one time is one column.
    // Fractions of a pixel count: the layout's margins take them.
    std::array<double, 2> natural{};
    std::array<qreal, 2> left{};
    for (std::size_t i = 0; i < 2; ++i) {
        qreal top = 0, right = 0, bottom = 0;
        Charts[i]->layout()->getContentsMargins(&left[i], &top, &right, &bottom);
        // Where the plot area would begin without the margin added earlier. Plots that start at 60
        // and 45 with no margins give a target of 60, and the second gets a margin of 15.
        natural[i] = Charts[i]->plotArea().left() - left[i];
    }
    const double target = std::max(natural[0], natural[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        const qreal wanted = target - natural[i];
        // Setting the margins moves the plot area, which calls this function again. On that call
        // 60 and 60 less the margins 0 and 15 give 60 and 45 as before, so the wanted margins
        // match and the circle ends here.
        if (std::abs(wanted - left[i]) > 1e-6)
            Charts[i]->layout()->setContentsMargins(wanted, 0, TimeLabelRightRoom(Charts[i]),
                                                    TimeLabelRoom(Charts[i]));
    }
}

QStringList TTrendsPage::TimeTickLabels(int part) const {
    QStringList labels;
    const auto& items = FTickLabels[static_cast<std::size_t>(part)];
    // Counts by the tick times, as the list of items can be longer: surplus items are kept hidden
    // for later use.
    for (std::size_t i = 0; i < FTickTimes[static_cast<std::size_t>(part)].size(); ++i)
        labels.append(items[i]->text());
    return labels;
}

// The smallest step that divides the span into no more parts than asked for. An hour with at most
// 7: a step of 300 would give 12 parts, 600 gives 6 and is taken. Spans too long for the table get
// an even share, at least 28 days.
qint64 TimeTickStep(qint64 spanSeconds, int most) {
    static const qint64 steps[] = {
        1,    2,    5,    10,    15,    30,    60,    120,       300,       600,        900,
        1800, 3600, 7200, 10800, 21600, 43200, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400};
    for (qint64 step : steps)
        if (spanSeconds / step <= most)
            return step;
    return std::max<qint64>(28 * 86400, spanSeconds / std::max(1, most));
}

void TTrendsPage::PlaceTimeTicks() {
    for (std::size_t part = 0; part < 2; ++part) {
        QChart* chart = Charts[part];
        // The first mark series is needed below as an anchor, and it is missing while the chart is
        // being built.
        if (!chart || !FMarkSeries[part][0])
            continue;
        const QRectF plot = chart->plotArea();
        const qint64 fromMs = FTimeAxes[part]->min().toMSecsSinceEpoch();
        const qint64 toMs = FTimeAxes[part]->max().toMSecsSinceEpoch();
        auto& times = FTickTimes[part];
        times.clear();
        if (plot.width() > 1 && toMs > fromMs) {
            // A label about every 110 pixels, at whole steps of the local
            // clock.
            const int most = std::max(2, int(plot.width() / 110));
            const qint64 step = TimeTickStep(std::max<qint64>(1, (toMs - fromMs) / 1000), most);
            // Ticks are rounded in local time and then shifted back, so a step of a day falls on
            // local midnight and not on that of UTC. The offset is taken once, at the start of the
            // range.
            const qint64 offset = QDateTime::fromMSecsSinceEpoch(fromMs).offsetFromUtc();
            // Rounded up to a whole second, so the first tick does not fall left of the axis. From
            // 1000 with a step of 300 and no offset, the first tick is 1200.
            const qint64 fromS = (fromMs + 999) / 1000;
            qint64 t = ((fromS + offset + step - 1) / step) * step - offset;
            for (; t * 1000 <= toMs && times.size() < 64; t += step)
                times.push_back(t);
        }
        const qint64 spanS = (toMs - fromMs) / 1000;
        // With a single tick there is no distance to measure, and 60 seconds chooses the format
        // with hours and minutes.
        const qint64 step = times.size() > 1 ? times[1] - times[0] : 60;
        const QString format = step >= 86400   ? QStringLiteral("MM-dd")
                               : spanS > 86400 ? QStringLiteral("MM-dd HH:mm")
                               : step < 60     ? QStringLiteral("HH:mm:ss")
                                               : QStringLiteral("HH:mm");
        auto& lines = FTickLines[part];
        auto& labels = FTickLabels[part];
        // Lines and labels are made in pairs and not deleted when fewer are needed; the loop below
        // hides the surplus. A zoom thus changes visibility and places but rarely makes items.
        while (lines.size() < times.size()) {
            auto* line = new QGraphicsLineItem(chart);
            line->setPen(QPen(QColor(220, 220, 220), 1.0));
            // Behind the series.
            line->setZValue(-1);
            lines.push_back(line);
            auto* label = new QGraphicsSimpleTextItem(chart);
            label->setFont(FTimeAxes[part]->labelsFont());
            label->setBrush(FTimeAxes[part]->labelsBrush());
            labels.push_back(label);
        }
        QAbstractSeries* anchor = FMarkSeries[part][0];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool used = i < times.size();
            lines[i]->setVisible(used);
            labels[i]->setVisible(used);
            if (!used)
                continue;
            const double x = chart->mapToPosition(QPointF(times[i] * 1000.0, 0), anchor).x();
            lines[i]->setLine(x, plot.top(), x, plot.bottom());
            labels[i]->setText(QDateTime::fromSecsSinceEpoch(times[i]).toString(format));
            labels[i]->setPos(x - labels[i]->boundingRect().width() / 2, plot.bottom() + 3);
        }
    }
}

void TTrendsPage::PlaceMarkers() {
    for (int part = 0; part < 2; ++part) {
        QChart* chart = Charts[static_cast<std::size_t>(part)];
        // Axes being set up while the chart is built.
        if (!chart || !FTimeAxes[static_cast<std::size_t>(part)])
            continue;
        const QRectF plot = chart->plotArea();
        // From the axis itself: a series' mapping may still hold the range
        // before, when the axis tells of its new one.
        const QDateTimeAxis* axis = FTimeAxes[static_cast<std::size_t>(part)];
        const double min = double(axis->min().toMSecsSinceEpoch());
        const double span = std::max(1.0, double(axis->max().toMSecsSinceEpoch()) - min);
        const auto& lines = FMarkerLines[static_cast<std::size_t>(part)];
        // Both lengths are tested because the axis' signals can call this after FMarkers has
        // changed and before DrawMarkers has matched the lines to it.
        for (std::size_t i = 0; i < lines.size() && i < FMarkers.size(); ++i) {
            const double x = plot.left() + (double(FMarkers[i].TimeMs) - min) / span * plot.width();
            const bool inside = x >= plot.left() && x <= plot.right();
            lines[i]->setVisible(inside);
            if (inside)
                lines[i]->setLine(x, plot.top(), x, plot.bottom());
        }
    }
}

// Rounds a range outwards to whole steps of 1, 2 or 5 times a power of ten. From 2.3 to 9.1 with 5
// ticks: the raw step 1.36 becomes 2, and the scale runs from 2 to 10. The count is a wish, and
// rounding outwards can exceed it.
TNiceScale NiceScale(double lo, double hi, int ticks) {
    TNiceScale r;
    // With no data FitValueAxes passes infinite ends, which lead to the plain range from 0 to 1.
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) {
        lo = 0;
        hi = 1;
    }
    if (hi - lo < 1e-9 * std::max(1.0, std::abs(hi))) {
        // A flat line: a little room either side, none below zero for it.
        const double room = std::max(std::abs(hi) * 0.05, 0.01);
        // A flat line at 10 gets 9.5 to 10.5; one at 0 gets 0 to 0.01, as values that are not
        // negative keep the axis from going below zero.
        lo = lo >= 0 && lo - room < 0 ? 0 : lo - room;
        hi += room;
    }
    const double raw = (hi - lo) / std::max(1, ticks);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    r.Step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * magnitude;
    // The small tolerance keeps an end that already lies on a step from being moved a whole step
    // further by a rounding error in the division.
    r.Min = std::floor(lo / r.Step + 1e-9) * r.Step;
    r.Max = std::ceil(hi / r.Step - 1e-9) * r.Step;
    if (r.Max <= r.Min)
        r.Max = r.Min + r.Step;
    // As many decimals as the step needs: 0.02 gives 2, 0.1 gives 1, and steps of 1 or more give
    // none.
    r.Decimals = std::max(0, int(-std::floor(std::log10(r.Step) + 1e-9)));
    return r;
}

int TTrendsPage::ValueTicks(int part) const {
    const QChart* chart = Charts[static_cast<std::size_t>(part)];
    const QValueAxis* axis = FValueAxes[static_cast<std::size_t>(part)];
    if (!chart || !axis || chart->plotArea().height() <= 0)
        return 5;
    // A label's height and as much room between two: closer, the charts
    // cut the labels to "...".
    const double label = QFontMetricsF(axis->labelsFont()).height() * 2;
    // With labels 15 pixels high each takes 30, so a plot 100 high has room for 3. The answer lies
    // between 1 and 5, and is 5 while the chart has no height.
    return std::clamp(int(chart->plotArea().height() / label), 1, 5);
}

void TTrendsPage::FitValueAxes() {
    // Locked, the value axes stay where the operator fixed them, to compare
    // one stretch with another at the same scale.
    if (LockValueBox && LockValueBox->isChecked())
        return;
    // What is shown: the stretch of time on the axis, zoomed or not.
    const qint64 fromS = FTimeAxes[0]->min().toSecsSinceEpoch() - FBucket;
    const qint64 toS = FTimeAxes[0]->max().toSecsSinceEpoch();
    // -2 stands for no unit seen and -1 for units that differ; a number from 0 up is the unit all
    // have in common.
    std::array<int, 2> units{-2, -2};
    for (int part = 0; part < 2; ++part) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        int unit = -2;
        for (const auto& [bed, pair] : FBeds) {
            if (pair[static_cast<std::size_t>(part)].Hidden)
                continue;
            for (const TTrendBucket& b : pair[static_cast<std::size_t>(part)].Buckets) {
                // Looks at all the buckets held, not just those in view, so panning does not
                // change the unit named. Once -1 the value stays, as no unit of 0 or more equals
                // it.
                if (b.Unit >= 0)
                    unit = unit == -2 || unit == b.Unit ? b.Unit : -1;
                if (b.Time < fromS || b.Time > toS)
                    continue;
                // The flow and the set point; the band may reach far beyond
                // them and is left to go off the chart.
                lo = std::min(lo, FBucket > 1 ? b.Min : b.Mean);
                hi = std::max(hi, FBucket > 1 ? b.Max : b.Mean);
                if (b.SetPoint) {
                    lo = std::min(lo, *b.SetPoint);
                    hi = std::max(hi, *b.SetPoint);
                }
            }
        }
        QValueAxis* axis = FValueAxes[static_cast<std::size_t>(part)];
        // Remembered for the check in BuildChart, which fits again only when the room for labels
        // has changed since.
        FValueTicks[static_cast<std::size_t>(part)] = ValueTicks(part);
        // Round steps go beyond the number asked for: ask for fewer until
        // they fit the room.
        const int room = ValueTicks(part);
        TNiceScale scale = NiceScale(lo, hi, room);
        // Example for 0.9 to 5.1 with room for 5: the step 1 gives 0 to 6, which is 6 steps.
        // Asking for 4 gives a step of 2 and 3 steps, which fit.
        for (int ask = room - 1;
             ask >= 1 && std::lround((scale.Max - scale.Min) / scale.Step) > room; --ask)
            scale = NiceScale(lo, hi, ask);
        // The ends are whole steps: evenly spaced ticks fall on round values.
        axis->setTickType(QValueAxis::TicksFixed);
        // One tick more than steps, as both ends have one. The count and the range belong
        // together: with fixed ticks the axis divides its range evenly and would otherwise label
        // odd values.
        axis->setTickCount(static_cast<int>(std::lround((scale.Max - scale.Min) / scale.Step)) + 1);
        axis->setLabelFormat(QStringLiteral("%.%1f").arg(scale.Decimals));
        axis->setRange(scale.Min, scale.Max);
        // The unit as the grid's headers show it; beds with different units
        // name theirs in the legend.
        const QString name = QLatin1String(kPartNames[part]);
        // With units that differ, each bed names its own.
        for (const auto& [bed, pair] : FBeds) {
            const TBedSeries& s = pair[static_cast<std::size_t>(part)];
            s.Flow->setName(unit == -1 && s.Unit >= 0
                                ? QStringLiteral("Bed %1 %2")
                                      .arg(bed)
                                      .arg(TReplyDecoder::CapacityUnitText(s.Unit))
                                : QStringLiteral("Bed %1").arg(bed));
        }
        // On two lines: beside a chart as low as the window's least size
        // gives, one would be cut short.
        axis->setTitleText(unit >= 0 ? name + QStringLiteral("<br>") +
                                           TReplyDecoder::CapacityUnitText(unit)
                                     : name); // with units that differ: in the legend
        units[static_cast<std::size_t>(part)] = unit;
    }
    UpdateLegend(units);
}

// Sets both axes to the range in use. While following, the window comes from the clock and not
// from the data, whose start was rounded down to a bucket; this keeps the right edge at the
// present. Setting the range raises the signals that place the ticks, markers and cursors.
void TTrendsPage::ApplyTimeAxis() {
    const qint64 span = FTo - FFrom;
    const QString format = span <= 3600        ? QStringLiteral("HH:mm:ss")
                           : span <= 24 * 3600 ? QStringLiteral("HH:mm")
                                               : QStringLiteral("MM-dd HH:mm");
    for (QDateTimeAxis* axis : FTimeAxes) {
        axis->setFormat(format);
        axis->setRange(QDateTime::fromSecsSinceEpoch(FollowsLive() ? RangeFrom() : FFrom),
                       QDateTime::fromSecsSinceEpoch(FollowsLive() ? RangeTo() : FTo));
    }
}

// The first state that applies is shown, so the order is the ranking: a refused range and an error
// come before hints and progress. "Loading..." waits for the bar to be visible, so short loads do
// not make the text flicker.
void TTrendsPage::UpdateStatus() {
    QString text;
    if (!FRangeError.isEmpty())
        text = FRangeError;
    else if (!FError.isEmpty())
        text = FError;
    else if (TickedBeds().empty())
        text = QStringLiteral("Tick the beds to show.");
    else if (FInFlight && LoadingBar->isVisible())
        text = QStringLiteral("Loading...");
    else if (FLoadCancelled)
        text = QStringLiteral("Loading cancelled: the charts show what was loaded before.");
    else if (FZoomed)
        text = QStringLiteral("Zoomed: \"Follow live\" follows the run again.");
    else if (FollowsLive())
        text = QStringLiteral("Following the run.");
    else
        text = QStringLiteral("The range chosen.");
    StatusLabel->setText(text);
}

void TTrendsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FSplitPlaced && FSplitter->height() > 0) {
        // At first about three lines of readout, the rest to the charts.
        FSplitPlaced = true;
        const QList<int> sizes = FSplitter->sizes();
        int total = 0;
        for (int size : sizes)
            total += size;
        const int readout = std::min(total / 4, Readout->fontMetrics().lineSpacing() * 3 + 8);
        FSplitter->setSizes(
            {(total - readout) / 2, total - readout - (total - readout) / 2, readout});
    }
    FLiveTimer->start();
    // A full load, because the data held may be old by the time the page is shown again.
    Request(false);
}

// Stops what would ask for more data. A load already under way still ends and is drawn while the
// page is hidden.
void TTrendsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FLiveTimer->stop();
    FZoomTimer->stop();
}

void TTrendsPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wants buckets of another length; the next tick asks for
    // them.
}

} // namespace blx
