#include "pixelarticon.h"

#include <QImage>
#include <QPainter>
#include <QTest>

// The program's pixel-art icons, enlarged by repeating pixels: what is offered to the window
// manager, and what is drawn on screens scaled by whole numbers.
class TestPixelArtIcon : public QObject
{
    Q_OBJECT

private slots:
    void sizesOffered_data();
    void sizesOffered();
    void drawnPixelExact_data();
    void drawnPixelExact();
    void sizeForARequest();
};

namespace {

QImage designedImage(const QString &path)
{
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

// Every pixel of the picture is a factor x factor block of the enlargement; the first block
// that is not is named.
QString blockMismatch(const QImage &designed, const QImage &drawn, int factor)
{
    const QImage image = drawn.convertToFormat(QImage::Format_ARGB32);
    if (image.size() != designed.size() * factor)
        return QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != designed.pixel(x / factor, y / factor))
                return QStringLiteral("pixel %1,%2").arg(x).arg(y);
        }
    }
    return {};
}

} // namespace

void TestPixelArtIcon::sizesOffered_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("designed");
    QTest::newRow("window-icon") << ":/assets/windowicon.png" << QSize(32, 32);
    QTest::newRow("close-glyph") << ":/assets/close.png" << QSize(18, 18);
}

void TestPixelArtIcon::sizesOffered()
{
    QFETCH(QString, path);
    QFETCH(QSize, designed);
    QVERIFY2(!designedImage(path).isNull(), qPrintable(path));
    const QIcon icon = pixelArtIcon(QIcon(path), designed);
    const QList<QSize> designedAndDouble{designed, designed * 2};
    QCOMPARE(icon.availableSizes(QIcon::Normal, QIcon::Off), designedAndDouble);
    QCOMPARE(icon.availableSizes(QIcon::Disabled, QIcon::Off), designedAndDouble);
    QCOMPARE(icon.availableSizes(QIcon::Active, QIcon::Off), QList<QSize>{});
    QCOMPARE(icon.availableSizes(QIcon::Normal, QIcon::On), QList<QSize>{});
    QVERIFY(pixelArtIcon(QIcon(), designed).isNull());
}

void TestPixelArtIcon::drawnPixelExact_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("designed");
    QTest::addColumn<int>("factor");
    QTest::newRow("window-icon-1x") << ":/assets/windowicon.png" << QSize(32, 32) << 1;
    QTest::newRow("window-icon-2x") << ":/assets/windowicon.png" << QSize(32, 32) << 2;
    QTest::newRow("window-icon-3x") << ":/assets/windowicon.png" << QSize(32, 32) << 3;
    QTest::newRow("close-glyph-2x") << ":/assets/close.png" << QSize(18, 18) << 2;
    QTest::newRow("close-glyph-3x") << ":/assets/close.png" << QSize(18, 18) << 3;
}

// Asked for at the scaled size, and painted at the designed size on a scaled device: both are
// the designed picture with each pixel repeated, never smoothed.
void TestPixelArtIcon::drawnPixelExact()
{
    QFETCH(QString, path);
    QFETCH(QSize, designed);
    QFETCH(int, factor);
    const QImage original = designedImage(path);
    QCOMPARE(original.size(), designed);
    const QIcon icon = pixelArtIcon(QIcon(path), designed);

    const QString asked = blockMismatch(original, icon.pixmap(designed * factor).toImage(), factor);
    QVERIFY2(asked.isEmpty(), qPrintable(asked));

    QImage device(designed * factor, QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(factor);
    device.fill(Qt::transparent);
    {
        QPainter painter(&device);
        // As a style may paint it: a picture drawn at any other size would be smoothed.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        icon.paint(&painter, QRect(QPoint(0, 0), designed));
    }
    device.setDevicePixelRatio(1);
    const QString painted = blockMismatch(original, device, factor);
    QVERIFY2(painted.isEmpty(), qPrintable(painted));
}

void TestPixelArtIcon::sizeForARequest()
{
    const QIcon icon = pixelArtIcon(QIcon(":/assets/windowicon.png"), {32, 32});
    const struct
    {
        QSize requested, actual;
    } cases[] = {
        {{32, 32}, {32, 32}}, {{64, 64}, {64, 64}},
        {{96, 96}, {96, 96}}, {{48, 48}, {48, 48}},     // the double, shrunk to fit
        {{16, 16}, {16, 16}}, {{512, 512}, {256, 256}}, // the largest enlargement is 8x
    };
    for (const auto &c : cases) {
        QCOMPARE(icon.actualSize(c.requested), c.actual);
        QCOMPARE(icon.pixmap(c.requested).size(), c.actual);
    }
}

QTEST_MAIN(TestPixelArtIcon)
#include "tst_pixelarticon.moc"
