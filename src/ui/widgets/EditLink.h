#pragma once
// An edit link supplies the grid with an editor of its own for cells whose
// editor type is edCustom. The grid asks the link for a new editor each time
// editing starts and frees it when editing ends.

#include "ui/widgets/CheckListEdit.h"

#include <QPointer>
#include <QString>

class QWidget;

namespace blx {

class TEditLink {
public:
    virtual ~TEditLink() = default;

    // A new editor, child of parent. The grid owns and frees it.
    virtual QWidget* CreateEditor(QWidget* parent) = 0;
    // Shows the cell's text in the editor.
    virtual void SetEditorValue(QWidget* editor, const QString& text) = 0;
    // The text the editor produced.
    virtual QString GetEditorValue(QWidget* editor) const = 0;
    // Whether a key goes to the grid (ends editing and moves) rather than to
    // the editor.
    virtual bool KeyGoesToGrid(int key) const;

    // The editor of the editing now in progress, or null.
    QWidget* Editor() const { return FEditor; }

protected:
    QPointer<QWidget> FEditor;
};

// Edits a cell through a drop-down check list; the cell's text is the
// checked captions joined by ",". The items are filled in by the grid's
// OnGetEditorProp each time editing starts (the editor is new each time).
// Up and Down go to the editor; Left, Right, Home, End, Page Up and Page
// Down to the grid.
class TCheckEditLink : public TEditLink {
public:
    QWidget* CreateEditor(QWidget* parent) override;
    void SetEditorValue(QWidget* editor, const QString& text) override;
    QString GetEditorValue(QWidget* editor) const override;
    bool KeyGoesToGrid(int key) const override;

    // The check list of the editing in progress, or null.
    TCheckListEdit* GetEditor() const;
};

} // namespace blx
