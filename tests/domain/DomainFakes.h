#pragma once
// Stand-ins for what the domain layer reaches outside itself, so that its
// rules run in a test without a window, a serial line, a partner or real
// time: a clock and a timer the test moves, Modbus clients whose replies the
// test gives, a log that keeps its lines, a partner that answers as told.

#include "domain/Ports.h"
#include "domain/records/RecordTypes.h"
#include "platform/core/Clock.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace blx::test {

class TFakeClock final : public IClock {
public:
    QDateTime Now() const override { return FNow; }
    void Set(const QDateTime& t) { FNow = t; }
    void Advance(qint64 ms) { FNow = FNow.addMSecs(ms); }

private:
    QDateTime FNow{QDate(2026, 12, 16), QTime(9, 0)};
};

// Fires when the test lets enough time pass (Elapse); keeps the program's
// timer rules: enabling a counting timer does not restart it, a changed
// interval restarts the count.
class TFakeTimer final : public ITimer {
public:
    bool Enabled() const override { return FEnabled; }
    void SetEnabled(bool value) override;
    int Interval() const override { return FInterval; }
    void SetInterval(int ms) override;
    bool IsCounting() const override { return FEnabled && FInterval >= 0; }
    // Lets ms pass; fires once when the count runs out (and counts again).
    void Elapse(int ms);
    int Fired = 0;

private:
    bool FEnabled = false;
    int FInterval = 1000;
    int FElapsed = 0;
};

struct TFakeRequest {
    quint32 ID = 0;
    quint8 Function = 0;
    quint16 A = 0; // start register / register
    quint16 B = 0; // count / value
    quint8 Address = 0;
};

class TFakeLine;

class TFakeClient final : public IModbusClient {
public:
    TFakeClient(TFakeLine& line, const QString& name, int tag, int address);
    QString Name() const override { return FName; }
    quint8 ServerAddress() const override { return FAddress; }
    void SetServerAddress(int v) override;
    qint32 Tag() const override { return FTag; }
    quint32 ReadHoldingRegisters(quint16 StartReg, quint16 RegCount,
                                 void* UserData = nullptr) override;
    quint32 WriteSingleRegister(quint16 RegAddr, quint16 RegValue,
                                void* UserData = nullptr) override;

private:
    TFakeLine& FLine;
    QString FName;
    int FTag;
    quint8 FAddress;
};

// The 24 clients of the program in their order, and the requests they were
// asked for, oldest first; Complete answers the oldest one still open.
class TFakeLine final : public IModbusLine {
public:
    TFakeLine();
    bool Active() const override { return FActive; }
    void Open() override;
    void Close() override { FActive = false; }
    QString Port() const override { return QStringLiteral("fake"); }
    int ClientCount() const override { return static_cast<int>(FClients.size()); }
    TFakeClient* Clients(int index) const override;

    // What Open does; an error text makes it fail.
    QString OpenError;
    // Requests not completed yet, and every request ever made.
    struct TPending {
        TFakeClient* Client;
        TFakeRequest Request;
    };
    QList<TPending> Pending;
    QList<TFakeRequest> Sent;
    // Completes the oldest pending request: a read gets `values` (zeros
    // unless normal), a write its own echo. False when none is pending.
    // `line`: what the tries met on the line (retries, check sums, the
    // exception code, the reply time), copied into the completion.
    bool Complete(TServerReply reply = srNormalReply, const TRegValues& values = {},
                  const TTransactionInfo& line = {});

    // When set, the outcome of every request that goes on the line (in
    // place of Complete's and Run's): from the request and its position on
    // the line, the reply and the registers.
    std::function<TServerReply(const TFakeRequest& r, int position, TRegValues& values)> Responder;
    // The requests in the order they went on the line.
    QList<TFakeRequest> OnLine;

private:
    friend class TFakeClient;
    quint32 Queue(TFakeClient* c, quint8 function, quint16 a, quint16 b);
    void Raise(const TPending& p, TServerReply reply, const TRegValues& values,
               const TTransactionInfo& line);
    // In one block, in their order: the cycle, which orders clients by
    // where they sit in memory, then meets them in the same order in every
    // test.
    std::vector<TFakeClient> FClients;
    bool FActive = false;
    quint32 FNextID = 0;
};

class TLogRecorder final : public ILogSink {
public:
    void AddMbusLog(const QString& text, TColour colour) override {
        Mbus << text;
        if (colour == Red)
            RedMbus << text;
    }
    void AddWMLog(const QString& text, TColour colour) override {
        WM << text;
        if (colour == Red)
            RedWM << text;
    }
    QStringList Mbus, WM, RedWM, RedMbus;
};

class TFakeLinkSender final : public ILinkSender {
public:
    void InitLibrary(TWindowHandle own, const QString&, const QString&) override { Own = own; }
    bool FindWindow(const QString&, const QString&) override { return PartnerPresent; }
    std::int32_t SendString(const QString& text) override {
        Texts << text;
        return Answer;
    }
    std::int32_t SendRecord(const TSampleRecord& record) override {
        Records << record;
        return Answer;
    }
    bool PartnerPresent = true;
    std::int32_t Answer = 4242;
    TWindowHandle Own = 0;
    QStringList Texts;
    QList<TSampleRecord> Records;
};

// A record sink that keeps everything it is given.
class TRecordMemory final : public IRecordSink {
public:
    void AddSamples(const std::vector<TSampleRow>& rows) override {
        Samples.insert(Samples.end(), rows.begin(), rows.end());
        ++SampleCalls;
    }
    void AddEvent(const TRunEvent& event) override { Events.push_back(event); }
    void SetHealth(const std::vector<THealthRow>& rows) override { Health.push_back(rows); }
    std::vector<TSampleRow> Samples;
    std::vector<TRunEvent> Events;
    std::vector<std::vector<THealthRow>> Health;
    int SampleCalls = 0;
};

} // namespace blx::test
