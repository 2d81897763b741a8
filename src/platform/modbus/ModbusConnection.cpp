/*
 * Drives one serial line as Modbus master: requests pass from a client through Submit to a worker
 * thread, and the worker's results come back through an event queue that Drain empties on the
 * thread owning the connection. Deliver hands each event to a frame handler, to the closing code
 * or, by request ID, to the client that asked. The pending table and the session number decide
 * whether a result still belongs to anybody. Open must succeed before a request is made, and
 * closing stops the worker before its port is closed.
 */
#include "platform/modbus/ModbusConnection.h"

#include "platform/core/Errors.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusLimits.h"
#include "platform/modbus/ModbusWorker.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace blx {

namespace {

// The value as the setting's type holds it, once it is known to fit.
quint32 Checked(qint64 v, const TSettingLimits& limits, const char* name) {
    // The range test runs on the 64-bit value, before the narrowing below, so a negative or
    // oversized number cannot wrap into one that looks valid.
    if (!limits.Holds(v))
        throw ERangeError(QStringLiteral("%1 must be between %2 and %3 (%4)")
                              .arg(QLatin1String(name))
                              .arg(limits.Min)
                              .arg(limits.Max)
                              .arg(v));
    return static_cast<quint32>(v);
}

// Treats the enumerators as running without gaps from 0 to last, so last must be the highest one.
// An enumerator added after it is refused until the callers here are changed as well.
template <typename E> void CheckEnum(E v, int last, const char* name) {
    if (static_cast<int>(v) < 0 || static_cast<int>(v) > last)
        throw ERangeError(
            QStringLiteral("Invalid %1 (%2)").arg(QLatin1String(name)).arg(static_cast<int>(v)));
}

} // namespace

// ---------------------------------------------------------------- settings

void CheckSettings(const TModbusSettings& s) {
    // The checks run in this order and the first failure throws, so one bad setting is reported at
    // a time. The port name and the on/off settings are not checked.
    CheckEnum(s.BaudRate, brCustom, "BaudRate");
    Checked(s.CustomBaudRate, limits::CustomBaudRate, "CustomBaudRate");
    CheckEnum(s.DataBits, db8, "DataBits");
    CheckEnum(s.Parity, psEven, "Parity");
    CheckEnum(s.StopBits, sb2, "StopBits");
    CheckEnum(s.FlowControl, fcDtrDsr, "FlowControl");
    CheckEnum(s.TransmissionMode, tmASCII, "TransmissionMode");
    CheckEnum(s.ConnectionMode, cmMonitor, "ConnectionMode");
    CheckEnum(s.ThreadPriority, tpTimeCritical, "ThreadPriority");
    Checked(s.RTSHoldDelay, limits::RTSHoldDelay, "RTSHoldDelay");
    Checked(s.SilentInterval, limits::SilentInterval, "SilentInterval");
    Checked(s.RefetchDelay, limits::RefetchDelay, "RefetchDelay");
    Checked(s.SendTimeout, limits::SendTimeout, "SendTimeout");
    Checked(s.ReceiveTimeout, limits::ReceiveTimeout, "ReceiveTimeout");
    Checked(s.MaxRetries, limits::MaxRetries, "MaxRetries");
    Checked(s.TurnaroundDelay, limits::TurnaroundDelay, "TurnaroundDelay");
}

void TModbusConnection::SetSettings(const TModbusSettings& settings) {
    // Checking comes before the assignment, so a refused set leaves the old settings whole.
    CheckSettings(settings);
    FSettings = settings;
    SettingsChanged();
}

void TModbusConnection::SetBaudRate(TBaudRate v) {
    // Throws before the field is touched; the other enum setters keep the same order.
    CheckEnum(v, brCustom, "BaudRate");
    FSettings.BaudRate = v;
    SettingsChanged();
}
void TModbusConnection::SetCustomBaudRate(qint64 v) {
    // Checked throws before the assignment takes place, so a refused number leaves the old one in
    // force and the worker is not told. The numeric setters below work the same way.
    FSettings.CustomBaudRate = Checked(v, limits::CustomBaudRate, "CustomBaudRate");
    SettingsChanged();
}
void TModbusConnection::SetDataBits(TDataBits v) {
    CheckEnum(v, db8, "DataBits");
    FSettings.DataBits = v;
    SettingsChanged();
}
void TModbusConnection::SetParity(TParity v) {
    CheckEnum(v, psEven, "Parity");
    FSettings.Parity = v;
    SettingsChanged();
}
void TModbusConnection::SetStopBits(TStopBits v) {
    CheckEnum(v, sb2, "StopBits");
    FSettings.StopBits = v;
    SettingsChanged();
}
void TModbusConnection::SetFlowControl(TFlowControl v) {
    CheckEnum(v, fcDtrDsr, "FlowControl");
    FSettings.FlowControl = v;
    SettingsChanged();
}
void TModbusConnection::SetTransmissionMode(TTransmissionMode v) {
    CheckEnum(v, tmASCII, "TransmissionMode");
    FSettings.TransmissionMode = v;
    SettingsChanged();
}
void TModbusConnection::SetConnectionMode(TConnectionMode v) {
    CheckEnum(v, cmMonitor, "ConnectionMode");
    FSettings.ConnectionMode = v;
    SettingsChanged();
}
void TModbusConnection::SetThreadPriority(TThreadPriority v) {
    CheckEnum(v, tpTimeCritical, "ThreadPriority");
    FSettings.ThreadPriority = v;
    SettingsChanged();
}
void TModbusConnection::SetRTSHoldDelay(qint64 v) {
    FSettings.RTSHoldDelay = Checked(v, limits::RTSHoldDelay, "RTSHoldDelay");
    SettingsChanged();
}
void TModbusConnection::SetSilentInterval(qint64 v) {
    FSettings.SilentInterval = Checked(v, limits::SilentInterval, "SilentInterval");
    SettingsChanged();
}
void TModbusConnection::SetRefetchDelay(qint64 v) {
    FSettings.RefetchDelay = Checked(v, limits::RefetchDelay, "RefetchDelay");
    SettingsChanged();
}
void TModbusConnection::SetSendTimeout(qint64 v) {
    FSettings.SendTimeout = Checked(v, limits::SendTimeout, "SendTimeout");
    SettingsChanged();
}
void TModbusConnection::SetReceiveTimeout(qint64 v) {
    FSettings.ReceiveTimeout = Checked(v, limits::ReceiveTimeout, "ReceiveTimeout");
    SettingsChanged();
}
void TModbusConnection::SetMaxRetries(qint64 v) {
    FSettings.MaxRetries = Checked(v, limits::MaxRetries, "MaxRetries");
    SettingsChanged();
}
void TModbusConnection::SetTurnaroundDelay(qint64 v) {
    FSettings.TurnaroundDelay = Checked(v, limits::TurnaroundDelay, "TurnaroundDelay");
    SettingsChanged();
}

// On a closed line the change just stays in FSettings, which Open hands to the next worker.
void TModbusConnection::SettingsChanged() {
    if (FActive && FWorker)
        FWorker->UpdateSettings(FSettings);
}

// ---------------------------------------------------------------- connection

TModbusConnection::TModbusConnection(QObject* parent)
    : QObject(parent), FHandOff(std::make_unique<TModbusHandOff>()) {
    // The worker signals through this descriptor, and the event loop then calls Drain on this
    // object's thread. While the line is open, results therefore arrive only when that loop runs.
    FNotifier = new QSocketNotifier(FHandOff->EventFd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Drain(); });
}

TModbusConnection::~TModbusConnection() {
    // Nothing is raised any more: the owner may be half gone.
    FDestroying = true;
    OnBeforeOpen = nullptr;
    OnAfterOpen = nullptr;
    OnBeforeClose = nullptr;
    OnAfterClose = nullptr;
    OnFrameSend = nullptr;
    OnFrameReceive = nullptr;
    // Stops the worker while the hand-off it holds a plain pointer to still exists.
    Close();
    // Clients may outlive the connection. With the pointer cleared, their destructors skip
    // UnregisterClient and their requests fail in CheckActive.
    for (TModbusClient* c : std::as_const(FClients))
        c->FConnection = nullptr;
    FClients.clear();
}

TModbusClient* TModbusConnection::Clients(int index) const {
    if (index < 0 || index >= FClients.size())
        throw ERangeError(QStringLiteral("List index out of bounds (%1)").arg(index));
    return FClients.at(index);
}

void TModbusConnection::RegisterClient(TModbusClient* c) {
    FClients.append(c);
}

// Called from the client's destructor, so no pointer to it may stay behind in the list or in the
// pending table.
void TModbusConnection::UnregisterClient(TModbusClient* c) {
    FClients.removeAll(c);
    // Its requests still on the line complete for nobody.
    for (auto it = FPending.begin(); it != FPending.end();)
        it = it.value() == c ? FPending.erase(it) : std::next(it);
}

void TModbusConnection::Open() {
    if (FActive)
        return;
    // The setter accepts the other modes, but only cmClient can be opened; the refusal comes
    // before OnBeforeOpen is raised.
    if (FSettings.ConnectionMode != cmClient)
        throw Exception(QStringLiteral("Connection mode %1 is not supported")
                            .arg(ToIdent(FSettings.ConnectionMode)));
    if (FSettings.BitsPerSecond() == 0)
        throw ERangeError(QStringLiteral("Invalid baud rate"));
    if (OnBeforeOpen)
        OnBeforeOpen();
    std::unique_ptr<ISerialLine> line;
    if (FLineProvider) {
        line = FLineProvider(FSettings);
    } else {
        int fd = -1;
        const int err = serial::OpenPort(FSettings.Port, FSettings, fd);
        if (err != 0)
            throw Exception(serial::OpenErrorText(FSettings.Port, err));
        // Kept so that StopWorker can close it. With a line from the provider FFd stays -1 and
        // there is no descriptor to close here.
        FFd = fd;
        line = serial::PortLine(FFd);
    }
    FLastError.clear();
    FClosedByLoss = false;
    // Events carry the number of the session that produced them, which lets Deliver tell those of
    // an earlier opening from the current ones.
    ++FSession;
    // Results of an earlier session that were not drained are of no use.
    {
        std::lock_guard<std::mutex> lock(FHandOff->Mutex);
        FHandOff->Count = 0;
    }
    FWorker = std::make_unique<TModbusWorker>(std::move(line), FSettings, FSession, FHandOff.get());
    FWorker->Start();
    // Set only once the worker has started: if a step above throws, the connection still counts as
    // closed.
    FActive = true;
    if (OnAfterOpen)
        OnAfterOpen();
}

void TModbusConnection::StopWorker() {
    if (FWorker) {
        // The worker must be finished before the descriptor is closed, or it could go on using a
        // number the system has since given to another file.
        FWorker->Stop();
        FWorker.reset();
    }
    if (FFd >= 0) {
        // Exclusive use ends with us; others (the simulator holding the
        // other end of a pseudo-terminal) may keep the device open.
        serial::ReleaseExclusive(FFd);
        ::close(FFd);
        // Marks the descriptor as gone, so that a later call does not close it twice.
        FFd = -1;
    }
}

void TModbusConnection::Close() {
    CloseLine(false);
}

// Shared by Close and by the loss of the port. OnBeforeClose still sees an active line;
// OnAfterClose sees a closed one with nothing pending. When a handler running inside Drain leads
// here, the Drain call below returns at once and the outer one reports the remaining frames.
void TModbusConnection::CloseLine(bool lost) {
    if (!FActive)
        return;
    FClosedByLoss = lost;
    if (OnBeforeClose && !FDestroying)
        OnBeforeClose();
    StopWorker();
    FActive = false;
    FPending.clear();
    // Frames already captured are still reported; completions are dropped
    // because the connection is no longer open.
    if (!FDestroying)
        Drain(false);
    if (OnAfterClose && !FDestroying)
        OnAfterClose();
}

// Uses the worker without testing it, so callers must have passed CheckActive first. IDs count on
// across sessions, starting at 1.
quint32 TModbusConnection::Submit(TModbusClient* client, quint8 function, quint16 a, quint16 b,
                                  void* userData) {
    TModbusRequest r;
    r.ID = ++FNextID;
    r.Session = FSession;
    r.UserData = userData;
    // The address is fixed at this moment; changing the client's address later does not redirect a
    // queued request.
    r.Address = client->ServerAddress();
    r.Function = function;
    r.A = a;
    r.B = b;
    FPending.insert(r.ID, client);
    FWorker->Enqueue(r);
    return r.ID;
}

void TModbusConnection::Drain(bool bounded) {
    // Cleared before the queue is taken, so that events added from here on can signal again. A
    // nested call clears it too, or the notifier would keep firing in the inner event loop.
    FHandOff->ClearWake();
    // A handler that runs a nested event loop (a message box) brings us
    // back here; the outer drain goes on with the newer events after its
    // own, so the order stays as the worker made it.
    if (FDraining)
        return;
    // The guard below resets the flag even when an exception leaves the loop; left set, it would
    // turn later calls into no-ops.
    FDraining = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{FDraining};
    // The buffer is shared, not local. It can be walked while handlers run because a nested Drain
    // returns before reaching Take.
    std::vector<TWorkerEvent>& batch = FHandOff->Batch;
    // Should the line ever keep up with this thread for long (many writes
    // queued at once on a fast link), the rest waits for the event loop's
    // next turn after a while, so that painting and input are not starved.
    constexpr auto kMostPerTurn = std::chrono::milliseconds(5);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::size_t n = 0;
        FHandOff->Take(batch, n);
        if (n == 0)
            break;
        for (std::size_t i = 0; i < n; ++i) {
            if (FDestroying)
                return;
            Deliver(batch[i]);
        }
        // The clock is read only between batches, so a turn can run over: a batch begun at 4 ms
        // and ending at 7 ms is delivered whole, then the loop stops. CloseLine passes false, to
        // empty the queue before OnAfterClose.
        if (bounded && std::chrono::steady_clock::now() - start > kMostPerTurn) {
            // The signal was cleared on entry, so without a new one the events left over would
            // wait for the worker's next report.
            FHandOff->WakeIfPending();
            break;
        }
    }
}

// Exceptions from frame handlers are caught here one by one, so a failing handler does not cost
// the rest of the batch.
void TModbusConnection::Deliver(TWorkerEvent& e) {
    // A handler may close and reopen the line in the middle of a batch: if session 3 becomes 4,
    // the remaining events of 3 are skipped here.
    if (e.Session != FSession)
        return;
    FEventTime = e.At;
    switch (e.Kind) {
    case TWorkerEvent::FrameSent:
        if (OnFrameSend)
            try {
                OnFrameSend(e.Frame);
            } catch (...) {
                HandleException(std::current_exception());
            }
        break;
    case TWorkerEvent::FrameReceived:
        if (OnFrameReceive)
            try {
                OnFrameReceive(e.Frame);
            } catch (...) {
                HandleException(std::current_exception());
            }
        break;
    case TWorkerEvent::PortLost:
        // A loss reported after the line was already closed changes nothing.
        if (FActive) {
            // Stored before closing, so the close handlers can already read LastError.
            FLastError = e.Error;
            Guarded([this] { CloseLine(true); });
        }
        break;
    case TWorkerEvent::Completed: {
        // Taking the entry out means a request completes at most once, and InFlight no longer
        // counts it when the handler runs. A null result means that the client went away or the
        // line was closed.
        TModbusClient* c = FPending.take(e.Request.ID);
        // A request sent to address 5 is dropped if the client has been moved to 6 meanwhile, so
        // the reply is not taken for one from the new slave.
        if (!FActive || !c || c->ServerAddress() != e.Info.Address)
            break;
        c->RaiseCompletion(e);
        break;
    }
    }
}

QStringList TModbusConnection::SerialPorts() {
    QStringList ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports << info.systemLocation();
    // Stable names of USB adapters survive unplugging and re-plugging.
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    // The entries are links to device files, which QDir lists only with the System filter. A
    // missing directory gives an empty list.
    for (const QFileInfo& fi :
         byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        ports << fi.absoluteFilePath();
    // Compares the path text only, so an adapter can appear both under its device name and under
    // its by-id name.
    ports.removeDuplicates();
    return ports;
}

// ---------------------------------------------------------------- client

TModbusClient::TModbusClient(TModbusConnection* connection, const QString& name, QObject* parent)
    : QObject(parent), FConnection(connection) {
    setObjectName(name);
    // Room for the largest read CheckRead lets through, so the resize in RaiseCompletion stays
    // within it.
    FReply.Values.reserve(TModbusClient::kMaxReadCount);
    if (FConnection)
        FConnection->RegisterClient(this);
}

TModbusClient::~TModbusClient() {
    if (FConnection)
        FConnection->UnregisterClient(this);
}

void TModbusClient::SetServerAddress(int v) {
    // The bounds are tested on the full int; 256 is refused instead of becoming 0 in the cast.
    FServerAddress = static_cast<quint8>(Checked(v, limits::ServerAddress, "ServerAddress"));
}

void TModbusClient::CheckActive() const {
    if (!FConnection || !FConnection->Active())
        throw Exception(QStringLiteral("There is no active connection"));
}

void TModbusClient::CheckRead(quint16 StartReg, quint16 RegCount) const {
    CheckActive();
    if (RegCount < 1 || RegCount > kMaxReadCount)
        throw Exception(
            QStringLiteral("Register count must be between 1 and %1").arg(kMaxReadCount));
    // The last register is StartReg + RegCount - 1 and may be at most 65535: start 65530 with 6
    // registers gives 65536 and passes, with 7 it throws.
    if (static_cast<quint32>(StartReg) + RegCount > 65536u)
        throw Exception(QStringLiteral("Starting register index is invalid (%1)").arg(StartReg));
}

quint32 TModbusClient::ReadHoldingRegisters(quint16 StartReg, quint16 RegCount, void* UserData) {
    CheckRead(StartReg, RegCount);
    return FConnection->Submit(this, 3, StartReg, RegCount, UserData);
}

quint32 TModbusClient::WriteSingleRegister(quint16 RegAddr, quint16 RegValue, void* UserData) {
    // No range check is needed here, as any 16-bit number is a possible register and value.
    CheckActive();
    return FConnection->Submit(this, 6, RegAddr, RegValue, UserData);
}

// The request's B has two meanings: the register count for function 3, the value written
// otherwise. Every field is set anew because FReply still holds the previous completion.
void TModbusClient::RaiseCompletion(const TWorkerEvent& e) {
    FReply.Info = e.Info;
    FReply.Function = e.Request.Function;
    FReply.Register = e.Request.A;
    if (FReply.Function == 3) {
        const quint16 count = e.Request.B;
        FReply.Count = count;
        FReply.Value = 0;
        FReply.Values.resize(count);
        // Each register takes two bytes, so a read of 2 needs exactly 4. A reply of another length
        // gives zeros, while Info still carries the outcome as reported.
        const bool normal = e.Info.Reply == srNormalReply && e.DataLen == 2 * count;
        // The high byte comes first: 0x12 followed by 0x34 becomes 0x1234.
        for (quint16 i = 0; i < count; ++i)
            FReply.Values[i] =
                normal ? static_cast<quint16>(e.Data[2 * i] << 8 | e.Data[2 * i + 1]) : 0;
    } else {
        FReply.Count = 1;
        FReply.Value = e.Request.B;
        FReply.Values.clear();
    }
    if (!OnTransactionCompleted)
        return;
    try {
        // The handler gets a reference to the reused reply, so it must copy what it wants to keep
        // beyond the call.
        OnTransactionCompleted(this, FReply);
    } catch (...) {
        HandleException(std::current_exception());
    }
}

} // namespace blx
