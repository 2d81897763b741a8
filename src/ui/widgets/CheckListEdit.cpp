/*
 * The check states of the model's items are the only record of what is ticked; the box's label is
 * built from them by Text() at each paint, and the combo box's own current item plays no part in
 * it. Clicks and keys in the drop-down are caught by an event filter and end in SetChecked, as
 * calls from code may. SetChecked and SetText ask for a repaint themselves, because the label is
 * not stored anywhere.
 */
#include "ui/widgets/CheckListEdit.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStylePainter>

namespace blx {

TCheckListEdit::TCheckListEdit(QWidget* parent)
    : QComboBox(parent), FModel(new QStandardItemModel(this)) {
    setModel(FModel);
    // Mouse events go to the view's viewport and key events to the view itself, so the filter has
    // to sit on both.
    view()->viewport()->installEventFilter(this);
    view()->installEventFilter(this);
}

void TCheckListEdit::AddItem(const QString& caption) {
    auto* item = new QStandardItem(caption);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    item->setCheckState(Qt::Unchecked);
    FModel->appendRow(item);
}

void TCheckListEdit::ClearItems() {
    FModel->clear();
}

int TCheckListEdit::ItemCount() const {
    return FModel->rowCount();
}

QString TCheckListEdit::ItemText(int index) const {
    const QStandardItem* item = FModel->item(index);
    return item ? item->text() : QString();
}

bool TCheckListEdit::IsChecked(int index) const {
    const QStandardItem* item = FModel->item(index);
    return item && item->checkState() == Qt::Checked;
}

// An index without an item is ignored.
void TCheckListEdit::SetChecked(int index, bool checked) {
    if (QStandardItem* item = FModel->item(index)) {
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        update();
    }
}

QString TCheckListEdit::Text() const {
    QStringList parts;
    for (int i = 0; i < FModel->rowCount(); ++i)
        if (FModel->item(i)->checkState() == Qt::Checked)
            parts << FModel->item(i)->text();
    return parts.join(QLatin1Char(','));
}

void TCheckListEdit::SetText(const QString& list) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    QStringList names = list.split(separators, Qt::SkipEmptyParts);
    // Quotes go after the split, so they don't protect a blank or comma inside them: "A", B gives
    // the names A and B. Names without an item are dropped, and the match is case-sensitive.
    for (QString& n : names)
        n.remove(QLatin1Char('"'));
    for (int i = 0; i < FModel->rowCount(); ++i)
        FModel->item(i)->setCheckState(names.contains(FModel->item(i)->text()) ? Qt::Checked
                                                                               : Qt::Unchecked);
    update();
}

void TCheckListEdit::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // The style would otherwise draw the text and icon of the current item.
    opt.currentText = Text();
    opt.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void TCheckListEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // The base class would let Up and Down change the current item, which means nothing here, so
    // they open the list instead.
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_F4:
    case Qt::Key_Space:
        showPopup();
        return;
    default:
        QComboBox::keyPressEvent(event);
    }
}

bool TCheckListEdit::eventFilter(QObject* watched, QEvent* event) {
    // Ticking an item must not close the drop-down or change the text of
    // the combo box's "current item".
    if (watched == view()->viewport() &&
        (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonPress ||
         event->type() == QEvent::MouseButtonDblClick)) {
        auto* me = static_cast<QMouseEvent*>(event);
        const QModelIndex index = view()->indexAt(me->position().toPoint());
        // Only the release toggles, so press and release make one change; a double click brings
        // two releases and leaves the item as it was. Events off the items pass on.
        if (event->type() == QEvent::MouseButtonRelease && index.isValid())
            SetChecked(index.row(), !IsChecked(index.row()));
        return index.isValid();
    }
    if (watched == view() && event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Space) {
            const QModelIndex index = view()->currentIndex();
            if (index.isValid())
                SetChecked(index.row(), !IsChecked(index.row()));
            return true;
        }
        // Closed here and swallowed, so that the combo box doesn't also take the highlighted row
        // as its choice.
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter ||
            ke->key() == Qt::Key_Escape) {
            hidePopup();
            return true;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

} // namespace blx
