#pragma once
// The rig as the program knows it: per bed whether it is in use and the
// partner channels it serves, per MFC its slave address, capacity, unit,
// set point, measured flow and alarm state, per bed the flow totaliser, and
// the five rig-wide entry fields. Every subsystem reads and changes the rig
// here; the bed grid and the entry fields are views of it.
//
// Each measured-value cell is described whole (what it shows: nothing, a bar
// or the communication-alarm mark; the bar's range and colour; the value),
// so that a view can draw it from the model alone, whenever it likes.
//
// The cells' own rounding is kept as explicit functions: a capacity is the
// reported value as a cell with two decimals shows it, a set point is read
// as its cell shows it, and what the partner is told of a bed is the number
// its cell shows.

#include "domain/records/RecordTypes.h"
#include "domain/rig/MfcId.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace blx {

// Start values of the capacities until an MFC reports its own.
constexpr float kDefaultDilutionCapacity = 600.0f;
constexpr float kDefaultFlowCapacity = 1.0f;

// What a measured-value cell shows: nothing (a bed not in use), a
// measurement bar, or the mark of a communication alarm.
enum class TCellMark : unsigned char { None, Bar, AlarmMark };

// What number a measured-value cell holds: none, the 0 it is reset to, or a
// measurement.
enum class TReadingShown : unsigned char { Empty, Zero, Measured };

struct TMfcState {
    quint8 Address = 0;
    // The bed table's capacity: the start value until the MFC reports its
    // own, then the reported capacity as its cell shows it.
    float Capacity = 0.0f;
    // The capacity cell: empty until the MFC has reported, then the
    // reported value with two decimals; and that text read back.
    QString CapacityText;
    float ShownCapacity = 0.0f;
    // Unit code last read from this MFC; -1 before.
    int UnitCode = -1;
    // The set-point cell as entered (by the operator, from Config.ini, or
    // by a partner's flow command).
    QString SetPointText;
    // The set point last applied by the operator or loaded (bed table).
    float SetPoint = 0.0f;
    float AlarmBand = 0.0f;
    bool InAlarm = false;
    // Reads without any reply since the MFC was last attached.
    std::int32_t ErrorCount = 0;
    // Line statistics of every request to the MFC since the program started.
    TMfcHealth Health;
    // Its set-point register as it last reported it, when it was asked
    // (a program taken up after a stop asks what reached the MFC).
    std::optional<quint16> SetPointRegister;

    // The measured-value cell.
    TCellMark Mark = TCellMark::None;
    int BarMax = 0;      // range of the bar: 0 to BarMax
    bool BarRed = false; // the bar shows a flow alarm
    TReadingShown Reading = TReadingShown::Empty;
    long double Flow = 0.0L;
};

struct TBedState {
    bool Enabled = false;
    // The "Channel(s) #" cell: channel numbers joined by ",".
    QString Channels;
    // Flow unit x minutes since program start.
    long double Totaliser = 0.0L;
    // Milliseconds since 1970 (UTC) of the last sample.
    qint64 LastSampleTime = 0;
    bool FirstSample = true;
    // The totaliser cell holds a number (after the second flow sample).
    bool TotaliserShown = false;
    TMfcState Dilution;
    TMfcState Flow;

    TMfcState& Mfc(TMfcPart part) { return part == TMfcPart::Dilution ? Dilution : Flow; }
    const TMfcState& Mfc(TMfcPart part) const {
        return part == TMfcPart::Dilution ? Dilution : Flow;
    }
};

// The five rig-wide entry fields above the grid.
enum class TEntryField : int { DilutorInput, BedFlushD, BedFlushF, AlarmBand, TransitionTime };
constexpr int kEntryFieldCount = 5;

struct TEntryFieldSpec {
    TEntryField Field;
    const char* Name;  // the field's object name
    const char* Label; // its caption, UTF-8
    qint64 Lower;
    qint64 Upper; // until capacities replace the flush fields' bounds
    qint64 Default;
    int Tag;
};
const std::array<TEntryFieldSpec, kEntryFieldCount>& EntryFieldSpecs();
const TEntryFieldSpec& EntryFieldSpec(TEntryField field);

// A capacity truncated toward zero to whole units, as bar ranges, set-point
// limits and flush bounds use it. A capacity that is not a finite positive
// number allows nothing (0); one beyond 32 bits saturates.
long long TruncCapacity(float capacity);

// The one answer to an operator's bad set point or flush value.
QString InvalidValueMessage();

// Advances a bed's totaliser by one flow sample taken at `sampleTime`
// (milliseconds since 1970). The first sample only records its time and
// returns false; later ones add (whole ms since the previous sample) x flow
// / 60000 and return true.
bool AdvanceTotaliser(TBedState& bed, long double flow, qint64 sampleTime);

class TRigModel : public QObject {
    Q_OBJECT
public:
    explicit TRigModel(QObject* parent = nullptr);

    // --- reading (an index outside 1..12 raises ERangeError) ---
    const TBedState& Bed(int bed) const;
    const TMfcState& Mfc(const TMfcId& id) const { return Bed(id.Bed()).Mfc(id.Part()); }
    qint64 EntryFieldValue(TEntryField field) const { return FFields[Index(field)]; }
    qint64 EntryFieldUpper(TEntryField field) const { return FUpper[Index(field)]; }
    // Unit code shown in the headers of a part's columns; -1 for none yet.
    int HeaderUnit(TMfcPart part) const {
        return part == TMfcPart::Dilution ? FDilutionUnit : FFlowUnit;
    }
    // Reads without reply an MFC may have per run before the next one
    // raises the communication alarm.
    int MaxErr() const { return FMaxErr; }
    bool ControlsEnabled() const { return FControlsEnabled; }
    // When the acquisition was last started; invalid before.
    QDateTime RunningSince() const { return FRunningSince; }

    // --- the cells as they show ---
    // The reported capacity as its cell shows it, read back.
    static QString CapacityCellText(float reported);
    // The dilution set point as a whole number (an empty cell is 0);
    // nothing when the cell holds no whole number.
    std::optional<float> WholeSetPoint(int bed) const;
    // A set-point cell read as a number (an empty cell is 0); nothing when
    // it holds no number.
    std::optional<double> SetPointCellValue(const TMfcId& id) const;
    // The number a measured-value cell shows (0 when empty).
    double ShownReading(const TMfcId& id) const;
    // The number the totaliser cell shows (0 when empty).
    double ShownTotaliser(int bed) const;
    // First bed (1..12) whose channel list names the channel; 0 for none.
    int FindBedByChannel(int channel) const;
    // The same, with the channel as text compared without regard to case.
    int FindBedByChannelText(const QString& channelText) const;

    // --- rules on entered values ---
    // Whether a set point typed into the set-point cell of the MFC is taken.
    bool SetPointValid(const TMfcId& id, const QString& value) const;
    // The flush check of a flush field (BedFlushD or BedFlushF).
    bool FlushValueAcceptable(TEntryField field) const;

    // --- changing ---
    void SetEnabled(int bed, bool enabled);
    void SetChannels(int bed, const QString& text);
    void SetAddress(const TMfcId& id, int address);
    void SetSetPointText(const TMfcId& id, const QString& text);
    void SetStoredSetPoint(const TMfcId& id, float value);
    // The bed table's capacity of the MFC alone; a capacity reading sets it
    // together with its cell (SetReportedCapacity).
    void SetCapacity(const TMfcId& id, float value);
    void SetEntryField(TEntryField field, qint64 value);
    void SetMaxErr(int value) { FMaxErr = value; }
    // Copies the alarm band field into every bed: the dilution MFC takes the
    // value (ml/min), the flow MFC the value / 1000 (l/min). True, and
    // alarmBandsChanged raised, when that changed the bands.
    bool UpdateAlarmBands();
    // Locks (false) or unlocks (true) the operator's controls.
    void SetControlsEnabled(bool Value);
    void SetRunningSince(const QDateTime& when);

    // Acquisition.
    void ResetErrorCount(const TMfcId& id);
    // One completed request to the MFC into its line statistics; nowMs is
    // the time of an error (see blx::CountTransaction).
    void CountTransaction(const TMfcId& id, const TTransactionInfo& info, quint8 function,
                          qint64 nowMs);
    // Every MFC's line statistics back to zero (the operator's "Reset counters").
    void ResetHealth();
    void CountMissingReply(const TMfcId& id);
    // The measured-value cells of every bed brought into line with the beds'
    // in-use flags: bars with zero for the beds in use (a bar already there
    // keeps its range), nothing for the others; alarm marks end.
    void RefreshBedGrid();
    // A capacity the MFC reported, as its cell shows it: the capacity cell,
    // the bed table and the flush field's bound follow it.
    void SetReportedCapacity(const TMfcId& id, const QString& cellText);
    void SetReportedSetPointRegister(const TMfcId& id, std::optional<quint16> value) {
        MfcRef(id).SetPointRegister = value;
    }
    // After a capacity was read: the measured-value bar of the bed's
    // dilution (Kind 100) or flow (Kind 200) MFC is built again with the new
    // range, in its normal colour, at zero. Any other kind changes nothing.
    void UpdateMfcProgress(int ARow, int Kind);
    void SetUnitCode(const TMfcId& id, int code);
    void SetReading(const TMfcId& id, long double flow);
    // Advances the totaliser of the bed (see AdvanceTotaliser).
    bool AddFlowSample(int bed, long double flow, qint64 sampleTime);
    void SetFlowAlarm(const TMfcId& id, bool raised);
    // A communication alarm: the bar (if any) gives way to the alarm mark.
    void MarkComAlarm(const TMfcId& id);

signals:
    void bedChanged(int bed);
    void addressChanged(const TMfcId& id);
    void setPointTextChanged(const TMfcId& id);
    // Any part of a measured-value cell (mark, bar, colour, value).
    void measuredCellChanged(const TMfcId& id);
    void capacityChanged(const TMfcId& id);
    void totaliserChanged(int bed);
    void headerUnitChanged(TMfcPart part);
    void entryFieldChanged(TEntryField field);
    void entryFieldUpperChanged(TEntryField field);
    void controlsEnabledChanged(bool enabled);
    void runningSinceChanged(const QDateTime& when);
    // The bands the alarms are decided by are others now.
    void alarmBandsChanged();

private:
    TBedState& BedRef(int bed);
    TMfcState& MfcRef(const TMfcId& id) { return BedRef(id.Bed()).Mfc(id.Part()); }
    static int Index(TEntryField f) { return static_cast<int>(f); }
    void BuildBar(TMfcState& m);

    std::array<TBedState, kBedCount> FBeds;
    std::array<qint64, kEntryFieldCount> FFields{};
    std::array<qint64, kEntryFieldCount> FUpper{};
    int FDilutionUnit = -1;
    int FFlowUnit = -1;
    int FMaxErr = 0;
    bool FControlsEnabled = true;
    QDateTime FRunningSince;
};

} // namespace blx
