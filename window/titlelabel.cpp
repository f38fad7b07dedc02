#include "titlelabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

#include <cmath>

void TitleLabel::paintEvent(QPaintEvent *)
{
    const QFontMetricsF metrics(font());
    // Rounded outward to whole pixels, as FreeType rounds them for a face that has no tables of
    // line metrics, such as the Type 1 copy.
    const qreal ascent = std::ceil(metrics.ascent());
    const qreal height = ascent + std::ceil(metrics.descent());
    const qreal width = metrics.horizontalAdvance(text());

    const QRectF box = contentsRect();
    const Qt::Alignment alignment = QStyle::visualAlignment(layoutDirection(), this->alignment());
    qreal x = box.left();
    if (alignment & Qt::AlignRight)
        x = box.right() - width;
    else if (alignment & Qt::AlignHCenter)
        x += (box.width() - width) / 2;
    qreal top = box.top();
    if (alignment & Qt::AlignBottom)
        top = box.bottom() - height;
    else if (alignment & Qt::AlignVCenter)
        top += (box.height() - height) / 2;

    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(QPointF(x, top + ascent), text());
}
