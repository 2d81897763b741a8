#pragma once
// The rig as one unit, with or without a window: the Modbus connection and
// its 24 clients, the rig model, the acquisition cycle with its decoding and
// alarms, the set-point writer, the partner link, the connection's log
// lines, and the run records (recorder and store). It assembles them once,
// wires them to each other, and offers what an operator, a service manager
// or a test does with the rig: Create, Start, Stop, ApplySetPoints,
// ApplyConnection, Close.
//
// The window is widgets over a supervisor; `blendex --headless` runs one
// with no display. Everything here runs on the thread that made it.

#include "domain/Ports.h"
#include "domain/config/ConfigCodecs.h"
#include "domain/records/RecordTypes.h"
#include "platform/modbus/ModbusConnection.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace blx {

class IClock;
class TAcquisitionCycle;
class TAlarms;
class TConfigStore;
class TConnectionEvents;
class TMqttPublisher;
class TStoreBacklog;
class TPartnerLink;
class TProgramRunner;
class TRecordStore;
class TRecorder;
class TReplyDecoder;
class TRigModel;
class TSetPointWriter;
struct TRigSubsystems;
class TTimer;

struct TSupervisorOptions {
    // Full path of Config.ini; empty means "Config.ini" beside the executable.
    QString ConfigPath;
    // The partner program as the rig reaches it; null for the messaging
    // library.
    ILinkSender* Link = nullptr;
    // Whether the run is recorded in the store of run records.
    bool Recording = true;
    // How soon a paused store of run records tries again (tests shorten it).
    int RecordRetryMs = 10000;
    // The time of day for log stamps, records and the totaliser; null for
    // the system's clock.
    const IClock* Clock = nullptr;
    // Opens the serial line when the connection opens; empty for the port
    // named in the settings.
    TModbusConnection::TLineProvider Line;
};

// What the connection settings dialog confirmed, as one value: the line's
// settings (checked against the one table of limits when applied), the
// request timer, every client's slave address, the beds in use and the
// devices table to save.
struct TConnectionChange {
    TModbusSettings Settings;
    // The request timer kept with the line's settings.
    qint32 RequestTimer = 500;
    // Per client index; a negative entry leaves that client's address.
    QVector<int> Addresses;
    // Beds 1..12 in use (index 0 unused).
    bool InUse[13] = {};
    TDevicesTable Devices;
};

class TRigSupervisor : public QObject {
    Q_OBJECT
public:
    // The link window's class and caption: the partner and a second start
    // find the running program by them, window or not.
    static constexpr const char* kLinkClassName = "TfrmBlendex";
    static constexpr const char* kLinkCaption = "Blendex";

    explicit TRigSupervisor(const TSupervisorOptions& options = {}, QObject* parent = nullptr);
    ~TRigSupervisor() override;

    // Where the log lines go (the window's two logs, standard output, a
    // test's recorder); null drops them.
    void SetLogSink(ILogSink* sink);
    ILogSink& Log();

    // --- life ---
    // Loads Config.ini into the line, the clients and the rig, opens the
    // store of run records, sets every bed's alarm band. A bad value in the
    // file is reported once and its key keeps its default.
    void Create();
    // The program is up: recorded, the rig's cells refreshed, the partner
    // told ("WM_OPENED").
    void Announce();
    // The close question: true unless the partner takes "WM_CLOSED". Once it
    // has agreed, nothing more goes to the partner.
    bool PartnerLetsClose();
    // Stops a running cycle, closes the line, writes the last records.
    void Close();

    // --- the operator's commands ---
    void Start();
    void Stop();
    bool Running() const;
    void ApplySetPoints();
    // Applies a confirmed connection dialog: the line closed first when its
    // port or framing changes, the settings, addresses and beds in use, the
    // devices table and the settings saved, the line (re)opened. The Modbus
    // log ends with the line's state whatever happened; an error is thrown
    // after that line.
    void ApplyConnection(const TConnectionChange& change);
    // "Modbus connection: Opened [port]" or "... Closed".
    void LogConnectionState();

    // --- the parts ---
    TRigModel& Model() const { return *FModel; }
    TModbusConnection& Connection() const { return *FConnection; }
    TModbusClient* Client(int index) const;
    TTimer& RequestTimer() const { return *FRequestTimer; }
    TAcquisitionCycle& Cycle() const { return *FCycle; }
    TAlarms& Alarms() const { return *FAlarms; }
    TReplyDecoder& Decoder() const { return *FDecoder; }
    TSetPointWriter& SetPoints() const { return *FSetPoints; }
    TPartnerLink& Link() const { return *FLink; }
    TConfigStore& Config() const { return *FConfig; }
    TConnectionEvents& LineEvents() const { return *FLineEvents; }
    TRecorder& Recorder() const { return *FRecorder; }
    // Null when the run is not recorded (or not yet).
    TRecordStore* RecordStore() const { return FStore.get(); }
    // Null unless [MQTT] Enabled=1 (and its password file was taken).
    TMqttPublisher* Mqtt() const { return FMqtt.get(); }
    const IClock& Clock() const { return FClock; }
    QString ConfigFilePath() const;

    // --- set-point programs ---
    TProgramRunner& Programs() const { return *FPrograms; }
    // Reads a program file and checks it against the rig as it stands (beds
    // in use, the capacities its MFCs reported) and the programs loaded;
    // loads it. 0, with FILE:LINE:COLUMN lines in *problems, when it cannot
    // run.
    int LoadProgram(const QString& path, QStringList* problems);
    // The programs Create found running or held in the run records, taken
    // up and held: the window asks whether to resume each, headless resumes
    // those that were running.
    struct TTakenUp {
        int Id = 0;
        bool WasRunning = false;
    };
    const std::vector<TTakenUp>& ProgramsTakenUp() const { return FTakenUp; }
    // Resumes a program taken up from the run records. The cells show its
    // last recorded set points, which an MFC may not hold yet (a write that
    // went out just before the stop, or none made since): flows are not
    // judged for one transition period, as after a write.
    void ResumeTakenUp(int id);
    // Asks the MFCs of the programs taken up for their set-point registers
    // (the line must be open): Resume makes again a write recorded just
    // before the stop that did not reach its MFC, and only such a one.
    void AskTakenUpSetPoints();
    // Every MFC asked has answered, or is in communication alarm.
    bool TakenUpSetPointsKnown() const;

    // The link window of the program, registered until destruction.
    void RegisterLinkWindow();
    qint32 Handle() const;

    // A second start asked for the program's window; a headless run has none.
    std::function<void()> OnBringToFront;

signals:
    // A publisher was made (Create, with [MQTT] Enabled=1): views follow
    // its state.
    void mqttStarted();

private:
    class TLogRelay;
    class TLinkGate;
    class TRecordTee;
    void CreateModbusComponents();
    void CreateSubsystems(ILinkSender& link);
    void StartRecording();
    // The alarm bands in force, as an event of the run's records.
    void NoteAlarmBands();
    void StartPublishing();
    void OfferHealth();
    // What the last run's records tell of its programs, read before this
    // run's writer opens the file.
    struct TLeftPrograms {
        std::vector<TRunEvent> Events;
        qint64 StoppedMs = 0; // when the last run stopped: its last record
        QString Error;        // why the records could not be read
    };
    TLeftPrograms ReadLeftPrograms() const;
    void TakeUpPrograms(const TLeftPrograms& left);

    TSupervisorOptions FOptions;
    const IClock& FClock;
    std::unique_ptr<TLogRelay> FLogRelay;
    std::unique_ptr<TLinkGate> FLinkGate;
    TRigModel* FModel = nullptr;
    TModbusConnection* FConnection = nullptr;
    TTimer* FRequestTimer = nullptr;
    // Before the subsystems, which record through it: it goes after them.
    TTimer* FRecordTimer = nullptr;
    std::unique_ptr<TRecorder> FRecorder;
    std::unique_ptr<TRecordStore> FStore;
    // Made and wired as one; the pointers below are into it.
    std::unique_ptr<TRigSubsystems> FParts;
    TAcquisitionCycle* FCycle = nullptr;
    TAlarms* FAlarms = nullptr;
    TReplyDecoder* FDecoder = nullptr;
    TConfigStore* FConfig = nullptr;
    TSetPointWriter* FSetPoints = nullptr;
    TPartnerLink* FLink = nullptr;
    std::unique_ptr<TConnectionEvents> FLineEvents;
    // The recorder's sink when the run is both recorded and published.
    std::unique_ptr<TRecordTee> FTee;
    std::unique_ptr<TStoreBacklog> FStoreBacklog;
    std::unique_ptr<TMqttPublisher> FMqtt;
    TTimer* FMqttHealthTimer = nullptr;
    // Moves the programs on; they go before the writer they write through.
    TTimer* FProgramTimer = nullptr;
    std::unique_ptr<TProgramRunner> FPrograms;
    std::vector<TTakenUp> FTakenUp;
    bool FDestroying = false;
    // "Program started" is recorded: changes of the band are recorded too.
    bool FAnnounced = false;
    bool FClosed = false;
};

} // namespace blx
