#pragma once
// The run records as a publisher's backlog: marks go to the store's writer
// with its next batch; the rows are read back through a read-only
// connection of the publisher's thread, opened at the first question.

#include "domain/records/PublishBacklog.h"

#include <memory>

namespace blx {

class TRecordReader;
class TRecordStore;

class TStoreBacklog : public IPublishBacklog {
public:
    // `store` outlives the publisher that asks.
    explicit TStoreBacklog(TRecordStore& store);
    ~TStoreBacklog() override;

    bool ReadMark(const QString& target, std::optional<TPublishMark>* mark,
                  QString* error) override;
    void Remember(const QString& target, const TPublishMark& mark) override;
    bool SamplesAfter(qint64 afterTime, int afterSlot, qint64 untilTime, int limit,
                      std::vector<TSampleRow>* rows, QString* error) override;
    bool EventsAfter(qint64 afterMs, int afterOrdinal, qint64 untilMs, int limit,
                     std::vector<TOrderedEvent>* events, QString* error) override;
    void Close() override;

private:
    // Opens the reader when it is not; false with *error when the store
    // cannot be read (yet). *missing: there is no file at all.
    bool Reader(QString* error, bool* missing = nullptr);

    TRecordStore& FStore;
    std::unique_ptr<TRecordReader> FReader;
};

} // namespace blx
