/*
 * Lets an operator edit a Modbus connection in a modal dialog with a serial page, a transaction
 * page and a table of bed addresses. ShowConnectionSettings is the way in: it builds the form,
 * fills it from the connection and the stored table, runs it, then reads the widgets into a
 * TConnectionChange that it returns, leaving the connection as it was. Field checks throw
 * EFieldCheckError; while the dialog is open, the page-change and OK handlers catch it, show the
 * field and keep the dialog up. Radio group items and baud rate rows double as enum ordinals, so
 * their order is part of the data.
 */
#include "ui/ModbusConnectionEditor.h"

#include "domain/config/Config.h"
#include "domain/config/ConfigCodecs.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "ui/Termination.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace blx {

namespace {

// Tab index of the serial page. It holds because the constructor adds that page first; the check
// on leaving a page and the state of the RTU defaults button both depend on it.
constexpr int kSerialPage = 0;
constexpr int kEditWidth = 90;

// The position in this list is the TBaudRate ordinal: LoadFromConnection selects a row by casting
// the enum and ReadSettings casts the row back. 19200 stands at index 8 and Custom at 15, so an
// entry added or moved here needs the same change in the enum.
const char* const kBaudRates[] = {"110",    "300",    "600",    "1200",  "2400",  "4800",
                                  "9600",   "14400",  "19200",  "38400", "56000", "57600",
                                  "115200", "128000", "256000", "Custom"};

QLineEdit* NewEdit(QWidget* parent, const QString& name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setFixedWidth(kEditWidth);
    return e;
}

// The ampersand in the caption makes an Alt shortcut that puts the focus on the buddy. For the
// caption "Serial &Port:" that is Alt+P, and the buddy's accessible name becomes "Serial Port".
QLabel* NewLabel(QWidget* parent, const QString& name, const QString& caption, QWidget* buddy) {
    auto* l = new QLabel(caption, parent);
    l->setObjectName(name);
    l->setBuddy(buddy);
    // Screen readers name the field after its label, without the accelerator.
    buddy->setAccessibleName(
        QString(caption).remove(QLatin1Char('&')).remove(QLatin1Char(':')).trimmed());
    return l;
}

// The item of a radio group for a setting, or the group's default item when
// the setting lies outside the group.
int ItemFor(int ordinal, int count, int fallback) {
    // With the three parity items, ordinals 0 to 2 pass unchanged, while -1 or 3 gives the
    // fallback. The fallback itself is not checked against the count.
    return ordinal >= 0 && ordinal < count ? ordinal : fallback;
}

// Casts the checked item's index straight to the enum, so the items of a group must be listed in
// the order of the enum's values. With nothing checked the index is -1 and the fallback is
// returned.
template <typename E> E EnumOf(const TRadioGroup* group, E fallback) {
    const int i = group->ItemIndex();
    return i < 0 ? fallback : static_cast<E>(i);
}

// The bed a client serves, from the number its name ends with; 0 when none.
int BedOfClientName(const QString& name) {
    // Compiled on the first call and kept for later ones. The pattern is tied to the end of the
    // name, so digits further in are ignored: "DB2 bed 7" gives 7, and "DB7 x" has no match.
    static const QRegularExpression trailing(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch m = trailing.match(name);
    if (!m.hasMatch())
        return 0;
    // A run of digits too long for an int leaves ok false, and the result is then 0, the same as
    // for a bed outside kFirstBed to kLastBed.
    bool ok = false;
    const int bed = m.captured(1).toInt(&ok);
    return ok && bed >= kFirstBed && bed <= kLastBed ? bed : 0;
}

} // namespace

// ---------------------------------------------------------------- devices table

TDevicesTable DevicesTableFromGrid(const TAdvStringGrid& grid) {
    // Takes its dimensions from the grid and copies the header row and the fixed columns along
    // with the addresses, so the result is a complete table together with its column widths.
    TDevicesTable t(grid.ColCount(), grid.RowCount());
    for (int c = 0; c < t.ColCount; ++c) {
        t.ColWidths[c] = grid.ColWidths(c);
        for (int r = 0; r < t.RowCount; ++r)
            t.SetCell(c, r, grid.Cells(c, r));
    }
    return t;
}

// An empty table leaves the grid as it is, which is how the defaults set in CreateDevicePage
// survive when nothing has been stored.
void LoadDevicesTableIntoGrid(const TDevicesTable& table, TAdvStringGrid& grid) {
    if (table.ColCount == 0 || table.RowCount == 0)
        return;
    // Copies only the part that both have; the grid is not resized. A table of 4 columns and 10
    // rows fills rows 0 to 9 of the 13-row grid, and rows 10 to 12 keep their earlier text.
    const int cols = std::min(table.ColCount, grid.ColCount());
    const int rows = std::min(table.RowCount, grid.RowCount());
    for (int c = 0; c < cols; ++c) {
        grid.SetColWidths(c, table.ColWidths[c]);
        for (int r = 0; r < rows; ++r)
            grid.SetCells(c, r, table.Cell(c, r));
    }
}

// ---------------------------------------------------------------- radio group

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent,
                         int columns)
    : QGroupBox(caption, parent), FButtons(new QButtonGroup(this)) {
    setAccessibleName(QString(caption).remove(QLatin1Char('&')).remove(QLatin1Char(':')).trimmed());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setVerticalSpacing(2);
    // Rounds up so that the last column may be shorter, and the items run down each column before
    // the next begins. Seven items in 2 columns give (7 + 2 - 1) / 2 = 4 rows, and item 5 lands in
    // row 1 of column 1. The column count must be at least 1.
    const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items.at(i), this);
        // The button id is the item's index, which is what lets ItemIndex, SetItemIndex and Item
        // work by id alone.
        FButtons->addButton(b, i);
        grid->addWidget(b, i % rows, i / rows);
    }
    // Moving the choice toggles two buttons, the old one off and the new one on. Reacting to the
    // checked one alone calls Click once per change. A change made by SetItemIndex arrives here
    // too, but selecting the item that is already checked does not.
    connect(FButtons, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked && Click)
            Click();
    });
}

// Gives -1 when no button is checked; EnumOf relies on that to fall back.
int TRadioGroup::ItemIndex() const {
    return FButtons->checkedId();
}

void TRadioGroup::SetItemIndex(int index) {
    // An index without a button yields null, so a negative or too large index falls through to
    // clearing the choice.
    if (QAbstractButton* b = FButtons->button(index)) {
        b->setChecked(true);
        return;
    }
    // No item: clear the exclusive group.
    if (QAbstractButton* checked = FButtons->checkedButton()) {
        // An exclusive group refuses to uncheck its current button, so exclusivity is lifted for
        // the moment of clearing. Click is not called, because the toggle reports an unchecked
        // button.
        FButtons->setExclusive(false);
        checked->setChecked(false);
        FButtons->setExclusive(true);
    }
}

int TRadioGroup::Count() const {
    return static_cast<int>(FButtons->buttons().size());
}

// Gives null for an index outside the group, so callers should stay below Count().
QWidget* TRadioGroup::Item(int index) const {
    return FButtons->button(index);
}

// ---------------------------------------------------------------- dialog

TModbusConnectionEditForm::TModbusConnectionEditForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ModbusConnectionEditForm"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(8);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    outer->addWidget(PageControl1);
    // The order of these three calls fixes the tab indexes. They need PageControl1 to exist, and
    // they must come before the connections and the tab order below, which use the widgets they
    // create.
    CreateSerialPage();
    CreateTransactionPage();
    CreateDevicePage();

    auto* buttons = new QHBoxLayout();
    RTUDefaultsButton = new QPushButton(QStringLiteral("Set &RTU Defaults"), this);
    RTUDefaultsButton->setObjectName(QStringLiteral("RTUDefaultsButton"));
    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    // Enter anywhere in the dialog presses this button unless the focused widget consumes the key;
    // eventFilter has to hold Enter back while an address is being edited.
    OKButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    buttons->addWidget(RTUDefaultsButton);
    buttons->addStretch(1);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    outer->addLayout(buttons);

    connect(RTUDefaultsButton, &QPushButton::clicked, this, [this] { RTUDefaultsButtonClick(); });
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Connected after the pages are built, so that filling the combo box does not call the
    // handler. Later changes do, including the one made by LoadFromConnection.
    connect(BaudRateComboBox, &QComboBox::currentIndexChanged, this,
            [this] { BaudRateComboBoxClick(); });
    FlowControlRadioGroup->Click = [this] { FlowControlRadioGroupClick(); };
    ConnectionModeRadioGroup->Click = [this] { ConnectionModeRadioGroupClick(); };
    connect(PageControl1, &QTabWidget::currentChanged, this,
            [this](int index) { CurrentPageChanged(index); });
    // Ctrl+Tab and Ctrl+Page Down turn the page wherever the focus is, the
    // buttons below the pages included.
    auto turn = [this](int step) {
        // Adding n keeps the operand of % from going negative: on page 0 of 3, a step of -1 gives
        // (0 - 1 + 3) % 3 = 2. The turn goes through CurrentPageChanged like a click on a tab, so
        // the page being left is still checked.
        const int n = PageControl1->count();
        PageControl1->setCurrentIndex((PageControl1->currentIndex() + step + n) % n);
    };
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [turn] { turn(1); });
    // Qt can report Tab with Shift held as Key_Backtab, so both forms are bound to the backward
    // turn.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                     QKeySequence(Qt::CTRL | Qt::Key_PageUp)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [turn] { turn(-1); });

    // Keyboard order: the page tabs, the fields of the page shown in reading
    // order (hidden pages and disabled fields are passed over), the buttons.
    QList<QWidget*> order{PageControl1->tabBar(), PortComboBox,      BaudRateComboBox,
                          CustomBaudRateEdit,     EchoCheckBox,      RTSHoldDelayEdit,
                          edtRequestTimer,        SilentIntervalEdit};
    // Radio buttons are entered one by one because the group box that holds them is not itself a
    // stop for the Tab key.
    auto items = [&order](const TRadioGroup* group) {
        for (int i = 0; i < group->Count(); ++i)
            order << group->Item(i);
    };
    items(DataBitsRadioGroup);
    items(ParitySchemeRadioGroup);
    items(StopBitsRadioGroup);
    items(FlowControlRadioGroup);
    order << DTREnabledCheckBox << RTSEnabledCheckBox << RefetchDelayEdit << SendTimeoutEdit
          << ReceiveTimeoutEdit << MaxRetriesEdit << TurnaroundDelayEdit;
    items(ConnectionModeRadioGroup);
    items(ThreadPriorityRadioGroup);
    order << AdvStringGrid1 << RTUDefaultsButton << OKButton << CancelButton;
    // setTabOrder places the second widget right after the first, so the pairs must be linked from
    // the front of the list to the back for the whole chain to hold.
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);

    // The serial page is shown first.
    PageControl1->setCurrentIndex(kSerialPage);
    // Remembers which page is showing, since the tab widget's change signal brings only the new
    // index and CurrentPageChanged needs the page that was left.
    FPageIndex = kSerialPage;
    // The dialog keeps to the size its layout asks for, so the operator cannot resize it and it
    // follows when the custom baud rate field is shown or hidden.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void TModbusConnectionEditForm::CreateSerialPage() {
    // Created without a parent; addTab hands it to the tab widget, which then owns it and the
    // fields inside.
    SerialCommTabSheet = new QWidget();
    SerialCommTabSheet->setObjectName(QStringLiteral("SerialCommTabSheet"));
    PageControl1->addTab(SerialCommTabSheet, QStringLiteral("Serial Communication"));
    QWidget* p = SerialCommTabSheet;

    auto* page = new QHBoxLayout(p);
    auto* left = new QGridLayout();
    left->setVerticalSpacing(6);
    int row = 0;

    PortComboBox = new QComboBox(p);
    PortComboBox->setObjectName(QStringLiteral("PortComboBox"));
    PortComboBox->setEditable(true);
    // A typed name is taken as typed: no completion from the list (which
    // would turn /dev/ttyS1 into /dev/ttyS10) and no adding to it.
    PortComboBox->setCompleter(nullptr);
    PortComboBox->setInsertPolicy(QComboBox::NoInsert);
    PortComboBox->setMinimumWidth(200);
    // The ports are listed once, when the dialog is built. One that appears later can still be
    // typed, because the box is editable.
    QStringList ports = TModbusConnection::SerialPorts();
    ports.sort();
    PortComboBox->addItems(ports);
    PortLabel =
        NewLabel(p, QStringLiteral("PortLabel"), QStringLiteral("Serial &Port:"), PortComboBox);
    left->addWidget(PortLabel, row, 0);
    left->addWidget(PortComboBox, row++, 1, 1, 2);

    BaudRateComboBox = new QComboBox(p);
    BaudRateComboBox->setObjectName(QStringLiteral("BaudRateComboBox"));
    for (const char* rate : kBaudRates)
        BaudRateComboBox->addItem(QString::fromLatin1(rate));
    BaudRateComboBox->setFixedWidth(kEditWidth);
    BaudRateLabel = NewLabel(p, QStringLiteral("BaudRateLabel"),
                             QStringLiteral("&Baud Rate [bps]:"), BaudRateComboBox);
    CustomBaudRateEdit = NewEdit(p, QStringLiteral("CustomBaudRateEdit"));
    // This field has no label of its own, being next to the baud rate list, so its accessible name
    // is set by hand instead of through NewLabel.
    CustomBaudRateEdit->setAccessibleName(QStringLiteral("Custom baud rate"));
    left->addWidget(BaudRateLabel, row, 0);
    left->addWidget(BaudRateComboBox, row, 1);
    left->addWidget(CustomBaudRateEdit, row++, 2);

    EchoCheckBox = new QCheckBox(QStringLiteral("Echo Query Before Reply"), p);
    EchoCheckBox->setObjectName(QStringLiteral("EchoCheckBox"));
    left->addWidget(EchoCheckBox, row++, 0, 1, 3);

    RTSHoldDelayEdit = NewEdit(p, QStringLiteral("RTSHoldDelayEdit"));
    RTSHoldDelayLabel = NewLabel(p, QStringLiteral("RTSHoldDelayLabel"),
                                 QStringLiteral("RTS &Hold Delay [ms]:"), RTSHoldDelayEdit);
    left->addWidget(RTSHoldDelayLabel, row, 0);
    left->addWidget(RTSHoldDelayEdit, row++, 1);

    edtRequestTimer = NewEdit(p, QStringLiteral("edtRequestTimer"));
    RequestTimerLabel = NewLabel(p, QStringLiteral("RequestTimerLabel"),
                                 QStringLiteral("Request Timer &Frequency [ms]:"), edtRequestTimer);
    left->addWidget(RequestTimerLabel, row, 0);
    left->addWidget(edtRequestTimer, row++, 1);

    SilentIntervalEdit = NewEdit(p, QStringLiteral("SilentIntervalEdit"));
    SilentIntervalLabel =
        NewLabel(p, QStringLiteral("SilentIntervalLabel"),
                 QStringLiteral("Silent &Interval [character times]:"), SilentIntervalEdit);
    left->addWidget(SilentIntervalLabel, row, 0);
    left->addWidget(SilentIntervalEdit, row++, 1);
    // The row counter now stands past the last field; stretching that empty row takes up the spare
    // height and keeps the fields together at the top.
    left->setRowStretch(row, 1);
    page->addLayout(left);

    auto* right = new QGridLayout();
    // The item order here and in the groups below is the order of the matching enum, because
    // loading and reading convert between index and value with a plain cast.
    DataBitsRadioGroup = new TRadioGroup(QStringLiteral("&Data Bits:"),
                                         {QStringLiteral("7 bits"), QStringLiteral("8 bits")}, p);
    DataBitsRadioGroup->setObjectName(QStringLiteral("DataBitsRadioGroup"));
    ParitySchemeRadioGroup =
        new TRadioGroup(QStringLiteral("P&arity:"),
                        {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")}, p);
    ParitySchemeRadioGroup->setObjectName(QStringLiteral("ParitySchemeRadioGroup"));
    StopBitsRadioGroup = new TRadioGroup(QStringLiteral("&Stop Bits:"),
                                         {QStringLiteral("1 bit"), QStringLiteral("2 bits")}, p);
    StopBitsRadioGroup->setObjectName(QStringLiteral("StopBitsRadioGroup"));
    FlowControlRadioGroup = new TRadioGroup(QStringLiteral("&Flow Control:"),
                                            {QStringLiteral("None"), QStringLiteral("RTS Toggle"),
                                             QStringLiteral("RTS/CTS"), QStringLiteral("DTR/DSR")},
                                            p);
    FlowControlRadioGroup->setObjectName(QStringLiteral("FlowControlRadioGroup"));
    EnabledLinesGroupBox = new QGroupBox(QStringLiteral("Enabled &Lines:"), p);
    EnabledLinesGroupBox->setObjectName(QStringLiteral("EnabledLinesGroupBox"));
    EnabledLinesGroupBox->setAccessibleName(QStringLiteral("Enabled Lines"));
    auto* lines = new QVBoxLayout(EnabledLinesGroupBox);
    lines->setContentsMargins(8, 4, 8, 4);
    lines->setSpacing(2);
    DTREnabledCheckBox = new QCheckBox(QStringLiteral("DTR"), EnabledLinesGroupBox);
    DTREnabledCheckBox->setObjectName(QStringLiteral("DTREnabledCheckBox"));
    RTSEnabledCheckBox = new QCheckBox(QStringLiteral("RTS"), EnabledLinesGroupBox);
    RTSEnabledCheckBox->setObjectName(QStringLiteral("RTSEnabledCheckBox"));
    lines->addWidget(DTREnabledCheckBox);
    lines->addWidget(RTSEnabledCheckBox);
    right->addWidget(DataBitsRadioGroup, 0, 0);
    right->addWidget(ParitySchemeRadioGroup, 1, 0);
    right->addWidget(StopBitsRadioGroup, 2, 0);
    right->addWidget(FlowControlRadioGroup, 0, 1, 2, 1);
    right->addWidget(EnabledLinesGroupBox, 2, 1);
    right->setRowStretch(3, 1);
    page->addLayout(right);
}

void TModbusConnectionEditForm::CreateTransactionPage() {
    TransactionMgmtTabSheet = new QWidget();
    TransactionMgmtTabSheet->setObjectName(QStringLiteral("TransactionMgmtTabSheet"));
    PageControl1->addTab(TransactionMgmtTabSheet, QStringLiteral("Transaction Management"));
    QWidget* p = TransactionMgmtTabSheet;

    auto* page = new QHBoxLayout(p);
    auto* groups = new QVBoxLayout();
    ConnectionModeRadioGroup = new TRadioGroup(
        QStringLiteral("&Connection Mode:"),
        {QStringLiteral("Client"), QStringLiteral("Server"), QStringLiteral("Monitor")}, p);
    ConnectionModeRadioGroup->setObjectName(QStringLiteral("ConnectionModeRadioGroup"));
    // Shows the mode only.
    ConnectionModeRadioGroup->setEnabled(false);
    ThreadPriorityRadioGroup =
        new TRadioGroup(QStringLiteral("&Thread Priority:"),
                        {QStringLiteral("Idle"), QStringLiteral("Lowest"), QStringLiteral("Lower"),
                         QStringLiteral("Normal"), QStringLiteral("Higher"),
                         QStringLiteral("Highest"), QStringLiteral("Time Critical")},
                        p, 2);
    ThreadPriorityRadioGroup->setObjectName(QStringLiteral("ThreadPriorityRadioGroup"));
    groups->addWidget(ConnectionModeRadioGroup);
    groups->addWidget(ThreadPriorityRadioGroup);
    groups->addStretch(1);

    auto* fields = new QGridLayout();
    fields->setVerticalSpacing(6);
    int row = 0;
    // Takes the member pointers by reference and fills them in. The edit is made before its label,
    // since NewLabel needs it as the buddy, and row is captured by reference so that each call
    // moves one line down.
    auto add = [&](QLineEdit*& edit, QLabel*& label, const char* editName, const char* labelName,
                   const char* caption) {
        edit = NewEdit(p, QString::fromLatin1(editName));
        label = NewLabel(p, QString::fromLatin1(labelName), QString::fromLatin1(caption), edit);
        fields->addWidget(label, row, 0);
        fields->addWidget(edit, row++, 1);
    };
    add(RefetchDelayEdit, RefetchDelayLabel, "RefetchDelayEdit", "RefetchDelayLabel",
        "&Refetch Delay [ms]:");
    add(SendTimeoutEdit, SendTimeoutLabel, "SendTimeoutEdit", "SendTimeoutLabel",
        "&Send Timeout [ms]:");
    add(ReceiveTimeoutEdit, ReceiveTimeoutLabel, "ReceiveTimeoutEdit", "ReceiveTimeoutLabel",
        "R&eceive Timeout [ms]:");
    add(MaxRetriesEdit, MaxRetriesLabel, "MaxRetriesEdit", "MaxRetriesLabel", "&Maximum Retries:");
    add(TurnaroundDelayEdit, TurnaroundDelayLabel, "TurnaroundDelayEdit", "TurnaroundDelayLabel",
        "T&urnaround Delay [ms]:");
    fields->setRowStretch(row, 1);

    page->addLayout(fields);
    page->addLayout(groups);
}

void TModbusConnectionEditForm::CreateDevicePage() {
    TabSheet1 = new QWidget();
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    PageControl1->addTab(TabSheet1, QStringLiteral("Device Addresses"));
    QWidget* p = TabSheet1;
    auto* page = new QVBoxLayout(p);

    AdvStringGrid1 = new TAdvStringGrid(p);
    AdvStringGrid1->setObjectName(QStringLiteral("AdvStringGrid1"));
    AdvStringGrid1->setAccessibleName(QStringLiteral("Bed MFCs"));
    AdvStringGrid1->setAccessibleDescription(QStringLiteral(
        "Space ticks or clears the bed of the current row; typing a digit edits the address"));
    BedMfcsLabel = new QLabel(QStringLiteral("Bed MFCs"), p);
    BedMfcsLabel->setObjectName(QStringLiteral("BedMfcsLabel"));
    BedMfcsLabel->setBuddy(AdvStringGrid1);
    page->addWidget(BedMfcsLabel);
    page->addWidget(AdvStringGrid1, 1);

    TAdvStringGrid* g = AdvStringGrid1;
    // Row 0 is the header and a bed's number is used directly as its row. Column 0 holds the tick
    // boxes, and columns 2 and 3 hold the addresses that ClientAddresses looks up for DB and FB
    // clients.
    g->SetColCount(4);
    g->SetRowCount(13);
    g->SetFixedRows(1);
    g->SetFixedCols(2);
    // The fixed size computed below repeats this height and the four column widths, so they have
    // to be changed together.
    g->SetDefaultRowHeight(20);
    g->SetColWidths(0, 28);
    g->SetColWidths(1, 40);
    g->SetColWidths(2, 130);
    g->SetColWidths(3, 130);
    g->SetDefaultAlignment(Qt::AlignHCenter);
    g->SetVAlignment(Qt::AlignVCenter);
    // Tab leaves the table; the arrow keys move inside it.
    g->setTabKeyNavigation(false);
    g->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The columns add up to 328 pixels and the 13 rows to 260, with the frame counted on both
    // sides. The scroll bars are off, so the table has to fit without scrolling.
    g->setFixedSize(28 + 40 + 130 + 130 + 2 * g->frameWidth(), 13 * 20 + 2 * g->frameWidth());
    // Gives the headers and cells a starting content that stays wherever the stored table has
    // nothing to put in its place. Column 0 is skipped because it carries the tick boxes.
    const TDevicesTable defaults = DefaultDevicesTable();
    for (int r = 0; r < 13; ++r)
        for (int c = 1; c < 4; ++c)
            g->SetCells(c, r, defaults.Cell(c, r));
    for (int b = kFirstBed; b <= kLastBed; ++b)
        g->AddCheckBox(0, b, true);
    g->OnGetEditorType = [this](int col, int row, TEditorType& editor) {
        AdvStringGrid1GetEditorType(col, row, editor);
    };
    // Lets eventFilter see the table's key presses before the table handles them.
    g->installEventFilter(this);
    // The model takes row first and column second, unlike Cells and its relatives. This is row 1,
    // column 2, the first address cell that can be edited.
    g->selectionModel()->setCurrentIndex(g->model()->index(1, 2),
                                         QItemSelectionModel::ClearAndSelect);
}

// ---------------------------------------------------------------- filling

void TModbusConnectionEditForm::LoadFromConnection(const TModbusConnection& c) {
    // A stored port that is not among the listed ones gives -1, which selects nothing; the edit
    // text set afterwards still shows its name. ReadSettings reads that text, so a port that is
    // unplugged at the moment is not lost.
    const int port = PortComboBox->findText(c.Port(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    PortComboBox->setCurrentIndex(port);
    PortComboBox->setEditText(c.Port());
    // The ordinal is used as the list row, so a value outside the enum is replaced by 19200 rather
    // than leaving the list without a selection.
    int baud = static_cast<int>(c.BaudRate());
    if (baud < 0 || baud > static_cast<int>(brCustom))
        baud = static_cast<int>(br19200);
    BaudRateComboBox->setCurrentIndex(baud);
    // The numbers are shown just as the connection holds them, with no range check here; the
    // limits apply when the operator leaves a page or presses OK.
    CustomBaudRateEdit->setText(QString::number(c.CustomBaudRate()));
    RTSHoldDelayEdit->setText(QString::number(c.RTSHoldDelay()));
    SilentIntervalEdit->setText(QString::number(c.SilentInterval()));
    edtRequestTimer->setText(QString::number(c.RequestTimer()));
    RefetchDelayEdit->setText(QString::number(c.RefetchDelay()));
    SendTimeoutEdit->setText(QString::number(c.SendTimeout()));
    ReceiveTimeoutEdit->setText(QString::number(c.ReceiveTimeout()));
    MaxRetriesEdit->setText(QString::number(c.MaxRetries()));
    TurnaroundDelayEdit->setText(QString::number(c.TurnaroundDelay()));
    EchoCheckBox->setChecked(c.EchoQueryBeforeReply());
    DTREnabledCheckBox->setChecked(c.DTREnabled());
    RTSEnabledCheckBox->setChecked(c.RTSEnabled());
    // The count given to ItemFor must equal the number of items the group was built with. A
    // smaller one would replace valid settings with the default, and a larger one could leave the
    // group with nothing checked.
    DataBitsRadioGroup->SetItemIndex(ItemFor(c.DataBits(), 2, db8));
    ParitySchemeRadioGroup->SetItemIndex(ItemFor(c.Parity(), 3, psEven));
    StopBitsRadioGroup->SetItemIndex(ItemFor(c.StopBits(), 2, sb1));
    FlowControlRadioGroup->SetItemIndex(ItemFor(c.FlowControl(), 4, fcNone));
    ConnectionModeRadioGroup->SetItemIndex(ItemFor(c.ConnectionMode(), 3, cmClient));
    ThreadPriorityRadioGroup->SetItemIndex(ItemFor(c.ThreadPriority(), 7, tpNormal));
}

// Cells that the stored table does not cover keep the defaults. Widths are then held between 20
// and 200 pixels, so a stored 0 becomes 20 and 500 becomes 200.
void TModbusConnectionEditForm::LoadDeviceTable(const QString& configPath) {
    const TDevicesTable table = ReadDevicesTable(configPath);
    LoadDevicesTableIntoGrid(table, *AdvStringGrid1);
    // A stored width that would hide a column or push the table out of the
    // dialog is kept within reason.
    for (int c = 0; c < AdvStringGrid1->ColCount(); ++c)
        AdvStringGrid1->SetColWidths(c, std::clamp(AdvStringGrid1->ColWidths(c), 20, 200));
}

// ---------------------------------------------------------------- handlers

void TModbusConnectionEditForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show event comes each time the dialog is shown, so the flag limits the initial setup to
    // the first.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// Brings the dependent widgets into line once the values are loaded. The change signals alone are
// not enough: with a stored rate of 110 the list stays on row 0, no signal is sent, and the custom
// rate field would remain visible.
void TModbusConnectionEditForm::FormShow() {
    BaudRateComboBoxClick();
    FlowControlRadioGroupClick();
    PageControl1Change();
    ConnectionModeRadioGroupClick();
}

bool TModbusConnectionEditForm::CustomBaudRateChosen() const {
    return BaudRateComboBox->currentIndex() == brCustom;
}

bool TModbusConnectionEditForm::ClientMode() const {
    return ConnectionModeRadioGroup->ItemIndex() == cmClient;
}

void TModbusConnectionEditForm::BaudRateComboBoxClick() {
    // Hiding the field keeps its text. While it is hidden, neither CheckSerialPage nor
    // ReadSettings looks at that text.
    CustomBaudRateEdit->setVisible(CustomBaudRateChosen());
}

// With None both line boxes can be changed, with RTS Toggle or RTS/CTS only DTR, and with DTR/DSR
// only RTS. The hold delay is open for RTS Toggle alone. Disabling keeps ticks and text, and
// ReadSettings still takes them, so the hold delay must be a valid number in the other modes as
// well.
void TModbusConnectionEditForm::FlowControlRadioGroupClick() {
    const int flow = FlowControlRadioGroup->ItemIndex();
    const bool holdDelay = flow == fcRtsToggle;
    RTSHoldDelayLabel->setEnabled(holdDelay);
    SetEditEnabled(RTSHoldDelayEdit, holdDelay);
    DTREnabledCheckBox->setEnabled(flow != fcDtrDsr);
    RTSEnabledCheckBox->setEnabled(flow == fcNone || flow == fcDtrDsr);
}

// A client uses all five fields, a server only the send timeout, and a monitor none of them.
// ReadSettings follows the same split when it decides which values to replace.
void TModbusConnectionEditForm::ConnectionModeRadioGroupClick() {
    const int mode = ConnectionModeRadioGroup->ItemIndex();
    const bool client = mode == cmClient;
    const bool sends = client || mode == cmServer;
    for (auto [label, edit] : {std::pair{RefetchDelayLabel, RefetchDelayEdit},
                               std::pair{ReceiveTimeoutLabel, ReceiveTimeoutEdit},
                               std::pair{MaxRetriesLabel, MaxRetriesEdit},
                               std::pair{TurnaroundDelayLabel, TurnaroundDelayEdit}}) {
        label->setEnabled(client);
        SetEditEnabled(edit, client);
    }
    SendTimeoutLabel->setEnabled(sends);
    SetEditEnabled(SendTimeoutEdit, sends);
}

void TModbusConnectionEditForm::PageControl1Change() {
    // The button sets fields of the serial page, so it is available only while that page shows.
    RTUDefaultsButton->setEnabled(PageControl1->currentIndex() == kSerialPage);
}

void TModbusConnectionEditForm::CurrentPageChanged(int index) {
    const int from = FPageIndex;
    // Stored before the check, because a refused change calls this method again from inside
    // PageControl1Changing. Going from page 0 to 1 sets 1 here; if the check fails, the nested
    // call sets 0 again and updates the button, which leaves the outer call nothing to do but
    // return.
    FPageIndex = index;
    if (!FPageChanging && from != index && !PageControl1Changing(from))
        return;
    PageControl1Change();
}

// Tells whether the page may be left, turning a failed check into a message and false. The tab
// widget has already switched by then, so a refusal means switching back. Every page other than
// the serial one runs the transaction check.
bool TModbusConnectionEditForm::PageControl1Changing(int fromIndex) {
    try {
        if (fromIndex == kSerialPage)
            CheckSerialPage();
        else
            CheckTransactionPage();
        return true;
    } catch (const EFieldCheckError& e) {
        // The page stays: go back to it before the operator sees the other.
        FPageChanging = true;
        // CurrentPageChanged runs inside this call, so the flag around it keeps the page being
        // passed over from being checked in turn.
        PageControl1->setCurrentIndex(fromIndex);
        FPageChanging = false;
        // Reported after the return to the page, because the field takes the focus only if it is
        // visible.
        ReportFieldError(e);
        return false;
    }
}

// Turns to the page that contains the widget and does nothing if that page is already showing. The
// flag suppresses the check on leaving; without it, an error on the current page could refuse the
// turn and bring up a second message.
void TModbusConnectionEditForm::ShowPageOf(QWidget* widget) {
    for (int i = 0; i < PageControl1->count(); ++i) {
        if (PageControl1->widget(i)->isAncestorOf(widget) && PageControl1->currentIndex() != i) {
            FPageChanging = true;
            PageControl1->setCurrentIndex(i);
            FPageChanging = false;
        }
    }
}

void TModbusConnectionEditForm::ReportFieldError(const EFieldCheckError& e) {
    // A disabled field can fail its check too, such as the RTS hold delay without RTS Toggle. It
    // cannot take the focus, so then only the message appears.
    if (e.Edit && e.Edit->isVisible() && e.Edit->isEnabled())
        e.Edit->setFocus(Qt::OtherFocusReason);
    MessageDlg(e.Message(), TMsgDlgType::mtError, this);
}

// Changes the fields only; the values count once OK is pressed and can be dropped with Cancel.
// Port, baud rate and flow control stay as the operator left them.
void TModbusConnectionEditForm::RTUDefaultsButtonClick() {
    DataBitsRadioGroup->SetItemIndex(db8);
    ParitySchemeRadioGroup->SetItemIndex(psEven);
    StopBitsRadioGroup->SetItemIndex(sb1);
    SilentIntervalEdit->setText(QStringLiteral("4"));
    edtRequestTimer->setText(QStringLiteral("500"));
}

// Checks both pages whichever one is showing and stops at the first wrong field. The addresses in
// the device table are not part of this; ClientAddresses checks them after the dialog has closed.
void TModbusConnectionEditForm::OKButtonClick() {
    try {
        CheckSerialPage();
        CheckTransactionPage();
    } catch (const EFieldCheckError& e) {
        // Show the field that is wrong, even when it is on another page.
        ShowPageOf(e.Edit);
        ReportFieldError(e);
        return;
    }
    accept();
}

void TModbusConnectionEditForm::AdvStringGrid1GetEditorType(int ACol, int, TEditorType& AEditor) {
    if (ACol == 2 || ACol == 3) {
        AEditor = edSpinEdit;
        // The limits belong to the table rather than to a cell, so they are set each time an
        // address editor is requested, before it opens.
        AdvStringGrid1->SpinMin = kMinAddress;
        AdvStringGrid1->SpinMax = kMaxAddress;
        // An emptied address cell is slave address 0, as a stored one is.
        AdvStringGrid1->SpinAllowsEmpty = true;
    } else {
        AEditor = edNone;
    }
}

bool TModbusConnectionEditForm::eventFilter(QObject* watched, QEvent* event) {
    // The in-use boxes sit in a fixed column that the current cell never
    // reaches: Space on a bed's row ticks or clears its box.
    if (watched == AdvStringGrid1 && event->type() == QEvent::KeyPress &&
        AdvStringGrid1->EditorOpen()) {
        // Enter that an address editor leaves to its table confirms the
        // address; it must not go on to the OK button.
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
            // Calling event() directly does not pass through event filters again, so this does not
            // recurse. The cast is there because QObject has event() public while Qt's item views
            // have it protected.
            static_cast<QObject*>(AdvStringGrid1)->event(event);
            // The table may have marked the key as ignored, and Qt would then offer it to the
            // dialog even though the filter returns true. Accepting it ends the matter here.
            event->accept();
            return true;
        }
    }
    if (watched == AdvStringGrid1 && event->type() == QEvent::KeyPress &&
        !AdvStringGrid1->EditorOpen()) {
        auto* ke = static_cast<QKeyEvent*>(event);
        const int row = AdvStringGrid1->Row();
        // Space with a modifier, or on a row without a tick box, goes on to the table as usual.
        if (ke->key() == Qt::Key_Space && ke->modifiers() == Qt::NoModifier && row >= kFirstBed &&
            row <= kLastBed && AdvStringGrid1->HasCheckBox(0, row)) {
            AdvStringGrid1->SetCheckBoxState(0, row, !AdvStringGrid1->GetCheckBoxState(0, row));
            // Consumes the key so that the table does not act on the same Space as well.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- checks

qint64 TModbusConnectionEditForm::ValidateIntegerEdit(QLineEdit* edit, qint64 lowest,
                                                      qint64 highest) {
    bool ok = false;
    // Spaces around the number are allowed. Empty text, other characters and a number too large
    // for 64 bits all leave ok false and end in the error below.
    const qint64 value = edit->text().trimmed().toLongLong(&ok, 10);
    if (!ok) {
        // The field may be hidden or disabled, or the dialog already closed when ReadSettings
        // calls, so the focus moves only if the field can take it.
        if (edit->isVisible() && edit->isEnabled())
            edit->setFocus(Qt::OtherFocusReason);
        throw EFieldCheckError(
            QStringLiteral("'%1' is not a valid integer value").arg(edit->text()), edit);
    }
    // Both bounds are allowed values: with 1 and 10, the numbers 1 and 10 pass while 0 and 11
    // throw. Equal bounds mean that no range applies and any integer is accepted.
    if (lowest != highest && (value < lowest || value > highest)) {
        edit->setFocus(Qt::OtherFocusReason);
        throw EFieldCheckError(
            QStringLiteral("Value must be between %1 and %2").arg(lowest).arg(highest), edit);
    }
    return value;
}

void TModbusConnectionEditForm::SetEditEnabled(QLineEdit* edit, bool enabled) {
    edit->setEnabled(enabled);
    // The colour comes from the application's palette, because the edit's own one has been changed
    // by earlier calls and would no longer give the normal background.
    const QPalette app = QApplication::palette(edit);
    const QColor color = app.color(QPalette::Active, enabled ? QPalette::Base : QPalette::Button);
    QPalette pal = edit->palette();
    // Set for all three groups so that the background depends on this call alone, not on whether
    // the window is active or on the style's own colour for disabled fields.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::Base, color);
    edit->setPalette(pal);
}

// Reports by throwing at the first bad field; the numbers themselves are dropped here and read
// again by ReadSettings.
void TModbusConnectionEditForm::CheckSerialPage() {
    if (CustomBaudRateChosen())
        ValidateIntegerEdit(CustomBaudRateEdit, limits::CustomBaudRate);
    ValidateIntegerEdit(RTSHoldDelayEdit, limits::RTSHoldDelay);
    ValidateIntegerEdit(SilentIntervalEdit, limits::SilentInterval);
    ValidateIntegerEdit(edtRequestTimer, limits::RequestTimer);
    // Reached only when the fields above have passed. Echo is open to change in client mode only.
    EchoCheckBox->setEnabled(ClientMode());
}

// The two timeouts are checked in every mode, the other three fields only for a client, where they
// can be edited.
void TModbusConnectionEditForm::CheckTransactionPage() {
    const bool client = ClientMode();
    if (client)
        ValidateIntegerEdit(RefetchDelayEdit, limits::RefetchDelay);
    ValidateIntegerEdit(SendTimeoutEdit, limits::SendTimeout);
    ValidateIntegerEdit(ReceiveTimeoutEdit, limits::ReceiveTimeout);
    if (client) {
        ValidateIntegerEdit(MaxRetriesEdit, limits::MaxRetries);
        ValidateIntegerEdit(TurnaroundDelayEdit, limits::TurnaroundDelay);
    }
}

// ---------------------------------------------------------------- applying

QVector<int> TModbusConnectionEditForm::ClientAddresses(const TModbusConnection& c) const {
    // One entry per client, in the connection's own order. An entry stays -1 when the client's
    // name leads to no cell of the table, so -1 means that the table has no address for it.
    QVector<int> addresses(c.ClientCount(), -1);
    for (int k = 0; k < c.ClientCount(); ++k) {
        const QString name = c.Clients(k)->Name();
        // DB is tested first, so a name that contains both is looked up in column 2. A name ending
        // in "DB 3" leads to column 2, row 3, and one ending in "FB 3" to column 3 of the same
        // row.
        const int col = name.contains(QLatin1String("DB"))   ? 2
                        : name.contains(QLatin1String("FB")) ? 3
                                                             : -1;
        const int bed = BedOfClientName(name);
        if (col < 0 || bed == 0)
            continue;
        // Names the cell for the error messages by bed number and column header, since the dialog
        // is closed by the time they can be shown.
        const QString where =
            QStringLiteral("bed %1, %2").arg(bed).arg(AdvStringGrid1->Cells(col, 0));
        int address = 0;
        try {
            address = AdvStringGrid1->Ints(col, bed);
        } catch (const EConvertError& e) {
            // The conversion error is thrown again with the place and the cell's text added. All
            // three arguments go in with one call, so a percent sign typed into the cell is not
            // taken for another placeholder.
            throw EConvertError(QStringLiteral("%1 (%2): '%3'")
                                    .arg(e.Message(), where, AdvStringGrid1->Cells(col, bed)));
        }
        if (!limits::ServerAddress.Holds(address))
            throw ERangeError(QStringLiteral("Slave address %1 (%2) must be between %3 and %4")
                                  .arg(address)
                                  .arg(where)
                                  .arg(limits::ServerAddress.Min)
                                  .arg(limits::ServerAddress.Max));
        addresses[k] = address;
    }
    return addresses;
}

TModbusSettings TModbusConnectionEditForm::ReadSettings(const TModbusSettings& current,
                                                        qint32& requestTimerOut) const {
    // Every number is read and checked; what the chosen mode does not show
    // keeps its current value.
    const bool custom = CustomBaudRateChosen();
    // The zeros used here and below stand in for fields that the mode leaves out. They are not
    // stored, because the assignments further down test the same conditions.
    const qint64 customBaud =
        custom ? ValidateIntegerEdit(CustomBaudRateEdit, limits::CustomBaudRate) : 0;
    const qint64 rtsHold = ValidateIntegerEdit(RTSHoldDelayEdit, limits::RTSHoldDelay);
    const qint64 silent = ValidateIntegerEdit(SilentIntervalEdit, limits::SilentInterval);
    const qint64 requestTimer = ValidateIntegerEdit(edtRequestTimer, limits::RequestTimer);
    const TConnectionMode mode = EnumOf(ConnectionModeRadioGroup, cmClient);
    const bool client = mode == cmClient;
    const bool sends = client || mode == cmServer;
    const qint64 refetch = client ? ValidateIntegerEdit(RefetchDelayEdit, limits::RefetchDelay) : 0;
    const qint64 sendTimeout =
        sends ? ValidateIntegerEdit(SendTimeoutEdit, limits::SendTimeout) : 0;
    const qint64 receiveTimeout =
        client ? ValidateIntegerEdit(ReceiveTimeoutEdit, limits::ReceiveTimeout) : 0;
    const qint64 retries = client ? ValidateIntegerEdit(MaxRetriesEdit, limits::MaxRetries) : 0;
    const qint64 turnaround =
        client ? ValidateIntegerEdit(TurnaroundDelayEdit, limits::TurnaroundDelay) : 0;

    // Starts from the current settings, so whatever is not assigned below keeps its value. No
    // check follows this point; a bad number has already thrown.
    TModbusSettings c = current;
    c.Port = PortComboBox->currentText();
    c.BaudRate = static_cast<TBaudRate>(BaudRateComboBox->currentIndex());
    if (custom)
        c.CustomBaudRate = static_cast<quint32>(customBaud);
    c.EchoQueryBeforeReply = EchoCheckBox->isChecked();
    c.DataBits = EnumOf(DataBitsRadioGroup, db8);
    c.Parity = EnumOf(ParitySchemeRadioGroup, psEven);
    c.StopBits = EnumOf(StopBitsRadioGroup, sb1);
    c.FlowControl = EnumOf(FlowControlRadioGroup, fcNone);
    c.RTSHoldDelay = static_cast<quint32>(rtsHold);
    c.DTREnabled = DTREnabledCheckBox->isChecked();
    c.RTSEnabled = RTSEnabledCheckBox->isChecked();
    c.SilentInterval = static_cast<quint32>(silent);
    // Written after every check has passed, so a throw leaves the caller's value as it was.
    requestTimerOut = static_cast<qint32>(requestTimer);
    c.ConnectionMode = mode;
    c.ThreadPriority = EnumOf(ThreadPriorityRadioGroup, tpNormal);
    if (client)
        c.RefetchDelay = static_cast<quint32>(refetch);
    if (sends)
        c.SendTimeout = static_cast<quint32>(sendTimeout);
    if (client) {
        c.ReceiveTimeout = static_cast<quint32>(receiveTimeout);
        c.MaxRetries = static_cast<quint32>(retries);
        c.TurnaroundDelay = static_cast<quint32>(turnaround);
    }
    return c;
}

// Returns no value when the operator cancels or the program is ending. Errors thrown by
// ClientAddresses or ReadSettings are not caught here and reach the caller, which must be ready
// for them.
std::optional<TConnectionChange> ShowConnectionSettings(const TModbusConnection& connection,
                                                        const QString& configPath,
                                                        const QString& caption, QWidget* parent) {
    // The program is ending: as if cancelled.
    if (Terminating())
        return std::nullopt;
    // Lives on the stack until the function returns, so its widgets can still be read after exec()
    // has closed the window.
    TModbusConnectionEditForm dialog(parent);
    dialog.setWindowTitle(caption);
    // Loading comes before exec(), because FormShow runs on the first show and sets the enabled
    // and visible fields from the loaded values.
    dialog.LoadFromConnection(connection);
    dialog.LoadDeviceTable(configPath);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;

    // Everything is read and checked here, so that a refusal changes
    // nothing: not the line, not the clients, not the file.
    TConnectionChange change;
    change.Addresses = dialog.ClientAddresses(connection);
    change.Devices = DevicesTableFromGrid(*dialog.AdvStringGrid1);
    // InUse is indexed by the bed number itself, the same number that gives the table row.
    for (int b = kFirstBed; b <= kLastBed; ++b)
        change.InUse[b] = dialog.AdvStringGrid1->GetCheckBoxState(0, b);
    // The request timer travels beside the settings, not inside them. It starts with the
    // connection's value, and the next call replaces it with the number from the dialog.
    change.RequestTimer = connection.RequestTimer();
    change.Settings = dialog.ReadSettings(connection.Settings(), change.RequestTimer);
    return change;
}

} // namespace blx
