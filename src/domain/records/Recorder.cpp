/*
 * Gathers measured values, transaction results and events and passes them to one sink. AddReading
 * adds each raw value to its MFC's slot; Tick, aimed by AimTick at the window's end, lets
 * EndWindow turn the filled slots into rows in FEnded, and HandOver passes these on. All slots
 * share FWindowStart, which Tick moves on from window to window. The statistics run beside this:
 * TransactionObserved counts into the model, and WriteHealth reads the counts back from there.
 * Without a sink, or after Close, readings and events are dropped.
 */
#include "domain/records/Recorder.h"

#include "domain/rig/RigModel.h"
#include "platform/core/Clock.h"
#include "platform/core/Timer.h"
#include "platform/modbus/ModbusConnection.h"

#include <algorithm>
#include <charconv>

namespace blx {

namespace {

// Indexed by the number of the kind; the empty entry 0 makes kind 1 "program_started". A new kind
// needs its name at the same position: a list that is too short still compiles and leaves null
// pointers at its end.
const char* const kEventKindNames[kLastEventKind + 1] = {
    "",
    "program_started",
    "program_closed",
    "start",
    "stop",
    "set_point",
    "partner_command",
    "flow_alarm",
    "flow_alarm_cleared",
    "com_alarm",
    "connection_opened",
    "connection_closed",
    "connection_lost",
    "settings_saved",
    "lock",
    "unlock",
    "program",
    "program_set_point",
    "alarm_band",
    "set_point_changed",
};

// Expects a transaction that was not clean: a normal reply without errors would come out as "reply
// broken off (retried)". Where both kinds of error occurred, the bad CRC is the one named.
QString ReplyText(const TTransactionInfo& info) {
    switch (info.Reply) {
    case srNone:
        return info.CrcErrors > 0       ? QStringLiteral("bad CRC")
               : info.BrokenReplies > 0 ? QStringLiteral("reply broken off")
                                        : QStringLiteral("no reply");
    case srInvalidFrame:
        return info.CrcErrors > 0 ? QStringLiteral("bad CRC") : QStringLiteral("reply broken off");
    case srUnexpectedReply:
        return QStringLiteral("unexpected reply");
    case srUnmatchedReply:
        return QStringLiteral("reply does not fit the request");
    case srExceptionReply:
        return QStringLiteral("exception %1").arg(info.ExceptionCode);
    case srNormalReply:
        break;
    }
    // A good reply after bad tries.
    return info.CrcErrors > 0 ? QStringLiteral("bad CRC (retried)")
                              : QStringLiteral("reply broken off (retried)");
}

} // namespace

const char* EventKindName(int kind) {
    return kind >= 1 && kind <= kLastEventKind ? kEventKindNames[kind] : "";
}

// Codes with a count of 0 are left out: code 2 seen three times and one code outside the table
// give "2:3 other:1".
QString TMfcHealth::ExceptionCodes() const {
    QStringList parts;
    for (int code = 1; code < static_cast<int>(ExceptionByCode.size()); ++code)
        if (ExceptionByCode[static_cast<std::size_t>(code)] > 0)
            parts << QStringLiteral("%1:%2").arg(code).arg(
                ExceptionByCode[static_cast<std::size_t>(code)]);
    if (ExceptionByCode[0] > 0)
        parts << QStringLiteral("other:%1").arg(ExceptionByCode[0]);
    return parts.join(QLatin1Char(' '));
}

// The bad tries and the final outcome are counted separately: a normal reply after two bad check
// sums adds 1 to Ok and 2 to BadCrc, and still sets LastError to "bad CRC (retried)".
void CountTransaction(TMfcHealth& h, const TTransactionInfo& info, quint8 /*function*/,
                      qint64 nowMs) {
    h.Retries += info.Retries;
    h.BadCrc += info.CrcErrors;
    h.Other += info.BrokenReplies;
    switch (info.Reply) {
    case srNormalReply:
        ++h.Ok;
        break;
    case srNone:
        // Bad replies of its tries are counted above; a request is without
        // any reply only when none came at all.
        if (info.CrcErrors == 0 && info.BrokenReplies == 0)
            ++h.NoReply;
        break;
    case srExceptionReply:
        ++h.Exception;
        // Entry 0 takes the codes beyond the table, so that no code from the line can write past
        // the array.
        ++h.ExceptionByCode[info.ExceptionCode < h.ExceptionByCode.size() ? info.ExceptionCode : 0];
        break;
    case srUnexpectedReply:
    case srUnmatchedReply:
        ++h.Other;
        break;
    case srInvalidFrame:
        // Counted as what it was (a bad check sum or a broken reply) above.
        break;
    }
    // Replies counts just the requests whose time went into ReplyMicrosSum, so the two together
    // give a mean that untimed requests do not pull down.
    if (info.ReplyMicros > 0) {
        h.LastReplyMicros = info.ReplyMicros;
        h.ReplyMicrosSum += info.ReplyMicros;
        ++h.Replies;
    }
    if (info.Reply != srNormalReply || info.CrcErrors > 0 || info.BrokenReplies > 0) {
        h.LastError = ReplyText(info);
        h.LastErrorMs = nowMs;
    }
}

TRecorder::TRecorder(TRigModel& model, const IClock& clock, ITimer& tick, int sampleSeconds)
    : FModel(model), FClock(clock), FTick(tick), FSampleSeconds(std::max(1, sampleSeconds)) {
    // Room for two full rounds of rows (48), so that EndWindow normally appends without
    // allocating.
    FEnded.reserve(2 * kMfcCount);
    // The signal connected below reports changes only, so the set points already in the model are
    // read once here.
    for (const TMfcId& id : TMfcId::All())
        RefreshSetPoint(id);
    connect(&FModel, &TRigModel::setPointTextChanged, this,
            [this](const TMfcId& id) { RefreshSetPoint(id); });
    FTick.SetEnabled(false);
    FTick.OnTimer = [this](ITimer*) { Tick(); };
    const QDateTime now = FClock.Now();
    FWindowStart = WindowOf(now.toSecsSinceEpoch());
    FLastHealth = now.toSecsSinceEpoch();
}

TRecorder::~TRecorder() {
    // The callback captures this, and the timer is only referenced here, so it could still fire
    // after the recorder is gone.
    FTick.OnTimer = nullptr;
}

void TRecorder::SetSink(IRecordSink* sink) {
    FSink = sink;
    if (FSink && !FClosed) {
        AimTick(FClock.Now().toMSecsSinceEpoch());
        FTick.SetEnabled(true);
    } else {
        FTick.SetEnabled(false);
    }
}

void TRecorder::SetSampleSeconds(int seconds) {
    FSampleSeconds = std::max(1, seconds);
    FWindowStart = WindowOf(FClock.Now().toSecsSinceEpoch());
}

// Rounds down to a multiple of the window length, so windows follow the clock and not the
// program's start: with 60 s, 125 gives 120. The correction of a negative remainder keeps it
// rounding down below zero too: -5 gives -60.
qint64 TRecorder::WindowOf(qint64 seconds) const {
    qint64 r = seconds % FSampleSeconds;
    if (r < 0)
        r += FSampleSeconds;
    return seconds - r;
}

void TRecorder::AimTick(qint64 nowMs) {
    // At the end of the window in progress (a little after, so that the
    // clock reads the new window when the timer fires).
    const qint64 next = (WindowOf(nowMs / 1000) + FSampleSeconds) * 1000;
    // With 60 s windows and the clock at 125300 ms, next is 180000 and the interval 54702 ms. The
    // limit of one hour keeps the value within an int; with longer windows Tick runs early, finds
    // the window unchanged and aims again.
    FTick.SetInterval(static_cast<int>(std::clamp<qint64>(next - nowMs + 2, 1, 3600 * 1000)));
}

// A cell without a number gives nullopt, which AddReading records as "no set point" and not as a
// set point of 0.
void TRecorder::RefreshSetPoint(const TMfcId& id) {
    const std::optional<double> v = FModel.SetPointCellValue(id);
    FSetPoints[static_cast<std::size_t>(id.ClientIndex())] =
        v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
}

void TRecorder::AddReading(const TMfcId& id, quint16 raw) {
    if (!FSink || FClosed)
        return;
    const int slot = id.ClientIndex();
    TWindow& w = FWindows[static_cast<std::size_t>(slot)];
    const TMfcState& m = FModel.Mfc(id);
    const std::optional<float>& sp = FSetPoints[static_cast<std::size_t>(slot)];
    if (w.Readings == 0) {
        w.Start = FWindowStart;
        // The first reading sets both limits; the default of 0 would otherwise remain as the
        // minimum.
        w.Min = w.Max = raw;
    }
    // What the window's row tells it was read against: as at its last
    // reading (a partner's command within a window shows from that window).
    w.Address = m.Address;
    w.Capacity = m.ShownCapacity;
    w.Unit = static_cast<qint16>(m.UnitCode);
    w.HasSetPoint = sp.has_value();
    w.SetPoint = sp.value_or(0.0f);
    // Stays set once the MFC was in alarm at one reading of the window, while the values above are
    // overwritten by each reading.
    w.Alarm = w.Alarm || m.InAlarm;
    ++w.Readings;
    // The sum and the count are kept, not a mean: 100, 104 and 99 give 303 over 3 readings, from
    // which 101 follows.
    w.Sum += raw;
    w.Min = std::min(w.Min, raw);
    w.Max = std::max(w.Max, raw);
}

// A slot without readings gives no row. Resetting the slot makes the next AddReading take a new
// start time and new limits.
void TRecorder::EndWindow(int slot) {
    TWindow& w = FWindows[static_cast<std::size_t>(slot)];
    if (w.Readings == 0)
        return;
    TSampleRow r;
    r.Time = w.Start;
    r.Slot = static_cast<quint8>(slot);
    r.Address = w.Address;
    r.RawMin = w.Min;
    r.RawMax = w.Max;
    r.Readings = w.Readings;
    r.RawSum = w.Sum;
    r.HasSetPoint = w.HasSetPoint;
    r.SetPoint = w.SetPoint;
    r.Capacity = w.Capacity;
    r.Unit = w.Unit;
    r.Alarm = w.Alarm;
    FEnded.push_back(r);
    w = TWindow{};
}

// Rows that ended while there was no sink stay in FEnded and go to the next sink that is set.
void TRecorder::HandOver() {
    if (FEnded.empty() || !FSink)
        return;
    FSink->AddSamples(FEnded);
    FEnded.clear();
}

void TRecorder::Tick() {
    if (FClosed)
        return;
    const QDateTime now = FClock.Now();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const qint64 window = WindowOf(nowMs / 1000);
    // Tests for a different window, not a later one, so a clock set back also ends the windows.
    if (window != FWindowStart) {
        for (int slot = 0; slot < kMfcCount; ++slot)
            EndWindow(slot);
        FWindowStart = window;
    }
    HandOver();
    // The second condition catches a clock set back; the difference alone would stay too small
    // until the old time was reached again.
    if (nowMs / 1000 - FLastHealth >= kHealthSeconds || nowMs / 1000 < FLastHealth)
        WriteHealth();
    AimTick(nowMs);
}

// FWindowStart stays as it is, so readings that follow within the same window form a second row
// with the same start time.
void TRecorder::CloseWindows() {
    if (FClosed)
        return;
    for (int slot = 0; slot < kMfcCount; ++slot)
        EndWindow(slot);
    HandOver();
}

// Passes running totals, as nothing is reset here. The time is noted even without a sink, and Tick
// counts its next minute from this call, whoever made it.
void TRecorder::WriteHealth() {
    FLastHealth = FClock.Now().toSecsSinceEpoch();
    if (!FSink || FClosed)
        return;
    std::vector<THealthRow> rows;
    for (const TMfcId& id : TMfcId::All()) {
        const TMfcState& m = FModel.Mfc(id);
        if (!m.Health.Any())
            continue;
        rows.push_back(THealthRow{static_cast<quint8>(id.ClientIndex()), m.Address, m.Health});
    }
    if (!rows.empty())
        FSink->SetHealth(rows);
}

void TRecorder::Close() {
    if (FClosed)
        return;
    // FClosed is set only after these three calls, because each of them does nothing once it is
    // set.
    Note(TEventKind::ProgramClosed);
    CloseWindows();
    WriteHealth();
    FClosed = true;
    FTick.SetEnabled(false);
}

void TRecorder::TransactionObserved(IModbusClient* client, const TTransactionInfo& info,
                                    quint8 function) {
    if (!client)
        return;
    const std::optional<TMfcId> id = TMfcId::FromTag(client->Tag());
    if (!id)
        return;
    // Must match the condition in CountTransaction under which LastErrorMs is stored, or an error
    // could be stored with the time 0. For a good reply the clock is not read.
    const bool bad = info.Reply != srNormalReply || info.CrcErrors > 0 || info.BrokenReplies > 0;
    FModel.CountTransaction(*id, info, function, bad ? FClock.Now().toMSecsSinceEpoch() : 0);
}

void TRecorder::Note(TEventKind kind, const QString& detail) {
    if (!FSink || FClosed)
        return;
    TRunEvent e;
    e.TimeMs = FClock.Now().toMSecsSinceEpoch();
    e.Kind = kind;
    e.Detail = detail;
    FSink->AddEvent(e);
}

void TRecorder::NoteMfc(TEventKind kind, const TMfcId& id, const QString& detail) {
    if (!FSink || FClosed)
        return;
    TRunEvent e;
    e.TimeMs = FClock.Now().toMSecsSinceEpoch();
    e.Kind = kind;
    e.Bed = static_cast<qint8>(id.Bed());
    e.Part = id.IsDilution() ? 0 : 1;
    e.Address = FModel.Mfc(id).Address;
    e.Detail = detail;
    FSink->AddEvent(e);
}

bool TRecorder::Sync(int timeoutMs) {
    return !FSink || FClosed || FSink->Sync(timeoutMs);
}

// Narrowing to float comes first: a float 0.1 widened to double would otherwise print as
// 0.10000000149011612. std::to_chars ignores the locale, so the decimal sign is a point.
QString TRecorder::Number(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
    return QString::fromLatin1(buf, r.ptr - buf);
}

} // namespace blx
