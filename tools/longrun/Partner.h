#pragma once
// The partner side of the long run, in a process of its own: a window of the
// partner's class that takes Blendex's records, and a sender of commands,
// requests and malformed messages to the Blendex window at random moments.

#include <QStringList>

namespace blx::longrun {

// Runs until standard input closes, then prints one line of figures:
// "partner key=value ...". Arguments: --seed N --mean-ms N --config PATH.
int PartnerChildMain(const QStringList& args);

} // namespace blx::longrun
