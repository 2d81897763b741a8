#pragma once
// Set-point programs running on the rig: several at once on beds no two
// share. The supervisor's timer calls Tick; each running program's step
// clock moves by the time of day between ticks, and stands still while the
// program is held. Every write goes the way of a partner's flow command
// (TSetPointWriter::WriteProgramSetPoint); every change of state and every
// write is an event of the run records.

#include "domain/programs/Program.h"
#include "domain/records/RecordTypes.h"
#include "domain/setpoints/SetPointWriter.h"

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace blx {

class IClock;
class ILogSink;
class TRecorder;
class TRigModel;

enum class TProgramState { Loaded, Running, Held, Finished, Aborted };

const char* ProgramStateName(TProgramState state);

class TProgramRunner {
public:
    TProgramRunner(TRigModel& model, TSetPointWriter& writer, const IClock& clock, ILogSink& log);
    ~TProgramRunner();

    // One program as it stands.
    struct TRun {
        int Id = 0;
        // Names the program in the run records across restarts: the time
        // it was loaded and its id then.
        QString Key;
        TProgram Program;
        TProgramState State = TProgramState::Loaded;
        int Step = 0; // index into Program.Steps
        qint64 StepElapsedMs = 0;
        qint64 LastMs = 0; // the time of day the step clock was last moved to
        QString HeldReason;
        bool Prompting = false; // a prompt waits for Continue
        // Ramp: the values it started from, per bed and part; the next
        // period whose write is due.
        std::vector<std::array<std::optional<double>, 2>> RampFrom;
        qint64 NextRampWrite = 1;
        bool RampEndWritten = false;
        // A set step's writes made, per bed and part (a step resumed after
        // a stop makes only those missing).
        std::vector<std::array<bool, 2>> Written;
        // Skipped into while held: the step begins at Resume.
        bool PendingBegin = false;
        // Wait for stable flows: since when (step time) they are within.
        std::optional<qint64> StableSinceMs;
        // Alarms already seen on the program's beds: a policy acts on a new one.
        bool FlowAlarmSeen = false;
        bool ComAlarmSeen = false;
        // Taken up after a stop: the last writes recorded for each MFC
        // (oldest first, grouped by MFC), which may have been on their way to
        // the line when the program stopped (a write is recorded before it is
        // sent). Resume makes again those after the last one the MFC
        // reports, and no other.
        struct TInFlight {
            TMfcId Id;
            double Value = 0;
            quint16 Register = 0;
            QString Tag; // "period=N", "period=end" or empty
        };
        std::vector<TInFlight> InFlight;
    };

    // Takes a program that was read and checked; refused (with why) when
    // one of its beds is in a program not yet ended. Returns its id, or 0.
    int Load(const TProgram& program, QString* why = nullptr);
    void Start(int id);
    void Hold(int id, const QString& reason);
    void Resume(int id);
    // The prompt of the step has been done: the next step begins.
    void Continue(int id);
    void Skip(int id);
    // The safe set points written, the program ended.
    void Abort(int id);

    // After a stop of the program (or the computer): the programs the run
    // records show running or held, rebuilt from their events (oldest
    // first) up to deathMs, the last moment the records tell of. Each is
    // read again from its file (`read`), which must be the very text that
    // ran. Every program found is held; the ids of those that were running
    // are returned, for Resume (or Abort). *problems: programs that could
    // not be taken up, and why.
    std::vector<int> Recover(const std::vector<TRunEvent>& events, qint64 deathMs,
                             const std::function<TProgramRead(const QString& path)>& read,
                             QStringList* problems = nullptr);

    // The MFCs whose set-point register a program taken up wants to know
    // before it resumes (TMfcState::SetPointRegister).
    std::vector<TMfcId> SetPointsToAsk() const;

    // Moves every running program on to the time of day now.
    void Tick();
    // A partner's flow command was carried out for the bed: the program
    // that drives it is held, with a line in the message log.
    void PartnerCommanded(int bed, const QString& command);

    const std::vector<std::unique_ptr<TRun>>& Runs() const { return FRuns; }
    const TRun* Find(int id) const;
    // The program, not ended, that drives the bed; null when none.
    const TRun* OfBed(int bed) const;
    // Time left in the step (its fixed length less what has passed); none
    // for a step of no fixed length.
    static std::optional<qint64> StepTimeLeftMs(const TRun& run);

    TRecorder* Recorder = nullptr;
    // Told whenever a program changes (for a view).
    std::function<void()> OnChanged;
    // Told when the first program starts running and when the last one
    // stops (held, ended): Tick is needed only in between.
    std::function<void(bool running)> OnRunningChanged;
    bool AnyRunning() const;
    // Whether the MFC's cell shows an alarm that the program running on its
    // bed has not yet acted on: a policy then applies at once, not at the
    // next tick.
    bool NewAlarm(const TMfcId& id) const;

private:
    TRun* Get(int id);
    void Note(const TRun& run, const QString& what);
    // Safe set points are marked so: the step's own ones are made again at
    // Resume.
    void Write(TRun& run, const TProgramValues& values, bool safe);
    // Queues one write; Flush makes those queued, recorded first.
    void WriteValue(TRun& run, int bed, TMfcPart part, double value, const QString& tag = {});
    void Flush();
    // carryMs: how far the step's time is already in (the previous step's
    // end fell between two ticks), so steps keep to their schedule.
    void BeginStep(TRun& run, qint64 carryMs = 0);
    void NextStep(TRun& run, qint64 carryMs = 0);
    void Advance(TRun& run);
    void ApplyPolicy(TRun& run, TProgramPolicy policy, const QString& reason);
    // acted: false notes the alarms standing now without applying a policy.
    void WatchAlarms(TRun& run, bool acted);
    void Changed();

    TRigModel& FModel;
    TSetPointWriter& FWriter;
    const IClock& FClock;
    ILogSink& FLog;
    std::vector<std::unique_ptr<TRun>> FRuns;
    int FNextId = 1;
    std::vector<TSetPointWriter::TProgramWrite> FPending;
    bool FWasRunning = false;
};

} // namespace blx
