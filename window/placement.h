#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

// Where a window's frame goes on a screen's available area: where it is wanted if all of it
// fits there, otherwise moved just enough to lie wholly on the area. A frame larger than the
// area keeps its top-left corner, and so its title bar, on it.
QPoint placeWithin(const QRect &frame, const QRect &available);

// Moves a top-level window's frame to its designed position, or as near as it can be while all
// of the window shows on its screen. The frame is only known once the window manager has put
// it round the window, so the window is looked at again when it is first shown.
void placeOnScreen(QWidget *window, QPoint designed);
