#pragma once
// The form of the store of run records on disk, shared by its writer and
// its readers: how a file is known as a store of Blendex, the schema, and
// how the rows' compact numbers read back as flows.
//
// A store is one SQLite file in WAL mode. Its header carries the
// application id below (bytes 68..71), written when the file is made, so a
// file is recognised from its first 100 bytes without opening it with
// SQLite; the table meta holds the schema version.
//
//   sample(mfc, time, series, mean, min, max, readings), key (mfc, time),
//          without rowid: the rows of one MFC lie together in time order
//   series(id, bed, part, address, set_point, capacity, unit): what a row's
//          readings were taken against; a few rows per run
//   event(id, time, kind, bed, part, address, detail); index on time
//   health(run, mfc, address, ok, no_reply, bad_crc, exception, other,
//          retries, last_us, mean_us, last_error, last_error_time,
//          exception_codes), key (run, mfc)
//   run(id, started): one row per start of the program
//   sample_alarm(mfc, time): the windows in which the MFC was in flow
//          alarm at a reading, key (mfc, time); a row only for those
//   published(target, sample_time, sample_mfc, event_time, event_ordinal):
//          per MQTT topic root, the last sample window and event the broker
//          acknowledged (the publisher starts from there after a restart)
//
// mfc is the MFC's client index (dilution 0..11, flow 12..23); times of
// samples are seconds since 1970, of events and errors milliseconds; min
// and max are raw register values, mean is 100 x the mean raw value.

#include <QString>
#include <QStringList>
#include <cstdint>

namespace blx::store {

// "BLDX"
constexpr std::uint32_t kApplicationId = 0x424C4458u;
constexpr int kSchemaVersion = 1;
// The mean is kept in hundredths of a register step.
constexpr int kMeanScale = 100;

enum class TFileKind {
    Missing,
    Empty,     // no byte yet: a store to be made
    Store,     // an SQLite file with Blendex's application id
    Foreign,   // an SQLite file of another program
    NotSqlite, // anything else
    Unreadable,
    NotRegular // a FIFO, device, directory or symbolic link: never opened
};

// What the file is, from its first 100 bytes; *reason tells why it could
// not be read or what it is instead of a regular file. The file is opened
// without following a link and without blocking.
TFileKind ProbeFile(const QString& path, QString* reason = nullptr);
// Why the store or one of SQLite's companions of it (-wal, -shm, -journal)
// must not be opened: "it is a FIFO, not a regular file", "its companion
// /d/records.sqlite-wal is a symbolic link, not a regular file". Empty when
// each is a regular file or not there. SQLite would follow a link, and a
// FIFO or device blocks whoever opens it.
QString UnsafeFile(const QString& path);
// "not an SQLite file", "an SQLite file of another program", ...
QString KindText(TFileKind kind);

// The statements that make an empty file a store (in this order; the
// application id and the page handling first, before any table).
QStringList SchemaStatements();
// Tables added after the first stores were made, with IF NOT EXISTS: run by
// the writer every time it opens a store, so an older store gains them.
QStringList AddedTableStatements();

// Flow of a raw register value: raw / 32000 x capacity.
inline double Flow(double raw, double capacity) {
    return raw / 32000.0 * capacity;
}

// "dilution" or "flow" for a part code (0, 1); the MFC's bed and part of its
// client index.
const char* PartName(int part);
inline int BedOfSlot(int slot) {
    return slot % 12 + 1;
}
inline int PartOfSlot(int slot) {
    return slot < 12 ? 0 : 1;
}
inline int SlotOf(int bed, int part) {
    return part == 0 ? bed - 1 : bed + 11;
}

} // namespace blx::store
