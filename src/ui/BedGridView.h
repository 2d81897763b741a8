#pragma once
// The bed grid on the Main page as a view of the rig model: its layout, the
// grid's callbacks (formats, editors, colours, validation), and the cells
// written from the model. Readings change the model many times a second;
// the cells follow at most once a frame, and at once when anyone reads them.

#include "domain/rig/RigModel.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <functional>

namespace blx {

class TCheckEditLink;
class TEditLink;
class TImageList;

class TBedGridView : public QObject {
    Q_OBJECT
public:
    static constexpr int kChannelCount = 64;
    // How often changed cells are written and painted at most: ten times a
    // second. Each MFC's reading changes about twice a second at 9600 baud;
    // painting the grid 30 times a second cost more than the rest of the
    // program's work together.
    static constexpr int kFrameMs = 100;

    TBedGridView(TRigModel& model, TAdvStringGrid& grid, TImageList& images,
                 QObject* parent = nullptr);
    ~TBedGridView() override;

    TAdvStringGrid& Grid() { return FGrid; }
    TCheckEditLink* el1 = nullptr;
    // The name of the set-point program that holds the bed; empty when
    // none. Its set-point cells take no hand edits and say who holds them.
    std::function<QString(int bed)> HeldBy;

    // Writes every changed cell now.
    void Sync();

    // --- the grid's callbacks ---
    void sgMfcBedsGetFloatFormat(int ACol, int ARow, bool& IsFloat, QString& FloatFormat);
    void sgMfcBedsGetEditorType(int ACol, int ARow, TEditorType& AEditor);
    void sgMfcBedsGetEditorProp(int ACol, int ARow, TEditLink* AEditLink);
    void sgMfcBedsCanEditCell(int ARow, int ACol, bool& CanEdit);
    void sgMfcBedsCanClickCell(int ARow, int ACol, bool& Allow);
    void sgMfcBedsSelectCell(int ACol, int ARow, bool& CanSelect);
    void sgMfcBedsGetCellColor(int ARow, int ACol, TGridDrawState AState, QBrush& ABrush,
                               QFont& AFont);
    void sgMfcBedsCellValidate(int ACol, int ARow, QString& Value, bool& Valid);
    // An edit taken into a cell goes to the model.
    void sgMfcBedsCellEdited(int ACol, int ARow, const QString& Value);

private:
    void Setup();
    // `recolour`: the bed's use changed, so its whole row takes another
    // colour; otherwise only cells whose text changed are painted again.
    void MarkRow(int bed, bool recolour = false);
    void MarkMeasured(const TMfcId& id);
    void MarkHeaders();
    void SyncRow(int bed);
    void SyncMeasuredCell(const TMfcId& id);
    void SyncHeaders();
    void AddMeasurementBar(int ACol, int ARow, int max);
    void Schedule();

    TRigModel& FModel;
    TAdvStringGrid& FGrid;
    TImageList& FImages;
    QTimer FFrame;
    std::array<bool, kBedCount> FRowDirty{};
    std::array<bool, kBedCount> FRowRecolour{};
    std::array<bool, kMfcCount> FCellDirty{};
    bool FHeadersDirty = false;
    bool FAnyDirty = false;
    bool FSyncing = false;
};

} // namespace blx
