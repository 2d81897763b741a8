// Cost of the measurement updates the acquisition makes: one number written
// into a bar cell of the bed grid and painted, round the 24 MFCs.
// Usage: QT_QPA_PLATFORM=offscreen bench_grid [rounds]   (default 2000)

#include "ui/widgets/AdvStringGrid.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace blx;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    TAdvStringGrid grid;
    grid.SetColCount(9);
    grid.SetRowCount(13);
    const int widths[] = {60, 119, 115, 108, 95, 93, 89, 95, 117};
    for (int c = 0; c < 9; ++c)
        grid.SetColWidths(c, widths[c]);
    grid.SetRowHeights(0, 32);
    grid.OnGetFloatFormat = [](int col, int, bool& isFloat, QString& fmt) {
        if (col == 7)
            fmt = QStringLiteral("%.4g");
        else if (col != 4)
            isFloat = false;
    };
    for (int r = 1; r <= 12; ++r) {
        grid.AddProgressFormatted(4, r, 0, 600, QStringLiteral("%.2f"), Qt::cyan, Qt::white,
                                  QColor(255, 255, 225), Qt::black, 1.0);
        grid.AddProgressFormatted(7, r, 0, 1, QStringLiteral("%.4g"), Qt::blue, Qt::white,
                                  QColor(255, 255, 225), Qt::black, 1.0);
    }
    grid.resize(920, 360);
    grid.show();
    QApplication::processEvents();

    // Every update painted before the next (the worst case: nothing coalesces).
    grid.ResetPaintCount();
    QElapsedTimer timer;
    timer.start();
    long updates = 0;
    for (int i = 0; i < rounds; ++i) {
        const int row = 1 + i % 12;
        const int col = (i / 12) % 2 ? 7 : 4;
        grid.SetFloats(col, row, (i % 600) * (col == 4 ? 1.0 : 0.001));
        QApplication::processEvents();
        ++updates;
    }
    const double perUpdateUs = timer.nsecsElapsed() / 1000.0 / updates;
    std::printf("%ld cell updates, each painted: %.1f us per update, %d cell paints\n", updates,
                perUpdateUs, grid.PaintCount());

    // Writes only (the paint comes later, coalesced).
    timer.restart();
    for (int i = 0; i < rounds * 10; ++i)
        grid.SetFloats(4, 1 + i % 12, (i % 600) * 1.0);
    std::printf("%d cell writes without paint: %.2f us per write\n", rounds * 10,
                timer.nsecsElapsed() / 1000.0 / (rounds * 10));
    return 0;
}
