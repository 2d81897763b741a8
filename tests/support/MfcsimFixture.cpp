#include "support/MfcsimFixture.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>

#include <csignal>

namespace blx::test {

TMfcsim::TMfcsim() {
    FLink = QDir(FDir.path()).filePath(QStringLiteral("ttyMFC"));
    FJournal = QDir(FDir.path()).filePath(QStringLiteral("journal.jsonl"));
}

TMfcsim::~TMfcsim() {
    Stop();
}

bool TMfcsim::Start(const QStringList& extraArgs) {
    Stop();
    const QString program = QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex-mfcsim"));
    QStringList args{QStringLiteral("--pty"), FLink, QStringLiteral("--journal"), FJournal};
    args << extraArgs;
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start(program, args);
    if (!FProcess.waitForStarted(5000)) {
        FError = FProcess.errorString();
        return false;
    }
    // The first line is the device path.
    while (!FProcess.canReadLine()) {
        if (!FProcess.waitForReadyRead(5000)) {
            FError = QStringLiteral("no device line from the simulator");
            return false;
        }
    }
    FDevice = QString::fromLocal8Bit(FProcess.readLine()).trimmed();
    return !FDevice.isEmpty();
}

void TMfcsim::Stop() {
    if (FProcess.state() == QProcess::NotRunning)
        return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000)) {
        FProcess.kill();
        FProcess.waitForFinished(5000);
    }
}

void TMfcsim::Kill() {
    if (FProcess.state() == QProcess::NotRunning)
        return;
    FProcess.kill();
    FProcess.waitForFinished(5000);
}

void TMfcsim::Signal(int sig) {
    if (FProcess.state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(FProcess.processId()), sig);
}

QStringList TMfcsim::Journal() const {
    QFile f(FJournal);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace blx::test

#if defined(__SANITIZE_THREAD__)
// The simulator is started with QProcess from a process that already has
// threads (Qt's, the Modbus worker). ThreadSanitizer refuses that by default
// because the forked child could deadlock in its runtime; the child here only
// execs the simulator, so the check is not about our code.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif
