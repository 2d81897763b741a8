#pragma once
// The demonstration rig of scripts/demo: what the simulator plays and the
// Config.ini that Blendex loads for it.

#include <QString>
#include <QStringList>

namespace blx::demo {

// Writes Config.ini for the rig on the given port, through the program's
// own configuration writer. The file begins with a comment that tells
// scripts/demo the file is its own.
bool WriteRigConfig(const QString& path, const QString& port);

// The simulator's options for the rig (capacities, units, set points, the
// faults), one argument per item.
QStringList RigSimulatorArguments();

// The comment line that begins a Config.ini the demo wrote.
inline const char* kRigConfigMark = "; written by scripts/demo for its simulated rig";

} // namespace blx::demo
