#include "mqtt/MqttPublisher.h"

#include "domain/rig/MfcId.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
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

// How often the mark goes to the records, at most; what the broker
// acknowledged in between may be published twice after a crash.
constexpr auto kRememberEvery = std::chrono::milliseconds(500);
// The records asked again for rows known to be handed to them but not
// found there yet (the writer is behind or paused), and given up after.
constexpr auto kStoreRetry = std::chrono::milliseconds(200);
constexpr auto kStoreGiveUp = std::chrono::seconds(60);
// The mark asked again while the records cannot be read, and given up after.
constexpr auto kMarkRetry = std::chrono::seconds(1);
constexpr auto kMarkGiveUp = std::chrono::seconds(10);

// Keys in the order of the records: windows by (time, slot), events by
// (time, ordinal).
bool SampleAfter(qint64 time, int slot, qint64 markTime, int markSlot) {
    return time > markTime || (time == markTime && slot > markSlot);
}
bool EventAfter(qint64 ms, int ordinal, qint64 markMs, int markOrdinal) {
    return ms > markMs || (ms == markMs && ordinal > markOrdinal);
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
        FStartMs = options.StartMs > 0 ? options.StartMs : NowMs();
        FBacklog = options.Backlog;
        FOwner->FReplaying = FBacklog != nullptr;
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
        int Ordinal = 0; // of an event: among those of its millisecond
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
            if (FBacklog && !FMarkKnown)
                ReadMark();
            if (!FMosq && TClock::now() >= FNextTry)
                Connect();
            if (FMosq && FConnected)
                SendPending();
            RememberMark(false);
            Pump(FMosq ? WaitMs(1000) : WaitMs(WaitUntilTry()));
        }
        Shutdown();
        if (FBacklog)
            FBacklog->Close();
    }

    // At most `ms`, less when the records are to be asked or told sooner.
    int WaitMs(int ms) const {
        if (!FBacklog)
            return ms;
        const auto now = TClock::now();
        auto until = now + std::chrono::milliseconds(ms);
        if (!FMarkKnown)
            until = std::min(until, FNextMarkTry);
        if (FConnected && GapOpen() && FReplayCount == 0)
            until = std::min(until, FNextStoreTry);
        if (FMarkKnown && !(FMark == FRemembered))
            until = std::min(until, FNextRemember);
        return static_cast<int>(std::clamp<qint64>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count(), 0, ms));
    }

    // --- the run records ---

    bool SampleGapOpen() const {
        return SampleAfter(FGapEnd.SampleTime, FGapEnd.SampleSlot, FMark.SampleTime,
                           FMark.SampleSlot);
    }
    bool EventGapOpen() const {
        return EventAfter(FGapEnd.EventMs, FGapEnd.EventOrdinal, FMark.EventMs, FMark.EventOrdinal);
    }
    // Rows after the mark that are in the records and not in memory.
    bool GapOpen() const { return FBacklog && (SampleGapOpen() || EventGapOpen()); }

    // The mark this target was last acknowledged to: what an earlier run
    // left unpublished, up to this run's start, comes from the records
    // first. A target never published to starts from now.
    void ReadMark() {
        const auto now = TClock::now();
        if (now < FNextMarkTry)
            return;
        if (FMarkAsked == TClock::time_point{})
            FMarkAsked = now;
        std::optional<TPublishMark> mark;
        QString error;
        // The newest keys of an earlier run: before this one started.
        TPublishMark before;
        before.SampleTime = FStartMs / 1000 - 1;
        before.SampleSlot = kMfcCount - 1;
        before.EventMs = FStartMs - 1;
        before.EventOrdinal = std::numeric_limits<int>::max();
        if (!FBacklog->ReadMark(QString::fromUtf8(FRoot), &mark, &error)) {
            if (now - FMarkAsked < kMarkGiveUp) {
                FNextMarkTry = now + kMarkRetry;
                return;
            }
            Log(QStringLiteral("MQTT: the run records cannot be read (%1); what an earlier run "
                               "left unpublished is not sent")
                    .arg(error),
                true);
            mark.reset();
        }
        FMarkKnown = true;
        // Live entries that memory could not keep while the mark was read
        // lie beyond the bound: the gap reaches them, and they are known
        // to be there.
        TPublishMark end = before;
        FSampleGapBound = FEventGapBound = mark.has_value();
        if (SampleAfter(FGapEnd.SampleTime, FGapEnd.SampleSlot, end.SampleTime, end.SampleSlot)) {
            end.SampleTime = FGapEnd.SampleTime;
            end.SampleSlot = FGapEnd.SampleSlot;
            FSampleGapBound = false;
        }
        if (EventAfter(FGapEnd.EventMs, FGapEnd.EventOrdinal, end.EventMs, end.EventOrdinal)) {
            end.EventMs = FGapEnd.EventMs;
            end.EventOrdinal = FGapEnd.EventOrdinal;
            FEventGapBound = false;
        }
        // Without a mark nothing of an earlier run is sent: the gap starts
        // at the bound.
        FMark = mark ? *mark : before;
        FGapEnd = end;
        // Said at once: a crash before the first acknowledgement starts
        // from here too.
        FRemembered = TPublishMark{};
        FNextRemember = TClock::time_point{};
        RememberMark(false);
        FOwner_Waiting();
    }

    void RememberMark(bool now) {
        if (!FBacklog || !FMarkKnown || FMark == FRemembered)
            return;
        if (!now && TClock::now() < FNextRemember)
            return;
        FBacklog->Remember(QString::fromUtf8(FRoot), FMark);
        FRemembered = FMark;
        FNextRemember = TClock::now() + kRememberEvery;
    }

    // The key of an entry is past the gap's end: the gap reaches it.
    void IntoGap(const TEntry& e) {
        if (e.IsEvent) {
            if (EventAfter(e.Ev.TimeMs, e.Ordinal, FGapEnd.EventMs, FGapEnd.EventOrdinal)) {
                FGapEnd.EventMs = e.Ev.TimeMs;
                FGapEnd.EventOrdinal = e.Ordinal;
                FEventGapBound = false;
            }
        } else if (SampleAfter(e.Row.Time, e.Row.Slot, FGapEnd.SampleTime, FGapEnd.SampleSlot)) {
            FGapEnd.SampleTime = e.Row.Time;
            FGapEnd.SampleSlot = e.Row.Slot;
            FSampleGapBound = false;
        }
    }

    // The next slice of the gap from the records, in front of the journal
    // (nothing is in flight then): windows and events merged by time.
    void ReadSlice() {
        const auto now = TClock::now();
        if (now < FNextStoreTry)
            return;
        std::vector<TSampleRow> rows;
        std::vector<TOrderedEvent> events;
        QString error;
        const int limit = static_cast<int>(kWindow);
        const bool ok =
            (!SampleGapOpen() ||
             FBacklog->SamplesAfter(FMark.SampleTime, FMark.SampleSlot, FGapEnd.SampleTime, limit,
                                    &rows, &error)) &&
            (!EventGapOpen() || FBacklog->EventsAfter(FMark.EventMs, FMark.EventOrdinal,
                                                      FGapEnd.EventMs, limit, &events, &error));
        if (!ok) {
            if (FStoreError.isEmpty())
                Log(QStringLiteral("MQTT: the run records cannot be read now (%1); tried again")
                        .arg(error),
                    true);
            FStoreError = error;
            FNextStoreTry = now + std::chrono::seconds(1);
            return;
        }
        FStoreError.clear();
        // Up to a bound, an empty answer means the records hold no more.
        if (rows.empty() && SampleGapOpen() && FSampleGapBound) {
            FMark.SampleTime = FGapEnd.SampleTime;
            FMark.SampleSlot = FGapEnd.SampleSlot;
        }
        if (events.empty() && EventGapOpen() && FEventGapBound) {
            FMark.EventMs = FGapEnd.EventMs;
            FMark.EventOrdinal = FGapEnd.EventOrdinal;
        }
        if (!GapOpen()) {
            FOwner_Waiting();
            return;
        }
        if (rows.empty() && events.empty()) {
            // Handed to the records but not written yet: asked again soon,
            // given up only after a long while (the records lost them).
            if (FMissingSince == TClock::time_point{})
                FMissingSince = now;
            if (now - FMissingSince < kStoreGiveUp) {
                FNextStoreTry = now + kStoreRetry;
                return;
            }
            Log(QStringLiteral("MQTT: windows or events up to %1 are not in the run records; "
                               "they are not published")
                    .arg(mqtt::IsoLocalTime(std::max(FGapEnd.SampleTime * 1000, FGapEnd.EventMs),
                                            false)),
                true);
            FMark = FGapEnd;
            FMissingSince = {};
            FOwner_Waiting();
            return;
        }
        FMissingSince = {};
        std::vector<TEntry> slice;
        slice.reserve(rows.size() + events.size());
        std::size_t r = 0, e = 0;
        while (slice.size() < kWindow && (r < rows.size() || e < events.size())) {
            TEntry entry;
            if (e >= events.size() ||
                (r < rows.size() && rows[r].Time * 1000 <= events[e].Event.TimeMs)) {
                entry.Row = rows[r++];
            } else {
                entry.IsEvent = true;
                entry.Ev = std::move(events[e].Event);
                entry.Ordinal = events[e].Ordinal;
                ++e;
            }
            slice.push_back(std::move(entry));
        }
        FJournal.insert(FJournal.begin(), std::make_move_iterator(slice.begin()),
                        std::make_move_iterator(slice.end()));
        FReplayCount = slice.size();
        FOwner_Waiting();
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
            if (item.Kind == TIn::Samples)
                FOwner->FIncoming -= static_cast<qint64>(item.Rows.size());
            else if (item.Kind == TIn::Event)
                --FOwner->FIncoming;
            switch (item.Kind) {
            case TIn::Samples:
                // In the order of the records' keys, which the marks follow.
                std::sort(item.Rows.begin(), item.Rows.end(),
                          [](const TSampleRow& a, const TSampleRow& b) {
                              return a.Time != b.Time ? a.Time < b.Time : a.Slot < b.Slot;
                          });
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
                e.Ordinal = e.Ev.TimeMs == FLastEventMs ? FLastOrdinal + 1 : 0;
                FLastEventMs = e.Ev.TimeMs;
                FLastOrdinal = e.Ordinal;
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
        if (FBacklog) {
            // The oldest live entry not yet handed to the library goes; the
            // records hold it, and the gap up to it is read back from there.
            const std::size_t first = std::max(FSent, FReplayCount);
            if (static_cast<qint64>(FJournal.size() - FReplayCount) > FOptions.KeptInMemory &&
                first < FJournal.size()) {
                IntoGap(FJournal[first]);
                FJournal.erase(FJournal.begin() + static_cast<std::ptrdiff_t>(first));
            }
            return;
        }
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

    void FOwner_Waiting() {
        FOwner->FWaiting = static_cast<qint64>(FJournal.size());
        FOwner->FReplaying = FBacklog && (!FMarkKnown || GapOpen());
    }

    // The broker's name is looked up apart from libmosquitto (whose own
    // lookup blocks, without a bound): a name that does not resolve, or a
    // resolver that does not answer, then holds neither this thread nor
    // Blendex's close. Without TLS the client connects to the address
    // found; with TLS to the name (the certificate is checked against it),
    // once the lookup showed the name answers.
    void Connect() {
        if (NeedsLookup() && !LookedUp())
            return;
        ConnectNow();
    }

    bool NeedsLookup() const {
        const QByteArray host = FOptions.Host.toUtf8();
        in6_addr a6{};
        in_addr a4{};
        return ::inet_pton(AF_INET, host.constData(), &a4) != 1 &&
               ::inet_pton(AF_INET6, host.constData(), &a6) != 1;
    }

    // One lookup at a time, on a detached thread of its own: the state is
    // shared, so a lookup given up (or the publisher gone) leaves nothing
    // behind that the thread still writes to.
    struct TLookup {
        std::mutex Lock;
        bool Done = false;
        int Rc = 0;
        QByteArray Address; // numeric
    };

    static void LookUp(const std::shared_ptr<TLookup>& lookup, const QByteArray& name) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
        char text[NI_MAXHOST] = {};
        if (rc == 0 && found)
            rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                               NI_NUMERICHOST);
        else if (rc == 0)
            rc = EAI_NONAME;
        if (found)
            ::freeaddrinfo(found);
        std::lock_guard<std::mutex> guard(lookup->Lock);
        lookup->Done = true;
        lookup->Rc = rc;
        lookup->Address = rc == 0 ? QByteArray(text) : QByteArray();
    }

    // True once FAddress holds the broker's address; otherwise the lookup
    // is on its way (asked again shortly) or failed (Lost, with why).
    bool LookedUp() {
        const auto now = TClock::now();
        if (!FLookup) {
            auto lookup = std::make_shared<TLookup>();
            try {
                std::thread(&TWorker::LookUp, lookup, FOptions.Host.toUtf8()).detach();
            } catch (const std::system_error& e) {
                Lost(QStringLiteral("the broker's name %1 cannot be looked up: %2")
                         .arg(mqtt::LogSafe(FOptions.Host), QString::fromLocal8Bit(e.what())));
                return false;
            }
            FLookup = std::move(lookup);
            FLookupDeadline = now + std::chrono::milliseconds(FOptions.LookupTimeoutMs);
        }
        bool done = false;
        int rc = 0;
        QByteArray address;
        {
            std::lock_guard<std::mutex> guard(FLookup->Lock);
            done = FLookup->Done;
            rc = FLookup->Rc;
            address = FLookup->Address;
        }
        if (!done) {
            if (now < FLookupDeadline) {
                FNextTry = now + std::chrono::milliseconds(50);
                return false;
            }
            // The next try waits for this lookup's answer rather than
            // starting another beside it.
            FLookupDeadline = now + std::chrono::milliseconds(FOptions.LookupTimeoutMs);
            Lost(QStringLiteral("no answer for the broker's name %1 within %2 s")
                     .arg(mqtt::LogSafe(FOptions.Host))
                     .arg(FOptions.LookupTimeoutMs / 1000.0));
            return false;
        }
        FLookup.reset();
        if (rc != 0) {
            Lost(QStringLiteral("the broker's name %1 does not resolve: %2")
                     .arg(mqtt::LogSafe(FOptions.Host), QString::fromLocal8Bit(gai_strerror(rc))));
            return false;
        }
        FAddress = address;
        return true;
    }

    void ConnectNow() {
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
        // Each connection looks the name up anew (the broker may have moved).
        const QByteArray host =
            !FAddress.isEmpty() && FOptions.CAFile.isEmpty() ? FAddress : FOptions.Host.toUtf8();
        FAddress.clear();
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
            const TEntry& e = FJournal.front();
            if (FBacklog) {
                if (e.IsEvent) {
                    FMark.EventMs = e.Ev.TimeMs;
                    FMark.EventOrdinal = e.Ordinal;
                } else {
                    FMark.SampleTime = e.Row.Time;
                    FMark.SampleSlot = e.Row.Slot;
                }
            }
            FJournal.pop_front();
            ++FFirstSeq;
            if (FSent > 0)
                --FSent;
            if (FReplayCount > 0)
                --FReplayCount;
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
        // With the records: nothing before the mark is known, and nothing
        // live goes while rows before it are still to come from there.
        std::size_t sendable = FJournal.size();
        if (FBacklog && !FMarkKnown) {
            sendable = 0;
        } else if (GapOpen()) {
            if (FReplayCount == 0 && FSent == 0)
                ReadSlice();
            sendable = GapOpen() ? FReplayCount : FJournal.size();
        }
        while (FSent < sendable && FMids.size() < kWindow) {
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
        if (FBacklog && FMarkKnown) {
            // What the broker did not acknowledge comes from the records
            // after the reconnect, in order; memory keeps only what comes
            // from now on.
            for (const TEntry& e : FJournal)
                IntoGap(e);
            FJournal.clear();
            FFirstSeq = 0;
            FReplayCount = 0;
            FOwner_Waiting();
        }
        FBackoffMs = FBackoffMs == 0 ? 500 : std::min(FBackoffMs * 2, FOptions.MaxBackoffMs);
        FNextTry = TClock::now() + std::chrono::milliseconds(FBackoffMs);
        State(QStringLiteral("MQTT: reconnecting (%1)").arg(reason), false);
    }

    void Shutdown() {
        // A lookup still on its way finishes on its own thread.
        FLookup.reset();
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
                   (!FJournal.empty() || GapOpen() || FMids.count(mid) > 0)) {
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
        RememberMark(true);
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

    // The broker's name being looked up, and the address found.
    std::shared_ptr<TLookup> FLookup;
    TClock::time_point FLookupDeadline{};
    QByteArray FAddress;

    // With the run records (the thread's own, besides the pointer).
    IPublishBacklog* FBacklog = nullptr;
    qint64 FStartMs = 0;
    bool FMarkKnown = false;
    TClock::time_point FMarkAsked{};
    TClock::time_point FNextMarkTry{};
    // The last window and event acknowledged, each with all before it.
    TPublishMark FMark;
    TPublishMark FRemembered;
    TClock::time_point FNextRemember{};
    // Rows after the mark up to here are read back from the records before
    // the journal's live entries go.
    TPublishMark FGapEnd;
    // Whether the gap's end is a bound (an earlier run's rows: before this
    // run started) rather than a row handed over.
    bool FSampleGapBound = false;
    bool FEventGapBound = false;
    // Entries at the journal's front that came from the records.
    std::size_t FReplayCount = 0;
    TClock::time_point FNextStoreTry{};
    TClock::time_point FMissingSince{};
    QString FStoreError;
    qint64 FLastEventMs = std::numeric_limits<qint64>::min();
    int FLastOrdinal = 0;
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
    FIncoming += static_cast<qint64>(rows.size());
    FWorker->Post(std::move(in));
}

void TMqttPublisher::AddEvent(const TRunEvent& event) {
    if (!FWorker)
        return;
    TWorker::TIn in(TWorker::TIn::Event);
    in.Ev = event;
    ++FIncoming;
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
