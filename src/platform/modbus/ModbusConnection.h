#pragma once
// The Modbus master: one serial line (TModbusConnection) and the slaves on it
// (TModbusClient). Requests made on the GUI thread are queued and run one at
// a time by the connection's worker thread; completions, frames and
// connection events come back to the GUI thread in order.

#include "platform/modbus/ModbusTypes.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace blx {

class TModbusClient;
class TModbusConnection;
class IModbusClient;
class ISerialLine;
class TModbusWorker;
struct TWorkerEvent;
struct TModbusHandOff;

// Line settings as the worker uses them, copied when the connection opens.
// Every number is the operator's to choose within ModbusLimits.h; none is
// cut short or wraps on its way to the line.
struct TModbusSettings {
    QString Port = QStringLiteral("COM1");
    TBaudRate BaudRate = br9600;
    quint32 CustomBaudRate = 9600;
    bool EchoQueryBeforeReply = false;
    TDataBits DataBits = db8;
    TParity Parity = psEven;
    TStopBits StopBits = sb1;
    TFlowControl FlowControl = fcNone;
    bool DTREnabled = true;
    bool RTSEnabled = true;
    quint32 RTSHoldDelay = 0;
    TTransmissionMode TransmissionMode = tmRTU;
    quint32 SilentInterval = 4;
    TConnectionMode ConnectionMode = cmClient;
    TThreadPriority ThreadPriority = tpNormal;
    quint32 RefetchDelay = 0;
    quint32 SendTimeout = 1000;
    quint32 ReceiveTimeout = 1000;
    quint32 MaxRetries = 1; // tries of a transaction
    quint32 TurnaroundDelay = 100;

    // Bits per second the line runs at (the custom rate for brCustom).
    quint32 BitsPerSecond() const;
    // Bits on the wire per character: start, data, parity, stop.
    int BitsPerChar() const;
};

// Raises ERangeError naming the first setting outside its bounds
// (ModbusLimits.h), the same check every setter of the connection makes.
void CheckSettings(const TModbusSettings& settings);

// What came of one request, raised once on the GUI thread when the line has
// finished with it, in the order the line finished them.
struct TModbusReply {
    TTransactionInfo Info;
    // 3: read holding registers; 6: write single register.
    quint8 Function = 0;
    // The first register read, or the register written.
    quint16 Register = 0;
    // Registers asked for (function 3); 1 for a write.
    quint16 Count = 0;
    // The value written (function 6).
    quint16 Value = 0;
    // Function 3: always Count values, the registers of a normal reply
    // (big-endian on the wire), zeros otherwise.
    TRegValues Values;
};

// What the program's subsystems use of one slave on the line: its names,
// its address, its two requests and the completion of each. The serial
// client below is the real one; a test may stand in its own.
class IModbusClient {
public:
    using TTransactionCompletedEvent =
        std::function<void(IModbusClient* Sender, const TModbusReply& Reply)>;

    virtual ~IModbusClient() = default;
    virtual QString Name() const = 0;
    virtual quint8 ServerAddress() const = 0;
    // Raises ERangeError outside 0..255.
    virtual void SetServerAddress(int v) = 0;
    virtual qint32 Tag() const = 0;
    // Function 3; queues the read and returns the transaction's ID. Raises
    // "There is no active connection" when the line is not open.
    virtual quint32 ReadHoldingRegisters(quint16 StartReg, quint16 RegCount,
                                         void* UserData = nullptr) = 0;
    // Function 6; queues the write and returns the transaction's ID.
    virtual quint32 WriteSingleRegister(quint16 RegAddr, quint16 RegValue,
                                        void* UserData = nullptr) = 0;

    // Raised on the GUI thread exactly once for every request the line
    // finished, with its outcome. What it raises goes to the application's
    // handler. Requests of a client that went away, or whose address
    // changed while they ran, are not raised.
    TTransactionCompletedEvent OnTransactionCompleted;
};

// What the program's subsystems use of the line: whether it is open, opening
// it, and its clients in the order they were registered.
class IModbusLine {
public:
    virtual ~IModbusLine() = default;
    virtual bool Active() const = 0;
    // Raises an error naming the port and the reason when it cannot open.
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual QString Port() const = 0;
    virtual int ClientCount() const = 0;
    // Raises ERangeError for an index outside the list.
    virtual IModbusClient* Clients(int index) const = 0;
};

class TModbusClient : public QObject, public IModbusClient {
    Q_OBJECT
public:
    static constexpr int kMaxReadCount = 125;

    // Registers the client with the connection (at the end of its list).
    TModbusClient(TModbusConnection* connection, const QString& name, QObject* parent = nullptr);
    ~TModbusClient() override;

    QString Name() const override { return objectName(); }
    TModbusConnection* Connection() const { return FConnection; }
    quint8 ServerAddress() const override { return FServerAddress; }
    void SetServerAddress(int v) override;
    qint32 Tag() const override { return FTag; }
    void SetTag(qint32 v) { FTag = v; }

    quint32 ReadHoldingRegisters(quint16 StartReg, quint16 RegCount,
                                 void* UserData = nullptr) override;
    quint32 WriteSingleRegister(quint16 RegAddr, quint16 RegValue,
                                void* UserData = nullptr) override;

private:
    void CheckRead(quint16 StartReg, quint16 RegCount) const;
    friend class TModbusConnection;
    void RaiseCompletion(const TWorkerEvent& e);
    void CheckActive() const;

    TModbusConnection* FConnection = nullptr;
    quint8 FServerAddress = 0;
    qint32 FTag = 0;
    // Reused for every completion, so a read costs no allocation.
    TModbusReply FReply;
};

class TModbusConnection : public QObject, public IModbusLine {
    Q_OBJECT
public:
    // Opens the line for the settings given; raises an error naming the
    // port and the reason when it cannot. A test or a simulation hands in
    // its own line this way.
    using TLineProvider = std::function<std::unique_ptr<ISerialLine>(const TModbusSettings&)>;

    explicit TModbusConnection(QObject* parent = nullptr);
    ~TModbusConnection() override;

    // The line Open uses from now on; empty for the serial port named in
    // the settings.
    void SetLineProvider(TLineProvider provider) { FLineProvider = std::move(provider); }

    // --- settings: set while the line is open, they apply before the next
    // transaction (the port name only at the next Open). A number outside
    // its bounds (ModbusLimits.h) raises ERangeError and changes nothing ---
    QString Port() const override { return FSettings.Port; }
    void SetPort(const QString& v) { FSettings.Port = v; }
    TBaudRate BaudRate() const { return FSettings.BaudRate; }
    void SetBaudRate(TBaudRate v);
    quint32 CustomBaudRate() const { return FSettings.CustomBaudRate; }
    void SetCustomBaudRate(qint64 v);
    bool EchoQueryBeforeReply() const { return FSettings.EchoQueryBeforeReply; }
    void SetEchoQueryBeforeReply(bool v) {
        FSettings.EchoQueryBeforeReply = v;
        SettingsChanged();
    }
    TDataBits DataBits() const { return FSettings.DataBits; }
    void SetDataBits(TDataBits v);
    TParity Parity() const { return FSettings.Parity; }
    void SetParity(TParity v);
    TStopBits StopBits() const { return FSettings.StopBits; }
    void SetStopBits(TStopBits v);
    TFlowControl FlowControl() const { return FSettings.FlowControl; }
    void SetFlowControl(TFlowControl v);
    bool DTREnabled() const { return FSettings.DTREnabled; }
    void SetDTREnabled(bool v) {
        FSettings.DTREnabled = v;
        SettingsChanged();
    }
    bool RTSEnabled() const { return FSettings.RTSEnabled; }
    void SetRTSEnabled(bool v) {
        FSettings.RTSEnabled = v;
        SettingsChanged();
    }
    quint32 RTSHoldDelay() const { return FSettings.RTSHoldDelay; }
    void SetRTSHoldDelay(qint64 v);
    TTransmissionMode TransmissionMode() const { return FSettings.TransmissionMode; }
    void SetTransmissionMode(TTransmissionMode v);
    quint32 SilentInterval() const { return FSettings.SilentInterval; }
    void SetSilentInterval(qint64 v);
    TConnectionMode ConnectionMode() const { return FSettings.ConnectionMode; }
    void SetConnectionMode(TConnectionMode v);
    TThreadPriority ThreadPriority() const { return FSettings.ThreadPriority; }
    void SetThreadPriority(TThreadPriority v);
    quint32 RefetchDelay() const { return FSettings.RefetchDelay; }
    void SetRefetchDelay(qint64 v);
    quint32 SendTimeout() const { return FSettings.SendTimeout; }
    void SetSendTimeout(qint64 v);
    quint32 ReceiveTimeout() const { return FSettings.ReceiveTimeout; }
    void SetReceiveTimeout(qint64 v);
    quint32 MaxRetries() const { return FSettings.MaxRetries; }
    void SetMaxRetries(qint64 v);
    quint32 TurnaroundDelay() const { return FSettings.TurnaroundDelay; }
    void SetTurnaroundDelay(qint64 v);
    // The request timer's value, kept with the line's settings in Config.ini.
    qint32 RequestTimer() const { return FRequestTimer; }
    void SetRequestTimer(qint32 v) { FRequestTimer = v; }
    const TModbusSettings& Settings() const { return FSettings; }
    // Every setting at once, checked whole first (CheckSettings): a value
    // out of bounds raises ERangeError and changes nothing.
    void SetSettings(const TModbusSettings& settings);

    // --- line ---
    // Opens the serial port and starts the worker thread. Raises an error
    // naming the port and the system's reason when the port cannot be opened.
    void Open() override;
    // Stops the worker (a transaction in flight is abandoned) and closes the
    // port. Always returns; does nothing when not open.
    void Close() override;
    bool Active() const override { return FActive; }
    // Whether the line was last closed because the port went away under the
    // worker, not by Close(); true from before OnBeforeClose of that close
    // until the next Open.
    bool ClosedByLoss() const { return FClosedByLoss; }

    // --- clients, in the order they were registered ---
    int ClientCount() const override { return FClients.size(); }
    TModbusClient* Clients(int index) const override;

    // Serial ports present: the system's serial devices and the stable
    // /dev/serial/by-id names of USB adapters.
    static QStringList SerialPorts();

    // --- events (GUI thread) ---
    std::function<void()> OnBeforeOpen;
    std::function<void()> OnAfterOpen;
    std::function<void()> OnBeforeClose;
    std::function<void()> OnAfterClose;
    std::function<void(const QByteArray&)> OnFrameSend;
    std::function<void(const QByteArray&)> OnFrameReceive;
    // While a frame event runs: when the worker sent or received that frame.
    std::chrono::steady_clock::time_point EventTime() const { return FEventTime; }

    // Queues a request of a client; returns its ID. Used by TModbusClient.
    quint32 Submit(TModbusClient* client, quint8 function, quint16 a, quint16 b, void* userData);

    // Requests queued or on the line whose completion has not been raised.
    int InFlight() const { return int(FPending.size()); }

    // Why the worker gave up on the port when it vanished; empty otherwise.
    QString LastError() const { return FLastError; }

private:
    friend class TModbusClient;
    void RegisterClient(TModbusClient* c);
    void UnregisterClient(TModbusClient* c);
    // Raises what the worker reported; `bounded`: for a few milliseconds
    // at most, the rest at the event loop's next turn.
    void Drain(bool bounded = true);
    void Deliver(TWorkerEvent& e);
    void StopWorker();
    void CloseLine(bool lost);
    // Hands changed settings to the worker of an open line.
    void SettingsChanged();

    TModbusSettings FSettings;
    qint32 FRequestTimer = 0;
    bool FActive = false;
    bool FClosedByLoss = false;
    bool FDestroying = false;
    bool FDraining = false;
    quint64 FSession = 0;
    quint32 FNextID = 0;
    // Requests handed to the worker and not completed, by ID, with the
    // client that made them; a client that goes away takes its own out, so
    // a completion finds its client here or is nobody's.
    QHash<quint32, TModbusClient*> FPending;
    QString FLastError;
    TLineProvider FLineProvider;
    std::chrono::steady_clock::time_point FEventTime{};
    QVector<TModbusClient*> FClients;
    std::unique_ptr<TModbusHandOff> FHandOff;
    std::unique_ptr<TModbusWorker> FWorker;
    QSocketNotifier* FNotifier = nullptr;
    int FFd = -1;
};

} // namespace blx
