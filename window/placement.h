#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

// Where a window's frame goes on a screen's available area: where it is wanted if all of it
// fits there, otherwise moved just enough to lie wholly on the area. A frame larger than the
// area keeps its top-left corner, and so its title bar, on it.
QPoint placeWithin(const QRect &frame, const QRect &available);

// Moves a top-level window, not yet shown, to its designed position, or as near as it can be
// while all of it shows on its screen. Its frame is not known yet: its client area stands for it.
void placeOnScreen(QWidget *window, QPoint designed);

// The same with the window's frame, once the window manager has put it round the window: called
// at the window's first exposure, after which the window stays where the user puts it.
void placeFramed(QWidget *window, QPoint designed);
