/*
 * Turns the simulator's JSON journal into set-point writes and read times, and runs the headless
 * program as a child process. What the run prints is appended to FOut by Read(), which waiting and
 * stopping both call, so an offset from WaitForLine() stays valid for later searches. Start() has
 * to come first, since the signals go to the process it creates.
 */
#include "support/ProgramLine.h"

#include "support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <cmath>
#include <csignal>

namespace blx::test {

int RegisterOf(double perUnit, double value) {
    // Rounding to float first can change the result: 0.7 becomes about 0.69999999, so with perUnit
    // 100 this gives 69, where doubles alone would give 70.
    return static_cast<int>(std::trunc(perUnit * static_cast<double>(static_cast<float>(value))));
}

QList<TLineWrite> LineWrites(const QStringList& journal) {
    QList<TLineWrite> out;
    for (const QString& line : journal) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        // A line that is not a JSON object yields function 0 and is skipped here as well.
        if (o.value(QLatin1String("function")).toInt() != 6 ||
            o.value(QLatin1String("register")).toInt() != 33)
            continue;
        TLineWrite w;
        w.Time = o.value(QLatin1String("time")).toDouble();
        w.Address = o.value(QLatin1String("address")).toInt();
        w.Value = o.value(QLatin1String("value")).toInt();
        // A missing or empty fault field counts as answered.
        w.Answered = o.value(QLatin1String("fault")).toString().isEmpty();
        out << w;
    }
    return out;
}

QList<double> LineReads(const QStringList& journal, int address) {
    QList<double> out;
    for (const QString& line : journal) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        // The fault field is not looked at, so a read that met a fault is listed too.
        if (o.value(QLatin1String("function")).toInt() == 3 &&
            o.value(QLatin1String("register")).toInt() == 32 &&
            o.value(QLatin1String("address")).toInt() == address)
            out << o.value(QLatin1String("time")).toDouble();
    }
    return out;
}

QString WriteProgramFile(const TestEnv& env, const QByteArray& text) {
    const QString path = QDir(env.Dir()).filePath(QStringLiteral("program.toml"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        qFatal("cannot write the program");
    return path;
}

THeadlessRun::~THeadlessRun() {
    // The check matters because processId() is 0 once the run has ended, and kill() with 0 would
    // signal the test's own process group.
    if (FProcess.state() != QProcess::NotRunning)
        Kill();
}

bool THeadlessRun::Start(const QStringList& args) {
    FProcess.setProcessChannelMode(QProcess::SeparateChannels);
    FProcess.start(QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex")), args);
    return FProcess.waitForStarted(10000);
}

void THeadlessRun::Read() {
    FOut += FProcess.readAllStandardOutput();
}

qsizetype THeadlessRun::WaitForLine(const QByteArray& text, int timeoutMs, qsizetype from) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        Read();
        const qsizetype at = FOut.indexOf(text, from);
        if (at >= 0) {
            const qsizetype end = FOut.indexOf('\n', at);
            // Text whose line has no end yet is not reported; the loop waits for the newline. With
            // the text at 10 and the newline at 40 the result is 41, ready to be passed as the
            // next from.
            if (end >= 0)
                return end + 1;
        }
        // Tested after the search, so a line already gathered is found even when the run has ended
        // or the timeout is 0.
        if (deadline.hasExpired() || FProcess.state() == QProcess::NotRunning)
            return -1;
        FProcess.waitForReadyRead(static_cast<int>(std::min<qint64>(20, deadline.remainingTime())));
    }
}

void THeadlessRun::Pump(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (FProcess.state() == QProcess::NotRunning) {
            // Sleeps out the rest, so that the call takes the full ms even when the run has ended.
            QThread::msleep(static_cast<unsigned long>(deadline.remainingTime()));
            break;
        }
        FProcess.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        Read();
    }
}

void THeadlessRun::Kill() {
    ::kill(static_cast<pid_t>(FProcess.processId()), SIGKILL);
    FProcess.waitForFinished(10000);
    Read();
}

bool THeadlessRun::Terminate() {
    ::kill(static_cast<pid_t>(FProcess.processId()), SIGTERM);
    const bool ended = FProcess.waitForFinished(30000);
    Read();
    // A run that SIGTERM simply kills has a crash exit status, so true means that the program
    // handled the signal and left by itself with 0.
    return ended && FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0;
}

QByteArray THeadlessRun::ProgramLines() const {
    QByteArray out;
    for (const QByteArray& line : FOut.split('\n'))
        if (line.contains("Program \"") || line.contains("***"))
            out += line + '\n';
    return out;
}

} // namespace blx::test
