#include "placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// On a screen scaled by a fraction, window pixels fall between screen pixels, and the window's
// frame may come out one window pixel larger than its size says: that pixel is kept free too.
QRect withRounding(const QWidget *window, QRect frame)
{
    const qreal ratio = window->devicePixelRatio();
    const int slack = ratio == std::floor(ratio) ? 0 : 1;
    return frame.adjusted(0, 0, slack, slack);
}

QRect availableAround(const QWidget *window, QPoint where)
{
    const QScreen *screen = QGuiApplication::screenAt(where);
    if (!screen)
        screen = window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

QPoint placeWithin(const QRect &frame, const QRect &available)
{
    if (available.isEmpty())
        return frame.topLeft();
    const int x =
        std::max(std::min(frame.left(), available.right() + 1 - frame.width()), available.left());
    const int y =
        std::max(std::min(frame.top(), available.bottom() + 1 - frame.height()), available.top());
    return {x, y};
}

void placeOnScreen(QWidget *window, QPoint designed)
{
    // Before it is shown the window has no frame yet: its client area stands for it.
    const QRect available = availableAround(window, designed);
    window->move(placeWithin(withRounding(window, QRect(designed, window->size())), available));
}

void placeFramed(QWidget *window, QPoint designed)
{
    // A maximised window is laid out by the window manager, not placed.
    if (window->windowState() != Qt::WindowNoState)
        return;
    const QRect frame = window->frameGeometry();
    const QRect available = availableAround(window, designed);
    const QPoint placed = placeWithin(withRounding(window, frame), available);
    if (!available.isEmpty() && placed != frame.topLeft())
        window->move(placed);
}
