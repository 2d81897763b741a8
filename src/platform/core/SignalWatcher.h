#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread: the
// handler only writes a byte to a socket pair that a notifier watches. While
// it exists SIGPIPE is ignored: a write to a pipe nobody reads fails with
// EPIPE and the writer reports it. The dispositions it found come back when
// it goes.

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
