// The five rig-wide entry fields above the bed grid and what happens when
// the operator leaves each of them.

#include "app/BlendexUnit.h"

#include "beds/SharedGlobals.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Timer.h"
#include "platform/widgets/PosEdit.h"

#include <QHBoxLayout>
#include <QLabel>

namespace blx {

void TfrmBlendex::CreateEntryFields(QWidget* parent, QHBoxLayout* row) {
    struct Spec {
        TPosEdit** field;
        const char* name;
        const char* label;
        int lower, upper, value, tag;
    };
    const Spec fields[] = {
        {&edtDilutorInput, "edtDilutorInput", "Dilutor Input (ml min\u00B9) :", 1, 500, 120, 0},
        {&edtBedFlushD, "edtBedFlushD", "Bed Dilution Flush (ml min\u00B9) :", 1, 600, 500, 3},
        {&edtBedFlushF, "edtBedFlushF", "Bed Flow Flush (ml min\u00B9) :", 1, 1000, 500, 6},
        {&edtAlarmBand, "edtAlarmBand", "Alarm Band (ml min\u00B9) :", 1, 500, 50, 0},
        {&edtTransitionTime, "edtTransitionTime", "Transition Period (sec) :", 1, 60, 10, 0},
    };
    // Five labelled fields share one row above the grid: a condensed face
    // keeps the labels whole at the window's fixed width.
    QFont labelFont = parent->font();
    labelFont.setStretch(QFont::SemiCondensed);
    for (const Spec& s : fields) {
        auto* label = new QLabel(QString::fromUtf8(s.label), parent);
        label->setFont(labelFont);
        auto* edit = new TPosEdit(parent);
        edit->setObjectName(QString::fromLatin1(s.name));
        edit->setAccessibleName(label->text());
        label->setBuddy(edit);
        edit->SetBoundLower(s.lower);
        edit->SetBoundUpper(s.upper);
        edit->SetBoundsEnabled(true);
        edit->SetValue(s.value);
        edit->Tag = s.tag;
        edit->setFixedWidth(38);
        row->addWidget(label);
        row->addWidget(edit);
        row->addSpacing(4);
        *s.field = edit;
    }
    row->addStretch(1);
    edtAlarmBand->OnExit = [this](TPosEdit*) { edtAlarmBandExit(); };
    edtTransitionTime->OnExit = [this](TPosEdit*) { edtTransitionTimeExit(); };
    edtBedFlushD->OnExit = [this](TPosEdit* sender) { edtBedFlushDExit(sender); };
    edtBedFlushF->OnExit = [this](TPosEdit* sender) { edtBedFlushDExit(sender); };
}

void TfrmBlendex::UpdateAlarmBands() {
    const float band = static_cast<float>(edtAlarmBand->Value());
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        Beds[b].Dilution.AlarmBand = band;
        Beds[b].Flow.AlarmBand = static_cast<float>(band / 1000.0);
    }
}

void TfrmBlendex::edtAlarmBandExit() { UpdateAlarmBands(); }

void TfrmBlendex::SetTransitionInterval(qint64 seconds) {
    // An interval that does not fit the timer is refused like a bad file value.
    const qint64 ms = seconds * 1000;
    if (seconds < 0 || ms > INT32_MAX)
        throw ERangeError();
    MbusRequestTimer->SetInterval(static_cast<int>(ms));
}

void TfrmBlendex::edtTransitionTimeExit() { SetTransitionInterval(edtTransitionTime->Value()); }

bool TfrmBlendex::FlushValueAcceptable(const TPosEdit* field) const {
    const qint64 v = field->Value();
    if (field->Tag == 3)
        return v >= 0 && v <= TruncCapacity(Beds[1].Dilution.Capacity) && v <= edtBedFlushF->Value();
    if (field->Tag == 6)
        return v >= 0 && v <= TruncCapacity(Beds[1].Flow.Capacity) * 1000 && v >= edtBedFlushD->Value();
    return true;
}

void TfrmBlendex::edtBedFlushDExit(TPosEdit* Sender) {
    if (FlushValueAcceptable(Sender))
        return;
    Sender->setFocus();
    MessageDlg(InvalidValueMessage(), TMsgDlgType::mtError, this);
}

} // namespace blx
