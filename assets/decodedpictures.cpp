/*
 * Looks a picture up by its enum value and wraps its built-in pixels in a QImage.
 */
#include "decodedpictures.h"
#include "pixels.h" // the pixels, in the order of the Picture enum

#include <cstddef>
#include <cstdint>

QImage decodedPicture(Picture picture)
{
    const decoded::Pixels &pixels = decoded::pictures[std::size_t(picture)];
    // The const pointer makes QImage copy the pixels before any write to them.
    return QImage(reinterpret_cast<const uchar *>(pixels.pixels), pixels.width, pixels.height,
                  qsizetype(pixels.width) * qsizetype(sizeof(std::uint32_t)),
                  pixels.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}
