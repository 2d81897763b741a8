#include "platform/core/Timer.h"

#include "platform/core/Errors.h"

namespace blx {

TTimer::TTimer(QObject* parent) : QObject(parent) {
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, &TTimer::Fire);
    Update();
}

void TTimer::SetEnabled(bool value) {
    if (value == FEnabled)
        return; // enabling a running timer leaves its countdown alone
    FEnabled = value;
    Update();
}

void TTimer::SetInterval(int ms) {
    if (ms == FInterval)
        return; // an unchanged interval leaves the countdown alone
    FInterval = ms;
    FTimer.stop();
    Update();
}

void TTimer::Update() {
    // An interval of 0 is a countdown of no length: the timer fires as soon
    // as the event loop turns (a transition period of 0 s must end the
    // hold-off, not make it last for ever).
    if (FEnabled && FInterval >= 0) {
        if (!FTimer.isActive())
            FTimer.start(FInterval);
    } else {
        FTimer.stop();
    }
}

void TTimer::Fire() {
    if (OnTimer)
        OnTimer(this);
}

} // namespace blx
