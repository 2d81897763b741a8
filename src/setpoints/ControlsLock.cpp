// Locking the operator's controls while the partner program drives the rig.

#include "app/BlendexUnit.h"

#include "platform/widgets/PosEdit.h"

#include <QFrame>

namespace blx {

void TfrmBlendex::SetControlsEnabled(bool Value) {
    Panel1->setEnabled(Value);
    for (TPosEdit* field : {edtDilutorInput, edtBedFlushD, edtBedFlushF, edtAlarmBand, edtTransitionTime})
        field->setEnabled(Value);
}

} // namespace blx
