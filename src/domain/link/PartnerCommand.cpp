/*
 * Translates between a partner record's tag and a command kind through one table, which FromRecord
 * reads forwards and Tag backwards, so a new kind needs its row here to work in both directions.
 */
#include "domain/link/PartnerCommand.h"

#include <iterator>

namespace blx {

namespace {

struct TKnown {
    const char* Tag;
    TPartnerCommand::TKind Kind;
};

constexpr TKnown kKnown[] = {
    {"WM_GETDATA", TPartnerCommand::GetData}, {"WM_SBFV", TPartnerCommand::SetFlowV},
    {"WM_SBFF", TPartnerCommand::SetFlowF},   {"WM_SBFR", TPartnerCommand::SetFlowR},
    {"WM_SBFP", TPartnerCommand::SetFlowP},
};

} // namespace

std::optional<TPartnerCommand> TPartnerCommand::FromRecord(const TSampleRecord& record) {
    for (const TKnown& k : kKnown)
        if (record.s == k.Tag)
            return TPartnerCommand{k.Kind, record.i, record.f};
    return std::nullopt;
}

TPartnerCommand TPartnerCommand::Flow(TKind kind, qint32 channel, float value) {
    return TPartnerCommand{kind, channel, value};
}

QLatin1String TPartnerCommand::Tag() const {
    for (const TKnown& k : kKnown)
        if (k.Kind == Kind)
            return QLatin1String(k.Tag);
    // A kind without a row in the table gives an empty tag.
    return QLatin1String();
}

} // namespace blx
