#pragma once
// Turns SIGTERM and SIGINT into a call on the GUI thread: the handler only
// writes a byte to a socket pair that a notifier watches.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace blx {

class TSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit TSignalWatcher(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TSignalWatcher() override;

private:
    void Drain();

    std::function<void(int)> FOnSignal;
    QSocketNotifier* FNotifier = nullptr;
};

} // namespace blx
