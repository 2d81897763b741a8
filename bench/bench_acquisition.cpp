// Whole-program acquisition benchmark: the main window (offscreen) polling
// the simulated rig of 12 beds over a pseudo-terminal, with both logs and the
// grid updating, side by side with plain back-to-back reads of the Modbus
// layer on the same link and settings. Also the round time of the 24 MFCs
// with 9600 and 115200 baud wire-time emulation against the time the frames
// need on the wire, beside the Modbus layer alone and a bare master loop on
// the same simulator (what the machine lets any master that sleeps through
// the silent interval reach), and resident memory as the transactions add up. The program
// records its run in the store of run records (records.sqlite beside the
// benchmark's Config.ini); the Main page run is made with recording on and
// off side by side, for what recording costs the GUI thread. Besides the
// GUI thread's CPU, the whole process's (every thread: the Modbus worker and
// the store's writer too) per transaction, and the hand-over latency from a
// reply's last byte (the worker has it) to its handling on the GUI thread.
//
//   bench_acquisition [--count N] [--layer N] [--rss-every N] [--rounds N]
//                     [--no-baud | --baud-only] [--log-page]
//                     [--silent CHARS] [--page trends|health]
//
// Rate and GUI-thread CPU are measured with the "Main" page and with the
// "Log" page shown; --page adds, side by side, a run with the "Trends" page
// shown (every bed ticked, following the run) or the "Health" page. --log-page shows the "Log" page
// also for the long run and the rounds with wire-time emulation (9600 and 115200 baud).
//
// Prints one line per figure.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/config/Config.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "ui/BlendexUnit.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/AdvStringGrid.h"

#include "domain/config/ConfigCodecs.h"
#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusFrame.h"
#include "ui/Application.h"
#include <QTabBar>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace blx;

namespace {

struct TArgs {
    long Count = 20000; // measurement transactions of the whole program
    long Layer = 20000; // reads of the bare layer
    long RssEvery = 0;  // print RSS every so many transactions (0: at 10k and the end)
    int Rounds = 10;    // rounds of 24 at 9600 baud
    bool Baud = true;
    bool BaudOnly = false; // --baud-only: only the rounds with wire-time emulation
    bool LogPage = false;  // the long run and the 9600 baud round with the "Log" page shown
    int ShowPage = -1;     // --page: also a run with the Trends (2) or Health (3) page shown
    int Silent = 4;        // SilentInterval, characters
    QString BaudRate = QStringLiteral("br115200");
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double RssMiB() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1
               ? parts[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0)
               : 0;
}

// The simulator on a pseudo-terminal; stopped when the object goes.
struct TSim {
    QProcess Proc;
    QString Link;
    bool Start(const QString& dir, const QStringList& extra) {
        Link = QDir(dir).filePath(QStringLiteral("ttyMFC"));
        Proc.setProgram(QDir(QCoreApplication::applicationDirPath())
                            .filePath(QStringLiteral("blendex-mfcsim")));
        Proc.setArguments(QStringList{QStringLiteral("--pty"), Link} + extra);
        Proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Proc.start();
        if (!Proc.waitForStarted(5000))
            return false;
        while (!Proc.canReadLine())
            if (!Proc.waitForReadyRead(5000))
                return false;
        Proc.readLine();
        return true;
    }
    ~TSim() {
        Proc.terminate();
        if (!Proc.waitForFinished(5000))
            Proc.kill();
    }
};

void WriteConfig(const QString& path, const QString& port, const TArgs& a,
                 const QString& baudRate) {
    TDevicesTable t = DefaultDevicesTable(); // all 12 beds in use, addresses 101.., 201..
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write(QStringLiteral("[ModbusConnection]\r\nPort=%1\r\nBaudRate=%2\r\nSilentInterval=%3\r\n"
                           "[Devices]\r\nMFCs=%4\r\n")
                .arg(port, baudRate)
                .arg(a.Silent)
                .arg(EncodeDevicesTable(t))
                .toUtf8());
}

// Plain reads of register 32 on the 24 clients in turn, each issued when
// the previous one completed. Returns transactions per second.
double LayerRate(const QString& port, const TArgs& a, long n) {
    TModbusConnection c;
    c.SetPort(port);
    TBaudRate br = br115200;
    FromIdent(a.BaudRate, br);
    c.SetBaudRate(br);
    c.SetSilentInterval(a.Silent);
    std::vector<std::unique_ptr<TModbusClient>> clients;
    for (int k = 0; k < 24; ++k) {
        clients.push_back(std::make_unique<TModbusClient>(&c, QStringLiteral("c%1").arg(k)));
        clients.back()->SetServerAddress(k < 12 ? 101 + k : 189 + k);
    }
    long done = 0;
    QEventLoop loop;
    for (int k = 0; k < 24; ++k)
        clients[k]->OnTransactionCompleted = [&, k](IModbusClient*, const TModbusReply&) {
            if (++done >= n) {
                loop.quit();
                return;
            }
            clients[(k + 1) % 24]->ReadHoldingRegisters(32, 1);
        };
    c.Open();
    QElapsedTimer t;
    t.start();
    clients[0]->ReadHoldingRegisters(32, 1);
    loop.exec();
    const double s = double(t.nsecsElapsed()) / 1e9;
    c.Close();
    clients.clear();
    return double(n) / s;
}

// The same reads by the barest master there can be, on a thread of its own:
// write the request, wait for the reply's 7 bytes, sleep through the silent
// interval from the moment it had them, and on to the next. No program can
// keep the line busier without waiting awake, so this is what the machine,
// the pseudo-terminal and the simulator allow a sleeping master here.
double BareMasterRoundMs(const QString& port, double charUs, int silentChars, long n) {
    double roundMs = 0;
    std::thread t([&] {
        const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return;
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            (void)::tcsetattr(fd, TCSANOW, &tio);
        }
        (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        using TClock = std::chrono::steady_clock;
        const auto silent =
            std::chrono::nanoseconds(static_cast<long long>(silentChars * charUs * 1000.0));
        auto quiet = TClock::now();
        TClock::time_point start{};
        for (long i = 0; i < n; ++i) {
            const int k = static_cast<int>(i % 24);
            std::uint8_t q[8];
            modbus::BuildReadHolding(q, static_cast<std::uint8_t>(k < 12 ? 101 + k : 189 + k), 32,
                                     1);
            for (;;) {
                const auto now = TClock::now();
                if (now >= quiet + silent)
                    break;
                const long long ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(quiet + silent - now)
                        .count();
                timespec ts{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
                (void)::ppoll(nullptr, 0, &ts, nullptr);
            }
            if (i == 0)
                start = TClock::now();
            if (::write(fd, q, sizeof q) != static_cast<ssize_t>(sizeof q))
                break;
            std::uint8_t r[64];
            std::size_t got = 0;
            while (got < 7) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0)
                    break;
                const ssize_t m = ::read(fd, r + got, sizeof r - got);
                if (m > 0) {
                    got += static_cast<std::size_t>(m);
                    quiet = TClock::now();
                }
            }
            if (got < 7) {
                ::close(fd);
                return; // no reply: no figure
            }
        }
        roundMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count() /
                  (double(n) / 24.0);
        ::close(fd);
    });
    t.join();
    return roundMs;
}

struct TProgramRun {
    double Rate = 0;
    double CpuUsPerTx = 0;
    double ProcessUsPerTx = 0; // every thread of the process
    double ProcessPercent = 0; // of one core, over the run
    double RoundMs = 0;
    // From the worker's having the reply to its handling on the GUI thread.
    double HandOverP50Us = 0;
    double HandOverP99Us = 0;
    double HandOverMaxUs = 0;
};

// The whole program: Start, let the capacity and unit phases pass, then time
// `n` measurement transactions. `atCount` is called after every completion
// with the number of measurement transactions so far.
TProgramRun ProgramRun(const QString& configPath, long n, int page,
                       const std::function<void(long)>& atCount, bool recording = true) {
    TBlendexOptions o;
    o.ConfigPath = configPath;
    o.Recording = recording;
    TfrmBlendex w(o);
    w.show();
    // The page the operator looks at meanwhile (0 Main, 1 Log, 2 Trends with
    // every bed ticked, 3 Health).
    w.TabSet1->setCurrentIndex(page);
    if (page == 2)
        for (QCheckBox* bed : w.TrendsPage->BedBoxes)
            bed->setChecked(true);
    long measured = 0;
    QEventLoop loop;
    QElapsedTimer t;
    double cpu0 = 0, process0 = 0;
    std::vector<double> handOver;
    handOver.reserve(static_cast<std::size_t>(n) + 1);
    // Around each client's one completion: the hand-over is taken before the
    // program's handling, the count after it.
    std::array<IModbusClient::TTransactionCompletedEvent, 24> original;
    for (int k = 0; k < 24; ++k) {
        TModbusClient* client = w.ModbusConnection1->Clients(k);
        original[std::size_t(k)] = client->OnTransactionCompleted;
        client->OnTransactionCompleted = [&, k](IModbusClient* c, const TModbusReply& reply) {
            const bool measuring = w.Cycle().FState == mssRead_MfcMeasure;
            if (measuring && measured > 0)
                handOver.push_back(
                    double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - w.ModbusConnection1->EventTime())
                               .count()) /
                    1e3);
            original[std::size_t(k)](c, reply);
            if (!measuring)
                return;
            if (measured == 0) {
                t.start();
                cpu0 = ThreadCpuSeconds();
                process0 = ProcessCpuSeconds();
            }
            ++measured;
            if (atCount)
                atCount(measured);
            if (measured > n)
                loop.quit();
        };
    }
    w.Cycle().StartActionExecute();
    loop.exec();
    TProgramRun r;
    const double s = double(t.nsecsElapsed()) / 1e9;
    r.Rate = double(n) / s;
    r.CpuUsPerTx = (ThreadCpuSeconds() - cpu0) * 1e6 / double(n);
    const double process = ProcessCpuSeconds() - process0;
    r.ProcessUsPerTx = process * 1e6 / double(n);
    r.ProcessPercent = 100.0 * process / s;
    r.RoundMs = s * 1000.0 / (double(n) / 24.0);
    if (!handOver.empty()) {
        std::sort(handOver.begin(), handOver.end());
        const auto at = [&](double q) {
            return handOver[std::min(handOver.size() - 1,
                                     static_cast<std::size_t>(q * double(handOver.size())))];
        };
        r.HandOverP50Us = at(0.50);
        r.HandOverP99Us = at(0.99);
        r.HandOverMaxUs = handOver.back();
    }
    w.Cycle().StopActionExecute();
    w.CloseWithoutQuery();
    return r;
}

// The recorder's own work per transaction on the GUI thread, alone: the
// reading into its window and the request into the MFC's statistics, with
// the store open; the windows go to the store as the seconds pass. The
// side-by-side runs above cannot resolve a few microseconds on a busy
// machine.
double RecorderUsPerTx(const QString& configPath, long n) {
    TBlendexOptions o;
    o.ConfigPath = configPath;
    TfrmBlendex w(o);
    TRecorder& r = w.Recorder();
    if (!r.Sink() || !w.RecordStore())
        std::fprintf(stderr, "the window records nowhere: the figure below is not recording's\n");
    TTransactionInfo info;
    info.Reply = srNormalReply;
    info.ReplyMicros = 2000;
    const double cpu0 = ThreadCpuSeconds();
    for (long i = 0; i < n; ++i) {
        const int k = int(i % 24);
        const TMfcId id(k % 12 + 1, k < 12 ? TMfcPart::Dilution : TMfcPart::Flow);
        r.AddReading(id, quint16(16000 + i % 50));
        r.TransactionObserved(w.ModbusConnection1->Clients(k), info, 3);
        if (i % 1500 == 0)
            r.Tick(); // about once a second at the rig's rate
    }
    const double us = (ThreadCpuSeconds() - cpu0) * 1e6 / double(n);
    w.CloseWithoutQuery();
    return us;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    TArgs a;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        auto next = [&]() { return i + 1 < args.size() ? args[++i] : QString(); };
        if (args[i] == QLatin1String("--count"))
            a.Count = next().toLong();
        else if (args[i] == QLatin1String("--layer"))
            a.Layer = next().toLong();
        else if (args[i] == QLatin1String("--rss-every"))
            a.RssEvery = next().toLong();
        else if (args[i] == QLatin1String("--rounds"))
            a.Rounds = next().toInt();
        else if (args[i] == QLatin1String("--no-baud"))
            a.Baud = false;
        else if (args[i] == QLatin1String("--baud-only"))
            a.BaudOnly = true;
        else if (args[i] == QLatin1String("--log-page"))
            a.LogPage = true;
        else if (args[i] == QLatin1String("--page") && i + 1 < args.size() &&
                 (args[i + 1] == QLatin1String("trends") || args[i + 1] == QLatin1String("health")))
            a.ShowPage = args[++i] == QLatin1String("trends") ? 2 : 3;
        else if (args[i] == QLatin1String("--silent"))
            a.Silent = next().toInt();
        else {
            std::fprintf(
                stderr,
                "usage: bench_acquisition [--count N] [--layer N] [--rss-every N] [--rounds N] "
                "[--silent CHARS] [--no-baud | --baud-only] [--log-page] [--page trends|health]\n");
            return 2;
        }
    }
    // No partner runs; nothing here asks the operator anything.
    ScopedMessageBoxHandler boxes([](const TMessageBoxRequest& r) {
        std::fprintf(stderr, "message box: %s\n", qPrintable(r.Text));
        return 1;
    });
    QTemporaryDir dir;
    qputenv("COPYDATA_DIR",
            QFile::encodeName(QDir(dir.path()).filePath(QStringLiteral("copydata"))));
    const QString config = QDir(dir.path()).filePath(QStringLiteral("Config.ini"));

    if (!a.BaudOnly) {
        TSim sim;
        if (!sim.Start(dir.path(), {}))
            return 1;
        WriteConfig(config, sim.Link, a, a.BaudRate);
        std::printf("link: pseudo-terminal, %s, SilentInterval %d, 12 beds (24 MFCs)\n",
                    qPrintable(a.BaudRate), a.Silent);
        // Side by side: layer, program, program with the Log page shown,
        // three times; the best of each (the machine's noise is larger than
        // the differences to be shown).
        double layer = 0, program = 0, cpu = 0, programLog = 0, cpuLog = 0;
        TProgramRun best, bestLog;
        // Recording on and off: the least GUI-thread CPU of each.
        double cpuOn = 1e9, cpuOff = 1e9, rateOff = 0;
        // The page of --page shown: the better rate and its CPU.
        double ratePage = 0, cpuPage = 0;
        const long warm = std::min<long>(a.Count, 20000);
        for (int round = 0; round < 3; ++round) {
            layer = std::max(layer, LayerRate(sim.Link, a, a.Layer));
            const TProgramRun off = ProgramRun(config, warm, 0, {}, false);
            cpuOff = std::min(cpuOff, off.CpuUsPerTx);
            rateOff = std::max(rateOff, off.Rate);
            const TProgramRun r = ProgramRun(config, warm, 0, {});
            cpuOn = std::min(cpuOn, r.CpuUsPerTx);
            if (r.Rate > program) {
                program = r.Rate;
                cpu = r.CpuUsPerTx;
                best = r;
            }
            const TProgramRun l = ProgramRun(config, warm, 1, {});
            if (l.Rate > programLog) {
                programLog = l.Rate;
                cpuLog = l.CpuUsPerTx;
                bestLog = l;
            }
            if (a.ShowPage >= 0) {
                const TProgramRun p = ProgramRun(config, warm, a.ShowPage, {});
                if (p.Rate > ratePage) {
                    ratePage = p.Rate;
                    cpuPage = p.CpuUsPerTx;
                }
            }
        }
        std::printf("Modbus layer, plain reads back to back: %8.0f tx/s\n", layer);
        std::printf("whole program (logs, grid, decoding):   %8.0f tx/s  = %.1f %% of the layer\n",
                    program, 100.0 * program / layer);
        std::printf("GUI-thread CPU per transaction:         %8.1f us\n", cpu);
        std::printf("whole program, Log page shown:          %8.0f tx/s  = %.1f %% of the layer\n",
                    programLog, 100.0 * programLog / layer);
        std::printf("GUI-thread CPU per transaction, Log page: %6.1f us\n", cpuLog);
        std::printf("whole-process CPU per transaction (all threads): %.1f us (Main), %.1f us "
                    "(Log)\n",
                    best.ProcessUsPerTx, bestLog.ProcessUsPerTx);
        std::printf("hand-over, reply to its handling on the GUI thread: p50 %.0f us, p99 %.0f "
                    "us, max %.0f us (Main); p99 %.0f us (Log)\n",
                    best.HandOverP50Us, best.HandOverP99Us, best.HandOverMaxUs,
                    bestLog.HandOverP99Us);
        std::printf("recording off, Main page:               %8.0f tx/s\n", rateOff);
        std::printf("GUI-thread CPU per transaction, recording on %.1f us, off %.1f us (least of "
                    "3 each): recording %+.1f us\n",
                    cpuOn, cpuOff, cpuOn - cpuOff);
        std::printf("recorder alone (reading, statistics, windows to the store): %.3f us per "
                    "transaction\n",
                    RecorderUsPerTx(config, 2000000));
        if (a.ShowPage >= 0) {
            const char* name =
                a.ShowPage == 2 ? "Trends page shown (12 beds)" : "Health page shown";
            std::printf("whole program, %s: %8.0f tx/s  = %.1f %% of the Main page run\n", name,
                        ratePage, 100.0 * ratePage / program);
            std::printf("GUI-thread CPU per transaction, %s: %.1f us (Main page %.1f us)\n", name,
                        cpuPage, cpu);
        }

        // Resident memory as the transactions add up.
        double rss10k = 0;
        QElapsedTimer t;
        t.start();
        const TProgramRun r = ProgramRun(config, a.Count, a.LogPage ? 1 : 0, [&](long k) {
            if (k == 10000) {
                rss10k = RssMiB();
                std::printf("RSS after %8ld transactions: %7.2f MiB\n", k, rss10k);
                std::fflush(stdout);
            } else if (a.RssEvery > 0 && k % a.RssEvery == 0) {
                std::printf("RSS after %8ld transactions: %7.2f MiB (%.0f s)\n", k, RssMiB(),
                            double(t.elapsed()) / 1000.0);
                std::fflush(stdout);
            }
        });
        const double rssEnd = RssMiB();
        std::printf("RSS after %8ld transactions: %7.2f MiB (%+.2f MiB since 10k) at %.0f tx/s\n",
                    a.Count, rssEnd, rss10k > 0 ? rssEnd - rss10k : 0.0, r.Rate);
    }

    if (a.Baud) {
        // The round against the time its frames need on the wire, with the
        // simulator emulating that wire time: 9600 baud (the rig's) and
        // 115200 baud.
        for (const int baud : {9600, 115200}) {
            TSim sim;
            if (!sim.Start(dir.path(), {QStringLiteral("--baud"), QString::number(baud)}))
                return 1;
            TArgs b = a;
            b.Silent = 4;
            const QString rate = QStringLiteral("br%1").arg(baud);
            WriteConfig(config, sim.Link, b, rate);
            // 8E1: 11 bits a character. A read of one register: request 8
            // bytes, reply 7, and the master's silent interval before each
            // frame.
            const double charMs = 11.0 * 1000.0 / double(baud);
            const double wireRound = 24.0 * (8 + 7 + b.Silent) * charMs;
            const long rounds = baud == 9600 ? a.Rounds : 10L * a.Rounds;
            const TProgramRun r = ProgramRun(config, 24L * rounds, a.LogPage ? 1 : 0, {});
            std::printf("%d baud, one round of 24 MFCs: %.1f ms measured, %.1f ms on the wire "
                        "(%+.1f %%)\n",
                        baud, r.RoundMs, wireRound, 100.0 * (r.RoundMs - wireRound) / wireRound);
            std::printf("  whole process, %s page shown, recording on: %.2f %% of one core "
                        "(GUI thread %.1f us, all threads %.1f us per transaction)\n",
                        a.LogPage ? "Log" : "Main", r.ProcessPercent, r.CpuUsPerTx,
                        r.ProcessUsPerTx);
            // The same reads through the Modbus layer alone: what the
            // pseudo-terminal and the simulator add to the wire time by
            // themselves.
            TArgs layerArgs = b;
            layerArgs.BaudRate = rate;
            const double layerRoundMs =
                24.0 * 1000.0 / LayerRate(sim.Link, layerArgs, 24L * rounds);
            std::printf("  the Modbus layer alone, the same round: %.1f ms (%+.1f %%)\n",
                        layerRoundMs, 100.0 * (layerRoundMs - wireRound) / wireRound);
            const double bareMs =
                BareMasterRoundMs(sim.Link, 1000.0 * charMs, b.Silent, 24L * rounds);
            if (bareMs > 0)
                std::printf(
                    "  a bare master loop that sleeps through the silent interval, the same "
                    "round: %.1f ms (%+.1f %%); the program %+.1f %% of it\n",
                    bareMs, 100.0 * (bareMs - wireRound) / wireRound,
                    100.0 * (r.RoundMs - bareMs) / bareMs);
        }
    }
    return 0;
}
