/*
 * Turns the simulator's journal lines into tries and says what each must have led to on the
 * master's side. Next cuts complete lines from FBuf and calls Refill only when no line end is left
 * in it. ResultOfTry maps a journaled fault to an outcome, and OutcomeOf maps the master's reply
 * to the same enum, so the caller can compare the two.
 */
#include "Journal.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace blx::longrun {

namespace {

// This table and the next are indexed by enum value, so their order must follow TOutcome and
// TFault.
const char* const kOutcomeNames[kOutcomeCount] = {"normal",     "none",      "invalid",
                                                  "unexpected", "unmatched", "exception"};
const char* const kFaultNames[kFaultCount] = {
    "", "silent", "badcrc", "exception", "late", "wrongcount", "garbage", "short", "foreign"};

// The integer after `"key":` in a journal line; -1 when absent.
int IntField(const QByteArray& line, const char* key) {
    // With the pattern "register": the text "register":107 gives 107. A minus sign or a space
    // after the colon gives -1, since no digit follows directly.
    const QByteArray k = QByteArray("\"") + key + "\":";
    const qsizetype at = line.indexOf(k);
    if (at < 0)
        return -1;
    int v = 0;
    bool any = false;
    for (qsizetype i = at + k.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        v = v * 10 + (line[i] - '0');
        any = true;
    }
    return any ? v : -1;
}

} // namespace

const char* OutcomeName(int o) {
    return o >= 0 && o < kOutcomeCount ? kOutcomeNames[o] : "?";
}

TOutcome OutcomeOf(TServerReply r) {
    switch (r) {
    case srNone:
        return oNone;
    case srInvalidFrame:
        return oInvalid;
    case srUnexpectedReply:
        return oUnexpected;
    case srUnmatchedReply:
        return oUnmatched;
    case srExceptionReply:
        return oException;
    case srNormalReply:
        return oNormal;
    }
    return oInvalid;
}

const char* FaultName(int f) {
    return f == fNone ? "none" : f > 0 && f < kFaultCount ? kFaultNames[f] : "?";
}

TTryResult ResultOfTry(const TTry& t) {
    switch (t.Fault) {
    case fNone:
    case fLate: // the configured delays stay inside the reply timeout
        return {oNormal, false};
    case fSilent:
        return {oNone, true};
    case fBadCrc:
    case fGarbage:
    case fShort:
        return {oInvalid, true};
    case fException:
        return {oException, false};
    // An extra register only spoils a read; a write's echo is untouched.
    case fWrongCount:
        return {t.Function == 3 ? oUnmatched : oNormal, false};
    case fForeign:
        return {oUnexpected, false};
    case kFaultCount:
        break;
    }
    return {oInvalid, false};
}

TJournalReader::~TJournalReader() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TJournalReader::Open(const QString& path) {
    FFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0)
        FError = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return FFd >= 0;
}

bool TJournalReader::Refill() {
    // Keep the unread tail, drop what was consumed.
    FBuf.remove(0, FPos);
    FPos = 0;
    char chunk[65536];
    bool got = false;
    for (;;) {
        const ssize_t n = ::read(FFd, chunk, sizeof chunk);
        // End of file is not final: the simulator appends, and a later read on the same descriptor
        // continues where this one stopped.
        if (n <= 0)
            break;
        FBuf.append(chunk, n);
        got = true;
        // A chunk that is not full means the present end was reached, which saves another read.
        if (n < static_cast<ssize_t>(sizeof chunk))
            break;
    }
    return got;
}

bool TJournalReader::Next(TTry& t) {
    qsizetype nl = FBuf.indexOf('\n', FPos);
    if (nl < 0) {
        if (!Refill())
            return false;
        nl = FBuf.indexOf('\n', FPos);
        // A half-written line stays in FBuf with FPos unchanged and FError empty. That is how a
        // caller tells "not yet" from a line that does not parse.
        if (nl < 0)
            return false;
    }
    const QByteArray line = FBuf.mid(FPos, nl - FPos);
    FPos = nl + 1;
    // Counted before parsing, so the error text names the line from 1; a line that fails is
    // consumed as well.
    ++FLines;
    t.Address = IntField(line, "address");
    t.Function = IntField(line, "function");
    t.Register = IntField(line, "register");
    // The caller may reuse its TTry, so the fault starts at a value that no table entry can give.
    t.Fault = kFaultCount;
    const qsizetype f = line.indexOf("\"fault\":\"");
    if (f >= 0) {
        // The pattern is 9 characters long. With it found at 40, a fault of "late" runs from 49 to
        // a closing quote at 53, and the name is those four characters.
        const qsizetype from = f + 9;
        const qsizetype to = line.indexOf('"', from);
        const QByteArray name = to > from ? line.mid(from, to - from) : QByteArray();
        for (int k = 0; k < kFaultCount; ++k)
            if (name == kFaultNames[k])
                t.Fault = static_cast<TFault>(k);
    }
    if (t.Address < 0 || t.Function < 0 || t.Register < 0 || t.Fault == kFaultCount) {
        FError = QStringLiteral("journal line %1 does not parse: %2")
                     .arg(FLines)
                     .arg(QString::fromUtf8(line));
        return false;
    }
    return true;
}

} // namespace blx::longrun
