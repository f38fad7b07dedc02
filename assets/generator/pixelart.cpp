#include "pictures.h"

#include <QList>

#include <array>
#include <initializer_list>
#include <string_view>

namespace {

// The 16 colours of the standard VGA palette, each drawn with one letter in the pixel art below.
// A '.' is the picture's background.
struct Swatch
{
    char key;
    QRgb colour;
};
constexpr std::array vga{
    Swatch{'K', qRgb(0, 0, 0)},       Swatch{'M', qRgb(128, 0, 0)},
    Swatch{'G', qRgb(0, 128, 0)},     Swatch{'O', qRgb(128, 128, 0)},
    Swatch{'N', qRgb(0, 0, 128)},     Swatch{'P', qRgb(128, 0, 128)},
    Swatch{'T', qRgb(0, 128, 128)},   Swatch{'S', qRgb(192, 192, 192)},
    Swatch{'D', qRgb(128, 128, 128)}, Swatch{'R', qRgb(255, 0, 0)},
    Swatch{'L', qRgb(0, 255, 0)},     Swatch{'Y', qRgb(255, 255, 0)},
    Swatch{'B', qRgb(0, 0, 255)},     Swatch{'F', qRgb(255, 0, 255)},
    Swatch{'A', qRgb(0, 255, 255)},   Swatch{'W', qRgb(255, 255, 255)},
};
// One more palette entry after the VGA colours, for pictures with see-through pixels.
constexpr int transparentIndex = vga.size();

int indexOf(char key)
{
    for (std::size_t i = 0; i < vga.size(); ++i) {
        if (vga[i].key == key)
            return int(i);
    }
    return -1;
}

// A palette image filled with one VGA colour, or transparent for '.'. Only a picture with
// see-through pixels gets the transparent palette entry.
QImage canvas(int width, int height, char background, bool seeThrough = false)
{
    QList<QRgb> table;
    for (const Swatch &swatch : vga)
        table.append(swatch.colour);
    if (seeThrough || background == '.')
        table.append(qRgba(0, 0, 0, 0));
    QImage image(width, height, QImage::Format_Indexed8);
    image.setColorTable(table);
    image.fill(background == '.' ? transparentIndex : indexOf(background));
    // Fixed, so that the files do not depend on the screen of the machine drawing them.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    return image;
}

// Copies pixel art onto the image with its top-left corner at (left, top). In the art, '.'
// leaves the image as it is and '#' stands for the given ink.
void blit(QImage &image, int left, int top, std::initializer_list<std::string_view> art,
          char ink = '#')
{
    int y = top;
    for (const std::string_view row : art) {
        for (std::size_t x = 0; x < row.size(); ++x) {
            const char key = row[x] == '#' ? ink : row[x];
            if (key == '.')
                continue;
            image.setPixel(left + int(x), y, key == ',' ? transparentIndex : indexOf(key));
        }
        ++y;
    }
}

// The product name over two lines, in lettering one pixel thin, with an L-shaped rule along
// the right and bottom edges.
QImage nameIcon(char background, bool seeThrough)
{
    QImage icon = canvas(32, 32, background, seeThrough);
    blit(icon, 1, 2,
         {
             "#######.......#....",
             "...#..........#....",
             "...#..........#....",
             "...#..........#....",
             "...#.....###..#.##.",
             "...#........#.##..#",
             "...#.....####.#...#",
             "...#....#...#.#...#",
             "...#....#..##.##..#",
             "...#.....##.#.#.##.",
         },
         'F');
    blit(icon, 13, 15,
         {
             "#...............",
             "#...............",
             "#........#......",
             "#.....#..#......",
             "#........#......",
             "#.##..#.###..##.",
             "##..#.#..#..#..#",
             "#...#.#..#..#..#",
             "#...#.#..#..#..#",
             "##..#.#..#..#..#",
             "#.##..#..##..##.",
         },
         'F');
    const int magenta = indexOf('F');
    for (int y = 2; y <= 29; ++y)
        icon.setPixel(30, y, magenta);
    for (int x = 1; x <= 30; ++x)
        icon.setPixel(x, 29, magenta);
    return icon;
}

} // namespace

QImage windowIcon()
{
    return nameIcon('W', false);
}

QImage programIcon()
{
    QImage icon = nameIcon('L', true);
    // A see-through band down the right edge and along the bottom, clear of the top-right and
    // bottom-left corners.
    for (int y = 3; y < 32; ++y)
        icon.setPixel(31, y, transparentIndex);
    for (int y = 30; y < 32; ++y) {
        for (int x = 2; x < 32; ++x)
            icon.setPixel(x, y, transparentIndex);
    }
    return icon;
}

// The art keeps clear of the last row and column, where the disabled look's shadow falls.
QImage closeGlyph()
{
    QImage glyph = canvas(18, 18, '.');
    blit(glyph, 0, 0,
         {
             ".........GGGGGGG..",
             ".........GWWWWWG..",
             "...N.....GGGGGGG..",
             "...NNN............",
             "...NTTNNNNNNNNNNN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NYTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTTTNYYYYYYYN.",
             "...NTTNNNNNNNNNNN.",
             "...NNN............",
             "..................",
         });
    return glyph;
}

QImage disabledGlyph(const QImage &glyph)
{
    // The classic engraved look: every dark pixel turns grey over a white copy shifted one
    // pixel down and right; light pixels and the background disappear.
    QImage disabled = canvas(glyph.width(), glyph.height(), '.');
    const auto dark = [&glyph](int x, int y) {
        const QRgb pixel = glyph.pixel(x, y);
        return qAlpha(pixel) != 0 && qGray(pixel) < 160;
    };
    const int grey = indexOf('D');
    const int white = indexOf('W');
    for (int y = 0; y < glyph.height(); ++y) {
        for (int x = 0; x < glyph.width(); ++x) {
            if (dark(x, y))
                disabled.setPixel(x, y, grey);
            else if (x > 0 && y > 0 && dark(x - 1, y - 1))
                disabled.setPixel(x, y, white);
        }
    }
    return disabled;
}
