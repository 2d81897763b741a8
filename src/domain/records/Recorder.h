#pragma once
// The run's records as the domain gathers them: the measured values of
// every MFC in windows of SampleSeconds (minimum, maximum, mean, number of
// readings, and what they were read against), the journal of events, and
// the MFCs' line statistics, which the model keeps.
//
// A reading costs a few additions and copies in a fixed slot per MFC;
// nothing is allocated. A window's row goes to the sink when the window has
// ended: a timer aimed at each window's end closes the windows and hands
// their rows over together. A reading counts in the window in progress when
// it is decoded. The statistics go to the sink every minute and at the end.

#include "domain/records/RecordTypes.h"
#include "domain/rig/MfcId.h"

#include <QObject>
#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace blx {

class IClock;
class IModbusClient;
class ITimer;
class TRigModel;

class TRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kHealthSeconds = 60;

    // tick: a timer of the recorder's own, which it aims at each window's
    // end. sampleSeconds: the windows' length (at least 1).
    TRecorder(TRigModel& model, const IClock& clock, ITimer& tick, int sampleSeconds);
    ~TRecorder() override;

    // Where the rows, events and statistics go; null: nowhere (the model
    // still counts the statistics). Starts the windows' timer.
    void SetSink(IRecordSink* sink);
    IRecordSink* Sink() const { return FSink; }
    int SampleSeconds() const { return FSampleSeconds; }
    // The windows' length (at least 1 s); for the configuration read after
    // the recorder was made, before the first reading.
    void SetSampleSeconds(int seconds);

    // --- what the rig reports ---
    // A measured value of the MFC as it came from register 32.
    void AddReading(const TMfcId& id, quint16 raw);
    // Every completed request of every client: the MFC's statistics.
    void TransactionObserved(IModbusClient* client, const TTransactionInfo& info, quint8 function);

    // --- events ---
    void Note(TEventKind kind, const QString& detail = {});
    // An event about one MFC: its bed, part and slave address go with it.
    void NoteMfc(TEventKind kind, const TMfcId& id, const QString& detail = {});
    // Waits until the events noted so far are on disk (IRecordSink::Sync);
    // true at once without a sink.
    bool Sync(int timeoutMs);

    // The windows in progress end now; their rows go to the sink (Stop).
    void CloseWindows();
    // The statistics of every MFC that had a request, to the sink.
    void WriteHealth();
    // The end of the program: "program closed", the partial windows and the
    // statistics. Nothing is recorded after it.
    void Close();
    bool Closed() const { return FClosed; }

    // The timer's work: windows that have ended go to the sink; the
    // statistics once a minute.
    void Tick();

    // A set point as a text for an event: the shortest form that reads back.
    static QString Number(double value);

private:
    struct TWindow {
        quint32 Readings = 0;
        quint16 Min = 0;
        quint16 Max = 0;
        quint64 Sum = 0;
        qint64 Start = 0;
        quint8 Address = 0;
        qint16 Unit = -1;
        float Capacity = 0.0f;
        bool HasSetPoint = false;
        float SetPoint = 0.0f;
        bool Alarm = false;
    };

    void EndWindow(int slot);
    void HandOver();
    void AimTick(qint64 nowMs);
    qint64 WindowOf(qint64 seconds) const;
    void RefreshSetPoint(const TMfcId& id);

    TRigModel& FModel;
    const IClock& FClock;
    ITimer& FTick;
    IRecordSink* FSink = nullptr;
    int FSampleSeconds = 1;
    qint64 FWindowStart = 0;
    qint64 FLastHealth = 0;
    bool FClosed = false;
    std::array<TWindow, kMfcCount> FWindows{};
    // The set point in force per MFC, kept up to date from the model's
    // signal: reading it from the cell's text for every reading would cost
    // a conversion each time.
    std::array<std::optional<float>, kMfcCount> FSetPoints{};
    std::vector<TSampleRow> FEnded;
};

} // namespace blx
