#include "picturelabel.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

void PictureLabel::paintEvent(QPaintEvent *event)
{
    // A region of one rectangle, as when the whole label is drawn, is drawn as by any label.
    QPixmap picture = pixmap();
    if (picture.isNull() || hasScaledContents() || event->region().rectCount() <= 1) {
        QLabel::paintEvent(event);
        return;
    }
    // As the label places and draws its picture, framed, within its margins.
    QStyle *style = QWidget::style();
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const int align =
        static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment()).toInt());
    if (!isEnabled()) {
        QStyleOption option;
        option.initFrom(this);
        picture = style->generatedIconPixmap(QIcon::Disabled, picture, &option);
    }
    for (const QRect &rect : event->region()) {
        painter.setClipRect(rect);
        style->drawItemPixmap(&painter, area, align, picture);
    }
}
