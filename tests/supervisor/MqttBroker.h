#pragma once
// A real mosquitto broker for a test, on a free loopback port with its
// configuration, persistence and log in a temporary folder; and a client
// that subscribes and keeps every message it gets.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

struct mosquitto;

namespace blx::test {

class TMqttBroker {
public:
    // extra: more lines of the configuration (listeners, TLS, passwords).
    // A port of 0 takes a free one.
    explicit TMqttBroker(const QStringList& extra = {}, int port = 0);
    ~TMqttBroker();
    bool Start();
    // Stopped as a service manager stops it (its sessions saved).
    void Stop();
    int Port() const { return FPort; }
    QString Dir() const { return FDir.path(); }
    QString Log() const;
    static int FreePort();

private:
    QTemporaryDir FDir;
    QProcess FProcess;
    int FPort = 0;
};

struct TMqttMessage {
    QByteArray Topic;
    QByteArray Payload;
    bool Retained = false;
};

class TMqttSubscriber {
public:
    // A persistent session (clean=false) keeps what comes while the broker
    // is restarted.
    TMqttSubscriber(int port, const QString& filter, const QString& clientId = {},
                    bool clean = true);
    ~TMqttSubscriber();
    bool Subscribed() const;
    QList<TMqttMessage> Messages() const;
    QList<TMqttMessage> On(const QByteArray& topic) const;
    bool WaitFor(const std::function<bool(const QList<TMqttMessage>&)>& done, int ms = 10000) const;
    void Publish(const QByteArray& topic, const QByteArray& payload, bool retain = false);
    // When each message arrived, on `clock` (as nsecsElapsed), in the
    // order of Messages().
    std::vector<qint64> ArrivalNs(const QElapsedTimer& clock) const;

private:
    mosquitto* FMosq = nullptr;
    mutable std::mutex FLock;
    QList<TMqttMessage> FMessages;
    std::vector<std::chrono::steady_clock::time_point> FArrivals;
    bool FSubscribed = false;
    QByteArray FFilter;
};

} // namespace blx::test
