#pragma once

#include <QImage>

// The window's pictures, drawn from scratch so that every pixel is ours and reproducible.

// The 478 x 77 strip of seven weekday tiles, Sunday first, on white.
QImage weekdayStrip();

// 32 x 32 icons with the product name in 16-colour pixel lettering: the caption bar's icon on
// opaque white, and the program's icon on lime with a transparent bottom-right shadow band.
QImage windowIcon();
QImage programIcon();

// The 18 x 18 close glyph (a doorway under an exit sign) with a transparent background, and its
// embossed grey look for a disabled button.
QImage closeGlyph();
QImage disabledGlyph(const QImage &glyph);
