#pragma once
// The "Trends" page: per ticked bed, the measured flow and the set point of
// its dilution MFC and of its flow MFC over time, from the store of run
// records, with the alarm band shaded around each set point and the alarm
// and set-point events marked. The store is read on a thread of its own;
// the GUI thread only draws, at most one point per pixel and per series,
// and nothing at all while the page is hidden.

#include "domain/config/Config.h"
#include "records/TrendSource.h"

#include <QChartView>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QStringList>
#include <QWidget>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class QAreaSeries;
class QCheckBox;
class QComboBox;
class QDateTimeAxis;
class QDateTimeEdit;
class QGraphicsLineItem;
class QGraphicsSimpleTextItem;
class QLabel;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QPlainTextEdit;
class QScatterSeries;
class QSplitter;
class QTimer;
class QToolButton;
class QValueAxis;

namespace blx {

class TRigModel;

// What the page asks of the store: the buckets of every ticked bed's two
// MFCs over [From, To), and the events to mark.
struct TTrendRequest {
    quint64 Serial = 0;
    QString Path;
    std::vector<int> Beds;
    qint64 From = 0; // seconds since 1970
    qint64 To = 0;
    qint64 Bucket = 1;
    // Only the tail since From is asked for, to be added to what is shown.
    bool Tail = false;
    // The alarm bands are asked for from here on (all that is shown).
    qint64 BandsFrom = 0;
};

// A vertical marker: one event of the rig, or a group of those too close
// to tell apart at the range shown.
struct TTrendMarker {
    qint64 TimeMs = 0; // of the first event
    qint64 LastMs = 0; // of the last
    int Kind = 0;      // TEventKind of every event in it; 0: of several kinds
    int Count = 1;
    // Time and text of the first few events.
    QStringList Lines;
};

// A bed's colour in the charts (1..12), and the colour of the event marks:
// raised alarms (0), cleared alarms (1), set points changed (2).
QColor TrendBedColour(int bed);
QColor TrendMarkColour(int which);

// What the marker says on hover.
QString MarkerToolTip(const TTrendMarker& marker);

// At most this many markers for a range: the rest are grouped, so that the
// GUI thread never has tens of thousands of them to place.
constexpr std::size_t kMostMarkers = 300;

// Groups `events` (in time order) over [fromMs, toMs) into at most
// `most` markers.
std::vector<TTrendMarker> GroupMarkers(const std::vector<TTrendEvent>& events, qint64 fromMs,
                                       qint64 toMs, std::size_t most = kMostMarkers);
// Groups markers (in time order) the same way, for a range that grew.
std::vector<TTrendMarker> GroupMarkers(const std::vector<TTrendMarker>& markers, qint64 fromMs,
                                       qint64 toMs, std::size_t most = kMostMarkers);

// A value axis at round numbers: from Min to Max in steps of 1, 2 or 5
// times a power of ten, about `ticks` of them, covering [lo, hi].
struct TNiceScale {
    double Min = 0;
    double Max = 1;
    double Step = 0.2;
    int Decimals = 1;
};
TNiceScale NiceScale(double lo, double hi, int ticks);

// The time grid's step, seconds: a round one (1, 2, 5, 10, 15, 30 s, 1, 2,
// 5, 10, 15, 30 min, 1, 2, 3, 6, 12 h, days) giving at most `most` steps.
qint64 TimeTickStep(qint64 spanSeconds, int most);

struct TTrendResult {
    quint64 Serial = 0;
    bool Tail = false;
    qint64 From = 0;
    qint64 To = 0;
    qint64 Bucket = 1;
    // Per bed: the dilution MFC's buckets, then the flow MFC's.
    std::map<int, std::array<std::vector<TTrendBucket>, 2>> Data;
    std::vector<TTrendEvent> Marks;
    std::vector<TTrendMarker> Markers;
    // The alarm bands in force over the range: the one at From first.
    std::vector<TTrendBand> Bands;
    QString Error;
    // Cancelled before it was complete: nothing of it is drawn.
    bool Cancelled = false;
};

// The requests and results between the page and its loader thread, under
// one mutex. A std::thread rather than a QThread with an event loop: every
// hand-over then goes through locks and a wake-up that ThreadSanitizer sees
// (the page's queued "TakeResult" only says "look").
struct TTrendMailbox {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::optional<TTrendRequest> Request;
    std::optional<TTrendResult> Result;
    bool Stop = false;
    // Requests up to this serial are abandoned; the loader looks between
    // its questions to the store.
    std::atomic<quint64> CancelUpTo{0};
};

// Answers the requests of `mailbox` one at a time until told to stop, and
// tells `page` of each result; runs on a thread of its own.
void RunTrendLoader(TTrendMailbox& mailbox, QObject* page);

class TTrendChartView : public QChartView {
    Q_OBJECT
public:
    explicit TTrendChartView(QChart* chart, QWidget* parent = nullptr);
signals:
    // A pan or a zoom by the operator; a plain click is neither.
    void userZoomed();
    // Home or Esc: back to the range chosen, following the run.
    void followLiveRequested();
    // The pointer over the plot, at this time (milliseconds since 1970).
    void cursorMoved(qint64 timeMs);
    // Left or Right: the cursor moves by `pixels` (Shift: ten at a time).
    void cursorStepped(int pixels);
    // A click pins the second cursor at this time; Delete unpins it (-1).
    void cursorPinned(qint64 timeMs);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The time axis' ends, milliseconds; to tell whether a release zoomed.
    std::pair<qreal, qreal> TimeRange() const;
    // The time under a point of the view; -1 outside the plot.
    qint64 TimeAt(const QPointF& position) const;

    bool FPanning = false;
    QPointF FLast;
    QPointF FPressAt;
};

class TTrendsPage : public QWidget {
    Q_OBJECT
public:
    enum TRange { r10Min, r1Hour, r8Hours, r24Hours, rChosen };

    // `storePath` names the store of run records as it is now (it may move
    // when the connection settings are saved).
    TTrendsPage(TRigModel& model, std::function<QString()> storePath, QWidget* parent = nullptr);
    ~TTrendsPage() override;

    // --- controls (owned by the page) ---
    std::array<QCheckBox*, 12> BedBoxes{};
    QComboBox* RangeBox = nullptr;
    QDateTimeEdit* FromEdit = nullptr;
    QDateTimeEdit* ToEdit = nullptr;
    QPushButton* FollowLiveButton = nullptr;
    // The value axes stay as they are while ticked.
    QCheckBox* LockValueBox = nullptr;
    QPushButton* ExportButton = nullptr;
    // "Save picture...": the legend and the charts as a PNG file.
    QPushButton* SavePictureButton = nullptr;
    QLabel* StatusLabel = nullptr;
    // Shown while a load takes longer than a blink; Cancel abandons it and
    // keeps what was drawn.
    QProgressBar* LoadingBar = nullptr;
    QPushButton* CancelLoadButton = nullptr;
    // What the cursors read and the statistics of the range shown, as text
    // a screen reader reads too.
    QPlainTextEdit* Readout = nullptr;
    // The page's one legend, above the charts: an entry per ticked bed
    // (click: hide or show its series) and what the marks and lines mean,
    // each drawn as on the charts; the entries wrap onto more rows rather
    // than being cut short.
    QWidget* LegendPane = nullptr;
    std::array<QToolButton*, 12> LegendBeds{};
    QList<QToolButton*> LegendKeys;
    // Charts of the dilution MFCs (0) and the flow MFCs (1).
    std::array<QChart*, 2> Charts{};
    std::array<TTrendChartView*, 2> Views{};

    // Series of one bed's MFC in a chart; null when the bed is not ticked.
    QLineSeries* FlowSeries(int bed, int part) const;
    QLineSeries* SetPointSeries(int bed, int part) const;
    QAreaSeries* BandSeries(int bed, int part) const;
    // The event marks of a chart: raised alarms, cleared alarms, set points.
    QScatterSeries* MarkSeries(int part, int which) const;
    QDateTimeAxis* TimeAxis(int part) const;
    QValueAxis* ValueAxis(int part) const;
    // The times (seconds since 1970) of a chart's time grid and their labels.
    const std::vector<qint64>& TimeTicks(int part) const {
        return FTickTimes[static_cast<std::size_t>(part)];
    }
    QStringList TimeTickLabels(int part) const;
    // The vertical markers of a chart, their tooltips telling time and text.
    const std::vector<QGraphicsLineItem*>& MarkerLines(int part) const {
        return FMarkerLines[static_cast<std::size_t>(part)];
    }

    // The range asked for, seconds since 1970; the end is now while the
    // range follows the run.
    qint64 RangeFrom() const;
    qint64 RangeTo() const;
    bool FollowsLive() const;
    // What the charts show, for an export to propose: the stretch of time on
    // them (seconds since 1970, To excluded), zoomed or not, and the beds
    // ticked and not hidden by the legend (none: every bed).
    qint64 ShownFrom() const;
    qint64 ShownTo() const;
    std::vector<int> ShownBeds() const;
    // From/to with "From" not before "To": nothing is asked for.
    bool RangeRefused() const;
    // Asks the store again now (the page does it by itself while shown).
    void Reload();
    // True while a request is out; a test waits for it to come back.
    bool Loading() const { return FInFlight; }
    // The cursor (following the pointer and the arrow keys) and the pinned
    // one, milliseconds since 1970; none: -1.
    void SetCursor(qint64 timeMs);
    void SetPin(qint64 timeMs);
    qint64 CursorMs() const { return FCursorMs; }
    qint64 PinMs() const { return FPinMs; }
    // The cursor lines of a chart: the cursor's, then the pinned one's.
    std::array<QGraphicsLineItem*, 2> CursorLines(int part) const {
        return FCursorLines[static_cast<std::size_t>(part)];
    }
    // Abandons the load in flight and what was waiting; the page stops
    // following the run until the operator asks for something again.
    void CancelLoad();
    // The legend and both charts as they are shown, one under the other.
    QImage ChartsPicture() const;
    // Writes ChartsPicture() as a new PNG file (never over a file nor
    // through a link); false, with the file and the reason, otherwise.
    bool SavePicture(const QString& path, QString* error) const;
    // What the page keeps across restarts: beds ticked, range, From/to,
    // locked value axes; SetState takes such a state up.
    TTrendsSettings State() const;
    void SetState(const TTrendsSettings& state);
    // The clock; a test sets a fixed "now" (seconds since 1970).
    std::function<qint64()> Now;

signals:
    // The "Export..." button.
    void exportRequested();
    // A result has been drawn.
    void drawn();
    // The operator changed what State() tells.
    void stateChanged();
    // A message raised as an alert for assistive technology.
    void announced(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TBedSeries {
        QLineSeries* Flow = nullptr;
        QLineSeries* SetPoint = nullptr;
        QLineSeries* BandUpper = nullptr;
        QLineSeries* BandLower = nullptr;
        QAreaSeries* Band = nullptr;
        // The line's stretches after the first, one after each gap.
        std::vector<QLineSeries*> FlowPieces;
        std::vector<QLineSeries*> SetPointPieces;
        std::vector<TTrendBucket> Buckets;
        int Unit = -1; // of the last bucket that had one
        // Hidden by its legend entry.
        bool Hidden = false;
    };

    void BuildControls();
    void BuildLegend();
    // Asks for a file name and saves the picture, saying how it went.
    void SavePictureClick();
    // A bed's series shown or hidden by its legend entry.
    void SetBedShown(int bed, bool shown);
    // The bed entries' texts: with their units where the beds shown differ.
    void UpdateLegend(const std::array<int, 2>& commonUnit);
    void StartLoader();
    QChart* BuildChart(int part);
    void BedToggled(int bed, bool on);
    void RangeChanged();
    void Tick();
    void Request(bool tail);
    void SendNext();
    // The loader's answer is in the mailbox.
    Q_INVOKABLE void TakeResult();
    void OnLoaded(const TTrendResult& result);
    // Hides the loading indicator once nothing is in flight.
    void LoadDone();
    void Draw();
    void DrawSeries(int bed, int part, TBedSeries& s);
    // True when buckets starting at `before` and `after` (seconds) have a
    // gap between them that is drawn as one.
    bool IsGap(qint64 before, qint64 after) const;
    // The alarm band of a part's MFCs in force at a time, as the records
    // tell; records from before bands were recorded get today's.
    double BandAt(int bed, int part, qint64 timeMs) const;
    // True when the records tell the set points' changes at this time: the
    // bands were recorded by then, and the changes with them.
    bool ChangesRecordedAt(qint64 timeMs) const;
    // Makes `pieces` hold lines[1..] (lines[0] is `first`'s), drawn as `first`.
    void FitPieces(int part, std::vector<QLineSeries*>& pieces, QLineSeries* first,
                   const std::vector<QList<QPointF>>& lines);
    void DrawMarks();
    // Makes the marker lines of both charts those of FMarkers, then places them.
    void DrawMarkers();
    // Puts the marker lines where their times are now on the charts.
    void PlaceMarkers();
    // Gives both charts' plot areas the same left edge.
    void AlignPlots();
    // Puts the time grid and its labels at round times of the range shown.
    void PlaceTimeTicks();
    void FitValueAxes();
    // How many value steps a chart has room for, from its plot's height.
    int ValueTicks(int part) const;
    void ApplyTimeAxis();
    void OnUserZoomed(int part);
    void PlaceCursors();
    void UpdateReadout();
    void StepCursor(int pixels);
    void ResetZoom();
    void UpdateStatus();
    std::vector<int> TickedBeds() const;
    qint64 BucketFor(qint64 seconds) const;
    int PlotWidth() const;

    TRigModel& FModel;
    std::function<QString()> FStorePath;
    std::map<int, std::array<TBedSeries, 2>> FBeds;
    std::vector<TTrendEvent> FMarks;
    std::vector<TTrendMarker> FMarkers;
    std::vector<TTrendBand> FBands;
    std::array<std::vector<QGraphicsLineItem*>, 2> FMarkerLines{};
    std::array<std::vector<qint64>, 2> FTickTimes{};
    std::array<std::vector<QGraphicsLineItem*>, 2> FTickLines{};
    std::array<std::vector<QGraphicsSimpleTextItem*>, 2> FTickLabels{};
    std::array<std::array<QScatterSeries*, 3>, 2> FMarkSeries{};
    std::array<QDateTimeAxis*, 2> FTimeAxes{};
    std::array<QValueAxis*, 2> FValueAxes{};
    std::array<int, 2> FValueTicks{5, 5};

    TTrendMailbox FMailbox;
    std::thread FLoader;
    quint64 FSerial = 0;
    bool FInFlight = false;
    bool FPendingFull = false;
    bool FPendingTail = false;
    // What is shown: its range and bucket length.
    qint64 FFrom = 0;
    qint64 FTo = 0;
    qint64 FBucket = 1;
    bool FHaveData = false;
    QString FError;
    QString FRangeError;
    // The operator zoomed or panned: the page stops following the run until
    // the zoom is reset.
    bool FZoomed = false;
    bool FSyncing = false;
    QTimer* FLiveTimer = nullptr;
    QTimer* FZoomTimer = nullptr;
    // Shows the loading indicator once a load has taken kLoadingShownMs.
    QTimer* FLoadingTimer = nullptr;
    bool FLoadCancelled = false;
    QSplitter* FSplitter = nullptr;
    bool FSplitPlaced = false;
    qint64 FCursorMs = -1;
    qint64 FPinMs = -1;
    std::array<std::array<QGraphicsLineItem*, 2>, 2> FCursorLines{};
};

} // namespace blx
