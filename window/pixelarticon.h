#pragma once

#include <QIcon>
#include <QSize>

// The icons and the close glyph are pixel art of a fixed designed size. Scaled smoothly they
// blur, so this adds whole-number enlargements made by repeating pixels: on a screen scaled by
// 2 or 3, for each size that the window manager is offered, an exact size is at hand.
QIcon pixelArtIcon(const QIcon &designed, QSize designedSize);
