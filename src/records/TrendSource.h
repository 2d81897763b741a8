#pragma once
// The questions a trends view asks of the store of run records: one MFC's
// flows over a range, gathered into buckets of a given length so that what
// is drawn never holds more points than the chart has pixels, and the
// events worth marking on a time axis. Unlike the exports' reader it takes
// no snapshot: every question sees what the writer has committed so far,
// so a view that follows the run just asks again.

#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <unordered_map>
#include <vector>

namespace blx {

// One bucket of one MFC: the mean of its windows weighted by their
// readings, the lowest and highest reading, and the set point in force at
// the bucket's last window (none when the cell held no number).
struct TTrendBucket {
    qint64 Time = 0; // start of the bucket, seconds since 1970
    double Mean = 0.0;
    double Min = 0.0;
    double Max = 0.0;
    std::optional<double> SetPoint;
    int Unit = -1; // unit code of the last window; -1 unknown
};

struct TTrendEvent {
    qint64 TimeMs = 0;
    int Kind = 0; // TEventKind
    int Bed = 0;
    int Part = -1;
    // The event's detail (a set point's old and new value, a reason).
    QString Detail;
};

// The alarm bands in force from a time on, as the run's records tell.
struct TTrendBand {
    qint64 TimeMs = 0;
    double Dilution = 0.0;
    double Flow = 0.0;
};

// The band an "alarm_band" event's detail tells ("dilution=50 flow=0.05");
// none when it tells no band.
std::optional<TTrendBand> BandOfDetail(qint64 timeMs, const QString& detail);

class TTrendSource {
public:
    TTrendSource();
    ~TTrendSource();
    TTrendSource(const TTrendSource&) = delete;
    TTrendSource& operator=(const TTrendSource&) = delete;

    // Opens the store read-only; false, with a line naming the file and the
    // reason, when it is missing or no store of Blendex.
    bool Open(const QString& path, QString* error);
    bool IsOpen() const { return FDb.has_value(); }
    const QString& Path() const { return FPath; }

    // Buckets of `bucketSeconds` (aligned on multiples of it since 1970)
    // with from <= time < to, in time order; buckets without a window are
    // left out.
    bool Buckets(int bed, int part, qint64 from, qint64 to, qint64 bucketSeconds,
                 std::vector<TTrendBucket>& out, QString* error);
    // The changes of the alarm bands with fromMs <= time < toMs, in time
    // order, after the one in force at fromMs (if any). Records from before
    // the bands were recorded have none.
    bool Bands(qint64 fromMs, qint64 toMs, std::vector<TTrendBand>& out, QString* error);
    // Alarm and set-point events of the beds given with fromMs <= time < toMs.
    // With groupMs above 0, the events of one kind and part (or none) in
    // one stretch of groupMs (aligned on multiples of it) come as one, the
    // first of them: a range holds a bounded number of marks however many
    // events it has.
    bool Marks(const std::vector<int>& beds, qint64 fromMs, qint64 toMs,
               std::vector<TTrendEvent>& out, QString* error, qint64 groupMs = 0);
    // The events of the rig as a whole with fromMs <= time < toMs, in time
    // order: program started and closed, Start and Stop, the connection
    // opened and lost; and the communication alarms of the beds given.
    bool RigEvents(const std::vector<int>& beds, qint64 fromMs, qint64 toMs,
                   std::vector<TTrendEvent>& out, QString* error);

private:
    struct TSeries {
        std::optional<double> SetPoint;
        double Capacity = 0.0;
        int Unit = -1;
    };
    const TSeries* Series(qint64 id);
    bool LoadSeries();
    QString Fail(const QString& what) const;

    QString FPath;
    QString FConnection;
    std::optional<QSqlDatabase> FDb;
    // By id, whatever its size: ids are the store's rowids.
    std::unordered_map<qint64, TSeries> FSeries;
};

} // namespace blx
