/*
 * Default key routing for edit links, and the link that edits a cell through a check list. Text
 * passes in and out through the editor given as argument, while FEditor remembers the latest one
 * created.
 */
#include "ui/widgets/EditLink.h"

namespace blx {

bool TEditLink::KeyGoesToGrid(int) const {
    return false;
}

QWidget* TCheckEditLink::CreateEditor(QWidget* parent) {
    auto* edit = new TCheckListEdit(parent);
    // A guarded pointer: it turns null by itself once the grid frees the editor.
    FEditor = edit;
    return edit;
}

void TCheckEditLink::SetEditorValue(QWidget* editor, const QString& text) {
    if (auto* edit = qobject_cast<TCheckListEdit*>(editor))
        edit->SetText(text);
}

QString TCheckEditLink::GetEditorValue(QWidget* editor) const {
    auto* edit = qobject_cast<TCheckListEdit*>(editor);
    return edit ? edit->Text() : QString();
}

bool TCheckEditLink::KeyGoesToGrid(int key) const {
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

TCheckListEdit* TCheckEditLink::GetEditor() const {
    return qobject_cast<TCheckListEdit*>(FEditor.data());
}

} // namespace blx
