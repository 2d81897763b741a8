#pragma once
// The message boxes of the dialog layer as modal widget dialogs.

#include "platform/core/Dialogs.h"

namespace blx {

// Shows the request in a modal message box with an OK button; returns 1.
int WidgetMessageBox(const TMessageBoxRequest& request);

} // namespace blx
