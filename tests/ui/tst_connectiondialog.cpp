// The connection settings dialog, driven for real from the "Modbus Config"
// button: its pages and rules, the field and page checks, and what OK and
// Cancel do to the line, the clients, the beds, the grid and Config.ini.

#include "domain/config/ConfigCodecs.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/ini/IniFile.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/ModbusConnectionEditor.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

using namespace blx;

namespace {

using TDriver = std::function<void(TModbusConnectionEditForm*)>;

// A message box as the handler in init records it. The type is kept so that a test can tell an
// error box from another kind.
struct TBox {
    TMsgDlgType Type;
    QString Text;
};

// Everything OK may change, in one comparable text.
QString Snapshot(const TModbusConnection& c, const TRigModel& rig) {
    // The values are joined in a fixed order, so a difference in one of them makes two snapshots
    // differ. Closing and reopening the line leaves the same text, since Active is 1 before and
    // after; tests that care about this look at the log as well.
    const TModbusSettings& s = c.Settings();
    QStringList parts{s.Port,
                      ToIdent(s.BaudRate),
                      QString::number(s.CustomBaudRate),
                      QString::number(s.EchoQueryBeforeReply),
                      ToIdent(s.DataBits),
                      ToIdent(s.Parity),
                      ToIdent(s.StopBits),
                      ToIdent(s.FlowControl),
                      QString::number(s.DTREnabled),
                      QString::number(s.RTSEnabled),
                      QString::number(s.RTSHoldDelay),
                      ToIdent(s.TransmissionMode),
                      QString::number(s.SilentInterval),
                      ToIdent(s.ConnectionMode),
                      ToIdent(s.ThreadPriority),
                      QString::number(s.RefetchDelay),
                      QString::number(s.SendTimeout),
                      QString::number(s.ReceiveTimeout),
                      QString::number(s.MaxRetries),
                      QString::number(s.TurnaroundDelay),
                      QString::number(c.RequestTimer()),
                      QString::number(c.Active())};
    for (int k = 0; k < c.ClientCount(); ++k)
        parts << QString::number(c.Clients(k)->ServerAddress());
    for (int b = kFirstBed; b <= kLastBed; ++b)
        parts << QString::number(rig.Bed(b).Enabled);
    return parts.join(QLatin1Char('|'));
}

// A file that can't be opened gives the same empty result as an empty file. Both tests that
// compare bytes store a devices table first, so there is content to compare.
QByteArray FileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits in the event loop until the window system has made the window active. Without an active
// window there is no focus widget, and the HasFocus checks would fail. A failed wait returns from
// this helper, not from its caller; RUN_DIALOG sees the failure once the dialog has ended.
void Activate(QWidget* w) {
    w->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), w);
}

// A child that holds the focus counts as well, so a test can ask about a control made of several
// widgets as a whole.
bool HasFocus(QWidget* w) {
    QWidget* f = QApplication::focusWidget();
    return f && (f == w || w->isAncestorOf(f));
}

} // namespace

// Runs the real main form against a temporary Config.ini and two simulated serial lines. init
// prepares the environment and the message box handler, a test may call StoreDevices, and NewForm
// then builds the form, which reads the stored table at start-up; that order matters. RUN_DIALOG
// clicks the button and hands the modal dialog to a driver. Afterwards the tests compare the
// connection, the beds, the grid, the log or the file with the earlier state or with what was
// entered.
class TestConnectionDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pagesControlsAndDefaults();
    void okWithNothingStoredStoresDefaults();
    void fieldChecks_data();
    void fieldChecks();
    void requestTimerBoundKeepsOkWhole();
    void pageChangeRunsPageCheck();
    void enablingRules_data();
    void enablingRules();
    void connectionModeRules_data();
    void connectionModeRules();
    void rtuDefaults();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void reopenOnlyWhenNeeded_data();
    void reopenOnlyWhenNeeded();
    void bedsTickedAndUnticked();
    void addressesFromTable();
    void badAddressFailsBeforeAnything_data();
    void badAddressFailsBeforeAnything();
    void portThatCannotOpen();
    void keyboardOnly();

private:
    void NewForm();
    void StoreDevices(const TDevicesTable& table);
    // Clicks "Modbus Config"; the driver works the dialog inside its modal
    // run. A dialog the driver leaves open is cancelled.
    void RunDialog(const TDriver& drive);
    QStringList LogSince(int from) const;
    QStringList Boxes() const;

    // Two simulators with ports of their own, started once for the whole class, so that a test can
    // change the port to a second one that opens too.
    test::TMfcsim FSimA;
    test::TMfcsim FSimB;
    std::unique_ptr<test::TestEnv> FEnv;
    std::unique_ptr<TfrmBlendex> FForm;
    std::unique_ptr<ScopedMessageBoxHandler> FAnswer;
    // Filled by the handler for each box shown; emptied by init, at the end of NewForm and by
    // tests between two steps.
    QVector<TBox> FBoxes;
};

// A failed check inside the driver returns from the driver's lambda, not from the test, so the
// macro looks at the test's state and leaves the test slot itself. It fits functions that return
// void. The variable arguments are needed because a lambda's body may hold commas outside
// parentheses, which the preprocessor takes as separators.
#define RUN_DIALOG(...)                                                                            \
    do {                                                                                           \
        RunDialog(__VA_ARGS__);                                                                    \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (0)

// Runs once before the first test. If a simulator doesn't start, Qt Test skips the tests.
void TestConnectionDialog::initTestCase() {
    QVERIFY2(FSimA.Start(), qPrintable(FSimA.Error()));
    QVERIFY2(FSimB.Start(), qPrintable(FSimB.Error()));
    // The locale is fixed so that number formats don't depend on the machine the tests run on.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestConnectionDialog::init() {
    FEnv = std::make_unique<test::TestEnv>();
    FBoxes.clear();
    // The handler records a box and answers it at once with 1, so no box waits for an operator. It
    // is in place before NewForm builds the form and therefore catches boxes shown at start-up
    // too.
    FAnswer = std::make_unique<ScopedMessageBoxHandler>([this](const TMessageBoxRequest& r) {
        FBoxes.append({r.Type, r.Text});
        return 1;
    });
}

// Runs after a failed test as well. The form goes first, so that the handler and the temporary
// files are still there while it is being destroyed.
void TestConnectionDialog::cleanup() {
    FForm.reset();
    FAnswer.reset();
    FEnv.reset();
}

void TestConnectionDialog::NewForm() {
    TBlendexOptions options;
    options.ConfigPath = FEnv->ConfigPath();
    FForm = std::make_unique<TfrmBlendex>(options);
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    // The dialogs are activated over an active main window, as when the
    // operator clicks its button.
    QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
    // Boxes that start-up may have shown are dropped here, so that Boxes later lists what the
    // dialog caused.
    FBoxes.clear();
}

// Must be called before NewForm, because the form takes beds and addresses from this value at
// start-up. The ini object is a temporary and is gone at the end of the statement, before the form
// opens the same file.
void TestConnectionDialog::StoreDevices(const TDevicesTable& table) {
    TIniFile(FEnv->ConfigPath())
        .WriteString(QStringLiteral("Devices"), QStringLiteral("MFCs"), EncodeDevicesTable(table));
}

// click() doesn't return until the modal dialog is closed, so the driver is queued first: the
// timer of 0 ms fires inside the dialog's own event loop, where the dialog is the active modal
// widget. The references captured by the lambda are valid then, because this function is still
// waiting in click().
void TestConnectionDialog::RunDialog(const TDriver& drive) {
    bool ran = false;
    QTimer::singleShot(0, FForm.get(), [&] {
        auto* d = qobject_cast<TModbusConnectionEditForm*>(QApplication::activeModalWidget());
        // The checks run in an inner lambda because a failing QVERIFY2 returns from the function
        // it stands in. Here that is the inner lambda, so the step that closes the dialog still
        // runs.
        [&] {
            QVERIFY2(d, "no connection dialog is running");
            ran = true;
            drive(d);
        }();
        // Without this, a driver that stops early would leave the modal loop running and click()
        // would hang. A dialog that OK or Cancel has closed is no longer visible and is left
        // alone.
        if (d && d->isVisible())
            d->reject();
    });
    FForm->tbtnModbusConfig->click();
    // Fails when the button brought up no connection dialog, a case in which the driver wasn't
    // called and its checks prove nothing.
    QVERIFY(ran);
}

// from is the line count taken before the action, which is also the index of the first new line:
// with 7 lines in the log, mid(7) starts at the eighth.
QStringList TestConnectionDialog::LogSince(int from) const {
    return FForm->MbusLogMemo->Lines().mid(from);
}

QStringList TestConnectionDialog::Boxes() const {
    QStringList out;
    for (const TBox& b : FBoxes)
        out << b.Text;
    return out;
}

// ---------------------------------------------------------------- layout

void TestConnectionDialog::pagesControlsAndDefaults() {
    NewForm();
    const QString before = Snapshot(*FForm->ModbusConnection1, FForm->Model());
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        QCOMPARE(d->parentWidget(), FForm.get());
        QVERIFY(d->isModal());
        QCOMPARE(d->windowTitle(), QStringLiteral("Modbus Connection Options"));
        // Equal minimum and maximum sizes mean that the dialog can't be resized.
        QCOMPARE(d->minimumSize(), d->maximumSize());
        // Centred on the main window.
        QVERIFY((d->frameGeometry().center() - FForm->frameGeometry().center()).manhattanLength() <
                8);

        QTabWidget* pc = d->PageControl1;
        QCOMPARE(pc->count(), 3);
        QCOMPARE(pc->tabText(0), QStringLiteral("Serial Communication"));
        QCOMPARE(pc->tabText(1), QStringLiteral("Transaction Management"));
        QCOMPARE(pc->tabText(2), QStringLiteral("Device Addresses"));
        QCOMPARE(pc->currentWidget(), d->SerialCommTabSheet);
        QCOMPARE(pc->widget(1), d->TransactionMgmtTabSheet);
        QCOMPARE(pc->widget(2), d->TabSheet1);

        // The & marks the letter for Alt, but on a label it moves the focus just when the label
        // has a buddy, so both are checked. keyboardOnly presses some of these letters.
        const std::pair<QLabel*, const char*> labels[] = {
            {d->PortLabel, "Serial &Port:"},
            {d->BaudRateLabel, "&Baud Rate [bps]:"},
            {d->RTSHoldDelayLabel, "RTS &Hold Delay [ms]:"},
            {d->RequestTimerLabel, "Request Timer &Frequency [ms]:"},
            {d->SilentIntervalLabel, "Silent &Interval [character times]:"},
            {d->RefetchDelayLabel, "&Refetch Delay [ms]:"},
            {d->SendTimeoutLabel, "&Send Timeout [ms]:"},
            {d->ReceiveTimeoutLabel, "R&eceive Timeout [ms]:"},
            {d->MaxRetriesLabel, "&Maximum Retries:"},
            {d->TurnaroundDelayLabel, "T&urnaround Delay [ms]:"},
            {d->BedMfcsLabel, "Bed MFCs"},
        };
        for (const auto& [label, caption] : labels) {
            QCOMPARE(label->text(), QString::fromLatin1(caption));
            QVERIFY2(label->buddy(), caption);
        }
        // The first text is the title and the rest are the buttons in order, so button i is
        // captions.at(i + 1) and the count is one less than the list. The order also carries
        // meaning, because tests use enum values as button indexes: psEven stands for "Even" at
        // index 2.
        const std::pair<QGroupBox*, QStringList> groups[] = {
            {d->DataBitsRadioGroup, {"&Data Bits:", "7 bits", "8 bits"}},
            {d->ParitySchemeRadioGroup, {"P&arity:", "None", "Odd", "Even"}},
            {d->StopBitsRadioGroup, {"&Stop Bits:", "1 bit", "2 bits"}},
            {d->FlowControlRadioGroup,
             {"&Flow Control:", "None", "RTS Toggle", "RTS/CTS", "DTR/DSR"}},
            {d->ConnectionModeRadioGroup, {"&Connection Mode:", "Client", "Server", "Monitor"}},
            {d->ThreadPriorityRadioGroup,
             {"&Thread Priority:", "Idle", "Lowest", "Lower", "Normal", "Higher", "Highest",
              "Time Critical"}},
        };
        for (const auto& [box, captions] : groups) {
            auto* group = static_cast<TRadioGroup*>(box);
            QCOMPARE(group->title(), captions.first());
            QCOMPARE(group->Count(), captions.size() - 1);
            for (int i = 0; i < group->Count(); ++i)
                QCOMPARE(static_cast<QRadioButton*>(group->Item(i))->text(), captions.at(i + 1));
        }
        QCOMPARE(d->EnabledLinesGroupBox->title(), QStringLiteral("Enabled &Lines:"));
        QCOMPARE(d->DTREnabledCheckBox->text(), QStringLiteral("DTR"));
        QCOMPARE(d->RTSEnabledCheckBox->text(), QStringLiteral("RTS"));
        QCOMPARE(d->EchoCheckBox->text(), QStringLiteral("Echo Query Before Reply"));
        QCOMPARE(d->RTUDefaultsButton->text(), QStringLiteral("Set &RTU Defaults"));
        QCOMPARE(d->OKButton->text(), QStringLiteral("OK"));
        QVERIFY(d->OKButton->isDefault());
        QCOMPARE(d->CancelButton->text(), QStringLiteral("Cancel"));

        // The port list: the ports present, sorted, and editable text.
        QVERIFY(d->PortComboBox->isEditable());
        QVERIFY(!d->PortComboBox->completer());
        // Which ports exist depends on the machine, so the expected list is asked for here instead
        // of being written out.
        QStringList ports = TModbusConnection::SerialPorts();
        ports.sort();
        QStringList items;
        for (int i = 0; i < d->PortComboBox->count(); ++i)
            items << d->PortComboBox->itemText(i);
        QCOMPARE(items, ports);
        // The position in this list is the value of the baud rate enum: other tests pass br19200
        // or brCustom as the index. A rate added to one must be added at the same place in the
        // other.
        QCOMPARE(d->BaudRateComboBox->count(), 16);
        QCOMPARE(d->BaudRateComboBox->itemText(0), QStringLiteral("110"));
        QCOMPARE(d->BaudRateComboBox->itemText(15), QStringLiteral("Custom"));

        // Filled from the connection as loaded without a Config.ini.
        QCOMPARE(d->PortComboBox->currentText(), QStringLiteral("COM1"));
        QCOMPARE(d->BaudRateComboBox->currentText(), QStringLiteral("9600"));
        // isVisibleTo asks whether the field would show if the dialog did, so it sees the field's
        // own hidden state. The custom rate appears when "Custom" is chosen.
        QVERIFY(!d->CustomBaudRateEdit->isVisibleTo(d));
        QCOMPARE(d->SilentIntervalEdit->text(), QStringLiteral("4"));
        QCOMPARE(d->edtRequestTimer->text(), QStringLiteral("500"));
        QCOMPARE(d->RTSHoldDelayEdit->text(), QStringLiteral("0"));
        QCOMPARE(d->RefetchDelayEdit->text(), QStringLiteral("0"));
        QCOMPARE(d->SendTimeoutEdit->text(), QStringLiteral("1000"));
        QCOMPARE(d->ReceiveTimeoutEdit->text(), QStringLiteral("1000"));
        QCOMPARE(d->MaxRetriesEdit->text(), QStringLiteral("1"));
        QCOMPARE(d->TurnaroundDelayEdit->text(), QStringLiteral("100"));
        QCOMPARE(d->DataBitsRadioGroup->ItemIndex(), 1);
        QCOMPARE(d->ParitySchemeRadioGroup->ItemIndex(), 2);
        QCOMPARE(d->StopBitsRadioGroup->ItemIndex(), 0);
        QCOMPARE(d->FlowControlRadioGroup->ItemIndex(), 0);
        QCOMPARE(d->ConnectionModeRadioGroup->ItemIndex(), 0);
        QCOMPARE(d->ThreadPriorityRadioGroup->ItemIndex(), 3);
        QVERIFY(!d->ConnectionModeRadioGroup->isEnabled());
        QVERIFY(d->DTREnabledCheckBox->isChecked() && d->RTSEnabledCheckBox->isChecked());
        QVERIFY(!d->EchoCheckBox->isChecked());

        // Nothing stored: every bed ticked, addresses 101..112 and 201..212.
        TAdvStringGrid* g = d->AdvStringGrid1;
        // Row 0 holds the headings, so row b is bed b. Column 0 has the check box, column 1 the
        // bed number, and columns 2 and 3 the two addresses.
        QCOMPARE(g->ColCount(), 4);
        QCOMPARE(g->RowCount(), 13);
        QCOMPARE(g->FixedRows(), 1);
        QCOMPARE(g->FixedCols(), 2);
        QCOMPARE(g->Cells(0, 0), QString());
        QCOMPARE(g->Cells(1, 0), QStringLiteral("Bed"));
        QCOMPARE(g->Cells(2, 0), QStringLiteral("Dilution MFC Adrs"));
        QCOMPARE(g->Cells(3, 0), QStringLiteral("Flow MFC Adrs"));
        QVERIFY(!g->HasCheckBox(0, 0));
        for (int b = 1; b <= 12; ++b) {
            QVERIFY(g->HasCheckBox(0, b));
            QVERIFY(g->GetCheckBoxState(0, b));
            QCOMPARE(g->Cells(1, b), QString::number(b));
            QCOMPARE(g->Cells(2, b), QString::number(100 + b));
            QCOMPARE(g->Cells(3, b), QString::number(200 + b));
        }
        // Addresses are edited with a spin box that takes 1..255 or nothing;
        // nothing else is edited.
        for (int col = 0; col < 4; ++col) {
            TEditorType t = edNormal;
            // t starts with a value that neither expected answer uses, so a callback that leaves
            // it alone fails the check.
            g->OnGetEditorType(col, 1, t);
            QCOMPARE(t, col >= 2 ? edSpinEdit : edNone);
        }
        g->FocusCell(2, 4);
        g->ShowInplaceEdit();
        auto* spin = qobject_cast<QSpinBox*>(g->CurrentEditor());
        QVERIFY(spin);
        QCOMPARE(spin->maximum(), 255);
        QCOMPARE(spin->value(), 104);
        // An empty editor is allowed because a cell may be left without an address, while 0 isn't:
        // typing takes 1 to 255, although a 0 already stored is read, as addressesFromTable shows.
        const QList<std::pair<QString, bool>> texts = {{"", true},    {"1", true},  {"255", true},
                                                       {"104", true}, {"0", false}, {"256", false},
                                                       {"-1", false}, {"x", false}};
        auto* line = spin->findChild<QLineEdit*>();
        QVERIFY(line);
        for (const auto& [text, takes] : texts) {
            // setText puts the text in without the editor's filter for typed keys, so that "256"
            // or "x" gets there at all and can be judged.
            line->setText(text);
            QVERIFY2(spin->hasAcceptableInput() == takes, qPrintable(text));
        }
        line->setText(QStringLiteral("104"));
        QTest::keyClick(spin, Qt::Key_Escape);
        QVERIFY(!g->EditorOpen());
        QVERIFY(d->isVisible());
        d->CancelButton->click();
    });
    QCOMPARE(Snapshot(*FForm->ModbusConnection1, FForm->Model()), before);
    QVERIFY(!QFile::exists(FEnv->ConfigPath()));
}

void TestConnectionDialog::okWithNothingStoredStoresDefaults() {
    NewForm();
    // OK opens the line, so the port must be one that opens; the default COM1 is replaced before
    // the dialog reads it.
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    // With nothing stored the 24 clients, two for each of 12 beds, start with address 0. The
    // addresses found after OK therefore come from the dialog's table.
    for (int k = 0; k < 24; ++k)
        QCOMPARE(int(FForm->ModbusConnection1->Clients(k)->ServerAddress()), 0);
    const int from = FForm->MbusLogMemo->LineCount();
    RUN_DIALOG([](TModbusConnectionEditForm* d) { d->OKButton->click(); });
    QCOMPARE(Boxes(), QStringList());
    for (int b = 1; b <= 12; ++b) {
        QVERIFY(FForm->Model().Bed(b).Enabled);
        // The arrays count from 0 and the beds from 1: bed 12 is element 11, with the addresses
        // 112 and 212.
        QCOMPARE(int(FForm->mbcDBed[b - 1]->ServerAddress()), 100 + b);
        QCOMPARE(int(FForm->mbcFBed[b - 1]->ServerAddress()), 200 + b);
        QVERIFY(FForm->sgMfcBeds->HasProgress(4, b) && FForm->sgMfcBeds->HasProgress(7, b));
    }
    const TIniFile ini(FEnv->ConfigPath());
    const TDevicesTable stored = DecodeDevicesTable(ini.ReadString("Devices", "MFCs", {}));
    QCOMPARE(stored.Cells, DefaultDevicesTable().Cells);
    QCOMPARE(ini.ReadString("ModbusConnection", "Port", {}), FSimA.Link());
    QCOMPARE(ini.ReadString("ModbusConnection", "RequestTimer", {}), QStringLiteral("500"));
    // Closed before: opened now, with the state line last.
    QVERIFY(FForm->ModbusConnection1->Active());
    // The blank line ends the report of the open. The state line comes after it and is also
    // written when the dialog ends with Cancel, as cancelChangesNothing shows.
    QCOMPARE(
        LogSince(from),
        (QStringList{QStringLiteral("Opening Modbus connection on %1...").arg(FSimA.Link()),
                     QStringLiteral("Modbus connection has been successfully opened."), QString(),
                     QStringLiteral("Modbus connection: Opened [%1]").arg(FSimA.Link())}));
}

// ---------------------------------------------------------------- checks

void TestConnectionDialog::fieldChecks_data() {
    // An empty message means that OK accepts the text. page is the tab that holds the field, where
    // a refused OK must lead, and custom tells the test to choose the "Custom" baud rate first.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("page");
    // Each bound is what the setting behind the field can hold: unsigned
    // 32 bits, at least one try.
    const QString uint32 = QStringLiteral("Value must be between 0 and 4294967295");
    QTest::newRow("send timeout abc")
        << "SendTimeoutEdit"
        << "abc" << false << "'abc' is not a valid integer value" << 1;
    QTest::newRow("send timeout empty") << "SendTimeoutEdit"
                                        << "" << false << "'' is not a valid integer value" << 1;
    // 4294967296 is 2 to the power of 32, one more than the setting holds. It is a readable
    // number, so the message names the range.
    QTest::newRow("send timeout beyond 32 bits") << "SendTimeoutEdit"
                                                 << "4294967296" << false << uint32 << 1;
    QTest::newRow("retries 0") << "MaxRetriesEdit"
                               << "0" << false << "Value must be between 1 and 4294967295" << 1;
    QTest::newRow("retries beyond 32 bits")
        << "MaxRetriesEdit"
        << "4294967296" << false << "Value must be between 1 and 4294967295" << 1;
    QTest::newRow("silent interval -1") << "SilentIntervalEdit"
                                        << "-1" << false << uint32 << 0;
    QTest::newRow("rts hold beyond 32 bits") << "RTSHoldDelayEdit"
                                             << "4294967296" << false << uint32 << 0;
    QTest::newRow("refetch negative") << "RefetchDelayEdit"
                                      << "-1" << false << uint32 << 1;
    QTest::newRow("turnaround text") << "TurnaroundDelayEdit"
                                     << "1e3" << false << "'1e3' is not a valid integer value" << 1;
    // This number doesn't fit 64 bits either, so it can't be read as an integer and gets the
    // message for text, not the one about the range.
    QTest::newRow("receive beyond 64 bits")
        << "ReceiveTimeoutEdit"
        << "99999999999999999999" << false << "'99999999999999999999' is not a valid integer value"
        << 1;
    QTest::newRow("custom baud beyond 32 bits") << "CustomBaudRateEdit"
                                                << "4294967296" << true << uint32 << 0;
    QTest::newRow("custom baud text")
        << "CustomBaudRateEdit"
        << "fast" << true << "'fast' is not a valid integer value" << 0;
    // The hidden custom rate is not looked at unless "Custom" is chosen.
    QTest::newRow("hidden custom baud ignored") << "CustomBaudRateEdit"
                                                << "fast" << false << "" << 0;
    // Taken whole, up to the top of the range; shown again by the next run.
    QTest::newRow("custom baud applied") << "CustomBaudRateEdit"
                                         << "250000" << true << "" << 0;
    QTest::newRow("custom baud 0 taken") << "CustomBaudRateEdit"
                                         << "0" << true << "" << 0;
    QTest::newRow("custom baud 4294967295") << "CustomBaudRateEdit"
                                            << "4294967295" << true << "" << 0;
    QTest::newRow("retries 1001") << "MaxRetriesEdit"
                                  << "1001" << false << "" << 1;
    QTest::newRow("retries 4294967295") << "MaxRetriesEdit"
                                        << "4294967295" << false << "" << 1;
    QTest::newRow("silent interval 10001") << "SilentIntervalEdit"
                                           << "10001" << false << "" << 0;
    QTest::newRow("silent interval 4294967295") << "SilentIntervalEdit"
                                                << "4294967295" << false << "" << 0;
    QTest::newRow("rts hold 4294967295") << "RTSHoldDelayEdit"
                                         << "4294967295" << false << "" << 0;
    QTest::newRow("send timeout 4294967295") << "SendTimeoutEdit"
                                             << "4294967295" << false << "" << 1;
    // One past the largest signed 32-bit number. It must arrive as an unsigned value and not turn
    // negative.
    QTest::newRow("receive timeout 2147483648") << "ReceiveTimeoutEdit"
                                                << "2147483648" << false << "" << 1;
    QTest::newRow("refetch 4294967295") << "RefetchDelayEdit"
                                        << "4294967295" << false << "" << 1;
    QTest::newRow("turnaround 4294967295") << "TurnaroundDelayEdit"
                                           << "4294967295" << false << "" << 1;
}

void TestConnectionDialog::fieldChecks() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, custom);
    QFETCH(QString, message);
    QFETCH(int, page);
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    const QString before = Snapshot(*FForm->ModbusConnection1, FForm->Model());
    bool closedByOk = false;
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        // The custom field is hidden until "Custom" is chosen, and the hold delay is disabled
        // unless RTS Toggle is. A hidden or disabled field couldn't take the focus that is checked
        // below.
        if (custom)
            d->BaudRateComboBox->setCurrentIndex(brCustom);
        if (field == QLatin1String("RTSHoldDelayEdit"))
            d->FlowControlRadioGroup->SetItemIndex(fcRtsToggle);
        QCOMPARE(d->CustomBaudRateEdit->isVisibleTo(d), custom);
        auto* edit = d->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        edit->setText(text);
        // A second, valid change rides along. When the text is refused it must not arrive either,
        // and when the text is accepted it must, which shows that OK takes the dialog's values as
        // a whole.
        d->ThreadPriorityRadioGroup->SetItemIndex(tpHighest);
        d->OKButton->click();
        if (message.isEmpty()) {
            QCOMPARE(Boxes(), QStringList());
            // The result is carried out in a variable because this branch leaves just the driver.
            // Were the dialog still open, RunDialog would cancel it and the test couldn't tell
            // afterwards.
            closedByOk = !d->isVisible();
            return;
        }
        QCOMPARE(Boxes(), QStringList{message});
        QCOMPARE(FBoxes.first().Type, TMsgDlgType::mtError);
        QVERIFY(d->isVisible());
        // The field is shown and focused, whichever page OK was pressed on.
        QCOMPARE(d->PageControl1->currentIndex(), page);
        QVERIFY(HasFocus(edit));
        d->CancelButton->click();
    });
    if (message.isEmpty()) {
        QVERIFY(closedByOk);
        const TModbusConnection* c = FForm->ModbusConnection1;
        QCOMPARE(c->ThreadPriority(), tpHighest);
        QCOMPARE(c->BaudRate(), custom ? brCustom : br9600);
        // qint64 holds the whole unsigned 32-bit range, so 4294967295 is compared as that number
        // and not as -1.
        const QMap<QString, qint64> settings{{"CustomBaudRateEdit", c->CustomBaudRate()},
                                             {"MaxRetriesEdit", c->MaxRetries()},
                                             {"SilentIntervalEdit", c->SilentInterval()},
                                             {"RTSHoldDelayEdit", c->RTSHoldDelay()},
                                             {"SendTimeoutEdit", c->SendTimeout()},
                                             {"ReceiveTimeoutEdit", c->ReceiveTimeout()},
                                             {"RefetchDelayEdit", c->RefetchDelay()},
                                             {"TurnaroundDelayEdit", c->TurnaroundDelay()}};
        // With "fast" in the hidden field, the custom rate keeps its old 9600; otherwise the
        // number must come back digit for digit.
        QCOMPARE(QString::number(settings.value(field)),
                 custom || field != "CustomBaudRateEdit" ? text : "9600");
        RUN_DIALOG([&](TModbusConnectionEditForm* d) {
            QCOMPARE(d->findChild<QLineEdit*>(field)->text(),
                     QString::number(settings.value(field)));
        });
    } else {
        QCOMPARE(Snapshot(*FForm->ModbusConnection1, FForm->Model()), before);
    }
}

void TestConnectionDialog::requestTimerBoundKeepsOkWhole() {
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    const QString before = Snapshot(*FForm->ModbusConnection1, FForm->Model());
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        // This timer has a signed 32-bit range, unlike the number fields in fieldChecks:
        // 2147483648 is one more than its largest value. The other changes made here are valid, so
        // the snapshot below shows whether a part of them was applied before the refusal.
        Activate(d);
        // Changes before and after the request timer in the apply order.
        d->edtRequestTimer->setText(QStringLiteral("2147483648"));
        d->ThreadPriorityRadioGroup->SetItemIndex(tpLowest);
        d->SendTimeoutEdit->setText(QStringLiteral("2500"));
        d->AdvStringGrid1->SetCheckBoxState(0, 2, false);
        d->OKButton->click();
        QCOMPARE(Boxes(), QStringList{"Value must be between 1 and 2147483647"});
        QVERIFY(d->isVisible());
        QVERIFY(HasFocus(d->edtRequestTimer));
        d->CancelButton->click();
    });
    QCOMPARE(Snapshot(*FForm->ModbusConnection1, FForm->Model()), before);
    QVERIFY(!QFile::exists(FEnv->ConfigPath()));

    // The largest value the setting holds goes through whole.
    FBoxes.clear();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        d->edtRequestTimer->setText(QStringLiteral("2147483647"));
        d->ThreadPriorityRadioGroup->SetItemIndex(tpLowest);
        d->SendTimeoutEdit->setText(QStringLiteral("2500"));
        d->AdvStringGrid1->SetCheckBoxState(0, 2, false);
        d->OKButton->click();
    });
    QCOMPARE(Boxes(), QStringList());
    const TModbusConnection* c = FForm->ModbusConnection1;
    QCOMPARE(c->RequestTimer(), 2147483647);
    QCOMPARE(c->ThreadPriority(), tpLowest);
    QCOMPARE(c->SendTimeout(), 2500u);
    QVERIFY(!FForm->Model().Bed(2).Enabled && FForm->Model().Bed(3).Enabled);
    QCOMPARE(TIniFile(FEnv->ConfigPath()).ReadString("ModbusConnection", "RequestTimer", {}),
             QStringLiteral("2147483647"));
}

void TestConnectionDialog::pageChangeRunsPageCheck() {
    NewForm();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        QTabWidget* pc = d->PageControl1;
        QVERIFY(d->RTUDefaultsButton->isEnabled());
        // Leaving the serial page checks it.
        d->SilentIntervalEdit->setText(QStringLiteral("x"));
        // Jumping over a page makes no difference: the serial page is checked since it is the one
        // being left, and a bad field brings the page back and gets the focus.
        pc->setCurrentIndex(2);
        QCOMPARE(Boxes(), QStringList{"'x' is not a valid integer value"});
        QCOMPARE(pc->currentIndex(), 0);
        QVERIFY(HasFocus(d->SilentIntervalEdit));
        // The button is enabled on the serial page alone, the page whose fields it sets. A refused
        // page change must not leave it disabled.
        QVERIFY(d->RTUDefaultsButton->isEnabled());
        d->SilentIntervalEdit->setText(QStringLiteral("10"));
        pc->setCurrentIndex(1);
        QCOMPARE(pc->currentIndex(), 1);
        QVERIFY(!d->RTUDefaultsButton->isEnabled());
        // Leaving the transaction page checks it, with the keyboard too.
        FBoxes.clear();
        d->ReceiveTimeoutEdit->setText(QStringLiteral("-5"));
        QTest::keyClick(d->ReceiveTimeoutEdit, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(Boxes(), QStringList{"Value must be between 0 and 4294967295"});
        QCOMPARE(pc->currentIndex(), 1);
        QVERIFY(HasFocus(d->ReceiveTimeoutEdit));
        d->ReceiveTimeoutEdit->setText(QStringLiteral("5"));
        QTest::keyClick(d->ReceiveTimeoutEdit, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(pc->currentIndex(), 2);
        QVERIFY(!d->RTUDefaultsButton->isEnabled());
        // Leaving the device page checks the transaction page.
        d->SendTimeoutEdit->setText(QStringLiteral("slow"));
        FBoxes.clear();
        pc->setCurrentIndex(0);
        QCOMPARE(Boxes(), QStringList{"'slow' is not a valid integer value"});
        // Here the dialog stays on the device page, although the bad field is on the transaction
        // page. OK behaves differently and moves to the field's page, as fieldChecks shows.
        QCOMPARE(pc->currentIndex(), 2);
        d->SendTimeoutEdit->setText(QStringLiteral("50"));
        pc->setCurrentIndex(0);
        QCOMPARE(pc->currentIndex(), 0);
        QVERIFY(d->RTUDefaultsButton->isEnabled());
        d->CancelButton->click();
    });
}

// ---------------------------------------------------------------- rules

void TestConnectionDialog::enablingRules_data() {
    // A handshake that drives a line takes away the check box for it: RTS for RTS Toggle and
    // RTS/CTS, DTR for DTR/DSR. The hold delay is open for RTS Toggle alone.
    QTest::addColumn<int>("flow");
    QTest::addColumn<bool>("holdDelay");
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("rts");
    QTest::newRow("none") << int(fcNone) << false << true << true;
    QTest::newRow("rts toggle") << int(fcRtsToggle) << true << true << false;
    QTest::newRow("rts/cts") << int(fcRtsCts) << false << true << false;
    QTest::newRow("dtr/dsr") << int(fcDtrDsr) << false << false << true;
}

void TestConnectionDialog::enablingRules() {
    QFETCH(int, flow);
    QFETCH(bool, holdDelay);
    QFETCH(bool, dtr);
    QFETCH(bool, rts);
    NewForm();
    // Shared by both runs below, so the state when the dialog opens and the state after a click
    // must be the same.
    auto check = [&](TModbusConnectionEditForm* d) {
        QCOMPARE(d->RTSHoldDelayLabel->isEnabled(), holdDelay);
        QCOMPARE(d->RTSHoldDelayEdit->isEnabled(), holdDelay);
        QCOMPARE(d->DTREnabledCheckBox->isEnabled(), dtr);
        QCOMPARE(d->RTSEnabledCheckBox->isEnabled(), rts);
        // A disabled hold delay is drawn in the button colour. Both colours are taken from the
        // application's palette, so the check doesn't depend on the theme.
        const QPalette app = QApplication::palette(d->RTSHoldDelayEdit);
        QCOMPARE(d->RTSHoldDelayEdit->palette().color(QPalette::Base),
                 app.color(QPalette::Active, holdDelay ? QPalette::Base : QPalette::Button));
    };
    // From the connection when the dialog is shown...
    FForm->ModbusConnection1->SetFlowControl(static_cast<TFlowControl>(flow));
    RUN_DIALOG([&](TModbusConnectionEditForm* d) { check(d); });
    // ...and on every change of the group.
    FForm->ModbusConnection1->SetFlowControl(flow == fcNone ? fcRtsToggle : fcNone);
    // The dialog starts from a different choice, RTS Toggle for None and None for the others,
    // because a click on a button that is already checked changes nothing.
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        static_cast<QRadioButton*>(d->FlowControlRadioGroup->Item(flow))->click();
        check(d);
    });
}

void TestConnectionDialog::connectionModeRules_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("client") << int(cmClient);
    QTest::newRow("server") << int(cmServer);
    QTest::newRow("monitor") << int(cmMonitor);
}

void TestConnectionDialog::connectionModeRules() {
    QFETCH(int, mode);
    NewForm();
    FForm->ModbusConnection1->SetConnectionMode(static_cast<TConnectionMode>(mode));
    const bool client = mode == cmClient;
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        QCOMPARE(d->ConnectionModeRadioGroup->ItemIndex(), mode);
        QVERIFY(!d->ConnectionModeRadioGroup->isEnabled());
        // These eight are open to a client alone, the side that sends queries, waits for replies
        // and tries again. The casts give the list one common type.
        for (QWidget* w : {(QWidget*)d->RefetchDelayLabel, (QWidget*)d->RefetchDelayEdit,
                           (QWidget*)d->ReceiveTimeoutLabel, (QWidget*)d->ReceiveTimeoutEdit,
                           (QWidget*)d->MaxRetriesLabel, (QWidget*)d->MaxRetriesEdit,
                           (QWidget*)d->TurnaroundDelayLabel, (QWidget*)d->TurnaroundDelayEdit})
            QCOMPARE(w->isEnabled(), client);
        QCOMPARE(d->SendTimeoutEdit->isEnabled(), mode != cmMonitor);
        QCOMPARE(d->SendTimeoutLabel->isEnabled(), mode != cmMonitor);
        // Fields of the other modes are not checked; the echo box follows the
        // mode once the serial page was checked.
        d->MaxRetriesEdit->setText(QStringLiteral("0"));
        // Both texts would be refused in client mode. A single box about 'x' means that the
        // refetch delay is checked before the retries and that the check stops at the first bad
        // field.
        d->RefetchDelayEdit->setText(QStringLiteral("x"));
        // The first change leaves the serial page and the second the transaction page, so the page
        // checks run in this order. In client mode the second change is refused and page 1 stays.
        d->PageControl1->setCurrentIndex(1);
        d->PageControl1->setCurrentIndex(2);
        QCOMPARE(d->EchoCheckBox->isEnabled(), client);
        QCOMPARE(d->PageControl1->currentIndex(), client ? 1 : 2);
        QCOMPARE(Boxes(), client ? QStringList{"'x' is not a valid integer value"} : QStringList());
        d->CancelButton->click();
    });
}

void TestConnectionDialog::rtuDefaults() {
    NewForm();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        // The five values the button sets are first moved away from their defaults, so the checks
        // after the click need the click to pass. The settings changed after them are ones the
        // button must leave alone.
        d->DataBitsRadioGroup->SetItemIndex(db7);
        d->ParitySchemeRadioGroup->SetItemIndex(psNone);
        d->StopBitsRadioGroup->SetItemIndex(sb2);
        d->SilentIntervalEdit->setText(QStringLiteral("9"));
        d->edtRequestTimer->setText(QStringLiteral("100"));
        d->FlowControlRadioGroup->SetItemIndex(fcRtsToggle);
        d->DTREnabledCheckBox->setChecked(false);
        d->PortComboBox->setEditText(QStringLiteral("/dev/ttyUSB3"));
        d->BaudRateComboBox->setCurrentIndex(br19200);
        d->RTUDefaultsButton->click();
        QCOMPARE(d->DataBitsRadioGroup->ItemIndex(), int(db8));
        QCOMPARE(d->ParitySchemeRadioGroup->ItemIndex(), int(psEven));
        QCOMPARE(d->StopBitsRadioGroup->ItemIndex(), int(sb1));
        QCOMPARE(d->SilentIntervalEdit->text(), QStringLiteral("4"));
        QCOMPARE(d->edtRequestTimer->text(), QStringLiteral("500"));
        // Port, baud rate, flow control and lines stay.
        QCOMPARE(d->FlowControlRadioGroup->ItemIndex(), int(fcRtsToggle));
        QVERIFY(!d->DTREnabledCheckBox->isChecked());
        QCOMPARE(d->PortComboBox->currentText(), QStringLiteral("/dev/ttyUSB3"));
        QCOMPARE(d->BaudRateComboBox->currentIndex(), int(br19200));
        d->CancelButton->click();
    });
}

// ---------------------------------------------------------------- apply

void TestConnectionDialog::cancelChangesNothing_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("how");
    QTest::newRow("closed, Cancel") << false << "button";
    QTest::newRow("open, Cancel") << true << "button";
    QTest::newRow("open, Esc") << true << "escape";
    QTest::newRow("closed, window closed") << false << "close";
}

void TestConnectionDialog::cancelChangesNothing() {
    QFETCH(bool, open);
    QFETCH(QString, how);
    // Bed 6 is stored as out of use, so the state before differs from the defaults and a Cancel
    // that applied the defaults would be noticed.
    TDevicesTable stored = DefaultDevicesTable();
    stored.SetCell(0, 6, QStringLiteral("N"));
    StoreDevices(stored);
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    if (open)
        FForm->ModbusConnection1->Open();
    // Taken after the line was opened, so the log lines and the state from opening aren't counted
    // as an effect of the dialog.
    const QString before = Snapshot(*FForm->ModbusConnection1, FForm->Model());
    const QByteArray file = FileBytes(FEnv->ConfigPath());
    const int from = FForm->MbusLogMemo->LineCount();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        // A change in every kind of control.
        d->PortComboBox->setEditText(FSimB.Link());
        d->BaudRateComboBox->setCurrentIndex(br57600);
        d->ParitySchemeRadioGroup->SetItemIndex(psOdd);
        d->FlowControlRadioGroup->SetItemIndex(fcRtsCts);
        d->EchoCheckBox->setChecked(true);
        d->edtRequestTimer->setText(QStringLiteral("900"));
        d->ThreadPriorityRadioGroup->SetItemIndex(tpIdle);
        d->MaxRetriesEdit->setText(QStringLiteral("5"));
        d->AdvStringGrid1->SetCheckBoxState(0, 1, false);
        d->AdvStringGrid1->SetCells(2, 1, QStringLiteral("7"));
        if (how == QLatin1String("button"))
            d->CancelButton->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(d->edtRequestTimer, Qt::Key_Escape);
        else
            d->close();
        // Checked inside the driver, because RunDialog would otherwise cancel an open dialog and
        // hide that the button or key did nothing.
        QVERIFY(!d->isVisible());
    });
    QCOMPARE(Snapshot(*FForm->ModbusConnection1, FForm->Model()), before);
    QCOMPARE(FileBytes(FEnv->ConfigPath()), file);
    QCOMPARE(Boxes(), QStringList());
    // A cancelled dialog still writes one line with the connection's state. No "Closing" or
    // "Opening" line may come before it, which also shows that an open line wasn't closed in
    // between.
    QCOMPARE(LogSince(from),
             QStringList{open ? QStringLiteral("Modbus connection: Opened [%1]").arg(FSimA.Link())
                              : QStringLiteral("Modbus connection: Closed")});
}

void TestConnectionDialog::reopenOnlyWhenNeeded_data() {
    // Speed, parity, silent interval and timeouts are taken over while the line stays open. The
    // port, the flow control and the DTR and RTS settings take a close and a new open.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reopen");
    QTest::newRow("baud rate") << "baud" << false;
    QTest::newRow("parity") << "parity" << false;
    QTest::newRow("silent interval and timeouts") << "numbers" << false;
    QTest::newRow("port") << "port" << true;
    QTest::newRow("flow control") << "flow" << true;
    QTest::newRow("DTR") << "dtr" << true;
    QTest::newRow("RTS") << "rts" << true;
}

void TestConnectionDialog::reopenOnlyWhenNeeded() {
    QFETCH(QString, change);
    QFETCH(bool, reopen);
    NewForm();
    TModbusConnection* c = FForm->ModbusConnection1;
    c->SetPort(FSimA.Link());
    c->Open();
    QVERIFY(c->Active());
    bool activeWhileOpen = false;
    const int from = FForm->MbusLogMemo->LineCount();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        if (change == QLatin1String("baud"))
            d->BaudRateComboBox->setCurrentIndex(br19200);
        else if (change == QLatin1String("parity"))
            d->ParitySchemeRadioGroup->SetItemIndex(psOdd);
        else if (change == QLatin1String("numbers")) {
            d->SilentIntervalEdit->setText(QStringLiteral("8"));
            d->ReceiveTimeoutEdit->setText(QStringLiteral("300"));
        } else if (change == QLatin1String("port"))
            d->PortComboBox->setEditText(FSimB.Link());
        else if (change == QLatin1String("flow"))
            d->FlowControlRadioGroup->SetItemIndex(fcRtsCts);
        else if (change == QLatin1String("dtr"))
            d->DTREnabledCheckBox->setChecked(false);
        else if (change == QLatin1String("rts"))
            d->RTSEnabledCheckBox->setChecked(false);
        // Read before OK is pressed: the line must keep running while the operator works in the
        // dialog.
        activeWhileOpen = c->Active();
        d->OKButton->click();
    });
    QVERIFY(activeWhileOpen);
    QCOMPARE(Boxes(), QStringList());
    QVERIFY(c->Active());
    // After a port change the new name appears in the opening line and in the state line. Active
    // is true with and without a reopen, so these log lines are the proof of whether it happened.
    const QString port = change == QLatin1String("port") ? FSimB.Link() : FSimA.Link();
    QStringList expected;
    if (reopen)
        expected << QStringLiteral("Closing Modbus connection...")
                 << QStringLiteral("Modbus Connection has been closed.") << QString()
                 << QStringLiteral("Opening Modbus connection on %1...").arg(port)
                 << QStringLiteral("Modbus connection has been successfully opened.") << QString();
    expected << QStringLiteral("Modbus connection: Opened [%1]").arg(port);
    QCOMPARE(LogSince(from), expected);
    // The new settings are in the connection either way.
    QCOMPARE(c->Port(), port);
    if (change == QLatin1String("baud"))
        QCOMPARE(c->BaudRate(), br19200);
    if (change == QLatin1String("parity"))
        QCOMPARE(c->Parity(), psOdd);
    if (change == QLatin1String("numbers"))
        QVERIFY(c->SilentInterval() == 8 && c->ReceiveTimeout() == 300);
    if (change == QLatin1String("flow"))
        QCOMPARE(c->FlowControl(), fcRtsCts);
    if (change == QLatin1String("dtr"))
        QVERIFY(!c->DTREnabled());
    if (change == QLatin1String("rts"))
        QVERIFY(!c->RTSEnabled());
}

void TestConnectionDialog::bedsTickedAndUnticked() {
    // Stored first so that start-up enables the 12 beds. The refresh then draws their bars, which
    // is the state the unticking is measured against.
    StoreDevices(DefaultDevicesTable());
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    FForm->Model().RefreshBedGrid();
    for (int b = 1; b <= 12; ++b)
        QVERIFY(FForm->Model().Bed(b).Enabled && FForm->sgMfcBeds->HasProgress(4, b));
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        d->PageControl1->setCurrentIndex(2);
        // The model index takes the row first, while the grid's own calls take the column first:
        // index(3, 0) and GetCheckBoxState(0, 3) are the same cell.
        TAdvStringGrid* g = d->AdvStringGrid1;
        // Bed 3 by a click on its box, bed 5 with Space on its row.
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {},
                          g->visualRect(g->model()->index(3, 0)).center());
        QVERIFY(!g->GetCheckBoxState(0, 3));
        // The focus is in an address column. Space there must switch the box of the row and not
        // open the spin box.
        g->FocusCell(3, 5);
        QTest::keyClick(g, Qt::Key_Space);
        QVERIFY(!g->GetCheckBoxState(0, 5));
        QVERIFY(!g->EditorOpen());
        // Space again ticks it again; then off for good.
        QTest::keyClick(g, Qt::Key_Space);
        QVERIFY(g->GetCheckBoxState(0, 5));
        QTest::keyClick(g, Qt::Key_Space);
        d->OKButton->click();
    });
    QCOMPARE(Boxes(), QStringList());
    for (int b = 1; b <= 12; ++b) {
        const bool inUse = b != 3 && b != 5;
        QCOMPARE(FForm->Model().Bed(b).Enabled, inUse);
        // The refresh shows the beds out of use without bars or values.
        QCOMPARE(FForm->sgMfcBeds->HasProgress(4, b), inUse);
        QCOMPARE(FForm->sgMfcBeds->HasProgress(7, b), inUse);
        if (!inUse)
            QVERIFY(FForm->sgMfcBeds->Cells(4, b).isEmpty() &&
                    FForm->sgMfcBeds->Cells(7, b).isEmpty());
    }
    const TDevicesTable stored =
        DecodeDevicesTable(TIniFile(FEnv->ConfigPath()).ReadString("Devices", "MFCs", {}));
    QCOMPARE(stored.Cell(0, 3), QStringLiteral("N"));
    QCOMPARE(stored.Cell(0, 5), QStringLiteral("N"));
    QCOMPARE(stored.Cell(0, 4), QStringLiteral("Y"));
    // The next dialog shows what was stored.
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        QVERIFY(!d->AdvStringGrid1->GetCheckBoxState(0, 3));
        QVERIFY(d->AdvStringGrid1->GetCheckBoxState(0, 4));
        d->CancelButton->click();
    });
}

void TestConnectionDialog::addressesFromTable() {
    TDevicesTable stored = DefaultDevicesTable();
    // Three stored forms at the limits: no address, 0 and the largest one. They go through the
    // dialog without being edited.
    stored.SetCell(2, 5, QString());
    stored.SetCell(3, 7, QStringLiteral("0"));
    stored.SetCell(2, 9, QStringLiteral("255"));
    StoreDevices(stored);
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    // Something else than what the table gives, to see it replaced.
    for (const TMfcId& id : TMfcId::All())
        FForm->Model().SetAddress(id, 77);
    QCOMPARE(int(FForm->mbcDBed[4]->ServerAddress()), 77);
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        TAdvStringGrid* g = d->AdvStringGrid1;
        QCOMPARE(g->Cells(2, 5), QString());
        d->PageControl1->setCurrentIndex(2);
        Activate(d);
        // Typing into an address cell edits it with the spin box.
        g->FocusCell(3, 2);
        // The first key opens the editor and is also the first character in it, replacing the old
        // 202; with the 2 that follows, the cell becomes 42.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_4);
        auto* spin = qobject_cast<QSpinBox*>(g->CurrentEditor());
        QVERIFY(spin);
        QVERIFY(HasFocus(spin));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!g->EditorOpen());
        QCOMPARE(g->Cells(3, 2), QStringLiteral("42"));
        // An address cell emptied in its editor stays empty.
        g->FocusCell(2, 6);
        g->ShowInplaceEdit();
        QVERIFY(qobject_cast<QSpinBox*>(g->CurrentEditor()));
        // End puts the cursor behind the old 106, and three Backspaces take its three digits away.
        // The empty editor stays open until Return accepts it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QVERIFY(g->EditorOpen());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!g->EditorOpen());
        QCOMPARE(g->Cells(2, 6), QString());
        // Return has closed a cell editor twice, and in neither case may it reach the dialog's OK
        // button.
        QVERIFY(d->isVisible());
        d->OKButton->click();
    });
    QCOMPARE(Boxes(), QStringList());
    // An empty cell and a 0 both give address 0 and no message box. Indexes are one below the bed
    // number, so element 8 is bed 9.
    QCOMPARE(int(FForm->mbcDBed[4]->ServerAddress()), 0); // emptied cell
    QCOMPARE(int(FForm->mbcDBed[5]->ServerAddress()), 0); // emptied in the dialog
    QCOMPARE(int(FForm->mbcFBed[6]->ServerAddress()), 0); // stored 0
    QCOMPARE(int(FForm->mbcDBed[8]->ServerAddress()), 255);
    QCOMPARE(int(FForm->mbcFBed[1]->ServerAddress()), 42); // typed
    QCOMPARE(int(FForm->mbcDBed[0]->ServerAddress()), 101);
    QCOMPARE(int(FForm->mbcFBed[11]->ServerAddress()), 212);
    // Addresses are set by the clients' names, not by their order.
    QCOMPARE(int(FForm->ModbusConnection1->Clients(12)->ServerAddress()), 201);
}

void TestConnectionDialog::badAddressFailsBeforeAnything_data() {
    // The message names the bed and the heading of the column, here row 4 and column 2, so the
    // operator can find the cell. The allowed range starts at 0, one lower than the spin box
    // takes, and a stored 0 is accepted.
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("message");
    QTest::newRow("above 255")
        << "300"
        << "Slave address 300 (bed 4, Dilution MFC Adrs) must be between 0 and 255";
    QTest::newRow("negative")
        << "-1"
        << "Slave address -1 (bed 4, Dilution MFC Adrs) must be between 0 and 255";
    QTest::newRow("not a number")
        << "x1"
        << "Cell does not contain integer value (bed 4, Dilution MFC Adrs): 'x1'";
}

void TestConnectionDialog::badAddressFailsBeforeAnything() {
    QFETCH(QString, cell);
    QFETCH(QString, message);
    TDevicesTable stored = DefaultDevicesTable();
    stored.SetCell(2, 4, cell);
    StoreDevices(stored);
    NewForm(); // the start-up reports the bad cell and keeps going
    TModbusConnection* c = FForm->ModbusConnection1;
    c->SetPort(FSimA.Link());
    c->Open();
    const QString before = Snapshot(*c, FForm->Model());
    const QByteArray file = FileBytes(FEnv->ConfigPath());
    const int from = FForm->MbusLogMemo->LineCount();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        QCOMPARE(d->AdvStringGrid1->Cells(2, 4), cell);
        // Changes that would close the line, and others.
        d->PortComboBox->setEditText(FSimB.Link());
        d->BaudRateComboBox->setCurrentIndex(br38400);
        d->AdvStringGrid1->SetCheckBoxState(0, 1, false);
        d->OKButton->click();
    });
    QCOMPARE(Boxes(), QStringList{message});
    QCOMPARE(FBoxes.first().Type, TMsgDlgType::mtError);
    // There is no "Closing" line, although a new port would need a reopen: the addresses are
    // checked before the line or a setting is touched. The message is worded as a failed open, yet
    // the state line shows the old port still open.
    QCOMPARE(
        LogSince(from),
        (QStringList{QStringLiteral("Failed to open Modbus connection. %1").arg(message), QString(),
                     QStringLiteral("Modbus connection: Opened [%1]").arg(FSimA.Link())}));
    QCOMPARE(Snapshot(*c, FForm->Model()), before);
    QCOMPARE(FileBytes(FEnv->ConfigPath()), file);
}

void TestConnectionDialog::portThatCannotOpen() {
    StoreDevices(DefaultDevicesTable());
    NewForm();
    // A path in the test's own directory at which nothing exists, so the open fails with the
    // system's message for a missing file.
    const QString port = FEnv->Dir() + QStringLiteral("/no-such-tty");
    const int from = FForm->MbusLogMemo->LineCount();
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        d->PortComboBox->setEditText(port);
        d->AdvStringGrid1->SetCheckBoxState(0, 2, false);
        d->OKButton->click();
    });
    const QString reason =
        QStringLiteral("Cannot open serial port %1: No such file or directory").arg(port);
    QCOMPARE(Boxes(), QStringList{reason});
    QCOMPARE(LogSince(from),
             (QStringList{QStringLiteral("Opening Modbus connection on %1...").arg(port),
                          QStringLiteral("Failed to open Modbus connection. %1").arg(reason),
                          QString(), QStringLiteral("Modbus connection: Closed")}));
    // The failed open comes after the refresh and the save.
    QVERIFY(!FForm->Model().Bed(2).Enabled);
    QVERIFY(!FForm->sgMfcBeds->HasProgress(4, 2) && FForm->sgMfcBeds->HasProgress(4, 1));
    // The port that failed is saved too, so it is what the file gives to the next start.
    QCOMPARE(TIniFile(FEnv->ConfigPath()).ReadString("ModbusConnection", "Port", {}), port);
}

// ---------------------------------------------------------------- keyboard

void TestConnectionDialog::keyboardOnly() {
    NewForm();
    FForm->ModbusConnection1->SetPort(FSimA.Link());
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        QWindow* win = d->windowHandle();
        // The Alt keys go to the window and not to one widget, so the shortcut handling picks the
        // target as for a real key press.
        auto alt = [&](Qt::Key key) { QTest::keyClick(win, key, Qt::AltModifier); };
        alt(Qt::Key_P);
        QVERIFY(HasFocus(d->PortComboBox));
        alt(Qt::Key_B);
        QVERIFY(HasFocus(d->BaudRateComboBox));
        alt(Qt::Key_I);
        QVERIFY(HasFocus(d->SilentIntervalEdit));
        alt(Qt::Key_D);
        // A group passes the focus to its checked button, which is why the expected buttons here
        // and below are the default choices 8 bits, Even and 1 bit.
        QVERIFY(HasFocus(d->DataBitsRadioGroup->Item(db8)));
        alt(Qt::Key_A);
        QVERIFY(HasFocus(d->ParitySchemeRadioGroup->Item(psEven)));
        alt(Qt::Key_S);
        QVERIFY(HasFocus(d->StopBitsRadioGroup->Item(sb1)));
        alt(Qt::Key_L);
        QVERIFY(HasFocus(d->DTREnabledCheckBox));
        // Two fields share F: one press each.
        alt(Qt::Key_F);
        // The test doesn't rely on which of the two is reached first: it notes the first and
        // expects the other after the second press. Stopping twice at the same field would fail.
        const bool flowFirst = HasFocus(d->FlowControlRadioGroup->Item(fcNone));
        QVERIFY(flowFirst || HasFocus(d->edtRequestTimer));
        alt(Qt::Key_F);
        QVERIFY(flowFirst ? HasFocus(d->edtRequestTimer)
                          : HasFocus(d->FlowControlRadioGroup->Item(fcNone)));

        // Tab walks the serial page in reading order, then the buttons.
        d->PortComboBox->setFocus();
        QList<QWidget*> seen;
        // The bound of 40 ends the loop when Cancel can't be reached by Tab; the missing entry
        // then fails the order check below.
        for (int i = 0; i < 40 && !HasFocus(d->CancelButton); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget();
        }
        // A radio group is one stop for Tab, at its checked button, so each group stands here with
        // its default choice.
        const QList<QWidget*> order{d->BaudRateComboBox,
                                    d->EchoCheckBox,
                                    d->edtRequestTimer,
                                    d->SilentIntervalEdit,
                                    d->DataBitsRadioGroup->Item(db8),
                                    d->ParitySchemeRadioGroup->Item(psEven),
                                    d->StopBitsRadioGroup->Item(sb1),
                                    d->FlowControlRadioGroup->Item(fcNone),
                                    d->DTREnabledCheckBox,
                                    d->RTSEnabledCheckBox,
                                    d->RTUDefaultsButton,
                                    d->OKButton,
                                    d->CancelButton};
        // Each widget is searched behind the previous one, so other stops in between are allowed.
        // A missing widget gives -1, which isn't greater than at, not even at the start, where at
        // is -1 too.
        qsizetype at = -1;
        for (QWidget* w : order) {
            const qsizetype next = seen.indexOf(w, at + 1);
            QVERIFY2(next > at, qPrintable(w->objectName() + QStringLiteral(" out of order")));
            at = next;
        }

        // The transaction page by keyboard, its accelerators, then the RTU
        // button is out of reach and Alt+R goes to the refetch delay.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(d->PageControl1->currentIndex(), 1);
        alt(Qt::Key_M);
        QVERIFY(HasFocus(d->MaxRetriesEdit));
        alt(Qt::Key_U);
        QVERIFY(HasFocus(d->TurnaroundDelayEdit));
        alt(Qt::Key_T);
        QVERIFY(HasFocus(d->ThreadPriorityRadioGroup->Item(tpNormal)));
        alt(Qt::Key_R);
        QVERIFY(HasFocus(d->RefetchDelayEdit));
        // Type a value and confirm with Enter.
        alt(Qt::Key_E);
        QVERIFY(HasFocus(d->ReceiveTimeoutEdit));
        // Selecting the old text first makes the typed digits replace it; otherwise they would be
        // added to the 1000.
        QTest::keyClick(d->ReceiveTimeoutEdit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(d->ReceiveTimeoutEdit, QStringLiteral("750"));
        QTest::keyClick(d->ReceiveTimeoutEdit, Qt::Key_Return);
        QVERIFY(!d->isVisible());
        QCOMPARE(d->result(), int(QDialog::Accepted));
    });
    QCOMPARE(FForm->ModbusConnection1->ReceiveTimeout(), 750u);

    // On the serial page Alt+R is the RTU button; Enter in the port field is OK.
    RUN_DIALOG([&](TModbusConnectionEditForm* d) {
        Activate(d);
        // 9 is put in so that the return to 4 can be seen. A button clicks a moment after its
        // shortcut, which is why the check below waits for the text.
        d->SilentIntervalEdit->setText(QStringLiteral("9"));
        QTest::keyClick(d->windowHandle(), Qt::Key_R, Qt::AltModifier);
        QTRY_COMPARE(d->SilentIntervalEdit->text(), QStringLiteral("4"));
        QTest::keyClick(d->windowHandle(), Qt::Key_P, Qt::AltModifier);
        QVERIFY(HasFocus(d->PortComboBox));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        // The new port is typed key by key over the selected old one. The port box has no
        // completer, so the text stays as typed until Enter on the number pad confirms it.
        QTest::keyClicks(QApplication::focusWidget(), FSimB.Link());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        QVERIFY(!d->isVisible());
    });
    QCOMPARE(FForm->ModbusConnection1->Port(), FSimB.Link());
}

BLX_TEST_MAIN(TestConnectionDialog)
#include "tst_connectiondialog.moc"
