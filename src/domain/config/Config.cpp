/*
 * Moves settings between Config.ini and the running program. ReadConfigFile turns the file into a
 * TConfig, replacing unusable values by defaults and collecting messages about them; LoadConfig
 * then pushes that result into the line, the model and the alarms before showing the messages.
 * Saving goes the other way by section, from the live objects or from a given TConfig, through
 * shared section writers. Two further functions decide which records store path and which password
 * file may be used, and report the reason for a refusal.
 */
#include "domain/config/Config.h"

#include "domain/acquisition/Alarms.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/ini/IniFile.h"
#include "platform/modbus/ModbusLimits.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

namespace {

// Reader and writers share these names. Changing one makes values already stored under the old
// name read as missing, so their defaults apply.
const QString kSecConnection = QStringLiteral("ModbusConnection");
const QString kSecDevices = QStringLiteral("Devices");
const QString kSecSetpoints = QStringLiteral("Setpoints");
const QString kKeyMfcs = QStringLiteral("MFCs");
const QString kSecRecords = QStringLiteral("Records");
const QString kSecMqtt = QStringLiteral("MQTT");
const QString kSecTrends = QStringLiteral("Trends");
// The latest time a From/to field takes: 9999-12-31.
constexpr qint64 kLastTime = 253402300799;

// Beds are stored as their numbers, so flags for beds 1 and 3 become "1,3"; with none selected the
// text is empty, which ReadConfigFile reads back as no beds.
void WriteTrendsSection(TIniFile& ini, const TTrendsSettings& t) {
    QStringList beds;
    for (int b = kFirstBed; b <= kLastBed; ++b)
        if (t.Beds[static_cast<std::size_t>(b - 1)])
            beds << QString::number(b);
    ini.WriteString(kSecTrends, QStringLiteral("Beds"), beds.join(QLatin1Char(',')));
    ini.WriteString(kSecTrends, QStringLiteral("Range"), QString::number(t.Range));
    ini.WriteString(kSecTrends, QStringLiteral("From"), QString::number(t.From));
    ini.WriteString(kSecTrends, QStringLiteral("To"), QString::number(t.To));
    ini.WriteString(kSecTrends, QStringLiteral("LockValues"),
                    QString::number(t.LockValues ? 1 : 0));
}

// Whole numbers as the file holds them: decimal, or "0x" and hex digits when
// the text is longer than two characters. Nothing for any other text.
std::optional<qint64> ParseInteger(const QString& raw) {
    const QString t = raw.trimmed();
    bool ok = false;
    qint64 v = 0;
    // "0x1F" gives 31. A bare "0x" is too short for this branch, goes to the decimal conversion
    // and fails there.
    if (t.size() > 2 && (t.startsWith(QLatin1String("0x")) || t.startsWith(QLatin1String("0X"))))
        v = t.mid(2).toLongLong(&ok, 16);
    else
        v = t.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

// Reads keys, gathering the bad values met for one report.
class TReader {
public:
    // Both arguments are held by reference and must outlive the reader; problems are appended in
    // the order the keys are read.
    TReader(const TIniFile& ini, QStringList& problems) : FIni(ini), FProblems(problems) {}

    QString Str(const QString& sec, const QString& key, const QString& def) const {
        return FIni.ReadString(sec, key, def);
    }
    void Bad(const QString& section, const QString& key, const QString& value,
             const QString& what) {
        // The quoted value is cut to 80 characters, so one overlong entry cannot swamp the report.
        FProblems << QStringLiteral("[%1] %2 = \"%3\": %4").arg(section, key, value.left(80), what);
    }
    // An enumerated setting: its identifier, or the default when unknown.
    template <typename E> E Enum(const QString& key, E def) {
        // The default is passed as its identifier, so a missing key goes through the same
        // conversion and comes out as the default without a report.
        const QString raw = Str(kSecConnection, key, ToIdent(def));
        E value = def;
        if (!FromIdent(raw.trimmed(), value)) {
            Bad(kSecConnection, key, raw, QStringLiteral("unknown value"));
            return def;
        }
        return value;
    }
    // A whole number: not a number gives the default silently, as a missing
    // key does; a number outside [lo, hi] is reported.
    qint64 Number(const QString& sec, const QString& key, qint64 def, qint64 lo, qint64 hi) {
        // A missing key yields the default's own text, which is then parsed and range-checked like
        // a stored value. Defaults therefore have to lie within [lo, hi], or a missing key would
        // be reported as bad.
        const QString raw = Str(sec, key, QString::number(def));
        const auto v = ParseInteger(raw);
        if (!v) {
            // Digits that do not fit 64 bits are a number out of range, not
            // text: said like any other number out of range.
            static const QRegularExpression kDigits(
                QStringLiteral("^\\s*([+-]?[0-9]+|0[xX][0-9a-fA-F]+)\\s*$"));
            // "99999999999999999999" matches and is reported, while "abc" does not match and
            // quietly becomes the default.
            if (kDigits.match(raw).hasMatch())
                Bad(sec, key, raw, QStringLiteral("must be between %1 and %2").arg(lo).arg(hi));
            return def;
        }
        if (*v < lo || *v > hi) {
            Bad(sec, key, raw, QStringLiteral("must be between %1 and %2").arg(lo).arg(hi));
            return def;
        }
        return *v;
    }
    bool Bool(const QString& key, bool def) {
        // Any nonzero number counts as true, so "2" does too. A word such as "true" is not a
        // number and gives the default silently.
        return Number(kSecConnection, key, def ? 1 : 0, LLONG_MIN, LLONG_MAX) != 0;
    }
    // A setting of the connection, within what it holds.
    qint64 Setting(const char* key, qint64 def, const TSettingLimits& limits) {
        return Number(kSecConnection, QString::fromLatin1(key), def, limits.Min, limits.Max);
    }

private:
    const TIniFile& FIni;
    QStringList& FProblems;
};

// The items of a stored list, at most one more than the beds.
QStringList ListItems(const QString& text, QChar delimiter) {
    // The one extra item lets ReadConfigFile notice an overlong Flow_SPs list without decoding all
    // of it.
    return DecodeDelimitedText(text, delimiter, kLastBed + 1);
}

// The cell of row `bed` when a list fills a column: an empty item is put in
// as a single space, a row without an item stays empty.
QString CellOfItem(const QStringList& items, int bed) {
    // Beds count from 1 and items from 0, so bed 3 takes item 2. With two items, bed 3 gets an
    // empty cell.
    if (bed - 1 >= items.size())
        return QString();
    const QString& item = items.at(bed - 1);
    return item.isEmpty() ? QStringLiteral(" ") : item;
}

// Writes the keys that ReadConfigFile reads from this section, with switches as 1 or 0 and
// enumerations as identifiers. A new setting has to be added in both places under the same key.
void WriteConnectionSection(TIniFile& ini, const TModbusSettings& s, qint32 requestTimer) {
    auto put = [&](const char* key, const QString& value) {
        ini.WriteString(kSecConnection, QString::fromLatin1(key), value);
    };
    auto num = [&](const char* key, qint64 value) { put(key, QString::number(value)); };
    put("Port", s.Port);
    put("BaudRate", ToIdent(s.BaudRate));
    num("EchoQueryBeforeReply", s.EchoQueryBeforeReply ? 1 : 0);
    put("DataBits", ToIdent(s.DataBits));
    put("Parity", ToIdent(s.Parity));
    put("StopBits", ToIdent(s.StopBits));
    put("FlowControl", ToIdent(s.FlowControl));
    num("DTREnabled", s.DTREnabled ? 1 : 0);
    num("RTSEnabled", s.RTSEnabled ? 1 : 0);
    put("TransmissionMode", ToIdent(s.TransmissionMode));
    num("SilentInterval", s.SilentInterval);
    put("ConnectionMode", ToIdent(s.ConnectionMode));
    put("ThreadPriority", ToIdent(s.ThreadPriority));
    num("RefetchDelay", s.RefetchDelay);
    num("SendTimeout", s.SendTimeout);
    num("ReceiveTimeout", s.ReceiveTimeout);
    num("MaxRetries", s.MaxRetries);
    num("TurnaroundDelay", s.TurnaroundDelay);
    num("RequestTimer", requestTimer);
}

// Common form for WriteConfigFile, which fills it from a TConfig, and SaveSetpoints, which fills
// it from the model, so both write the same keys. WriteConfigFile initialises it by position, so
// the member order matters.
struct TSetpointsSection {
    QStringList DilutionCells, FlowCells, ChannelCells;
    qint64 DilutorInput, BedFlush, BedFlushF, AlarmBand, TransitionTime;
};

// The two set point lists use the comma encoding and the channels the bar encoding. ReadConfigFile
// splits them on the same delimiters, so an encoding can change only together with its reader.
// Com_MaxError belongs to this section too but is written by WriteConfigFile alone.
void WriteSetpointsSection(TIniFile& ini, const TSetpointsSection& s) {
    auto put = [&](const char* key, const QString& value) {
        ini.WriteString(kSecSetpoints, QString::fromLatin1(key), value);
    };
    put("Dilution_SPs", EncodeCommaList(s.DilutionCells));
    put("Flow_SPs", EncodeCommaList(s.FlowCells));
    put("Dilutor_Input", QString::number(s.DilutorInput));
    put("Bed_Flush", QString::number(s.BedFlush));
    put("Bed_FlushF", QString::number(s.BedFlushF));
    put("Alarm_Band", QString::number(s.AlarmBand));
    put("Transition_Time", QString::number(s.TransitionTime));
    put("Channels", EncodeBarList(s.ChannelCells));
}

} // namespace

// Each bed's default channel text is its own number, in bed order.
QStringList TConfig::DefaultChannels() {
    QStringList items;
    for (int b = kFirstBed; b <= kLastBed; ++b)
        items << QString::number(b);
    return items;
}

// Only gathers values and problems; the model and the line stay untouched until LoadConfig applies
// the result. A bad value does not stop the reading of the keys after it.
TConfigRead ReadConfigFile(const QString& path) {
    TConfigRead out;
    TConfig& c = out.Config;
    const TIniFile ini(path);
    // Said at start, not first at the next save: the operator should know
    // why the beds are out of use before relying on them.
    out.Unusable = ini.ReadError();
    TReader r(ini, out.Problems);
    TModbusSettings& s = c.Connection;

    // --- the connection, key by key in file order ---
    s.Port = r.Str(kSecConnection, QStringLiteral("Port"), QStringLiteral("COM1"));
    s.BaudRate = r.Enum(QStringLiteral("BaudRate"), br9600);
    s.EchoQueryBeforeReply = r.Bool(QStringLiteral("EchoQueryBeforeReply"), false);
    s.DataBits = r.Enum(QStringLiteral("DataBits"), db8);
    s.Parity = r.Enum(QStringLiteral("Parity"), psEven);
    s.StopBits = r.Enum(QStringLiteral("StopBits"), sb1);
    s.FlowControl = r.Enum(QStringLiteral("FlowControl"), fcNone);
    s.DTREnabled = r.Bool(QStringLiteral("DTREnabled"), true);
    s.RTSEnabled = r.Bool(QStringLiteral("RTSEnabled"), true);
    s.TransmissionMode = r.Enum(QStringLiteral("TransmissionMode"), tmRTU);
    // The narrowing cast relies on Setting having checked the range, so the limits given here must
    // fit an unsigned 32-bit value. The same holds for the other casts in this block.
    s.SilentInterval = static_cast<quint32>(r.Setting("SilentInterval", 4, limits::SilentInterval));
    s.ConnectionMode = r.Enum(QStringLiteral("ConnectionMode"), cmClient);
    s.ThreadPriority = r.Enum(QStringLiteral("ThreadPriority"), tpNormal);
    s.RefetchDelay = static_cast<quint32>(r.Setting("RefetchDelay", 0, limits::RefetchDelay));
    s.SendTimeout = static_cast<quint32>(r.Setting("SendTimeout", 1000, limits::SendTimeout));
    s.ReceiveTimeout =
        static_cast<quint32>(r.Setting("ReceiveTimeout", 1000, limits::ReceiveTimeout));
    s.MaxRetries = static_cast<quint32>(r.Setting("MaxRetries", 1, limits::MaxRetries));
    s.TurnaroundDelay =
        static_cast<quint32>(r.Setting("TurnaroundDelay", 100, limits::TurnaroundDelay));
    // Stored as a signed 32-bit number, so the upper limit used here must not exceed that type.
    c.RequestTimer = static_cast<qint32>(r.Setting("RequestTimer", 500, limits::Tag));

    // --- slave addresses and beds in use, from the devices table ---
    c.Devices = DecodeDevicesTable(r.Str(kSecDevices, kKeyMfcs, QString()));
    // An empty cell means address 0 and is not reported. Text that is no integer, or a number
    // outside the limits, also gives 0 but adds a problem naming the row and column.
    auto address = [&](int col, int row) -> int {
        const QString cell = c.Devices.Cell(col, row);
        const QString where = QStringLiteral("MFCs (row %1, column %2)").arg(row).arg(col);
        if (cell.trimmed().isEmpty())
            return 0;
        const auto v = ParseInteger(cell);
        if (!v) {
            r.Bad(kSecDevices, where, cell, QStringLiteral("Cell does not contain integer value"));
            return 0;
        }
        if (!limits::ServerAddress.Holds(*v)) {
            // The bounds are written out in this text, so it has to be changed along with
            // limits::ServerAddress.
            r.Bad(kSecDevices, where, cell, QStringLiteral("must be between 0 and 255"));
            return 0;
        }
        return static_cast<int>(*v);
    };
    // Table rows are addressed by bed number. Column 2 holds the dilution address, column 3 the
    // flow address and column 0 the in-use mark.
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        c.DilutionAddress[b - 1] = address(2, b);
        c.FlowAddress[b - 1] = address(3, b);
        // The comparison is exact: "y" or "Y" with a space beside it leaves the bed out of use.
        c.BedInUse[b - 1] = c.Devices.Cell(0, b) == QLatin1String("Y");
    }

    // --- set points: the cells, then the stored set points taken from them ---
    c.DilutionSPs = ListItems(r.Str(kSecSetpoints, QStringLiteral("Dilution_SPs"), QString()),
                              QLatin1Char(','));
    // The undecoded text is kept because the report about too many items quotes it.
    const QString flowRaw = r.Str(kSecSetpoints, QStringLiteral("Flow_SPs"), QString());
    c.FlowSPs = ListItems(flowRaw, QLatin1Char(','));
    // The length of the flow list decides how many beds get stored set points. The cap at kLastBed
    // keeps the extra item that ListItems may return from indexing past the per-bed arrays.
    const int beds = std::min<int>(c.FlowSPs.size(), kLastBed);
    for (int i = kFirstBed; i <= beds; ++i) {
        // Dilution is handled before flow for each bed, so the problems come out bed by bed. An
        // error in one does not prevent the other from being stored.
        for (const bool dilution : {true, false}) {
            const QString key =
                dilution ? QStringLiteral("Dilution_SPs") : QStringLiteral("Flow_SPs");
            const QString cell = CellOfItem(dilution ? c.DilutionSPs : c.FlowSPs, i);
            const std::optional<double> sp = CellFloat(cell);
            if (!sp) {
                r.Bad(kSecSetpoints, key, cell,
                      QStringLiteral("bed %1: %2")
                          .arg(i)
                          .arg(QStringLiteral("Cell does not contain a float value")));
                // The set point stays without a value, which LoadConfig takes as a sign to leave
                // the stored one in the model alone. The cell text is still kept in the list.
                continue;
            }
            // A number beyond the single-precision range would be an
            // infinite set point.
            if (std::fabs(*sp) > std::numeric_limits<float>::max()) {
                r.Bad(kSecSetpoints, key, cell, QStringLiteral("bed %1: out of range").arg(i));
                continue;
            }
            (dilution ? c.DilutionSetPoint : c.FlowSetPoint)[i - 1] = static_cast<float>(*sp);
        }
    }
    // Checked once after the loop, so an overlong list gives a single message rather than one per
    // dropped item.
    if (c.FlowSPs.size() > kLastBed)
        r.Bad(kSecSetpoints, QStringLiteral("Flow_SPs"), flowRaw,
              QStringLiteral("more than %1 items; the rest were dropped").arg(kLastBed));

    // --- the five entry fields, the error limit, the channels ---
    c.DilutorInput = r.Number(kSecSetpoints, QStringLiteral("Dilutor_Input"), 120, 0, INT32_MAX);
    c.BedFlush = r.Number(kSecSetpoints, QStringLiteral("Bed_Flush"), 500, 0, INT32_MAX);
    c.BedFlushF = r.Number(kSecSetpoints, QStringLiteral("Bed_FlushF"), 500, 0, INT32_MAX);
    c.AlarmBand = r.Number(kSecSetpoints, QStringLiteral("Alarm_Band"), 50, 0, INT32_MAX);
    // The upper bound leaves room to multiply by 1000 in 32 bits: 2147483 times 1000 is
    // 2147483000, just under the limit of 2147483647.
    c.TransitionTime =
        r.Number(kSecSetpoints, QStringLiteral("Transition_Time"), 10, 0, INT32_MAX / 1000);
    // The error limit is any 32-bit value: one below zero raises the
    // communication alarm at the first missed reply. Only text that is no
    // such number is worth a word to the operator.
    {
        const QString key = QStringLiteral("Com_MaxError");
        const QString raw = r.Str(kSecSetpoints, key, QString());
        const auto v = ParseInteger(raw);
        // A missing or blank key fails to parse but is not reported, and ComMaxError keeps its
        // initial value. A number such as 3000000000 parses but exceeds 32 bits, so it is
        // reported.
        if (v && *v >= INT32_MIN && *v <= INT32_MAX)
            c.ComMaxError = *v;
        else if (!raw.trimmed().isEmpty())
            r.Bad(kSecSetpoints, key, raw, QStringLiteral("not a 32-bit whole number"));
    }
    // The default list is encoded first, so a missing key passes through the same decoding as a
    // stored one and each bed gets its own number.
    c.Channels = ListItems(
        r.Str(kSecSetpoints, QStringLiteral("Channels"), EncodeBarList(TConfig::DefaultChannels())),
        QLatin1Char('|'));

    // --- the run records ---
    TRecordsSettings& rec = c.Records;
    // Taken as written; RecordsStorePath later trims it and decides whether the place is
    // acceptable.
    rec.Path = r.Str(kSecRecords, QStringLiteral("Path"), QString());
    rec.SampleSeconds = r.Number(kSecRecords, QStringLiteral("SampleSeconds"), 1, 1, 3600);
    rec.KeepDays = r.Number(kSecRecords, QStringLiteral("KeepDays"), 30, 1, 36500);
    rec.MaxMegabytes = r.Number(kSecRecords, QStringLiteral("MaxMegabytes"), 2048, 1, 1048576);
    // Remembers whether the file had this section, so WriteConfigFile does not add one to a file
    // that lacked it. The broker and Trends sections follow the same rule.
    c.WriteRecords = ini.SectionExists(kSecRecords);

    // --- the broker ---
    TMqttSettings& mq = c.Mqtt;
    // Does for the broker's section what Setting does for the connection's.
    auto limited = [&](const char* key, qint64 def, const TSettingLimits& l) {
        return r.Number(kSecMqtt, QString::fromLatin1(key), def, l.Min, l.Max);
    };
    // Bounded by limits::Switch, where Bool accepts any 64-bit number for the connection's
    // switches.
    mq.Enabled = limited("Enabled", 0, limits::Switch) != 0;
    mq.Host = r.Str(kSecMqtt, QStringLiteral("Host"), mq.Host).trimmed();
    mq.Port = limited("Port", mq.Port, limits::MqttPort);
    mq.Rig = r.Str(kSecMqtt, QStringLiteral("Rig"), QString()).trimmed();
    // Spaces around the user name are kept, while the host, rig and file names are trimmed.
    mq.Username = r.Str(kSecMqtt, QStringLiteral("Username"), QString());
    mq.PasswordFile = r.Str(kSecMqtt, QStringLiteral("PasswordFile"), QString()).trimmed();
    mq.CAFile = r.Str(kSecMqtt, QStringLiteral("CAFile"), QString()).trimmed();
    mq.KeepAlive = limited("KeepAlive", mq.KeepAlive, limits::MqttKeepAlive);
    mq.Commands = limited("Commands", 0, limits::Switch) != 0;
    c.WriteMqtt = ini.SectionExists(kSecMqtt);

    // --- the Trends page ---
    TTrendsSettings& tr = c.Trends;
    const QString bedList = r.Str(kSecTrends, QStringLiteral("Beds"), QString());
    // Empty parts are skipped, so "1,,3" selects beds 1 and 3 and an empty text selects none. A
    // repeated bed just sets the same flag again.
    for (const QString& item : bedList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const auto bed = ParseInteger(item);
        if (!bed || *bed < kFirstBed || *bed > kLastBed) {
            r.Bad(kSecTrends, QStringLiteral("Beds"), bedList,
                  QStringLiteral("must list beds %1 to %2").arg(kFirstBed).arg(kLastBed));
            // One bad item discards the whole selection, including beds already accepted: "1,2,x"
            // leaves no bed selected. Leaving the loop here also keeps it to one report.
            tr.Beds = {};
            break;
        }
        tr.Beds[static_cast<std::size_t>(*bed - 1)] = true;
    }
    tr.Range = r.Number(kSecTrends, QStringLiteral("Range"), 0, 0, 4);
    tr.From = r.Number(kSecTrends, QStringLiteral("From"), 0, 0, kLastTime);
    tr.To = r.Number(kSecTrends, QStringLiteral("To"), 0, 0, kLastTime);
    tr.LockValues = r.Number(kSecTrends, QStringLiteral("LockValues"), 0, 0, 1) != 0;
    c.WriteTrends = ini.SectionExists(kSecTrends);
    return out;
}

namespace {

// The path with the links of its longest part that exists resolved, the
// rest appended as it is.
QString ResolvedPath(const QString& path) {
    QString head = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    for (;;) {
        // canonicalFilePath is empty for a path that does not exist, so the loop climbs until it
        // finds a part that does. If /data links to /srv and /data/new is missing,
        // /data/new/a.sqlite moves "/a.sqlite" and then "/new" into rest and ends as
        // /srv/new/a.sqlite.
        const QString real = QFileInfo(head).canonicalFilePath();
        if (!real.isEmpty())
            return QDir::cleanPath(real + rest);
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        // No parent is left to try above the root, so the path is returned with nothing resolved.
        if (slash <= 0)
            return QDir::cleanPath(head + rest);
        // The cut part goes in front of what was cut earlier, which keeps the components in order.
        rest.prepend(head.mid(slash));
        head = head.left(slash);
    }
}

bool Inside(const QString& path, const QString& folder) {
    // A standard location can come back empty when the system has none; it must not count as
    // containing anything.
    if (folder.isEmpty())
        return false;
    QString f = ResolvedPath(folder);
    // The closing slash makes the prefix test stop at a folder boundary: without it /home/ab would
    // count as inside /home/a. The folder itself does not count as inside either.
    if (!f.endsWith(QLatin1Char('/')))
        f += QLatin1Char('/');
    return ResolvedPath(path).startsWith(f);
}

} // namespace

// Returns the store's full path. An empty setting gives records.sqlite beside the configuration
// without a refusal; a path outside the permitted folders gives the same fallback and fills
// refused, if the caller passed one.
QString RecordsStorePath(const QString& configPath, const TRecordsSettings& records,
                         QString* refused) {
    // The folder the configuration is saved in: an installed program's
    // Config.ini is a link into a folder its users may write.
    const QFileInfo info(configPath);
    QString config = configPath;
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        // A link whose target does not exist yet has no canonical path, so the target named by the
        // link is used. If that is empty too, the original path stands.
        config = resolved.isEmpty() ? info.symLinkTarget() : resolved;
        if (config.isEmpty())
            config = configPath;
    }
    const QDir folder = QFileInfo(config).absoluteDir();
    const QString fallback = QDir::cleanPath(folder.filePath(QStringLiteral("records.sqlite")));
    const QString path = records.Path.trimmed();
    // Cleared before any return, so a non-empty text afterwards means that this call refused the
    // path.
    if (refused)
        refused->clear();
    if (path.isEmpty())
        return fallback;
    // A relative path is taken from the configuration's folder, not from the working directory; an
    // absolute one passes through filePath unchanged.
    const QString chosen = QDir::cleanPath(folder.filePath(path));
    // Whoever may write Config.ini must not be able to point the store at
    // another user's file: only the folder of Config.ini and the user's own
    // data folder are places for it.
    if (Inside(chosen, folder.absolutePath()) ||
        Inside(chosen, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)))
        return chosen;
    if (refused)
        *refused = QStringLiteral("[Records] Path=%1 of %2 lies outside the folder of Config.ini "
                                  "and the user's data folder %3; the store is %4")
                       .arg(path, config,
                            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                            fallback);
    return fallback;
}

// Writes a complete TConfig, unlike the TConfigStore methods, which each save one part. The
// optional sections are written only when their flags are set.
void WriteConfigFile(const QString& path, const TConfig& c) {
    TIniFile ini(path);
    WriteConnectionSection(ini, c.Connection, c.RequestTimer);
    // An empty table is not written, so the call leaves the MFCs key alone rather than blanking
    // the addresses.
    if (c.Devices.ColCount > 0 && c.Devices.RowCount > 0)
        ini.WriteString(kSecDevices, kKeyMfcs, EncodeDevicesTable(c.Devices));
    // The values follow the declaration order of TSetpointsSection. The five numbers share one
    // type, so a swapped pair would compile and end up under the wrong keys.
    TSetpointsSection s{c.DilutionSPs, c.FlowSPs,   c.Channels,  c.DilutorInput,
                        c.BedFlush,    c.BedFlushF, c.AlarmBand, c.TransitionTime};
    WriteSetpointsSection(ini, s);
    ini.WriteString(kSecSetpoints, QStringLiteral("Com_MaxError"), QString::number(c.ComMaxError));
    if (c.WriteRecords) {
        ini.WriteString(kSecRecords, QStringLiteral("Path"), c.Records.Path);
        ini.WriteString(kSecRecords, QStringLiteral("SampleSeconds"),
                        QString::number(c.Records.SampleSeconds));
        ini.WriteString(kSecRecords, QStringLiteral("KeepDays"),
                        QString::number(c.Records.KeepDays));
        ini.WriteString(kSecRecords, QStringLiteral("MaxMegabytes"),
                        QString::number(c.Records.MaxMegabytes));
    }
    if (c.WriteMqtt) {
        const TMqttSettings& m = c.Mqtt;
        auto put = [&](const char* key, const QString& value) {
            ini.WriteString(kSecMqtt, QString::fromLatin1(key), value);
        };
        put("Enabled", QString::number(m.Enabled ? 1 : 0));
        put("Host", m.Host);
        put("Port", QString::number(m.Port));
        put("Rig", m.Rig);
        put("Username", m.Username);
        put("PasswordFile", m.PasswordFile);
        put("CAFile", m.CAFile);
        put("KeepAlive", QString::number(m.KeepAlive));
        put("Commands", QString::number(m.Commands ? 1 : 0));
    }
    if (c.WriteTrends)
        WriteTrendsSection(ini, c.Trends);
}

// The configured name wins, then the machine's host name, then the fixed word "rig", so the result
// is not empty.
QString MqttRigName(const TMqttSettings& mqtt) {
    if (!mqtt.Rig.isEmpty())
        return mqtt.Rig;
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("rig") : host;
}

// Three outcomes: an empty string when no file is configured, the password when the file passes
// the checks, and no value when it is refused. Callers have to tell the empty string from the
// missing value; only the latter comes with a reason.
std::optional<QString> ReadMqttPassword(const QString& configPath, const TMqttSettings& mqtt,
                                        QString* refused) {
    if (mqtt.PasswordFile.isEmpty())
        return QString();
    // A relative name is taken from the folder of configPath; an absolute one stays as it is.
    const QString path =
        QDir::cleanPath(QFileInfo(configPath).absoluteDir().absoluteFilePath(mqtt.PasswordFile));
    auto refuse = [&](const QString& why) -> std::optional<QString> {
        if (refused)
            *refused = QStringLiteral("[MQTT] PasswordFile=%1 is not used: %2").arg(path, why);
        return std::nullopt;
    };
    // Opened without following a link and without blocking on a FIFO; the
    // checks are made on what was opened, not on the name.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // With O_NOFOLLOW, opening a link fails with ELOOP, which gets a clearer message than the
    // system's own text.
    if (fd < 0)
        return refuse(errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                     : QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    std::optional<QString> why;
    // The fstat result is tested first because st holds only zeros if the call failed. The first
    // check that fails supplies the reason.
    if (!statted)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why = QStringLiteral("not a regular file");
    else if (st.st_uid != ::geteuid())
        why = QStringLiteral("it belongs to another user");
    else if ((st.st_mode & 077) != 0)
        why = QStringLiteral("others may read or write it (mode %1; chmod 600 it)")
                  .arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
    else if (st.st_size > 4096)
        why = QStringLiteral("larger than 4096 bytes");
    QByteArray bytes;
    if (!why) {
        // The buffer equals the largest accepted size. After a successful read it is cut to the
        // bytes received, so no filler bytes end up in the password.
        bytes.resize(4096);
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0)
            why = QString::fromLocal8Bit(std::strerror(errno));
        else
            bytes.truncate(n);
    }
    ::close(fd);
    // Tested after the descriptor is closed, so a refusal does not leak it.
    if (why)
        return refuse(*why);
    // Only the first line counts, and a carriage return at its end is dropped: "abc\r\n" gives
    // "abc". Other spaces remain part of the password.
    const qsizetype eol = bytes.indexOf('\n');
    if (eol >= 0)
        bytes.truncate(eol);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

// Fetches the table alone, without the address checks of ReadConfigFile and without reporting
// problems.
TDevicesTable ReadDevicesTable(const QString& path) {
    return DecodeDevicesTable(TIniFile(path).ReadString(kSecDevices, kKeyMfcs, QString()));
}

// Puts an unusable file before single bad values, separated by a blank line. The result is empty
// when there is nothing to tell, which LoadConfig uses to skip the dialog.
QString ConfigProblemsText(const QString& path, const TConfigRead& read) {
    QStringList parts;
    if (!read.Unusable.isEmpty())
        parts << QStringLiteral(
                     "%1 cannot be used as it is: %2.\nBlendex starts with the default settings "
                     "where "
                     "the file could not be read, and leaves the file as it is: saving settings or "
                     "set points to it fails until this is put right.")
                     .arg(path, read.Unusable);
    if (!read.Problems.isEmpty())
        parts << QStringLiteral(
                     "Some values in %1 could not be used; their defaults were kept:\n\n%2")
                     .arg(path, read.Problems.join(QLatin1Char('\n')));
    return parts.join(QStringLiteral("\n\n"));
}

// ---------------------------------------------------------------- store

TConfigStore::TConfigStore(const QString& path, TRigModel& model, TModbusConnection& line,
                           TAlarms& alarms)
    : FPath(path), FModel(model), FLine(line), FAlarms(alarms) {}

// Applies a freshly read configuration to the line, the model and the alarms, and keeps the
// records, broker and Trends settings in the store. Bad values have already been replaced, so
// there is no early return on problems.
void TConfigStore::LoadConfig() {
    const TConfigRead read = ReadConfigFile(FPath);
    const TConfig& c = read.Config;
    const TModbusSettings& s = c.Connection;

    // --- the connection ---
    FLine.SetPort(s.Port);
    FLine.SetBaudRate(s.BaudRate);
    FLine.SetEchoQueryBeforeReply(s.EchoQueryBeforeReply);
    FLine.SetDataBits(s.DataBits);
    FLine.SetParity(s.Parity);
    FLine.SetStopBits(s.StopBits);
    FLine.SetFlowControl(s.FlowControl);
    FLine.SetDTREnabled(s.DTREnabled);
    FLine.SetRTSEnabled(s.RTSEnabled);
    FLine.SetTransmissionMode(s.TransmissionMode);
    FLine.SetSilentInterval(s.SilentInterval);
    FLine.SetConnectionMode(s.ConnectionMode);
    FLine.SetThreadPriority(s.ThreadPriority);
    FLine.SetRefetchDelay(s.RefetchDelay);
    FLine.SetSendTimeout(s.SendTimeout);
    FLine.SetReceiveTimeout(s.ReceiveTimeout);
    FLine.SetMaxRetries(s.MaxRetries);
    FLine.SetTurnaroundDelay(s.TurnaroundDelay);
    FLine.SetRequestTimer(c.RequestTimer);

    // --- slave addresses and beds in use ---
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        FModel.SetAddress(TMfcId(b, TMfcPart::Dilution), c.DilutionAddress[b - 1]);
        FModel.SetAddress(TMfcId(b, TMfcPart::Flow), c.FlowAddress[b - 1]);
        FModel.SetEnabled(b, c.BedInUse[b - 1]);
    }

    // --- set points into the cells, then into the bed table ---
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        // The cell shows the file's text even when it is no usable number; in that case the
        // model's stored set point is not changed.
        FModel.SetSetPointText(TMfcId(b, TMfcPart::Dilution), CellOfItem(c.DilutionSPs, b));
        FModel.SetSetPointText(TMfcId(b, TMfcPart::Flow), CellOfItem(c.FlowSPs, b));
        if (c.DilutionSetPoint[b - 1])
            FModel.SetStoredSetPoint(TMfcId(b, TMfcPart::Dilution), *c.DilutionSetPoint[b - 1]);
        if (c.FlowSetPoint[b - 1])
            FModel.SetStoredSetPoint(TMfcId(b, TMfcPart::Flow), *c.FlowSetPoint[b - 1]);
    }

    // --- the five entry fields and the transition timer ---
    FModel.SetEntryField(TEntryField::DilutorInput, c.DilutorInput);
    FModel.SetEntryField(TEntryField::BedFlushD, c.BedFlush);
    FModel.SetEntryField(TEntryField::BedFlushF, c.BedFlushF);
    FModel.SetEntryField(TEntryField::AlarmBand, c.AlarmBand);
    FModel.SetEntryField(TEntryField::TransitionTime, c.TransitionTime);
    // The model's entry field and the alarm timer each receive the transition time, so a change to
    // this setting has to reach both.
    FAlarms.SetTransitionInterval(c.TransitionTime);

    FModel.SetMaxErr(static_cast<int>(c.ComMaxError));
    FRecords = c.Records;
    FMqtt = c.Mqtt;
    // Kept as the state last known to be in the file; SaveTrends compares against it.
    FTrends = c.Trends;

    for (int b = kFirstBed; b <= kLastBed; ++b)
        FModel.SetChannels(b, CellOfItem(c.Channels, b));

    // Shown last, so every setting is already in place while the operator reads the message.
    if (const QString report = ConfigProblemsText(FPath, read); !report.isEmpty())
        MessageDlg(report, TMsgDlgType::mtWarning);
}

// Saves the connection section alone, from the line's current settings rather than from what
// LoadConfig read.
void TConfigStore::SaveConfig() {
    TIniFile ini(FPath);
    WriteConnectionSection(ini, FLine.Settings(), FLine.RequestTimer());
    // The recorder is optional. The note follows the write, so an exception from the write leaves
    // no record of a save.
    if (Recorder)
        Recorder->Note(TEventKind::SettingsSaved,
                       QStringLiteral("port=%1 baud=%2 parity=%3 retries=%4 timeout=%5")
                           .arg(FLine.Port(), ToIdent(FLine.BaudRate()), ToIdent(FLine.Parity()),
                                QString::number(FLine.MaxRetries()),
                                QString::number(FLine.ReceiveTimeout())));
}

void TConfigStore::SaveSetpoints() {
    TIniFile ini(FPath);
    TSetpointsSection s;
    // One item is added per bed in ascending order, since an item's position is what ties it to
    // its bed on reading. The cell texts are saved, not the stored set points.
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        s.DilutionCells << FModel.Bed(b).Dilution.SetPointText;
        s.FlowCells << FModel.Bed(b).Flow.SetPointText;
        s.ChannelCells << FModel.Bed(b).Channels;
    }
    s.DilutorInput = FModel.EntryFieldValue(TEntryField::DilutorInput);
    s.BedFlush = FModel.EntryFieldValue(TEntryField::BedFlushD);
    s.BedFlushF = FModel.EntryFieldValue(TEntryField::BedFlushF);
    s.AlarmBand = FModel.EntryFieldValue(TEntryField::AlarmBand);
    s.TransitionTime = FModel.EntryFieldValue(TEntryField::TransitionTime);
    WriteSetpointsSection(ini, s);
}

void TConfigStore::SaveTrends(const TTrendsSettings& trends) {
    // Unchanged settings return before the file is opened, so repeated calls with the same values
    // cost no write.
    if (trends == FTrends)
        return;
    TIniFile ini(FPath);
    WriteTrendsSection(ini, trends);
    // Updated only after the write: if that throws, the old value stays and the next call tries
    // again.
    FTrends = trends;
}

// Changes only the file; the model's addresses and beds in use stay as they are until LoadConfig
// reads the table again.
void TConfigStore::SaveDevices(const TDevicesTable& table) {
    TIniFile ini(FPath);
    ini.WriteString(kSecDevices, kKeyMfcs, EncodeDevicesTable(table));
}

} // namespace blx
