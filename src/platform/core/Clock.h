#pragma once
// Where the program reads the time of day: log time stamps, record dates,
// the totaliser's sample times. A test replaces it to run time-dependent
// rules without waiting.

#include <QDateTime>

namespace blx {

class IClock {
public:
    virtual ~IClock() = default;
    // The current local date and time.
    virtual QDateTime Now() const = 0;
};

// The system's clock.
IClock& SystemClock();

} // namespace blx
