#include "ui/BlendexUnit.h"

#include "domain/acquisition/Alarms.h"
#include "domain/acquisition/ConnectionEvents.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerLink.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Termination.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/wm/WmWindow.h"
#include "records/RecordStore.h"
#include "ui/BedGridView.h"
#include "ui/pages/ExportDialog.h"
#include "ui/pages/HealthPage.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"
#include "ui/widgets/PosEdit.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace blx {

TfrmBlendex* frmBlendex = nullptr;

static QFont FormFont() {
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"),
                   QStringLiteral("Sans Serif")});
    f.setPointSize(8);
    return f;
}

TfrmBlendex::TfrmBlendex(const TBlendexOptions& options, QWidget* parent)
    : QMainWindow(parent), ImageList1(CreateToolBarImages()), FOptions(options) {
    FModel = new TRigModel(this);
    CreateModbusComponents();
    MbusRequestTimer = new TTimer(this);
    MbusRequestTimer->setObjectName(QStringLiteral("MbusRequestTimer"));
    MbusRequestTimer->SetEnabled(false);
    MbusRequestTimer->SetInterval(10000);
    CreateSubsystems(options.Link ? *options.Link : CopyBridgeSender());
    CreateComponents();
    connect(StartAction, &QAction::triggered, this,
            [this] { Guarded([this] { FCycle->StartActionExecute(); }); });
    connect(StopAction, &QAction::triggered, this,
            [this] { Guarded([this] { FCycle->StopActionExecute(); }); });
    FLink->RegisterLinkWindow(QString::fromLatin1(kClassName), QString::fromLatin1(kCaption));
    // FormCreate runs once the window exists; an error in it is shown by the
    // application's handler and the window is still created and shown.
    Guarded([this] { FormCreate(); });
}

TfrmBlendex::~TfrmBlendex() {
    FDestroying = true;
    // A window that was never closed still leaves its records whole.
    FRecorder->Close();
    FRecorder->SetSink(nullptr);
    FStore.reset();
    FLink->UnregisterLinkWindow();
    // The clients go with the connection: none may stay attached to the
    // sequencer (a window destroyed while the cycle ran was never closed).
    FCycle->DetachAll();
    // Closed while the window still stands; its close lines are left out.
    if (ModbusConnection1) {
        ModbusConnection1->Close();
        delete ModbusConnection1;
        ModbusConnection1 = nullptr;
    }
    // The grid's view goes while the grid still stands: as a child of the
    // window it would go after the panel that holds the grid.
    delete FGridView;
    FGridView = nullptr;
    if (frmBlendex == this)
        frmBlendex = nullptr;
}

void TfrmBlendex::CreateModbusComponents() {
    ModbusConnection1 = new TModbusConnection(this);
    ModbusConnection1->setObjectName(QStringLiteral("ModbusConnection1"));
    ModbusConnection1->SetBaudRate(br9600);
    ModbusConnection1->SetTag(500);
    // Registration order is the client index the program relies on.
    for (const TMfcId& id : TMfcId::All()) {
        const QString name =
            QStringLiteral("%1%2")
                .arg(id.IsDilution() ? QStringLiteral("mbcDBed") : QStringLiteral("mbcFBed"))
                .arg(id.Bed());
        auto* client = new TModbusClient(ModbusConnection1, name, ModbusConnection1);
        client->SetTag(id.Tag());
        client->SetServerAddress(id.DefaultAddress());
        (id.IsDilution() ? mbcDBed : mbcFBed)[id.Bed() - 1] = client;
    }
}

void TfrmBlendex::CreateSubsystems(ILinkSender& link) {
    const IClock& clock = SystemClock();
    FRecordTimer = new TTimer(this);
    FRecordTimer->setObjectName(QStringLiteral("RecordTimer"));
    FRecorder = std::make_unique<TRecorder>(*FModel, clock, *FRecordTimer, 1);
    FCycle = std::make_unique<TAcquisitionCycle>(*FModel, *ModbusConnection1, *this, clock);
    FAlarms = std::make_unique<TAlarms>(*FModel, *FCycle, *ModbusConnection1, link, *this, clock,
                                        *MbusRequestTimer);
    FDecoder = std::make_unique<TReplyDecoder>(*FModel, *FAlarms, *this, clock);
    FConfig =
        std::make_unique<TConfigStore>(ConfigFilePath(), *FModel, *ModbusConnection1, *FAlarms);
    FSetPoints =
        std::make_unique<TSetPointWriter>(*FModel, *ModbusConnection1, *FAlarms, *FConfig, *this);
    FLink = std::make_unique<TPartnerLink>(*FModel, *FSetPoints, link, *this, clock);
    FLink->OnBringToFront = [this] { BringToFrontRequested(); };
    FLineEvents = std::make_unique<TConnectionEvents>(*ModbusConnection1, *FCycle, *this, clock);
    FLineEvents->Destroying = [this] { return FDestroying; };
    // Every subsystem records what it does through the one recorder.
    FCycle->Recorder = FRecorder.get();
    FAlarms->Recorder = FRecorder.get();
    FDecoder->Recorder = FRecorder.get();
    FConfig->Recorder = FRecorder.get();
    FSetPoints->Recorder = FRecorder.get();
    FLink->Recorder = FRecorder.get();
    FLineEvents->Recorder = FRecorder.get();
    // Every request's outcome goes into its MFC's line statistics.
    for (int k = 0; k < ModbusConnection1->ClientCount(); ++k)
        ModbusConnection1->Clients(k)->OnTransactionObserved =
            [this](IModbusClient* c, const TTransactionInfo& i, quint8 f) {
                FRecorder->TransactionObserved(c, i, f);
            };

    // Every client's reads end in the one decoder.
    for (int k = 0; k < ModbusConnection1->ClientCount(); ++k)
        ModbusConnection1->Clients(k)->OnHoldingRegistersRead =
            [this](IModbusClient* c, const TTransactionInfo& i, quint16 r, quint16 n,
                   const TRegValues& v) { FDecoder->mbcBedD1HoldingRegistersRead(c, i, r, n, v); };
    // The model's slave addresses are the clients'.
    connect(FModel, &TRigModel::addressChanged, this, [this](const TMfcId& id) {
        ModbusConnection1->Clients(id.ClientIndex())->SetServerAddress(FModel->Mfc(id).Address);
    });
    connect(FModel, &TRigModel::controlsEnabledChanged, this,
            [this](bool enabled) { SetControlsEnabled(enabled); });
    connect(FModel, &TRigModel::runningSinceChanged, this,
            [this](const QDateTime& when) { ShowRunningSince(when); });
}

void TfrmBlendex::CreateComponents() {
    setObjectName(QString::fromLatin1(kClassName));
    setWindowTitle(QString::fromLatin1(kCaption));
    setAccessibleName(QString::fromLatin1(kCaption));
    setFont(FormFont());
    // Fixed-size window: system menu, minimise and close, no maximise.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(kClientWidth, kClientHeight);

    // Tool bar: 38 pixels high, 32 x 32 buttons with 24 x 24 pictures.
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setAccessibleName(QStringLiteral("Tool bar"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setIconSize(QSize(ImageList1.Width(), ImageList1.Height()));
    ToolBar1->setFixedHeight(38);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, ToolBar1);

    auto makeButton = [this](const QString& name, const QString& caption, const QString& hint,
                             int image) {
        auto* b = new QToolButton(ToolBar1);
        b->setObjectName(name);
        b->setText(caption);
        b->setToolTip(hint);
        b->setStatusTip(hint);
        b->setAccessibleName(
            QString(caption).remove(QLatin1Char('&')).remove(QStringLiteral("...")));
        b->setAccessibleDescription(hint);
        b->setIcon(ImageList1.Icon(image));
        b->setFixedSize(32, 32);
        b->setAutoRaise(true);
        return b;
    };
    ToolBar1->addSeparator();
    tbtnModbusConfig =
        makeButton(QStringLiteral("tbtnModbusConfig"), QStringLiteral("Modbus Config"),
                   QStringLiteral("Modbus Configuration"), 0);
    ToolBar1->addWidget(tbtnModbusConfig);
    tbtnApplySetPoints =
        makeButton(QStringLiteral("tbtnApplySetPoints"), QStringLiteral("Apply Set Points"),
                   QStringLiteral("Apply Set Points"), 1);
    ToolBar1->addWidget(tbtnApplySetPoints);
    ToolBar1->addSeparator();

    StartAction = new QAction(ImageList1.Icon(2), QStringLiteral("&Start..."), this);
    StartAction->setObjectName(QStringLiteral("StartAction"));
    StartAction->setToolTip(QStringLiteral("Start Sequencer"));
    StartAction->setStatusTip(QStringLiteral("Start Sequencer"));
    StopAction = new QAction(ImageList1.Icon(3), QStringLiteral("S&top..."), this);
    StopAction->setObjectName(QStringLiteral("StopAction"));
    StopAction->setToolTip(QStringLiteral("Stop Sequencer"));
    StopAction->setStatusTip(QStringLiteral("Stop Sequencer"));
    StopAction->setEnabled(false);

    // The buttons show the actions' captions as they are, accelerators included.
    StartAction->setIconText(StartAction->text());
    StopAction->setIconText(StopAction->text());
    tbtnStart =
        makeButton(QStringLiteral("tbtnStart"), StartAction->text(), StartAction->toolTip(), 2);
    tbtnStart->setDefaultAction(StartAction);
    tbtnStart->setAccessibleName(QStringLiteral("Start"));
    ToolBar1->addWidget(tbtnStart);
    tbtnStop = makeButton(QStringLiteral("tbtnStop"), StopAction->text(), StopAction->toolTip(), 3);
    tbtnStop->setDefaultAction(StopAction);
    tbtnStop->setAccessibleName(QStringLiteral("Stop"));
    ToolBar1->addWidget(tbtnStop);

    // Central area: the two panels on top of each other, the tab set below.
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    auto* vbox = new QVBoxLayout(central);
    vbox->setContentsMargins(0, 0, 0, 0);
    vbox->setSpacing(0);

    PanelStack = new QStackedWidget(central);
    PanelStack->setObjectName(QStringLiteral("PanelStack"));
    auto makePanel = [this](const QString& name, const QString& accessible) {
        auto* p = new QFrame(PanelStack);
        p->setObjectName(name);
        p->setAccessibleName(accessible);
        p->setFrameShape(QFrame::Panel);
        p->setFrameShadow(QFrame::Sunken);
        p->setLineWidth(1);
        PanelStack->addWidget(p);
        return p;
    };
    Panel1 = makePanel(QStringLiteral("Panel1"), QStringLiteral("Main"));
    Panel2 = makePanel(QStringLiteral("Panel2"), QStringLiteral("Log"));
    CreateMainPage();
    CreateRecordPages();

    auto* logLayout = new QHBoxLayout(Panel2);
    logLayout->setContentsMargins(2, 2, 2, 2);
    logLayout->setSpacing(2);
    MbusLogMemo = new TLogMemo(999, Panel2);
    MbusLogMemo->setObjectName(QStringLiteral("MbusLogMemo"));
    MbusLogMemo->setAccessibleName(QStringLiteral("Modbus log"));
    {
        QPalette pal = MbusLogMemo->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            pal.setColor(group, QPalette::Base, Qt::black);
            pal.setColor(group, QPalette::Text, QColor(0, 255, 0));
        }
        MbusLogMemo->setPalette(pal);
    }
    WMLogMemo = new TLogMemo(1000, Panel2);
    WMLogMemo->setObjectName(QStringLiteral("WMLogMemo"));
    WMLogMemo->setAccessibleName(QStringLiteral("Message log"));
    WMLogMemo->OnFlushed = [this] { ScrollToEnd(WMLogMemo); };
    logLayout->addWidget(MbusLogMemo, 1);
    logLayout->addWidget(WMLogMemo, 1);
    vbox->addWidget(PanelStack, 1);

    TabSet1 = new QTabBar(central);
    TabSet1->setObjectName(QStringLiteral("TabSet1"));
    TabSet1->setAccessibleName(QStringLiteral("Pages"));
    TabSet1->setShape(QTabBar::RoundedSouth);
    TabSet1->setExpanding(false);
    TabSet1->setDrawBase(true);
    TabSet1->addTab(QStringLiteral("Main"));
    TabSet1->addTab(QStringLiteral("Log"));
    TabSet1->setTabToolTip(0, QStringLiteral("Main"));
    TabSet1->setTabToolTip(1, QStringLiteral("Log"));
    TabSet1->addTab(QStringLiteral("Trends"));
    TabSet1->addTab(QStringLiteral("Health"));
    TabSet1->setTabToolTip(2, QStringLiteral("Trends"));
    TabSet1->setTabToolTip(3, QStringLiteral("Health"));
    TabSet1->setFixedHeight(21);
    TabSet1->setCurrentIndex(0);
    vbox->addWidget(TabSet1, 0, Qt::AlignLeft);
    connect(TabSet1, &QTabBar::currentChanged, this, &TfrmBlendex::TabSet1Change);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setAccessibleName(QStringLiteral("Status bar"));
    StatusBar1->setFixedHeight(25);
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel0 = new QLabel(StatusBar1);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel0->setAccessibleName(QStringLiteral("Status"));
    StatusPanel0->setMinimumWidth(50);
    StatusBar1->addWidget(StatusPanel0, 1);
    setStatusBar(StatusBar1);

    PanelStack->setCurrentWidget(Panel1);
    setTabOrder(edtTransitionTime, sgMfcBeds);
    // A save that fails is shown like any error; it must not unwind through
    // the button's signal, whose own clean-up would be skipped.
    connect(tbtnApplySetPoints, &QToolButton::clicked, this,
            [this] { Guarded([this] { tbtnApplySetPointsClick(); }); });

    // The actions follow the sequencer whenever the application goes idle.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &TfrmBlendex::ActionList1Update);

    // Centred on the screen at start.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        move(avail.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
    }
    connect(tbtnModbusConfig, &QToolButton::clicked, this, &TfrmBlendex::tbtnModbusConfigClick);
}

// The Main page: the five entry fields along the top edge, the bed grid below.
void TfrmBlendex::CreateMainPage() {
    auto* layout = new QVBoxLayout(Panel1);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    auto* fields = new QHBoxLayout();
    fields->setContentsMargins(2, 0, 2, 0);
    fields->setSpacing(3);
    CreateEntryFields(Panel1, fields);
    layout->addLayout(fields);
    sgMfcBeds = new TAdvStringGrid(Panel1);
    sgMfcBeds->setObjectName(QStringLiteral("sgMfcBeds"));
    sgMfcBeds->setAccessibleName(QStringLiteral("Beds"));
    FGridView = new TBedGridView(*FModel, *sgMfcBeds, ImageList1, this);
    layout->addWidget(sgMfcBeds, 1);
}

QString TfrmBlendex::ConfigFilePath() const {
    if (!FOptions.ConfigPath.isEmpty())
        return FOptions.ConfigPath;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Config.ini"));
}

qint32 TfrmBlendex::Handle() const {
    return FLink->Handle();
}

void TfrmBlendex::FormCreate() {
    FAlarms->SupressAlarms = false;
    FConfig->LoadConfig();
    StartRecording();
    sgMfcBeds->SetVAlignment(Qt::AlignVCenter);
    sgMfcBeds->SetDefaultAlignment(Qt::AlignHCenter);
    for (int r = kFirstBed; r < sgMfcBeds->RowCount() && r <= kLastBed; ++r)
        sgMfcBeds->SetCells(bcBedId, r, QString::number(r));
    sgMfcBeds->AlwaysValidate = true;
    FModel->UpdateAlarmBands();
}

void TfrmBlendex::StartRecording() {
    if (!FOptions.Recording || FStore)
        return;
    const TRecordsSettings& settings = FConfig->Records();
    TRecordStoreOptions o;
    QString refused;
    o.Path = FConfig->RecordsPath(&refused);
    if (!refused.isEmpty())
        AddWMLog(TimeStampPrefix() + QStringLiteral("*** ") + refused, Red);
    o.KeepDays = settings.KeepDays;
    o.MaxMegabytes = settings.MaxMegabytes;
    o.RunId = QDateTime::currentMSecsSinceEpoch();
    FStore = std::make_unique<TRecordStore>(o, this);
    FRecorder->SetSampleSeconds(static_cast<int>(settings.SampleSeconds));
    FRecorder->SetSink(FStore.get());
}

void TfrmBlendex::FormShow() {
    FRecorder->Note(TEventKind::ProgramStarted, QStringLiteral("config=%1").arg(FConfig->Path()));
    FModel->RefreshBedGrid();
    FLink->AnnounceToPartner();
}

void TfrmBlendex::FormCloseQuery(bool& CanClose) {
    CanClose = FLink->PartnerLetsClose();
}

void TfrmBlendex::FormClose() {
    if (StopAction->isEnabled())
        FCycle->StopActionExecute();
    ModbusConnection1->Close();
    if (ModbusConnection1->Active())
        ModbusConnection1->Close();
    // Everything recorded is in the file when the window has closed.
    FRecorder->Close();
    if (FStore)
        FStore->Finish();
}

void TfrmBlendex::BringToFrontRequested() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TfrmBlendex::SetControlsEnabled(bool Value) {
    Panel1->setEnabled(Value);
    for (TPosEdit* field :
         {edtDilutorInput, edtBedFlushD, edtBedFlushF, edtAlarmBand, edtTransitionTime})
        field->setEnabled(Value);
}

void TfrmBlendex::tbtnApplySetPointsClick() {
    FSetPoints->ApplySetPoints();
}

void TfrmBlendex::TabSet1Change(int NewTab) {
    if (NewTab == 0)
        PanelStack->setCurrentWidget(Panel1);
    else if (NewTab == 1)
        PanelStack->setCurrentWidget(Panel2);
    else if (NewTab == 2)
        PanelStack->setCurrentWidget(TrendsPage);
    else if (NewTab == 3)
        PanelStack->setCurrentWidget(HealthPage);
}

void TfrmBlendex::CreateRecordPages() {
    TrendsPage = new TTrendsPage(
        *FModel, [this] { return FConfig->RecordsPath(); }, PanelStack);
    TrendsPage->setObjectName(QStringLiteral("Panel3"));
    TrendsPage->setAccessibleName(QStringLiteral("Trends"));
    PanelStack->addWidget(TrendsPage);
    connect(TrendsPage, &TTrendsPage::exportRequested, this,
            [this] { Guarded([this] { btnExportClick(); }); });
    HealthPage = new THealthPage(*FModel, PanelStack);
    HealthPage->setObjectName(QStringLiteral("Panel4"));
    HealthPage->setAccessibleName(QStringLiteral("Health"));
    PanelStack->addWidget(HealthPage);
}

void TfrmBlendex::btnExportClick() {
    // The program is ending: as if cancelled.
    if (Terminating())
        return;
    TExportDialog dialog(FConfig->RecordsPath(), TrendsPage->RangeFrom(), TrendsPage->RangeTo(), {},
                         this);
    dialog.exec();
}

void TfrmBlendex::ActionList1Update() {
    if (!FCycle)
        return;
    const bool running = FCycle->Running();
    StartAction->setEnabled(!running);
    tbtnModbusConfig->setEnabled(!running);
    tbtnApplySetPoints->setEnabled(!running);
    StopAction->setEnabled(running);
}

void TfrmBlendex::CloseWithoutQuery() {
    FCloseWithoutQuery = true;
    close();
}

void TfrmBlendex::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        Guarded([this] { FormShow(); });
    }
}

void TfrmBlendex::closeEvent(QCloseEvent* event) {
    // An error in the close steps is shown and the window stays open.
    bool canClose = true;
    try {
        if (!FCloseWithoutQuery)
            FormCloseQuery(canClose);
        FCloseWithoutQuery = false;
        if (canClose) {
            // The actions may not have caught up with the sequencer yet.
            ActionList1Update();
            FormClose();
        }
    } catch (...) {
        FCloseWithoutQuery = false;
        canClose = false;
        HandleException(std::current_exception());
    }
    event->setAccepted(canClose);
}

} // namespace blx
