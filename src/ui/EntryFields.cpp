// The five rig-wide entry fields above the bed grid: views of the model's
// entry fields, and what happens when the operator leaves each of them.

#include "ui/BlendexUnit.h"

#include "domain/acquisition/Alarms.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "ui/widgets/PosEdit.h"

#include <QHBoxLayout>
#include <QLabel>

namespace blx {

TPosEdit* TfrmBlendex::EntryFieldEdit(TEntryField field) const {
    switch (field) {
    case TEntryField::DilutorInput:
        return edtDilutorInput;
    case TEntryField::BedFlushD:
        return edtBedFlushD;
    case TEntryField::BedFlushF:
        return edtBedFlushF;
    case TEntryField::AlarmBand:
        return edtAlarmBand;
    case TEntryField::TransitionTime:
        return edtTransitionTime;
    }
    return nullptr;
}

void TfrmBlendex::CreateEntryFields(QWidget* parent, QHBoxLayout* row) {
    // Five labelled fields share one row above the grid: a condensed face
    // keeps the labels whole at the window's fixed width.
    QFont labelFont = parent->font();
    labelFont.setStretch(QFont::SemiCondensed);
    for (const TEntryFieldSpec& s : EntryFieldSpecs()) {
        auto* label = new QLabel(QString::fromUtf8(s.Label), parent);
        label->setFont(labelFont);
        auto* edit = new TPosEdit(parent);
        edit->setObjectName(QString::fromLatin1(s.Name));
        edit->setAccessibleName(label->text());
        label->setBuddy(edit);
        edit->SetBoundLower(s.Lower);
        edit->SetBoundUpper(FModel->EntryFieldUpper(s.Field));
        edit->SetBoundsEnabled(true);
        edit->SetValue(FModel->EntryFieldValue(s.Field));
        edit->Tag = s.Tag;
        edit->setFixedWidth(38);
        row->addWidget(label);
        row->addWidget(edit);
        row->addSpacing(4);
        switch (s.Field) {
        case TEntryField::DilutorInput:
            edtDilutorInput = edit;
            break;
        case TEntryField::BedFlushD:
            edtBedFlushD = edit;
            break;
        case TEntryField::BedFlushF:
            edtBedFlushF = edit;
            break;
        case TEntryField::AlarmBand:
            edtAlarmBand = edit;
            break;
        case TEntryField::TransitionTime:
            edtTransitionTime = edit;
            break;
        }
        // What the operator types is the model's value at once (Apply Set
        // Points and the partner's commands take the fields as they stand).
        const TEntryField field = s.Field;
        connect(edit, &QLineEdit::textChanged, this,
                [this, edit, field] { FModel->SetEntryField(field, edit->Value()); });
    }
    row->addStretch(1);
    connect(FModel, &TRigModel::entryFieldChanged, this, [this](TEntryField field) {
        TPosEdit* edit = EntryFieldEdit(field);
        if (edit->Value() != FModel->EntryFieldValue(field))
            edit->SetValue(FModel->EntryFieldValue(field));
    });
    connect(FModel, &TRigModel::entryFieldUpperChanged, this, [this](TEntryField field) {
        EntryFieldEdit(field)->SetBoundUpper(FModel->EntryFieldUpper(field));
    });
    edtAlarmBand->OnExit = [this](TPosEdit*) { edtAlarmBandExit(); };
    edtTransitionTime->OnExit = [this](TPosEdit*) { edtTransitionTimeExit(); };
    edtBedFlushD->OnExit = [this](TPosEdit* sender) { edtBedFlushDExit(sender); };
    edtBedFlushF->OnExit = [this](TPosEdit* sender) { edtBedFlushDExit(sender); };
}

void TfrmBlendex::edtAlarmBandExit() {
    FModel->UpdateAlarmBands();
}

void TfrmBlendex::edtTransitionTimeExit() {
    FSupervisor->Alarms().SetTransitionInterval(
        FModel->EntryFieldValue(TEntryField::TransitionTime));
}

void TfrmBlendex::edtBedFlushDExit(TPosEdit* Sender) {
    // The two flush fields share this handler and are told apart by Tag.
    const TEntryField field = Sender->Tag == 3 ? TEntryField::BedFlushD : TEntryField::BedFlushF;
    if (FModel->FlushValueAcceptable(field))
        return;
    Sender->setFocus();
    MessageDlg(InvalidValueMessage(), TMsgDlgType::mtError, this);
}

} // namespace blx
