// Message link throughput: synchronous text and record sends from this
// process to a partner console in another process, and the cost of finding
// the partner's window among many. Prints one line per figure.

#include "platform/copybridge/CopyBridge.h"
#include "platform/wm/WmWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

using namespace blx;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("copydata"));
    // Must be set before the partner starts, because a child process inherits the environment as
    // it is at that moment; both sides then use the same temporary folder.
    qputenv("COPYDATA_DIR", QFile::encodeName(folder));

    QProcess partner;
    partner.setProgram(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("blendex-partner")));
    partner.setArguments({QStringLiteral("listen")});
    partner.setStandardOutputFile(QProcess::nullDevice());
    partner.start();
    if (!partner.waitForStarted(5000))
        return 1;
    // A started process need not have its window yet, so look for it up to 500 times, 10 ms apart,
    // about 5 s.
    for (int k = 0;
         k < 500 && FindWindow(QStringLiteral("TPagesDlg"), QStringLiteral("Online")) == 0; ++k)
        QThread::msleep(10);

    TWmWindow own(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                  [](const TWindowMessage&) { return 0; });
    // The sends below name no window; the sender's handle and the partner's class and title are
    // given once here.
    InitLibrary(own.Handle(), QStringLiteral("TPagesDlg"), QStringLiteral("Online"));

    // Calls fn n times, counts results above 0 as taken and prints the mean: 2000 calls in 500 ms
    // give 250 us each.
    auto run = [](const char* what, int n, auto&& fn) {
        QElapsedTimer t;
        t.start();
        int taken = 0;
        for (int k = 0; k < n; ++k)
            taken += fn() > 0;
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        std::printf("%-40s %6d sends, %6d taken, %8.1f us/send\n", what, n, taken, ms * 1000.0 / n);
    };
    // Built once outside the timed loop, so the record figure leaves out its construction.
    TSampleRecord r;
    r.SetTag(QStringLiteral("WM_FLOWALARM"));
    run("SendString (find + send + answer)", 2000,
        [] { return SendString(QStringLiteral("WM_OPENED")); });
    run("SendRecord (find + send + answer)", 2000, [&] { return SendRecord(r); });

    // Finding the partner among 200 other windows.
    std::vector<std::unique_ptr<TWmWindow>> crowd;
    // Created after the first two runs, which serve as the uncrowded baseline. The vector keeps
    // the windows alive through the remaining runs.
    for (int k = 0; k < 200; ++k)
        crowd.push_back(std::make_unique<TWmWindow>(QStringLiteral("Other"), QString::number(k),
                                                    [](const TWindowMessage&) { return 0; }));
    run("SendString with 200 other windows", 1000,
        [] { return SendString(QStringLiteral("WM_OPENED")); });
    // The lookup alone, with nothing sent; a nonzero handle counts as taken.
    run("FindWindow with 200 other windows", 1000,
        [] { return FindWindow(QStringLiteral("TPagesDlg"), QStringLiteral("Online")); });

    // Give the partner up to 5 s to exit before the temporary folder is removed at the end of
    // main.
    partner.terminate();
    partner.waitForFinished(5000);
    return 0;
}
