#pragma once
// Set points reaching the MFCs: "Apply Set Points" from the rig's cells, and
// the partner's flow commands for one bed.

#include "domain/rig/MfcId.h"
#include "domain/setpoints/SetPointMath.h"

#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace blx {

class IModbusClient;
class IModbusLine;
class ILogSink;
class TAlarms;
class TConfigStore;
class TRecorder;
class TRigModel;
struct TPartnerCommand;
struct TSampleRecord;

class TSetPointWriter {
public:
    TSetPointWriter(TRigModel& model, IModbusLine& line, TAlarms& alarms, TConfigStore& config,
                    ILogSink& log);

    // Every set point cell into the bed table, each MFC of a bed in use
    // written, then the set points, entry fields and channels saved.
    void ApplySetPoints();
    // Carries out a partner's flow command ("WM_SBFV", "WM_SBFF", "WM_SBFR",
    // "WM_SBFP") for the bed that serves the command's channel.
    void SetBedFlow(const TPartnerCommand& ACommand);
    // The same for a record as the partner sends it; any other tag does
    // nothing.
    void SetBedFlow(const TSampleRecord& ARecord);
    // Sets one bed's flow to a value given from outside (a broker's flow
    // command), with a partner's command's checks and hold-off, and
    // recorded as a partner's command with `origin` in its detail. Returns
    // why it was not carried out; empty when the write went out.
    QString SetBedFlowTo(int bed, double flow, const QString& origin);
    // What became of a set-point write.
    enum class TSetPointWrite {
        Sent,
        CannotBeMade,    // no open connection, or no value: nothing is reported
        BroadcastAddress // the client has slave address 0: withheld, logged
    };
    // Writes register 33 := trunc(32000 / capacity x set point), bounded to
    // 0..65535. Never to slave address 0, which every MFC takes as its own.
    TSetPointWrite WriteSetPoint(IModbusClient* client, float capacity, float setPoint);

    // A set-point program's value for one MFC of a bed in use, on the path
    // of a partner's flow command: the flow-alarm hold-off begun, the
    // register bounded, the cell showing it once written, and recorded
    // with its source ("program=NAME step=N").
    TSetPointWrite WriteProgramSetPoint(const TMfcId& id, float value, const QString& source);
    struct TProgramWrite {
        TMfcId Id;
        float Value = 0.0f;
        QString Source;
    };
    // Several of them at once, each recorded before any goes out: the
    // records are on disk (within kProgramSyncMs) before a write can reach
    // the line, so a program taken up after a kill knows every write that
    // may have been made and makes none of them again.
    void WriteProgramSetPoints(const std::vector<TProgramWrite>& writes);
    // How long the writes wait for the records at most: a store that is
    // slow (or paused) delays a program's writes by no more.
    static constexpr int kProgramSyncMs = 500;
    // Told of every partner's flow command carried out, with its bed: a
    // program running on that bed gives way to it.
    std::function<void(int bed, const QString& command)> OnPartnerCommand;

    // Where applied set points and the partner's commands are recorded;
    // none by default.
    TRecorder* Recorder = nullptr;

private:
    // Records a change of the MFC's set point in force from `before` (none:
    // not known) to `now`; a write of the value in force is none.
    void NoteChange(const TMfcId& id, std::optional<float> before, float now);
    // The value in force before a partner's or program's write: the last
    // one this writer gave, or else what the cell shows.
    std::optional<float> InForce(const TMfcId& id) const;

    TRigModel& FModel;
    IModbusLine& FLine;
    TAlarms& FAlarms;
    TConfigStore& FConfig;
    ILogSink& FLog;
    // What became of the last program write.
    TSetPointWrite FLastProgramWrite = TSetPointWrite::CannotBeMade;
    // The set point in force per MFC as this writer last made it.
    std::array<std::optional<float>, kMfcCount> FInForce{};
};

} // namespace blx
