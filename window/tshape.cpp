#include "tshape.h"

#include <QPainter>

TShape::TShape(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void TShape::setFilled(bool filled)
{
    if (filled == m_filled)
        return;
    m_filled = filled;
    update();
}

void TShape::paintEvent(QPaintEvent *)
{
    // The corners are quarter ellipses a quarter of the shorter side across (12 x 12 for the
    // 48 x 50 marker); the outline runs along the widget's outermost pixels.
    const qreal corner = qMin(width(), height()) / 4.0;
    QPainter painter(this);
    painter.setPen(QPen(outlineColour, 1));
    painter.setBrush(m_filled ? QBrush(fillColour) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(QRectF(0, 0, width() - 1, height() - 1), corner / 2, corner / 2);
}
