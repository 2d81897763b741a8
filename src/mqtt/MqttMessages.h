#pragma once
// What the rig publishes, as topics and JSON payloads, and the commands it
// takes. Pure functions: the publisher's thread calls them, the tests check
// them directly.
//
// Topics lie under "blendex/<rig>/". The rig's name comes from Config.ini or
// the host name and is made one safe topic level (TopicLevel): no "+", "#"
// or "/" of it reaches the topic, so it can neither reach another rig's
// topics nor act as a wildcard in a subscription.
//
// Times are ISO 8601 in the local time of the rig with its offset from UTC
// ("2026-12-16T09:00:01+01:00"); events keep their milliseconds.

#include "domain/records/RecordTypes.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace blx::mqtt {

// The text as one topic level: "+", "#", "/", control characters and NUL
// become "_", a leading "$" (the broker's own topics) too; at most 64
// characters; an empty text gives "_".
QString TopicLevel(const QString& text);

// "blendex/<rig>/" with the rig's name made one safe level.
QByteArray TopicRoot(const QString& rig);

// Text from outside (a topic, an id) as one log line: control characters
// shown as their visible symbols, line separators replaced.
QString LogSafe(const QString& text);

// ISO 8601 local time with the offset; milliseconds only when asked.
QString IsoLocalTime(qint64 msSinceEpoch, bool withMs);

// bed/<n>/<dilution|flow> of a sample row's MFC.
QByteArray SampleTopic(const QByteArray& root, const TSampleRow& row);
// The window of one MFC: time (its start), mean, min, max (flows in the
// unit of the capacity), readings, set_point (null without one), capacity,
// unit (code; null before the MFC reported one), unit_name ("ln min-1" as
// the grid shows it), alarm (the MFC was in flow alarm at a reading of the
// window).
QByteArray SamplePayload(const TSampleRow& row);

// The fields of `blendex-records events`: time, kind, bed, part, address,
// detail (bed, part and address null where the event has none).
QByteArray EventPayload(const TRunEvent& event);

// health/<address>: the MFC's line statistics.
QByteArray HealthTopic(const QByteArray& root, const THealthRow& row);
QByteArray HealthPayload(const THealthRow& row, qint64 nowMs);
// What of a health row is news worth a message at once: its failures.
bool HealthChanged(const TMfcHealth& before, const TMfcHealth& now);

// status: {"state":"online"|"offline","time":...,"rig":...}.
QByteArray StatusPayload(bool online, const QString& rig, qint64 nowMs);

// A flow command as it arrived: cmd/bed/<n>/flow with {"value":0.8,"id":"..."}.
struct TFlowCommand {
    int Bed = 0;
    double Value = 0.0;
    QString Id;
};
struct TCommandParse {
    std::optional<TFlowCommand> Command;
    QString Id;      // what the message named as its id, for the answer
    QString Refused; // why it is refused; empty when it is a command
};
// Reads a message on a topic under the root; never throws, whatever it holds.
TCommandParse ParseCommand(const QByteArray& root, const QByteArray& topic,
                           const QByteArray& payload);

// cmd/ack: {"id":...,"outcome":"done"|"refused","reason":...,"time":...}.
QByteArray AckPayload(const QString& id, bool done, const QString& reason, qint64 nowMs);

} // namespace blx::mqtt
