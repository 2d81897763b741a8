/*
 * Turns the rig's samples, events, health and status into MQTT topics and compact JSON, and reads
 * flow commands out of arriving messages. The code keeps no state of its own: callers pass in the
 * root, the rows and the current time. Topics are made by appending to a root that ends in a
 * slash, and ParseCommand expects that same root in front of a command's topic. A command comes
 * out either as a filled Command or with a reason in Refused, and the publisher answers both kinds
 * through AckPayload.
 */
#include "mqtt/MqttMessages.h"

#include "domain/acquisition/ReplyDecoder.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace blx::mqtt {

namespace {

// Counted in UTF-16 units, not in bytes of the encoded topic.
constexpr int kMaxLevel = 64;

// Every value but 0 reads as "flow", so a caller with an optional part must test for a negative
// one first, as EventPayload does.
const char* PartName(int part) {
    return part == 0 ? "dilution" : "flow";
}

// Flow of a raw value, at the resolution of one raw step (the decimals of
// the exports), so that 16100 of 1000 reads 503.13, not 503.12500000000006.
double Flow(double raw, double capacity) {
    // Raw 32000 is the full capacity.
    const double flow = raw * capacity / 32000.0;
    // A zero, negative or non-finite capacity has no usable logarithm below, so the flow goes back
    // unrounded.
    if (!(capacity > 0.0) || !std::isfinite(capacity) || !std::isfinite(flow))
        return flow;
    // For a capacity of 1000 one raw step is 1/32; log10(32) is about 1.51, which rounds up to 2
    // decimals. The clamp gives capacities above 32000 whole numbers and stops very small ones at
    // 6 decimals.
    const int decimals =
        std::clamp(static_cast<int>(std::ceil(std::log10(32000.0 / capacity))), 0, 6);
    const double scale = std::pow(10.0, decimals);
    return std::round(flow * scale) / scale;
}

// A float as JSON takes it: the shortest decimal that reads back as the
// float ("0.8"), not the digits of its widening to double.
QJsonValue Number(float v) {
    if (!std::isfinite(v))
        return QJsonValue(QJsonValue::Null);
    char buf[32];
    // to_chars writes no terminator; the end passed is one short of the buffer so that a byte is
    // left for it.
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
    *r.ptr = '\0';
    return QJsonValue(std::strtod(buf, nullptr));
}

QJsonValue Finite(double v) {
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null);
}

QByteArray Compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

QString TopicLevel(const QString& text) {
    // Cut before the replacement, which is one for one, so the limit still holds afterwards. If
    // the cut splits a surrogate pair, the half left over becomes "_" like any other surrogate.
    QString out = text.left(kMaxLevel);
    for (QChar& c : out)
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c == QLatin1Char('/') ||
            c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate() ||
            c.category() == QChar::Other_Format)
            c = QLatin1Char('_');
    // Only a leading "$" matters to a broker; one further in stays. "$Lab/1" ends up as "_Lab_1".
    if (out.startsWith(QLatin1Char('$')))
        out[0] = QLatin1Char('_');
    return out.isEmpty() ? QStringLiteral("_") : out;
}

QString LogSafe(const QString& text) {
    // The cap bounds what one message from outside can add to the log.
    QString out = text.left(200);
    for (QChar& ch : out) {
        const char16_t u = ch.unicode();
        if (u < 0x20)
            ch = QChar(static_cast<char16_t>(0x2400 + u));
        else if (u == 0x7F)
            ch = QChar(static_cast<char16_t>(0x2421));
        else if (u == 0x2028 || u == 0x2029 || u == 0x85)
            ch = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

QByteArray TopicRoot(const QString& rig) {
    return "blendex/" + TopicLevel(rig).toUtf8() + '/';
}

QString IsoLocalTime(qint64 ms, bool withMs) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    // The offset in force at that moment, so summer and winter times each carry their own. The
    // sign is written separately from the digits: -12600 s gives 210 minutes and "-03:30".
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString zone = QStringLiteral("%1%2:%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return local.toString(withMs ? QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")
                                 : QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           zone;
}

QByteArray SampleTopic(const QByteArray& root, const TSampleRow& row) {
    // Slots 0 to 11 are the dilution MFCs of beds 1 to 12, and the flow MFCs follow in the same
    // order: slot 14 is the flow of bed 3.
    const int bed = row.Slot % 12 + 1;
    return root + "bed/" + QByteArray::number(bed) + '/' + PartName(row.Slot < 12 ? 0 : 1);
}

QByteArray SamplePayload(const TSampleRow& r) {
    const double cap = r.Capacity;
    QJsonObject o;
    o.insert(QStringLiteral("time"), IsoLocalTime(r.Time * 1000, false));
    // The raw values are averaged first and converted once, so rounding happens only at the end: a
    // sum of 48300 over 3 readings is raw 16100, or 503.13 at capacity 1000. A window without
    // readings gives 0 instead of a division by zero.
    const double mean = r.Readings > 0 ? double(r.RawSum) / double(r.Readings) : 0.0;
    o.insert(QStringLiteral("mean"), Finite(Flow(mean, cap)));
    o.insert(QStringLiteral("min"), Finite(Flow(r.RawMin, cap)));
    o.insert(QStringLiteral("max"), Finite(Flow(r.RawMax, cap)));
    o.insert(QStringLiteral("readings"), qint64(r.Readings));
    // Null keeps a missing set point apart from a real set point of 0.
    o.insert(QStringLiteral("set_point"),
             r.HasSetPoint ? Number(r.SetPoint) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("capacity"), Number(r.Capacity));
    o.insert(QStringLiteral("address"), int(r.Address));
    if (r.Unit >= 0) {
        o.insert(QStringLiteral("unit"), int(r.Unit));
        QString name = TReplyDecoder::CapacityUnitText(r.Unit);
        if (name.startsWith(QLatin1Char('(')) && name.endsWith(QLatin1Char(')')))
            name = name.mid(1, name.size() - 2);
        // The grid's soft hyphen stands for a superscript minus.
        name.replace(QChar(0x00AD), QChar(0x207B));
        o.insert(QStringLiteral("unit_name"), name);
    } else {
        // Both keys stay in the payload as null, so a subscriber finds the same fields with or
        // without a unit.
        o.insert(QStringLiteral("unit"), QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("unit_name"), QJsonValue(QJsonValue::Null));
    }
    o.insert(QStringLiteral("alarm"), r.Alarm);
    return Compact(o);
}

QByteArray EventPayload(const TRunEvent& e) {
    QJsonObject o;
    o.insert(QStringLiteral("time"), IsoLocalTime(e.TimeMs, true));
    o.insert(QStringLiteral("kind"), QString::fromLatin1(EventKindName(int(e.Kind))));
    // Beds count from 1, so 0 means none here, while part and address use negative values for none
    // because 0 is a valid part. A default QJsonValue is null.
    o.insert(QStringLiteral("bed"), e.Bed > 0 ? QJsonValue(int(e.Bed)) : QJsonValue());
    o.insert(QStringLiteral("part"),
             e.Part >= 0 ? QJsonValue(QString::fromLatin1(PartName(e.Part))) : QJsonValue());
    o.insert(QStringLiteral("address"), e.Address >= 0 ? QJsonValue(int(e.Address)) : QJsonValue());
    o.insert(QStringLiteral("detail"), e.Detail);
    return Compact(o);
}

QByteArray HealthTopic(const QByteArray& root, const THealthRow& row) {
    // Keyed by address, not by bed; the publisher sends it retained, so the broker holds the
    // latest row of each address.
    return root + "health/" + QByteArray::number(row.Address);
}

QByteArray HealthPayload(const THealthRow& row, qint64 nowMs) {
    const TMfcHealth& h = row.Health;
    QJsonObject o;
    o.insert(QStringLiteral("time"), IsoLocalTime(nowMs, false));
    o.insert(QStringLiteral("bed"), row.Slot % 12 + 1);
    o.insert(QStringLiteral("part"), QString::fromLatin1(PartName(row.Slot < 12 ? 0 : 1)));
    o.insert(QStringLiteral("address"), int(row.Address));
    o.insert(QStringLiteral("ok"), qint64(h.Ok));
    o.insert(QStringLiteral("no_reply"), qint64(h.NoReply));
    o.insert(QStringLiteral("bad_crc"), qint64(h.BadCrc));
    o.insert(QStringLiteral("exception"), qint64(h.Exception));
    o.insert(QStringLiteral("other"), qint64(h.Other));
    o.insert(QStringLiteral("retries"), qint64(h.Retries));
    o.insert(QStringLiteral("exception_codes"), h.ExceptionCodes());
    o.insert(QStringLiteral("last_ms"), h.LastReplyMicros / 1000.0);
    // Null until a reply has been timed. The sum is in microseconds: 4500 over 3 replies gives 1.5
    // ms.
    o.insert(QStringLiteral("mean_ms"),
             h.Replies > 0 ? QJsonValue(double(h.ReplyMicrosSum) / double(h.Replies) / 1000.0)
                           : QJsonValue());
    o.insert(QStringLiteral("last_error"), h.LastError);
    o.insert(QStringLiteral("last_error_time"),
             h.LastErrorMs > 0 ? QJsonValue(IsoLocalTime(h.LastErrorMs, true)) : QJsonValue());
    return Compact(o);
}

bool HealthChanged(const TMfcHealth& a, const TMfcHealth& b) {
    // Ok, Retries and the reply times are not compared themselves; their changes go out with the
    // publisher's HealthSeconds interval. Testing for inequality also catches counters that have
    // gone back.
    return a.NoReply != b.NoReply || a.BadCrc != b.BadCrc || a.Exception != b.Exception ||
           a.Other != b.Other || a.LastErrorMs != b.LastErrorMs || a.Any() != b.Any();
}

QByteArray StatusPayload(bool online, const QString& rig, qint64 nowMs) {
    QJsonObject o;
    o.insert(QStringLiteral("state"),
             online ? QStringLiteral("online") : QStringLiteral("offline"));
    // The name as configured, not the form TopicLevel made of it for the topic.
    o.insert(QStringLiteral("rig"), rig);
    // The publisher passes 0 for its will, which is handed over before connecting and cannot know
    // when the connection will be lost.
    if (nowMs > 0)
        o.insert(QStringLiteral("time"), IsoLocalTime(nowMs, true));
    return Compact(o);
}

TCommandParse ParseCommand(const QByteArray& root, const QByteArray& topic,
                           const QByteArray& payload) {
    TCommandParse out;
    // The id first, so that even a refused command is answered by its id.
    QJsonParseError error{};
    // An oversized payload is not parsed at all. It leaves an empty object and no parse error, so
    // the answer carries no id and the size check below supplies the reason.
    const QJsonDocument doc =
        payload.size() <= 4096 ? QJsonDocument::fromJson(payload, &error) : QJsonDocument();
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QStringLiteral("id"));
    if (id.isString())
        out.Id = id.toString().left(128);
    // Returns a copy of out with the id gathered so far and Command still empty.
    auto refuse = [&](const QString& why) {
        out.Refused = why;
        return out;
    };
    const QByteArray prefix = root + "cmd/bed/";
    if (!topic.startsWith(prefix) || !topic.endsWith("/flow"))
        return refuse(QStringLiteral("unknown command topic"));
    // The 5 is the length of "/flow". In "cmd/bed/flow" prefix and ending share a slash; the
    // length is then -1, which takes the rest, "flow", and that fails as a number.
    const QByteArray bedText = topic.mid(prefix.size(), topic.size() - prefix.size() - 5);
    bool okBed = false;
    const int bed = bedText.toInt(&okBed);
    // Comparing with the number written back refuses spellings such as "03" or "+3" that toInt
    // accepts, so each bed has exactly one command topic.
    if (!okBed || bed < 1 || bed > 12 || bedText != QByteArray::number(bed))
        return refuse(QStringLiteral("no bed %1 (beds are 1 to 12)")
                          .arg(QString::fromUtf8(bedText.left(16))));
    if (payload.size() > 4096)
        return refuse(QStringLiteral("message longer than 4096 bytes"));
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return refuse(QStringLiteral("not a JSON object"));
    // The id is required because the answer names it and the publisher uses it to recognise a
    // repeated command.
    if (!id.isString() || id.toString().isEmpty())
        return refuse(QStringLiteral("no \"id\" text"));
    // Tests the original text, since out.Id is already cut to 128. A longer id is refused rather
    // than shortened, or two ids with the same beginning would count as one.
    if (id.toString().size() > 128)
        return refuse(QStringLiteral("\"id\" longer than 128 characters"));
    const QJsonValue value = o.value(QStringLiteral("value"));
    // A number in quotes, such as "0.8", is a string and is refused.
    if (!value.isDouble())
        return refuse(QStringLiteral("no \"value\" number"));
    const double v = value.toDouble();
    // No upper limit is applied here; the publisher's OnCommand can still refuse the flow.
    if (!std::isfinite(v) || v < 0.0)
        return refuse(QStringLiteral("\"value\" must be a flow of 0 or more"));
    // The only place that fills Command, reached after every check has passed, so Refused is empty
    // whenever Command is set.
    out.Command = TFlowCommand{bed, v, id.toString()};
    return out;
}

QByteArray AckPayload(const QString& id, bool done, const QString& reason, qint64 nowMs) {
    QJsonObject o;
    // Null tells a sender that no usable id could be read from its message.
    o.insert(QStringLiteral("id"), id.isEmpty() ? QJsonValue() : QJsonValue(id));
    o.insert(QStringLiteral("outcome"), done ? QStringLiteral("done") : QStringLiteral("refused"));
    if (!reason.isEmpty())
        o.insert(QStringLiteral("reason"), reason);
    o.insert(QStringLiteral("time"), IsoLocalTime(nowMs, true));
    return Compact(o);
}

} // namespace blx::mqtt
