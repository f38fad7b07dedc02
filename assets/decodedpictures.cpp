#include "decodedpictures.h"
#include "pixels.h" // the pixels, in the order of the Picture enum

#include <QPixmap>

#include <cstddef>
#include <cstdint>

QImage decodedPicture(Picture picture)
{
    const decoded::Pixels &pixels = decoded::pictures[std::size_t(picture)];
    return QImage(reinterpret_cast<const uchar *>(pixels.pixels), pixels.width, pixels.height,
                  qsizetype(pixels.width) * qsizetype(sizeof(std::uint32_t)),
                  pixels.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

QIcon decodedIcon(Picture normal, std::optional<Picture> disabled)
{
    QIcon icon(QPixmap::fromImage(decodedPicture(normal)));
    if (disabled)
        icon.addPixmap(QPixmap::fromImage(decodedPicture(*disabled)), QIcon::Disabled);
    return icon;
}
