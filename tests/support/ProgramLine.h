#pragma once
// A set-point program run by `blendex --headless` against the simulated rig,
// judged on the simulator's journal: the set-point writes on the line with
// their moments and register values, and the program's lines on standard
// output as they come.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace blx::test {

class TestEnv;

// A write of the set-point register as the simulator saw it.
struct TLineWrite {
    double Time = 0; // seconds since 1970, the simulator's clock
    int Address = 0;
    int Value = 0;
    bool Answered = true; // false: the MFC was silent
};

// The register value the program's writer gives a set point: a float, as
// the MFC's scale (register values per unit) truncates it.
int RegisterOf(double perUnit, double value);

// Every set-point write of the journal, in order.
QList<TLineWrite> LineWrites(const QStringList& journal);
// The moments (seconds since 1970) of the measured-value reads of an address.
QList<double> LineReads(const QStringList& journal, int address);

// Writes `text` as program.toml in the test's folder; its path.
QString WriteProgramFile(const TestEnv& env, const QByteArray& text);

// One run of `blendex --headless` whose standard output is watched.
class THeadlessRun {
public:
    ~THeadlessRun();
    bool Start(const QStringList& args);
    // Waits until the output has a line containing `text` (after `from`,
    // an offset in Output()); the offset just past that line, or -1.
    qsizetype WaitForLine(const QByteArray& text, int timeoutMs, qsizetype from = 0);
    // Lets the run go on for ms while reading its output.
    void Pump(int ms);
    void Kill();      // SIGKILL, no chance to record anything more
    bool Terminate(); // SIGTERM; true when it ended with status 0
    const QByteArray& Output() const { return FOut; }
    // The lines naming a program, for messages.
    QByteArray ProgramLines() const;

private:
    void Read();
    QProcess FProcess;
    QByteArray FOut;
};

} // namespace blx::test
