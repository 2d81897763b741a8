/*
 * Provides the shared default clock: one stateless object, built on first use, reading local time.
 */
#include "platform/core/Clock.h"

namespace blx {

namespace {

class TSystemClock final : public IClock {
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
};

} // namespace

IClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

} // namespace blx
