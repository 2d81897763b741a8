#pragma once
// The "Health" page: the line statistics of the 24 MFCs as the model keeps
// them, one row per MFC, sortable, with the cells that stand out where the
// MFC's requests went unanswered or came back with a bad CRC while the page
// was watched, and whether each MFC is still in the cycle (a communication
// alarm takes it out; that stays in view after the counters are reset).
// Refreshed at most once a second, and only while shown.

#include <QAbstractTableModel>
#include <QWidget>

#include <array>

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;

namespace blx {

class TRigModel;

class THealthTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        hcBed,
        hcPart,
        hcAddress,
        hcOk,
        hcNoReply,
        hcBadCrc,
        hcException,
        hcOther,
        hcRetries,
        hcLastMs,
        hcMeanMs,
        hcLastError,
        hcInCycle,
        hcCount
    };
    // The value a column sorts by.
    static constexpr int SortRole = Qt::UserRole;
    // How long a cell whose count grew stands out, seconds.
    static constexpr int kStandOutSeconds = 10;

    explicit THealthTable(TRigModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Takes the counters from the model. While the page is watched, a
    // no-reply or bad-CRC count that grew since the last look stands out from
    // `nowMs` on; the first look after the page was hidden only takes the
    // counts, as growth while nobody watched is no news of the moment.
    void Refresh(qint64 nowMs, bool watched = true);
    // Whether a cell stands out now.
    bool StandsOut(int row, int column) const;

private:
    struct TMark {
        quint64 Count = 0;
        qint64 GrewMs = 0;
    };
    TRigModel& FModel;
    qint64 FNowMs = 0;
    // Per row: no reply, bad CRC.
    std::array<std::array<TMark, 2>, 24> FMarks{};
};

class THealthPage : public QWidget {
    Q_OBJECT
public:
    explicit THealthPage(TRigModel& model, QWidget* parent = nullptr);

    QTableView* Table = nullptr;
    QPushButton* ResetButton = nullptr;
    QLabel* NoteLabel = nullptr;
    // Shown while the store of run records is paused, with its text.
    QLabel* RecordingLabel = nullptr;
    QLabel* MqttLabel = nullptr;
    THealthTable* Model() const { return FTable; }
    QSortFilterProxyModel* Proxy() const { return FProxy; }

    // "Reset counters": asks first, then sets every MFC's counters to zero.
    void ResetCountersClick();
    // "Recording paused: <reason>", or an empty text to hide it.
    void ShowRecordingPaused(const QString& text);
    // The broker's connection ("MQTT: connected"); hidden when empty.
    void ShowMqttState(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TRigModel& FModel;
    THealthTable* FTable = nullptr;
    QSortFilterProxyModel* FProxy = nullptr;
    QTimer* FTimer = nullptr;
};

} // namespace blx
