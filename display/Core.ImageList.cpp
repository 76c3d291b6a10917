/*
 * Turns text keys into indexes of an image list and renders an image only when its key is first
 * asked for. GetImageIndex looks in the hash, then calls the subclass's LoadImage, and stores
 * whichever index results.
 */
#include "display/Core.ImageList.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

namespace flowtally {

QSize TDynamicImageList::SmallIconSize()
{
    const int size = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    return QSize(size, size);
}

TDynamicImageList::TDynamicImageList(QObject *Owner)
    : TImageList(SmallIconSize(), Owner)
{
    Q_ASSERT(Owner);
}

TDynamicImageList::~TDynamicImageList() = default;

double TDynamicImageList::GetScaleFactor() const
{
    if (auto *widget = qobject_cast<QWidget *>(parent()))
        return widget->devicePixelRatioF();
    return 1.0;
}

int TDynamicImageList::GetImageIndex(const QString &Name)
{
    const auto found = m_indexes.constFind(Name);
    if (found != m_indexes.constEnd())
        return *found;
    QImage image;
    int index;
    if (LoadImage(Name, image) && !image.isNull()) {
        QPixmap pixmap = QPixmap::fromImage(image);
        // An image 32 pixels wide in a list 16 wide gets ratio 2, so it draws at 16 logical
        // pixels; max keeps the divisor above zero.
        pixmap.setDevicePixelRatio(double(image.width()) / std::max(1, Width()));
        index = Add(QIcon(pixmap));
    } else {
        index = GetDefaultIndex();
    }
    m_indexes.insert(Name, index);
    return index;
}

} // namespace flowtally
