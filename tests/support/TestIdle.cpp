/*
 * Handles events for a set time, until a one-shot timer quits a local loop.
 */
#include "support/TestIdle.h"

#include <QEventLoop>
#include <QTimer>

namespace blx::test {

void WaitIdle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace blx::test
