// The Modbus connection of the main window: its components and the handlers
// of its events, which write to the Modbus log.

#include "app/BlendexUnit.h"

#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/widgets/LogMemo.h"

namespace blx {

void TfrmBlendex::CreateModbusComponents() {
    ModbusConnection1 = new TModbusConnection(this);
    ModbusConnection1->setObjectName(QStringLiteral("ModbusConnection1"));
    ModbusConnection1->SetBaudRate(br9600);
    ModbusConnection1->SetTag(500);
    ModbusConnection1->OnBeforeOpen = [this] { ModbusConnection1BeforeOpen(); };
    ModbusConnection1->OnAfterOpen = [this] { ModbusConnection1AfterOpen(); };
    ModbusConnection1->OnBeforeClose = [this] { ModbusConnection1BeforeClose(); };
    ModbusConnection1->OnAfterClose = [this] { ModbusConnection1AfterClose(); };
    ModbusConnection1->OnFrameSend = [this](const QByteArray& f) { ModbusConnection1FrameSend(f); };
    ModbusConnection1->OnFrameReceive = [this](const QByteArray& f) { ModbusConnection1FrameReceive(f); };
    // Registration order is the client index the program relies on.
    for (int i = 0; i < 12; ++i) {
        mbcDBed[i] = new TModbusClient(ModbusConnection1, QStringLiteral("mbcDBed%1").arg(i + 1), ModbusConnection1);
        mbcDBed[i]->SetTag(101 + i);
        mbcDBed[i]->SetServerAddress(101 + i);
    }
    for (int i = 0; i < 12; ++i) {
        mbcFBed[i] = new TModbusClient(ModbusConnection1, QStringLiteral("mbcFBed%1").arg(i + 1), ModbusConnection1);
        mbcFBed[i]->SetTag(201 + i);
        mbcFBed[i]->SetServerAddress(201 + i);
    }
}

void TfrmBlendex::ModbusConnection1BeforeOpen() {
    AddMbusLog(QStringLiteral("Opening Modbus connection on %1...").arg(ModbusConnection1->Port()));
}

void TfrmBlendex::ModbusConnection1AfterOpen() {
    AddMbusLog(QStringLiteral("Modbus connection has been successfully opened.\n"));
}

void TfrmBlendex::ModbusConnection1BeforeClose() {
    if (Destroying())
        return;
    AddMbusLog(QStringLiteral("Closing Modbus connection..."));
}

void TfrmBlendex::ModbusConnection1AfterClose() {
    if (Destroying())
        return;
    AddMbusLog(QStringLiteral("Modbus Connection has been closed.\n"));
    // A close the program asked for (the settings dialog, the window's
    // close) is no news. The port going away under the worker (an adapter
    // pulled) is: in red, and a cycle still under way would wait for ever
    // for replies that cannot come, so it stops; the next Start opens the
    // port again.
    if (!ModbusConnection1->ClosedByLoss())
        return;
    WMLogMemo->SetTextColor(QColor(255, 0, 0));
    AddWMLog(TimeStampPrefix() + QStringLiteral("*** Modbus connection lost: ") + ModbusConnection1->LastError());
    WMLogMemo->SetTextColor(Qt::black);
    if (FState != mssIdle)
        StopActionExecute(nullptr);
}

void TfrmBlendex::ModbusConnection1FrameSend(const QByteArray& frame) { LogFrame(frame, true); }

void TfrmBlendex::ModbusConnection1FrameReceive(const QByteArray& frame) { LogFrame(frame, false); }

} // namespace blx
