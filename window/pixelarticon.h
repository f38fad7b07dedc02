#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>

// The icons and the close glyph are pixel art of a fixed designed size. Scaled smoothly they
// blur, so this adds whole-number enlargements made by repeating pixels: on a screen scaled by
// 2 or 3, for each size that the window manager is offered, an exact size is at hand.
//
// The icon holds its pictures itself and keeps none of what it draws in Qt's pixmap cache,
// whose timer would wake the program every 30 seconds while anything is kept there.

// The sizes offered to the window manager.
enum class OfferedSizes {
    DesignedAndDouble,
    Designed, // for an icon that is only handed over in passing
};

// The picture at its designed size, and its own disabled look if it has one (else the style's).
QIcon pixelArtIcon(const QImage &designed, const QImage &disabled = {},
                   OfferedSizes offered = OfferedSizes::DesignedAndDouble);

// The pictures that the icon shows at that size, normal and disabled.
QIcon pixelArtIcon(const QIcon &designed, QSize designedSize);
