#pragma once
// The main window with every part it wires together, for tests that reach
// through the window to the rig and its subsystems.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/acquisition/Alarms.h"
#include "domain/acquisition/ConnectionEvents.h"
#include "domain/acquisition/ReplyDecoder.h"
#include "domain/config/Config.h"
#include "domain/link/PartnerLink.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "ui/BedGridView.h"
#include "ui/BlendexUnit.h"
#include "ui/widgets/AdvStringGrid.h"
