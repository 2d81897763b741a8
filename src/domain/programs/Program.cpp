/*
 * Turns the TOML text of a program into a TProgram, holds it against the rig and prints what it
 * would do. ReadProgramFile fetches the bytes and passes them to ParseProgram, where one TReader
 * walks the tables and gathers problems with their positions; a program comes out only when that
 * list is empty. CheckProgram and ProgramTimeline then work from the parsed value and the rig's
 * data, and rely on the reader's rules, such as bed numbers in range. Durations are held in whole
 * milliseconds.
 */
#include "domain/programs/Program.h"

#include "domain/setpoints/SetPointMath.h"

#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

namespace blx {

namespace {

// Far beyond any test on the rig, and far from overflowing the clock's
// milliseconds.
constexpr qint64 kMaxDurationMs = 1000LL * 3600 * 1000;
// A ramp written more often than this is a mistake in its period.
constexpr qint64 kMaxRampWrites = 100000;
constexpr int kMaxNameLength = 200;

QString Str(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The problems of one file, each where it was found.
class TReader {
public:
    std::vector<TProgramProblem> Problems;

    void Add(const toml::source_region& at, const QString& reason) {
        Add(static_cast<int>(at.begin.line), static_cast<int>(at.begin.column), reason);
    }
    // Lines and columns count from 1, so a missing position of 0 is reported as 1.
    void Add(int line, int column, const QString& reason) {
        Problems.push_back({std::max(line, 1), std::max(column, 1), reason});
    }

    // Reads a duration text, and on failure records the problem and returns nothing. Callers go on
    // with a filler value so that further mistakes in the same file are found in one pass; the
    // recorded problem keeps the filler from reaching a finished program.
    std::optional<qint64> Duration(const toml::node& node, const QString& key) {
        // value_exact takes a string only, so a bare 30 is refused rather than read in some
        // assumed unit.
        const std::optional<std::string> text = node.value_exact<std::string>();
        if (!text) {
            Add(node.source(),
                QStringLiteral("%1 must be a duration such as \"30s\", \"2min\" or \"1h\"")
                    .arg(key));
            return std::nullopt;
        }
        bool negative = false;
        const std::optional<qint64> ms = ParseDurationMs(Str(*text), &negative);
        // Checked before the missing value, because a negative duration also comes back empty and
        // would get the message about the form.
        if (negative) {
            Add(node.source(), QStringLiteral("%1 is a negative duration").arg(key));
            return std::nullopt;
        }
        if (!ms) {
            Add(node.source(), QStringLiteral("%1 \"%2\" is no duration: give a number and s, min "
                                              "or h, such as \"30s\"")
                                   .arg(key, Str(*text)));
            return std::nullopt;
        }
        // 1000h is 3600000000 ms and still passes. The largest qint64, which ParseDurationMs gives
        // for a huge number, is caught here too.
        if (*ms > kMaxDurationMs) {
            Add(node.source(), QStringLiteral("%1 is beyond 1000h").arg(key));
            return std::nullopt;
        }
        return ms;
    }

    std::optional<TProgramPolicy> Policy(const toml::node& node, const QString& key) {
        const std::optional<std::string> text = node.value_exact<std::string>();
        if (text == "hold")
            return TProgramPolicy::Hold;
        if (text == "safe")
            return TProgramPolicy::Safe;
        if (text == "continue")
            return TProgramPolicy::Continue;
        Add(node.source(),
            QStringLiteral("%1 must be \"hold\", \"safe\" or \"continue\"").arg(key));
        return std::nullopt;
    }

    std::optional<double> Number(const toml::node& node, const QString& what) {
        if (!node.is_number()) {
            Add(node.source(), QStringLiteral("%1 must be a number").arg(what));
            return std::nullopt;
        }
        // TOML has inf and nan as numbers; they, and a number with no conversion to double, fail
        // the finite test next, so NaN gets no further.
        const double v = node.value<double>().value_or(NAN);
        if (!std::isfinite(v)) {
            Add(node.source(), QStringLiteral("%1 must be a finite number").arg(what));
            return std::nullopt;
        }
        return v;
    }

    // { dilution = 200, flow = 0.5 }: at least one of the two, neither
    // below zero.
    std::optional<TProgramValues> Values(const toml::node& node, const QString& key) {
        const toml::table* t = node.as_table();
        if (!t) {
            Add(node.source(),
                QStringLiteral("%1 must be a table such as { dilution = 200, flow = 0.5 }")
                    .arg(key));
            return std::nullopt;
        }
        TProgramValues values;
        // A bad key does not stop the loop, so { dilution = -1, flow = "x" } gives two problems,
        // and the values are dropped at the end.
        bool ok = true;
        for (auto&& [k, v] : *t) {
            const bool dilution = k.str() == "dilution";
            if (!dilution && k.str() != "flow") {
                Add(k.source(), QStringLiteral("unknown key \"%1\" in %2: dilution or flow")
                                    .arg(Str(k.str()), key));
                ok = false;
                continue;
            }
            const std::optional<double> n =
                Number(v, QStringLiteral("%1.%2").arg(key, Str(k.str())));
            if (!n) {
                ok = false;
                continue;
            }
            if (*n < 0.0) {
                Add(v.source(), QStringLiteral("%1.%2 is below zero").arg(key, Str(k.str())));
                ok = false;
                continue;
            }
            // The position is kept beside each value because CheckProgram, which runs later
            // without the TOML tree, points at it.
            const TProgramValues::TAt at{static_cast<int>(v.source().begin.line),
                                         static_cast<int>(v.source().begin.column)};
            (dilution ? values.Dilution : values.Flow) = *n;
            (dilution ? values.DilutionAt : values.FlowAt) = at;
        }
        // Asked only when all keys were good; otherwise a table whose one key was bad would get a
        // second problem for the same mistake.
        if (ok && values.Empty()) {
            Add(node.source(),
                QStringLiteral("%1 gives no set point: name dilution, flow or both").arg(key));
            return std::nullopt;
        }
        if (!ok)
            return std::nullopt;
        return values;
    }

    void Beds(const toml::node& node, TProgram& program) {
        const toml::array* a = node.as_array();
        if (!a || a->empty()) {
            Add(node.source(), QStringLiteral("beds must be a list of bed numbers such as [1, 2]"));
            return;
        }
        for (const toml::node& b : *a) {
            const std::optional<int64_t> n = b.value_exact<int64_t>();
            // Clamped before the narrowing to int: 4294967297 would otherwise wrap to 1 and pass
            // as a bed, while clamped it is 99 and refused.
            if (!n || !BedInRange(static_cast<int>(std::clamp<int64_t>(*n, -1, 99)))) {
                Add(b.source(), QStringLiteral("a bed is a number from 1 to 12"));
                continue;
            }
            const int bed = static_cast<int>(*n);
            if (program.Drives(bed)) {
                Add(b.source(), QStringLiteral("bed %1 is named twice").arg(bed));
                continue;
            }
            // Beds and BedPositions grow together: CheckProgram finds a bed's place by the same
            // index.
            program.Beds.push_back(bed);
            program.BedPositions.emplace_back(static_cast<int>(b.source().begin.line),
                                              static_cast<int>(b.source().begin.column));
        }
    }

    // Works in two passes: the first finds the step's one kind from its keys, the second reads
    // each key against that kind. Keys can come in any order, so the kind must be known before a
    // key can be called misplaced, and conditions over several keys wait until the second pass is
    // done.
    void Step(const toml::node& node, TProgram& program) {
        const toml::table* t = node.as_table();
        if (!t) {
            Add(node.source(), QStringLiteral("a step must be a table ([[step]])"));
            return;
        }
        TProgramStep step;
        step.Line = static_cast<int>(node.source().begin.line);
        step.Column = static_cast<int>(node.source().begin.column);
        // What the step does is told by the one key of its kind.
        static const char* const kKinds[] = {"set", "hold", "ramp", "wait_stable", "prompt"};
        // Counts kinds, not keys. set and hold belong to one kind and add 1 between them, so set
        // with hold gives 1, hold alone gives 1, and hold with ramp gives 2 and is refused.
        int kinds = 0;
        bool set = false, ramp = false, wait = false, prompt = false;
        for (const char* k : kKinds) {
            if (!t->contains(k))
                continue;
            const std::string_view key(k);
            if (key == "set" || key == "hold") {
                if (!set)
                    ++kinds;
                set = true;
            } else {
                ++kinds;
                ramp = ramp || key == "ramp";
                wait = wait || key == "wait_stable";
                prompt = prompt || key == "prompt";
            }
        }
        if (step.Line <= 0 && !t->empty()) {
            step.Line = static_cast<int>(t->begin()->first.source().begin.line);
            step.Column = 1;
        }
        if (kinds == 0) {
            Add(step.Line, step.Column,
                QStringLiteral("the step does nothing: give set and hold, ramp, wait_stable or "
                               "prompt"));
            return;
        }
        if (kinds > 1) {
            Add(step.Line, step.Column,
                QStringLiteral("a step does one thing: set and hold, ramp, wait_stable or prompt"));
            return;
        }
        // Compared again at the end: the step is kept only if reading it added no problem.
        const size_t before = Problems.size();
        bool hasOver = false, hasEvery = false;
        step.Kind = set    ? TProgramStep::TKind::Set
                    : ramp ? TProgramStep::TKind::Ramp
                    : wait ? TProgramStep::TKind::WaitStable
                           : TProgramStep::TKind::Prompt;
        for (auto&& [k, v] : *t) {
            const std::string_view key = k.str();
            const QString name = Str(key);
            auto misplaced = [&] {
                Add(k.source(), QStringLiteral("unknown key \"%1\" in a %2 step")
                                    .arg(name, set    ? QStringLiteral("set")
                                               : ramp ? QStringLiteral("ramp")
                                               : wait ? QStringLiteral("wait_stable")
                                                      : QStringLiteral("prompt")));
            };
            if (key == "set" && set) {
                if (auto values = Values(v, name))
                    step.Values = *values;
            } else if (key == "hold" && set) {
                step.HoldMs = Duration(v, name).value_or(0);
            } else if (key == "ramp" && ramp) {
                // Taken out before Values, whose message for an empty table would not say that the
                // ramp lacks an end.
                if (v.is_table() && v.as_table()->empty())
                    Add(v.source(),
                        QStringLiteral("a ramp with no end: give the values it ends at, "
                                       "such as ramp = { flow = 1.0 }"));
                else if (auto values = Values(v, name))
                    step.Values = *values;
            } else if (key == "over" && ramp) {
                // Marks that the key is there, even when its duration is bad, so the check for a
                // missing key below does not add a second problem.
                hasOver = true;
                step.OverMs = Duration(v, name).value_or(0);
            } else if (key == "every" && ramp) {
                hasEvery = true;
                if (const auto ms = Duration(v, name)) {
                    if (*ms <= 0)
                        Add(v.source(), QStringLiteral("every must be longer than 0s"));
                    // A period of 0s is stored as well as reported; the test EveryMs > 0 below
                    // keeps it from dividing.
                    step.EveryMs = *ms;
                }
            } else if (key == "wait_stable" && wait) {
                WaitStable(v, step);
            } else if (key == "timeout" && wait) {
                step.TimeoutMs = Duration(v, name).value_or(0);
            } else if (key == "on_timeout" && wait) {
                step.OnTimeout = Policy(v, name).value_or(TProgramPolicy::Hold);
            } else if (key == "prompt" && prompt) {
                const std::optional<std::string> text = v.value_exact<std::string>();
                if (!text || text->empty())
                    Add(v.source(), QStringLiteral("prompt must be a text to show"));
                else
                    step.Prompt = Str(*text);
            } else {
                misplaced();
            }
        }
        if (ramp && !hasOver)
            Add(step.Line, step.Column,
                QStringLiteral("a ramp with no end: give how long it takes (over = \"2min\")"));
        if (ramp && !hasEvery)
            Add(step.Line, step.Column,
                QStringLiteral("a ramp needs its period of writes (every = \"5s\")"));
        // Whole periods are counted: over = "1h" with every = "0.03s" gives 3600000 / 30 = 120000
        // and is refused.
        if (ramp && step.EveryMs > 0 && step.OverMs / step.EveryMs > kMaxRampWrites)
            Add(step.Line, step.Column,
                QStringLiteral("the ramp would write more than %1 times").arg(kMaxRampWrites));
        // A timeout of 0 is not compared. With for = "30s", a timeout of "20s" would run out
        // before the wait could succeed.
        if (wait && step.TimeoutMs > 0 && step.TimeoutMs < step.ForMs)
            Add(step.Line, step.Column,
                QStringLiteral("timeout is shorter than the stable time it waits for"));
        if (Problems.size() == before)
            program.Steps.push_back(step);
    }

    void WaitStable(const toml::node& node, TProgramStep& step) {
        const toml::table* t = node.as_table();
        if (!t) {
            Add(node.source(), QStringLiteral("wait_stable must be a table such as { part = "
                                              "\"flow\", within = 2.0, for = \"30s\" }"));
            return;
        }
        bool part = false, within = false, duration = false;
        for (auto&& [k, v] : *t) {
            if (k.str() == "part") {
                part = true;
                const std::optional<std::string> p = v.value_exact<std::string>();
                // "both" makes both flags true; a wrong word or a value that is no text makes
                // neither true, and that is the case reported.
                step.StableDilution = p == "dilution" || p == "both";
                step.StableFlow = p == "flow" || p == "both";
                if (!step.StableDilution && !step.StableFlow)
                    Add(v.source(),
                        QStringLiteral("part must be \"dilution\", \"flow\" or \"both\""));
            } else if (k.str() == "within") {
                within = true;
                const std::optional<double> n = Number(v, QStringLiteral("within"));
                if (n && (*n <= 0.0 || *n > 100.0))
                    Add(v.source(), QStringLiteral("within is a percentage of the set point, above "
                                                   "0 and at most 100"));
                step.WithinPercent = n.value_or(0.0);
            } else if (k.str() == "for") {
                duration = true;
                step.ForMs = Duration(v, QStringLiteral("for")).value_or(0);
            } else {
                Add(k.source(), QStringLiteral("unknown key \"%1\" in wait_stable: part, within or "
                                               "for")
                                    .arg(Str(k.str())));
            }
        }
        if (!part || !within || !duration)
            Add(node.source(), QStringLiteral("wait_stable needs part, within and for"));
    }
};

// Prints only the values that are set, with up to ten significant digits: 200 and 0.5 become
// "dilution=200 flow=0.5".
QString ValuesText(const TProgramValues& v, const QString& separator = QStringLiteral(" ")) {
    QStringList parts;
    if (v.Dilution)
        parts << QStringLiteral("dilution=%1").arg(QString::number(*v.Dilution, 'g', 10));
    if (v.Flow)
        parts << QStringLiteral("flow=%1").arg(QString::number(*v.Flow, 'g', 10));
    return parts.join(separator);
}

// Time since the start as h:mm:ss, hours unpadded and not wrapped at a day, with milliseconds only
// when there are some: 3725500 ms is "1:02:05.500".
QString Clock(qint64 ms) {
    const qint64 s = ms / 1000;
    QString text = QStringLiteral("%1:%2:%3")
                       .arg(s / 3600)
                       .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                       .arg(s % 60, 2, 10, QLatin1Char('0'));
    if (ms % 1000)
        text += QStringLiteral(".%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

// Missing, infinite, NaN, zero and negative capacities all count as not known, so callers have one
// case to handle: CheckProgram passes over it and the timeline says so.
std::optional<double> CapacityOf(const TProgramRig& rig, int bed, TMfcPart part) {
    const std::optional<double>& c = rig.Capacity[TMfcId(bed, part).ClientIndex()];
    if (c && std::isfinite(*c) && *c > 0.0)
        return c;
    return std::nullopt;
}

QString PartName(TMfcPart part) {
    return part == TMfcPart::Dilution ? QStringLiteral("dilution") : QStringLiteral("flow");
}

} // namespace

// Gives the same words that TReader::Policy reads, so a printed policy can be typed back into a
// file.
const char* PolicyName(TProgramPolicy policy) {
    switch (policy) {
    case TProgramPolicy::Hold:
        return "hold";
    case TProgramPolicy::Safe:
        return "safe";
    case TProgramPolicy::Continue:
        return "continue";
    }
    return "";
}

bool TProgram::Drives(int bed) const {
    return std::find(Beds.begin(), Beds.end(), bed) != Beds.end();
}

QString TProgramStep::Describe() const {
    switch (Kind) {
    case TKind::Set:
        if (Values.Empty())
            return QStringLiteral("hold %1").arg(FormatDuration(HoldMs));
        return QStringLiteral("set %1, hold %2").arg(ValuesText(Values), FormatDuration(HoldMs));
    case TKind::Ramp:
        return QStringLiteral("ramp to %1 over %2 every %3")
            .arg(ValuesText(Values), FormatDuration(OverMs), FormatDuration(EveryMs));
    case TKind::WaitStable: {
        const QString part = StableDilution && StableFlow ? QStringLiteral("dilution and flow")
                             : StableDilution             ? QStringLiteral("dilution")
                                                          : QStringLiteral("flow");
        QString text =
            QStringLiteral("wait until %1 within %2% for %3")
                .arg(part, QString::number(WithinPercent, 'g', 10), FormatDuration(ForMs));
        if (TimeoutMs > 0)
            text += QStringLiteral(", timeout %1 then %2")
                        .arg(FormatDuration(TimeoutMs), QLatin1String(PolicyName(OnTimeout)));
        return text;
    }
    case TKind::Prompt:
        return QStringLiteral("prompt \"%1\"").arg(Prompt);
    }
    return {};
}

QStringList ProblemLines(const QString& file, const std::vector<TProgramProblem>& problems) {
    QStringList lines;
    for (const TProgramProblem& p : problems)
        lines << QStringLiteral("%1:%2:%3: %4").arg(file).arg(p.Line).arg(p.Column).arg(p.Reason);
    return lines;
}

// Reads one number with one unit; "1.5min" gives 1.5 * 60000 = 90000, while "1h 30min" does not
// match. A negative duration and a malformed text both return nothing, and *negative tells them
// apart; the pointer may be null. A number too large returns the largest qint64 instead, so the
// caller's own limit can report it.
std::optional<qint64> ParseDurationMs(const QString& text, bool* negative) {
    static const QRegularExpression re(
        QStringLiteral("^\\s*(-?)\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(s|min|h)\\s*$"));
    if (negative)
        *negative = false;
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const double n = m.captured(2).toDouble();
    const double unit = m.captured(3) == QLatin1String("s")     ? 1000.0
                        : m.captured(3) == QLatin1String("min") ? 60000.0
                                                                : 3600000.0;
    // Rounded to whole milliseconds before the sign is looked at, so "-0s" and "-0.0001s" count as
    // zero and not as negative.
    const double ms = std::round(n * unit);
    if (!m.captured(1).isEmpty() && ms > 0.0) {
        if (negative)
            *negative = true;
        return std::nullopt;
    }
    // The cast to qint64 is undefined for infinity and for values out of its range, so both are
    // turned away before it.
    if (!std::isfinite(ms) || ms > 1e15)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(ms);
}

// Writes a duration for people to read: 5400000 ms is "1h 30min" and 3605000 ms is "1h 5s", with
// units of zero left out. The joined form is for display and is not one that ParseDurationMs takes
// back.
QString FormatDuration(qint64 ms) {
    // A fraction of a second switches the whole length to plain seconds: 90500 ms is "90.5s", not
    // minutes and seconds.
    if (ms % 1000)
        return QStringLiteral("%1s").arg(QString::number(ms / 1000.0, 'g', 12));
    const qint64 s = ms / 1000;
    if (s == 0)
        return QStringLiteral("0s");
    QStringList parts;
    if (s >= 3600)
        parts << QStringLiteral("%1h").arg(s / 3600);
    if (s % 3600 >= 60)
        parts << QStringLiteral("%1min").arg(s % 3600 / 60);
    if (s % 60)
        parts << QStringLiteral("%1s").arg(s % 60);
    return parts.join(QLatin1Char(' '));
}

// Looks for a NUL, then parses the TOML syntax, then reads the meaning of each key. A failure in
// the first two returns at once, because without a parsed tree there is nothing more to read; in
// the third, problems are gathered and reported together.
TProgramRead ParseProgram(const QByteArray& text) {
    TProgramRead read;
    TReader r;
    // A NUL byte is no text: a binary file is refused where it shows, not
    // by whatever the parser makes of it.
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0) {
        const QByteArray head = text.left(nul);
        const int line = static_cast<int>(head.count('\n')) + 1;
        const int column = static_cast<int>(nul - (head.lastIndexOf('\n') + 1)) + 1;
        r.Add(line, column, QStringLiteral("a binary file (a NUL byte) is no program"));
        read.Problems = r.Problems;
        return read;
    }
    toml::table root;
    try {
        root = toml::parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    } catch (const toml::parse_error& e) {
        r.Add(e.source(), Str(e.description()));
        read.Problems = r.Problems;
        return read;
    }
    TProgram program;
    program.Source = text;
    // Set when the key is present, good or bad, so that the checks after the loop report only keys
    // that are absent.
    bool name = false, beds = false, safe = false, steps = false;
    for (auto&& [k, v] : root) {
        const std::string_view key = k.str();
        if (key == "name") {
            name = true;
            const std::optional<std::string> n = v.value_exact<std::string>();
            // A name that is no string becomes empty here and gets the same message as an overlong
            // one, as does a name of only blanks.
            program.Name = n ? Str(*n).trimmed() : QString();
            if (program.Name.isEmpty() || program.Name.size() > kMaxNameLength)
                r.Add(v.source(), QStringLiteral("name must be a text of 1 to %1 characters")
                                      .arg(kMaxNameLength));
            else if (std::any_of(program.Name.begin(), program.Name.end(),
                                 [](QChar c) { return c.category() == QChar::Other_Control; }))
                r.Add(v.source(), QStringLiteral("name must be one line of text"));
        } else if (key == "beds") {
            beds = true;
            r.Beds(v, program);
        } else if (key == "safe") {
            safe = true;
            if (auto values = r.Values(v, QStringLiteral("safe")))
                program.Safe = *values;
        } else if (key == "on_flow_alarm") {
            program.OnFlowAlarm =
                r.Policy(v, QStringLiteral("on_flow_alarm")).value_or(TProgramPolicy::Hold);
        } else if (key == "on_com_alarm") {
            program.OnComAlarm =
                r.Policy(v, QStringLiteral("on_com_alarm")).value_or(TProgramPolicy::Safe);
        } else if (key == "step") {
            steps = true;
            const toml::array* a = v.as_array();
            if (!a) {
                r.Add(v.source(), QStringLiteral("steps are tables, each under [[step]]"));
                continue;
            }
            for (const toml::node& s : *a)
                r.Step(s, program);
        } else {
            // Refused rather than skipped: a misspelt on_flow_alarm would otherwise pass unnoticed
            // and leave the default in force.
            r.Add(k.source(), QStringLiteral("unknown key \"%1\": name, beds, safe, on_flow_alarm, "
                                             "on_com_alarm or [[step]]")
                                  .arg(Str(key)));
        }
    }
    if (!name)
        r.Add(1, 1, QStringLiteral("the program has no name (name = \"...\")"));
    if (!beds)
        r.Add(1, 1, QStringLiteral("the program names no beds (beds = [1, 2])"));
    if (!safe)
        r.Add(1, 1,
              QStringLiteral("the program has no safe set points (safe = { dilution = 0, flow = "
                             "0 })"));
    if (!steps)
        r.Add(1, 1, QStringLiteral("the program has no step ([[step]])"));
    // toml++ iterates a table by key and not by place in the file, so the problems are put in
    // reading order here. Those for absent keys sit at 1:1 and come first; equal positions keep
    // the order they were found in.
    std::stable_sort(r.Problems.begin(), r.Problems.end(), [](const auto& a, const auto& b) {
        return std::pair(a.Line, a.Column) < std::pair(b.Line, b.Column);
    });
    read.Problems = r.Problems;
    if (read.Problems.empty())
        read.Program = std::move(program);
    return read;
}

// Opens the path once and checks type and size on that open descriptor, so the file that is judged
// is the file that is read, even if the name is pointed elsewhere meanwhile. Failures before
// parsing are reported at 1:1, having no place in the text, and each return after a successful
// open closes the descriptor first.
TProgramRead ReadProgramFile(const QString& path) {
    TProgramRead read;
    auto refuse = [&](const QString& reason) {
        read.Problems.push_back({1, 1, reason});
        return read;
    };
    const QByteArray name = path.toLocal8Bit();
    // Not through a link, and no waiting on a pipe or device named as a
    // program.
    const int fd =
        ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return refuse(QStringLiteral("is a symbolic link; name the file itself"));
        return refuse(QStringLiteral("cannot be opened: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    struct stat st {};
    // O_NONBLOCK lets the open of a pipe return at once; this is where pipes, directories and
    // devices are turned away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("is not a regular file"));
    }
    // The size alone refuses a file far too big: it is never read.
    if (st.st_size > kMaxProgramBytes) {
        ::close(fd);
        return refuse(QStringLiteral("a file of %1 bytes is no program (at most %2 bytes)")
                          .arg(st.st_size)
                          .arg(kMaxProgramBytes));
    }
    QByteArray text;
    // One byte more than the limit: filling it proves the file is too large, without reading the
    // rest.
    text.resize(static_cast<qsizetype>(kMaxProgramBytes) + 1);
    qsizetype got = 0;
    // read may deliver fewer bytes than asked, so it is repeated until 0 marks the end or the
    // buffer is full; EINTR from a signal is no failure and tries again.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, static_cast<size_t>(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may set errno itself.
            const int error = errno;
            ::close(fd);
            return refuse(QStringLiteral("cannot be read: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(error))));
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    // A file that grew since its size was seen is still refused.
    if (got > kMaxProgramBytes)
        return refuse(
            QStringLiteral("a file of more than %1 bytes is no program").arg(kMaxProgramBytes));
    // Cuts off the part of the buffer that was not filled, which would otherwise be parsed as
    // program text.
    text.truncate(got);
    read = ParseProgram(text);
    if (read.Program)
        read.Program->Path = path;
    return read;
}

// Finds what a well-formed program asks that this rig cannot give: beds not in use and set points
// beyond an MFC's capacity. The result is empty when nothing is found; an unknown capacity is no
// problem here.
std::vector<TProgramProblem> CheckProgram(const TProgram& program, const TProgramRig& rig) {
    std::vector<TProgramProblem> problems;
    for (size_t i = 0; i < program.Beds.size(); ++i) {
        const int bed = program.Beds[i];
        // InUse counts from 0 and beds from 1, so a bed number below 1 or past the array must not
        // get this far; TReader::Beds sees to that.
        if (!rig.InUse[bed - 1]) {
            const auto [line, column] =
                i < program.BedPositions.size() ? program.BedPositions[i] : std::pair(1, 1);
            problems.push_back({line, column, QStringLiteral("bed %1 is not in use").arg(bed)});
        }
    }
    auto within = [&](const TProgramValues& values) {
        for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
            const std::optional<double>& v = values.Of(part);
            if (!v)
                continue;
            const TProgramValues::TAt at =
                part == TMfcPart::Dilution ? values.DilutionAt : values.FlowAt;
            for (const int bed : program.Beds) {
                const std::optional<double> capacity = CapacityOf(rig, bed, part);
                // A value equal to the capacity passes. With beds 1 and 2 both at capacity 1, flow
                // = 1.5 gives two problems at the same position, one for each bed.
                if (capacity && *v > *capacity)
                    problems.push_back(
                        {std::max(at.Line, 1), std::max(at.Column, 1),
                         QStringLiteral("%1 %2 is beyond the capacity %3 of the %4 "
                                        "MFC of bed %5")
                             .arg(PartName(part), QString::number(*v, 'g', 10),
                                  QString::number(*capacity, 'g', 10), PartName(part))
                             .arg(bed)});
            }
        }
    };
    // The safe values are held to the same limits as the steps; a ramp is checked by the values it
    // ends at.
    within(program.Safe);
    for (const TProgramStep& step : program.Steps)
        within(step.Values);
    std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
        return std::pair(a.Line, a.Column) < std::pair(b.Line, b.Column);
    });
    return problems;
}

// Plays the program through on paper, carrying three things from step to step: the time so far,
// whether it is exact, and the set points last given. Each step gives a line with its span,
// followed by a line per bed with register values when the step has set points.
QStringList ProgramTimeline(const TProgram& program, const TProgramRig& rig) {
    QStringList lines;
    QStringList beds;
    for (const int b : program.Beds)
        beds << QString::number(b);
    lines << QStringLiteral("Program \"%1\" on beds %2; on a flow alarm %3, on a com alarm %4; "
                            "safe %5")
                 .arg(program.Name, beds.join(QStringLiteral(", ")),
                      QLatin1String(PolicyName(program.OnFlowAlarm)),
                      QLatin1String(PolicyName(program.OnComAlarm)), ValuesText(program.Safe));
    // The set points each part had at the start of a step, where the
    // program set them: a ramp's register values go from there.
    std::optional<double> now[2];
    qint64 start = 0;
    bool exact = true; // false after a step of no fixed length
    // After a wait or a prompt the sum is only the shortest possible time, so it is printed as a
    // lower bound from then on.
    auto at = [&](qint64 ms) {
        return exact ? Clock(ms) : QStringLiteral("at least %1").arg(Clock(ms));
    };
    // Has to run before now is updated for the step, since a ramp's start is the value from before
    // it.
    auto registers = [&](const TProgramValues& values, bool ramp) {
        for (const int bed : program.Beds) {
            QStringList parts;
            for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
                const std::optional<double>& v = values.Of(part);
                if (!v)
                    continue;
                const std::optional<double> capacity = CapacityOf(rig, bed, part);
                if (!capacity) {
                    parts << QStringLiteral("%1 capacity not known").arg(PartName(part));
                    continue;
                }
                const auto reg = [&](double x) {
                    return QString::number(
                        SetPointRegisterValue(static_cast<float>(*capacity), static_cast<float>(x))
                            .value_or(0));
                };
                const std::optional<double>& from = now[part == TMfcPart::Flow];
                // A ramp that comes before any step has set the part has no known start, so only
                // its end is given as a number.
                if (ramp && from)
                    parts << QStringLiteral("%1 register %2 to %3")
                                 .arg(PartName(part), reg(*from), reg(*v));
                else if (ramp)
                    parts << QStringLiteral("%1 register from the set point then to %2")
                                 .arg(PartName(part), reg(*v));
                else
                    parts << QStringLiteral("%1 register %2").arg(PartName(part), reg(*v));
            }
            lines << QStringLiteral("        bed %1: %2")
                         .arg(bed)
                         .arg(parts.join(QStringLiteral(", ")));
        }
    };
    int n = 0;
    for (const TProgramStep& step : program.Steps) {
        ++n;
        QString span;
        qint64 length = 0;
        bool fixed = true;
        switch (step.Kind) {
        case TProgramStep::TKind::Set:
            length = step.HoldMs;
            break;
        case TProgramStep::TKind::Ramp:
            length = step.OverMs;
            break;
        case TProgramStep::TKind::WaitStable:
            // The wait adds its stable time, the least it can take; a prompt adds nothing.
            length = step.ForMs;
            fixed = false;
            break;
        case TProgramStep::TKind::Prompt:
            fixed = false;
            break;
        }
        // Take a hold of 60s, then a wait for 30s with a 5min timeout: the first prints "0:00:00
        // to 0:01:00", the second "0:01:00 to at least 0:01:30, at most 0:06:00", and a step after
        // them begins with "at least 0:01:30".
        if (fixed) {
            span = QStringLiteral("%1 to %2").arg(at(start), at(start + length));
        } else if (step.Kind == TProgramStep::TKind::WaitStable && step.TimeoutMs > 0) {
            span = QStringLiteral("%1 to %2, at most %3")
                       .arg(at(start), QStringLiteral("at least %1").arg(Clock(start + length)),
                            Clock(start + step.TimeoutMs));
        } else {
            span = QStringLiteral("%1 until %2")
                       .arg(at(start), step.Kind == TProgramStep::TKind::Prompt
                                           ? QStringLiteral("Continue")
                                           : QStringLiteral("stable"));
        }
        QString what = step.Describe();
        // The writes are rounded up to a whole number and are at least 1: over 12s every 5s is
        // (12000 + 4999) / 5000 = 3, and over 0s is still 1.
        if (step.Kind == TProgramStep::TKind::Ramp && step.EveryMs > 0)
            what += QStringLiteral(" (%1 writes)")
                        .arg(std::max<qint64>(1, (step.OverMs + step.EveryMs - 1) / step.EveryMs));
        lines << QStringLiteral("step %1  %2  %3").arg(n).arg(span, what);
        if (!step.Values.Empty())
            registers(step.Values, step.Kind == TProgramStep::TKind::Ramp);
        if (step.Values.Dilution)
            now[0] = step.Values.Dilution;
        if (step.Values.Flow)
            now[1] = step.Values.Flow;
        start += length;
        // Once false it stays false: no later step can make the start exact again.
        exact = exact && fixed;
    }
    lines << QStringLiteral("end   %1").arg(at(start));
    return lines;
}

} // namespace blx
