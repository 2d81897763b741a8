// Locking the operator's controls while the partner program drives the rig.

#include "app/BlendexUnit.h"

#include <QFrame>

namespace blx {

void TfrmBlendex::SetControlsEnabled(bool Value) {
    Panel1->setEnabled(Value);
    // The five entry fields are switched here too once they exist as widgets.
}

} // namespace blx
