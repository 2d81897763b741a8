/*
 * Turns tags, client indexes and grid columns back into MFCs, undoing the getters of the class.
 * The constructor throws for a bad bed, while the From functions test their argument first and
 * return nullopt, so a number of unknown origin can be tried without catching anything.
 */
#include "domain/rig/MfcId.h"

#include "platform/core/SysUtils.h"

namespace blx {

// After this check a TMfcId holds a bed from 1 to 12, so ClientIndex lies within 0..23 and can
// index an array unchecked.
TMfcId::TMfcId(int bed, TMfcPart part) : FBed(bed), FPart(part) {
    if (!BedInRange(bed))
        throw ERangeError();
}

QString TMfcId::Describe() const {
    return QStringLiteral("%1 MFC of bed %2")
        .arg(IsDilution() ? QStringLiteral("dilution") : QStringLiteral("flow"))
        .arg(FBed);
}

// 105 is the dilution MFC of bed 5, 212 the flow MFC of bed 12; 113 belongs to none.
std::optional<TMfcId> TMfcId::FromTag(int tag) {
    if (tag >= 101 && tag <= 112)
        return TMfcId(tag - 100, TMfcPart::Dilution);
    if (tag >= 201 && tag <= 212)
        return TMfcId(tag - 200, TMfcPart::Flow);
    return std::nullopt;
}

std::optional<TMfcId> TMfcId::FromClientIndex(int index) {
    if (index >= 0 && index < kBedCount)
        return TMfcId(index + 1, TMfcPart::Dilution);
    // Undoes the FBed + 11 of ClientIndex: 12 is bed 1, 23 is bed 12.
    if (index >= kBedCount && index < kMfcCount)
        return TMfcId(index - 11, TMfcPart::Flow);
    return std::nullopt;
}

std::optional<TMfcId> TMfcId::FromColumn(int column, int bed) {
    if (!BedInRange(bed))
        return std::nullopt;
    switch (column) {
    case bcDilutionCapacity:
    case bcDilutionSetPoint:
    case bcDilutionFlow:
        return TMfcId(bed, TMfcPart::Dilution);
    case bcFlowCapacity:
    case bcFlowSetPoint:
    case bcFlowFlow:
        return TMfcId(bed, TMfcPart::Flow);
    default:
        return std::nullopt;
    }
}

// Entry i has ClientIndex i. TMfcId has no default constructor, so the elements are given at once.
const std::array<TMfcId, kMfcCount>& TMfcId::All() {
    static const std::array<TMfcId, kMfcCount> all = [] {
        std::array<TMfcId, kMfcCount> a{
            TMfcId(1, TMfcPart::Dilution),  TMfcId(2, TMfcPart::Dilution),
            TMfcId(3, TMfcPart::Dilution),  TMfcId(4, TMfcPart::Dilution),
            TMfcId(5, TMfcPart::Dilution),  TMfcId(6, TMfcPart::Dilution),
            TMfcId(7, TMfcPart::Dilution),  TMfcId(8, TMfcPart::Dilution),
            TMfcId(9, TMfcPart::Dilution),  TMfcId(10, TMfcPart::Dilution),
            TMfcId(11, TMfcPart::Dilution), TMfcId(12, TMfcPart::Dilution),
            TMfcId(1, TMfcPart::Flow),      TMfcId(2, TMfcPart::Flow),
            TMfcId(3, TMfcPart::Flow),      TMfcId(4, TMfcPart::Flow),
            TMfcId(5, TMfcPart::Flow),      TMfcId(6, TMfcPart::Flow),
            TMfcId(7, TMfcPart::Flow),      TMfcId(8, TMfcPart::Flow),
            TMfcId(9, TMfcPart::Flow),      TMfcId(10, TMfcPart::Flow),
            TMfcId(11, TMfcPart::Flow),     TMfcId(12, TMfcPart::Flow)};
        return a;
    }();
    return all;
}

} // namespace blx
