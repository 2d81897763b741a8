// Cost of the log view at full acquisition speed: four lines a transaction
// appended to a shown view, the event loop running after every transaction
// as in the program, against the same loop without appends; then appends
// alone to a shown and to a hidden view, one repaint of a full view, and
// the time-stamp prefix of every line.
// Usage: QT_QPA_PLATFORM=offscreen bench_logmemo [lines]   (default 1000000)

#include "platform/core/SysUtils.h"
#include "ui/widgets/LogMemo.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <ctime>
#include <vector>

using namespace blx;

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct TRun {
    double WallNsPerLine = 0;
    double CpuNsPerLine = 0;
    double PaintsPerSecond = 0;
};

// `lines` lines, 4 a transaction, the event loop after each transaction.
TRun Run(TLogMemo* memo, const std::vector<QString>& texts, long lines) {
    const int paints = memo ? memo->PaintCount() : 0;
    QElapsedTimer t;
    t.start();
    const double cpu0 = ThreadCpuSeconds();
    for (long i = 0; i < lines; ++i) {
        if (memo)
            memo->AddLine(texts[size_t(i) % texts.size()]);
        if (i % 4 == 3)
            QApplication::processEvents();
    }
    TRun r;
    const double s = double(t.nsecsElapsed()) / 1e9;
    r.WallNsPerLine = s * 1e9 / double(lines);
    r.CpuNsPerLine = (ThreadCpuSeconds() - cpu0) * 1e9 / double(lines);
    r.PaintsPerSecond = memo ? double(memo->PaintCount() - paints) / s : 0;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const long lines = argc > 1 ? std::max(1000L, atol(argv[1])) : 1000000L;

    // Lines as the Modbus log gets them: a time stamp and a frame.
    std::vector<QString> texts;
    const QString stamp = TimeStampPrefix();
    for (int i = 0; i < 1000; ++i)
        texts.push_back(stamp + (i % 2 ? QStringLiteral("RX: 65 03 02 %1 %2 D5 A4 ")
                                       : QStringLiteral("TX: 65 03 00 20 00 01 %1 %2 "))
                                    .arg(i % 256, 2, 16, QLatin1Char('0'))
                                    .arg((i * 7) % 256, 2, 16, QLatin1Char('0'))
                                    .toUpper());

    TLogMemo memo(999);
    memo.resize(450, 330);
    memo.show();
    QApplication::processEvents();

    const TRun base = Run(nullptr, texts, lines);
    const TRun shown = Run(&memo, texts, lines);
    std::printf(
        "%ld lines, 4 a transaction, event loop after each transaction, view shown (450x330):\n",
        lines);
    std::printf("  with the view:    %7.1f ns/line wall, %7.1f ns/line CPU, %.1f paints/s\n",
                shown.WallNsPerLine, shown.CpuNsPerLine, shown.PaintsPerSecond);
    std::printf("  event loop alone: %7.1f ns/line wall, %7.1f ns/line CPU\n", base.WallNsPerLine,
                base.CpuNsPerLine);
    std::printf("  the view's share: %7.1f ns/line CPU = %.2f us per transaction\n",
                shown.CpuNsPerLine - base.CpuNsPerLine,
                4 * (shown.CpuNsPerLine - base.CpuNsPerLine) / 1000.0);

    // Appends alone (the view catches up afterwards).
    QElapsedTimer t;
    t.start();
    for (long i = 0; i < lines; ++i)
        memo.AddLine(texts[size_t(i) % texts.size()]);
    std::printf("AddLine alone, view shown:  %.1f ns/line\n",
                double(t.nsecsElapsed()) / double(lines));
    memo.hide();
    t.restart();
    for (long i = 0; i < lines; ++i)
        memo.AddLine(texts[size_t(i) % texts.size()]);
    std::printf("AddLine alone, view hidden: %.1f ns/line\n",
                double(t.nsecsElapsed()) / double(lines));
    memo.show();
    QApplication::processEvents();

    // One repaint of a full view (what each tick costs at most).
    const int repaints = 2000;
    t.restart();
    for (int i = 0; i < repaints; ++i)
        memo.viewport()->repaint();
    std::printf("one repaint of the full view: %.1f us (%d lines in view)\n",
                double(t.nsecsElapsed()) / 1000.0 / repaints,
                memo.viewport()->height() / memo.fontMetrics().lineSpacing());

    // The time stamp of every line.
    const int stamps = 200000;
    qsizetype sink = 0;
    t.restart();
    for (int i = 0; i < stamps; ++i)
        sink += TimeStampPrefix().size();
    const double cached = double(t.nsecsElapsed()) / stamps;
    t.restart();
    for (int i = 0; i < stamps / 10; ++i)
        sink += TimeStampPrefix(QDateTime::currentDateTime()).size();
    const double formatted = double(t.nsecsElapsed()) / (stamps / 10);
    std::printf("TimeStampPrefix(): %.0f ns a line; formatted every time: %.0f ns (%lld)\n", cached,
                formatted, static_cast<long long>(sink % 10));
    return 0;
}
