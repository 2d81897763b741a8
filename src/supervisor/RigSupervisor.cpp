#include "supervisor/RigSupervisor.h"

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/acquisition/Alarms.h"
#include "domain/acquisition/ConnectionEvents.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerLink.h"
#include "domain/programs/ProgramRunner.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/rig/RigSubsystems.h"
#include "domain/setpoints/SetPointWriter.h"
#include "mqtt/MqttPublisher.h"
#include "platform/core/Clock.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Timer.h"
#include "records/RecordReader.h"
#include "records/RecordStore.h"
#include "records/StoreBacklog.h"
#include "records/StoreFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace blx {

// The subsystems keep the sink they were made with; the relay lets the
// window (made after the rig) or standard output take the lines.
class TRigSupervisor::TLogRelay : public ILogSink {
public:
    void AddMbusLog(const QString& text, TColour colour = Default) override {
        if (Target)
            Target->AddMbusLog(text, colour);
    }
    void AddWMLog(const QString& text, TColour colour = Default) override {
        if (Target)
            Target->AddWMLog(text, colour);
    }
    ILogSink* Target = nullptr;
};

// The partner as the subsystems reach it. Once the partner has agreed to the
// close ("WM_CLOSED"), it hears nothing more: a reply already on its way
// may still complete while the rig closes, and its alarm is not the
// partner's concern any more.
class TRigSupervisor::TLinkGate : public ILinkSender {
public:
    explicit TLinkGate(ILinkSender& link) : FLink(link) {}
    void InitLibrary(TWindowHandle ownWindow, const QString& receiverClass,
                     const QString& receiverCaption) override {
        FLink.InitLibrary(ownWindow, receiverClass, receiverCaption);
    }
    bool FindWindow(const QString& className, const QString& caption) override {
        return FLink.FindWindow(className, caption);
    }
    std::int32_t SendString(const QString& text) override {
        return Closed ? 0 : FLink.SendString(text);
    }
    std::int32_t SendRecord(const TSampleRecord& record) override {
        return Closed ? 0 : FLink.SendRecord(record);
    }
    bool Closed = false;

private:
    ILinkSender& FLink;
};

// The run both recorded and published: the recorder has one sink.
class TRigSupervisor::TRecordTee : public IRecordSink {
public:
    TRecordTee(IRecordSink& a, IRecordSink& b) : FA(a), FB(b) {}
    void AddSamples(const std::vector<TSampleRow>& rows) override {
        FA.AddSamples(rows);
        FB.AddSamples(rows);
    }
    void AddEvent(const TRunEvent& event) override {
        FA.AddEvent(event);
        FB.AddEvent(event);
    }
    void SetHealth(const std::vector<THealthRow>& rows) override {
        FA.SetHealth(rows);
        FB.SetHealth(rows);
    }

private:
    IRecordSink& FA;
    IRecordSink& FB;
};

TRigSupervisor::TRigSupervisor(const TSupervisorOptions& options, QObject* parent)
    : QObject(parent), FOptions(options), FClock(options.Clock ? *options.Clock : SystemClock()),
      FLogRelay(std::make_unique<TLogRelay>()),
      FLinkGate(std::make_unique<TLinkGate>(options.Link ? *options.Link : CopyBridgeSender())) {
    setObjectName(QStringLiteral("RigSupervisor"));
    FModel = new TRigModel(this);
    CreateModbusComponents();
    // The hold-off after a partner's flow command ends when this fires.
    FRequestTimer = new TTimer(this);
    FRequestTimer->setObjectName(QStringLiteral("MbusRequestTimer"));
    FRequestTimer->SetEnabled(false);
    FRequestTimer->SetInterval(10000);
    CreateSubsystems(*FLinkGate);
}

TRigSupervisor::~TRigSupervisor() {
    FDestroying = true;
    // A rig that was never closed still leaves its records whole.
    FRecorder->Close();
    FRecorder->SetSink(nullptr);
    // The publisher first: to its end it reads the records and hands its
    // mark to the store.
    FMqtt.reset();
    FStoreBacklog.reset();
    FStore.reset();
    FLink->UnregisterLinkWindow();
    // The clients go with the connection: none may stay attached to the
    // cycle (a rig destroyed while the cycle ran was never closed).
    FCycle->DetachAll();
    // Closed while the rest still stands; its close lines are left out.
    FConnection->Close();
    FLogRelay->Target = nullptr;
}

void TRigSupervisor::SetLogSink(ILogSink* sink) {
    FLogRelay->Target = sink;
}

ILogSink& TRigSupervisor::Log() {
    return *FLogRelay;
}

void TRigSupervisor::CreateModbusComponents() {
    FConnection = new TModbusConnection(this);
    FConnection->setObjectName(QStringLiteral("ModbusConnection1"));
    FConnection->SetBaudRate(br9600);
    FConnection->SetRequestTimer(500);
    if (FOptions.Line)
        FConnection->SetLineProvider(FOptions.Line);
    // Registration order is the client index the program relies on.
    for (const TMfcId& id : TMfcId::All()) {
        const QString name =
            QStringLiteral("%1%2")
                .arg(id.IsDilution() ? QStringLiteral("mbcDBed") : QStringLiteral("mbcFBed"))
                .arg(id.Bed());
        auto* client = new TModbusClient(FConnection, name, FConnection);
        client->SetTag(id.Tag());
        client->SetServerAddress(id.DefaultAddress());
    }
}

void TRigSupervisor::CreateSubsystems(ILinkSender& link) {
    ILogSink& log = *FLogRelay;
    FRecordTimer = new TTimer(this);
    FRecordTimer->setObjectName(QStringLiteral("RecordTimer"));
    FRecorder = std::make_unique<TRecorder>(*FModel, FClock, *FRecordTimer, 1);
    // Every subsystem records what it does through the one recorder.
    FParts =
        std::make_unique<TRigSubsystems>(*FModel, *FConnection, *FConnection, link, log, FClock,
                                         *FRequestTimer, ConfigFilePath(), FRecorder.get());
    FCycle = &FParts->Cycle;
    FAlarms = &FParts->Alarms;
    FDecoder = &FParts->Decoder;
    FConfig = &FParts->Config;
    FSetPoints = &FParts->SetPoints;
    FLink = &FParts->Link;
    FLink->OnBringToFront = [this] {
        if (OnBringToFront)
            OnBringToFront();
    };
    FLineEvents = std::make_unique<TConnectionEvents>(*FConnection, *FCycle, log, FClock);
    FLineEvents->Destroying = [this] { return FDestroying; };
    FLineEvents->Recorder = FRecorder.get();
    // Set-point programs, moved on five times a second: a step begins, a
    // ramp writes and an alarm's policy applies within a fifth of a second
    // of their time.
    FPrograms = std::make_unique<TProgramRunner>(*FModel, *FSetPoints, FClock, log);
    FPrograms->Recorder = FRecorder.get();
    FSetPoints->OnPartnerCommand = [this](int bed, const QString& command) {
        FPrograms->PartnerCommanded(bed, command);
    };
    FProgramTimer = new TTimer(this);
    FProgramTimer->setObjectName(QStringLiteral("ProgramTimer"));
    FProgramTimer->SetInterval(200);
    FProgramTimer->OnTimer = [this](ITimer*) { FPrograms->Tick(); };
    // It ticks only while a program runs: an idle rig wakes for nothing.
    FProgramTimer->SetEnabled(false);
    FPrograms->OnRunningChanged = [this](bool running) { FProgramTimer->SetEnabled(running); };
    // An alarm on a bed of a running program has its policy applied as soon
    // as the reading that raised it is through, not up to a tick later.
    connect(FModel, &TRigModel::measuredCellChanged, this, [this](const TMfcId& id) {
        if (FPrograms->NewAlarm(id))
            QMetaObject::invokeMethod(
                this, [this] { FPrograms->Tick(); }, Qt::QueuedConnection);
    });
    // The model's slave addresses are the clients'.
    connect(FModel, &TRigModel::addressChanged, this, [this](const TMfcId& id) {
        FConnection->Clients(id.ClientIndex())->SetServerAddress(FModel->Mfc(id).Address);
    });
    // Every band the alarms were decided by is in the records, so that a
    // chart of the past shades the band of its time.
    connect(FModel, &TRigModel::alarmBandsChanged, this, &TRigSupervisor::NoteAlarmBands);
}

void TRigSupervisor::NoteAlarmBands() {
    // Before "program started" the band is still being set up: Announce
    // records the one in force right after it.
    if (!FAnnounced)
        return;
    const TBedState& bed = FModel->Bed(kFirstBed);
    FRecorder->Note(
        TEventKind::AlarmBandChanged,
        QStringLiteral("dilution=%1 flow=%2")
            .arg(TRecorder::Number(bed.Dilution.AlarmBand), TRecorder::Number(bed.Flow.AlarmBand)));
}

TModbusClient* TRigSupervisor::Client(int index) const {
    return FConnection->Clients(index);
}

QString TRigSupervisor::ConfigFilePath() const {
    if (!FOptions.ConfigPath.isEmpty())
        return FOptions.ConfigPath;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Config.ini"));
}

void TRigSupervisor::RegisterLinkWindow() {
    FLink->RegisterLinkWindow(QString::fromLatin1(kLinkClassName),
                              QString::fromLatin1(kLinkCaption));
}

int TRigSupervisor::LoadProgram(const QString& path, QStringList* problems) {
    const TProgramRead read = ReadProgramFile(path);
    if (!read.Program) {
        *problems = ProblemLines(path, read.Problems);
        return 0;
    }
    TProgramRig rig;
    for (const TMfcId& id : TMfcId::All()) {
        rig.InUse[id.Bed() - 1] = FModel->Bed(id.Bed()).Enabled;
        // Only a capacity the MFC reported bounds the set points.
        if (!FModel->Mfc(id).CapacityText.isEmpty())
            rig.Capacity[id.ClientIndex()] = FModel->Mfc(id).Capacity;
    }
    const std::vector<TProgramProblem> found = CheckProgram(*read.Program, rig);
    if (!found.empty()) {
        *problems = ProblemLines(path, found);
        return 0;
    }
    QString why;
    const int id = FPrograms->Load(*read.Program, &why);
    if (id == 0)
        *problems = QStringList{QStringLiteral("%1:1:1: %2").arg(path, why)};
    return id;
}

qint32 TRigSupervisor::Handle() const {
    return FLink->Handle();
}

void TRigSupervisor::Create() {
    FAlarms->SupressAlarms = false;
    FConfig->LoadConfig();
    // What the last run left is read before this run's writer starts: the
    // writer may be making the file, or moving a damaged one aside, and a
    // file half made is no run to take up. The programs are taken up once
    // the store takes records, so that what they note (where each was taken
    // up) is kept for the next start.
    const TLeftPrograms left = ReadLeftPrograms();
    StartRecording();
    StartPublishing();
    FModel->UpdateAlarmBands();
    TakeUpPrograms(left);
}

TRigSupervisor::TLeftPrograms TRigSupervisor::ReadLeftPrograms() const {
    TLeftPrograms left;
    if (!FOptions.Recording)
        return left;
    const QString path = FConfig->RecordsPath();
    // No file, or one whose making broke off before its first byte: no run
    // was recorded.
    const store::TFileKind kind = store::ProbeFile(path);
    if (kind == store::TFileKind::Missing || kind == store::TFileKind::Empty)
        return left;
    TRecordReader reader;
    if (!reader.Open(path, &left.Error))
        return left;
    // A program of the last 30 days that never ended; the moment the
    // previous run stopped is its last record: an event, or the end of its
    // last sample window.
    const qint64 now = FClock.Now().toMSecsSinceEpoch();
    const qint64 since = now - 30LL * 24 * 3600 * 1000;
    qint64 last = 0;
    if (!reader.Events(
            since, now,
            [&](const TRecordEvent& e) {
                last = std::max(last, e.TimeMs);
                if (e.Kind != static_cast<int>(TEventKind::Program) &&
                    e.Kind != static_cast<int>(TEventKind::ProgramSetPoint))
                    return;
                TRunEvent r;
                r.TimeMs = e.TimeMs;
                r.Kind = static_cast<TEventKind>(e.Kind);
                r.Bed = static_cast<qint8>(e.Bed);
                r.Part = static_cast<qint8>(e.Part);
                r.Detail = e.Detail;
                left.Events.push_back(r);
            },
            &left.Error)) {
        left.Events.clear();
        return left;
    }
    if (left.Events.empty())
        return left;
    qint64 lastSample = 0;
    if (!reader.LastSampleTime(lastSample, &left.Error)) {
        left.Events.clear();
        return left;
    }
    if (lastSample > 0)
        last = std::max(last, (lastSample + FConfig->Records().SampleSeconds) * 1000);
    left.StoppedMs = std::min(last, now);
    return left;
}

void TRigSupervisor::TakeUpPrograms(const TLeftPrograms& left) {
    if (!FStore)
        return;
    if (!left.Error.isEmpty()) {
        FLogRelay->AddWMLog(TimeStampPrefix(FClock.Now()) +
                                QStringLiteral("*** Programs not taken up from the run records: %1")
                                    .arg(left.Error),
                            ILogSink::Red);
        return;
    }
    if (left.Events.empty())
        return;
    QStringList problems;
    const std::vector<int> running = FPrograms->Recover(
        left.Events, left.StoppedMs, [](const QString& file) { return ReadProgramFile(file); },
        &problems);
    for (const QString& p : problems)
        FLogRelay->AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** ") + p,
                            ILogSink::Red);
    for (const auto& run : FPrograms->Runs())
        if (run->State == TProgramState::Held)
            FTakenUp.push_back(
                {run->Id, std::find(running.begin(), running.end(), run->Id) != running.end()});
}

void TRigSupervisor::AskTakenUpSetPoints() {
    for (const TMfcId& id : FPrograms->SetPointsToAsk()) {
        FModel->SetReportedSetPointRegister(id, std::nullopt);
        try {
            FConnection->Clients(id.ClientIndex())->ReadHoldingRegisters(33, 1);
        } catch (const std::exception& e) {
            FLogRelay->AddMbusLog(ExceptionMessage(e));
        }
    }
}

bool TRigSupervisor::TakenUpSetPointsKnown() const {
    for (const TMfcId& id : FPrograms->SetPointsToAsk())
        if (!FModel->Mfc(id).SetPointRegister && FModel->Mfc(id).Mark != TCellMark::AlarmMark)
            return false;
    return true;
}

void TRigSupervisor::ResumeTakenUp(int id) {
    FAlarms->BeginHoldOff();
    FPrograms->Resume(id);
}

void TRigSupervisor::StartPublishing() {
    const TMqttSettings& m = FConfig->Mqtt();
    if (!m.Enabled || FMqtt)
        return;
    auto say = [this](const QString& text, bool red) {
        FLogRelay->AddWMLog(TimeStampPrefix(FClock.Now()) + text,
                            red ? ILogSink::Red : ILogSink::Default);
    };
    QString refused;
    const std::optional<QString> password = ReadMqttPassword(FConfig->Path(), m, &refused);
    if (!password) {
        say(QStringLiteral("*** ") + refused + QStringLiteral("; the rig is not published."), true);
        return;
    }
    TMqttOptions o;
    o.Host = m.Host;
    o.Port = static_cast<int>(m.Port);
    o.Rig = MqttRigName(m);
    o.Username = m.Username;
    o.Password = *password;
    if (!m.CAFile.isEmpty())
        o.CAFile = QFileInfo(FConfig->Path()).absoluteDir().absoluteFilePath(m.CAFile);
    o.KeepAlive = static_cast<int>(m.KeepAlive);
    o.Commands = m.Commands;
    if (FStore) {
        // What the broker did not acknowledge is published again from the
        // records, also after a restart.
        FStoreBacklog = std::make_unique<TStoreBacklog>(*FStore);
        o.Backlog = FStoreBacklog.get();
    }
    FMqtt = std::make_unique<TMqttPublisher>(o);
    connect(FMqtt.get(), &TMqttPublisher::logLine, this, say);
    connect(FMqtt.get(), &TMqttPublisher::stateChanged, this,
            [say](const QString& text) { say(text, false); });
    if (m.Commands)
        FMqtt->OnCommand = [this](const mqtt::TFlowCommand& c) {
            return FSetPoints->SetBedFlowTo(c.Bed, c.Value,
                                            QStringLiteral("mqtt id=%1").arg(mqtt::LogSafe(c.Id)));
        };
    if (IRecordSink* store = FRecorder->Sink()) {
        FTee = std::make_unique<TRecordTee>(*store, *FMqtt);
        FRecorder->SetSink(FTee.get());
    } else {
        FRecorder->SetSampleSeconds(static_cast<int>(FConfig->Records().SampleSeconds));
        FRecorder->SetSink(FMqtt.get());
    }
    // Health every second to the publisher, which sends what changed and
    // the rest every 10 s.
    FMqttHealthTimer = new TTimer(this);
    FMqttHealthTimer->setObjectName(QStringLiteral("MqttHealthTimer"));
    FMqttHealthTimer->SetInterval(1000);
    FMqttHealthTimer->OnTimer = [this](ITimer*) { OfferHealth(); };
    FMqttHealthTimer->SetEnabled(true);
    emit mqttStarted();
}

void TRigSupervisor::OfferHealth() {
    if (!FMqtt || FClosed)
        return;
    std::vector<THealthRow> rows;
    for (const TMfcId& id : TMfcId::All()) {
        const TMfcState& m = FModel->Mfc(id);
        if (m.Health.Any())
            rows.push_back(THealthRow{static_cast<quint8>(id.ClientIndex()), m.Address, m.Health});
    }
    FMqtt->SetHealth(rows);
}

void TRigSupervisor::StartRecording() {
    if (!FOptions.Recording || FStore)
        return;
    const TRecordsSettings& settings = FConfig->Records();
    TRecordStoreOptions o;
    // A path that Config.ini would send elsewhere than its own folder (or
    // the user's data folder) is refused: the default is used, and said.
    QString refused;
    o.Path = FConfig->RecordsPath(&refused);
    if (!refused.isEmpty())
        FLogRelay->AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** ") + refused,
                            ILogSink::Red);
    o.KeepDays = settings.KeepDays;
    o.MaxMegabytes = settings.MaxMegabytes;
    o.RunId = QDateTime::currentMSecsSinceEpoch();
    o.RetryMs = FOptions.RecordRetryMs;
    FStore = std::make_unique<TRecordStore>(o, FLogRelay.get());
    FRecorder->SetSampleSeconds(static_cast<int>(settings.SampleSeconds));
    FRecorder->SetSink(FStore.get());
}

void TRigSupervisor::Announce() {
    FRecorder->Note(TEventKind::ProgramStarted, QStringLiteral("config=%1").arg(FConfig->Path()));
    // The run's records begin with the band in force.
    FAnnounced = true;
    NoteAlarmBands();
    FModel->RefreshBedGrid();
    FLink->AnnounceToPartner();
}

bool TRigSupervisor::PartnerLetsClose() {
    const bool lets = FLink->PartnerLetsClose();
    // The partner has agreed to the close: whatever completes from now on
    // (a reply already on its way) is not its concern any more.
    if (lets)
        FLinkGate->Closed = true;
    return lets;
}

void TRigSupervisor::Close() {
    if (FCycle->Running())
        FCycle->StopActionExecute();
    FConnection->Close();
    FRecorder->Close();
    // What waits for the broker gets a moment; "offline" goes out. Before
    // the store ends: the publisher's last mark goes into it.
    if (FMqttHealthTimer)
        FMqttHealthTimer->SetEnabled(false);
    if (FMqtt)
        FMqtt->Finish(2000);
    // Everything recorded is in the file when the rig has closed.
    if (FStore)
        FStore->Finish();
    FClosed = true;
}

void TRigSupervisor::Start() {
    FCycle->StartActionExecute();
}

void TRigSupervisor::Stop() {
    FCycle->StopActionExecute();
}

bool TRigSupervisor::Running() const {
    return FCycle->Running();
}

void TRigSupervisor::ApplySetPoints() {
    FSetPoints->ApplySetPoints();
}

void TRigSupervisor::LogConnectionState() {
    if (FConnection->Active())
        FLogRelay->AddMbusLog(
            QStringLiteral("Modbus connection: Opened [%1]").arg(FConnection->Port()));
    else
        FLogRelay->AddMbusLog(QStringLiteral("Modbus connection: Closed"));
}

void TRigSupervisor::ApplyConnection(const TConnectionChange& change) {
    // Checked whole before anything changes: a refusal leaves the line,
    // the clients and the file as they were.
    CheckSettings(change.Settings);
    const TModbusSettings& now = FConnection->Settings();
    const bool reopen =
        FConnection->Active() &&
        (change.Settings.Port != now.Port || change.Settings.FlowControl != now.FlowControl ||
         change.Settings.DTREnabled != now.DTREnabled ||
         change.Settings.RTSEnabled != now.RTSEnabled ||
         change.Settings.ConnectionMode != now.ConnectionMode);
    if (reopen)
        FConnection->Close();
    try {
        FConnection->SetSettings(change.Settings);
        FConnection->SetRequestTimer(change.RequestTimer);
        for (int k = 0; k < FConnection->ClientCount() && k < change.Addresses.size(); ++k) {
            if (change.Addresses[k] < 0)
                continue;
            if (const std::optional<TMfcId> id = TMfcId::FromClientIndex(k))
                FModel->SetAddress(*id, change.Addresses[k]);
            else
                FConnection->Clients(k)->SetServerAddress(change.Addresses[k]);
        }
        for (int b = kFirstBed; b <= kLastBed; ++b)
            FModel->SetEnabled(b, change.InUse[b]);
        FConfig->SaveDevices(change.Devices);
    } catch (...) {
        // The line goes back to work whatever failed. The failure that
        // stopped the apply is the one reported; should the line not open
        // again, the state line that follows tells so.
        if (reopen) {
            try {
                FConnection->Open();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    if (reopen)
        FConnection->Open();
    FModel->RefreshBedGrid();
    FConfig->SaveConfig();
    FConnection->Open();
}

} // namespace blx
