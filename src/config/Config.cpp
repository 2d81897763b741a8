// Config.ini: loading every setting at start-up, and the two writers of the
// main window (connection settings and set points).

#include "app/BlendexUnit.h"

#include "beds/SharedGlobals.h"
#include "config/ConfigCodecs.h"
#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/grid/AdvStringGrid.h"
#include "platform/ini/IniFile.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusLimits.h"
#include "platform/widgets/PosEdit.h"

#include <QStringList>
#include <cmath>
#include <limits>
#include <optional>

namespace blx {

namespace {

// LoadConfig and the two writers share these section names. Changing one makes the values in
// existing files read as missing, so their defaults would apply.
const QString kSecConnection = QStringLiteral("ModbusConnection");
const QString kSecDevices = QStringLiteral("Devices");
const QString kSecSetpoints = QStringLiteral("Setpoints");

// Whole numbers as the file holds them: decimal, or "0x" and hex digits when
// the text is longer than two characters. Nothing for any other text.
std::optional<qint64> ParseInteger(const QString& raw) {
    const QString t = raw.trimmed();
    bool ok = false;
    qint64 v = 0;
    // "0x1F" gives 31. A bare "0x" is only two characters, so it goes to the decimal branch and
    // fails there like any other text.
    if (t.size() > 2 && (t.startsWith(QLatin1String("0x")) || t.startsWith(QLatin1String("0X"))))
        v = t.mid(2).toLongLong(&ok, 16);
    else
        v = t.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

// Collects the bad values met while loading, so that the operator gets one
// report naming each of them.
class TLoadReport {
public:
    void Bad(const QString& section, const QString& key, const QString& value, const QString& what) {
        // The value is cut to 80 characters so that one long list cannot fill the dialog. Passing
        // all four texts to a single arg() call replaces the markers in one pass, so a "%1" inside
        // a value from the file stays as it is.
        FLines << QStringLiteral("[%1] %2 = \"%3\": %4").arg(section, key, value.left(80), what);
    }
    // The file itself could not be read (whole).
    void Unusable(const QString& reason) { FUnusable = reason; }
    // An empty reason counts as nothing to report, which lets LoadConfig pass on ReadError()
    // without testing it first.
    bool Empty() const { return FLines.isEmpty() && FUnusable.isEmpty(); }
    QString Text(const QString& path) const {
        QStringList parts;
        if (!FUnusable.isEmpty())
            parts << QStringLiteral("%1 cannot be used as it is: %2.\nBlendex starts with the default settings where "
                                    "the file could not be read, and leaves the file as it is: saving settings or "
                                    "set points to it fails until this is put right.")
                         .arg(path, FUnusable);
        if (!FLines.isEmpty())
            parts << QStringLiteral("Some values in %1 could not be used; their defaults were kept:\n\n%2")
                         .arg(path, FLines.join(QLatin1Char('\n')));
        return parts.join(QStringLiteral("\n\n"));
    }

private:
    QStringList FLines;
    QString FUnusable;
};

} // namespace

// Writes straight into the connection, its clients, the bed grid, the entry fields and Beds, so
// all of them must exist before the call. Bad values never stop the load: each is noted in the
// report and the remaining keys are still read.
void TfrmBlendex::LoadConfig() {
    const QString path = ConfigFilePath();
    TIniFile ini(path);
    TLoadReport report;
    // Said at start, not first at the next save: the operator should know
    // why the beds are out of use before relying on them.
    report.Unusable(ini.ReadError());
    TModbusConnection* mc = ModbusConnection1;

    auto str = [&](const QString& sec, const QString& key, const QString& def) { return ini.ReadString(sec, key, def); };
    // An enumerated setting: its identifier, or the default when unknown.
    auto readEnum = [&](const QString& key, auto def, auto apply) {
        // The default goes in as its identifier, so a missing key takes the same path through
        // FromIdent as a value from the file.
        const QString raw = str(kSecConnection, key, ToIdent(def));
        auto value = def;
        if (!FromIdent(raw.trimmed(), value)) {
            report.Bad(kSecConnection, key, raw, QStringLiteral("unknown value"));
            // Assigned again so that apply gets the default whatever FromIdent left in value.
            value = def;
        }
        apply(value);
    };
    // A whole number setting: not a number gives the default silently, as a
    // missing key does; a number outside [lo, hi] is reported.
    auto readNumber = [&](const QString& sec, const QString& key, qint64 def, qint64 lo, qint64 hi) -> qint64 {
        const QString raw = str(sec, key, QString::number(def));
        const auto v = ParseInteger(raw);
        if (!v)
            return def;
        // A number out of range is replaced by the default, not moved to the nearest limit:
        // Alarm_Band = -1 gives 50 and a line in the report, not 0.
        if (*v < lo || *v > hi) {
            report.Bad(sec, key, raw, QStringLiteral("must be between %1 and %2").arg(lo).arg(hi));
            return def;
        }
        return *v;
    };
    // Any number other than 0 means true, and the full 64-bit range is allowed so that no number
    // is reported. Words are not numbers and silently give the default: DTREnabled = false leaves
    // it true.
    auto readBool = [&](const QString& key, bool def) {
        return readNumber(kSecConnection, key, def ? 1 : 0, LLONG_MIN, LLONG_MAX) != 0;
    };
    // A setting of the connection, within what it holds.
    auto readSetting = [&](const char* key, qint64 def, const TSettingLimits& limits) {
        return readNumber(kSecConnection, QString::fromLatin1(key), def, limits.Min, limits.Max);
    };

    // --- the connection, key by key in file order ---
    mc->SetPort(str(kSecConnection, QStringLiteral("Port"), QStringLiteral("COM1")));
    readEnum(QStringLiteral("BaudRate"), br9600, [&](TBaudRate v) { mc->SetBaudRate(v); });
    mc->SetEchoQueryBeforeReply(readBool(QStringLiteral("EchoQueryBeforeReply"), false));
    readEnum(QStringLiteral("DataBits"), db8, [&](TDataBits v) { mc->SetDataBits(v); });
    readEnum(QStringLiteral("Parity"), psEven, [&](TParity v) { mc->SetParity(v); });
    readEnum(QStringLiteral("StopBits"), sb1, [&](TStopBits v) { mc->SetStopBits(v); });
    readEnum(QStringLiteral("FlowControl"), fcNone, [&](TFlowControl v) { mc->SetFlowControl(v); });
    mc->SetDTREnabled(readBool(QStringLiteral("DTREnabled"), true));
    mc->SetRTSEnabled(readBool(QStringLiteral("RTSEnabled"), true));
    readEnum(QStringLiteral("TransmissionMode"), tmRTU, [&](TTransmissionMode v) { mc->SetTransmissionMode(v); });
    mc->SetSilentInterval(readSetting("SilentInterval", 4, limits::SilentInterval));
    readEnum(QStringLiteral("ConnectionMode"), cmClient, [&](TConnectionMode v) { mc->SetConnectionMode(v); });
    readEnum(QStringLiteral("ThreadPriority"), tpNormal, [&](TThreadPriority v) { mc->SetThreadPriority(v); });
    mc->SetRefetchDelay(readSetting("RefetchDelay", 0, limits::RefetchDelay));
    mc->SetSendTimeout(readSetting("SendTimeout", 1000, limits::SendTimeout));
    mc->SetReceiveTimeout(readSetting("ReceiveTimeout", 1000, limits::ReceiveTimeout));
    mc->SetMaxRetries(readSetting("MaxRetries", 1, limits::MaxRetries));
    mc->SetTurnaroundDelay(readSetting("TurnaroundDelay", 100, limits::TurnaroundDelay));
    // The request timer is kept in the connection's Tag, and SaveConfig writes it back from there.
    // Storing anything else in Tag would end up in the file as RequestTimer.
    mc->SetTag(static_cast<qint32>(readSetting("RequestTimer", 500, limits::Tag)));

    // --- slave addresses and beds in use, from the devices table ---
    const QString devicesRaw = str(kSecDevices, QStringLiteral("MFCs"), QString());
    // Column 0 of the table tells whether a bed is in use, column 2 holds the addresses for the DB
    // clients and column 3 those for the FB clients. Row 1 belongs to bed 1.
    const TDevicesTable devices = DecodeDevicesTable(devicesRaw);
    auto address = [&](int col, int row) -> int {
        const QString cell = devices.Cell(col, row);
        const QString where = QStringLiteral("MFCs (row %1, column %2)").arg(row).arg(col);
        // An empty cell is a normal way to give no address and yields 0 without a report; bad text
        // and numbers out of range also yield 0, but are reported.
        if (cell.trimmed().isEmpty())
            return 0;
        const auto v = ParseInteger(cell);
        if (!v) {
            report.Bad(kSecDevices, where, cell, QStringLiteral("Cell does not contain integer value"));
            return 0;
        }
        if (!limits::ServerAddress.Holds(*v)) {
            report.Bad(kSecDevices, where, cell, QStringLiteral("must be between 0 and 255"));
            return 0;
        }
        return static_cast<int>(*v);
    };
    // The rows follow from the order of the clients: a DB client at index 0 reads row 1 and one at
    // 11 reads row 12, while an FB client at 12 reads row 1 and one at 23 reads row 12. Creating
    // the clients in another order would give them the wrong addresses.
    for (int k = 0; k < mc->ClientCount(); ++k) {
        TModbusClient* client = mc->Clients(k);
        if (client->Name().contains(QLatin1String("DB")))
            client->SetServerAddress(address(2, k + 1));
        else if (client->Name().contains(QLatin1String("FB")))
            client->SetServerAddress(address(3, k - 11));
        // Here k serves as the bed number, not as a client index, so bed k takes row k and index 0
        // is passed over. Bed 12 is reached only with at least 13 clients. The comparison is
        // exact: "y" or " Y" leaves the bed out of use.
        if (k >= kFirstBed && k <= kLastBed)
            Beds[k].Enabled = devices.Cell(0, k) == QLatin1String("Y");
    }

    // --- set points into the grid, then into the bed table ---
    const QStringList dilution = FillBedGridColumn(3, str(kSecSetpoints, QStringLiteral("Dilution_SPs"), QString()), QLatin1Char(','));
    Q_UNUSED(dilution);
    const QString flowRaw = str(kSecSetpoints, QStringLiteral("Flow_SPs"), QString());
    const QStringList flow = FillBedGridColumn(6, flowRaw, QLatin1Char(','));
    // The decoded list can hold 13 items, one more than there are beds, so the count is capped
    // before it is used to index Beds. The flow list sets the count for both columns.
    const int beds = std::min<int>(flow.size(), kLastBed);
    for (int i = kFirstBed; i <= beds; ++i) {
        for (int col : {3, 6}) {
            const QString key = col == 3 ? QStringLiteral("Dilution_SPs") : QStringLiteral("Flow_SPs");
            // The try block covers a single cell, so text that is no number costs only that set
            // point: it keeps its earlier value and the loop goes on with the next column or bed.
            try {
                const double sp = sgMfcBeds->Floats(col, i);
                // A number beyond the single-precision range would be an
                // infinite set point.
                if (std::fabs(sp) > std::numeric_limits<float>::max()) {
                    report.Bad(kSecSetpoints, key, sgMfcBeds->Cells(col, i),
                               QStringLiteral("bed %1: out of range").arg(i));
                    continue;
                }
                (col == 3 ? Beds[i].Dilution : Beds[i].Flow).SetPoint = static_cast<float>(sp);
            } catch (const EConvertError& e) {
                report.Bad(kSecSetpoints, key, sgMfcBeds->Cells(col, i), QStringLiteral("bed %1: %2").arg(i).arg(e.Message()));
            }
        }
    }
    if (flow.size() > kLastBed)
        report.Bad(kSecSetpoints, QStringLiteral("Flow_SPs"), flowRaw,
                   QStringLiteral("more than %1 items; the rest were dropped").arg(kLastBed));

    // --- the five entry fields and the transition timer ---
    auto field = [&](TPosEdit* edit, const QString& key, qint64 def) {
        edit->SetValue(readNumber(kSecSetpoints, key, def, 0, INT32_MAX));
    };
    field(edtDilutorInput, QStringLiteral("Dilutor_Input"), 120);
    field(edtBedFlushD, QStringLiteral("Bed_Flush"), 500);
    field(edtBedFlushF, QStringLiteral("Bed_FlushF"), 500);
    field(edtAlarmBand, QStringLiteral("Alarm_Band"), 50);
    // The upper limit is 2147483, so that the time multiplied by 1000 still fits 32 bits
    // (2147483000).
    edtTransitionTime->SetValue(readNumber(kSecSetpoints, QStringLiteral("Transition_Time"), 10, 0, INT32_MAX / 1000));
    // Read back from the field, so that the timer runs with the same value the operator sees.
    SetTransitionInterval(edtTransitionTime->Value());

    // SaveSetpoints does not write this key, so saving set points leaves it as the file has it.
    MaxErr = static_cast<int>(readNumber(kSecSetpoints, QStringLiteral("Com_MaxError"), 3, 0, INT32_MAX));

    // Bars separate the beds here, while the set point lists use commas; SaveSetpoints must write
    // the same form. The default gives each bed the channel of its own number.
    FillBedGridColumn(1, str(kSecSetpoints, QStringLiteral("Channels"), QStringLiteral("1|2|3|4|5|6|7|8|9|10|11|12")),
                      QLatin1Char('|'));

    // Shown last, when every setting already has its final value, so one dialog covers the whole
    // load.
    if (!report.Empty())
        MessageDlg(report.Text(path), TMsgDlgType::mtWarning, this);
}

// Replaces a whole column with the items of a list, one per bed, and returns the decoded items,
// including one that found no row, so that the caller can tell when the list was too long.
QStringList TfrmBlendex::FillBedGridColumn(int ACol, const QString& listText, QChar delimiter) {
    // One more item than the grid has rows tells a list that is too long.
    const QStringList items = DecodeDelimitedText(listText, delimiter, kLastBed + 1);
    // Kept before ClearCol and written back after it, so the title survives even if row 0 is
    // cleared too.
    const QString header = sgMfcBeds->Cells(ACol, 0);
    sgMfcBeds->ClearCol(ACol);
    sgMfcBeds->SetCells(ACol, 0, header);
    // Item i goes to row i + 1 because row 0 is the header. An empty item becomes a single space:
    // the items 1, empty and 3 put "1", " " and "3" in rows 1 to 3, so later beds keep their
    // places.
    for (int i = 0; i < items.size() && i + 1 < sgMfcBeds->RowCount(); ++i)
        sgMfcBeds->SetCells(ACol, i + 1, items.at(i).isEmpty() ? QStringLiteral(" ") : items.at(i));
    return items;
}

// Writes the connection's current settings under the keys LoadConfig reads, so a key renamed here
// must be renamed there as well. The devices table is not written: addresses and beds in use
// change only in the file.
void TfrmBlendex::SaveConfig() {
    TIniFile ini(ConfigFilePath());
    const TModbusConnection* mc = ModbusConnection1;
    auto put = [&](const char* key, const QString& value) { ini.WriteString(kSecConnection, QString::fromLatin1(key), value); };
    auto num = [&](const char* key, qint64 value) { put(key, QString::number(value)); };
    put("Port", mc->Port());
    put("BaudRate", ToIdent(mc->BaudRate()));
    // Written as 1 or 0 because readBool understands only numbers.
    num("EchoQueryBeforeReply", mc->EchoQueryBeforeReply() ? 1 : 0);
    put("DataBits", ToIdent(mc->DataBits()));
    put("Parity", ToIdent(mc->Parity()));
    put("StopBits", ToIdent(mc->StopBits()));
    put("FlowControl", ToIdent(mc->FlowControl()));
    num("DTREnabled", mc->DTREnabled() ? 1 : 0);
    num("RTSEnabled", mc->RTSEnabled() ? 1 : 0);
    put("TransmissionMode", ToIdent(mc->TransmissionMode()));
    num("SilentInterval", mc->SilentInterval());
    put("ConnectionMode", ToIdent(mc->ConnectionMode()));
    put("ThreadPriority", ToIdent(mc->ThreadPriority()));
    num("RefetchDelay", mc->RefetchDelay());
    num("SendTimeout", mc->SendTimeout());
    num("ReceiveTimeout", mc->ReceiveTimeout());
    num("MaxRetries", mc->MaxRetries());
    num("TurnaroundDelay", mc->TurnaroundDelay());
    num("RequestTimer", mc->Tag());
}

// Saves the texts in the grid, not the numbers in Beds, so a set point goes to the file as it
// stands in its cell.
void TfrmBlendex::SaveSetpoints() {
    TIniFile ini(ConfigFilePath());
    auto column = [this](int col) {
        QStringList items;
        // All twelve rows are taken, blank ones and unused beds included, because an item's
        // position in the list is what ties it to its bed when it is loaded.
        for (int r = kFirstBed; r <= kLastBed; ++r)
            items << sgMfcBeds->Cells(col, r);
        return items;
    };
    auto put = [&](const char* key, const QString& value) { ini.WriteString(kSecSetpoints, QString::fromLatin1(key), value); };
    put("Dilution_SPs", EncodeCommaList(column(3)));
    put("Flow_SPs", EncodeCommaList(column(6)));
    put("Dilutor_Input", QString::number(edtDilutorInput->Value()));
    put("Bed_Flush", QString::number(edtBedFlushD->Value()));
    put("Bed_FlushF", QString::number(edtBedFlushF->Value()));
    put("Alarm_Band", QString::number(edtAlarmBand->Value()));
    put("Transition_Time", QString::number(edtTransitionTime->Value()));
    put("Channels", EncodeBarList(column(1)));
}

} // namespace blx
