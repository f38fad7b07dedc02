#include "pictures.h"

#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int stripWidth = 478;
constexpr int stripHeight = 77;

constexpr int tileWidth = 65;
constexpr int tileHeight = 70;
constexpr int tileTop = 4;
// Four pixels between neighbours, but only three between Tuesday and Wednesday.
constexpr std::array tileLefts{1, 70, 139, 207, 276, 345, 414};
constexpr std::array dayLabels{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Bevel widths from the tile's outer edge: a solid band, then a short ramp into the face.
constexpr int leftBand = 8;
constexpr int leftWidth = 12;
constexpr int topWidth = 10;
constexpr int rightBand = 9;
constexpr int rightWidth = 12;
constexpr int bottomBand = 10;
constexpr int bottomWidth = 12;
constexpr int faceTop = topWidth;
constexpr int faceBottom = tileHeight - 1 - bottomWidth;

constexpr QRgb leftColour = qRgb(127, 22, 2);
constexpr QRgb topColour = qRgb(254, 172, 119);
constexpr QRgb rightTopColour = qRgb(255, 212, 178);
constexpr QRgb rightBottomColour = qRgb(250, 190, 196);
constexpr QRgb bottomColour = qRgb(137, 7, 2);
constexpr QRgb faceTopColour = qRgb(254, 229, 194);
constexpr QRgb faceBottomColour = qRgb(254, 240, 231);
constexpr QRgb labelColour = qRgb(135, 17, 14);
constexpr QRgb white = qRgb(255, 255, 255);

// The labels' cap height and the picture row where the capitals start.
constexpr double capHeight = 15.0;
constexpr double capTop = 31.0;

QRgb mix(QRgb from, QRgb to, double t)
{
    const auto channel = [t](int a, int b) {
        return static_cast<int>(std::lround(a + (b - a) * t));
    };
    return qRgb(channel(qRed(from), qRed(to)), channel(qGreen(from), qGreen(to)),
                channel(qBlue(from), qBlue(to)));
}

// Tile rows 0 to tileHeight - 1, shaded from top to bottom.
QRgb faceColour(int y)
{
    const int clamped = std::clamp(y, faceTop, faceBottom);
    return mix(faceTopColour, faceBottomColour,
               double(clamped - faceTop) / double(faceBottom - faceTop));
}

QRgb rightColour(int y)
{
    return mix(rightTopColour, rightBottomColour, double(y) / double(tileHeight - 1));
}

// One pixel of a tile, like a raised key lit from the top right. Where two bevels meet, the
// nearer outer edge wins, which cuts the corners at 45 degrees; the top-right cut is a white
// highlight softened by a half-white pixel on either side.
QRgb tilePixel(int x, int y)
{
    const int toLeft = x;
    const int toTop = y;
    const int toRight = tileWidth - 1 - x;
    const int toBottom = tileHeight - 1 - y;

    enum class Side { Face, Top, Left, Bottom, Right } side = Side::Face;
    int nearest = std::max(tileWidth, tileHeight);
    const auto consider = [&](Side candidate, int distance, int width) {
        if (distance < width && distance < nearest) {
            side = candidate;
            nearest = distance;
        }
    };
    consider(Side::Top, toTop, topWidth);
    consider(Side::Right, toRight, rightWidth);
    consider(Side::Left, toLeft, leftWidth);
    consider(Side::Bottom, toBottom, bottomWidth);

    const auto ramp = [&](QRgb bevel, int band, int width) {
        // Step evenly from the bevel's band into the face over the ramp's pixels.
        return mix(bevel, faceColour(y), double(nearest - band + 1) / double(width - band + 1));
    };

    switch (side) {
    case Side::Top:
        if (toTop == toRight)
            return white;
        if (toRight - toTop == 1)
            return mix(topColour, white, 0.5);
        return topColour;
    case Side::Right:
        if (toTop - toRight == 1 && toTop < topWidth)
            return mix(rightColour(y), white, 0.5);
        if (nearest < rightBand)
            return rightColour(y);
        return ramp(rightColour(y), rightBand, rightWidth);
    case Side::Left:
        return nearest < leftBand ? leftColour : ramp(leftColour, leftBand, leftWidth);
    case Side::Bottom:
        return nearest < bottomBand ? bottomColour : ramp(bottomColour, bottomBand, bottomWidth);
    case Side::Face:
        break;
    }
    return faceColour(y);
}

QFont labelFont()
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setItalic(true);
    // Outlines without hinting come out the same whatever the machine's font settings are.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::NoFontMerging);
    font.setPixelSize(22);
    const QFontInfo info(font);
    if (info.family() != font.family() || !info.italic()) {
        std::fprintf(stderr,
                     "The labels need Liberation Sans Italic (Debian: fonts-liberation).\n");
        std::exit(EXIT_FAILURE);
    }
    return font;
}

} // namespace

QImage weekdayStrip()
{
    QImage strip(stripWidth, stripHeight, QImage::Format_RGB32);
    strip.fill(white);
    // 72 dots per inch, recorded in the file's header.
    strip.setDotsPerMeterX(2835);
    strip.setDotsPerMeterY(2835);
    for (const int left : tileLefts) {
        for (int y = 0; y < tileHeight; ++y) {
            for (int x = 0; x < tileWidth && left + x < stripWidth; ++x)
                strip.setPixel(left + x, tileTop + y, tilePixel(x, y));
        }
    }

    const QFont font = labelFont();
    // The outlines are scaled so that the capitals are exactly capHeight pixels high.
    const double scale = capHeight / QFontMetricsF(font).capHeight();
    QPainter painter(&strip);
    painter.setRenderHint(QPainter::Antialiasing);
    for (std::size_t day = 0; day < tileLefts.size(); ++day) {
        QPainterPath label;
        label.addText(0, 0, font, QString::fromLatin1(dayLabels[day]));
        QTransform toTile;
        const QRectF ink = label.boundingRect();
        toTile.translate(tileLefts[day] + tileWidth / 2.0 - ink.center().x() * scale,
                         capTop + capHeight);
        toTile.scale(scale, scale);
        painter.fillPath(toTile.map(label), QColor(labelColour));
    }
    return strip;
}
