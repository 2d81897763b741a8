#pragma once
// What a publisher of the run records (MQTT) has had acknowledged, and the
// run records read back from there: after an outage, or after Blendex
// started again, everything since the mark is published from the records,
// in order, each row with its own time.
//
// Keys: a sample window by (Time, Slot); an event by (TimeMs, Ordinal), the
// ordinal counting the events of the same millisecond in the order they
// were recorded (0 for the first).

#include "domain/records/RecordTypes.h"

#include <QString>
#include <optional>
#include <vector>

namespace blx {

struct TPublishMark {
    // The last sample window acknowledged; Time -1: none.
    qint64 SampleTime = -1;
    int SampleSlot = 0;
    // The last event acknowledged; TimeMs -1: none.
    qint64 EventMs = -1;
    int EventOrdinal = 0;

    bool operator==(const TPublishMark&) const = default;
};

struct TOrderedEvent {
    TRunEvent Event;
    int Ordinal = 0;
};

// Called on the publisher's own thread; each call may read the disk but
// never waits for the GUI thread.
class IPublishBacklog {
public:
    virtual ~IPublishBacklog() = default;
    // The mark remembered for `target`: false with *error when the records
    // cannot be read now; true and *mark empty when none was remembered.
    virtual bool ReadMark(const QString& target, std::optional<TPublishMark>* mark,
                          QString* error) = 0;
    // Hands the mark to the records' writer; returns at once.
    virtual void Remember(const QString& target, const TPublishMark& mark) = 0;
    // Sample windows with (time, slot) after (afterTime, afterSlot) and
    // time <= untilTime, in the order of (time, slot), at most `limit`.
    virtual bool SamplesAfter(qint64 afterTime, int afterSlot, qint64 untilTime, int limit,
                              std::vector<TSampleRow>* rows, QString* error) = 0;
    // Events with (time, ordinal) after (afterMs, afterOrdinal) and time <=
    // untilMs, in the order they were recorded, at most `limit`.
    virtual bool EventsAfter(qint64 afterMs, int afterOrdinal, qint64 untilMs, int limit,
                             std::vector<TOrderedEvent>* events, QString* error) = 0;
    // The end of the publisher's thread: what the calls opened is closed on
    // the thread that opened it.
    virtual void Close() = 0;
};

} // namespace blx
