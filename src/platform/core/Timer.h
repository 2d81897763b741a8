#pragma once
// A timer with the semantics the program relies on: enabling a running timer
// does not restart it, and a changed interval restarts the countdown.

#include <QObject>
#include <QTimer>
#include <functional>

namespace blx {

// What the program's rules use of a timer, so that a test can stand in a
// timer of its own that fires when the test says.
class ITimer {
public:
    virtual ~ITimer() = default;
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool value) = 0;
    virtual int Interval() const = 0;
    virtual void SetInterval(int ms) = 0;
    // Whether a countdown is under way (enabled with an interval of 0 or more).
    virtual bool IsCounting() const = 0;

    std::function<void(ITimer*)> OnTimer;
};

class TTimer : public QObject, public ITimer {
    Q_OBJECT
public:
    explicit TTimer(QObject* parent = nullptr);

    bool Enabled() const override { return FEnabled; }
    void SetEnabled(bool value) override;

    int Interval() const override { return FInterval; }
    void SetInterval(int ms) override;

    bool IsCounting() const override { return FTimer.isActive(); }
    int RemainingTime() const { return FTimer.remainingTime(); }

private:
    void Update();
    void Fire();

    QTimer FTimer;
    bool FEnabled = true;
    int FInterval = 1000;
};

} // namespace blx
