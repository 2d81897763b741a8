#pragma once
// Which MFC: a bed (1 to 12) and its part, the dilution MFC or the flow MFC.
// Every mapping between an MFC and the numbers the rest of the program uses
// goes through here: the client's index in the line's list (dilution
// 0..11, flow 12..23), its fixed Tag (101..112, 201..212, also its default
// slave address), and the grid columns that show it.

#include <QString>
#include <array>
#include <optional>

namespace blx {

constexpr int kBedCount = 12;
constexpr int kFirstBed = 1;
constexpr int kLastBed = 12;
constexpr int kMfcCount = 2 * kBedCount;

inline bool BedInRange(int bed) {
    return bed >= kFirstBed && bed <= kLastBed;
}

enum class TMfcPart : unsigned char { Dilution, Flow };

// The columns of the bed grid, one row per bed.
enum TBedColumn : int {
    bcBedId = 0,
    bcChannels = 1,
    bcDilutionCapacity = 2,
    bcDilutionSetPoint = 3,
    bcDilutionFlow = 4,
    bcFlowCapacity = 5,
    bcFlowSetPoint = 6,
    bcFlowFlow = 7,
    bcTotaliser = 8,
};
constexpr int kBedColumnCount = 9;
// Header row plus one row per bed.
constexpr int kBedRowCount = kBedCount + 1;

class TMfcId {
public:
    // Raises ERangeError for a bed outside 1..12.
    TMfcId(int bed, TMfcPart part);

    int Bed() const { return FBed; }
    TMfcPart Part() const { return FPart; }
    bool IsDilution() const { return FPart == TMfcPart::Dilution; }

    // Position of the MFC's client in the line's list.
    int ClientIndex() const { return IsDilution() ? FBed - 1 : FBed + 11; }
    // The client's fixed number, which names the MFC to the partner.
    int Tag() const { return (IsDilution() ? 100 : 200) + FBed; }
    int DefaultAddress() const { return Tag(); }
    // 100 for a dilution MFC, 200 for a flow MFC (the kind a bar is rebuilt for).
    int Kind() const { return IsDilution() ? 100 : 200; }

    TBedColumn CapacityColumn() const { return IsDilution() ? bcDilutionCapacity : bcFlowCapacity; }
    TBedColumn SetPointColumn() const { return IsDilution() ? bcDilutionSetPoint : bcFlowSetPoint; }
    TBedColumn MeasuredColumn() const { return IsDilution() ? bcDilutionFlow : bcFlowFlow; }

    // "dilution MFC of bed 3"
    QString Describe() const;

    static std::optional<TMfcId> FromTag(int tag);
    static std::optional<TMfcId> FromClientIndex(int index);
    // The MFC whose measured value (4, 7), set point (3, 6) or capacity
    // (2, 5) a grid column shows, in the row of the bed.
    static std::optional<TMfcId> FromColumn(int column, int bed);
    // All 24 in the order of the client list.
    static const std::array<TMfcId, kMfcCount>& All();

    bool operator==(const TMfcId&) const = default;

private:
    int FBed;
    TMfcPart FPart;
};

} // namespace blx
