#pragma once
// The rig published to an MQTT broker (libmosquitto), on a thread of its
// own: the GUI thread only hands over what the recorder gives it (a copy
// under a lock and a wake-up); the JSON, the socket, the reconnecting and
// the broker's acknowledgements are the publisher's thread's business, so
// that a slow or dead broker never slows acquisition.
//
// Nothing is lost across an outage: every sample window and event waits in
// the publisher's journal, in order, until the broker has acknowledged it
// (QoS 1). With the run records (Backlog), the last window and event the
// broker acknowledged are remembered there (by the records' writer, about
// twice a second); after a lost connection, and after Blendex started
// again, everything since is read back from the records and published in
// order, each with its own time, a slice at a time; then live windows
// follow. The journal in memory then holds what came since the connection
// was lost, at most KeptInMemory; beyond, the oldest are read back from the
// records too. Without the records, the journal is all there is: at most
// MaxBacklog messages, beyond which the oldest go, and the log says so.
// A message whose acknowledgement was lost with the connection may reach
// the broker twice: a consumer keyed on (topic, time) sees every window
// once.
//
// Reconnecting backs off from 0.5 s doubling up to 5 s. The state, as the
// status bar and the Health page show it, is "MQTT: connecting" until the
// first connection, then "MQTT: connected" or "MQTT: reconnecting (reason)".

#include "domain/records/PublishBacklog.h"
#include "domain/records/RecordTypes.h"
#include "mqtt/MqttMessages.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace blx {

struct TMqttOptions {
    QString Host = QStringLiteral("localhost");
    int Port = 1883;
    QString Rig;
    QString Username;
    QString Password; // never logged
    QString CAFile;   // TLS when set
    int KeepAlive = 30;
    bool Commands = false;
    qint64 MaxBacklog = 4 * 1000 * 1000;
    // The run records, or null; used on the publisher's thread only, and
    // must outlive the publisher's Finish.
    IPublishBacklog* Backlog = nullptr;
    qint64 KeptInMemory = 2000;
    // Rows from before this time (milliseconds since 1970) are those of an
    // earlier run of Blendex; 0: when the publisher is made.
    qint64 StartMs = 0;
    int HealthSeconds = 10;
    int MaxBackoffMs = 5000;
    // How long the broker's name may take to resolve.
    int LookupTimeoutMs = 10000;
};

class TMqttPublisher : public QObject, public IRecordSink {
    Q_OBJECT
public:
    // Starts the thread, which connects at once.
    explicit TMqttPublisher(const TMqttOptions& options, QObject* parent = nullptr);
    ~TMqttPublisher() override;

    // --- from the recorder, on the GUI thread; each returns at once ---
    void AddSamples(const std::vector<TSampleRow>& rows) override;
    void AddEvent(const TRunEvent& event) override;
    // Health rows as they stand; each MFC's is published (retained) when its
    // failures changed, and every HealthSeconds anyway.
    void SetHealth(const std::vector<THealthRow>& rows) override;

    // The answer to a command, published on cmd/ack.
    void Answer(const QString& id, bool done, const QString& reason);

    // "offline" published, what waits given up to timeoutMs to be
    // acknowledged, the connection closed and the thread ended. Nothing is
    // published after it.
    void Finish(int timeoutMs = 2000);

    // "MQTT: connecting", "MQTT: connected" or "MQTT: reconnecting
    // (reason)", as last reported to this thread.
    QString StateText() const { return FState; }
    bool Connected() const { return FConnected.load(); }
    const QByteArray& Root() const { return FRoot; }

    // Counters, for tests and the benchmark (any thread).
    qint64 Acknowledged() const { return FAcknowledged.load(); }
    // Messages held in memory that the broker has not acknowledged.
    qint64 Waiting() const { return FWaiting.load() + FIncoming.load(); }
    // Whether rows of the run records are still to be published again
    // (or the mark to start from not yet read).
    bool Replaying() const { return FReplaying.load(); }
    qint64 Dropped() const { return FDropped.load(); }
    int Connections() const { return FConnections.load(); }

    // Shuts the socket without a word to the broker, as a crash or a cut
    // cable would (tests: the broker's will). The publisher reconnects.
    void DropConnection();

    // A flow command that arrived well formed, on the GUI thread: returns
    // why it was not carried out, empty when it was. Unset: every command
    // is refused.
    std::function<QString(const mqtt::TFlowCommand&)> OnCommand;

signals:
    void stateChanged(const QString& text);
    // A line for the message log (a refused command, a full journal).
    void logLine(const QString& text, bool red);

private:
    class TWorker;
    void SetState(const QString& text, bool connected);
    void TakeCommand(const mqtt::TFlowCommand& command);

    QByteArray FRoot;
    QString FState;
    std::atomic<bool> FConnected{false};
    std::atomic<qint64> FAcknowledged{0};
    std::atomic<qint64> FWaiting{0};
    // Windows and events handed over, not yet taken by the thread.
    std::atomic<qint64> FIncoming{0};
    std::atomic<bool> FReplaying{false};
    std::atomic<qint64> FDropped{0};
    std::atomic<int> FConnections{0};
    std::unique_ptr<TWorker> FWorker;
};

} // namespace blx
