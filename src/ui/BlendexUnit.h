#pragma once
// The main window: its widgets, its life cycle (create, show, close query,
// close), the tabs and the enabling rules, and the wiring between the
// widgets and the rig's subsystems, which live in the domain layer:
//   - the rig model (every bed and MFC, the entry fields);
//   - the acquisition cycle, the reply decoder and the alarms;
//   - the set-point writer;
//   - the partner link;
//   - Config.ini.
// The window is their log sink; the grid and the entry fields are views of
// the model.

#include "domain/Ports.h"
#include "domain/acquisition/AcquisitionCycle.h"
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

class TAdvStringGrid;
class TAlarms;
class TBedGridView;
class TConfigStore;
class TConnectionEvents;
class TLogMemo;
class TModbusClient;
class TModbusConnection;
class TPartnerLink;
class TPosEdit;
class TRecordStore;
class TRecorder;
class TReplyDecoder;
class TRigModel;
class TSetPointWriter;
class TTimer;
enum class TEntryField : int;

// Where the program keeps its files; tests point it elsewhere.
struct TBlendexOptions {
    // Full path of Config.ini; empty means "Config.ini" beside the executable.
    QString ConfigPath;
    // The partner program as the window reaches it; null for the messaging
    // library.
    ILinkSender* Link = nullptr;
    // Whether the run is recorded in the store of run records (the
    // benchmark weighs it).
    bool Recording = true;
    // How soon a paused store of run records tries again (tests shorten it).
    int RecordRetryMs = 10000;
};

class THealthPage;
class TTrendsPage;

class TfrmBlendex : public QMainWindow, public ILogSink {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "TfrmBlendex";
    static constexpr const char* kCaption = "Blendex";
    static constexpr int kClientWidth = 906;
    static constexpr int kClientHeight = 444;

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
    TLogMemo* MbusLogMemo = nullptr;
    TLogMemo* WMLogMemo = nullptr;
    QTabBar* TabSet1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusPanel0 = nullptr;
    // "Recording paused: <reason>" while the store of run records is paused.
    QLabel* StatusRecording = nullptr;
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
    TRigModel& Model() const { return *FModel; }
    TAcquisitionCycle& Cycle() const { return *FCycle; }
    TAlarms& Alarms() const { return *FAlarms; }
    TReplyDecoder& Decoder() const { return *FDecoder; }
    TSetPointWriter& SetPoints() const { return *FSetPoints; }
    TPartnerLink& Link() const { return *FLink; }
    TConfigStore& Config() const { return *FConfig; }
    TConnectionEvents& LineEvents() const { return *FLineEvents; }
    TBedGridView& GridView() const { return *FGridView; }
    TRecorder& Recorder() const { return *FRecorder; }
    // The store of run records; null when the run is not recorded.
    TRecordStore* RecordStore() const { return FStore.get(); }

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
    void CreateComponents();
    void CreateMainPage();
    void CreateRecordPages();
    void CreateEntryFields(QWidget* parent, QHBoxLayout* row);
    void CreateModbusComponents();
    void CreateSubsystems(ILinkSender& link);
    // The store of run records named by Config.ini, and the recorder's sink.
    void StartRecording();
    TPosEdit* EntryFieldEdit(TEntryField field) const;

    TBlendexOptions FOptions;
    TRigModel* FModel = nullptr;
    // Before the subsystems, which record through it: it goes after them.
    TTimer* FRecordTimer = nullptr;
    std::unique_ptr<TRecorder> FRecorder;
    std::unique_ptr<TRecordStore> FStore;
    std::unique_ptr<TAcquisitionCycle> FCycle;
    std::unique_ptr<TAlarms> FAlarms;
    std::unique_ptr<TReplyDecoder> FDecoder;
    std::unique_ptr<TConfigStore> FConfig;
    std::unique_ptr<TSetPointWriter> FSetPoints;
    std::unique_ptr<TPartnerLink> FLink;
    std::unique_ptr<TConnectionEvents> FLineEvents;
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
