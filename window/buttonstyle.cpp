#include "buttonstyle.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyleOptionButton>

#include <utility>

namespace {

// A frame one window pixel wide along the rectangle's edges: the top and left edges in one
// colour, the bottom and right ones in another. Filled rectangles, not lines, so that it lies
// on exactly these pixels at every scale.
void drawEdges(QPainter *painter, const QRect &r, const QColor &topLeft, const QColor &bottomRight)
{
    painter->fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), topLeft);
    painter->fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2), topLeft);
    painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    painter->fillRect(QRect(r.right(), r.top(), 1, r.height() - 1), bottomRight);
}

// The columns, in device pixels from the left of rect, that the caption's drawn pixels span:
// the caption is drawn once off screen exactly as it will be on the button's face,
// antialiasing and the access key's underline included, so that its placement counts every
// pixel it colours.
std::pair<int, int> inkColumns(const QStyle *style, const QStyleOptionButton &button,
                               const QFont &font, const QRect &rect, int flags,
                               qreal devicePixelRatio)
{
    const QRgb face = button.palette.button().color().rgb();
    QImage probe(rect.size() * devicePixelRatio, QImage::Format_RGB32);
    probe.setDevicePixelRatio(devicePixelRatio);
    probe.fill(face);
    {
        QPainter painter(&probe);
        painter.setFont(font);
        style->drawItemText(&painter, QRect(QPoint(0, 0), rect.size()), flags, button.palette, true,
                            button.text, QPalette::ButtonText);
    }
    int first = -1;
    int last = -1;
    for (int x = 0; x < probe.width(); ++x) {
        for (int y = 0; y < probe.height(); ++y) {
            if (probe.pixel(x, y) != face) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

void ButtonStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                              const QWidget *widget) const
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (button && !(button->features & QStyleOptionButton::Flat)) {
        if (element == CE_PushButtonBevel) {
            drawBevel(*button, painter);
            return;
        }
        if (element == CE_PushButtonLabel && !button->icon.isNull() && !button->text.isEmpty()) {
            drawGlyphAndCaption(*button, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ButtonStyle::drawBevel(const QStyleOptionButton &button, QPainter *painter) const
{
    const QPalette &palette = button.palette;
    QRect r = button.rect;
    if (button.features & QStyleOptionButton::DefaultButton) {
        drawEdges(painter, r, palette.shadow().color(), palette.shadow().color());
        r.adjust(1, 1, -1, -1);
    }
    if (button.state & (State_Sunken | State_On)) {
        drawEdges(painter, r, palette.dark().color(), palette.dark().color());
        r.adjust(1, 1, -1, -1);
    } else {
        drawEdges(painter, r, palette.light().color(), palette.shadow().color());
        r.adjust(1, 1, -1, -1);
        drawEdges(painter, r, palette.button().color(), palette.dark().color());
        r.adjust(1, 1, -1, -1);
    }
    painter->fillRect(r, palette.button());
}

void ButtonStyle::drawGlyphAndCaption(const QStyleOptionButton &button, QPainter *painter,
                                      const QWidget *widget) const
{
    // The label's rectangle lies centred in the button, so centring on it centres on the button.
    QRect area = button.rect;
    if (button.state & (State_Sunken | State_On))
        area.translate(proxy()->pixelMetric(PM_ButtonShiftHorizontal, &button, widget),
                       proxy()->pixelMetric(PM_ButtonShiftVertical, &button, widget));
    int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;
    if (!proxy()->styleHint(SH_UnderlineShortcut, &button, widget))
        flags |= Qt::TextHideMnemonic;

    // Worked out in device pixels, so that at any scale the glyph and the caption land on
    // whole pixels, the glyph the same number of them from the caption as it is designed.
    const qreal ratio = painter->device()->devicePixelRatio();
    const auto [inkLeft, inkRight] =
        inkColumns(proxy(), button, painter->font(), area, flags, ratio);
    const int glyphWidth = qRound(button.iconSize.width() * ratio);
    const int spacing = qRound(glyphSpacing * ratio);
    const int pairWidth = glyphWidth + (inkLeft < 0 ? 0 : spacing + inkRight - inkLeft + 1);
    const int areaLeft = qRound(area.left() * ratio);
    const int pairLeft = areaLeft + (qRound(area.width() * ratio) - pairWidth) / 2;

    QIcon::Mode mode = (button.state & State_Enabled) ? QIcon::Normal : QIcon::Disabled;
    if (mode == QIcon::Normal && (button.state & State_HasFocus))
        mode = QIcon::Active;
    const QIcon::State state = (button.state & State_On) ? QIcon::On : QIcon::Off;
    const QPixmap glyph = button.icon.pixmap(button.iconSize, ratio, mode, state);
    // Whole pixels: a glyph at half a pixel would be drawn blurred.
    const int glyphTop = area.top() + (area.height() - button.iconSize.height()) / 2;
    painter->drawPixmap(QRectF(QPointF(pairLeft / ratio, glyphTop), QSizeF(button.iconSize)), glyph,
                        QRectF(glyph.rect()));

    if (inkLeft < 0)
        return;
    const int captionShift = pairLeft + glyphWidth + spacing - inkLeft - areaLeft;
    painter->save();
    painter->translate(area.left() + captionShift / ratio, area.top());
    proxy()->drawItemText(painter, QRect(QPoint(0, 0), area.size()), flags, button.palette,
                          button.state & State_Enabled, button.text, QPalette::ButtonText);
    painter->restore();
}
