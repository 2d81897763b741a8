// Throughput of the Modbus master: N one-register reads against
// blendex-mfcsim over a pseudo-terminal, side by side with libmodbus doing
// the same reads on the same kind of link, and a bare write/read loop that
// shows what the link and the simulator cost by themselves. The master's
// added latency is its time per transaction minus the bare loop's.
//
// Usage: bench_modbus [N] [rounds]   (the simulator is looked up beside this program)

#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusFrame.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Counts every allocation of the process, all threads.
static std::atomic<long long> gAllocs{0};
void* operator new(std::size_t n) {
    ++gAllocs;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

struct Sim {
    QTemporaryDir Dir;
    QProcess Proc;
    QString Link;
    bool Start() {
        Link = QDir(Dir.path()).filePath(QStringLiteral("ttyBENCH"));
        const QString program =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("blendex-mfcsim"));
        Proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Proc.start(program, {QStringLiteral("--pty"), Link});
        if (!Proc.waitForStarted(5000))
            return false;
        while (!Proc.canReadLine())
            if (!Proc.waitForReadyRead(5000))
                return false;
        Proc.readLine();
        return true;
    }
    ~Sim() {
        Proc.terminate();
        Proc.waitForFinished(5000);
    }
};

struct Result {
    double Seconds = 0;
    int Done = 0;
    int Failed = 0;
    long long Allocs = 0;
};

Result Bare(const QString& dev, int n) {
    Result r;
    const int fd = ::open(dev.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return r;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::uint8_t req[8], rep[16];
    blx::modbus::BuildReadHolding(req, 101, 32, 1);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i) {
        if (::write(fd, req, 8) != 8)
            break;
        std::size_t got = 0;
        while (got < 7) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                break;
            const ssize_t k = ::read(fd, rep + got, sizeof rep - got);
            if (k <= 0)
                break;
            got += static_cast<std::size_t>(k);
        }
        got == 7 ? ++r.Done : ++r.Failed;
    }
    r.Seconds = timer.nsecsElapsed() / 1e9;
    ::close(fd);
    return r;
}

Result Ours(const QString& dev, int n, int silentInterval) {
    blx::TModbusConnection conn;
    conn.SetPort(dev);
    conn.SetSilentInterval(silentInterval);
    blx::TModbusClient client(&conn, QStringLiteral("mbcDBed1"));
    client.SetServerAddress(101);
    // The chain as the acquisition cycle runs it: the next read is issued
    // from the completion of the previous one. One pointer in the handler,
    // so that copying the handler allocates nothing.
    struct State {
        Result R;
        int Issued = 0;
        int N = 0;
        blx::TModbusClient* Client = nullptr;
    } st;
    st.N = n;
    st.Client = &client;
    State* p = &st;
    client.OnTransactionCompleted = [p](blx::IModbusClient*, const blx::TModbusReply& reply) {
        const blx::TTransactionInfo& info = reply.Info;
        info.Reply == blx::srNormalReply ? ++p->R.Done : ++p->R.Failed;
        if (p->Issued < p->N) {
            ++p->Issued;
            p->Client->ReadHoldingRegisters(32, 1);
        } else {
            QCoreApplication::exit(0);
        }
    };
    conn.OnAfterClose = [] { QCoreApplication::exit(1); }; // the device went away
    conn.Open();
    // Warm up (first transaction, buffers sized), then measure.
    st.N = 1;
    ++st.Issued;
    client.ReadHoldingRegisters(32, 1);
    QCoreApplication::exec();
    st = State{Result{}, 0, n, &client};
    QElapsedTimer timer;
    const long long a0 = gAllocs.load();
    timer.start();
    ++st.Issued;
    client.ReadHoldingRegisters(32, 1);
    QCoreApplication::exec();
    st.R.Seconds = timer.nsecsElapsed() / 1e9;
    st.R.Allocs = gAllocs.load() - a0;
    conn.OnAfterClose = nullptr;
    conn.Close();
    return st.R;
}

Result LibModbus(const QString& dev, int n) {
    Result r;
    modbus_t* ctx = modbus_new_rtu(dev.toLocal8Bit().constData(), 9600, 'E', 8, 1);
    if (!ctx)
        return r;
    modbus_set_slave(ctx, 101);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return r;
    }
    std::uint16_t v;
    modbus_read_registers(ctx, 32, 1, &v); // warm up
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i)
        modbus_read_registers(ctx, 32, 1, &v) == 1 ? ++r.Done : ++r.Failed;
    r.Seconds = timer.nsecsElapsed() / 1e9;
    modbus_close(ctx);
    modbus_free(ctx);
    return r;
}

void Print(const char* name, const Result& r, const Result& bare, bool allocs) {
    const int n = r.Done + r.Failed;
    const double per = n ? r.Seconds / n * 1e6 : 0;
    const double barePer =
        (bare.Done + bare.Failed) ? bare.Seconds / (bare.Done + bare.Failed) * 1e6 : 0;
    std::printf("%-34s %8d %6d %10.0f %12.1f %12.1f", name, r.Done, r.Failed, n ? n / r.Seconds : 0,
                per, per - barePer);
    if (allocs)
        std::printf(" %10.2f", n ? double(r.Allocs) / n : 0);
    std::printf("\n");
}

// Every run of one master over a round; the best and the median are shown.
struct Runs {
    std::vector<Result> All;
    Result Best() const {
        Result best;
        for (const Result& r : All)
            if (best.Done + best.Failed == 0 || r.Seconds < best.Seconds)
                best = r;
        return best;
    }
    Result Median() const {
        std::vector<Result> v = All;
        std::sort(v.begin(), v.end(),
                  [](const Result& a, const Result& b) { return a.Seconds < b.Seconds; });
        return v.empty() ? Result{} : v[v.size() / 2];
    }
};

template <typename Fn> bool Phase(Runs& runs, Fn run) {
    // A fresh simulator (and pseudo-terminal) for every run.
    Sim sim;
    if (!sim.Start())
        return false;
    runs.All.push_back(run(sim.Link));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    std::printf(
        "%d one-register reads (slave 101, register 32) over a pseudo-terminal, %d rounds\n", n,
        rounds);
    Runs bare, lib, ours0, ours4;
    int oursAhead = 0;
    for (int round = 0; round < rounds; ++round) {
        // The masters take turns, so that a busy spell of the machine
        // does not fall on one of them only.
        if (!Phase(bare, [n](const QString& d) { return Bare(d, n); }) ||
            !Phase(lib, [n](const QString& d) { return LibModbus(d, n); }) ||
            !Phase(ours0, [n](const QString& d) { return Ours(d, n, 0); }))
            return 1;
        if (ours0.All.back().Seconds <= lib.All.back().Seconds)
            ++oursAhead;
    }
    if (!Phase(ours4, [n](const QString& d) { return Ours(d, std::min(n, 500), 4); }))
        return 1;
    for (const bool median : {false, true}) {
        std::printf("\n%s of %d rounds\n", median ? "median" : "best", rounds);
        std::printf("%-34s %8s %6s %10s %12s %12s %10s\n", "master", "ok", "failed", "trans/s",
                    "us/trans", "added us", "new/tr");
        const auto pick = [median](const Runs& r) { return median ? r.Median() : r.Best(); };
        Print("bare write/read loop (floor)", pick(bare), pick(bare), false);
        Print("libmodbus 3.1.6", pick(lib), pick(bare), false);
        Print("blendex (SilentInterval 0)", pick(ours0), pick(bare), true);
    }
    std::printf(
        "\nblendex (SilentInterval 0) as fast as or faster than libmodbus in %d of %d rounds\n",
        oursAhead, rounds);
    std::printf("\n");
    Print("blendex (SilentInterval 4, 9600)", ours4.Best(), bare.Best(), true);
    return 0;
}
