#pragma once
// A timer with the semantics the program relies on: enabling a running timer
// does not restart it, and a changed interval restarts the countdown.

#include <QObject>
#include <QTimer>
#include <functional>

namespace blx {

class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* parent = nullptr);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);

    int Interval() const { return FInterval; }
    void SetInterval(int ms);

    // Whether a countdown is under way (enabled with a positive interval).
    bool IsCounting() const { return FTimer.isActive(); }
    int RemainingTime() const { return FTimer.remainingTime(); }

    std::function<void(TTimer*)> OnTimer;

private:
    void Update();
    void Fire();

    QTimer FTimer;
    bool FEnabled = true;
    int FInterval = 1000;
};

} // namespace blx
