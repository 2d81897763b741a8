#pragma once
// A set-point program: timed steps, ramps, waits for stable flows and
// prompts for a group of beds, read from a TOML file (docs/programs.md).
// Reading gives a value or the problems with their line and column; a
// program with any problem never runs. Checking against the rig (beds in
// use, the MFCs' capacities when known) is separate, as the rig may not
// be known where the file is read.

#include "domain/rig/MfcId.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

namespace blx {

// What a program does when something goes wrong: freeze the step clock and
// the set points, write the safe set points and freeze, or carry on.
enum class TProgramPolicy { Hold, Safe, Continue };

const char* PolicyName(TProgramPolicy policy);

// Set points for the MFCs of every bed of the program, in their units as
// the grid shows them. A part left out is left as it is.
struct TProgramValues {
    struct TAt {
        int Line = 0;
        int Column = 0;
    };
    std::optional<double> Dilution;
    std::optional<double> Flow;
    // Where each value stands in the file.
    TAt DilutionAt;
    TAt FlowAt;

    const std::optional<double>& Of(TMfcPart part) const {
        return part == TMfcPart::Dilution ? Dilution : Flow;
    }
    bool Empty() const { return !Dilution && !Flow; }
};

struct TProgramStep {
    enum class TKind {
        Set,        // set (optional) then hold for HoldMs
        Ramp,       // from the set point now to Values over OverMs, a write each EveryMs
        WaitStable, // until the parts are within WithinPercent for ForMs
        Prompt,     // until the operator presses Continue
    };
    TKind Kind = TKind::Set;
    TProgramValues Values;
    qint64 HoldMs = 0;
    qint64 OverMs = 0;
    qint64 EveryMs = 0;
    // Which parts must be stable: dilution, flow or both.
    bool StableDilution = false;
    bool StableFlow = false;
    double WithinPercent = 0.0;
    qint64 ForMs = 0;
    qint64 TimeoutMs = 0; // 0: no timeout
    TProgramPolicy OnTimeout = TProgramPolicy::Hold;
    QString Prompt;
    // Where the step's table begins in the file.
    int Line = 0;
    int Column = 0;

    // "set dilution=200 flow=0.5, hold 30s" and the like.
    QString Describe() const;
};

struct TProgram {
    QString Name;
    std::vector<int> Beds;
    TProgramValues Safe;
    TProgramPolicy OnFlowAlarm = TProgramPolicy::Hold;
    TProgramPolicy OnComAlarm = TProgramPolicy::Safe;
    std::vector<TProgramStep> Steps;
    // Where each bed of `beds` was named (for the problems found by a check).
    std::vector<std::pair<int, int>> BedPositions;
    // The text of the file as read, so that a program found running in the
    // run records after a crash is the very one that ran.
    QByteArray Source;
    // The file it was read from; empty for a text.
    QString Path;

    bool Drives(int bed) const;
};

struct TProgramProblem {
    int Line = 1;
    int Column = 1;
    QString Reason;
};

// "FILE:LINE:COLUMN: reason" lines, as compilers print them.
QStringList ProblemLines(const QString& file, const std::vector<TProgramProblem>& problems);

struct TProgramRead {
    std::optional<TProgram> Program; // only when there is no problem
    std::vector<TProgramProblem> Problems;
};

// The largest program file read: a program is a few kilobytes, and a file
// far beyond is refused from its size alone, before it is read.
constexpr qint64 kMaxProgramBytes = 1024 * 1024;

// Reads a program from its text.
TProgramRead ParseProgram(const QByteArray& text);
// Reads a program file: a regular file, not through a symbolic link, of at
// most kMaxProgramBytes, text (no NUL byte).
TProgramRead ReadProgramFile(const QString& path);

// A duration as the file gives it: "30s", "2min", "1.5h". Nothing for a
// text of another form; *negative is set for a duration below zero.
std::optional<qint64> ParseDurationMs(const QString& text, bool* negative = nullptr);
// "30s", "2min", "1h 30min": the shortest exact form.
QString FormatDuration(qint64 ms);

// What the rig tells about the beds a program would drive: which are in
// use, and the capacity of each MFC when it is known (a capacity the MFC
// reported, or the one last recorded for it in the run records).
struct TProgramRig {
    std::array<bool, kBedCount> InUse{};
    std::array<std::optional<double>, kMfcCount> Capacity{}; // by client index
};

// The problems of running the program on that rig: beds not in use, set
// points beyond a known capacity.
std::vector<TProgramProblem> CheckProgram(const TProgram& program, const TProgramRig& rig);

// The program's timeline: each step's start and end from 0, its set
// points, and the register values where the capacity is known. A step of
// no fixed length (a wait for stable flows, a prompt) makes the starts
// after it "at least".
QStringList ProgramTimeline(const TProgram& program, const TProgramRig& rig);

} // namespace blx
