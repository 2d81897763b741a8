#pragma once
// The connection settings dialog: the serial line and transaction settings of
// a Modbus connection, the slave addresses of the MFCs and the beds in use.
// ShowConnectionSettings fills it, runs it modally and applies it on OK.

#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusLimits.h"
#include "platform/modbus/ModbusTypes.h"
#include "supervisor/RigSupervisor.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QDialog>
#include <QGroupBox>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace blx {

class TAdvStringGrid;
class TConfigStore;
class TModbusConnection;
class TRigModel;
struct TDevicesTable;

// A titled group of radio buttons with one chosen item (ItemIndex, -1 when
// none). Click runs whenever the chosen item changes, by the operator or not.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr,
                int columns = 1);
    int ItemIndex() const;
    void SetItemIndex(int index);
    int Count() const;
    QWidget* Item(int index) const;
    std::function<void()> Click;

private:
    QButtonGroup* FButtons;
};

// A field that did not pass its check; names the edit so that the dialog can
// show and focus it.
class EFieldCheckError : public Exception {
public:
    EFieldCheckError(const QString& message, QLineEdit* edit) : Exception(message), Edit(edit) {}
    QLineEdit* Edit;
};

class TModbusConnectionEditForm : public QDialog {
    Q_OBJECT
public:
    // Each field is checked against the bounds of the connection setting
    // behind it (ModbusLimits.h), so that a checked dialog always applies
    // whole. The spin editor of an address starts at 1.
    static constexpr int kMinAddress = 1;
    static constexpr int kMaxAddress = 255;

    explicit TModbusConnectionEditForm(QWidget* parent = nullptr);

    // --- pages ---
    QTabWidget* PageControl1 = nullptr;
    QWidget* SerialCommTabSheet = nullptr;
    QWidget* TransactionMgmtTabSheet = nullptr;
    QWidget* TabSheet1 = nullptr;

    // --- "Serial Communication" ---
    QLabel* PortLabel = nullptr;
    QComboBox* PortComboBox = nullptr;
    QLabel* BaudRateLabel = nullptr;
    QComboBox* BaudRateComboBox = nullptr;
    QLineEdit* CustomBaudRateEdit = nullptr;
    QCheckBox* EchoCheckBox = nullptr;
    TRadioGroup* DataBitsRadioGroup = nullptr;
    TRadioGroup* ParitySchemeRadioGroup = nullptr;
    TRadioGroup* StopBitsRadioGroup = nullptr;
    TRadioGroup* FlowControlRadioGroup = nullptr;
    QLabel* RTSHoldDelayLabel = nullptr;
    QLineEdit* RTSHoldDelayEdit = nullptr;
    QGroupBox* EnabledLinesGroupBox = nullptr;
    QCheckBox* DTREnabledCheckBox = nullptr;
    QCheckBox* RTSEnabledCheckBox = nullptr;
    QLabel* RequestTimerLabel = nullptr;
    QLineEdit* edtRequestTimer = nullptr;
    QLabel* SilentIntervalLabel = nullptr;
    QLineEdit* SilentIntervalEdit = nullptr;

    // --- "Transaction Management" ---
    TRadioGroup* ConnectionModeRadioGroup = nullptr;
    QLabel* RefetchDelayLabel = nullptr;
    QLineEdit* RefetchDelayEdit = nullptr;
    QLabel* SendTimeoutLabel = nullptr;
    QLineEdit* SendTimeoutEdit = nullptr;
    QLabel* ReceiveTimeoutLabel = nullptr;
    QLineEdit* ReceiveTimeoutEdit = nullptr;
    QLabel* MaxRetriesLabel = nullptr;
    QLineEdit* MaxRetriesEdit = nullptr;
    QLabel* TurnaroundDelayLabel = nullptr;
    QLineEdit* TurnaroundDelayEdit = nullptr;
    TRadioGroup* ThreadPriorityRadioGroup = nullptr;

    // --- "Device Addresses" ---
    QLabel* BedMfcsLabel = nullptr;
    TAdvStringGrid* AdvStringGrid1 = nullptr;

    // --- buttons ---
    QPushButton* RTUDefaultsButton = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;

    // --- filling and applying ---
    void LoadFromConnection(const TModbusConnection& connection);
    // The stored devices table over the defaults; an absent entry (or a
    // file that cannot be read) leaves the defaults.
    void LoadDeviceTable(const QString& configPath);
    // Slave address of every client, from its bed's row; raises when a cell
    // is not a number or lies outside 0..255, before anything is changed.
    QVector<int> ClientAddresses(const TModbusConnection& connection) const;
    // The settings the dialog shows, over `current` for what the chosen
    // mode does not show; the request timer into `requestTimer`. Raises for
    // a field that does not pass its check.
    TModbusSettings ReadSettings(const TModbusSettings& current, qint32& requestTimer) const;

    // --- handlers ---
    void FormShow();
    // Runs the check of the page being left; false keeps the page.
    bool PageControl1Changing(int fromIndex);
    void PageControl1Change();
    void BaudRateComboBoxClick();
    void FlowControlRadioGroupClick();
    void ConnectionModeRadioGroupClick();
    void RTUDefaultsButtonClick();
    void OKButtonClick();
    void AdvStringGrid1GetEditorType(int ACol, int ARow, TEditorType& AEditor);

    // --- checks ---
    // Parses the edit as a signed 64-bit integer and, when lowest and
    // highest differ, checks it against them; raises EFieldCheckError.
    static qint64 ValidateIntegerEdit(QLineEdit* edit, qint64 lowest, qint64 highest);
    static qint64 ValidateIntegerEdit(QLineEdit* edit, const TSettingLimits& limits) {
        return ValidateIntegerEdit(edit, limits.Min, limits.Max);
    }
    static void SetEditEnabled(QLineEdit* edit, bool enabled);
    void CheckSerialPage();
    void CheckTransactionPage();

    bool CustomBaudRateChosen() const;
    bool ClientMode() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateSerialPage();
    void CreateTransactionPage();
    void CreateDevicePage();
    void CurrentPageChanged(int index);
    // Shows the page that holds the widget, without running any page check.
    void ShowPageOf(QWidget* widget);
    void ReportFieldError(const EFieldCheckError& e);

    int FPageIndex = 0;
    bool FPageChanging = false;
    bool FShown = false;
};

// Every cell of the grid (fixed cells included; a check-box cell gives its
// "Y"/"N") and its column widths.
TDevicesTable DevicesTableFromGrid(const TAdvStringGrid& grid);
// Puts a stored table into the grid: an empty table changes nothing;
// otherwise every grid cell inside the table's size gets the table's text,
// empty where the table stored none (an emptied cell stays empty rather than
// showing a default again), and the columns get their widths. Cells outside
// the grid are dropped; the grid keeps its size.
void LoadDevicesTableIntoGrid(const TDevicesTable& table, TAdvStringGrid& grid);

// Runs the dialog for the connection: fills it (the devices table from the
// "Devices"/"MFCs" entry of Config.ini), runs it modally with the given
// parent and, on OK, returns what was confirmed, read and checked whole
// (TRigSupervisor::ApplyConnection applies it); nothing on Cancel. A bad
// address raises.
std::optional<TConnectionChange> ShowConnectionSettings(const TModbusConnection& connection,
                                                        const QString& configPath,
                                                        const QString& caption, QWidget* parent);

} // namespace blx
