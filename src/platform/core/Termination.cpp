#include "platform/core/Termination.h"

namespace blx {

namespace {
bool gTerminating = false; // GUI thread only
} // namespace

bool Terminating() {
    return gTerminating;
}

void MarkTerminating() {
    gTerminating = true;
}

} // namespace blx
