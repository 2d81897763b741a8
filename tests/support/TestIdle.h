#pragma once

namespace blx::test {

// Runs a real event loop for `ms` milliseconds, so that the loop goes idle
// (blocks) at least once, as it does between the operator's actions.
void WaitIdle(int ms = 30);

} // namespace blx::test
