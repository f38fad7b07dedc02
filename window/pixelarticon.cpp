#include "pixelarticon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <array>

namespace {

// The whole-number enlargements that can be drawn, the designed size included.
constexpr std::array factors{1, 2, 3, 4, 6, 8};

// The sizes listed as available: the designed one and its double. The window manager gets a
// copy of each, drawn at the screen's scale, so every one it gets is exact; it takes them all
// before it maps the window, so the larger enlargements are not offered.
constexpr std::array offeredFactors{1, 2};

// Makes an enlargement only when one is asked for, and keeps none: most are never drawn, and
// the window manager takes its copies of the window icon once. The size chosen for a request
// is the one a plain icon holding every enlargement would choose.
class PixelArtIconEngine : public QIconEngine
{
public:
    PixelArtIconEngine(const QPixmap &designed, const QPixmap &disabled, OfferedSizes offered)
        : m_designed(designed), m_disabled(disabled), m_offered(offered)
    {
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        QPixmap pixmap = original(mode);
        if (pixmap.isNull())
            return pixmap;
        const QSize best = bestSize(pixmap.size(), size);
        if (best != pixmap.size())
            pixmap = enlarged(pixmap, best.width() / pixmap.width());
        const QSize fitted = fittedSize(best, size);
        if (fitted != best)
            pixmap = pixmap.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The active and selected looks are the style's, made from the normal picture.
        if (mode == QIcon::Active || mode == QIcon::Selected) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
        }
        return pixmap;
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal) override
    {
        return pixmap(size, mode, state);
    }

    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const QSize designed = original(mode).size();
        if (designed.isEmpty())
            return {};
        return fittedSize(bestSize(designed, size), size);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        // Only the normal and the disabled pictures are held, for the "off" state.
        QList<QSize> sizes;
        if (state != QIcon::Off || (mode != QIcon::Normal && mode != QIcon::Disabled))
            return sizes;
        const QSize designed = original(mode).size();
        if (designed.isEmpty())
            return sizes;
        for (const int factor : offeredFactors) {
            sizes.append(designed * factor);
            if (m_offered == OfferedSizes::Designed)
                break;
        }
        return sizes;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPaintDevice *device = painter->device();
        const qreal ratio = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    bool isNull() override { return m_designed.isNull(); }
    QString key() const override { return QStringLiteral("PixelArtIconEngine"); }
    QIconEngine *clone() const override { return new PixelArtIconEngine(*this); }

private:
    // The designed picture for a mode: its own, or the one the style makes from the normal
    // picture, as a plain icon would.
    QPixmap original(QIcon::Mode mode) const
    {
        if (mode != QIcon::Disabled || m_designed.isNull())
            return m_designed;
        if (!m_disabled.isNull())
            return m_disabled;
        QStyleOption option;
        option.palette = QGuiApplication::palette();
        return QApplication::style()->generatedIconPixmap(QIcon::Disabled, m_designed, &option);
    }

    // Each pixel becomes a square block of factor x factor pixels.
    static QPixmap enlarged(const QPixmap &original, int factor)
    {
        return original.scaled(original.size() * factor, Qt::IgnoreAspectRatio,
                               Qt::FastTransformation);
    }

    // The smallest enlargement that covers the requested area, or else the largest.
    static QSize bestSize(QSize designed, QSize requested)
    {
        const qint64 wanted = qint64(requested.width()) * requested.height();
        for (const int factor : factors) {
            const QSize candidate = designed * factor;
            if (qint64(candidate.width()) * candidate.height() >= wanted)
                return candidate;
        }
        return designed * factors.back();
    }

    // A picture larger than asked for is shrunk to fit, keeping its proportions.
    static QSize fittedSize(QSize best, QSize requested)
    {
        if (best.width() > requested.width() || best.height() > requested.height())
            return best.scaled(requested, Qt::KeepAspectRatio);
        return best;
    }

    QPixmap m_designed;
    QPixmap m_disabled; // null for the style's disabled look
    OfferedSizes m_offered;
};

} // namespace

QIcon pixelArtIcon(const QImage &designed, const QImage &disabled, OfferedSizes offered)
{
    return QIcon(new PixelArtIconEngine(QPixmap::fromImage(designed), QPixmap::fromImage(disabled),
                                        offered));
}

QIcon pixelArtIcon(const QIcon &designed, QSize designedSize)
{
    return QIcon(new PixelArtIconEngine(designed.pixmap(designedSize, 1.0, QIcon::Normal),
                                        designed.pixmap(designedSize, 1.0, QIcon::Disabled),
                                        OfferedSizes::DesignedAndDouble));
}
