#include "decodedpictures.h"

#include <QPixmap>

#include <cstdint>

namespace {

struct DecodedPixels
{
    int width;
    int height;
    bool alpha;
    const std::uint32_t *pixels;
};

#include "pixels.h"

const DecodedPixels &pixelsOf(Picture picture)
{
    switch (picture) {
    case Picture::WeekdayStrip:
        return weekdays;
    case Picture::WindowIcon:
        return windowicon;
    case Picture::ProgramIcon:
        return programicon;
    case Picture::Close:
        return close;
    case Picture::CloseDisabled:
        return close_disabled;
    }
    Q_UNREACHABLE();
}

} // namespace

QImage decodedPicture(Picture picture)
{
    const DecodedPixels &decoded = pixelsOf(picture);
    return QImage(reinterpret_cast<const uchar *>(decoded.pixels), decoded.width, decoded.height,
                  qsizetype(decoded.width) * qsizetype(sizeof(std::uint32_t)),
                  decoded.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

QIcon decodedIcon(Picture normal, std::optional<Picture> disabled)
{
    QIcon icon(QPixmap::fromImage(decodedPicture(normal)));
    if (disabled)
        icon.addPixmap(QPixmap::fromImage(decodedPicture(*disabled)), QIcon::Disabled);
    return icon;
}
