/*
 * Paints small pictures in code and hands them out by index. Each drawing function takes a
 * transparent 24 x 24 pixmap from Blank, paints antialiased shapes on it in fixed pixel
 * coordinates and returns it. CreateToolBarImages adds the results to a list, and the order of
 * those calls is what gives each picture its index.
 */
#include "ui/widgets/ImageList.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace blx {

TImageList::TImageList(int width, int height) : FWidth(width), FHeight(height) {}

// The range check comes first because at() must not be given an index outside the vector. Icon()
// goes through here too, so a wrong index gives it an icon made from a null pixmap.
QPixmap TImageList::Image(int index) const {
    if (index < 0 || index >= FImages.size())
        return QPixmap();
    return FImages.at(index);
}

static QPixmap Blank() {
    // A new pixmap has undefined contents, so it must be filled before anything is painted on it.
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    return pm;
}

// A serial connector with a small gear: the connection settings.
static QPixmap DrawSettings() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1.2));
    p.setBrush(QColor(90, 120, 170));
    QPainterPath plug;
    plug.moveTo(2, 5);
    plug.lineTo(18, 5);
    plug.lineTo(16, 13);
    plug.lineTo(4, 13);
    plug.closeSubpath();
    p.drawPath(plug);
    p.setBrush(Qt::white);
    // Four pins, centred at x = 5.5, 8.5, 11.5 and 14.5.
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(5.5 + i * 3, 8), 0.9, 0.9);
    // gear
    p.setBrush(QColor(230, 170, 40));
    const QPointF c(17, 17);
    QPainterPath gear;
    // Sixteen points, 22.5 degrees apart, alternate between radius 6.5 and 4.8, which makes eight
    // teeth. Point 0 lies at (23.5, 17), point 1 at about (21.4, 18.8).
    for (int i = 0; i < 16; ++i) {
        const double a = i * M_PI / 8;
        const double r = (i % 2 == 0) ? 6.5 : 4.8;
        const QPointF pt(c.x() + r * qCos(a), c.y() + r * qSin(a));
        if (i == 0)
            gear.moveTo(pt);
        else
            gear.lineTo(pt);
    }
    // Joins the last point, a valley, back to the first tooth.
    gear.closeSubpath();
    p.drawPath(gear);
    p.setBrush(Qt::white);
    p.drawEllipse(c, 2.0, 2.0);
    return pm;
}

// A list with a green tick: apply the set points.
static QPixmap DrawApply() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(250, 250, 235));
    p.drawRect(QRectF(3.5, 2.5, 14, 19));
    p.setPen(QPen(QColor(120, 120, 120), 1));
    // Gives three lines, at y = 7, 11 and 15.
    for (int y = 7; y <= 17; y += 4)
        p.drawLine(QPointF(6, y), QPointF(15, y));
    // The tick is painted last, so it lies over the sheet and runs past its right edge.
    p.setPen(QPen(QColor(20, 150, 40), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(11, 15), QPointF(15, 20), QPointF(22, 9)}));
    return pm;
}

// A green triangle: start.
static QPixmap DrawStart() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(10, 90, 20), 1.2));
    p.setBrush(QColor(40, 180, 60));
    p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(21, 12), QPointF(6, 21)}));
    return pm;
}

// A red square: stop.
static QPixmap DrawStop() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 10, 10), 1.2));
    p.setBrush(QColor(210, 40, 40));
    p.drawRoundedRect(QRectF(4.5, 4.5, 15, 15), 2, 2);
    return pm;
}

// A red warning triangle with a broken line: the MFC stopped answering.
static QPixmap DrawComAlarm() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 0, 0), 1.2));
    p.setBrush(QColor(230, 30, 30));
    p.drawPolygon(QPolygonF({QPointF(12, 1.5), QPointF(23, 22), QPointF(1, 22)}));
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 8), QPointF(12, 15));
    // With the round cap a point becomes a dot as wide as the pen, which completes the exclamation
    // mark.
    p.drawPoint(QPointF(12, 19));
    return pm;
}

// The order of these calls fixes the indexes, so a new picture belongs at the end.
TImageList CreateToolBarImages() {
    TImageList list(24, 24);
    list.Add(DrawSettings());
    list.Add(DrawApply());
    list.Add(DrawStart());
    list.Add(DrawStop());
    list.Add(DrawComAlarm());
    return list;
}

} // namespace blx
