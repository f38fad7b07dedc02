#include "tshape.h"

#include <QAccessibleWidget>
#include <QImage>
#include <QPainter>

const QString TShape::takenName = QStringLiteral("Today's pills taken");
const QString TShape::notTakenName = QStringLiteral("Not taken today");
const QString TShape::takenDescription = QStringLiteral("Today's pills are recorded as taken");
const QString TShape::notTakenDescription =
    QStringLiteral("Today's pills are not recorded as taken");

namespace {

// The marker is a picture to a screen reader; its name and description follow the fill.
class TShapeAccessible : public QAccessibleWidget
{
public:
    explicit TShapeAccessible(TShape *shape) : QAccessibleWidget(shape, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override
    {
        const bool filled = static_cast<const TShape *>(widget())->isFilled();
        if (t == QAccessible::Name)
            return filled ? TShape::takenName : TShape::notTakenName;
        if (t == QAccessible::Description)
            return filled ? TShape::takenDescription : TShape::notTakenDescription;
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *accessibleShape(const QString &className, QObject *object)
{
    if (className == QLatin1String(TShape::staticMetaObject.className()) && object->isWidgetType())
        return new TShapeAccessible(static_cast<TShape *>(object));
    return nullptr;
}

// The marker as it is drawn on a screen of this pixel ratio: transparent outside the outline,
// and inside it too when clear.
QImage markerPicture(QSize size, qreal devicePixelRatio, bool filled)
{
    // Worked out pixel by pixel on the screen's own pixels rather than left to a painter's
    // rounded rectangle, whose corners come out lopsided at these sizes: each corner is the
    // top-left one mirrored, so the four are exact mirror images. The corner ellipses are a
    // quarter of the shorter side across; the outline is one window pixel wide and runs along
    // the widget's outermost pixels.
    const int width = qRound(size.width() * devicePixelRatio);
    const int height = qRound(size.height() * devicePixelRatio);
    const double across = qMin(size.width(), size.height()) / 4.0; // 12 for 48 x 50
    const double radius = across / 2 * devicePixelRatio;
    const int thickness = qMax(1, qRound(devicePixelRatio));

    // Whether a pixel's centre lies inside the rounded rectangle whose top-left corner ellipse
    // has this radius and starts at (inset, inset); x and y count from the nearest corner.
    const auto inside = [](int x, int y, int inset, double r) {
        const double dx = x + 0.5 - inset - r;
        const double dy = y + 0.5 - inset - r;
        if (x < inset || y < inset)
            return false;
        return dx >= 0 || dy >= 0 || dx * dx + dy * dy <= r * r;
    };

    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRgb outline = TShape::outlineColour.rgba();
    const QRgb fill = TShape::fillColour.rgba();
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const int cornerY = qMin(y, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const int cornerX = qMin(x, width - 1 - x);
            if (!inside(cornerX, cornerY, 0, radius))
                continue;
            if (!inside(cornerX, cornerY, thickness, radius - thickness))
                line[x] = outline;
            else if (filled)
                line[x] = fill;
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

} // namespace

TShape::TShape(QWidget *parent) : QWidget(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleShape), true);
    Q_UNUSED(factoryInstalled);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void TShape::setFilled(bool filled)
{
    if (filled == m_filled)
        return;
    m_filled = filled;
    update();
    // Told to assistive technology that watches the marker. A screen reader speaks only
    // changes to what has the focus, so the window tells the focused button's description too.
    for (const auto what : {QAccessible::NameChanged, QAccessible::DescriptionChanged}) {
        QAccessibleEvent changed(this, what);
        QAccessible::updateAccessibility(&changed);
    }
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), markerPicture(size(), devicePixelRatio(), m_filled));
}
