#pragma once
// The main window: its widgets, its life cycle (create, show, close query,
// close), the tabs and the enabling rules, over the rig that a supervisor
// assembles and runs (src/supervisor): the grid and the entry fields are
// views of the rig's model, the buttons its commands, and the two logs its
// log sink.

#include "domain/Ports.h"
#include "domain/acquisition/AcquisitionCycle.h"
#include "supervisor/RigSupervisor.h"
#include "ui/widgets/ImageList.h"

#include <QMainWindow>
#include <QString>
#include <memory>

class QAction;
class QFrame;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QStatusBar;
class QTabBar;
class QToolBar;
class QToolButton;

namespace blx {

// The rig's parts come with supervisor/RigSupervisor.h.
class TAdvStringGrid;
class TBedGridView;
class TLogMemo;
class TPosEdit;
enum class TEntryField : int;

// Where the program keeps its files, for a window that makes its own rig;
// tests point it elsewhere.
struct TBlendexOptions : TSupervisorOptions {};

class THealthPage;
class TProgramsPage;
class TTrendsPage;

class TfrmBlendex : public QMainWindow, public ILogSink {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "TfrmBlendex";
    static constexpr const char* kCaption = "Blendex";
    static constexpr int kClientWidth = 906;
    static constexpr int kClientHeight = 444;

    // A window over a rig assembled elsewhere (the program block), which
    // outlives the window.
    explicit TfrmBlendex(TRigSupervisor& supervisor, QWidget* parent = nullptr);
    // A window with a rig of its own (tests and tools).
    explicit TfrmBlendex(const TBlendexOptions& options = {}, QWidget* parent = nullptr);
    ~TfrmBlendex() override;

    // --- widgets (owned by the window) ---
    QToolBar* ToolBar1 = nullptr;
    QToolButton* tbtnModbusConfig = nullptr;
    QToolButton* tbtnApplySetPoints = nullptr;
    QToolButton* tbtnStart = nullptr;
    QToolButton* tbtnStop = nullptr;
    QAction* StartAction = nullptr;
    QAction* StopAction = nullptr;
    QStackedWidget* PanelStack = nullptr;
    QFrame* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    // The "Trends" and "Health" pages.
    TTrendsPage* TrendsPage = nullptr;
    THealthPage* HealthPage = nullptr;
    TProgramsPage* ProgramsPage = nullptr;
    TLogMemo* MbusLogMemo = nullptr;
    TLogMemo* WMLogMemo = nullptr;
    QTabBar* TabSet1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusPanel0 = nullptr;
    // "Recording paused: <reason>" while the store of run records is paused.
    QLabel* StatusRecording = nullptr;
    // "MQTT: connected" / "MQTT: reconnecting (reason)"; hidden when the rig
    // is not published.
    QLabel* StatusMqtt = nullptr;
    TAdvStringGrid* sgMfcBeds = nullptr;
    TPosEdit* edtDilutorInput = nullptr;
    TPosEdit* edtBedFlushD = nullptr;
    TPosEdit* edtBedFlushF = nullptr;
    TPosEdit* edtAlarmBand = nullptr;
    TPosEdit* edtTransitionTime = nullptr;
    TImageList ImageList1;

    // --- the line, its 24 clients (mbcDBed1..12 are client index 0..11,
    // mbcFBed1..12 index 12..23) and the hold-off timer ---
    TModbusConnection* ModbusConnection1 = nullptr;
    TModbusClient* mbcDBed[12] = {};
    TModbusClient* mbcFBed[12] = {};
    TTimer* MbusRequestTimer = nullptr;

    // --- the rig and its subsystems ---
    TRigSupervisor& Supervisor() const { return *FSupervisor; }
    TRigModel& Model() const { return FSupervisor->Model(); }
    TAcquisitionCycle& Cycle() const { return FSupervisor->Cycle(); }
    TAlarms& Alarms() const { return FSupervisor->Alarms(); }
    TReplyDecoder& Decoder() const { return FSupervisor->Decoder(); }
    TSetPointWriter& SetPoints() const { return FSupervisor->SetPoints(); }
    TPartnerLink& Link() const { return FSupervisor->Link(); }
    TConfigStore& Config() const { return FSupervisor->Config(); }
    TConnectionEvents& LineEvents() const { return FSupervisor->LineEvents(); }
    TBedGridView& GridView() const { return *FGridView; }
    TRecorder& Recorder() const { return FSupervisor->Recorder(); }
    // The store of run records; null when the run is not recorded.
    TRecordStore* RecordStore() const { return FSupervisor->RecordStore(); }

    // --- application shell ---
    void FormCreate();
    void FormShow();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void TabSet1Change(int NewTab);
    // The Trends page's "Export..." button.
    void btnExportClick();
    // Enabling rules of the actions; runs whenever the application is idle.
    void ActionList1Update();
    // Closes through the window's close steps without asking anyone (signals).
    void CloseWithoutQuery();
    bool Destroying() const { return FDestroying; }
    QString ConfigFilePath() const;
    // The window's handle on the message link; 0 when it is not registered.
    qint32 Handle() const;
    // A second start asked for this window: show, raise and activate it;
    // a box of its own that is open stays in front of it. While the window
    // is still starting (its FormCreate runs, a box of it open) the request
    // waits until the window is first shown.
    void BringToFrontRequested();
    bool BringToFrontPending() const { return FBringToFrontPending; }

    // --- activity logs ---
    void AddMbusLog(const QString& text, TColour colour = Default) override;
    void AddWMLog(const QString& text, TColour colour = Default) override;
    static void ScrollToEnd(TLogMemo* memo);
    // Panel 0 of the status bar: "Running Since: " and the time given.
    void ShowRunningSince(const QDateTime& when);
    // The indicator of a paused store of run records, on every page and on
    // the Health page: the reason, or an empty text once recording resumed.
    void ShowRecordingPaused(const QString& reason);
    void ShowMqttState(const QString& text);

    // --- the operator's controls ---
    // Locks (false) or unlocks (true) the grid and the entry fields.
    void SetControlsEnabled(bool Value);
    void tbtnApplySetPointsClick();
    // The "Modbus Config" button: the connection settings dialog, applied on
    // OK; the Modbus log gets the line's state afterwards, whatever happened.
    void tbtnModbusConfigClick();
    void edtAlarmBandExit();
    void edtTransitionTimeExit();
    void edtBedFlushDExit(TPosEdit* Sender);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Construct();
    void CreateComponents();
    void CreateMainPage();
    void CreateRecordPages();
    void CreateEntryFields(QWidget* parent, QHBoxLayout* row);
    TPosEdit* EntryFieldEdit(TEntryField field) const;

    // The rig the window made for itself, if it did; FSupervisor is the
    // rig the window shows either way.
    std::unique_ptr<TRigSupervisor> FOwnSupervisor;
    TRigSupervisor* FSupervisor = nullptr;
    TRigModel* FModel = nullptr;
    TBedGridView* FGridView = nullptr;
    bool FShown = false;
    bool FCreated = false;
    bool FBringToFrontPending = false;
    bool FDestroying = false;
    bool FCloseWithoutQuery = false;
};

// The main window of the running program, or null.
extern TfrmBlendex* frmBlendex;

} // namespace blx
