#pragma once
// Config.ini: one value type for everything the file holds, its reading
// (every key with its default and range, bad values gathered for one
// report), its writing (key by key, each section by its one writer, or the
// whole file for tools and tests), and TConfigStore, which loads the file
// into the running program and saves what the operator confirmed.

#include "domain/config/ConfigCodecs.h"
#include "domain/rig/MfcId.h"
#include "platform/modbus/ModbusConnection.h"

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace blx {

class TAlarms;
class TRecorder;
class TRigModel;

// [Records]: the store of run records.
struct TRecordsSettings {
    QString Path; // the store's file; empty: records.sqlite beside Config.ini
    qint64 SampleSeconds = 1;
    qint64 KeepDays = 30;
    qint64 MaxMegabytes = 2048;
};

// [MQTT]: the broker the rig is published to. Rig is the rig's name in the
// topics (empty: the host name). The password is never in Config.ini: it is
// read from PasswordFile when connecting (ReadMqttPassword).
struct TMqttSettings {
    bool Enabled = false;
    QString Host = QStringLiteral("localhost");
    qint64 Port = 1883;
    QString Rig;
    QString Username;
    QString PasswordFile;
    QString CAFile; // TLS when set
    qint64 KeepAlive = 30;
    bool Commands = false;
};

// [Trends]: the Trends page as the operator left it, taken up at the next
// start: the beds ticked, the range (0: 10 min, 1: 1 h, 2: 8 h, 3: 24 h,
// 4: From/to, with From and To in seconds since 1970) and whether the value
// axes are locked.
struct TTrendsSettings {
    std::array<bool, kBedCount> Beds{};
    qint64 Range = 0;
    qint64 From = 0;
    qint64 To = 0;
    bool LockValues = false;

    bool operator==(const TTrendsSettings&) const = default;
};

struct TConfig {
    // [ModbusConnection]
    TModbusSettings Connection;
    qint32 RequestTimer = 500;
    // [Devices] MFCs: the connection dialog's table as stored (empty when
    // nothing is stored), and what it says per bed: in use ("Y"), and the
    // slave addresses of the dilution and the flow MFC (an empty cell, or
    // no table, gives 0).
    TDevicesTable Devices;
    std::array<bool, kBedCount> BedInUse{};
    std::array<int, kBedCount> DilutionAddress{};
    std::array<int, kBedCount> FlowAddress{};
    // [Setpoints]: the set-point and channel cells as the lists give them
    // (at most one item beyond the twelve beds, which tells a list that is
    // too long), and the stored set points taken from them: beds 1 up to
    // the number of flow set points, where the cell reads as a number.
    QStringList DilutionSPs;
    QStringList FlowSPs;
    std::array<std::optional<float>, kBedCount> DilutionSetPoint{};
    std::array<std::optional<float>, kBedCount> FlowSetPoint{};
    qint64 DilutorInput = 120;
    qint64 BedFlush = 500;
    qint64 BedFlushF = 500;
    qint64 AlarmBand = 50;
    qint64 TransitionTime = 10;
    qint64 ComMaxError = 3;
    QStringList Channels = DefaultChannels();
    // [Records]; WriteConfigFile writes the section only when asked to, so
    // that a file without it stays without it.
    TRecordsSettings Records;
    bool WriteRecords = false;
    // [MQTT]; written only when asked to, as [Records].
    TMqttSettings Mqtt;
    bool WriteMqtt = false;
    // [Trends]; written only when asked to, as [Records].
    TTrendsSettings Trends;
    bool WriteTrends = false;

    static QStringList DefaultChannels();
};

// What reading the file gave: the configuration (defaults where keys are
// missing or bad), one line per value that could not be used, and why the
// file itself could not be read whole (empty when it could, or is missing).
struct TConfigRead {
    TConfig Config;
    QStringList Problems;
    QString Unusable;
};

// Reads the file; never throws. A missing file gives the defaults.
TConfigRead ReadConfigFile(const QString& path);

// Writes every section of the configuration, key by key, in the order and
// forms that the program's own writers use.
void WriteConfigFile(const QString& path, const TConfig& config);

// The store of run records of a Config.ini: the [Records] Path, relative to
// the folder of the file (a symbolic link followed, as saving does), or
// records.sqlite in that folder. A Path that lies outside that folder and
// outside the user's data folder ($XDG_DATA_HOME, links resolved) is
// refused: records.sqlite is used, and *refused tells why (else empty).
QString RecordsStorePath(const QString& configPath, const TRecordsSettings& records,
                         QString* refused = nullptr);

// The rig's name in topics: [MQTT] Rig, or the host name when it is empty.
QString MqttRigName(const TMqttSettings& mqtt);

// The broker's password from [MQTT] PasswordFile (relative to the folder of
// Config.ini): refused unless it is a regular file (not a link) of the
// user running the program that nobody else may read or write. The first
// line is the password. Nothing when refused, with *refused saying why;
// an empty PasswordFile gives an empty password.
std::optional<QString> ReadMqttPassword(const QString& configPath, const TMqttSettings& mqtt,
                                        QString* refused);

// The devices table stored in the file; an empty table when there is none
// (or the file cannot be read).
TDevicesTable ReadDevicesTable(const QString& path);

// The text of the report box about a file that cannot be used and about
// values that could not be used; empty when there is nothing to report.
QString ConfigProblemsText(const QString& path, const TConfigRead& read);

// Config.ini of the running program.
class TConfigStore {
public:
    TConfigStore(const QString& path, TRigModel& model, TModbusConnection& line, TAlarms& alarms);

    const QString& Path() const { return FPath; }

    // Reads every setting into the line, its clients, the rig and the entry
    // fields. A bad value is reported once (one message box naming section,
    // key and value) and that key keeps its default; the other keys still load.
    void LoadConfig();
    // [ModbusConnection] from the line's settings.
    void SaveConfig();
    // [Setpoints] from the rig's cells and the entry fields (not
    // Com_MaxError, which only the operator edits by hand).
    void SaveSetpoints();
    // [Devices] MFCs.
    void SaveDevices(const TDevicesTable& table);
    // [Records] as LoadConfig read it, and the store it names.
    const TRecordsSettings& Records() const { return FRecords; }
    // *refused: why the Path of [Records] was not taken (RecordsStorePath).
    QString RecordsPath(QString* refused = nullptr) const {
        return RecordsStorePath(FPath, FRecords, refused);
    }

    // [MQTT] as LoadConfig read it.
    const TMqttSettings& Mqtt() const { return FMqtt; }
    // [Trends] as LoadConfig read it or SaveTrends last wrote it.
    const TTrendsSettings& Trends() const { return FTrends; }
    // [Trends] only: the other sections' bytes stay as they are.
    void SaveTrends(const TTrendsSettings& trends);

    // Where a saving of the connection settings is recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    QString FPath;
    TRigModel& FModel;
    TModbusConnection& FLine;
    TAlarms& FAlarms;
    TRecordsSettings FRecords;
    TMqttSettings FMqtt;
    TTrendsSettings FTrends;
};

} // namespace blx
