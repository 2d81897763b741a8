#pragma once
// What an MFC's line statistics must say, worked out from the simulator's
// journal on its own: per address the tries in order, a request ending with
// a reply or after its last try.

#include <QJsonObject>
#include <QList>
#include <QMap>

namespace blx::test {

struct TLineCounts {
    qint64 Ok = 0, NoReply = 0, BadCrc = 0, Exception = 0, Retries = 0;
    bool operator==(const TLineCounts& o) const {
        return Ok == o.Ok && NoReply == o.NoReply && BadCrc == o.BadCrc &&
               Exception == o.Exception && Retries == o.Retries;
    }
};

// `retries`: tries a request may have after its first.
QMap<int, TLineCounts> CountsFromJournal(const QList<QJsonObject>& requests, int retries);

} // namespace blx::test
