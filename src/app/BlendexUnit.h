#pragma once
// The main window: every component of the program, its life cycle, the
// tabs, the enabling rules and the activity logs. Its methods live in the
// folder of the subsystem they belong to.

#include "beds/SharedGlobals.h"
#include "platform/core/ImageList.h"

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <memory>

class QAction;
class QFrame;
class QLabel;
class QStackedWidget;
class QStatusBar;
class QTabBar;
class QToolBar;
class QToolButton;

namespace blx {

class TLogMemo;
class TModbusClient;
class TModbusConnection;
class TModbusSequencer;
class TPosEdit;
class TTimer;

enum TMySequenceState { mssIdle, mssInitBeds, mssRead_MfcCapUnit, mssRead_MfcMeasure, mssWrite1 };

// Where the program keeps its files; tests point it elsewhere.
struct TBlendexOptions {
    // Full path of Config.ini; empty means "Config.ini" beside the executable.
    QString ConfigPath;
};

class TfrmBlendex : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "TfrmBlendex";
    static constexpr const char* kCaption = "Blendex";
    static constexpr int kClientWidth = 906;
    static constexpr int kClientHeight = 444;

    explicit TfrmBlendex(const TBlendexOptions& options = {}, QWidget* parent = nullptr);
    ~TfrmBlendex() override;

    // --- components (owned by the window) ---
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
    TLogMemo* MbusLogMemo = nullptr;
    TLogMemo* WMLogMemo = nullptr;
    QTabBar* TabSet1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusPanel0 = nullptr;
    TTimer* MbusRequestTimer = nullptr;
    TImageList ImageList1;

    // --- application shell (src/app) ---
    void FormCreate();
    void FormShow();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void TabSet1Change(int NewTab);
    // Enabling rules of the actions; runs whenever the application is idle.
    void ActionList1Update();
    // Closes through the window's close steps without asking anyone (signals).
    void CloseWithoutQuery();
    bool Destroying() const { return FDestroying; }
    QString ConfigFilePath() const;

    // --- activity logs (src/app) ---
    void AddMbusLog(const QString& text);
    void AddWMLog(const QString& text);
    static void ScrollToEnd(TLogMemo* memo);
    void LogFrame(const QByteArray& frame, bool sent);
    // Panel 0 of the status bar: "Running Since: " and the time given.
    void ShowRunningSince(const QDateTime& when);

    // --- bed grid (src/beds) ---

    // --- acquisition (src/acquisition) ---
    TModbusSequencer* Sequencer() const { return FSequencer; }
    // The serial line and its 24 clients, registered in this order:
    // mbcDBed1..12 (client index 0..11), then mbcFBed1..12 (12..23).
    TModbusConnection* ModbusConnection1 = nullptr;
    TModbusClient* mbcDBed[12] = {};
    TModbusClient* mbcFBed[12] = {};
    void CreateModbusComponents();
    void ModbusConnection1BeforeOpen();
    void ModbusConnection1AfterOpen();
    void ModbusConnection1BeforeClose();
    void ModbusConnection1AfterClose();
    void ModbusConnection1FrameSend(const QByteArray& frame);
    void ModbusConnection1FrameReceive(const QByteArray& frame);

    // --- set points (src/setpoints) ---
    // The five entry fields above the grid (created with the main page).
    TPosEdit* edtDilutorInput = nullptr;
    TPosEdit* edtBedFlushD = nullptr;
    TPosEdit* edtBedFlushF = nullptr;
    TPosEdit* edtAlarmBand = nullptr;
    TPosEdit* edtTransitionTime = nullptr;

    // --- message link (src/link) ---

    // --- configuration (src/config) ---

    // --- state ---
    TMySequenceState FState = mssIdle;
    int index = 0;
    int MaxErr = 0;
    bool SupressAlarms = false;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateComponents();

    TModbusSequencer* FSequencer = nullptr;
    TBlendexOptions FOptions;
    bool FShown = false;
    bool FDestroying = false;
    bool FCloseWithoutQuery = false;
};

// The main window of the running program, or null.
extern TfrmBlendex* frmBlendex;

} // namespace blx
