#pragma once
// `blendex --headless`: the rig with no window and no display. It reads
// Config.ini, opens the line and starts acquisition at once, records, serves
// the partner link and writes every log line to standard output, prefixed
// with its log's name ("modbus: " or "message: "). SIGTERM or SIGINT stop
// it, close the line and the store, and end it with status 0.

#include "domain/Ports.h"

#include <QString>
#include <cstdio>

namespace blx {

struct TSupervisorOptions;

// The two logs as lines on a stream.
class TStdoutLog final : public ILogSink {
public:
    explicit TStdoutLog(std::FILE* out) : FOut(out) {}
    void AddMbusLog(const QString& text, TColour colour = Default) override;
    void AddWMLog(const QString& text, TColour colour = Default) override;

private:
    void Write(const char* log, const QString& text);
    std::FILE* FOut;
};

// Runs until a signal ends it; 0 then, 1 when the line could not be opened.
// With a program file, the program is read before anything else (2, with
// FILE:LINE:COLUMN lines on standard error, when it cannot be), checked
// against the rig once its MFCs have reported their capacities, and
// started (2 when the check refuses it). Programs the run records show
// running when the previous run stopped are resumed at that moment.
int RunHeadless(int argc, char** argv, const TSupervisorOptions& options,
                const QString& programPath = {});

} // namespace blx
