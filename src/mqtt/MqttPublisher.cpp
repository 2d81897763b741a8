#include "mqtt/MqttPublisher.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace blx {

namespace {

using TClock = std::chrono::steady_clock;

// Messages handed to libmosquitto and not yet acknowledged, at most: the
// journal is sent in slices so that a long replay does not sit in the
// library's memory twice.
constexpr std::size_t kWindow = 1000;

qint64 NowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString ErrorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

class TMqttPublisher::TWorker {
public:
    TWorker(TMqttPublisher& owner, const TMqttOptions& options)
        : FOwner(&owner), FOptions(options), FRoot(owner.FRoot),
          FRigName(mqtt::TopicLevel(options.Rig)) {
        FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        FThread = std::thread([this] { Run(); });
    }
    ~TWorker() { Stop(0); }

    // --- any thread ---
    struct TIn {
        enum TKind { Samples, Event, Health, Ack, Drop };
        explicit TIn(TKind kind) : Kind(kind) {}
        TKind Kind;
        std::vector<TSampleRow> Rows;
        TRunEvent Ev;
        std::vector<THealthRow> HealthRows;
        QString Id;
        QString Reason;
        bool Done = false;
    };
    void Post(TIn&& in) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FStopping)
                return;
            FIn.push_back(std::move(in));
        }
        Wake();
    }
    void Stop(int timeoutMs) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FThread.joinable())
                return;
            FStopping = true;
            FFinishMs = timeoutMs;
        }
        Wake();
        FThread.join();
        if (FWake >= 0)
            ::close(FWake);
        FWake = -1;
    }

private:
    struct TEntry {
        bool IsEvent = false;
        bool Acked = false;
        TSampleRow Row;
        TRunEvent Ev;
    };
    struct THealthState {
        THealthRow Row;
        bool HaveSent = false;
        TMfcHealth Sent;
        qint64 SentMs = 0;
        bool Dirty = false;
    };

    void Wake() {
        const quint64 one = 1;
        if (FWake >= 0)
            (void)!::write(FWake, &one, sizeof one);
    }

    // --- the thread ---
    void Run() {
        InitLibraryOnce();
        for (;;) {
            bool stopping = false;
            TakeIncoming(&stopping);
            if (stopping)
                break;
            if (!FMosq && TClock::now() >= FNextTry)
                Connect();
            if (FMosq && FConnected)
                SendPending();
            Pump(FMosq ? 1000 : WaitUntilTry());
        }
        Shutdown();
    }

    int WaitUntilTry() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(FNextTry - TClock::now()).count();
        return static_cast<int>(std::clamp<qint64>(left, 0, 1000));
    }

    void TakeIncoming(bool* stopping) {
        std::vector<TIn> in;
        {
            std::lock_guard<std::mutex> lock(FLock);
            in.swap(FIn);
            *stopping = FStopping;
        }
        for (TIn& item : in) {
            switch (item.Kind) {
            case TIn::Samples:
                for (const TSampleRow& r : item.Rows) {
                    TEntry e;
                    e.Row = r;
                    Journal(std::move(e));
                }
                break;
            case TIn::Event: {
                TEntry e;
                e.IsEvent = true;
                e.Ev = item.Ev;
                Journal(std::move(e));
                break;
            }
            case TIn::Health:
                for (const THealthRow& r : item.HealthRows) {
                    THealthState& h = FHealth[r.Address];
                    h.Row = r;
                    const bool due = !h.HaveSent || mqtt::HealthChanged(h.Sent, r.Health) ||
                                     NowMs() - h.SentMs >= FOptions.HealthSeconds * 1000LL;
                    h.Dirty = h.Dirty || due;
                }
                break;
            case TIn::Ack:
                FAcks.push_back(mqtt::AckPayload(item.Id, item.Done, item.Reason, NowMs()));
                break;
            case TIn::Drop:
                if (FMosq && mosquitto_socket(FMosq) >= 0)
                    ::shutdown(mosquitto_socket(FMosq), SHUT_RDWR);
                break;
            }
        }
        FOwner_Waiting();
    }

    void Journal(TEntry&& e) {
        FJournal.push_back(std::move(e));
        if (static_cast<qint64>(FJournal.size()) > FOptions.MaxBacklog) {
            // The oldest goes; should it be in flight, its acknowledgement
            // finds nothing.
            FJournal.pop_front();
            ++FFirstSeq;
            if (FSent > 0)
                --FSent;
            if (FDroppedNow++ == 0)
                Log(QStringLiteral("MQTT: more than %1 messages wait for the broker; the oldest "
                                   "are given up")
                        .arg(FOptions.MaxBacklog),
                    true);
            ++FOwner->FDropped;
        }
    }

    void FOwner_Waiting() { FOwner->FWaiting = static_cast<qint64>(FJournal.size()); }

    void Connect() {
        const QByteArray id = QStringLiteral("blendex-%1-%2")
                                  .arg(FRigName.left(40))
                                  .arg(QCoreApplicationPid())
                                  .toUtf8();
        FMosq = mosquitto_new(id.constData(), true, this);
        if (!FMosq) {
            Lost(QStringLiteral("cannot make a client"));
            return;
        }
        mosquitto_int_option(FMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(FMosq, static_cast<unsigned>(kWindow));
        mosquitto_connect_callback_set(FMosq, [](mosquitto*, void* self, int rc) {
            static_cast<TWorker*>(self)->OnConnect(rc);
        });
        mosquitto_publish_callback_set(FMosq, [](mosquitto*, void* self, int mid) {
            static_cast<TWorker*>(self)->OnPublished(mid);
        });
        mosquitto_message_callback_set(FMosq,
                                       [](mosquitto*, void* self, const mosquitto_message* m) {
                                           static_cast<TWorker*>(self)->OnMessage(m);
                                       });
        const QByteArray will = mqtt::StatusPayload(false, FOptions.Rig, 0);
        const QByteArray status = FRoot + "status";
        mosquitto_will_set(FMosq, status.constData(), static_cast<int>(will.size()),
                           will.constData(), 1, true);
        if (!FOptions.Username.isEmpty()) {
            const QByteArray user = FOptions.Username.toUtf8();
            const QByteArray pw = FOptions.Password.toUtf8();
            mosquitto_username_pw_set(FMosq, user.constData(),
                                      FOptions.Password.isEmpty() ? nullptr : pw.constData());
        }
        if (!FOptions.CAFile.isEmpty()) {
            const QByteArray ca = FOptions.CAFile.toLocal8Bit();
            const int rc =
                mosquitto_tls_set(FMosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Lost(QStringLiteral("CAFile %1: %2").arg(FOptions.CAFile, ErrorText(rc)));
                return;
            }
        }
        const QByteArray host = FOptions.Host.toUtf8();
        const int rc =
            mosquitto_connect_async(FMosq, host.constData(), FOptions.Port, FOptions.KeepAlive);
        if (rc != MOSQ_ERR_SUCCESS) {
            Lost(ErrorText(rc));
            return;
        }
        FConnectDeadline = TClock::now() + std::chrono::seconds(10);
    }

    static qint64 QCoreApplicationPid() { return static_cast<qint64>(::getpid()); }

    void OnConnect(int rc) {
        if (rc != 0) {
            // Inside the library's call: the client goes once it returns.
            FRefused = QString::fromUtf8(mosquitto_connack_string(rc));
            return;
        }
        FConnected = true;
        FBackoffMs = 0;
        ++FOwner->FConnections;
        // Everything not acknowledged goes again, oldest first.
        FSent = 0;
        FMids.clear();
        const QByteArray status = FRoot + "status";
        const QByteArray online = mqtt::StatusPayload(true, FOptions.Rig, NowMs());
        mosquitto_publish(FMosq, nullptr, status.constData(), static_cast<int>(online.size()),
                          online.constData(), 1, true);
        if (FOptions.Commands) {
            const QByteArray topic = FRoot + "cmd/bed/+/flow";
            mosquitto_subscribe(FMosq, nullptr, topic.constData(), 1);
        }
        for (auto& [address, h] : FHealth)
            h.Dirty = true;
        State(QStringLiteral("MQTT: connected"), true);
    }

    void OnPublished(int mid) {
        const auto it = FMids.find(mid);
        if (it == FMids.end())
            return;
        const qint64 seq = it->second;
        FMids.erase(it);
        if (seq < FFirstSeq)
            return;
        FJournal[static_cast<std::size_t>(seq - FFirstSeq)].Acked = true;
        while (!FJournal.empty() && FJournal.front().Acked) {
            FJournal.pop_front();
            ++FFirstSeq;
            if (FSent > 0)
                --FSent;
            ++FOwner->FAcknowledged;
        }
        FOwner_Waiting();
    }

    void OnMessage(const mosquitto_message* m) {
        const QByteArray topic(m->topic);
        const QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
        mqtt::TCommandParse parse = mqtt::ParseCommand(FRoot, topic, payload);
        // A retained command would be carried out again at every reconnect,
        // and a QoS 1 message may come twice: each id is taken once.
        if (parse.Command && m->retain) {
            parse.Command.reset();
            parse.Refused = QStringLiteral("a retained command is not taken");
        } else if (parse.Command) {
            if (std::find(FRecentIds.begin(), FRecentIds.end(), parse.Id) != FRecentIds.end()) {
                parse.Command.reset();
                parse.Refused = QStringLiteral("id already taken");
            } else {
                FRecentIds.push_back(parse.Id);
                if (FRecentIds.size() > 256)
                    FRecentIds.pop_front();
            }
        }
        if (!parse.Command) {
            Log(QStringLiteral("MQTT: command on %1 refused: %2")
                    .arg(mqtt::LogSafe(QString::fromUtf8(topic)), mqtt::LogSafe(parse.Refused)),
                true);
            FAcks.push_back(mqtt::AckPayload(parse.Id, false, parse.Refused, NowMs()));
            return;
        }
        QPointer<TMqttPublisher> owner(FOwner);
        const mqtt::TFlowCommand command = *parse.Command;
        QMetaObject::invokeMethod(
            FOwner,
            [owner, command] {
                if (owner)
                    owner->TakeCommand(command);
            },
            Qt::QueuedConnection);
    }

    void SendPending() {
        while (!FAcks.empty()) {
            const QByteArray topic = FRoot + "cmd/ack";
            const QByteArray& p = FAcks.front();
            mosquitto_publish(FMosq, nullptr, topic.constData(), static_cast<int>(p.size()),
                              p.constData(), 1, false);
            FAcks.pop_front();
        }
        const qint64 now = NowMs();
        for (auto& [address, h] : FHealth) {
            if (!h.Dirty && now - h.SentMs < FOptions.HealthSeconds * 1000LL)
                continue;
            const QByteArray topic = mqtt::HealthTopic(FRoot, h.Row);
            const QByteArray p = mqtt::HealthPayload(h.Row, now);
            if (mosquitto_publish(FMosq, nullptr, topic.constData(), static_cast<int>(p.size()),
                                  p.constData(), 1, true) != MOSQ_ERR_SUCCESS)
                break;
            h.Dirty = false;
            h.HaveSent = true;
            h.Sent = h.Row.Health;
            h.SentMs = now;
        }
        while (FSent < FJournal.size() && FMids.size() < kWindow) {
            TEntry& e = FJournal[FSent];
            if (e.Acked) {
                ++FSent;
                continue;
            }
            const QByteArray topic = e.IsEvent ? FRoot + "events" : mqtt::SampleTopic(FRoot, e.Row);
            const QByteArray p = e.IsEvent ? mqtt::EventPayload(e.Ev) : mqtt::SamplePayload(e.Row);
            int mid = 0;
            const int rc = mosquitto_publish(FMosq, &mid, topic.constData(),
                                             static_cast<int>(p.size()), p.constData(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS)
                break;
            FMids[mid] = FFirstSeq + static_cast<qint64>(FSent);
            ++FSent;
        }
    }

    // Waits for the socket or a wake-up, then lets libmosquitto read,
    // write and keep the connection alive.
    void Pump(int timeoutMs) {
        pollfd fds[2] = {{FWake, POLLIN, 0}, {-1, 0, 0}};
        int n = 1;
        if (FMosq) {
            const int sock = mosquitto_socket(FMosq);
            if (sock >= 0) {
                fds[1] = {sock,
                          static_cast<short>(POLLIN | (mosquitto_want_write(FMosq) ? POLLOUT : 0)),
                          0};
                n = 2;
            }
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            quint64 count = 0;
            (void)!::read(FWake, &count, sizeof count);
        }
        if (!FMosq)
            return;
        int rc = MOSQ_ERR_SUCCESS;
        if (n == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            rc = mosquitto_loop_read(FMosq, 1);
        if (FMosq && rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(FMosq))
            rc = mosquitto_loop_write(FMosq, 1);
        if (FMosq && rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(FMosq);
        if (!FMosq)
            return;
        if (!FRefused.isEmpty())
            Lost(std::exchange(FRefused, QString()));
        else if (rc != MOSQ_ERR_SUCCESS)
            Lost(rc == MOSQ_ERR_CONN_LOST ? QStringLiteral("connection lost") : ErrorText(rc));
        else if (!FConnected && TClock::now() > FConnectDeadline)
            Lost(QStringLiteral("no answer from the broker"));
    }

    // The connection is gone (or never came): the client is dropped whole,
    // with whatever it still held; the journal is what is sent again.
    void Lost(const QString& reason) {
        if (FMosq) {
            mosquitto_destroy(FMosq);
            FMosq = nullptr;
        }
        FConnected = false;
        FSent = 0;
        FMids.clear();
        FBackoffMs = FBackoffMs == 0 ? 500 : std::min(FBackoffMs * 2, FOptions.MaxBackoffMs);
        FNextTry = TClock::now() + std::chrono::milliseconds(FBackoffMs);
        State(QStringLiteral("MQTT: reconnecting (%1)").arg(reason), false);
    }

    void Shutdown() {
        int finishMs = 0;
        {
            std::lock_guard<std::mutex> lock(FLock);
            finishMs = FFinishMs;
        }
        if (FMosq && FConnected) {
            const QByteArray status = FRoot + "status";
            const QByteArray offline = mqtt::StatusPayload(false, FOptions.Rig, NowMs());
            int mid = 0;
            mosquitto_publish(FMosq, &mid, status.constData(), static_cast<int>(offline.size()),
                              offline.constData(), 1, true);
            FMids[mid] = -1;
            const auto deadline = TClock::now() + std::chrono::milliseconds(finishMs);
            while (FMosq && FConnected && TClock::now() < deadline &&
                   (!FJournal.empty() || FMids.count(mid) > 0)) {
                SendPending();
                Pump(10);
            }
            if (FMosq) {
                mosquitto_disconnect(FMosq);
                mosquitto_loop_write(FMosq, 1);
            }
        }
        if (FMosq)
            mosquitto_destroy(FMosq);
        FMosq = nullptr;
        FConnected = false;
    }

    void State(const QString& text, bool connected) {
        if (text == FLastState)
            return;
        FLastState = text;
        QPointer<TMqttPublisher> owner(FOwner);
        FOwner->FConnected = connected;
        QMetaObject::invokeMethod(
            FOwner,
            [owner, text, connected] {
                if (owner)
                    owner->SetState(text, connected);
            },
            Qt::QueuedConnection);
    }

    void Log(const QString& text, bool red) {
        QPointer<TMqttPublisher> owner(FOwner);
        QMetaObject::invokeMethod(
            FOwner,
            [owner, text, red] {
                if (owner)
                    emit owner->logLine(text, red);
            },
            Qt::QueuedConnection);
    }

    TMqttPublisher* FOwner;
    const TMqttOptions FOptions;
    const QByteArray FRoot;
    const QString FRigName;
    int FWake = -1;
    std::thread FThread;

    std::mutex FLock;
    std::vector<TIn> FIn;
    bool FStopping = false;
    int FFinishMs = 0;

    // The thread's own.
    mosquitto* FMosq = nullptr;
    bool FConnected = false;
    int FBackoffMs = 0;
    TClock::time_point FNextTry{};
    TClock::time_point FConnectDeadline{};
    QString FLastState;
    // Why the broker refused the connection, until the client is dropped.
    QString FRefused;
    std::deque<TEntry> FJournal;
    qint64 FFirstSeq = 0;  // the sequence number of the journal's front
    std::size_t FSent = 0; // entries from the front handed to the library
    std::unordered_map<int, qint64> FMids;
    std::map<int, THealthState> FHealth;
    std::deque<QByteArray> FAcks;
    std::deque<QString> FRecentIds;
    qint64 FDroppedNow = 0;
};

TMqttPublisher::TMqttPublisher(const TMqttOptions& options, QObject* parent)
    : QObject(parent), FRoot(mqtt::TopicRoot(options.Rig)),
      FState(QStringLiteral("MQTT: connecting")) {
    FWorker = std::make_unique<TWorker>(*this, options);
}

TMqttPublisher::~TMqttPublisher() {
    Finish(0);
}

void TMqttPublisher::AddSamples(const std::vector<TSampleRow>& rows) {
    if (rows.empty() || !FWorker)
        return;
    TWorker::TIn in(TWorker::TIn::Samples);
    in.Rows = rows;
    FWorker->Post(std::move(in));
}

void TMqttPublisher::AddEvent(const TRunEvent& event) {
    if (!FWorker)
        return;
    TWorker::TIn in(TWorker::TIn::Event);
    in.Ev = event;
    FWorker->Post(std::move(in));
}

void TMqttPublisher::SetHealth(const std::vector<THealthRow>& rows) {
    if (rows.empty() || !FWorker)
        return;
    TWorker::TIn in(TWorker::TIn::Health);
    in.HealthRows = rows;
    FWorker->Post(std::move(in));
}

void TMqttPublisher::Answer(const QString& id, bool done, const QString& reason) {
    if (!FWorker)
        return;
    TWorker::TIn in(TWorker::TIn::Ack);
    in.Id = id;
    in.Done = done;
    in.Reason = reason;
    FWorker->Post(std::move(in));
}

void TMqttPublisher::DropConnection() {
    if (FWorker)
        FWorker->Post(TWorker::TIn(TWorker::TIn::Drop));
}

void TMqttPublisher::Finish(int timeoutMs) {
    if (!FWorker)
        return;
    FWorker->Stop(timeoutMs);
    FWorker.reset();
}

void TMqttPublisher::SetState(const QString& text, bool /*connected*/) {
    if (text == FState)
        return;
    FState = text;
    emit stateChanged(text);
}

void TMqttPublisher::TakeCommand(const mqtt::TFlowCommand& command) {
    const QString refused =
        OnCommand ? OnCommand(command) : QStringLiteral("commands are not taken");
    if (!refused.isEmpty())
        emit logLine(QStringLiteral("MQTT: flow command %1 for bed %2 refused: %3")
                         .arg(mqtt::LogSafe(command.Id))
                         .arg(command.Bed)
                         .arg(refused),
                     true);
    Answer(command.Id, refused.isEmpty(), refused);
}

} // namespace blx
