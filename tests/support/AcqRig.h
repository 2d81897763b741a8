#pragma once
// A main window on a simulated rig for the acquisition tests: a Config.ini
// with the beds in use, their slave addresses and the simulator's port, and
// helpers to read the journal and the logs.

#include "domain/config/Config.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "supervisor/RigSupervisor.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "ui/BlendexUnit.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace blx::test {

struct AcqConfig {
    QList<int> BedsInUse;
    // Slave addresses that differ from the client's Tag (Tag -> address).
    QMap<int, int> Addresses;
    QString Port;
    int MaxErr = 3;
    int ReceiveTimeoutMs = 100;
    int AlarmBand = 50;
    // [Setpoints] lists; empty keeps the defaults (no set points, one
    // channel per bed).
    QStringList DilutionSPs;
    QStringList FlowSPs;
    QStringList Channels;
    // Anything else of the file.
    std::function<void(TConfig&)> Tune;
};

// Writes the file the window loads.
void WriteAcqConfig(const QString& path, const AcqConfig& cfg);

// The simulator journal's requests (one object per request).
QList<QJsonObject> JournalRequests(const QStringList& lines);

// Lines of the memo that contain `part`.
int CountLines(const QStringList& lines, const QString& part);

// One test function's rig: a private environment, the simulator, message
// boxes answered with the first button (their texts kept) and, once Open()
// made them, a supervisor and the main window over it, as the program makes
// them. Members are torn down window first, then the supervisor, which
// closes its line while the simulator still holds the other end.
class TAcqRig {
public:
    TAcqRig();

    // Starts the simulator with `simArgs`, writes Config.ini for `cfg` (on
    // the simulator's port unless cfg.Port names another) and shows a new
    // main window, which starts its message link.
    bool Open(const QStringList& simArgs, AcqConfig cfg);

    QList<QJsonObject> Requests() const { return JournalRequests(Sim.Journal()); }

    // In the order of making; torn down in reverse.
    TestEnv Env;
    QStringList Messages;
    ScopedMessageBoxHandler Boxes;
    TMfcsim Sim;
    std::unique_ptr<TRigSupervisor> Rig;
    std::unique_ptr<TfrmBlendex> Window;
};

} // namespace blx::test
