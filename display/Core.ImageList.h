#pragma once
// An image list whose images are made on demand: the first request for a
// text key renders its image and adds it; later requests find it again.
// Process icons and country flags are such lists.
#include "tree/BranchlyTree.Platform.h"

#include <QHash>
#include <QImage>
#include <QString>

namespace flowtally {

class TDynamicImageList : public TImageList
{
    Q_OBJECT
public:
    // Owned by Owner (which must be given); images of the desktop's small
    // icon size.
    explicit TDynamicImageList(QObject *Owner);
    ~TDynamicImageList() override;

    // The index answered for a key whose image cannot be made.
    virtual int GetDefaultIndex() { return -1; }
    // Renders the image of Name into Image (of the list's size times the
    // scale factor); false when there is none.
    virtual bool LoadImage(const QString &Name, QImage &Image) = 0;
    // The key's index; made on the first request, a failure remembered too.
    virtual int GetImageIndex(const QString &Name);
    // The device pixel ratio of the owner when it is a widget, else 1.
    double GetScaleFactor() const;

    // The desktop's small icon size in logical pixels.
    static QSize SmallIconSize();

private:
    QHash<QString, int> m_indexes;
};

} // namespace flowtally
