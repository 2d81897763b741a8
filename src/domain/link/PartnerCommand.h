#pragma once
// A record from the partner as the command it is, decided once from its tag:
// the link logs the record, then hands the command on as this value, so no
// one after it compares tag texts again.

#include "platform/copybridge/SampleRecord.h"

#include <QLatin1String>
#include <QString>
#include <optional>

namespace blx {

struct TPartnerCommand {
    enum TKind {
        GetData,  // "WM_GETDATA": the bed's readings are sent back
        SetFlowV, // "WM_SBFV": flow set point less the record's value / 100
        SetFlowF, // "WM_SBFF": flow set point less the dilutor's input
        SetFlowR, // "WM_SBFR": the flow set point again
        SetFlowP, // "WM_SBFP": both MFCs to the bed's flush values
    };
    TKind Kind = GetData;
    // The channel the partner names; the bed is the one serving it.
    qint32 Channel = 0;
    // The record's value (only "WM_SBFV" uses it).
    float Value = 0.0f;

    // The command a record carries; none for any other tag.
    static std::optional<TPartnerCommand> FromRecord(const TSampleRecord& record);
    // A flow command for the channel (as a test or another source makes one).
    static TPartnerCommand Flow(TKind kind, qint32 channel, float value = 0.0f);
    bool IsFlowCommand() const { return Kind != GetData; }
    // The tag as the partner sends it, for log lines and run records.
    QLatin1String Tag() const;
};

} // namespace blx
