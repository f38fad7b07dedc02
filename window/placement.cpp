#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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

// Runs the placement once more at the window's first exposure, when its frame is known, and
// then leaves the window where the user puts it.
class FramedPlacement : public QObject
{
public:
    FramedPlacement(QWidget *window, QPoint designed)
        : QObject(window), m_window(window), m_designed(designed)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show && m_window->windowHandle())
            m_window->windowHandle()->installEventFilter(this);
        if (watched == m_window->windowHandle() && event->type() == QEvent::Expose &&
            m_window->windowHandle()->isExposed()) {
            m_window->removeEventFilter(this);
            m_window->windowHandle()->removeEventFilter(this);
            if (m_window->windowState() == Qt::WindowNoState) {
                const QRect frame = m_window->frameGeometry();
                const QRect available = availableAround(m_window, m_designed);
                const QPoint placed = placeWithin(withRounding(m_window, frame), available);
                if (!available.isEmpty() && placed != frame.topLeft())
                    m_window->move(placed);
            }
            deleteLater();
        }
        return false;
    }

private:
    QWidget *m_window;
    QPoint m_designed;
};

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
    new FramedPlacement(window, designed);
}
