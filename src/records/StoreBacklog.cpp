/*
 * Answers a publisher's questions about what still waits by reading the store back, while marks go
 * the other way through the store object itself. The reading methods share one reader, opened on
 * demand; a query that fails drops it, so the next question opens the file by its path again.
 */
#include "records/StoreBacklog.h"

#include "records/RecordReader.h"
#include "records/RecordStore.h"
#include "records/StoreFormat.h"

namespace blx {

TStoreBacklog::TStoreBacklog(TRecordStore& store) : FStore(store) {}

// Defined here because the header only forward-declares TRecordReader, and unique_ptr needs the
// whole type to delete it.
TStoreBacklog::~TStoreBacklog() = default;

bool TStoreBacklog::Reader(QString* error, bool* missing) {
    if (FReader)
        return true;
    // A missing file is told apart from one that fails to open, as ReadMark counts only the first
    // as success.
    if (missing)
        *missing = store::ProbeFile(FStore.Path()) == store::TFileKind::Missing;
    // Kept in a local until it has opened, so that a failed try leaves FReader null and the next
    // call starts over.
    auto reader = std::make_unique<TRecordReader>();
    if (!reader->Open(FStore.Path(), error))
        return false;
    FReader = std::move(reader);
    return true;
}

bool TStoreBacklog::ReadMark(const QString& target, std::optional<TPublishMark>* mark,
                             QString* error) {
    mark->reset();
    bool missing = false;
    if (!Reader(error, &missing))
        // No file yet: nothing was ever recorded, so nothing waits.
        return missing;
    if (FReader->PublishMark(target, mark, error))
        return true;
    FReader.reset();
    return false;
}

void TStoreBacklog::Remember(const QString& target, const TPublishMark& mark) {
    FStore.SetPublished(target, mark);
}

bool TStoreBacklog::SamplesAfter(qint64 afterTime, int afterSlot, qint64 untilTime, int limit,
                                 std::vector<TSampleRow>* rows, QString* error) {
    if (!Reader(error))
        return false;
    if (FReader->SamplesAfter(afterTime, afterSlot, untilTime, limit, rows, error))
        return true;
    // Opened anew at the next question (a store renamed aside and made anew).
    FReader.reset();
    return false;
}

bool TStoreBacklog::EventsAfter(qint64 afterMs, int afterOrdinal, qint64 untilMs, int limit,
                                std::vector<TOrderedEvent>* events, QString* error) {
    if (!Reader(error))
        return false;
    if (FReader->EventsAfter(afterMs, afterOrdinal, untilMs, limit, events, error))
        return true;
    FReader.reset();
    return false;
}

void TStoreBacklog::Close() {
    FReader.reset();
}

} // namespace blx
