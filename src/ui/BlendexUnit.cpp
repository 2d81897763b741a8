#include "ui/BlendexUnit.h"

#include "domain/acquisition/Alarms.h"
#include "domain/acquisition/ConnectionEvents.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerLink.h"
#include "domain/programs/ProgramRunner.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "mqtt/MqttPublisher.h"
#include "platform/core/Clock.h"
#include "platform/core/Dialogs.h"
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
#include "ui/pages/ProgramsPage.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"
#include "ui/widgets/PosEdit.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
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

TfrmBlendex::TfrmBlendex(TRigSupervisor& supervisor, QWidget* parent)
    : QMainWindow(parent), ImageList1(CreateToolBarImages()), FSupervisor(&supervisor) {
    Construct();
}

TfrmBlendex::TfrmBlendex(const TBlendexOptions& options, QWidget* parent)
    : QMainWindow(parent), ImageList1(CreateToolBarImages()),
      FOwnSupervisor(std::make_unique<TRigSupervisor>(options)), FSupervisor(FOwnSupervisor.get()) {
    Construct();
}

void TfrmBlendex::Construct() {
    FModel = &FSupervisor->Model();
    ModbusConnection1 = &FSupervisor->Connection();
    for (const TMfcId& id : TMfcId::All())
        (id.IsDilution() ? mbcDBed : mbcFBed)[id.Bed() - 1] = FSupervisor->Client(id.ClientIndex());
    MbusRequestTimer = &FSupervisor->RequestTimer();
    FSupervisor->SetLogSink(this);
    FSupervisor->OnBringToFront = [this] { BringToFrontRequested(); };
    connect(FModel, &TRigModel::controlsEnabledChanged, this,
            [this](bool enabled) { SetControlsEnabled(enabled); });
    connect(FModel, &TRigModel::runningSinceChanged, this,
            [this](const QDateTime& when) { ShowRunningSince(when); });
    CreateComponents();
    connect(StartAction, &QAction::triggered, this,
            [this] { Guarded([this] { FSupervisor->Start(); }); });
    connect(StopAction, &QAction::triggered, this,
            [this] { Guarded([this] { FSupervisor->Stop(); }); });
    FSupervisor->RegisterLinkWindow();
    // FormCreate runs once the window exists; an error in it is shown by the
    // application's handler and the window is still created and shown.
    Guarded([this] { FormCreate(); });
    FCreated = true;
}

TfrmBlendex::~TfrmBlendex() {
    FDestroying = true;
    // The window's hiding and its widgets' going move focus and change the
    // Trends page's fields: that is not the operator's state to keep, and
    // by then a rig of the window's own, and this window, are gone.
    if (TrendsPage)
        disconnect(TrendsPage, &TTrendsPage::stateChanged, this, nullptr);
    // The rig outlives the window's logs only when it is not the window's.
    FSupervisor->SetLogSink(nullptr);
    FSupervisor->OnBringToFront = nullptr;
    // The grid's view goes while the grid still stands: as a child of the
    // window it would go after the panel that holds the grid.
    delete FGridView;
    FGridView = nullptr;
    // A rig of the window's own goes with it, records whole and line
    // closed, before the widgets that show it.
    FOwnSupervisor.reset();
    if (frmBlendex == this)
        frmBlendex = nullptr;
}

void TfrmBlendex::CreateComponents() {
    setObjectName(QString::fromLatin1(kClassName));
    setWindowTitle(QString::fromLatin1(kCaption));
    setAccessibleName(QString::fromLatin1(kCaption));
    setFont(FormFont());
    // Opens at 906 x 444, which is also the least it can be made: the Main
    // and Log pages are laid out for it. It may grow and be maximised, which
    // gives the Trends and Health pages room for their charts and tables.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight);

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
        // Hints are tooltips only: as status tips they would replace the
        // status bar's panel ("Running Since: ...") while the pointer rests.
        b->setToolTip(hint);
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
    StopAction = new QAction(ImageList1.Icon(3), QStringLiteral("S&top..."), this);
    StopAction->setObjectName(QStringLiteral("StopAction"));
    StopAction->setToolTip(QStringLiteral("Stop Sequencer"));
    StopAction->setEnabled(false);

    // The buttons show the actions' captions, accelerators included, except
    // that Stop answers Alt+O: the tool bar is on every page, and Alt+T
    // belongs to the Trends page's "To" field, where an operator moving to
    // the field must never stop the acquisition instead.
    StartAction->setIconText(StartAction->text());
    StopAction->setIconText(QStringLiteral("St&op..."));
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
    TabSet1->addTab(QStringLiteral("Programs"));
    TabSet1->setTabToolTip(4, QStringLiteral("Programs"));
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
    StatusRecording = new QLabel(StatusBar1);
    StatusRecording->setObjectName(QStringLiteral("StatusRecording"));
    {
        QPalette pal = StatusRecording->palette();
        pal.setColor(QPalette::WindowText, QColor(255, 0, 0));
        StatusRecording->setPalette(pal);
    }
    StatusRecording->hide();
    StatusBar1->addPermanentWidget(StatusRecording);
    StatusMqtt = new QLabel(StatusBar1);
    StatusMqtt->setObjectName(QStringLiteral("StatusMqtt"));
    StatusMqtt->hide();
    StatusBar1->addPermanentWidget(StatusMqtt);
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
    FGridView->HeldBy = [this](int bed) {
        const TProgramRunner::TRun* run = FSupervisor->Programs().OfBed(bed);
        return run ? run->Program.Name : QString();
    };
    layout->addWidget(sgMfcBeds, 1);
}

QString TfrmBlendex::ConfigFilePath() const {
    return FSupervisor->ConfigFilePath();
}

qint32 TfrmBlendex::Handle() const {
    return FSupervisor->Handle();
}

void TfrmBlendex::FormCreate() {
    FSupervisor->Create();
    // The Trends page as it was left, kept in Config.ini as it changes.
    TrendsPage->SetState(FSupervisor->Config().Trends());
    // Cut when the window goes (see the destructor).
    connect(TrendsPage, &TTrendsPage::stateChanged, this,
            [this] { FSupervisor->Config().SaveTrends(TrendsPage->State()); });
    sgMfcBeds->SetVAlignment(Qt::AlignVCenter);
    sgMfcBeds->SetDefaultAlignment(Qt::AlignHCenter);
    for (int r = kFirstBed; r < sgMfcBeds->RowCount() && r <= kLastBed; ++r)
        sgMfcBeds->SetCells(bcBedId, r, QString::number(r));
    sgMfcBeds->AlwaysValidate = true;
    // Pauses of the store of run records show in the status bar and on the
    // Health page while they last.
    if (TRecordStore* store = FSupervisor->RecordStore())
        connect(store, &TRecordStore::pauseChanged, this, &TfrmBlendex::ShowRecordingPaused);
    if (TMqttPublisher* mqtt = FSupervisor->Mqtt()) {
        connect(mqtt, &TMqttPublisher::stateChanged, this, &TfrmBlendex::ShowMqttState);
        ShowMqttState(mqtt->StateText());
    }
}

void TfrmBlendex::FormShow() {
    FSupervisor->Announce();
    // Programs found in the run records when the previous run stopped: the
    // operator resumes each, or aborts it to its safe set points.
    for (const TRigSupervisor::TTakenUp& t : FSupervisor->ProgramsTakenUp()) {
        const TProgramRunner::TRun* run = FSupervisor->Programs().Find(t.Id);
        if (!run || run->State != TProgramState::Held)
            continue;
        const bool resume =
            MessageDlg(QStringLiteral("Resume program %1 at step %2?")
                           .arg(run->Program.Name)
                           .arg(run->Step + 1),
                       TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo, this) == mrYes;
        if (resume)
            FSupervisor->ResumeTakenUp(t.Id);
        else
            FSupervisor->Programs().Abort(t.Id);
    }
}

void TfrmBlendex::FormCloseQuery(bool& CanClose) {
    CanClose = FSupervisor->PartnerLetsClose();
}

void TfrmBlendex::FormClose() {
    FSupervisor->Close();
}

void TfrmBlendex::BringToFrontRequested() {
    // Shown before it has finished starting, the window would be half built
    // and cover the box its start may have open, and FormShow would announce
    // it to the partner too early.
    if (!FCreated) {
        FBringToFrontPending = true;
        return;
    }
    FBringToFrontPending = false;
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    // A box of the window's own stays in front of it.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
}

void TfrmBlendex::SetControlsEnabled(bool Value) {
    Panel1->setEnabled(Value);
    for (TPosEdit* field :
         {edtDilutorInput, edtBedFlushD, edtBedFlushF, edtAlarmBand, edtTransitionTime})
        field->setEnabled(Value);
}

void TfrmBlendex::tbtnApplySetPointsClick() {
    FSupervisor->ApplySetPoints();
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
    else if (NewTab == 4)
        PanelStack->setCurrentWidget(ProgramsPage);
}

void TfrmBlendex::CreateRecordPages() {
    TrendsPage = new TTrendsPage(
        *FModel, [this] { return FSupervisor->Config().RecordsPath(); }, PanelStack);
    TrendsPage->setObjectName(QStringLiteral("Panel3"));
    TrendsPage->setAccessibleName(QStringLiteral("Trends"));
    PanelStack->addWidget(TrendsPage);
    connect(TrendsPage, &TTrendsPage::exportRequested, this,
            [this] { Guarded([this] { btnExportClick(); }); });
    HealthPage = new THealthPage(*FModel, PanelStack);
    HealthPage->setObjectName(QStringLiteral("Panel4"));
    HealthPage->setAccessibleName(QStringLiteral("Health"));
    PanelStack->addWidget(HealthPage);
    ProgramsPage = new TProgramsPage(*FSupervisor, PanelStack);
    ProgramsPage->setObjectName(QStringLiteral("Panel5"));
    ProgramsPage->setAccessibleName(QStringLiteral("Programs"));
    PanelStack->addWidget(ProgramsPage);
}

void TfrmBlendex::btnExportClick() {
    // The program is ending: as if cancelled.
    if (Terminating())
        return;
    // What the page shows: the stretch of time on its charts and its beds.
    TExportDialog dialog(FSupervisor->Config().RecordsPath(), TrendsPage->ShownFrom(),
                         TrendsPage->ShownTo(), TrendsPage->ShownBeds(), this);
    dialog.exec();
    // Said where the operator looks afterwards, with the whole paths.
    if (dialog.Outcome() == TExportOutcome::Done)
        AddWMLog(TimeStampPrefix() + dialog.WhereText());
}

void TfrmBlendex::ActionList1Update() {
    if (!FSupervisor)
        return;
    const bool running = FSupervisor->Running();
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
        // A second start asked for the window while it was starting.
        if (FBringToFrontPending)
            QMetaObject::invokeMethod(this, &TfrmBlendex::BringToFrontRequested,
                                      Qt::QueuedConnection);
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
