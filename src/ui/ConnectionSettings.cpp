// The main window's "Modbus Config" button: the connection settings dialog,
// then the rig applies what was confirmed. The Modbus log always ends with
// the state of the line.

#include "ui/BlendexUnit.h"

#include "domain/config/Config.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "ui/ModbusConnectionEditor.h"

namespace blx {

void TfrmBlendex::tbtnModbusConfigClick() {
    try {
        if (const std::optional<TConnectionChange> change =
                ShowConnectionSettings(FSupervisor->Connection(), FSupervisor->Config().Path(),
                                       QStringLiteral("Modbus Connection Options"), this))
            FSupervisor->ApplyConnection(*change);
    } catch (const std::exception& e) {
        const QString message = ExceptionMessage(e);
        AddMbusLog(QStringLiteral("Failed to open Modbus connection. %1\r\n").arg(message));
        FSupervisor->LogConnectionState();
        MessageDlg(message, TMsgDlgType::mtError, this);
        return;
    }
    FSupervisor->LogConnectionState();
}

} // namespace blx
