/*
 * Runs a mosquitto process for one test and a libmosquitto client that records what the broker
 * delivers to it. The broker's configuration is written once, in the constructor, so Stop and a
 * second Start work on the same port and the same persistence folder. The client's callbacks come
 * on libmosquitto's own network thread and fill the messages, their arrival times and the
 * subscribed flag under FLock. The test's thread reads them as copies taken under that lock, and
 * WaitFor polls such copies until a condition holds.
 */
#include "MqttBroker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace blx::test {

// The bind leaves sin_port at 0, so the kernel picks an unused port, and getsockname reads it
// back. The socket is closed before returning so that the broker can bind the number itself.
int TMqttBroker::FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

TMqttBroker::TMqttBroker(const QStringList& extra, int port) : FPort(port ? port : FreePort()) {
    QStringList conf{QStringLiteral("listener %1 127.0.0.1").arg(FPort),
                     QStringLiteral("persistence true"),
                     QStringLiteral("persistence_location %1/").arg(FDir.path()),
                     QStringLiteral("log_dest file %1/mosquitto.log").arg(FDir.path()),
                     QStringLiteral("log_type all"),
                     // A consumer slower than a replay's burst, or away
                     // while it comes, is given all of it (the default
                     // queue of 1000 would drop the rest).
                     QStringLiteral("max_queued_messages 0")};
    // Started as root, mosquitto switches to an unprivileged user by default, which could not
    // write into a temporary folder that only root may enter.
    if (::geteuid() == 0)
        conf << QStringLiteral("user root");
    if (!extra.join('\n').contains(QLatin1String("allow_anonymous")))
        conf << QStringLiteral("allow_anonymous true");
    // The extra lines go last: a listener line among them opens a new listener, and the TLS files
    // named after it belong to that one, not to the plain listener above.
    conf << extra;
    QFile f(FDir.filePath(QStringLiteral("mosquitto.conf")));
    if (f.open(QIODevice::WriteOnly))
        f.write((conf.join('\n') + '\n').toUtf8());
}

TMqttBroker::~TMqttBroker() {
    Stop();
}

bool TMqttBroker::Start() {
    FProcess.setProgram(QStringLiteral("/usr/sbin/mosquitto"));
    FProcess.setArguments({QStringLiteral("-c"), FDir.filePath(QStringLiteral("mosquitto.conf"))});
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that crashes leaves no broker behind.
    FProcess.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    FProcess.start();
    if (!FProcess.waitForStarted(5000))
        return false;
    // A started process does not yet listen, so the port is tried every 20 ms until a connection
    // succeeds. A broker that has exited, for instance over a bad configuration line, ends the
    // wait early.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<quint16>(FPort));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up)
            return true;
        if (FProcess.state() != QProcess::Running)
            return false;
        QThread::msleep(20);
    }
    return false;
}

void TMqttBroker::Stop() {
    if (FProcess.state() == QProcess::NotRunning)
        return;
    // SIGTERM lets mosquitto write its persistence file before it exits; SIGKILL, after 5 s, would
    // not.
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000)) {
        FProcess.kill();
        FProcess.waitForFinished(2000);
    }
}

QString TMqttBroker::Log() const {
    QFile f(FDir.filePath(QStringLiteral("mosquitto.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TMqttSubscriber::TMqttSubscriber(int port, const QString& filter, const QString& clientId,
                                 bool clean)
    : FFilter(filter.toUtf8()) {
    mosquitto_lib_init();
    const QByteArray id = clientId.toUtf8();
    // A null id makes libmosquitto invent one, which it accepts only for a clean session, so
    // clean=false needs a clientId.
    FMosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), clean, this);
    // Subscribing from the connect callback repeats the subscription after each reconnect, as when
    // the broker is started again.
    mosquitto_connect_callback_set(FMosq, [](mosquitto* m, void* self, int rc) {
        if (rc == 0)
            mosquitto_subscribe(m, nullptr,
                                static_cast<TMqttSubscriber*>(self)->FFilter.constData(), 1);
    });
    mosquitto_subscribe_callback_set(FMosq, [](mosquitto*, void* self, int, int, const int*) {
        auto* s = static_cast<TMqttSubscriber*>(self);
        std::lock_guard<std::mutex> lock(s->FLock);
        s->FSubscribed = true;
    });
    mosquitto_message_callback_set(FMosq, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* s = static_cast<TMqttSubscriber*>(self);
        std::lock_guard<std::mutex> lock(s->FLock);
        // The message belongs to libmosquitto and is freed after the callback, so topic and
        // payload are copied. FMessages and FArrivals grow under one lock, which keeps their
        // indices matched.
        s->FMessages << TMqttMessage{
            QByteArray(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
            m->retain};
        s->FArrivals.push_back(std::chrono::steady_clock::now());
    });
    mosquitto_reconnect_delay_set(FMosq, 1, 1, false);
    mosquitto_connect_async(FMosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(FMosq);
}

TMqttSubscriber::~TMqttSubscriber() {
    mosquitto_disconnect(FMosq);
    mosquitto_loop_stop(FMosq, true);
    mosquitto_destroy(FMosq);
}

bool TMqttSubscriber::Subscribed() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSubscribed;
}

QList<TMqttMessage> TMqttSubscriber::Messages() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FMessages;
}

QList<TMqttMessage> TMqttSubscriber::On(const QByteArray& topic) const {
    QList<TMqttMessage> out;
    for (const TMqttMessage& m : Messages())
        if (m.Topic == topic)
            out << m;
    return out;
}

bool TMqttSubscriber::WaitFor(const std::function<bool(const QList<TMqttMessage>&)>& done,
                              int ms) const {
    QDeadlineTimer deadline(ms);
    // The condition gets a copy and runs with FLock released, so it may itself call On or
    // Messages.
    while (!done(Messages())) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

std::vector<qint64> TMqttSubscriber::ArrivalNs(const QElapsedTimer& clock) const {
    // QElapsedTimer runs on the monotonic clock, as steady_clock does.
    const auto now = std::chrono::steady_clock::now();
    // Both clocks are read together, then each message's age is taken from nowNs: at 900 ms on the
    // clock, one that came 200 ms ago gives 700 ms.
    const qint64 nowNs = clock.nsecsElapsed();
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<qint64> out;
    out.reserve(FArrivals.size());
    for (const auto& a : FArrivals)
        out.push_back(nowNs -
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now - a).count());
    return out;
}

void TMqttSubscriber::Publish(const QByteArray& topic, const QByteArray& payload, bool retain) {
    mosquitto_publish(FMosq, nullptr, topic.constData(), static_cast<int>(payload.size()),
                      payload.constData(), 1, retain);
}

} // namespace blx::test
