/*
 * Holds the shared bed table and its arithmetic; InitBedStartValues must run before a bed's first
 * AdvanceTotaliser, because it sets FirstSample, without which the first sample would be measured
 * against time 0.
 */
#include "beds/SharedGlobals.h"

#include "platform/core/SysUtils.h"

#include <cmath>
#include <cstdint>

namespace blx {

TBeds Beds;

TBedRec& TBeds::operator[](int bed) {
    if (!InRange(bed))
        throw ERangeError();
    return FBeds[static_cast<size_t>(bed - kFirstBed)];
}

const TBedRec& TBeds::operator[](int bed) const {
    if (!InRange(bed))
        throw ERangeError();
    return FBeds[static_cast<size_t>(bed - kFirstBed)];
}

void InitBedStartValues(TBedRec& bed) {
    bed.FirstSample = true;
    bed.Totaliser = 0.0L;
    bed.Dilution.Capacity = kDefaultDilutionCapacity;
    bed.Flow.Capacity = kDefaultFlowCapacity;
}

bool AdvanceTotaliser(TBedRec& bed, long double flow, double sampleTime) {
    if (bed.FirstSample) {
        bed.FirstSample = false;
        bed.LastSampleTime = sampleTime;
        return false;
    }
    // Whole milliseconds between the two samples, fraction dropped.
    const long double diffMs = std::fabs(static_cast<long double>(sampleTime) - bed.LastSampleTime) * 86400000.0L;
    const long double ms = std::floor(diffMs + 1e-6L); // absorb the rounding of the day fraction
    // With a flow of 2 and samples 500 ms apart, 500 x 2 / 60000 adds about 0.0167.
    bed.Totaliser = bed.Totaliser + ms * (flow / 60000.0L);
    bed.LastSampleTime = sampleTime;
    return true;
}

long long TruncCapacity(float capacity) {
    if (!std::isfinite(capacity) || capacity <= 0.0f)
        return 0;
    // 2147483647.0f rounds to 2147483648, so the largest float that gets past this test,
    // 2147483520, still fits 32 bits.
    if (capacity >= 2147483647.0f)
        return INT32_MAX;
    return static_cast<long long>(std::trunc(capacity));
}

QString InvalidValueMessage() { return QStringLiteral("Invalid or Out of Range value entered"); }

} // namespace blx
