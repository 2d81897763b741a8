#include "domain/acquisition/ConnectionEvents.h"

#include <QDateTime>
#include <chrono>

#include "domain/Ports.h"
#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/records/Recorder.h"
#include "platform/core/Clock.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"

namespace blx {

TConnectionEvents::TConnectionEvents(TModbusConnection& connection, TAcquisitionCycle& cycle,
                                     ILogSink& log, const IClock& clock)
    : FConnection(connection), FCycle(cycle), FLog(log), FClock(clock) {
    FConnection.OnBeforeOpen = [this] { ModbusConnection1BeforeOpen(); };
    FConnection.OnAfterOpen = [this] { ModbusConnection1AfterOpen(); };
    FConnection.OnBeforeClose = [this] { ModbusConnection1BeforeClose(); };
    FConnection.OnAfterClose = [this] { ModbusConnection1AfterClose(); };
    FConnection.OnFrameSend = [this](const QByteArray& f) { ModbusConnection1FrameSend(f); };
    FConnection.OnFrameReceive = [this](const QByteArray& f) { ModbusConnection1FrameReceive(f); };
}

void TConnectionEvents::ModbusConnection1BeforeOpen() {
    FLog.AddMbusLog(QStringLiteral("Opening Modbus connection on %1...").arg(FConnection.Port()));
}

void TConnectionEvents::ModbusConnection1AfterOpen() {
    FLog.AddMbusLog(QStringLiteral("Modbus connection has been successfully opened.\n"));
    if (Recorder)
        Recorder->Note(TEventKind::ConnectionOpened,
                       QStringLiteral("port=%1").arg(FConnection.Port()));
}

void TConnectionEvents::ModbusConnection1BeforeClose() {
    if (Destroying && Destroying())
        return;
    FLog.AddMbusLog(QStringLiteral("Closing Modbus connection..."));
}

void TConnectionEvents::ModbusConnection1AfterClose() {
    if (Destroying && Destroying())
        return;
    FLog.AddMbusLog(QStringLiteral("Modbus Connection has been closed.\n"));
    // A close the program asked for (the settings dialog, the window's
    // close) is no news. The port going away under the worker (an adapter
    // pulled) is: in red, and a cycle still under way would wait for ever
    // for replies that cannot come, so it stops; the next Start opens the
    // port again.
    if (!FConnection.ClosedByLoss()) {
        if (Recorder)
            Recorder->Note(TEventKind::ConnectionClosed,
                           QStringLiteral("port=%1").arg(FConnection.Port()));
        return;
    }
    if (Recorder)
        Recorder->Note(
            TEventKind::ConnectionLost,
            QStringLiteral("port=%1 reason=%2").arg(FConnection.Port(), FConnection.LastError()));
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** Modbus connection lost: ") +
                      FConnection.LastError(),
                  ILogSink::Red);
    if (FCycle.FState != mssIdle)
        FCycle.StopActionExecute();
}

void TConnectionEvents::ModbusConnection1FrameSend(const QByteArray& frame) {
    LogFrame(frame, true);
}

void TConnectionEvents::ModbusConnection1FrameReceive(const QByteArray& frame) {
    LogFrame(frame, false);
}

void TConnectionEvents::LogFrame(const QByteArray& frame, bool sent) {
    // Stamped with the moment the frame went out or came in: the line may
    // reach this thread a little later (behind other work), and a try that
    // went unanswered is seen here only once the worker moves on.
    QDateTime when = FClock.Now();
    const auto at = FConnection.EventTime();
    if (at.time_since_epoch().count() != 0) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - at)
                             .count();
        if (age > 0)
            when = when.addMSecs(-age);
    }
    QString line = TimeStampPrefix(when);
    line += sent ? QLatin1String("TX: ") : QLatin1String("RX: ");
    if (frame.isEmpty()) {
        line += QLatin1String("<empty>");
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        line.reserve(line.size() + frame.size() * 3);
        for (char ch : frame) {
            const auto b = static_cast<unsigned char>(ch);
            line += QLatin1Char(kHex[b >> 4]);
            line += QLatin1Char(kHex[b & 0x0F]);
            line += QLatin1Char(' ');
        }
    }
    FLog.AddMbusLog(line);
}

} // namespace blx
