#include "titlelabel.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <cmath>

qreal TitleLabel::syntheticBoldWidth(const QFont &font)
{
    if (!font.bold())
        return 0;
    const QFontInfo face(font);
    if (QFontDatabase::weight(face.family(), face.styleName()) >= QFont::Bold)
        return 0;
    // FreeType's strength for a face without a bold cut: a 24th of the em.
    return face.pixelSize() / 24.0;
}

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

    // Qt emboldens a face without a bold cut only below 64 pixels; at the title's size it is done
    // here as FreeType does it: the outline grows rightward and upward, its left edge and
    // baseline staying where they were, and the advances are kept.
    const qreal bold = syntheticBoldWidth(font());
    QFont face = font();
    face.setBold(false);
    QPainterPath outline;
    outline.addText(QPointF(x + bold / 2, top + ascent - bold / 2), face, text());

    const QColor colour = palette().color(foregroundRole());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    if (bold > 0)
        painter.setPen(QPen(colour, bold, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    else
        painter.setPen(Qt::NoPen);
    painter.drawPath(outline);
}
