#include "tshape.h"

#include <QAccessibleWidget>
#include <QPainter>

const QString TShape::takenDescription = QStringLiteral("Today's pills are recorded as taken");
const QString TShape::notTakenDescription =
    QStringLiteral("Today's pills are not recorded as taken");

namespace {

// The marker is a picture to a screen reader; its description follows the fill.
class TShapeAccessible : public QAccessibleWidget
{
public:
    explicit TShapeAccessible(TShape *shape) : QAccessibleWidget(shape, QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Description)
            return static_cast<const TShape *>(widget())->isFilled() ? TShape::takenDescription
                                                                     : TShape::notTakenDescription;
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *accessibleShape(const QString &className, QObject *object)
{
    if (className == QLatin1String(TShape::staticMetaObject.className()) && object->isWidgetType())
        return new TShapeAccessible(static_cast<TShape *>(object));
    return nullptr;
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
    // A screen reader is told at once, as a sighted user sees it at once.
    QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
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
