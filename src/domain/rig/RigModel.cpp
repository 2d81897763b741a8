/*
 * Holds the state of the beds, their MFCs and the entry fields, and tells listeners by signals
 * what changed. Most numbers have a text form as well, and the rules and the shown values work
 * from that text, so that they agree with what the grid displays. Setters store first and emit
 * afterwards, so a slot reads the new state; several stay silent when the value is the same, and a
 * few emit nothing at all. Access to a bed goes through BedRef or Bed, which throw for a number
 * outside 1..12.
 */
#include "domain/rig/RigModel.h"

#include "domain/config/ConfigCodecs.h"
#include "platform/core/SysUtils.h"

#include <QLocale>
#include <climits>
#include <cmath>

namespace blx {

namespace {

// A whole number of the decimal text, or nothing when it is not one or does
// not fit 32 bits.
std::optional<qint32> WholeNumber(const QString& text) {
    // Parsed as 64 bits first, so that a number too large for 32 bits is refused and not cut off.
    // "12.0" is refused too.
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok || v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<qint32>(v);
}

// Reads the decimal sign of the default locale, unlike WholeNumber. Infinity and NaN are refused;
// an infinite flow would otherwise cover any dilution in SetPointValid.
std::optional<double> DecimalNumber(const QString& text) {
    bool ok = false;
    const double v = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The number a cell with this text shows, as the grid's float getter reads
// it; 0 when it shows none.
double CellNumber(const QString& text) {
    return CellFloat(text).value_or(0.0);
}

} // namespace

// The order must follow the values of TEntryField, because EntryFieldSpec uses the field's value
// as the index.
const std::array<TEntryFieldSpec, kEntryFieldCount>& EntryFieldSpecs() {
    static const std::array<TEntryFieldSpec, kEntryFieldCount> specs{{
        {TEntryField::DilutorInput, "edtDilutorInput", "Dilutor Input (ml min\u00B9) :", 1, 500,
         120, 0},
        {TEntryField::BedFlushD, "edtBedFlushD", "Bed Dilution Flush (ml min\u00B9) :", 1, 600, 500,
         3},
        {TEntryField::BedFlushF, "edtBedFlushF", "Bed Flow Flush (ml min\u00B9) :", 1, 1000, 500,
         6},
        {TEntryField::AlarmBand, "edtAlarmBand", "Alarm Band (ml min\u00B9) :", 1, 500, 50, 0},
        {TEntryField::TransitionTime, "edtTransitionTime", "Transition Period (sec) :", 1, 60, 10,
         0},
    }};
    return specs;
}

const TEntryFieldSpec& EntryFieldSpec(TEntryField field) {
    return EntryFieldSpecs()[static_cast<int>(field)];
}

// The whole part of a capacity as a limit: 5.99 gives 5. Zero, negative, infinite and NaN
// capacities give 0, so nothing above 0 passes a check against them.
long long TruncCapacity(float capacity) {
    if (!std::isfinite(capacity) || capacity <= 0.0f)
        return 0;
    // As a float this constant is 2147483648, so everything below it fits 32 bits after
    // truncation. BuildBar relies on that when it casts the result to int.
    if (capacity >= 2147483647.0f)
        return INT32_MAX;
    return static_cast<long long>(std::trunc(capacity));
}

QString InvalidValueMessage() {
    return QStringLiteral("Invalid or Out of Range value entered");
}

// Adds the gas since the previous sample, taking the new flow for the whole interval: 500 ms at
// 1.2 per minute add 0.01. The first sample only sets the time to count from and returns false, as
// there is no interval yet.
bool AdvanceTotaliser(TBedState& bed, long double flow, qint64 sampleTime) {
    if (bed.FirstSample) {
        bed.FirstSample = false;
        bed.LastSampleTime = sampleTime;
        return false;
    }
    // Whole milliseconds between the two samples, taken as integers: a
    // difference of two day-based times loses a millisecond to rounding
    // for many start times, and the gas with it.
    const qint64 diff = sampleTime - bed.LastSampleTime;
    // The absolute value keeps the total from shrinking when the clock was set back between two
    // samples.
    const long double ms = static_cast<long double>(diff < 0 ? -diff : diff);
    bed.Totaliser = bed.Totaliser + ms * (flow / 60000.0L);
    bed.LastSampleTime = sampleTime;
    return true;
}

// ---------------------------------------------------------------- model

TRigModel::TRigModel(QObject* parent) : QObject(parent) {
    // The start values of every bed: the totaliser waits for its first
    // sample, the capacities are the defaults until the MFCs report.
    for (TBedState& b : FBeds) {
        b.FirstSample = true;
        b.Totaliser = 0.0L;
        b.Dilution.Capacity = kDefaultDilutionCapacity;
        b.Flow.Capacity = kDefaultFlowCapacity;
    }
    for (const TMfcId& id : TMfcId::All())
        MfcRef(id).Address = static_cast<quint8>(id.DefaultAddress());
    // The limits from the specs hold until SetReportedCapacity replaces those of the two flush
    // fields.
    for (const TEntryFieldSpec& s : EntryFieldSpecs()) {
        FFields[Index(s.Field)] = s.Default;
        FUpper[Index(s.Field)] = s.Upper;
    }
}

TBedState& TRigModel::BedRef(int bed) {
    if (!BedInRange(bed))
        throw ERangeError();
    return FBeds[static_cast<size_t>(bed - kFirstBed)];
}

const TBedState& TRigModel::Bed(int bed) const {
    if (!BedInRange(bed))
        throw ERangeError();
    return FBeds[static_cast<size_t>(bed - kFirstBed)];
}

// ---------------------------------------------------------------- cells

QString TRigModel::CapacityCellText(float reported) {
    return FormatFloat(QStringLiteral("%.2f"), reported);
}

// Keeps an empty cell apart from an unusable one: empty gives 0, "12" gives 12, and "1.5" gives
// nullopt.
std::optional<float> TRigModel::WholeSetPoint(int bed) const {
    const QString text = Bed(bed).Dilution.SetPointText.trimmed();
    if (text.isEmpty())
        return 0.0f;
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<float>(v);
}

std::optional<double> TRigModel::SetPointCellValue(const TMfcId& id) const {
    return CellFloat(Mfc(id).SetPointText);
}

// Goes through the text so that the result is rounded like the cell: 12.3456 gives 12.35 for a
// dilution MFC and 1.23456 gives 1.235 for a flow MFC. A cell without a measured value counts as
// 0.
double TRigModel::ShownReading(const TMfcId& id) const {
    const TMfcState& m = Mfc(id);
    switch (m.Reading) {
    case TReadingShown::Empty:
    case TReadingShown::Zero:
        return 0.0;
    case TReadingShown::Measured:
        break;
    }
    // The cell shows the flow with two decimals (a dilution MFC) or with
    // four significant digits (a flow MFC).
    const QString text = id.IsDilution()
                             ? FormatFloat(QStringLiteral("%.2f"), static_cast<double>(m.Flow))
                             : FormatGeneral(m.Flow, 4);
    const double shown = CellNumber(text);
    return id.IsDilution() ? CellNumber(FormatFloat(QStringLiteral("%.2f"), shown)) : shown;
}

// Gives 0 until AddFlowSample has added a first interval, then the total rounded to two decimals.
double TRigModel::ShownTotaliser(int bed) const {
    const TBedState& b = Bed(bed);
    if (!b.TotaliserShown)
        return 0.0;
    return CellNumber(FormatFloat(QStringLiteral("%.2f"), static_cast<double>(b.Totaliser)));
}

int TRigModel::FindBedByChannel(int channel) const {
    return FindBedByChannelText(QString::number(channel));
}

// The lowest bed wins when several list the channel. 0 means none, which is no valid bed, so
// callers must test for it before passing it to Bed.
int TRigModel::FindBedByChannelText(const QString& channelText) const {
    for (int b = kFirstBed; b <= kLastBed; ++b)
        if (FindChannelInList(Bed(b).Channels, channelText))
            return b;
    return 0;
}

// ---------------------------------------------------------------- rules

namespace {

// Whether a flow (l/min) is at least a dilution (ml/min) / 1000. Both sides
// are the doubles nearest to decimals as typed: the flow parsed from its
// text, the dilution's thousandth by one correctly rounded division. Rounding
// to the nearest double keeps the order of the decimals, so a flow typed as
// exactly dilution / 1000 compares equal. (Multiplying by 0.001, itself not
// exact, lands one step above for many whole numbers: 51 x 0.001 > 0.051.)
bool FlowCoversDilution(double flow, qint32 dilution) {
    return flow >= dilution / 1000.0;
}

} // namespace

// Checks the new text against the MFC's own capacity and against the set point text its partner
// has now: with a dilution of 51, a flow of 0.051 passes and 0.05 does not. When both change, the
// order therefore matters: going from 50 and 0.05 to 100 and 0.1 the flow must be set first, going
// back the dilution.
bool TRigModel::SetPointValid(const TMfcId& id, const QString& value) const {
    if (value.trimmed().isEmpty())
        return false;
    const TBedState& bed = Bed(id.Bed());
    if (id.IsDilution()) {
        // The limit is the whole part of the capacity, so with 500.9 the highest dilution is 500.
        const auto v = WholeNumber(value);
        if (!v || *v < 0 || *v > TruncCapacity(bed.Dilution.Capacity))
            return false;
        // An empty or non-numeric flow set point counts as 0.
        const double flow = DecimalNumber(bed.Flow.SetPointText).value_or(0.0);
        return FlowCoversDilution(flow, *v);
    }
    const auto f = DecimalNumber(value);
    if (!f || *f < 0 || *f > static_cast<double>(TruncCapacity(bed.Flow.Capacity)))
        return false;
    // An empty dilution set point counts as 0; one that is no whole number
    // cannot be compared and refuses the value.
    const QString dil = bed.Dilution.SetPointText;
    const auto d = dil.trimmed().isEmpty() ? std::optional<qint32>(0) : WholeNumber(dil);
    return d && FlowCoversDilution(*f, *d);
}

// Checks the value already stored in the field, against the capacities of bed 1 and against the
// other flush field. Fields other than these two pass.
bool TRigModel::FlushValueAcceptable(TEntryField field) const {
    const qint64 v = EntryFieldValue(field);
    const TBedState& bed1 = Bed(kFirstBed);
    if (field == TEntryField::BedFlushD)
        return v >= 0 && v <= TruncCapacity(bed1.Dilution.Capacity) &&
               v <= EntryFieldValue(TEntryField::BedFlushF);
    // The flow capacity is a thousand times coarser than the field: a capacity of 1 allows 1000.
    if (field == TEntryField::BedFlushF)
        return v >= 0 && v <= TruncCapacity(bed1.Flow.Capacity) * 1000 &&
               v >= EntryFieldValue(TEntryField::BedFlushD);
    return true;
}

// ---------------------------------------------------------------- changing

void TRigModel::SetEnabled(int bed, bool enabled) {
    TBedState& b = BedRef(bed);
    if (b.Enabled == enabled)
        return;
    b.Enabled = enabled;
    emit bedChanged(bed);
}

void TRigModel::SetChannels(int bed, const QString& text) {
    TBedState& b = BedRef(bed);
    if (b.Channels == text)
        return;
    b.Channels = text;
    emit bedChanged(bed);
}

void TRigModel::SetAddress(const TMfcId& id, int address) {
    // Tested before the narrowing to 8 bits, which would turn 300 into 44.
    if (address < 0 || address > 255)
        throw ERangeError(QStringLiteral("Slave address %1 of the %2 must be between 0 and 255")
                              .arg(address)
                              .arg(id.Describe()));
    TMfcState& m = MfcRef(id);
    if (m.Address == address)
        return;
    m.Address = static_cast<quint8>(address);
    emit addressChanged(id);
}

// Changes the text only, not the number kept by SetStoredSetPoint. The recorder refreshes its copy
// of the set point on this signal, so a text changed by another way would leave its rows with the
// old value.
void TRigModel::SetSetPointText(const TMfcId& id, const QString& text) {
    TMfcState& m = MfcRef(id);
    if (m.SetPointText == text)
        return;
    m.SetPointText = text;
    emit setPointTextChanged(id);
}

void TRigModel::SetStoredSetPoint(const TMfcId& id, float value) {
    MfcRef(id).SetPoint = value;
}

// Sets the capacity that the rules use, without a signal. The shown capacity, the bar and the
// flush limit keep their values; SetReportedCapacity is the one that also updates the shown
// capacity and the limit.
void TRigModel::SetCapacity(const TMfcId& id, float value) {
    MfcRef(id).Capacity = value;
}

// Stores the value without a range check; the limits are not consulted here.
void TRigModel::SetEntryField(TEntryField field, qint64 value) {
    qint64& v = FFields[Index(field)];
    if (v == value)
        return;
    v = value;
    emit entryFieldChanged(field);
}

bool TRigModel::UpdateAlarmBands() {
    const float band = static_cast<float>(EntryFieldValue(TEntryField::AlarmBand));
    // The entered band is in thousandths of the flow MFC's unit: 50 gives 50 for dilution and 0.05
    // for flow.
    const float flowBand = static_cast<float>(band / 1000.0);
    bool changed = false;
    for (TBedState& b : FBeds) {
        // Compared before the assignments below. The exact comparison of floats works because the
        // same entry gives the same bits each time.
        changed = changed || b.Dilution.AlarmBand != band || b.Flow.AlarmBand != flowBand;
        b.Dilution.AlarmBand = band;
        b.Flow.AlarmBand = flowBand;
    }
    if (changed)
        emit alarmBandsChanged();
    return changed;
}

void TRigModel::SetControlsEnabled(bool Value) {
    FControlsEnabled = Value;
    emit controlsEnabledChanged(Value);
}

void TRigModel::SetRunningSince(const QDateTime& when) {
    FRunningSince = when;
    emit runningSinceChanged(when);
}

void TRigModel::CountTransaction(const TMfcId& id, const TTransactionInfo& info, quint8 function,
                                 qint64 nowMs) {
    // The qualifier is needed: the plain name would find this method itself, which hides the free
    // function.
    blx::CountTransaction(MfcRef(id).Health, info, function, nowMs);
}

void TRigModel::ResetHealth() {
    for (int bed = kFirstBed; bed <= kLastBed; ++bed)
        for (TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow})
            BedRef(bed).Mfc(part).Health = TMfcHealth{};
}

void TRigModel::ResetErrorCount(const TMfcId& id) {
    MfcRef(id).ErrorCount = 0;
}

void TRigModel::CountMissingReply(const TMfcId& id) {
    ++MfcRef(id).ErrorCount;
}

// Emits nothing, so the caller must announce the cell once it has set the reading as well. The
// range is fixed here and does not follow a later change of the capacity.
void TRigModel::BuildBar(TMfcState& m) {
    m.Mark = TCellMark::Bar;
    m.BarMax = static_cast<int>(TruncCapacity(m.Capacity));
    m.BarRed = false;
}

// Clears every measured value: cells of enabled beds show zero and the others are empty until the
// next reading. An alarm mark on an enabled bed becomes a bar again. The signal goes out for all
// 24 cells, changed or not.
void TRigModel::RefreshBedGrid() {
    for (int bed = kFirstBed; bed <= kLastBed; ++bed) {
        TBedState& b = BedRef(bed);
        for (TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
            TMfcState& m = b.Mfc(part);
            if (b.Enabled) {
                // A bar already there keeps its range (and colour).
                if (m.Mark != TCellMark::Bar)
                    BuildBar(m);
                m.Reading = TReadingShown::Zero;
                m.Flow = 0.0L;
            } else {
                m.Mark = TCellMark::None;
                m.Reading = TReadingShown::Empty;
                m.Flow = 0.0L;
            }
            emit measuredCellChanged(TMfcId(bed, part));
        }
    }
}

void TRigModel::SetReportedCapacity(const TMfcId& id, const QString& cellText) {
    TMfcState& m = MfcRef(id);
    m.CapacityText = cellText;
    // The capacity is taken back from the cell's text, so the rules use the rounded number the
    // operator sees. A text without a number gives 0 and with it a limit of 0.
    m.ShownCapacity = static_cast<float>(CellNumber(cellText));
    m.Capacity = m.ShownCapacity;
    const TEntryField flush = id.IsDilution() ? TEntryField::BedFlushD : TEntryField::BedFlushF;
    // Each flush field has one limit for all beds, so the MFC that reported last sets it. The
    // value in the field is not adjusted.
    const qint64 upper = TruncCapacity(m.Capacity) * (id.IsDilution() ? 1 : 1000);
    if (FUpper[Index(flush)] != upper) {
        FUpper[Index(flush)] = upper;
        emit entryFieldUpperChanged(flush);
    }
    emit capacityChanged(id);
}

// Builds the bar anew even where one exists, unlike RefreshBedGrid, so a changed capacity reaches
// its range and a red bar loses its colour. ARow is the bed number; one outside 1..12 throws.
void TRigModel::UpdateMfcProgress(int ARow, int Kind) {
    if (Kind != 100 && Kind != 200)
        return;
    const TMfcId id(ARow, Kind == 100 ? TMfcPart::Dilution : TMfcPart::Flow);
    TMfcState& m = MfcRef(id);
    BuildBar(m);
    m.Reading = TReadingShown::Zero;
    m.Flow = 0.0L;
    emit measuredCellChanged(id);
}

void TRigModel::SetUnitCode(const TMfcId& id, int code) {
    MfcRef(id).UnitCode = code;
    // A code without a unit text leaves the headers as they are.
    if (code < 0 || code > 9)
        return;
    // The header is shared by the 12 MFCs of a part, so it shows the last valid code that one of
    // them reported, while UnitCode above is kept per MFC.
    int& header = id.IsDilution() ? FDilutionUnit : FFlowUnit;
    if (header == code)
        return;
    header = code;
    emit headerUnitChanged(id.Part());
}

// Leaves the mark alone: after MarkComAlarm a new reading does not bring the bar back, which takes
// RefreshBedGrid or UpdateMfcProgress.
void TRigModel::SetReading(const TMfcId& id, long double flow) {
    TMfcState& m = MfcRef(id);
    m.Reading = TReadingShown::Measured;
    m.Flow = flow;
    emit measuredCellChanged(id);
}

bool TRigModel::AddFlowSample(int bed, long double flow, qint64 sampleTime) {
    TBedState& b = BedRef(bed);
    if (!AdvanceTotaliser(b, flow, sampleTime))
        return false;
    b.TotaliserShown = true;
    emit totaliserChanged(bed);
    return true;
}

// InAlarm is the state the recorder puts into its rows, BarRed only the colour. They are set
// together here, but BuildBar resets the colour alone.
void TRigModel::SetFlowAlarm(const TMfcId& id, bool raised) {
    TMfcState& m = MfcRef(id);
    m.InAlarm = raised;
    m.BarRed = raised;
    emit measuredCellChanged(id);
}

void TRigModel::MarkComAlarm(const TMfcId& id) {
    TMfcState& m = MfcRef(id);
    // Only a bar can turn into the mark, so a disabled bed stays empty and repeated calls emit no
    // further signal.
    if (m.Mark != TCellMark::Bar)
        return;
    m.Mark = TCellMark::AlarmMark;
    m.Reading = TReadingShown::Empty;
    m.Flow = 0.0L;
    emit measuredCellChanged(id);
}

} // namespace blx
