#pragma once
// A drop-down list of check boxes. Its text is the captions of the checked
// items in list order, joined by ",". The drop-down stays open while items
// are ticked; Enter, Escape or a click outside closes it.

#include <QComboBox>

class QStandardItemModel;

namespace blx {

class TCheckListEdit : public QComboBox {
    Q_OBJECT
public:
    explicit TCheckListEdit(QWidget* parent = nullptr);

    void AddItem(const QString& caption);
    void ClearItems();
    int ItemCount() const;
    QString ItemText(int index) const;
    bool IsChecked(int index) const;
    void SetChecked(int index, bool checked);

    // Checked captions joined by ",".
    QString Text() const;
    // Checks exactly the items whose captions the list names (items split at
    // commas and blanks; quotes around an item are ignored).
    void SetText(const QString& list);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStandardItemModel* FModel;
};

} // namespace blx
