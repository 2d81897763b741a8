/*
 * Carries a Modbus request from the client that makes it to the handler that hears of its outcome,
 * with the test deciding when. A client's read or write becomes a numbered entry in Sent and
 * Pending; Complete takes the oldest entry, settles its reply and values, and Raise hands the
 * result to that entry's client. The line has to be open before a request is made. The timer moves
 * in the same way, through Elapse.
 */
#include "DomainFakes.h"

#include "domain/rig/MfcId.h"
#include "platform/core/SysUtils.h"

namespace blx::test {

void TFakeTimer::SetEnabled(bool value) {
    if (value == FEnabled)
        return;
    FEnabled = value;
    FElapsed = 0;
}

void TFakeTimer::SetInterval(int ms) {
    if (ms == FInterval)
        return;
    FInterval = ms;
    FElapsed = 0;
}

void TFakeTimer::Elapse(int ms) {
    if (!IsCounting())
        return;
    FElapsed += ms;
    if (FElapsed >= FInterval) {
        // Zeroed before the handler runs, and what ran over is dropped: with an interval of 1000,
        // Elapse(2500) fires once and the next count starts at 0.
        FElapsed = 0;
        ++Fired;
        if (OnTimer)
            OnTimer(this);
    }
}

TFakeClient::TFakeClient(TFakeLine& line, const QString& name, int tag, int address)
    : FLine(line), FName(name), FTag(tag), FAddress(static_cast<quint8>(address)) {}

void TFakeClient::SetServerAddress(int v) {
    if (v < 0 || v > 255)
        throw ERangeError();
    FAddress = static_cast<quint8>(v);
}

quint32 TFakeClient::ReadHoldingRegisters(quint16 StartReg, quint16 RegCount, void*) {
    return FLine.Queue(this, 3, StartReg, RegCount);
}

quint32 TFakeClient::WriteSingleRegister(quint16 RegAddr, quint16 RegValue, void*) {
    return FLine.Queue(this, 6, RegAddr, RegValue);
}

TFakeLine::TFakeLine() {
    FClients.reserve(TMfcId::All().size());
    for (const TMfcId& id : TMfcId::All())
        FClients.emplace_back(
            *this,
            QStringLiteral("%1%2").arg(id.IsDilution() ? "mbcDBed" : "mbcFBed").arg(id.Bed()),
            id.Tag(), id.DefaultAddress());
}

void TFakeLine::Open() {
    if (!OpenError.isEmpty())
        throw Exception(OpenError);
    FActive = true;
}

TFakeClient* TFakeLine::Clients(int index) const {
    if (index < 0 || index >= ClientCount())
        throw ERangeError();
    return const_cast<TFakeClient*>(&FClients[static_cast<size_t>(index)]);
}

quint32 TFakeLine::Queue(TFakeClient* c, quint8 function, quint16 a, quint16 b) {
    if (!FActive)
        throw Exception(QStringLiteral("There is no active connection"));
    // The address is copied now, so a later SetServerAddress does not alter a request already
    // queued. IDs start at 1.
    const TFakeRequest r{++FNextID, function, a, b, c->ServerAddress()};
    Sent << r;
    Pending << TPending{c, r};
    return r.ID;
}

bool TFakeLine::Complete(TServerReply reply, const TRegValues& values,
                         const TTransactionInfo& line) {
    if (Pending.isEmpty())
        return false;
    // Taken off before the handler runs, so a request made from the handler joins Pending as a new
    // entry.
    const TPending p = Pending.takeFirst();
    OnLine << p.Request;
    TRegValues given = values;
    if (Responder)
        reply = Responder(p.Request, static_cast<int>(OnLine.size() - 1), given);
    Raise(p, reply, given, line);
    return true;
}

void TFakeLine::Raise(const TPending& p, TServerReply reply, const TRegValues& values,
                      const TTransactionInfo& line) {
    TTransactionInfo info = line;
    info.ID = p.Request.ID;
    info.Address = p.Request.Address;
    info.Reply = reply;
    TModbusReply r;
    r.Info = info;
    r.Function = p.Request.Function;
    r.Register = p.Request.A;
    if (p.Request.Function == 3) {
        r.Count = p.Request.B;
        // As many values as were asked for: {16000} for a read of 2 gives {16000, 0}, and surplus
        // values are dropped.
        r.Values = TRegValues(p.Request.B, 0);
        if (reply == srNormalReply)
            for (int i = 0; i < r.Values.size() && i < values.size(); ++i)
                r.Values[i] = values[i];
    } else {
        r.Count = 1;
        r.Value = p.Request.B;
    }
    if (p.Client->OnTransactionCompleted)
        p.Client->OnTransactionCompleted(p.Client, r);
}

} // namespace blx::test
