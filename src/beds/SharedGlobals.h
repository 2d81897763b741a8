#pragma once
// The bed table that every part of the program shares: twelve beds, each
// with a dilution MFC and a flow MFC. Indexed by bed number 1..12, checked.

#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>

namespace blx {

struct TMfcRec {
    float SetPoint = 0.0f;   // ml/min for a dilution MFC, l/min for a flow MFC
    float AlarmBand = 0.0f;  // half-width of the flow alarm band, same unit
    bool InAlarm = false;    // a flow alarm is raised
    float Capacity = 0.0f;   // full-scale flow, same unit
    int32_t ErrorCount = 0;  // reads without any reply since the last Start
};

struct TBedRec {
    bool Enabled = false;            // the bed is in use
    long double Totaliser = 0.0L;    // flow unit x minutes since program start
    double LastSampleTime = 0.0;     // days since 30 December 1899, local time
    bool FirstSample = false;        // true until the first flow sample is taken
    TMfcRec Dilution;
    TMfcRec Flow;
};

constexpr int kBedCount = 12;
constexpr int kFirstBed = 1;
constexpr int kLastBed = 12;

// Start values of the capacities until an MFC reports its own.
constexpr float kDefaultDilutionCapacity = 600.0f;
constexpr float kDefaultFlowCapacity = 1.0f;

// Twelve beds indexed 1..12. Any other index raises ERangeError and never
// touches memory.
class TBeds {
public:
    TBedRec& operator[](int bed);
    const TBedRec& operator[](int bed) const;
    static bool InRange(int bed) { return bed >= kFirstBed && bed <= kLastBed; }

    // Everything back to zero, as the table is before start-up fills it.
    void Clear() { FBeds.fill(TBedRec{}); }

private:
    std::array<TBedRec, kBedCount> FBeds{};
};

extern TBeds Beds;

// Start-up values of one bed: FirstSample, a zero totaliser and the default
// capacities. Enabled and the set points come from the configuration.
void InitBedStartValues(TBedRec& bed);

// Advances the bed's totaliser by one flow sample taken at `sampleTime` (days
// since 30 December 1899). The first sample only records its time and returns
// false; later ones add (whole ms since the previous sample) x flow / 60000
// and return true.
bool AdvanceTotaliser(TBedRec& bed, long double flow, double sampleTime);

// A capacity truncated toward zero to whole units, as bar ranges, set-point
// limits and flush bounds use it. A capacity that is not a finite positive
// number allows nothing (0); one beyond 32 bits saturates.
long long TruncCapacity(float capacity);

// The one answer to an operator's bad set point or flush value.
QString InvalidValueMessage();

} // namespace blx
