#pragma once
// The main window: every component of the program, its life cycle, the
// tabs, the enabling rules and the activity logs. Its methods live in the
// folder of the subsystem they belong to.

#include "beds/SharedGlobals.h"
#include "platform/core/ImageList.h"
#include "platform/grid/AdvStringGrid.h"
#include "platform/modbus/ModbusTypes.h"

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

class QHBoxLayout;

namespace blx {


class TCheckEditLink;
class TEditLink;
class TLogMemo;
class TModbusClient;
struct TSampleRecord;
class TModbusConnection;
class TModbusSequencer;
class TPosEdit;
class TTimer;

enum TMySequenceState { mssIdle, mssInitBeds, mssRead_MfcCapUnit, mssRead_MfcMeasure, mssWrite1 };

// Raised by HexToSingle for a text that is not eight hex digits.
class EIEEEMath : public Exception {
public:
    using Exception::Exception;
};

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
    static constexpr int kBedGridCols = 9;
    static constexpr int kBedGridRows = 13;
    static constexpr int kChannelCount = 64;
    TAdvStringGrid* sgMfcBeds = nullptr;
    TCheckEditLink* el1 = nullptr;
    void CreateBedGrid(QWidget* parent);
    void RefreshBedGrid();
    void UpdateMfcProgress(int ARow, int Kind);
    void sgMfcBedsGetFloatFormat(int ACol, int ARow, bool& IsFloat, QString& FloatFormat);
    void sgMfcBedsGetEditorType(int ACol, int ARow, TEditorType& AEditor);
    void sgMfcBedsGetEditorProp(int ACol, int ARow, TEditLink* AEditLink);
    void sgMfcBedsCanEditCell(int ARow, int ACol, bool& CanEdit);
    void sgMfcBedsCanClickCell(int ARow, int ACol, bool& Allow);
    void sgMfcBedsSelectCell(int ACol, int ARow, bool& CanSelect);
    void sgMfcBedsGetCellColor(int ARow, int ACol, TGridDrawState AState, QBrush& ABrush, QFont& AFont);
    void sgMfcBedsCellValidate(int ACol, int ARow, QString& Value, bool& Valid);
    // Whether a set point typed into column 3 or 6 of a bed row is taken.
    bool SetPointValid(int ACol, int ARow, const QString& Value) const;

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
    // The cycle: capacities, then units, then measured values round and round.
    void StartActionExecute(QObject* Sender = nullptr);
    void StopActionExecute(QObject* Sender = nullptr);
    void AttachClients();
    void DetachClients();
    void SequencerAdvance(TModbusSequencer* ASender);
    void SequencerProcess(TModbusSequencer* ASender, const TTransactionInfo& AInfo);
    // The one read handler of all 24 clients; raises nothing.
    void mbcBedD1HoldingRegistersRead(TModbusClient* Sender, const TTransactionInfo& Info, quint16 StartReg,
                                      quint16 RegCount, const TRegValues& RegValues);
    // Eight hex digits (upper half first) as an IEEE 754 single.
    static float HexToSingle(const QString& text);
    // ATime: days since 30 December 1899, local time.
    void UpdateTotaliser(int ARow, long double AFlow, double ATime);
    void RaiseComAlarm(int ACol, int ARow, int AClientIndex, int ATag);
    void CheckFlowAlarm(int ACol, int ARow, long double AFlow);
    void MbusRequestTimerTimer(TTimer* Sender);
    // The cycle's own request in flight: completions of other transactions
    // on attached clients (set-point writes) neither move the cycle nor
    // start another request.
    bool FCycleInFlight = false;
    quint32 FCycleID = 0;
    TModbusClient* FCycleClient = nullptr;

    // --- set points (src/setpoints) ---
    // Locks (false) or unlocks (true) the operator's controls.
    void SetControlsEnabled(bool Value);
    // The five entry fields above the grid (created with the main page).
    TPosEdit* edtDilutorInput = nullptr;
    TPosEdit* edtBedFlushD = nullptr;
    TPosEdit* edtBedFlushF = nullptr;
    TPosEdit* edtAlarmBand = nullptr;
    TPosEdit* edtTransitionTime = nullptr;
    void CreateEntryFields(QWidget* parent, QHBoxLayout* row);
    void UpdateAlarmBands();
    void edtAlarmBandExit();
    void edtTransitionTimeExit();
    void edtBedFlushDExit(TPosEdit* Sender);
    // The flush check of a flush field (Tag 3 dilution, 6 flow).
    bool FlushValueAcceptable(const TPosEdit* field) const;
    // Interval of MbusRequestTimer := seconds x 1000; a value that does not
    // fit raises ERangeError.
    void SetTransitionInterval(qint64 seconds);
    void tbtnApplySetPointsClick();
    // Carries out a partner's flow command ("WM_SBFV", "WM_SBFF", "WM_SBFR",
    // "WM_SBFP") for the bed that serves the record's channel.
    void SetBedFlow(const TSampleRecord& ARecord);
    // First bed row (1..12) whose channel list holds the channel; 0 for none.
    int FindBedByChannel(int channel) const;
    // What became of a set-point write.
    enum class TSetPointWrite {
        Sent,
        CannotBeMade,     // no open connection, or no value: nothing is reported
        BroadcastAddress  // the client has slave address 0: withheld, logged
    };
    // Writes register 33 := trunc(32000 / capacity x set point), bounded to
    // 0..65535. Never to slave address 0, which every MFC takes as its own.
    TSetPointWrite WriteSetPoint(TModbusClient* client, float capacity, float setPoint);

    // --- message link (src/link) ---
    // The window's place on the desktop message link (class kClassName,
    // caption kCaption), registered while the window exists.
    class TWmWindow* LinkWindow = nullptr;
    static constexpr const char* kPartnerClassName = "TPagesDlg";
    static constexpr const char* kPartnerCaption = "Online";
    // The window's handle on the link; 0 when it could not be registered.
    qint32 Handle() const;
    void RegisterLinkWindow();
    void UnregisterLinkWindow();
    // Every message that reaches LinkWindow.
    qint32 LinkWindowMessage(const struct TWindowMessage& msg);
    // WM_COPYDATA from the partner; the result is always Handle().
    qint32 WMCopyData(qint32 wParam, const struct TCopyDataStruct& cds);
    // A second start asked for this window: show, raise and activate it.
    void BringToFrontRequested();
    // The show handler's part: start the library and announce Blendex.
    void AnnounceToPartner();
    // The close query's part: true unless the partner takes "WM_CLOSED".
    bool PartnerLetsClose();
    // Answers a data request for the bed serving the channel ("WM_BDATA").
    void SendBedData(qint32 channel);

    // --- configuration (src/config) ---
    // Reads every setting from Config.ini. A bad value is reported once (one
    // message box naming section, key and value) and that key keeps its
    // default; the other keys still load.
    void LoadConfig();
    void SaveConfig();
    void SaveSetpoints();
    // Fills a grid column from a stored list: the column is cleared, its
    // header kept, items go to rows 1.. (an empty item as one space). Returns
    // the items read (at most one more than the rows, to tell a long list).
    QStringList FillBedGridColumn(int ACol, const QString& listText, QChar delimiter);
    // The "Modbus Config" button: the connection settings dialog, applied on
    // OK; the Modbus log gets the line's state afterwards, whatever happened.
    void tbtnModbusConfigClick();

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
    void CreateMainPage();
    void AddMeasurementBar(int ACol, int ARow);

    TModbusSequencer* FSequencer = nullptr;
    TBlendexOptions FOptions;
    bool FShown = false;
    bool FDestroying = false;
    bool FCloseWithoutQuery = false;
};

// The main window of the running program, or null.
extern TfrmBlendex* frmBlendex;

} // namespace blx
