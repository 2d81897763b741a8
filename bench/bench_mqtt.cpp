// MQTT publishing benchmark, against a real mosquitto started on a free
// loopback port (as the tests do):
//  1. GUI-thread CPU that publishing adds: the thread CPU time of handing
//     the full rig's windows (24 rows a second) and health rows to the
//     publisher, per call and per row (a window holds at least one
//     transaction, so per row is an upper bound per transaction);
//  2. a window's close to the broker: rows handed over at 20 batches a
//     second, a libmosquitto subscriber stamps each arrival: p50, p99, max;
//  3. replay after an outage: an hour of the full rig (86 400 windows)
//     kept while the broker is stopped, the broker started again, the time
//     until the broker has acknowledged all of it, while live windows keep
//     being handed over at their rate (the longest hand-over is shown):
//     once with the journal in memory alone (no run records), once from the
//     run records, as Blendex does when it records: the hour written to a
//     store, the publisher's memory keeping at most its bound, the rest
//     read back from the store.
//
//   bench_mqtt [--windows N]    (default 86400)

#include "mqtt/MqttPublisher.h"
#include "records/RecordStore.h"
#include "records/StoreBacklog.h"
#include "supervisor/MqttBroker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace blx;

namespace {

qint64 ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::vector<TSampleRow> Rig(qint64 time) {
    std::vector<TSampleRow> rows;
    for (int slot = 0; slot < 24; ++slot) {
        TSampleRow r;
        r.Time = time;
        r.Slot = quint8(slot);
        r.Address = quint8(slot < 12 ? 101 + slot : 189 + slot);
        r.RawMin = 15900;
        r.RawMax = 16100;
        r.Readings = 3;
        r.RawSum = 48000;
        r.HasSetPoint = true;
        r.SetPoint = 500.0f;
        r.Capacity = 1000.0f;
        r.Unit = 2;
        rows.push_back(r);
    }
    return rows;
}

bool Wait(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

TMqttOptions Options(int port) {
    TMqttOptions o;
    o.Host = QStringLiteral("127.0.0.1");
    o.Port = port;
    o.Rig = QStringLiteral("bench");
    return o;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int windows = 86400;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--windows") && i + 1 < args.size())
            windows = std::max(24, args[++i].toInt());
        else {
            std::fprintf(stderr, "usage: bench_mqtt [--windows N]\n");
            return 2;
        }
    }
    test::TMqttBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "bench_mqtt: /usr/sbin/mosquitto did not start\n");
        return 1;
    }

    // --- 1 and 2: hand-over cost and latency ---
    {
        test::TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/bench/bed/#"));
        Wait([&] { return sub.Subscribed(); }, 5000);
        TMqttPublisher pub(Options(broker.Port()));
        Wait([&] { return pub.Connected(); }, 5000);
        const int batches = 2000;
        std::vector<qint64> sentNs(batches);
        QElapsedTimer clock;
        clock.start();
        qint64 cpu = 0;
        std::vector<THealthRow> health(24);
        for (int i = 0; i < 24; ++i)
            health[i] = THealthRow{quint8(i), quint8(101 + i), {}};
        qint64 healthCpu = 0;
        for (int b = 0; b < batches; ++b) {
            const std::vector<TSampleRow> rows = Rig(1000000 + b);
            sentNs[b] = clock.nsecsElapsed();
            const qint64 c0 = ThreadCpuNs();
            pub.AddSamples(rows);
            cpu += ThreadCpuNs() - c0;
            if (b % 20 == 0) {
                for (auto& h : health)
                    ++h.Health.Ok;
                const qint64 h0 = ThreadCpuNs();
                pub.SetHealth(health);
                healthCpu += ThreadCpuNs() - h0;
            }
            QThread::msleep(50);
            QCoreApplication::processEvents();
        }
        const int expected = batches * 24;
        Wait([&] { return sub.Messages().size() >= expected; }, 30000);
        // Arrivals are stamped by the subscriber's thread as they come.
        std::vector<double> latencyMs;
        const QList<test::TMqttMessage> got = sub.Messages();
        const std::vector<qint64> arrivals = sub.ArrivalNs(clock);
        for (int i = 0; i < got.size() && i < int(arrivals.size()); ++i) {
            const QString time =
                QJsonDocument::fromJson(got[i].Payload).object().value("time").toString();
            const qint64 t = QDateTime::fromString(time, Qt::ISODate).toSecsSinceEpoch() - 1000000;
            if (t >= 0 && t < batches)
                latencyMs.push_back(double(arrivals[i] - sentNs[t]) / 1e6);
        }
        std::printf("hand-over: %.2f us GUI-thread CPU per call of 24 rows, %.3f us per row "
                    "(upper bound per transaction); health offer %.2f us per call of 24 rows\n",
                    double(cpu) / batches / 1000.0, double(cpu) / batches / 24 / 1000.0,
                    double(healthCpu) / (batches / 20) / 1000.0);
        std::printf("window close -> broker -> subscriber: %zu of %d windows, p50 %.2f ms, p99 "
                    "%.2f ms, max %.2f ms\n",
                    latencyMs.size(), expected, Percentile(latencyMs, 0.5),
                    Percentile(latencyMs, 0.99), Percentile(latencyMs, 1.0));
        pub.Finish(2000);
    }

    // --- 3: replay after an outage, from memory and from the records ---
    for (const bool records : {false, true}) {
        QTemporaryDir dir;
        std::unique_ptr<TRecordStore> store;
        std::unique_ptr<TStoreBacklog> backlog;
        TMqttOptions o = Options(broker.Port());
        // Recent times: the records' retention keeps them.
        const qint64 base = QDateTime::currentSecsSinceEpoch() - 2 * 3600;
        if (records) {
            TRecordStoreOptions so;
            so.Path = dir.filePath(QStringLiteral("records.sqlite"));
            so.RunId = QDateTime::currentMSecsSinceEpoch();
            store = std::make_unique<TRecordStore>(so, nullptr);
            backlog = std::make_unique<TStoreBacklog>(*store);
            o.Backlog = backlog.get();
            o.StartMs = base * 1000;
        }
        TMqttPublisher pub(o);
        // As the recorder hands a window's rows to the store and the publisher.
        auto hand = [&](const std::vector<TSampleRow>& rows) {
            if (store)
                store->AddSamples(rows);
            pub.AddSamples(rows);
        };
        Wait([&] { return pub.Connected() && !pub.Replaying(); }, 5000);
        broker.Stop();
        Wait([&] { return !pub.Connected(); }, 5000);
        const int seconds = windows / 24;
        for (int s = 0; s < seconds; ++s)
            hand(Rig(base + s));
        if (store)
            store->WaitWritten(120000);
        Wait([&] { return records || pub.Waiting() >= qint64(seconds) * 24; }, 30000);
        QElapsedTimer t;
        t.start();
        broker.Start();
        Wait([&] { return pub.Connected(); }, 15000);
        const qint64 connectedMs = t.elapsed();
        // Live windows go on at their rate during the replay.
        qint64 longestNs = 0;
        int live = 0;
        QElapsedTimer tick;
        tick.start();
        while ((pub.Waiting() > 0 || pub.Replaying()) && t.elapsed() < 300000) {
            if (tick.elapsed() >= 1000) {
                tick.restart();
                const std::vector<TSampleRow> rows = Rig(base + seconds + live++);
                QElapsedTimer h;
                h.start();
                hand(rows);
                longestNs = std::max(longestNs, h.nsecsElapsed());
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        const qint64 doneMs = t.elapsed();
        std::printf("replay %s: %d windows kept through the outage, reconnected after %lld ms, "
                    "all acknowledged %lld ms after the broker started (%.0f windows/s); %d live "
                    "seconds handed over meanwhile, longest hand-over %.1f us; waiting %lld%s; "
                    "acknowledged %lld\n",
                    records ? "from the records" : "from memory", seconds * 24, connectedMs, doneMs,
                    double(seconds * 24 + live * 24) / (double(doneMs - connectedMs) / 1000.0),
                    live, double(longestNs) / 1000.0, pub.Waiting(),
                    pub.Replaying() ? ", still replaying" : "", pub.Acknowledged());
        pub.Finish(2000);
    }
    return 0;
}
