#include "pixelarticon.h"

#include <QPixmap>

QIcon pixelArtIcon(const QIcon &designed, QSize designedSize)
{
    QIcon icon;
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
        const QPixmap original = designed.pixmap(designedSize, 1.0, mode);
        if (original.isNull())
            continue;
        icon.addPixmap(original, mode);
        for (const int factor : {2, 3, 4, 6, 8})
            icon.addPixmap(original.scaled(original.size() * factor, Qt::IgnoreAspectRatio,
                                           Qt::FastTransformation),
                           mode);
    }
    return icon;
}
