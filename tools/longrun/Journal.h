#pragma once
// The simulator's journal read as it grows, and what each transaction's tries
// must have ended in on the master's side.

#include "platform/modbus/ModbusTypes.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

namespace blx::longrun {

// Outcome kinds in the order of the summary's columns.
enum TOutcome { oNormal, oNone, oInvalid, oUnexpected, oUnmatched, oException, kOutcomeCount };
const char* OutcomeName(int o);
TOutcome OutcomeOf(TServerReply r);

// Fault kinds the simulator journals; fNone is a clean answer.
enum TFault {
    fNone,
    fSilent,
    fBadCrc,
    fException,
    fLate,
    fWrongCount,
    fGarbage,
    fShort,
    fForeign,
    kFaultCount
};
const char* FaultName(int f);

// One request as the simulator saw it.
struct TTry {
    int Address = -1;
    int Function = -1;
    int Register = -1;
    TFault Fault = fNone;
};

// What one try leads to on the master's side: the outcome, and whether the
// master tries again (no answer, or a frame that does not check).
struct TTryResult {
    TOutcome Outcome;
    bool Retry;
};
TTryResult ResultOfTry(const TTry& t);

// Reads the journal file line by line as the simulator appends to it.
class TJournalReader {
public:
    ~TJournalReader();
    bool Open(const QString& path);
    // The next complete line parsed; false when none is there (yet). A line
    // that does not parse sets Error().
    bool Next(TTry& t);
    QString Error() const { return FError; }
    long Lines() const { return FLines; }

private:
    bool Refill();
    int FFd = -1;
    QByteArray FBuf;
    qsizetype FPos = 0;
    QString FError;
    long FLines = 0;
};

} // namespace blx::longrun
