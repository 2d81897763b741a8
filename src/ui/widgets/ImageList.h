#pragma once
// The tool bar's image list: 24 x 24 pictures drawn by the program itself.
// 0 connection settings, 1 apply set points, 2 start, 3 stop,
// 4 the communication-alarm mark put into a grid cell.

#include <QIcon>
#include <QPixmap>
#include <QVector>

namespace blx {

class TImageList {
public:
    TImageList(int width, int height);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    int Count() const { return FImages.size(); }
    void Add(const QPixmap& image) { FImages.append(image); }
    // An index outside the list gives a null pixmap.
    QPixmap Image(int index) const;
    QIcon Icon(int index) const { return QIcon(Image(index)); }

private:
    int FWidth;
    int FHeight;
    QVector<QPixmap> FImages;
};

// The five pictures of the main window's tool bar.
TImageList CreateToolBarImages();

} // namespace blx
