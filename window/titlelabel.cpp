#include "titlelabel.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <QPointF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

qreal length(QPointF vector)
{
    return std::hypot(vector.x(), vector.y());
}

// FreeType's emboldening of an outline (FT_Outline_EmboldenXY, as FT_GlyphSlot_Embolden calls
// it), done on the text's path: each point of a contour moves outward along the bisector of its
// two edges by half the strength, less where an edge is too short for that, and the outline
// moves half the strength right and up. Reckoned with y upwards, as FreeType has it.
void embolden(QPainterPath &path, qreal strength)
{
    const qreal half = strength / 2;
    struct Contour
    {
        int first = 0, count = 0;
        bool endsAtStart = false;
    };
    std::vector<Contour> contours;
    for (int i = 0; i < path.elementCount(); ++i) {
        if (path.elementAt(i).isMoveTo() || contours.empty())
            contours.push_back({i, 0});
        ++contours.back().count;
    }
    const auto pointAt = [&path](int i) {
        const QPainterPath::Element element = path.elementAt(i);
        return QPointF(element.x, -element.y);
    };
    // A contour closed by a line back to its start holds that point twice: once is enough.
    for (Contour &contour : contours) {
        contour.endsAtStart = contour.count > 1 &&
                              pointAt(contour.first) == pointAt(contour.first + contour.count - 1);
        if (contour.endsAtStart)
            --contour.count;
    }
    // The whole outline's turning sense: the sign of its area.
    qreal area = 0;
    for (const Contour &contour : contours) {
        QPointF previous = pointAt(contour.first + contour.count - 1);
        for (int n = 0; n < contour.count; ++n) {
            const QPointF current = pointAt(contour.first + n);
            area += (current.y() - previous.y()) * (current.x() + previous.x());
            previous = current;
        }
    }
    if (area == 0)
        return;
    const bool clockwise = area < 0;

    for (const Contour &contour : contours) {
        const int count = contour.count;
        std::vector<QPointF> points;
        points.reserve(std::size_t(count));
        for (int n = 0; n < count; ++n)
            points.push_back(pointAt(contour.first + n));
        std::vector<QPointF> moved = points;
        const auto next = [count](int n) { return n + 1 < count ? n + 1 : 0; };
        QPointF in, out, anchor;
        qreal inLength = 0, outLength = 0, anchorLength = 0;
        // j runs round the points; i follows as points are moved; k is the first one moved.
        for (int i = count - 1, j = 0, k = -1; j != i && i != k; j = next(j)) {
            if (j != k) {
                out = points[std::size_t(j)] - points[std::size_t(i)];
                outLength = length(out);
                if (outLength == 0)
                    continue;
                out /= outLength;
            } else {
                out = anchor;
                outLength = anchorLength;
            }
            if (inLength != 0) {
                if (k < 0) {
                    k = i;
                    anchor = in;
                    anchorLength = inLength;
                }
                QPointF shift;
                qreal d = QPointF::dotProduct(in, out);
                // No shift where the outline turns back on itself by more than about 160 degrees.
                if (d > -0.9375) {
                    d += 1;
                    shift = QPointF(in.y() + out.y(), in.x() + out.x());
                    if (clockwise)
                        shift.rx() = -shift.x();
                    else
                        shift.ry() = -shift.y();
                    qreal q = out.x() * in.y() - out.y() * in.x();
                    if (clockwise)
                        q = -q;
                    const qreal shorter = std::min(inLength, outLength);
                    shift *= half * q <= shorter * d ? half / d : shorter / q;
                }
                for (; i != j; i = next(i))
                    moved[std::size_t(i)] = points[std::size_t(i)] + QPointF(half, half) + shift;
            } else {
                i = j;
            }
            in = out;
            inLength = outLength;
        }
        for (int n = 0; n < contour.count; ++n)
            path.setElementPositionAt(contour.first + n, moved[std::size_t(n)].x(),
                                      -moved[std::size_t(n)].y());
        if (contour.endsAtStart)
            path.setElementPositionAt(contour.first + contour.count, moved[0].x(), -moved[0].y());
    }
}

} // namespace

qreal TitleLabel::syntheticBoldWidth(const QFont &font)
{
    if (!font.bold())
        return 0;
    // Asked of the regular face and the font list, so that no font engine is made for a bold
    // that is never drawn.
    QFont regular = font;
    regular.setBold(false);
    const QFontInfo face(regular);
    const QStringList styles = QFontDatabase::styles(face.family());
    for (const QString &style : styles) {
        if (QFontDatabase::weight(face.family(), style) >= QFont::Bold &&
            QFontDatabase::italic(face.family(), style) == face.italic())
            return 0;
    }
    // FreeType's strength for a face without a bold cut: a 24th of the em.
    return face.pixelSize() / 24.0;
}

void TitleLabel::paintEvent(QPaintEvent *)
{
    // The face's own, regular outlines, emboldened below when the font asks for bold: the one
    // font engine serves the metrics and the outlines.
    QFont face = font();
    face.setBold(false);
    const QFontMetricsF metrics(face);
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
    // here as FreeType does it, and the advances are kept, as Qt keeps them.
    QPainterPath outline;
    outline.addText(QPointF(x, top + ascent), face, text());
    const qreal bold = syntheticBoldWidth(font());
    if (bold > 0)
        embolden(outline, bold);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(foregroundRole()));
    painter.drawPath(outline);
}
