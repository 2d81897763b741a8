// Set-point program files on arbitrary bytes:
//  - reading gives a program or problems, never both, never neither;
//  - every problem has a line and column within the text and a reason;
//  - a program read has beds 1..12 each once, steps, durations at or above
//    zero, ramps with an end and a period, and its timeline and check run
//    on any rig.

#include "FuzzSupport.h"

#include "domain/programs/Program.h"

#include <algorithm>

using namespace blx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const TProgramRead read = ParseProgram(text);
    FUZZ_CHECK(read.Program.has_value() == read.Problems.empty());
    const int lines = static_cast<int>(text.count('\n')) + 1;
    for (const TProgramProblem& p : read.Problems) {
        FUZZ_CHECK(p.Line >= 1 && p.Line <= lines);
        FUZZ_CHECK(p.Column >= 1);
        FUZZ_CHECK(!p.Reason.isEmpty());
    }
    if (!read.Program)
        return 0;
    const TProgram& program = *read.Program;
    FUZZ_CHECK(!program.Beds.empty() && !program.Steps.empty() && !program.Name.isEmpty());
    for (const int bed : program.Beds)
        FUZZ_CHECK(BedInRange(bed) &&
                   std::count(program.Beds.begin(), program.Beds.end(), bed) == 1);
    for (const TProgramStep& step : program.Steps) {
        FUZZ_CHECK(step.HoldMs >= 0 && step.OverMs >= 0 && step.ForMs >= 0 && step.TimeoutMs >= 0);
        if (step.Kind == TProgramStep::TKind::Ramp)
            FUZZ_CHECK(step.EveryMs > 0 && !step.Values.Empty());
        FUZZ_CHECK(!step.Describe().isEmpty());
    }
    TProgramRig rig;
    rig.InUse.fill(true);
    for (int i = 0; i < kMfcCount; ++i)
        rig.Capacity[i] = size % 3 == 0 ? std::optional<double>() : std::optional<double>(1.0 + i);
    FUZZ_CHECK(static_cast<std::size_t>(ProgramTimeline(program, rig).size()) >=
               program.Steps.size() + 2);
    for (const TProgramProblem& p : CheckProgram(program, rig))
        FUZZ_CHECK(p.Line >= 1 && p.Line <= lines && !p.Reason.isEmpty());
    return 0;
}
