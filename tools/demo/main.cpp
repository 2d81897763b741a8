// blendex-demo: Blendex itself with an operator who presses Start as soon as
// the window is up, for scripts/demo. With --headless SECONDS it also takes a
// picture of each tab once every MFC in use has reported a flow, closes the
// window the ordinary way after SECONDS and exits 0 only when all went well.
// Not installed: the demonstration rig is a development aid.
//
// blendex-demo rig --config PATH --port PORT writes Config.ini for the
// demonstration rig on PORT and prints the simulator's options for it, one
// per line.

#include "Rig.h"

#include "app/Program.h"
#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/config/Config.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "ui/BlendexUnit.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QTabBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace blx;

namespace {

struct TDemo {
    bool Headless = false;
    int Seconds = 20;
    QString OutDir = QStringLiteral("build/demo");
    bool Started = false;
    QDateTime StartedAt;
    bool AllReported = false;
    // Headless: the rig stopped for a few seconds mid-way, so that the
    // Trends picture shows a gap and the Stop and Start markers.
    bool Stopped = false;
    bool Restarted = false;
    qint64 StoppedAtMs = 0;
    bool Failed = false;
    qint64 ReportedAfterMs = -1;
    QElapsedTimer Clock;
};

TDemo gDemo;

void Fail(const QString& why) {
    gDemo.Failed = true;
    std::fprintf(stderr, "blendex-demo: %s\n", qPrintable(why));
}

// Every bed in use shows a flow on both of its MFCs. The set points of the
// demonstration rig are all above zero, so a zero means "not read yet".
bool EveryMfcReported(TfrmBlendex* w) {
    int beds = 0;
    for (int b = 1; b <= 12; ++b) {
        if (!w->Model().Bed(b).Enabled)
            continue;
        ++beds;
        for (int col : {4, 7}) {
            const QString text = w->sgMfcBeds->Cells(col, b);
            if (!text.contains(QRegularExpression(QStringLiteral("[1-9]"))))
                return false;
        }
    }
    return beds > 0;
}

void SavePages(TfrmBlendex* w) {
    if (!QDir().mkpath(gDemo.OutDir)) {
        Fail(QStringLiteral("cannot create %1").arg(gDemo.OutDir));
        return;
    }
    const struct {
        int Tab;
        const char* File;
    } pages[] = {
        {0, "demo-main.png"}, {1, "demo-log.png"}, {2, "demo-trends.png"}, {3, "demo-health.png"}};
    const int shown = w->TabSet1->currentIndex();
    // The trends of the demonstration's own run: the range from its start
    // to now, as an operator would choose it.
    TTrendsPage* trends = w->TrendsPage;
    // (Chosen first: choosing From/to fills the fields with the last hour.)
    trends->RangeBox->setCurrentIndex(TTrendsPage::rChosen);
    trends->FromEdit->setDateTime(gDemo.StartedAt.addSecs(-2));
    trends->ToEdit->setDateTime(QDateTime::currentDateTime());
    for (const auto& page : pages) {
        w->TabSet1->setCurrentIndex(page.Tab);
        // Let the log views lay out the lines gathered while hidden, and the
        // trends come back from the store.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 150 || (w->TrendsPage->Loading() && t.elapsed() < 3000))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (page.Tab == 2) {
            // The cursor readout: a cursor two seconds before the end and
            // one pinned five seconds after the start.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            trends->SetPin(gDemo.StartedAt.toMSecsSinceEpoch() + 5000);
            trends->SetCursor(now - 2000);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        const QString path = QDir(gDemo.OutDir).filePath(QString::fromLatin1(page.File));
        if (w->grab().toImage().save(path))
            std::printf("screenshot %s\n", qPrintable(path));
        else
            Fail(QStringLiteral("cannot write %1").arg(path));
    }
    w->TabSet1->setCurrentIndex(shown);
}

void Finish(TfrmBlendex* w) {
    if (!gDemo.AllReported)
        Fail(QStringLiteral("not every MFC in use reported a flow within %1 s").arg(gDemo.Seconds));
    SavePages(w);
    std::fflush(stdout);
    // The ordinary close: the partner is asked first and may keep the window.
    w->close();
    QTimer::singleShot(3000, qApp, [] {
        if (frmBlendex) {
            Fail(QStringLiteral("the partner kept the window open; closing without asking"));
            frmBlendex->CloseWithoutQuery();
        }
    });
}

// Runs inside the program's event loop, polling for the window.
void Operate() {
    auto* poll = new QTimer(qApp);
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll] {
        TfrmBlendex* w = frmBlendex;
        if (!w || !w->isVisible())
            return;
        if (!gDemo.Started) {
            if (gDemo.Clock.elapsed() < 500)
                return; // the window announces itself to the partner first
            gDemo.Started = true;
            gDemo.StartedAt = QDateTime::currentDateTime();
            // The trends of the bed whose dilution MFC holds an older set
            // point (its flow alarm) and of two quiet ones.
            for (int bed : {1, 4, 9})
                w->TrendsPage->BedBoxes[static_cast<std::size_t>(bed - 1)]->setChecked(true);
            std::printf("pressing Start\n");
            std::fflush(stdout);
            w->StartAction->trigger();
            return;
        }
        if (!gDemo.AllReported && EveryMfcReported(w)) {
            gDemo.AllReported = true;
            gDemo.ReportedAfterMs = gDemo.Clock.elapsed();
            std::printf("every MFC in use reported a flow after %.1f s\n",
                        gDemo.ReportedAfterMs / 1000.0);
            std::fflush(stdout);
            if (!gDemo.Headless)
                poll->stop(); // the operator takes over
        }
        // Long enough a stop for a gap (more than three sample periods),
        // short enough to come back before the pictures.
        constexpr qint64 kStopMs = 6000;
        if (gDemo.Headless && gDemo.AllReported && !gDemo.Stopped &&
            gDemo.Seconds * 1000LL >= 2 * kStopMs &&
            gDemo.Clock.elapsed() >= gDemo.Seconds * 400LL) {
            gDemo.Stopped = true;
            gDemo.StoppedAtMs = gDemo.Clock.elapsed();
            std::printf("pressing Stop for %lld s\n", kStopMs / 1000);
            std::fflush(stdout);
            w->StopAction->trigger();
        }
        if (gDemo.Stopped && !gDemo.Restarted &&
            gDemo.Clock.elapsed() >= gDemo.StoppedAtMs + kStopMs) {
            gDemo.Restarted = true;
            std::printf("pressing Start\n");
            std::fflush(stdout);
            w->StartAction->trigger();
        }
        if (gDemo.Headless && gDemo.Clock.elapsed() >= gDemo.Seconds * 1000LL) {
            poll->stop();
            Finish(w);
        }
    });
    poll->start();
}

void OnApplicationCreated() {
    gDemo.Clock.start();
    if (gDemo.Headless) {
        // No one is there to answer a message box: report its text instead.
        SetMessageBoxHandler([](const TMessageBoxRequest& r) {
            Fail(QStringLiteral("message box: %1").arg(r.Text));
            return 1;
        });
    }
    QTimer::singleShot(0, qApp, &Operate);
}

void Usage() {
    std::fprintf(stderr,
                 "usage: blendex-demo [--headless SECONDS] [--out DIR]\n"
                 "       blendex-demo rig --config PATH --port PORT\n"
                 "  Starts Blendex and presses Start. --headless: saves a picture of each tab\n"
                 "  into DIR (default build/demo) after SECONDS, closes the window, exits 0\n"
                 "  when every MFC in use reported a flow and nothing went wrong.\n");
}

} // namespace

int Rig(int argc, char** argv) {
    QString config, port;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--config")
            config = QString::fromLocal8Bit(argv[i + 1]);
        else if (a == "--port")
            port = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (config.isEmpty() || port.isEmpty() || argc % 2 != 0) {
        std::fprintf(stderr, "usage: blendex-demo rig --config PATH --port PORT\n");
        return 2;
    }
    if (!demo::WriteRigConfig(config, port)) {
        std::fprintf(stderr, "blendex-demo: cannot write %s\n", qPrintable(config));
        return 1;
    }
    for (const QString& arg : demo::RigSimulatorArguments())
        std::printf("%s\n", qPrintable(arg));
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "rig")
        return Rig(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--headless" && i + 1 < argc) {
            gDemo.Headless = true;
            gDemo.Seconds = std::atoi(argv[++i]);
            if (gDemo.Seconds < 1) {
                Usage();
                return 2;
            }
        } else if (a == "--out" && i + 1 < argc) {
            gDemo.OutDir = QString::fromLocal8Bit(argv[++i]);
        } else {
            Usage();
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    qAddPreRoutine(&OnApplicationCreated);
    char* programArgs[] = {argv[0], nullptr};
    int programArgc = 1;
    const int rc = RunProgram(programArgc, programArgs);
    if (!gDemo.Clock.isValid()) {
        std::fprintf(
            stderr,
            "blendex-demo: Blendex already runs on this desktop; it was brought to the front\n");
        return 1;
    }
    if (gDemo.Headless && (gDemo.Failed || rc != 0))
        return 1;
    return rc;
}
