/*
 * Replays the journal in order with a running try count per address, so interleaved requests to
 * different addresses do not disturb each other.
 */
#include "support/JournalCounts.h"

#include <QString>

namespace blx::test {

QMap<int, TLineCounts> CountsFromJournal(const QList<QJsonObject>& requests, int retries) {
    QMap<int, TLineCounts> out;
    QMap<int, int> tries; // tries of the request in progress per address
    for (const QJsonObject& r : requests) {
        const int a = r.value(QLatin1String("address")).toInt();
        const QString fault = r.value(QLatin1String("fault")).toString();
        TLineCounts& c = out[a];
        int& t = tries[a];
        // A count left above zero means the last try failed with retries remaining.
        if (t > 0)
            ++c.Retries;
        ++t;
        if (fault.isEmpty()) {
            ++c.Ok;
            t = 0;
        } else if (fault == QLatin1String("exception")) {
            ++c.Exception;
            t = 0;
        } else {
            if (fault == QLatin1String("badcrc"))
                ++c.BadCrc;
            // With retries = 2, three silent tries give Retries 2 and NoReply 1.
            if (t > retries) {
                if (fault == QLatin1String("silent"))
                    ++c.NoReply;
                t = 0;
            }
        }
    }
    return out;
}

} // namespace blx::test
