#include "domain/programs/ProgramRunner.h"

#include "domain/Ports.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "platform/core/Clock.h"
#include "platform/core/SysUtils.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace blx {

namespace {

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

const TProgramRunner::TRun* TProgramRunner::OfBed(int bed) const {
    for (const auto& r : FRuns)
        if (!Ended(r->State) && r->Program.Drives(bed))
            return r.get();
    return nullptr;
}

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

void TProgramRunner::Changed() {
    if (OnChanged)
        OnChanged();
}

void TProgramRunner::Note(const TRun& run, const QString& what) {
    const QString detail = QStringLiteral("program=\"%1\" %2").arg(run.Program.Name, what);
    if (Recorder)
        Recorder->Note(TEventKind::Program, detail);
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) +
                  QStringLiteral("Program \"%1\": %2").arg(run.Program.Name, what));
}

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
    run->Program = program;
    TRun& r = *run;
    FRuns.push_back(std::move(run));
    QStringList beds;
    for (const int b : program.Beds)
        beds << QString::number(b);
    Note(r, QStringLiteral("loaded steps=%1 beds=%2")
                .arg(program.Steps.size())
                .arg(beds.join(QLatin1Char(','))));
    Changed();
    return r.Id;
}

void TProgramRunner::Start(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Loaded)
        return;
    run->State = TProgramState::Running;
    run->Step = 0;
    Note(*run, QStringLiteral("started"));
    BeginStep(*run);
    Changed();
}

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

void TProgramRunner::Resume(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Held)
        return;
    run->State = TProgramState::Running;
    run->HeldReason.clear();
    run->LastMs = FClock.Now().toMSecsSinceEpoch();
    // A flow that was unstable while held counts from now.
    run->StableSinceMs.reset();
    Note(*run, QStringLiteral("resumed step=%1").arg(run->Step + 1));
    Changed();
}

void TProgramRunner::Continue(int id) {
    TRun* run = Get(id);
    if (!run || run->State != TProgramState::Running || !run->Prompting)
        return;
    run->Prompting = false;
    NextStep(*run);
    Changed();
}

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

void TProgramRunner::Abort(int id) {
    TRun* run = Get(id);
    if (!run || Ended(run->State))
        return;
    run->State = TProgramState::Aborted;
    run->Prompting = false;
    Note(*run, QStringLiteral("aborted step=%1").arg(run->Step + 1));
    Write(*run, run->Program.Safe);
    Changed();
}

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

void TProgramRunner::WriteValue(TRun& run, int bed, TMfcPart part, double value) {
    FWriter.WriteProgramSetPoint(
        TMfcId(bed, part), static_cast<float>(value),
        QStringLiteral("program=\"%1\" step=%2").arg(run.Program.Name).arg(run.Step + 1));
}

void TProgramRunner::Write(TRun& run, const TProgramValues& values) {
    for (const int bed : run.Program.Beds)
        for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow})
            if (const std::optional<double>& v = values.Of(part))
                WriteValue(run, bed, part, *v);
}

void TProgramRunner::BeginStep(TRun& run) {
    run.StepElapsedMs = 0;
    run.LastMs = FClock.Now().toMSecsSinceEpoch();
    run.StableSinceMs.reset();
    run.Prompting = false;
    run.NextRampWrite = 1;
    if (run.Step >= static_cast<int>(run.Program.Steps.size())) {
        run.State = TProgramState::Finished;
        Note(run, QStringLiteral("finished"));
        return;
    }
    const TProgramStep& step = run.Program.Steps[run.Step];
    Note(run, QStringLiteral("step=%1 begun: %2").arg(run.Step + 1).arg(step.Describe()));
    switch (step.Kind) {
    case TProgramStep::TKind::Set:
        Write(run, step.Values);
        break;
    case TProgramStep::TKind::Ramp:
        // From the set points the cells show now.
        run.RampFrom.assign(run.Program.Beds.size(), {});
        for (size_t i = 0; i < run.Program.Beds.size(); ++i)
            for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow})
                run.RampFrom[i][part == TMfcPart::Flow] =
                    FModel.SetPointCellValue(TMfcId(run.Program.Beds[i], part));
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

void TProgramRunner::NextStep(TRun& run) {
    run.Step += 1;
    BeginStep(run);
}

void TProgramRunner::ApplyPolicy(TRun& run, TProgramPolicy policy, const QString& reason) {
    if (policy == TProgramPolicy::Continue) {
        Note(run, QStringLiteral("continues step=%1 after %2").arg(run.Step + 1).arg(reason));
        return;
    }
    if (policy == TProgramPolicy::Safe)
        Write(run, run.Program.Safe);
    Hold(run.Id,
         policy == TProgramPolicy::Safe ? reason + QStringLiteral(", safe set points") : reason);
}

void TProgramRunner::WatchAlarms(TRun& run) {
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
    run.FlowAlarmSeen = flow;
    run.ComAlarmSeen = com;
    if (newCom)
        ApplyPolicy(run, run.Program.OnComAlarm,
                    QStringLiteral("com alarm on the %1").arg(comWhere));
    else if (newFlow)
        ApplyPolicy(run, run.Program.OnFlowAlarm,
                    QStringLiteral("flow alarm on the %1").arg(flowWhere));
}

void TProgramRunner::Advance(TRun& run) {
    // Steps that end are followed at once by the next, within one tick.
    for (int guard = 0; guard < 1000 && run.State == TProgramState::Running; ++guard) {
        if (run.Step >= static_cast<int>(run.Program.Steps.size()))
            return;
        const TProgramStep& step = run.Program.Steps[run.Step];
        const qint64 e = run.StepElapsedMs;
        switch (step.Kind) {
        case TProgramStep::TKind::Set:
            if (e < step.HoldMs)
                return;
            break;
        case TProgramStep::TKind::Ramp: {
            // One write per bed and MFC for each period that has come: the
            // value of the line at this moment (periods missed by a late
            // tick are not made up, so no value goes twice).
            const bool end = e >= step.OverMs;
            if (!end && e < run.NextRampWrite * step.EveryMs)
                return;
            const double f = end || step.OverMs <= 0
                                 ? 1.0
                                 : static_cast<double>(e) / static_cast<double>(step.OverMs);
            for (size_t i = 0; i < run.Program.Beds.size(); ++i)
                for (const TMfcPart part : {TMfcPart::Dilution, TMfcPart::Flow}) {
                    const std::optional<double>& to = step.Values.Of(part);
                    if (!to)
                        continue;
                    const double from = run.RampFrom[i][part == TMfcPart::Flow].value_or(*to);
                    WriteValue(run, run.Program.Beds[i], part, from + (*to - from) * f);
                }
            run.NextRampWrite = e / std::max<qint64>(1, step.EveryMs) + 1;
            if (!end)
                return;
            break;
        }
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
                    if (!sp || m.Reading != TReadingShown::Measured ||
                        std::fabs(static_cast<double>(m.Flow) - *sp) >
                            std::fabs(*sp) * step.WithinPercent / 100.0)
                        stable = false;
                }
            if (!stable)
                run.StableSinceMs.reset();
            else if (!run.StableSinceMs)
                run.StableSinceMs = e;
            if (run.StableSinceMs && e - *run.StableSinceMs >= step.ForMs)
                break;
            if (step.TimeoutMs > 0 && e >= step.TimeoutMs) {
                const QString reason = QStringLiteral("step %1 timed out").arg(run.Step + 1);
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
        NextStep(run);
        return;
    }
}

void TProgramRunner::Tick() {
    const qint64 now = FClock.Now().toMSecsSinceEpoch();
    bool any = false;
    for (auto& r : FRuns) {
        TRun& run = *r;
        if (run.State != TProgramState::Running)
            continue;
        any = true;
        WatchAlarms(run);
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
