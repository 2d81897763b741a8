#include "app/Headless.h"

#include "app/Program.h"
#include "domain/programs/ProgramRunner.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Errors.h"
#include "platform/core/SignalWatcher.h"
#include "platform/core/SysUtils.h"
#include "platform/core/Termination.h"
#include "supervisor/RigSupervisor.h"

#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace blx {

void TStdoutLog::Write(const char* log, const QString& text) {
    // One output line per line of the log; a line break inside the text
    // starts another line there too.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty() && lines.size() > 1)
            continue;
        const QByteArray bytes = line.toUtf8();
        std::fprintf(FOut, "%s: %s\n", log, bytes.constData());
    }
    std::fflush(FOut);
}

void TStdoutLog::AddMbusLog(const QString& text, TColour) {
    Write("modbus", text);
}

void TStdoutLog::AddWMLog(const QString& text, TColour) {
    Write("message", text);
}

int RunHeadless(int argc, char** argv, const TSupervisorOptions& options,
                const QString& programPath) {
    // A program that cannot be read is refused before the rig is touched.
    if (!programPath.isEmpty()) {
        const TProgramRead read = ReadProgramFile(programPath);
        if (!read.Program) {
            for (const QString& line : ProblemLines(programPath, read.Problems))
                std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
            return 2;
        }
    }
    // One running Blendex per message folder, window or not.
    if (AcquireInstanceLock() == TInstanceLock::HeldElsewhere) {
        HandOverToRunningInstance();
        return 0;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Blendex"));

    TStdoutLog log(stdout);
    // Nobody is there to answer a box: its text goes to the message log,
    // and a question is answered No.
    ScopedMessageBoxHandler boxes([&log](const TMessageBoxRequest& r) {
        log.AddWMLog(r.Text, ILogSink::Red);
        return r.Buttons == TMsgDlgButtons::mbYesNo ? mrNo : mrOk;
    });

    TRigSupervisor rig(options);
    rig.SetLogSink(&log);
    // SIGTERM and SIGINT end the run from the event loop: the cycle stops,
    // the line and the store close, and the exit status is 0.
    TSignalWatcher signalWatcher([](int) {
        MarkTerminating();
        QCoreApplication::quit();
    });
    rig.RegisterLinkWindow();
    // A second start hands over to this run; with no window to show, it
    // is only noted.
    rig.OnBringToFront = [&log] {
        log.AddWMLog(QStringLiteral("Another start of Blendex handed over to this run."));
    };

    int rc = 0;
    Guarded([&rig] { rig.Create(); });
    Guarded([&rig] { rig.Announce(); });
    try {
        rig.Start();
    } catch (const std::exception& e) {
        // A service manager restarts a run whose line would not open.
        log.AddWMLog(ExceptionMessage(e), ILogSink::Red);
        rc = 1;
    }
    // A program starts once acquisition runs and the MFCs in use have
    // reported their capacities, which bound its set points (at most 30 s
    // after the start; an MFC that never answers leaves its bound unknown).
    // Programs found running when the previous run stopped are resumed at
    // the same moment, nobody being there to ask.
    QTimer programStart;
    // Beside the timer, not in the block below: the timer's handler runs
    // long after that block has ended.
    std::optional<QDateTime> asked;
    if (rc == 0 && (!programPath.isEmpty() || !rig.ProgramsTakenUp().empty())) {
        const QDateTime since = QDateTime::currentDateTimeUtc();
        programStart.setInterval(200);
        QObject::connect(&programStart, &QTimer::timeout, [&, since] {
            bool known = true;
            for (const TMfcId& id : TMfcId::All())
                if (rig.Model().Bed(id.Bed()).Enabled && rig.Model().Mfc(id).CapacityText.isEmpty())
                    known = false;
            if (!known && since.secsTo(QDateTime::currentDateTimeUtc()) < 30)
                return;
            // Then what the MFCs of programs taken up hold (at most 5 s).
            if (!asked) {
                asked = QDateTime::currentDateTimeUtc();
                rig.AskTakenUpSetPoints();
            }
            if (!rig.TakenUpSetPointsKnown() &&
                asked->msecsTo(QDateTime::currentDateTimeUtc()) < 5000)
                return;
            programStart.stop();
            for (const TRigSupervisor::TTakenUp& t : rig.ProgramsTakenUp())
                if (t.WasRunning)
                    rig.ResumeTakenUp(t.Id);
            if (programPath.isEmpty())
                return;
            QStringList problems;
            const int id = rig.LoadProgram(programPath, &problems);
            if (id == 0) {
                for (const QString& line : problems)
                    log.AddWMLog(line, ILogSink::Red);
                rc = 2;
                QCoreApplication::quit();
                return;
            }
            rig.Programs().Start(id);
        });
        programStart.start();
    }
    if (rc == 0 && !Terminating())
        app.exec();
    Guarded([&rig] { rig.Close(); });
    return rc;
}

} // namespace blx
