// The main window's "Modbus Config" button: the connection settings dialog,
// then the grid, the saved settings and the opened line follow what was
// confirmed. The Modbus log always ends with the state of the line.

#include "ui/BlendexUnit.h"

#include "domain/config/Config.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"
#include "ui/ModbusConnectionEditor.h"

namespace blx {

void TfrmBlendex::tbtnModbusConfigClick() {
    auto logState = [this] {
        if (ModbusConnection1->Active())
            AddMbusLog(
                QStringLiteral("Modbus connection: Opened [%1]").arg(ModbusConnection1->Port()));
        else
            AddMbusLog(QStringLiteral("Modbus connection: Closed"));
    };
    try {
        if (ShowConnectionSettings(ModbusConnection1, *FModel, *FConfig,
                                   QStringLiteral("Modbus Connection Options"), this)) {
            FModel->RefreshBedGrid();
            FConfig->SaveConfig();
            ModbusConnection1->Open();
        }
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        AddMbusLog(QStringLiteral("Failed to open Modbus connection. %1\r\n").arg(message));
        logState();
        MessageDlg(message, TMsgDlgType::mtError, this);
        return;
    }
    logState();
}

} // namespace blx
