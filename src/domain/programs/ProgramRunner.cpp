/*
 * Runs set-point programs, each a small state machine that goes from loaded to running, back and
 * forth between running and held, and ends finished or aborted. Tick adds the time gone by to the
 * running ones, looks for new alarms, then lets Advance end a step and BeginStep start the next.
 * Set points are queued by WriteValue and go to the writer as one batch in Flush. The lines
 * written by Note and the source text of the writes are also what Recover parses to rebuild a run
 * after a crash, so wording and patterns must change together.
 */
#include "domain/programs/ProgramRunner.h"

#include "domain/Ports.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "platform/core/Clock.h"
#include "platform/core/SysUtils.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>

namespace blx {

namespace {

// Loaded and held programs do not count as ended: they still own their beds, so OfBed finds them
// and Load refuses another program for those beds.
bool Ended(TProgramState s) {
    return s == TProgramState::Finished || s == TProgramState::Aborted;
}

} // namespace

const char* ProgramStateName(TProgramState state) {
    switch (state) {
    case TProgramState::Loaded:
        return "loaded";
    case TProgramState::Running:
        return "running";
    case TProgramState::Held:
        return "held";
    case TProgramState::Finished:
        return "finished";
    case TProgramState::Aborted:
        return "aborted";
    }
    // Reached only for a value outside the enum; there is no default case, so a compiler can warn
    // when a new state has no name here.
    return "";
}

TProgramRunner::TProgramRunner(TRigModel& model, TSetPointWriter& writer, const IClock& clock,
                               ILogSink& log)
    : FModel(model), FWriter(writer), FClock(clock), FLog(log) {}

TProgramRunner::~TProgramRunner() = default;

TProgramRunner::TRun* TProgramRunner::Get(int id) {
    for (auto& r : FRuns)
        if (r->Id == id)
            return r.get();
    return nullptr;
}

const TProgramRunner::TRun* TProgramRunner::Find(int id) const {
    for (const auto& r : FRuns)
        if (r->Id == id)
            return r.get();
    return nullptr;
}

// Ended programs stay in the list but are passed over, which frees their beds. As Load and Recover
// both ask here first, a bed has at most one program that has not ended.
const TProgramRunner::TRun* TProgramRunner::OfBed(int bed) const {
    for (const auto& r : FRuns)
        if (!Ended(r->State) && r->Program.Drives(bed))
            return r.get();
    return nullptr;
}

// Time left by the step clock as it stood at the last update: a hold of 30000 ms with 12000 ms
// elapsed gives 18000. Waits and prompts have no fixed length and give nothing, and neither does a
// program past its last step.
std::optional<qint64> TProgramRunner::StepTimeLeftMs(const TRun& run) {
    if (run.Step >= static_cast<int>(run.Program.Steps.size()))
        return std::nullopt;
    const TProgramStep& step = run.Program.Steps[run.Step];
    if (step.Kind == TProgramStep::TKind::Set)
        return std::max<qint64>(0, step.HoldMs - run.StepElapsedMs);
    if (step.Kind == TProgramStep::TKind::Ramp)
        return std::max<qint64>(0, step.OverMs - run.StepElapsedMs);
    return std::nullopt;
}

// To be called after a change of state. OnRunningChanged fires only when the answer of AnyRunning
// flips, while OnChanged fires each time. FWasRunning is set before the callback, so a call that
// comes back here from the callback does not report the same flip twice.
void TProgramRunner::Changed() {
    const bool running = AnyRunning();
    if (running != FWasRunning) {
        FWasRunning = running;
        if (OnRunningChanged)
            OnRunningChanged(running);
    }
    if (OnChanged)
        OnChanged();
}

bool TProgramRunner::AnyRunning() const {
    for (const auto& r : FRuns)
        if (r->State == TProgramState::Running)
            return true;
    return false;
}

// Tells whether this MFC shows an alarm that its running program has not taken note of yet: the
// model as it is now is compared with the flags left by the last WatchAlarms. The first running
// program that drives the bed decides, as no other can drive it.
bool TProgramRunner::NewAlarm(const TMfcId& id) const {
    for (const auto& r : FRuns) {
        if (r->State != TProgramState::Running || !r->Program.Drives(id.Bed()))
            continue;
        const TMfcState& m = FModel.Mfc(id);
        return (m.InAlarm && !r->FlowAlarmSeen) ||
               (m.Mark == TCellMark::AlarmMark && !r->ComAlarmSeen);
    }
    return false;
}

// Writes the same event to the run records, when there is a recorder, and to the log. The record's
// form, key, then quoted name, then the event text, is cut apart again by Recover at fixed
// offsets.
void TProgramRunner::Note(const TRun& run, const QString& what) {
    const QString detail =
        QStringLiteral("key=%1 program=\"%2\" %3").arg(run.Key, run.Program.Name, what);
    if (Recorder)
        Recorder->Note(TEventKind::Program, detail);
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) +
                  QStringLiteral("Program \"%1\": %2").arg(run.Program.Name, what));
}

// Returns the new id, or 0 with the reason in *why when a bed is taken. All beds are checked
// before anything is created, so a refusal leaves no trace. A loaded program writes nothing to the
// MFCs until Start.
int TProgramRunner::Load(const TProgram& program, QString* why) {
    for (const int bed : program.Beds) {
        if (const TRun* other = OfBed(bed)) {
            if (why)
                *why = QStringLiteral("bed %1 is driven by program \"%2\"")
                           .arg(bed)
                           .arg(other->Program.Name);
            return 0;
        }
    }
    auto run = std::make_unique<TRun>();
    run->Id = FNextId++;
    // The key names this run in the records. The time in front keeps it apart from runs of an
    // earlier session, where the ids may be the same.
    run->Key = QStringLiteral("%1.%2").arg(FClock.Now().toMSecsSinceEpoch()).arg(run->Id);
    run->Program = program;
    // The reference stays good after the move below: the vector holds pointers, so the run itself
    // does not move when the vector grows.
    TRun& r = *run;
    FRuns.push_back(std::move(run));
    QStringList beds;
    for (const int b : program.Beds)
        beds << QString::number(b);
    // The path last: it may hold spaces.
    Note(r,
         QStringLiteral("loaded steps=%1 beds=%2 sha256=%3 path=%4")
             .arg(program.Steps.size())
             .arg(beds.join(QLatin1Char(',')),
                  QString::fromLatin1(
                      QCryptographicHash::hash(program.Source, QCryptographicHash::Sha256).toHex()),
                  program.Path));
    Changed();
    return r.Id;
}

void TProgramRunner::Start(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Loaded)
        return;
    run->State = TProgramState::Running;
    run->Step = 0;
    // A policy acts on an alarm that begins while the program runs; one
    // standing at the start is the operator's to judge.
    WatchAlarms(*run, false);
    Note(*run, QStringLiteral("started"));
    BeginStep(*run);
    Changed();
}

// Stops a running program; in another state nothing happens. The time since the last tick is added
// first, so no part of the step is lost: with 12000 ms counted and the last tick 400 ms ago, the
// step stands at 12400.
void TProgramRunner::Hold(int id, const QString& reason) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Running)
        return;
    // The step clock stops where it is now.
    const qint64 now = FClock.Now().toMSecsSinceEpoch();
    run->StepElapsedMs += std::max<qint64>(0, now - run->LastMs);
    run->LastMs = now;
    run->State = TProgramState::Held;
    run->HeldReason = reason;
    Note(*run, QStringLiteral("held step=%1 reason=%2").arg(run->Step + 1).arg(reason));
    Changed();
}

// Takes a held program up again: first the writes left over from a crash, then the alarm flags and
// the clock, then the step itself, either begun afresh or gone on with.
void TProgramRunner::Resume(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Held)
        return;
    run->State = TProgramState::Running;
    run->HeldReason.clear();
    // Writes that were on their way when the program stopped: those after
    // the last one its MFC shows are made now, in their order; none is made
    // when the MFC shows the last, or could not be asked.
    for (size_t i = 0; i < run->InFlight.size();) {
        size_t end = i;
        while (end < run->InFlight.size() && run->InFlight[end].Id == run->InFlight[i].Id)
            ++end;
        const TMfcId id = run->InFlight[i].Id;
        const std::optional<quint16>& reported = FModel.Mfc(id).SetPointRegister;
        // Starting at the end means nothing is written again, which stays so when the MFC gave no
        // register.
        size_t from = end;
        if (reported && *reported != run->InFlight[end - 1].Register) {
            // After the last write it shows; only the last when it shows none.
            from = end - 1;
            // Goes backwards from the write before the last, as the last was compared already. The
            // latest match wins when the same register was written twice.
            for (size_t k = end - 1; k-- > i;)
                if (run->InFlight[k].Register == *reported) {
                    from = k + 1;
                    break;
                }
            FLog.AddWMLog(TimeStampPrefix(FClock.Now()) +
                          QStringLiteral("Program \"%1\": the %2 shows %3, not the %4 last "
                                         "written: %5 written again.")
                              .arg(run->Program.Name, id.Describe())
                              .arg(*reported)
                              .arg(run->InFlight[end - 1].Register)
                              .arg(end - from));
        }
        for (size_t k = from; k < end; ++k)
            WriteValue(*run, id.Bed(), id.Part(), run->InFlight[k].Value, run->InFlight[k].Tag);
        i = end;
    }
    // Cleared so that a second hold and Resume cannot repeat them, and so that SetPointsToAsk no
    // longer names these MFCs.
    run->InFlight.clear();
    Flush();
    // Tick does not watch a held program, so alarms may have begun meanwhile. They are marked as
    // seen here; otherwise the next tick would take them for new and apply the policy right after
    // the operator resumed.
    WatchAlarms(*run, false);
    // Leaves the time spent held out of the step clock: the next tick counts from here.
    run->LastMs = FClock.Now().toMSecsSinceEpoch();
    // A flow that was unstable while held counts from now.
    run->StableSinceMs.reset();
    Note(*run, QStringLiteral("resumed step=%1").arg(run->Step + 1));
    // The step was reached by a Skip while held, so it has not been begun: its clock, ramp start
    // and writes are all set up now.
    if (run->PendingBegin) {
        run->PendingBegin = false;
        BeginStep(*run);
    } else if (run->Step < static_cast<int>(run->Program.Steps.size()) &&
               run->Program.Steps[run->Step].Kind == TProgramStep::TKind::Set) {
        // A set step taken up after a stop makes the writes it had not made.
        const TProgramStep& step = run->Program.Steps[run->Step];
        // Written tells which values still stand. After safe set points its flags are false, so
        // the step's own values are sent again; values that were not replaced are not sent twice.
        for (size_t i = 0; i < run->Program.Beds.size(); ++i)
            for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow})
                if (const std::optional<double>& v = step.Values.Of(part);
                    v && !run->Written[i][part == TMfcPart::Flow])
                    WriteValue(*run, run->Program.Beds[i], part, *v);
        Flush();
    }
    Changed();
}

// Answers a prompt. A held program does not react even if its step is a prompt: it must be resumed
// first, and Prompting is kept for that.
void TProgramRunner::Continue(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Running || !run->Prompting)
        return;
    run->Prompting = false;
    NextStep(*run);
    Changed();
}

// Ends the current step early. A running program begins the next one at once; a held one only
// moves its position and stays held. Loaded and ended programs are left alone.
void TProgramRunner::Skip(int id) {
    TRun* run = Get(id);
    if (!run || (run->State != TProgramState::Running && run->State != TProgramState::Held))
        return;
    Note(*run, QStringLiteral("skipped step=%1").arg(run->Step + 1));
    if (run->State == TProgramState::Held) {
        // The next step begins held: only the operator's Resume moves it.
        run->Step += 1;
        run->StepElapsedMs = 0;
        run->Prompting = false;
        // Makes Resume call BeginStep rather than go on with a step that never started. Recover
        // derives the same flag from a skip recorded while held.
        run->PendingBegin = true;
        if (run->Step >= static_cast<int>(run->Program.Steps.size())) {
            run->State = TProgramState::Finished;
            Note(*run, QStringLiteral("finished"));
        }
    } else {
        run->Prompting = false;
        NextStep(*run);
    }
    Changed();
}

// Ends a program that has not ended yet, even one only loaded, and writes its safe set points. The
// abort is recorded before those writes, so records that break off in between still tell Recover
// not to take the program up.
void TProgramRunner::Abort(int id) {
    TRun* run = Get(id);
    if (!run || Ended(run->State))
        return;
    run->State = TProgramState::Aborted;
    run->Prompting = false;
    Note(*run, QStringLiteral("aborted step=%1").arg(run->Step + 1));
    Write(*run, run->Program.Safe, true);
    Changed();
}

// Holds the program when the partner has commanded a bed it drives, so that the two do not both
// steer that bed. Loaded and held programs are not touched.
void TProgramRunner::PartnerCommanded(int bed, const QString& command) {
    for (auto& r : FRuns) {
        if (!r->Program.Drives(bed) || r->State != TProgramState::Running)
            continue;
        const QString reason =
            QStringLiteral("partner command %1 for bed %2").arg(command).arg(bed);
        FLog.AddWMLog(TimeStampPrefix(FClock.Now()) +
                          QStringLiteral("Program \"%1\" held: the partner's command %2 for bed "
                                         "%3 was applied.")
                              .arg(r->Program.Name, command)
                              .arg(bed),
                      ILogSink::Red);
        Hold(r->Id, reason);
    }
}

// Queues one set point without sending it; Flush must follow. The source text carries key, name,
// step and an optional tag, "safe" or "period=...", which Recover reads back from the records.
void TProgramRunner::WriteValue(TRun& run, int bed, TMfcPart part, double value,
                                const QString& tag) {
    QString source = QStringLiteral("key=%1 program=\"%2\" step=%3")
                         .arg(run.Key, run.Program.Name)
                         .arg(run.Step + 1);
    if (!tag.isEmpty())
        source += QLatin1Char(' ') + tag;
    FPending.push_back({TMfcId(bed, part), static_cast<float>(value), source});
    // Safe set points are not the step's: Resume makes the step's again.
    const auto it = std::find(run.Program.Beds.begin(), run.Program.Beds.end(), bed);
    // Written is sized by BeginStep, so a program aborted before its start has no rows yet and
    // must not be indexed. In a row, index 0 is dilution and 1 is flow.
    if (it != run.Program.Beds.end() && run.Written.size() == run.Program.Beds.size())
        run.Written[it - run.Program.Beds.begin()][part == TMfcPart::Flow] =
            tag != QLatin1String("safe");
}

void TProgramRunner::Flush() {
    if (FPending.empty())
        return;
    std::vector<TSetPointWriter::TProgramWrite> writes;
    // The queue is emptied before the writer is called, so a write queued during that call goes to
    // a new batch and nothing is sent twice.
    writes.swap(FPending);
    FWriter.WriteProgramSetPoints(writes);
}

// Queues the values for the program's beds, dilution before flow, and sends them as one batch. A
// part without a value gets no write and keeps its set point.
void TProgramRunner::Write(TRun& run, const TProgramValues& values, bool safe) {
    for (const int bed : run.Program.Beds)
        for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow})
            if (const std::optional<double>& v = values.Of(part))
                WriteValue(run, bed, part, *v, safe ? QStringLiteral("safe") : QString());
    Flush();
}

// Resets the state that belongs to a step and starts the one at run.Step, or finishes the program
// when there is none left. carryMs is time the step before ran over and counts as already spent
// here. It ends in Advance, which may itself begin the next step.
void TProgramRunner::BeginStep(TRun& run, qint64 carryMs) {
    run.StepElapsedMs = carryMs;
    // The carried time lies before this moment, so the clock restarts now; otherwise the next tick
    // would count it again.
    run.LastMs = FClock.Now().toMSecsSinceEpoch();
    run.StableSinceMs.reset();
    run.Prompting = false;
    // Periods count from 1: at time 0 the line is still at the starting value, which needs no
    // write.
    run.NextRampWrite = 1;
    run.RampEndWritten = false;
    run.Written.assign(run.Program.Beds.size(), {false, false});
    if (run.Step >= static_cast<int>(run.Program.Steps.size())) {
        run.State = TProgramState::Finished;
        Note(run, QStringLiteral("finished"));
        return;
    }
    const TProgramStep& step = run.Program.Steps[run.Step];
    QString from;
    if (step.Kind == TProgramStep::TKind::Ramp) {
        // From the set points the cells show now, kept in the records for a
        // ramp taken up after a stop: "from=1f:0.5,2f:0.5".
        QStringList values;
        run.RampFrom.assign(run.Program.Beds.size(), {});
        for (size_t i = 0; i < run.Program.Beds.size(); ++i)
            for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
                // An MFC whose cell shows no value has no start of its own; Advance then uses the
                // ramp's target from the first period on.
                const std::optional<double> v =
                    FModel.SetPointCellValue(TMfcId(run.Program.Beds[i], part));
                run.RampFrom[i][part == TMfcPart::Flow] = v;
                if (v)
                    values << QStringLiteral("%1%2:%3")
                                  .arg(run.Program.Beds[i])
                                  .arg(part == TMfcPart::Flow ? QLatin1Char('f') : QLatin1Char('d'))
                                  .arg(TRecorder::Number(*v));
            }
        from = QStringLiteral(" from=") + values.join(QLatin1Char(','));
    }
    // Must be recorded before the step's writes: on this line Recover forgets the writes it has
    // collected, so writes recorded earlier would be lost to it.
    Note(run, QStringLiteral("step=%1 begun%2: %3").arg(run.Step + 1).arg(from, step.Describe()));
    switch (step.Kind) {
    case TProgramStep::TKind::Set:
        Write(run, step.Values, false);
        break;
    case TProgramStep::TKind::Ramp:
        break;
    case TProgramStep::TKind::WaitStable:
        break;
    case TProgramStep::TKind::Prompt:
        run.Prompting = true;
        FLog.AddWMLog(
            TimeStampPrefix(FClock.Now()) +
            QStringLiteral("Program \"%1\" waits: %2").arg(run.Program.Name, step.Prompt));
        break;
    }
    // A step of no length is done at once (a set without hold, a ramp
    // over 0s).
    Advance(run);
}

// Moves on by one step. Passing the last step is normal: BeginStep sees it and finishes the
// program.
void TProgramRunner::NextStep(TRun& run, qint64 carryMs) {
    run.Step += 1;
    BeginStep(run, carryMs);
}

// Carries out a policy for an alarm or a timeout. Continue only leaves a note; Safe writes the
// safe set points and then holds; Hold only holds. After Safe or Hold a program that was running
// is held, which callers test before going on.
void TProgramRunner::ApplyPolicy(TRun& run, TProgramPolicy policy, const QString& reason) {
    if (policy == TProgramPolicy::Continue) {
        Note(run, QStringLiteral("continues step=%1 after %2").arg(run.Step + 1).arg(reason));
        return;
    }
    if (policy == TProgramPolicy::Safe)
        Write(run, run.Program.Safe, true);
    Hold(run.Id,
         policy == TProgramPolicy::Safe ? reason + QStringLiteral(", safe set points") : reason);
}

// Looks for alarms across the program's MFCs and remembers whether there were any. Only the change
// from none to some counts as new, so a second MFC going into alarm while the first still stands
// does not trigger the policy again; once all have cleared, the next one does. With acted false
// the flags are updated and nothing else happens.
void TProgramRunner::WatchAlarms(TRun& run, bool acted) {
    bool flow = false, com = false;
    QString flowWhere, comWhere;
    for (const int bed : run.Program.Beds)
        for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
            const TMfcState& m = FModel.Mfc(TMfcId(bed, part));
            if (m.InAlarm && !flow) {
                flow = true;
                flowWhere = TMfcId(bed, part).Describe();
            }
            if (m.Mark == TCellMark::AlarmMark && !com) {
                com = true;
                comWhere = TMfcId(bed, part).Describe();
            }
        }
    const bool newFlow = flow && !run.FlowAlarmSeen;
    const bool newCom = com && !run.ComAlarmSeen;
    // Stored before the policy is applied, so an alarm that goes on is not acted upon again at the
    // next tick, even under Continue.
    run.FlowAlarmSeen = flow;
    run.ComAlarmSeen = com;
    if (!acted)
        return;
    // When both kinds begin in the same tick only the com alarm's policy is applied; the flow
    // alarm is already marked as seen.
    if (newCom)
        ApplyPolicy(run, run.Program.OnComAlarm,
                    QStringLiteral("com alarm on the %1").arg(comWhere));
    else if (newFlow)
        ApplyPolicy(run, run.Program.OnFlowAlarm,
                    QStringLiteral("flow alarm on the %1").arg(flowWhere));
}

// Does what is due at the step's present time and, when the step is over, moves on. Steps are
// chained through NextStep and BeginStep, which call back here: after a late tick at 65 s, two
// holds of 30 s both end and a third step starts with 5 s spent.
void TProgramRunner::Advance(TRun& run) {
    // Steps that end are followed at once by the next, within one tick.
    for (int guard = 0; guard < 1000 && run.State == TProgramState::Running; ++guard) {
        if (run.Step >= static_cast<int>(run.Program.Steps.size()))
            return;
        const TProgramStep& step = run.Program.Steps[run.Step];
        const qint64 e = run.StepElapsedMs;
        // The time past the end of a step of fixed length goes to the next.
        qint64 carry = 0;
        switch (step.Kind) {
        case TProgramStep::TKind::Set:
            if (e < step.HoldMs)
                return;
            // A hold of 30000 ms seen at 30400 gives the next step 400 ms, so late ticks do not
            // add up over a long program.
            carry = e - step.HoldMs;
            break;
        case TProgramStep::TKind::Ramp: {
            // One write per bed and MFC for each period that has come: the
            // value of the line at this moment (periods missed by a late
            // tick are not made up, so no value goes twice).
            const bool end = e >= step.OverMs;
            // True only for a ramp whose last write was found in the records by Recover; the step
            // ends without writing it again.
            if (end && run.RampEndWritten)
                break;
            // For a ramp of 10 s with a write each 2 s, the writes fall due at 2, 4, 6 and 8 s,
            // and the end at 10 s.
            if (!end && e < run.NextRampWrite * step.EveryMs)
                return;
            // Keeps the divisions by the period from dividing by zero.
            const qint64 every = std::max<qint64>(1, step.EveryMs);
            const QString period = QStringLiteral("period=") +
                                   (end ? QStringLiteral("end") : QString::number(e / every));
            const double f = end || step.OverMs <= 0
                                 ? 1.0
                                 : static_cast<double>(e) / static_cast<double>(step.OverMs);
            for (size_t i = 0; i < run.Program.Beds.size(); ++i)
                for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
                    const std::optional<double>& to = step.Values.Of(part);
                    if (!to)
                        continue;
                    // With no known start the line is flat at the target.
                    const double from = run.RampFrom[i][part == TMfcPart::Flow].value_or(*to);
                    const int bed = run.Program.Beds[i];
                    // The end as the file gives it; a point on the way as
                    // the register nearest the line.
                    const double v =
                        end ? *to
                            : NearestRegisterSetPoint(FModel.Mfc(TMfcId(bed, part)).Capacity,
                                                      from + (*to - from) * f);
                    WriteValue(run, bed, part, v, period);
                }
            Flush();
            // The next period after the present one, whatever was missed: at 5100 ms with periods
            // of 2000 ms, period 2 is written at 51% of a 10 s ramp, and the next write is due
            // with period 3 at 6000 ms.
            run.NextRampWrite = e / every + 1;
            if (!end)
                return;
            run.RampEndWritten = true;
            carry = e - step.OverMs;
            break;
        }
        // The parts asked for must be within the band on all beds without a break for ForMs. One
        // reading outside it, a missing set point or a reading that is not a measured one starts
        // the count again.
        case TProgramStep::TKind::WaitStable: {
            bool stable = true;
            for (const int bed : run.Program.Beds)
                for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
                    if ((part == TMfcPart::Dilution && !step.StableDilution) ||
                        (part == TMfcPart::Flow && !step.StableFlow))
                        continue;
                    const TMfcId id(bed, part);
                    const std::optional<double> sp = FModel.SetPointCellValue(id);
                    const TMfcState& m = FModel.Mfc(id);
                    // The band is relative to the set point: 2 percent of 200 allows 196 to 204.
                    // At a set point of 0 the band has no width and only a flow of exactly 0
                    // passes.
                    if (!sp || m.Reading != TReadingShown::Measured ||
                        std::fabs(static_cast<double>(m.Flow) - *sp) >
                            std::fabs(*sp) * step.WithinPercent / 100.0)
                        stable = false;
                }
            if (!stable)
                run.StableSinceMs.reset();
            else if (!run.StableSinceMs)
                run.StableSinceMs = e;
            // Tested before the timeout, so flows that become stable for long enough in the very
            // tick of the timeout count as stable.
            if (run.StableSinceMs && e - *run.StableSinceMs >= step.ForMs)
                break;
            if (step.TimeoutMs > 0 && e >= step.TimeoutMs) {
                const QString reason = QStringLiteral("step %1 timed out").arg(run.Step + 1);
                // Here Continue means going on to the next step. ApplyPolicy would only leave a
                // note and the wait would go on, so this case is handled apart.
                if (step.OnTimeout == TProgramPolicy::Continue) {
                    Note(run, reason);
                    break;
                }
                ApplyPolicy(run, step.OnTimeout, reason);
            }
            return;
        }
        case TProgramStep::TKind::Prompt:
            return;
        }
        NextStep(run, carry);
        return;
    }
}

// Rebuilds the programs that had not ended when the records stop. The events are replayed into one
// TFound per loaded program; then each file is read again and checked, and the run is set up held,
// at its step and time. Returns the ids of those that were running; reasons for refusing go to
// *problems. Nothing is written to an MFC here: that waits for Resume.
std::vector<int> TProgramRunner::Recover(const std::vector<TRunEvent>& events, qint64 deathMs,
                                         const std::function<TProgramRead(const QString&)>& read,
                                         QStringList* problems) {
    // What the records tell of each program, event by event.
    struct TFound {
        QString Key, Name, Path, Hash;
        TProgramState State = TProgramState::Loaded;
        int Step = 0;
        qint64 Elapsed = 0;
        qint64 RunningSince = 0;
        bool PendingBegin = false;
        // Taken up from a run that died while running, not yet resumed: it
        // is still one to resume.
        bool AwaitsResume = false;
        QString HeldReason;
        QString From;
        QString LastPeriod;
        std::vector<std::pair<int, int>> Written; // bed, part
        // The last value written to each MFC, by client index.
        std::map<int, double> LastValue;
        // The last write recorded for each MFC, by client index.
        // (the last few: one batch may hold a ramp's end and the next step's
        // write for the same MFC).
        std::map<int, std::vector<TRun::TInFlight>> LastWrite;
    };
    std::vector<TFound> found;
    // Name and path may hold spaces, so the pattern leans on the fixed words between them and on
    // the path being last.
    static const QRegularExpression loaded(QStringLiteral(
        "^key=(\\S+) program=\"(.*)\" loaded steps=\\d+ beds=\\S+ sha256=([0-9a-f]+) path=(.*)$"));
    static const QRegularExpression begun(QStringLiteral("^step=(\\d+) begun(?: from=(\\S*))?:"));
    static const QRegularExpression stepOf(QStringLiteral("^(?:held|resumed|skipped) step=(\\d+)"));
    static const QRegularExpression recovered(
        QStringLiteral("^recovered step=(\\d+) elapsed=(\\d+) was \\S+( pending)?$"));
    static const QRegularExpression period(QStringLiteral(" period=(\\S+)"));
    static const QRegularExpression value(QStringLiteral(" V=(\\S+)"));
    // Group 1 is the tag given to WriteValue, empty for a plain set. A register that is not a
    // number does not match, which marks a write that was not sent.
    static const QRegularExpression intent(
        QStringLiteral("^step=\\d+(?: (.*))? V=(\\S+) register=(\\d+)$"));
    auto keyOf = [](const QString& detail) {
        return detail.startsWith(QLatin1String("key="))
                   ? detail.mid(4, detail.indexOf(QLatin1Char(' ')) - 4)
                   : QString();
    };
    for (const TRunEvent& e : events) {
        if (e.Kind != TEventKind::Program && e.Kind != TEventKind::ProgramSetPoint)
            continue;
        if (const QRegularExpressionMatch m = loaded.match(e.Detail);
            e.Kind == TEventKind::Program && m.hasMatch()) {
            TFound f;
            f.Key = m.captured(1);
            f.Name = m.captured(2);
            f.Hash = m.captured(3);
            f.Path = m.captured(4);
            found.push_back(f);
            continue;
        }
        const QString key = keyOf(e.Detail);
        auto it =
            std::find_if(found.begin(), found.end(), [&](const TFound& f) { return f.Key == key; });
        // Without its "loaded" line a program has neither path nor hash and cannot be taken up, so
        // its events are dropped.
        if (it == found.end())
            continue;
        TFound& f = *it;
        // The 16 is the length of the fixed text: 4 for key=, 10 for the program= part with its
        // space and opening quote, 2 for the closing quote and space. With key 5.1 and name A the
        // event text begins at 3 + 16 + 1 = 20.
        const QString what = e.Detail.mid(key.size() + 16 + f.Name.size());
        if (e.Kind == TEventKind::ProgramSetPoint) {
            // Mirrors WriteValue: a safe write takes away the mark of the step's own, so Resume
            // sends that again.
            if (what.contains(QLatin1String(" safe V=")))
                f.Written.erase(std::remove(f.Written.begin(), f.Written.end(),
                                            std::make_pair(int(e.Bed), int(e.Part))),
                                f.Written.end());
            else
                f.Written.emplace_back(e.Bed, e.Part);
            if (const QRegularExpressionMatch m = value.match(what);
                m.hasMatch() && BedInRange(e.Bed) && (e.Part == 0 || e.Part == 1))
                f.LastValue[TMfcId(e.Bed, e.Part ? TMfcPart::Flow : TMfcPart::Dilution)
                                .ClientIndex()] = m.captured(1).toDouble();
            if (const QRegularExpressionMatch m = period.match(what); m.hasMatch())
                f.LastPeriod = m.captured(1);
            if (BedInRange(e.Bed) && (e.Part == 0 || e.Part == 1)) {
                const TMfcId id(e.Bed, e.Part ? TMfcPart::Flow : TMfcPart::Dilution);
                const QRegularExpressionMatch m = intent.match(what);
                // Safe set points are followed by the step's own at Resume;
                // a write not sent (register=none) has nothing to repeat.
                std::vector<TRun::TInFlight>& last = f.LastWrite[id.ClientIndex()];
                if (m.hasMatch() && m.captured(1) != QLatin1String("safe")) {
                    last.push_back(TRun::TInFlight{id, m.captured(2).toDouble(),
                                                   static_cast<quint16>(m.captured(3).toUInt()),
                                                   m.captured(1)});
                    // Only the latest four are kept per MFC, oldest dropped first, which keeps
                    // their order for Resume.
                    if (last.size() > 4)
                        last.erase(last.begin());
                } else {
                    last.clear();
                }
            }
            continue;
        }
        if (const QRegularExpressionMatch m = recovered.match(what); m.hasMatch()) {
            // Taken up after an earlier stop: where it stood then is what
            // that start worked out, and it waits (held) for Resume.
            f.State = TProgramState::Held;
            f.Step = m.captured(1).toInt() - 1;
            f.Elapsed = m.captured(2).toLongLong();
            f.PendingBegin = !m.captured(3).isEmpty();
            f.AwaitsResume = what.contains(QLatin1String(" was running"));
        } else if (what == QLatin1String("started")) {
            f.State = TProgramState::Running;
            // Elapsed time is summed over the running stretches. A step begun at 1000, held at
            // 13000, resumed at 60000 and cut off at 65000 has run 12000 + 5000 = 17000 ms.
            f.RunningSince = e.TimeMs;
        } else if (const QRegularExpressionMatch m = begun.match(what); m.hasMatch()) {
            f.Step = m.captured(1).toInt() - 1;
            f.Elapsed = 0;
            f.RunningSince = e.TimeMs;
            f.PendingBegin = false;
            f.From = m.captured(2);
            f.LastPeriod.clear();
            f.Written.clear();
        } else if (what.startsWith(QLatin1String("held "))) {
            if (f.State == TProgramState::Running)
                f.Elapsed += std::max<qint64>(0, e.TimeMs - f.RunningSince);
            f.State = TProgramState::Held;
            const qsizetype r = what.indexOf(QLatin1String(" reason="));
            f.HeldReason = r >= 0 ? what.mid(r + 8) : QString();
        } else if (what.startsWith(QLatin1String("resumed "))) {
            f.State = TProgramState::Running;
            f.AwaitsResume = false;
            f.RunningSince = e.TimeMs;
        } else if (what.startsWith(QLatin1String("skipped ")) && f.State == TProgramState::Held) {
            // The record counts steps from 1 and Step from 0, so the number of the skipped step is
            // already the index of the next: "skipped step=3" leaves Step at 3, the fourth step.
            f.Step = stepOf.match(what).captured(1).toInt();
            f.Elapsed = 0;
            f.PendingBegin = true;
            f.Written.clear();
        } else if (what.startsWith(QLatin1String("aborted")) || what == QLatin1String("finished")) {
            f.State = TProgramState::Finished;
        }
    }

    std::vector<int> running;
    for (TFound& f : found) {
        // Programs only loaded have done nothing yet and are not taken up; ended ones are done.
        if (f.State != TProgramState::Running && f.State != TProgramState::Held)
            continue;
        auto refuse = [&](const QString& why) {
            if (problems)
                *problems << QStringLiteral("Program \"%1\" (%2) not taken up: %3")
                                 .arg(f.Name, f.Path, why);
        };
        const TProgramRead r = read(f.Path);
        if (!r.Program) {
            refuse(r.Problems.empty() ? QStringLiteral("it cannot be read")
                                      : r.Problems.front().Reason);
            continue;
        }
        // Step number, elapsed time and ramp start mean something only for the very text that ran,
        // so a changed file is refused.
        if (QString::fromLatin1(
                QCryptographicHash::hash(r.Program->Source, QCryptographicHash::Sha256).toHex()) !=
            f.Hash) {
            refuse(QStringLiteral("the file has changed since it ran"));
            continue;
        }
        if (f.Step >= static_cast<int>(r.Program->Steps.size()))
            continue;
        bool taken = false;
        // Also catches a program taken up earlier in this same loop, as it is already in the list.
        for (const int bed : r.Program->Beds)
            taken = taken || OfBed(bed);
        if (taken) {
            refuse(QStringLiteral("one of its beds is driven by another program"));
            continue;
        }
        // Adds the last stretch, from the last start or resume up to the moment the run died. Held
        // programs had theirs added at the hold.
        if (f.State == TProgramState::Running)
            f.Elapsed += std::max<qint64>(0, deathMs - f.RunningSince);
        // The cells show again what the program last wrote (the MFCs hold
        // it): a ramp begun later starts from there.
        for (const auto& [index, v] : f.LastValue)
            if (const std::optional<TMfcId> id = TMfcId::FromClientIndex(index))
                FModel.SetSetPointText(*id, FormatFloat(QStringLiteral("%.2f"), v));
        auto run = std::make_unique<TRun>();
        run->Id = FNextId++;
        // The old key is kept, so what is recorded from now on still belongs to the original
        // "loaded" line if there is another crash. Only the id is new.
        run->Key = f.Key;
        run->Program = *r.Program;
        run->State = TProgramState::Held;
        run->Step = f.Step;
        run->PendingBegin = f.PendingBegin;
        const bool wasRunning = f.State == TProgramState::Running || f.AwaitsResume;
        run->HeldReason =
            wasRunning ? QStringLiteral("taken up after a stop of the program") : f.HeldReason;
        run->LastMs = FClock.Now().toMSecsSinceEpoch();
        const TProgramStep& step = run->Program.Steps[f.Step];
        run->Written.assign(run->Program.Beds.size(), {false, false});
        for (const auto& [bed, part] : f.Written) {
            const auto b = std::find(run->Program.Beds.begin(), run->Program.Beds.end(), bed);
            if (b != run->Program.Beds.end() && (part == 0 || part == 1))
                run->Written[b - run->Program.Beds.begin()][part] = true;
        }
        if (step.Kind == TProgramStep::TKind::Ramp) {
            // The ramp goes on from the values it began with, after the
            // last period it wrote: the line where it stands now.
            run->RampFrom.assign(run->Program.Beds.size(), {});
            for (const QString& item : f.From.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                // An item such as 12f:0.5 has its colon at 3: the bed is the text before the
                // letter, 12, and the letter at 2 tells the part. A colon before index 2 leaves no
                // room for both.
                const qsizetype colon = item.indexOf(QLatin1Char(':'));
                if (colon < 2)
                    continue;
                const int bed = item.left(colon - 1).toInt();
                const bool flow = item.at(colon - 1) == QLatin1Char('f');
                const auto b = std::find(run->Program.Beds.begin(), run->Program.Beds.end(), bed);
                if (b != run->Program.Beds.end())
                    run->RampFrom[b - run->Program.Beds.begin()][flow] =
                        item.mid(colon + 1).toDouble();
            }
            if (f.LastPeriod == QLatin1String("end")) {
                run->RampEndWritten = true;
                // Puts the clock at the end or beyond, so that after Resume the step is over at
                // once.
                f.Elapsed = std::max(f.Elapsed, step.OverMs);
            } else if (!f.LastPeriod.isEmpty()) {
                // Period 3 of 2000 ms makes 4 the next one due and puts the clock at 6000 ms at
                // least, so a period already written is not repeated.
                const qint64 p = f.LastPeriod.toLongLong();
                run->NextRampWrite = p + 1;
                f.Elapsed = std::max(f.Elapsed, p * step.EveryMs);
            }
        }
        // The map goes by client index, so writes to the same MFC end up side by side and in their
        // order. Resume and SetPointsToAsk both rely on that.
        for (const auto& [index, writes] : f.LastWrite)
            for (const TRun::TInFlight& w : writes)
                if (run->Program.Drives(w.Id.Bed()))
                    run->InFlight.push_back(w);
        run->Prompting = step.Kind == TProgramStep::TKind::Prompt && !f.PendingBegin;
        run->StepElapsedMs = f.Elapsed;
        TRun& taken_up = *run;
        FRuns.push_back(std::move(run));
        // Read back by the next Recover. "was running" is kept through several crashes in a row
        // until the program is resumed, so it is still offered as one to resume.
        Note(taken_up,
             QStringLiteral("recovered step=%1 elapsed=%2 %3%4")
                 .arg(taken_up.Step + 1)
                 .arg(taken_up.StepElapsedMs)
                 .arg(wasRunning ? QStringLiteral("was running") : QStringLiteral("was held"),
                      taken_up.PendingBegin ? QStringLiteral(" pending") : QString()));
        if (wasRunning)
            running.push_back(taken_up.Id);
    }
    Changed();
    return running;
}

// The MFCs whose actual set point register should be known before Resume, which compares it with
// the writes in flight. Comparing with the last id is enough to avoid doubles within a run, as its
// writes are grouped by MFC.
std::vector<TMfcId> TProgramRunner::SetPointsToAsk() const {
    std::vector<TMfcId> ids;
    for (const auto& r : FRuns)
        if (r->State == TProgramState::Held)
            for (const TRun::TInFlight& w : r->InFlight)
                if (ids.empty() || !(ids.back() == w.Id))
                    ids.push_back(w.Id);
    return ids;
}

// To be called regularly; step ends, ramp writes and alarms are noticed no finer than the calls
// come. Programs that are not running are skipped, so their clocks stand still.
void TProgramRunner::Tick() {
    const qint64 now = FClock.Now().toMSecsSinceEpoch();
    bool any = false;
    for (auto& r : FRuns) {
        TRun& run = *r;
        if (run.State != TProgramState::Running)
            continue;
        any = true;
        // Alarms come before the step, so a program held by one makes no further step write in
        // this tick. Hold has then already counted the time up to now, which is why the rest is
        // skipped.
        WatchAlarms(run, true);
        if (run.State != TProgramState::Running)
            continue;
        // A clock set back never runs a step backwards.
        run.StepElapsedMs += std::max<qint64>(0, now - run.LastMs);
        run.LastMs = now;
        Advance(run);
    }
    if (any)
        Changed();
}

} // namespace blx
