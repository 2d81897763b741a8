#pragma once
// Reading a store of run records without changing it: the exports of
// blendex-records and the range question of a trends view. The file is
// opened read-only, next to a Blendex that writes it. Long answers are read
// in slices, each in a short transaction that ends before its rows are
// handed on: a slow taker of rows never keeps the writer's checkpoints from
// going through (the write-ahead log would grow without bound).

#include "domain/records/PublishBacklog.h"
#include "domain/rig/MfcId.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace blx {

struct TRecordSeries {
    int Bed = 0;
    int Part = 0; // 0 dilution, 1 flow
    int Address = 0;
    std::optional<double> SetPoint;
    double Capacity = 0.0;
    int Unit = -1;
};

struct TRecordSample {
    qint64 Time = 0; // seconds since 1970
    int Slot = 0;
    const TRecordSeries* Series = nullptr;
    qint64 MeanCenti = 0; // 100 x the mean raw value
    int RawMin = 0;
    int RawMax = 0;
    qint64 Readings = 0;
};

struct TRecordEvent {
    qint64 TimeMs = 0;
    int Kind = 0;
    int Bed = 0;      // 0: none
    int Part = -1;    // -1: none
    int Address = -1; // -1: none
    QString Detail;
};

struct TRecordHealth {
    int Bed = 0;
    int Part = 0;
    int Address = 0;
    qint64 Ok = 0, NoReply = 0, BadCrc = 0, Exception = 0, Other = 0, Retries = 0;
    qint64 LastMicros = 0, MeanMicros = 0;
    QString LastError;
    qint64 LastErrorMs = 0;
    QString ExceptionCodes;
};

// One point of a trends view: a window's mean, minimum and maximum flow.
struct TTrendPoint {
    qint64 Time;
    float Mean, Min, Max;
};

class TRecordReader {
public:
    TRecordReader();
    ~TRecordReader();
    TRecordReader(const TRecordReader&) = delete;
    TRecordReader& operator=(const TRecordReader&) = delete;

    // False, with the reason as one line naming the file, when the file is
    // missing or no store of Blendex.
    // unchanging: a store no program writes now (no write-ahead log beside
    // it) is read as it stands, so that reading it leaves no file behind.
    bool Open(const QString& path, QString* error, bool unchanging = false);

    // Samples with from <= time < to, of the beds given (all when empty),
    // in the order of time, bed, dilution before flow.
    bool Samples(qint64 from, qint64 to, const std::vector<int>& beds,
                 const std::function<void(const TRecordSample&)>& row, QString* error);
    // Events with fromMs <= time < toMs in the order they were recorded.
    bool Events(qint64 fromMs, qint64 toMs, const std::function<void(const TRecordEvent&)>& row,
                QString* error);
    // The statistics of the latest start of the program that wrote any.
    bool Health(std::vector<TRecordHealth>& rows, QString* error);
    // The capacity each MFC's latest window was read against, by client
    // index; none for an MFC without a window or a capacity (a program's
    // check knows the rig's MFCs from them).
    bool LastCapacities(std::array<std::optional<double>, kMfcCount>& capacities, QString* error);
    // The start of the latest window recorded (seconds since 1970); 0 when
    // there is none.
    bool LastSampleTime(qint64& seconds, QString* error);
    // One MFC's windows with from <= time < to, as flows; with stepSeconds
    // above 1, one point per step (its windows' mean, least minimum and
    // greatest maximum), as a view of that resolution asks.
    bool Trend(int bed, int part, qint64 from, qint64 to, std::vector<TTrendPoint>& points,
               QString* error, qint64 stepSeconds = 0);

    // For a publisher that starts again where the broker last acknowledged
    // (PublishBacklog.h): its mark (none when the store has none for the
    // target, also a store from before marks were kept), the sample windows
    // after a key, with their alarm, and the events after a key.
    bool PublishMark(const QString& target, std::optional<TPublishMark>* mark, QString* error);
    bool SamplesAfter(qint64 afterTime, int afterSlot, qint64 untilTime, int limit,
                      std::vector<TSampleRow>* rows, QString* error);
    bool EventsAfter(qint64 afterMs, int afterOrdinal, qint64 untilMs, int limit,
                     std::vector<TOrderedEvent>* events, QString* error);

    // SQLite's quick check of the whole file: the problems it found, none
    // for a whole file. False, with *error, when it could not be made.
    bool Check(QStringList& problems, QString* error);
    // Set once a question met a damaged page: one line naming the file. The
    // question still gave every row it could read (of samples, the other
    // MFCs' rows; of events, those before the damage) and returned true.
    const QString& Damage() const { return FDamage; }

private:
    // Notes a damaged page; false for any other error.
    bool NoteDamage(const QSqlError& e);
    bool LoadSeries(QString* error);
    // The series of an id; null when the store has none of that id.
    const TRecordSeries* SeriesOf(qint64 id) const;
    QString Fail(const QString& what) const;

    QString FPath;
    QString FConnection;
    std::optional<QSqlDatabase> FDb;
    // By id, whatever its size: ids are the store's rowids.
    std::unordered_map<qint64, TRecordSeries> FSeries;
    QString FDamage;
};

} // namespace blx
