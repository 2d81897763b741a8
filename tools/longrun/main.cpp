// blendex-longrun: the whole program (main window offscreen) against the
// simulated rig with faults drawn at random, for a given number of Modbus
// transactions, while a partner process sends commands and malformed
// messages. It fails (exit 1, with the reason) when the program's view of
// any transaction differs from what the simulator journaled, when a
// communication alarm comes at another read than the error counts call for,
// when Config.ini is found damaged, when resident memory keeps growing, or
// (exit 3) when nothing moves for too long. See docs/long-run.md.

#include "Child.h"
#include "ConfigCheck.h"
#include "Journal.h"
#include "Partner.h"

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/config/Config.h"
#include "domain/config/ConfigCodecs.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/ini/IniFile.h"
#include "platform/modbus/ModbusConnection.h"
#include "supervisor/RigSupervisor.h"
#include "ui/Application.h"
#include "ui/BlendexUnit.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

using namespace blx;
using namespace blx::longrun;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
// The simulator and the partner are started from a process that already has
// threads; the children only exec, so the fork check does not concern us.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace {

struct TArgs {
    long Transactions = 1000000;
    quint64 Seed = 1;
    double FaultPercent = 0.2;
    // Silence weighs three times: it is what the communication alarm counts.
    QString Kinds = QStringLiteral(
        "silent,silent,silent,badcrc,exception,late=40,wrongcount,garbage,short,foreign");
    int Burst = 10;
    int ReceiveTimeout = 200;
    int MaxRetries = 2;
    int SilentInterval = 4;
    int MaxErr = 3;
    long RunLength = 25000;
    int PartnerMeanMs = 30;
    bool Partner = true;
    int WatchdogSeconds = 60;
    double RssToleranceMiB = 8.0;
    bool Quiet = false;
    // A run of this many minutes instead of a number of transactions; its
    // resident memory is printed every RssMinutes and judged from the end
    // of the first ten minutes (a sixth of a shorter run) on.
    double Minutes = 0;
    double RssMinutes = 10;
    // `blendex-records samples` on the store with its output never read,
    // from the second minute of a timed run to its end: the write-ahead log
    // must stay within its bound all the same.
    bool StalledReader = false;
    bool Timed() const { return Minutes > 0; }
    qint64 WarmMs() const { return qint64(std::min(10.0, Minutes / 6.0) * 60000.0); }
};

void Usage() {
    std::fprintf(
        stderr,
        "usage: blendex-longrun [--transactions N] [--seed N] [--fault-percent P] [--kinds LIST]\n"
        "       [--burst N] [--receive-timeout MS] [--max-retries N] [--silent-interval CHARS]\n"
        "       [--max-err N] [--run-length N] [--partner-mean-ms MS] [--no-partner]\n"
        "       [--watchdog S] [--rss-tolerance MIB] [--quiet]\n"
        "       [--minutes M [--rss-minutes M] [--stalled-reader]]\n");
}

double RssMiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// What ExpectedOutcome returns for a transaction that the machine's own
// delays spoiled (a clean answer that reached the master after its timeout).
constexpr int kStall = -2;

// Per MFC (client index 0..23) and function: outcomes the program saw and
// outcomes the journal calls for.
struct TTally {
    std::array<long, kOutcomeCount> Seen{};
    std::array<long, kOutcomeCount> Expected{};
};

class TLongRun {
public:
    TLongRun(const TArgs& a) : A(a), FRng(a.Seed * 7919 + 17) {}
    int Run();

private:
    bool StartSimulator();
    bool StartPartner();
    void WriteConfig();
    void HookClients();
    void OnRead(int k, IModbusClient* c, const TModbusReply& reply);
    void OnWrite(int k, IModbusClient* c, const TModbusReply& reply);
    // Takes the journal's tries of one completed transaction; returns the
    // outcome they call for, or -1 after Fail().
    int ExpectedOutcome(int k, const IModbusClient* c, const TTransactionInfo& info, int function,
                        int reg);
    void AfterCompletion();
    void TimedCompletion();
    void StartStalledReader();
    void StopStalledReader();
    QString StorePath() const {
        return QDir(FDir.path()).filePath(QStringLiteral("records.sqlite"));
    }
    // The outcome to hold the program to, after allowing for late replies.
    int Judge(int expected, TOutcome seen);
    bool NextTry(TTry& j, const IModbusClient* c, const TTransactionInfo& info, int t);
    bool Attached(const IModbusClient* c) const;
    int AttachedCount() const;
    void StartCycle();
    void Restart();
    void ApplySetPointsAndCheck();
    void Fail(const QString& why);
    void Finish();
    void PrintSummary(double seconds);

    TArgs A;
    std::mt19937_64 FRng;
    QTemporaryDir FDir;
    QString FConfig, FJournalPath, FLink;
    TChild FSim, FPartner;
    // The rig as the program assembles it, and the window over it; the rig
    // outlives the window.
    std::unique_ptr<TRigSupervisor> Rig;
    std::unique_ptr<TfrmBlendex> W;
    TJournalReader FJournal;
    QEventLoop FLoop;
    QElapsedTimer FClock;

    std::array<IModbusClient::TTransactionCompletedEvent, 24> FOriginal;
    std::array<std::array<TTally, 2>, 24> FTally{}; // [client][read=0/write=1]
    std::array<long, kFaultCount> FFaults{};
    long FTries = 0;
    long FDone = 0;
    std::atomic<long> FProgress{0};
    std::atomic<bool> FFinished{false};

    // The communication alarm: reads without reply since the last Start,
    // and whether the alarm came in this run.
    std::array<int, 24> FNoneSinceStart{};
    std::array<bool, 24> FAlarmedThisRun{};
    long FAlarms = 0;
    long FAlarmsExpected = 0;
    long FRuns = 0;
    long FRunStartDone = 0;
    bool FRestarting = false;

    // Late replies: how many, and the transactions left unjudged after them.
    static constexpr int kStallWindow = 5;
    int FUnjudged = 0;
    long FStalls = 0;
    long FUnjudgedTotal = 0;

    long FConfigWrites = 0;
    long FMessageBoxes = 0;
    QString FFirstMessageBox;
    QStringList FPartnerReport;

    double FRssStart = 0, FRssWarm = 0, FRssPeak = 0, FRssEnd = 0, FRssMaxAfterWarm = 0;
    long FNextRss = 0;
    long FNextProgress = 0;
    qint64 FNextRssMs = 0, FNextRssLineMs = 0;
    std::unique_ptr<QProcess> FReader;
    double FWalMaxMiB = 0;

    QString FFailure;
    int FExit = 0;
};

bool TLongRun::StartSimulator() {
    FLink = QDir(FDir.path()).filePath(QStringLiteral("ttyMFC"));
    FJournalPath = QDir(FDir.path()).filePath(QStringLiteral("journal.jsonl"));
    QFile(FJournalPath).open(QIODevice::WriteOnly); // exists before the reader opens it
    QByteArray device;
    if (!FSim.Start(
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("blendex-mfcsim")),
            {QStringLiteral("--pty"), FLink, QStringLiteral("--journal"), FJournalPath,
             QStringLiteral("--random-faults"),
             QStringLiteral("%1:%2:%3:%4")
                 .arg(A.Seed)
                 .arg(A.FaultPercent)
                 .arg(A.Kinds)
                 .arg(A.Burst)}) ||
        !FSim.ReadLine(device, 10000))
        return false;
    return FJournal.Open(FJournalPath);
}

bool TLongRun::StartPartner() {
    QByteArray line;
    return FPartner.Start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--partner-child"), QStringLiteral("--seed"),
                           QString::number(A.Seed), QStringLiteral("--mean-ms"),
                           QString::number(A.PartnerMeanMs), QStringLiteral("--config"),
                           FConfig}) &&
           FPartner.ReadLine(line, 20000) && line.startsWith("ready");
}

void TLongRun::WriteConfig() {
    // Short timeouts so that a fault costs little, a retry so that the
    // tries are counted as the line settings say; the hold-off after a
    // partner command is short so that flow alarms come and go.
    TConfig c;
    c.Connection.Port = FLink;
    c.Connection.BaudRate = br115200;
    c.Connection.SilentInterval = static_cast<quint32>(A.SilentInterval);
    c.Connection.ReceiveTimeout = static_cast<quint32>(A.ReceiveTimeout);
    c.Connection.MaxRetries = A.MaxRetries;
    c.Connection.RefetchDelay = 0;
    c.Connection.SendTimeout = 1000;
    c.Devices = DefaultDevicesTable();
    c.ComMaxError = A.MaxErr;
    c.TransitionTime = 2;
    c.AlarmBand = 50;
    WriteConfigFile(FConfig, c);
}

bool TLongRun::Attached(const IModbusClient* c) const {
    for (const auto& e : W->Cycle().Clients())
        if (e.Client == c)
            return true;
    return false;
}

int TLongRun::AttachedCount() const {
    return W->Cycle().Count();
}

void TLongRun::HookClients() {
    for (int k = 0; k < W->ModbusConnection1->ClientCount() && k < 24; ++k) {
        TModbusClient* c = W->ModbusConnection1->Clients(k);
        FOriginal[k] = c->OnTransactionCompleted;
        c->OnTransactionCompleted = [this, k](IModbusClient* s, const TModbusReply& r) {
            if (r.Function == 3)
                OnRead(k, s, r);
            else
                OnWrite(k, s, r);
        };
    }
}

bool TLongRun::NextTry(TTry& j, const IModbusClient* c, const TTransactionInfo& info, int t) {
    // The simulator journals a request before it answers, so the line is
    // normally there; a short wait covers a try whose answer came late and
    // whose request the simulator is only now taking.
    int waited = 0;
    while (!FJournal.Next(j)) {
        if (!FJournal.Error().isEmpty() || ++waited > 1000) {
            Fail(FJournal.Error().isEmpty()
                     ? QStringLiteral("MFC %1: the journal lacks try %2 of transaction %3")
                           .arg(c->Tag())
                           .arg(t + 1)
                           .arg(info.ID)
                     : FJournal.Error());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int TLongRun::ExpectedOutcome(int k, const IModbusClient* c, const TTransactionInfo& info,
                              int function, int reg) {
    const int tries = static_cast<int>(info.Retries) + 1;
    if (tries > A.MaxRetries) {
        Fail(QStringLiteral("MFC %1: %2 tries, the line allows %3")
                 .arg(c->Tag())
                 .arg(tries)
                 .arg(A.MaxRetries));
        return -1;
    }
    TTryResult last{oNormal, false};
    for (int t = 0; t < tries; ++t) {
        TTry j;
        if (!NextTry(j, c, info, t))
            return -1;
        ++FTries;
        ++FFaults[j.Fault];
        if (j.Address != c->ServerAddress() || j.Function != function || j.Register != reg) {
            Fail(QStringLiteral(
                     "transaction %1 of MFC %2 (function %3, register %4) meets journal line %5: "
                     "address %6, function %7, register %8")
                     .arg(info.ID)
                     .arg(c->Tag())
                     .arg(function)
                     .arg(reg)
                     .arg(FJournal.Lines())
                     .arg(j.Address)
                     .arg(j.Function)
                     .arg(j.Register));
            return -1;
        }
        last = ResultOfTry(j);
        if (t + 1 < tries && !last.Retry) {
            // The simulator answered and the master tried again: the answer
            // reached it after its timeout. Take the remaining tries.
            for (++t; t < tries; ++t) {
                if (!NextTry(j, c, info, t))
                    return -1;
                ++FTries;
                ++FFaults[j.Fault];
            }
            return kStall;
        }
    }
    // Tries left and no answer in the journal, yet the master stopped: a
    // late answer of an earlier try reached it.
    if (last.Retry && tries < A.MaxRetries)
        return kStall;
    (void)k;
    return last.Outcome;
}

int TLongRun::Judge(int expected, TOutcome seen) {
    // A reply late beyond the timeout (the machine held the simulator or
    // the worker back) looks like no reply, and then arrives during the next
    // tries or transactions: as a stale frame, a frame cut by the flush.
    // Such a transaction and the few after it are not judged; a normal or
    // exception reply that the journal does not call for is never excused.
    const bool stall = expected == kStall ||
                       (expected >= 0 && expected != seen && seen != oNormal && seen != oException);
    if (stall) {
        if (FUnjudged == 0)
            ++FStalls;
        FUnjudged = kStallWindow;
        ++FUnjudgedTotal;
        if (FStalls > std::max<long>(10, (A.Timed() ? FDone : A.Transactions) / 20000))
            Fail(QStringLiteral(
                     "%1 replies came later than the timeout: the machine is too busy for "
                     "--receive-timeout %2")
                     .arg(FStalls)
                     .arg(A.ReceiveTimeout));
        return seen;
    }
    if (expected >= 0 && FUnjudged > 0) {
        --FUnjudged;
        ++FUnjudgedTotal;
        return seen;
    }
    return expected;
}

void TLongRun::OnRead(int k, IModbusClient* c, const TModbusReply& reply) {
    const TTransactionInfo& info = reply.Info;
    const quint16 startReg = reply.Register;
    const TOutcome seen = OutcomeOf(info.Reply);
    const int expected =
        FFailure.isEmpty() ? Judge(ExpectedOutcome(k, c, info, 3, startReg), seen) : -1;
    ++FTally[k][0].Seen[seen];
    if (expected >= 0) {
        ++FTally[k][0].Expected[expected];
        if (expected != seen)
            Fail(QStringLiteral(
                     "read %1 of MFC %2 (register %3): the program saw %4, the journal says %5")
                     .arg(info.ID)
                     .arg(c->Tag())
                     .arg(startReg)
                     .arg(QLatin1String(OutcomeName(seen)), QLatin1String(OutcomeName(expected))));
        if (FAlarmedThisRun[k])
            Fail(QStringLiteral("MFC %1 was read again in the run of its communication alarm")
                     .arg(c->Tag()));
    }

    // The alarm is seen in the grid (the bar of the measured-value cell
    // gives way to the alarm image) and in the sequencer (the MFC leaves).
    const bool dilution = k < 12;
    const int col = dilution ? 4 : 7, bed = dilution ? k + 1 : k - 11;
    const bool barBefore = W->sgMfcBeds->HasProgress(col, bed);
    const bool attachedBefore = Attached(c);
    bool alarmDue = false;
    if (expected == oNone) {
        if (FNoneSinceStart[k] >= A.MaxErr)
            alarmDue = true;
        else
            ++FNoneSinceStart[k];
    }
    // The program's own completion: statistics, decoding, the cycle.
    if (FOriginal[k])
        FOriginal[k](c, reply);
    const bool fired = barBefore && !W->sgMfcBeds->HasProgress(col, bed);
    const bool left = attachedBefore && !Attached(c);
    if (fired) {
        ++FAlarms;
        FAlarmedThisRun[k] = true;
    }
    if (alarmDue)
        ++FAlarmsExpected;
    if (expected >= 0 && fired != alarmDue)
        Fail(QStringLiteral("MFC %1, read %2 without reply since Start (limit %3): the alarm %4")
                 .arg(c->Tag())
                 .arg(FNoneSinceStart[k] + (alarmDue ? 1 : 0))
                 .arg(A.MaxErr)
                 .arg(QLatin1String(fired ? "came, none was due" : "was due and did not come")));
    if (left != (fired && attachedBefore))
        Fail(QStringLiteral("MFC %1: the alarm %2 and the MFC %3 the cycle")
                 .arg(c->Tag())
                 .arg(QLatin1String(fired ? "came" : "did not come"))
                 .arg(QLatin1String(left ? "left" : "stayed in")));
    AfterCompletion();
}

void TLongRun::OnWrite(int k, IModbusClient* c, const TModbusReply& reply) {
    const TTransactionInfo& info = reply.Info;
    const quint16 reg = reply.Register;
    const TOutcome seen = OutcomeOf(info.Reply);
    const int expected = FFailure.isEmpty() ? Judge(ExpectedOutcome(k, c, info, 6, reg), seen) : -1;
    ++FTally[k][1].Seen[seen];
    if (expected >= 0) {
        ++FTally[k][1].Expected[expected];
        if (expected != seen)
            Fail(QStringLiteral("write %1 to MFC %2: the program saw %3, the journal says %4")
                     .arg(info.ID)
                     .arg(c->Tag())
                     .arg(QLatin1String(OutcomeName(seen)), QLatin1String(OutcomeName(expected))));
    }
    if (FOriginal[k])
        FOriginal[k](c, reply);
    AfterCompletion();
}

void TLongRun::AfterCompletion() {
    ++FDone;
    FProgress.store(FDone, std::memory_order_relaxed);
    if (A.Timed()) {
        TimedCompletion();
        return;
    }
    if (FDone >= FNextRss) {
        const double rss = RssMiB();
        if (FRssStart == 0)
            FRssStart = rss;
        FRssPeak = std::max(FRssPeak, rss);
        if (FDone >= A.Transactions / 10) {
            if (FRssWarm == 0)
                FRssWarm = rss;
            FRssMaxAfterWarm = std::max(FRssMaxAfterWarm, rss);
        }
        FNextRss += std::max<long>(1, A.Transactions / 100);
    }
    if (!A.Quiet && FDone >= FNextProgress) {
        std::printf("%8ld transactions  %6.0f s  RSS %.2f MiB  alarms %ld\n", FDone,
                    double(FClock.elapsed()) / 1000.0, RssMiB(), FAlarms);
        std::fflush(stdout);
        FNextProgress += std::max<long>(1, A.Transactions / 20);
    }
    if (FDone >= A.Transactions || !FFailure.isEmpty())
        FLoop.quit();
}

void TLongRun::TimedCompletion() {
    // Memory is read once a second: often enough to catch the peak, rare
    // enough to cost nothing next to the transactions.
    const qint64 ms = FClock.elapsed();
    if (ms >= FNextRssMs) {
        const double rss = RssMiB();
        if (FRssStart == 0)
            FRssStart = rss;
        FRssPeak = std::max(FRssPeak, rss);
        if (ms >= A.WarmMs()) {
            if (FRssWarm == 0)
                FRssWarm = rss;
            FRssMaxAfterWarm = std::max(FRssMaxAfterWarm, rss);
        }
        FNextRssMs = ms + 1000;
        if (A.StalledReader && !FReader && ms >= 120000)
            StartStalledReader();
        const double wal =
            double(QFileInfo(StorePath() + QStringLiteral("-wal")).size()) / (1024.0 * 1024.0);
        if (FReader)
            FWalMaxMiB = std::max(FWalMaxMiB, wal);
        if (ms >= FNextRssLineMs) {
            std::printf("%6.1f min  %9ld transactions  RSS %.2f MiB  WAL %.2f MiB%s  alarms %ld\n",
                        double(ms) / 60000.0, FDone, rss, wal, FReader ? " (reader stalled)" : "",
                        FAlarms);
            std::fflush(stdout);
            FNextRssLineMs += qint64(A.RssMinutes * 60000.0);
        }
    }
    if (ms >= qint64(A.Minutes * 60000.0) || !FFailure.isEmpty())
        FLoop.quit();
}

void TLongRun::StartStalledReader() {
    // A pipe that nobody reads: blendex-records blocks on its output once
    // the pipe is full, as under a pager left open. In a session of its own,
    // so that the whole pipeline goes at the end.
    FReader = std::make_unique<QProcess>();
    FReader->setProgram(QStringLiteral("/bin/sh"));
    FReader->setArguments(
        {QStringLiteral("-c"), QStringLiteral("\"$0\" samples --db \"$1\" | sleep 86400"),
         QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("blendex-records")),
         StorePath()});
    FReader->setStandardOutputFile(QProcess::nullDevice());
    FReader->setChildProcessModifier([] { ::setsid(); });
    FReader->start();
    if (!FReader->waitForStarted(5000))
        Fail(QStringLiteral("the stalled reader did not start: %1").arg(FReader->errorString()));
}

void TLongRun::StopStalledReader() {
    if (!FReader)
        return;
    if (FReader->processId() > 0)
        ::kill(-pid_t(FReader->processId()), SIGTERM);
    FReader->waitForFinished(5000);
}

void TLongRun::Fail(const QString& why) {
    if (FFailure.isEmpty())
        FFailure = why;
    FLoop.quit();
}

void TLongRun::StartCycle() {
    FNoneSinceStart.fill(0);
    FAlarmedThisRun.fill(false);
    FRunStartDone = FDone;
    ++FRuns;
    W->Cycle().StartActionExecute();
}

void TLongRun::ApplySetPointsAndCheck() {
    // New set points in the grid's cells, as an operator would type them.
    for (int b = 1; b <= 12; ++b) {
        W->Model().SetSetPointText(
            TMfcId(b, TMfcPart::Dilution),
            QString::number(std::uniform_int_distribution<int>(0, 600)(FRng)));
        W->Model().SetSetPointText(
            TMfcId(b, TMfcPart::Flow),
            FormatFloat(QStringLiteral("%.2f"),
                        std::uniform_int_distribution<int>(0, 100)(FRng) / 100.0));
    }
    QStringList dil, flow;
    for (int b = 1; b <= 12; ++b) {
        dil << W->sgMfcBeds->Cells(3, b);
        flow << W->sgMfcBeds->Cells(6, b);
    }
    W->tbtnApplySetPointsClick();
    ++FConfigWrites;
    QFile f(FConfig);
    if (!f.open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("Config.ini cannot be read after a write"));
        return;
    }
    TIniMap map;
    const QString problem = CheckConfigText(f.readAll(), &map);
    if (!problem.isEmpty()) {
        Fail(QStringLiteral("Config.ini after write %1: %2").arg(FConfigWrites).arg(problem));
        return;
    }
    TIniFile ini(FConfig);
    const auto expect = [&](const char* sec, const char* key, const QString& want) {
        const QString got =
            ini.ReadString(QString::fromLatin1(sec), QString::fromLatin1(key), QString());
        if (got != want)
            Fail(QStringLiteral("Config.ini after write %1: [%2] %3 is \"%4\", expected \"%5\"")
                     .arg(FConfigWrites)
                     .arg(QLatin1String(sec), QLatin1String(key), got.left(200), want.left(200)));
    };
    expect("Setpoints", "Dilution_SPs", dil.join(QLatin1Char(',')));
    expect("Setpoints", "Flow_SPs", flow.join(QLatin1Char(',')));
    expect("Setpoints", "Com_MaxError", QString::number(A.MaxErr));
    expect("ModbusConnection", "Port", FLink);
    expect("ModbusConnection", "ReceiveTimeout", QString::number(A.ReceiveTimeout));
    expect("Devices", "MFCs", EncodeDevicesTable(DefaultDevicesTable()));
}

void TLongRun::Restart() {
    if (FRestarting || !FFailure.isEmpty() || FDone >= A.Transactions)
        return;
    const bool stopped = !W->Cycle().Running();
    const bool thin = AttachedCount() < 12;
    const bool long_ = FDone - FRunStartDone >= A.RunLength;
    if (!stopped && !thin && !long_)
        return;
    FRestarting = true;
    if (W->Cycle().Running() || W->Cycle().FState != mssIdle)
        W->Cycle().StopActionExecute();
    ApplySetPointsAndCheck();
    if (FFailure.isEmpty())
        StartCycle();
    FRestarting = false;
}

void TLongRun::Finish() {
    // The partner stops sending (it still answers), the cycle stops, and
    // every transaction still queued completes; then the partner ends and
    // reports what it sent and received.
    if (FPartner.Running())
        FPartner.Write("stop\n");
    if (W->Cycle().Running() || W->Cycle().FState != mssIdle)
        W->Cycle().StopActionExecute();
    auto settle = [&](int quietMs) {
        long last = -1;
        QElapsedTimer t, all;
        t.start();
        all.start();
        while ((FDone != last || t.elapsed() < quietMs) && all.elapsed() < 60000) {
            if (FDone != last) {
                last = FDone;
                t.restart();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const int quiet = 2 * A.ReceiveTimeout * A.MaxRetries + 500;
    settle(quiet);
    if (FPartner.Running()) {
        FPartner.CloseInput();
        // The partner may be in the middle of a send that Blendex must answer.
        const QString out = QString::fromUtf8(FPartner.ReadAll(
            20000, [](void*) { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }));
        for (const QString& line : out.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("partner ")))
                FPartnerReport = line.mid(8).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!FPartner.Wait(10000) || FPartnerReport.isEmpty())
            Fail(QStringLiteral("the partner process did not end cleanly"));
        settle(quiet); // commands it sent last
    }
    // Nothing may be left in the journal that the program did not see.
    TTry j;
    if (FFailure.isEmpty() && FJournal.Next(j))
        Fail(
            QStringLiteral(
                "the journal holds requests the program never saw completed (from line %1: MFC %2, "
                "function %3, register %4)")
                .arg(FJournal.Lines())
                .arg(j.Address)
                .arg(j.Function)
                .arg(j.Register));
    if (!FSim.Running())
        Fail(QStringLiteral("the simulator ended during the run"));
    FSim.Terminate();
}

void TLongRun::PrintSummary(double seconds) {
    std::array<long, kOutcomeCount> reads{}, writes{};
    bool countsMatch = true;
    for (int k = 0; k < 24; ++k)
        for (int fn = 0; fn < 2; ++fn)
            for (int o = 0; o < kOutcomeCount; ++o) {
                (fn == 0 ? reads : writes)[o] += FTally[k][fn].Seen[o];
                if (FTally[k][fn].Seen[o] != FTally[k][fn].Expected[o])
                    countsMatch = false;
            }
    if (!countsMatch)
        Fail(QStringLiteral("the outcome counts of some MFC differ from the journal's"));
    auto line = [](const char* what, const QString& v) {
        std::printf("%-28s %s\n", what, qPrintable(v));
    };
    auto outcomes = [](const std::array<long, kOutcomeCount>& a) {
        QStringList p;
        long sum = 0;
        for (int o = 0; o < kOutcomeCount; ++o) {
            p << QStringLiteral("%1 %2").arg(QLatin1String(OutcomeName(o))).arg(a[o]);
            sum += a[o];
        }
        return QStringLiteral("%1 (%2)").arg(sum).arg(p.join(QStringLiteral(", ")));
    };
    std::printf("---- long run summary ----\n");
    line("date", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    line("settings",
         QStringLiteral("seed %1, faults %2 % of requests start a burst of 1..%3 (%4), "
                        "ReceiveTimeout %5 ms, MaxRetries %6, SilentInterval %7, Com_MaxError %8, "
                        "run length %9")
             .arg(A.Seed)
             .arg(A.FaultPercent)
             .arg(A.Burst)
             .arg(A.Kinds)
             .arg(A.ReceiveTimeout)
             .arg(A.MaxRetries)
             .arg(A.SilentInterval)
             .arg(A.MaxErr)
             .arg(A.RunLength));
    line("transactions", QString::number(FDone));
    line("reads", outcomes(reads));
    line("writes", outcomes(writes));
    line("requests (tries)", QString::number(FTries));
    QStringList faults;
    long faulted = 0;
    for (int f = 1; f < kFaultCount; ++f) {
        faults << QStringLiteral("%1 %2").arg(QLatin1String(FaultName(f))).arg(FFaults[f]);
        faulted += FFaults[f];
    }
    line("faults injected",
         QStringLiteral("%1 (%2)").arg(faulted).arg(faults.join(QStringLiteral(", "))));
    line("per-MFC counts vs journal",
         QLatin1String(countsMatch ? "match (24 MFCs, reads and writes)" : "DIFFER"));
    line("replies after the timeout",
         QStringLiteral("%1 (transactions not judged: %2)").arg(FStalls).arg(FUnjudgedTotal));
    line("communication alarms",
         QStringLiteral("%1 (due by the counts: %2)").arg(FAlarms).arg(FAlarmsExpected));
    line("runs (Start)", QString::number(FRuns));
    line("Config.ini writes checked", QString::number(FConfigWrites));
    line("message boxes",
         FMessageBoxes ? QStringLiteral("%1, first: %2").arg(FMessageBoxes).arg(FFirstMessageBox)
                       : QStringLiteral("0"));
    if (!FPartnerReport.isEmpty())
        line("partner", FPartnerReport.join(QLatin1Char(' ')));
    line(A.Timed() ? "RSS start / after warm-up / peak / end"
                   : "RSS start / after 10 % / peak / end",
         QStringLiteral("%1 / %2 / %3 / %4 MiB")
             .arg(FRssStart, 0, 'f', 2)
             .arg(FRssWarm, 0, 'f', 2)
             .arg(FRssPeak, 0, 'f', 2)
             .arg(FRssEnd, 0, 'f', 2));
    line("RSS growth after warm-up",
         QStringLiteral("%1 MiB (tolerance %2 MiB%3)")
             .arg(FRssMaxAfterWarm - FRssWarm, 0, 'f', 2)
             .arg(A.RssToleranceMiB)
             .arg(QLatin1String(kSanitized ? ", not enforced under a sanitizer" : "")));
    if (A.StalledReader)
        line("write-ahead log",
             QStringLiteral("at most %1 MiB beside a stalled reader").arg(FWalMaxMiB, 0, 'f', 2));
    line("duration", QStringLiteral("%1 s (%2 transactions/s)")
                         .arg(seconds, 0, 'f', 1)
                         .arg(double(FDone) / seconds, 0, 'f', 0));
}

int TLongRun::Run() {
    ScopedMessageBoxHandler boxes([this](const TMessageBoxRequest& r) {
        if (FMessageBoxes++ == 0)
            FFirstMessageBox = r.Text.left(300);
        return 1;
    });
    if (!FDir.isValid()) {
        std::fprintf(stderr, "blendex-longrun: no temporary folder\n");
        return 2;
    }
    const QString copydata = QDir(FDir.path()).filePath(QStringLiteral("copydata"));
    QDir().mkpath(copydata);
    QFile::setPermissions(copydata,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("COPYDATA_DIR", QFile::encodeName(copydata));
    FConfig = QDir(FDir.path()).filePath(QStringLiteral("Config.ini"));

    if (!StartSimulator()) {
        std::fprintf(stderr, "blendex-longrun: the simulator did not start: %s\n",
                     qPrintable(FJournal.Error()));
        return 2;
    }
    WriteConfig();
    if (A.Partner && !StartPartner()) {
        std::fprintf(stderr, "blendex-longrun: the partner process did not start\n");
        return 2;
    }

    // A watchdog outside the GUI thread: a program that hangs stops the
    // count, and then nothing on the GUI thread could notice.
    std::thread watchdog([this] {
        long last = -1;
        auto since = std::chrono::steady_clock::now();
        while (!FFinished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long now = FProgress.load(std::memory_order_relaxed);
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >
                       std::chrono::seconds(A.WatchdogSeconds)) {
                std::fprintf(stderr,
                             "blendex-longrun: FAIL: no transaction completed for %d s after %ld "
                             "(the program hangs)\n",
                             A.WatchdogSeconds, now);
                std::fflush(stderr);
                _exit(3);
            }
        }
    });

    TSupervisorOptions o;
    o.ConfigPath = FConfig;
    Rig = std::make_unique<TRigSupervisor>(o);
    W = std::make_unique<TfrmBlendex>(*Rig);
    W->show();
    QCoreApplication::processEvents();
    HookClients();
    FClock.start();
    if (FMessageBoxes)
        Fail(QStringLiteral("a message box at start: %1").arg(FFirstMessageBox));
    ApplySetPointsAndCheck();
    StartCycle();

    QTimer supervisor;
    QObject::connect(&supervisor, &QTimer::timeout, [this] {
        if (FMessageBoxes)
            Fail(QStringLiteral("message box: %1").arg(FFirstMessageBox));
        Restart();
    });
    supervisor.start(100);
    if (FFailure.isEmpty())
        FLoop.exec();
    supervisor.stop();
    StopStalledReader();
    Finish();
    FRssEnd = RssMiB();
    FRssPeak = std::max(FRssPeak, FRssEnd);
    FRssMaxAfterWarm = std::max(FRssMaxAfterWarm, FRssEnd);
    const double seconds = double(FClock.elapsed()) / 1000.0;
    W->CloseWithoutQuery();
    QCoreApplication::processEvents();
    W.reset();
    Rig.reset();
    FFinished.store(true);
    watchdog.join();

    if (!kSanitized && FRssWarm > 0 && FRssMaxAfterWarm - FRssWarm > A.RssToleranceMiB)
        Fail(QStringLiteral("resident memory grew by %1 MiB after warm-up")
                 .arg(FRssMaxAfterWarm - FRssWarm, 0, 'f', 2));
    // The store's documented bound for its write-ahead log.
    constexpr double kWalBoundMiB = 8.0;
    if (A.StalledReader && FWalMaxMiB > kWalBoundMiB)
        Fail(QStringLiteral(
                 "the write-ahead log grew to %1 MiB beside a stalled reader (bound %2 MiB)")
                 .arg(FWalMaxMiB, 0, 'f', 2)
                 .arg(kWalBoundMiB));
    if (FFailure.isEmpty() && !A.Timed() && FDone < A.Transactions)
        Fail(QStringLiteral("only %1 transactions").arg(FDone));
    if (A.Partner && FFailure.isEmpty()) {
        // Every alarm reached the partner, and its reads of Config.ini
        // never found a damaged file.
        long received = 0, bad = -1;
        for (const QString& p : FPartnerReport) {
            if (p.startsWith(QLatin1String("received:WM_COMALARM=")))
                received = p.section(QLatin1Char('='), 1).toLong();
            if (p.startsWith(QLatin1String("config-bad=")))
                bad = p.section(QLatin1Char('='), 1).toLong();
        }
        if (received != FAlarms)
            Fail(QStringLiteral(
                     "the partner received %1 communication alarms, the program raised %2")
                     .arg(received)
                     .arg(FAlarms));
        if (bad != 0)
            Fail(QStringLiteral("the partner found Config.ini damaged %1 times").arg(bad));
    }
    PrintSummary(seconds);
    if (!FFailure.isEmpty()) {
        std::printf("FAIL: %s\n", qPrintable(FFailure));
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}

bool ParseArgs(const QStringList& args, TArgs& a) {
    for (int i = 1; i < args.size(); ++i) {
        const QString& s = args[i];
        auto next = [&]() { return i + 1 < args.size() ? args[++i] : QString(); };
        bool ok = true;
        if (s == QLatin1String("--transactions"))
            a.Transactions = next().toLong(&ok);
        else if (s == QLatin1String("--seed"))
            a.Seed = next().toULongLong(&ok);
        else if (s == QLatin1String("--fault-percent"))
            a.FaultPercent = next().toDouble(&ok);
        else if (s == QLatin1String("--kinds"))
            a.Kinds = next();
        else if (s == QLatin1String("--burst"))
            a.Burst = next().toInt(&ok);
        else if (s == QLatin1String("--receive-timeout"))
            a.ReceiveTimeout = next().toInt(&ok);
        else if (s == QLatin1String("--max-retries"))
            a.MaxRetries = next().toInt(&ok);
        else if (s == QLatin1String("--silent-interval"))
            a.SilentInterval = next().toInt(&ok);
        else if (s == QLatin1String("--max-err"))
            a.MaxErr = next().toInt(&ok);
        else if (s == QLatin1String("--run-length"))
            a.RunLength = next().toLong(&ok);
        else if (s == QLatin1String("--partner-mean-ms"))
            a.PartnerMeanMs = next().toInt(&ok);
        else if (s == QLatin1String("--no-partner"))
            a.Partner = false;
        else if (s == QLatin1String("--watchdog"))
            a.WatchdogSeconds = next().toInt(&ok);
        else if (s == QLatin1String("--rss-tolerance"))
            a.RssToleranceMiB = next().toDouble(&ok);
        else if (s == QLatin1String("--quiet"))
            a.Quiet = true;
        else if (s == QLatin1String("--minutes"))
            a.Minutes = next().toDouble(&ok);
        else if (s == QLatin1String("--rss-minutes"))
            a.RssMinutes = next().toDouble(&ok);
        else if (s == QLatin1String("--stalled-reader"))
            a.StalledReader = true;
        else
            return false;
        if (!ok)
            return false;
    }
    // A timed run ends by the clock alone.
    if (a.Minutes > 0)
        a.Transactions = std::numeric_limits<long>::max();
    return a.Transactions > 0 && a.MaxRetries >= 1 && a.ReceiveTimeout > 0 && a.Burst >= 1 &&
           a.MaxErr >= 0 && a.RunLength > 0 && a.WatchdogSeconds > 0 && a.Minutes >= 0 &&
           a.RssMinutes > 0 && (!a.StalledReader || a.Minutes > 2);
}

} // namespace

int main(int argc, char** argv) {
    // Under a sanitizer: Qt's own event dispatcher instead of GLib's. Qt
    // starts threads of its own (its thread pool), each with a GLib main
    // context whose locks, in an uninstrumented library, ThreadSanitizer
    // cannot see; Blendex's code runs the same either way.
    if (kSanitized)
        qputenv("QT_NO_GLIB", "1");
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--partner-child") {
            QCoreApplication app(argc, argv);
            return PartnerChildMain(app.arguments());
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    TArgs a;
    if (!ParseArgs(app.arguments(), a)) {
        Usage();
        return 2;
    }
    TLongRun run(a);
    return run.Run();
}
