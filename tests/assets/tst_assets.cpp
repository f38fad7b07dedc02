/*
 * Checks the program's picture files, from raw bytes to finished look. The weekday strip is parsed
 * as a JPEG, its header compared with the expected frame and tables, then decoded and sampled with
 * tolerances. The PNG icons and close glyphs are lossless, so their pixels are compared exactly.
 * Two last tests tie the files to the build: the pictures decoded into the program must equal
 * them, and the generator, run afresh into a temporary folder, must give the same bytes.
 */
#include "decodedpictures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Byte values as ints, so that a failed comparison prints numbers rather than characters.
using Bytes = std::vector<int>;

std::string assetPath(const char *name)
{
    return std::string(TABBITO_ASSETS_DIR) + "/" + name;
}

QImage loadImage(const char *name)
{
    // A file that cannot be read gives a null image of size 0 x 0, which fails the size check its
    // callers make before they read a pixel. ARGB32 is not premultiplied, so colours come back as
    // stored.
    QImage image(QString::fromStdString(assetPath(name)));
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Compares each channel by itself and leaves alpha out: with tolerance 16 an expected red of 127
// accepts 111 to 143. An AssertionResult rather than a bool lets EXPECT_TRUE print both colours.
testing::AssertionResult near(QRgb actual, QRgb expected, int tolerance)
{
    const bool close = std::abs(qRed(actual) - qRed(expected)) <= tolerance &&
                       std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
                       std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
    if (close)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got RGB " << qRed(actual) << "," << qGreen(actual) << "," << qBlue(actual)
           << ", expected " << qRed(expected) << "," << qGreen(expected) << "," << qBlue(expected)
           << " within " << tolerance;
}

// ---- The weekday strip's file format ----

struct Segment
{
    int marker;
    Bytes payload;
};

// The marker segments from the start of the file up to and including the start of scan.
std::vector<Segment> jpegHeader(const Bytes &file)
{
    std::vector<Segment> segments;
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8)
        return segments;
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const int marker = file[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker's. A first
        // segment at offset 2 with length 16 has its 14 payload bytes at 6 to 19, and the next
        // marker at 20.
        const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
        // A length below 2 would put the payload's end before its start. Stopping here leaves a
        // list that does not end in 0xDA, which the test reports as no start of scan.
        if (length < 2 || at + 2 + length > file.size())
            break;
        segments.push_back(
            {marker, Bytes(file.begin() + long(at) + 4, file.begin() + long(at + 2 + length))});
        // Compressed picture data follows the start of scan, not segments with a length, so the
        // walk cannot go on past it.
        if (marker == 0xDA)
            break;
        at += 2 + length;
    }
    return segments;
}

// The quantisation tables of the JPEG standard's annex K, in row order.
constexpr std::array<int, 64> luminanceQuantisation{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr std::array<int, 64> chrominanceQuantisation{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};
// Row-order position of each coefficient in the file's zigzag order.
constexpr std::array<int, 64> zigzag{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// A standard table scaled the usual way for a quality of 75 (factor 200 - 2 * 75 percent), in
// zigzag order.
Bytes scaledForQuality75(const std::array<int, 64> &table)
{
    Bytes scaled;
    // The added 50 rounds to the nearest whole number: 16 becomes 850 / 100 = 8 and 99 becomes
    // 5000 / 100 = 50. Walking zigzag gives the file's order, so the third value comes from
    // position 8 of the table, where 12 becomes 6.
    for (const int position : zigzag)
        scaled.push_back(std::clamp((table[position] * 50 + 50) / 100, 1, 255));
    return scaled;
}

// The Huffman tables of annex K: code counts per length 1 to 16, then the symbols.
Bytes huffmanTable(std::initializer_list<int> counts, std::initializer_list<int> symbols)
{
    // The layout of a table in the file without its leading class and id byte, so that the two
    // compare as whole vectors. The counts must add up to the number of symbols: 1 + 5 + 6 x 1 =
    // 12 in the first table below.
    Bytes table(counts.begin(), counts.end());
    table.insert(table.end(), symbols.begin(), symbols.end());
    return table;
}

const Bytes dcLuminance = huffmanTable({0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
const Bytes dcChrominance = huffmanTable({0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
// The counts for lengths 1 to 15 give 37 symbols, and 0x7d adds 125 codes of 16 bits: 162 in all.
const Bytes acLuminance = huffmanTable(
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});
const Bytes acChrominance = huffmanTable(
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});

// Works on the bytes without an image decoder, because a decoder would accept a progressive file
// or other tables just as well and show nothing of the difference.
TEST(WeekdayStrip, IsABaselineJfifFileWithTheStandardTables)
{
    std::ifstream in(assetPath("weekdays.jpg"), std::ios::binary);
    // Going through unsigned char keeps each value in 0 to 255; a signed char would turn 0xFF into
    // -1, and no marker would match.
    const std::vector<unsigned char> raw{std::istreambuf_iterator<char>(in), {}};
    const Bytes file(raw.begin(), raw.end());
    // A file that could not be opened is empty here; stopping keeps the indexes below from running
    // off the front.
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[file.size() - 2], 0xFF);
    EXPECT_EQ(file[file.size() - 1], 0xD9) << "the file must end with the end-of-image marker";
    const std::vector<Segment> segments = jpegHeader(file);
    ASSERT_FALSE(segments.empty()) << "no start-of-image marker or no segments";
    ASSERT_EQ(segments.back().marker, 0xDA) << "no start of scan";

    // JFIF 1.01 comes first, with the density in dots per inch.
    EXPECT_EQ(segments.front().marker, 0xE0);
    // After the name and its zero byte come version 1 and 1, unit 1 for dots per inch, 72 in each
    // direction as two bytes, and a thumbnail of 0 x 0.
    EXPECT_EQ(segments.front().payload,
              (Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0}));

    // Baseline only, 8 bits, 478 x 77, Y at 2 x 2 with table 0, Cb and Cr at 1 x 1 with table 1.
    const auto isFrame = [](const Segment &s) {
        // These three codes lie in the range of the frame markers but start no frame; 0xC4, for
        // one, holds Huffman tables.
        return s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 &&
               s.marker != 0xCC;
    };
    ASSERT_EQ(std::count_if(segments.begin(), segments.end(), isFrame), 1);
    const Segment &frame = *std::find_if(segments.begin(), segments.end(), isFrame);
    EXPECT_EQ(frame.marker, 0xC0) << "not a baseline frame";
    // Height comes before width, each in two bytes: 77 is 0, 77 and 478 is 1, 222. A sampling byte
    // has the horizontal factor in its high half and the vertical one in its low half.
    EXPECT_EQ(frame.payload,
              (Bytes{8, 0, 77, 478 >> 8, 478 & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));

    // Each table may come in a segment of its own or share one; collect them by their ids.
    std::array<std::optional<Bytes>, 2> quantisation;
    std::array<std::array<std::optional<Bytes>, 2>, 2> huffman; // [class][id]
    for (const Segment &segment : segments) {
        const Bytes &p = segment.payload;
        std::size_t at = 0;
        if (segment.marker == 0xDB) {
            // A table takes 65 bytes: one with the precision in its high half and the id in its
            // low half, then 64 values. A segment with both tables has 130 bytes and goes round
            // twice.
            while (at + 65 <= p.size()) {
                ASSERT_EQ(p[at] >> 4, 0) << "16-bit quantisation values";
                // Must come before the id is used as an index, since the array has two entries.
                ASSERT_LT(p[at] & 0xF, 2);
                quantisation[p[at] & 0xF] =
                    Bytes(p.begin() + long(at) + 1, p.begin() + long(at) + 65);
                at += 65;
            }
            EXPECT_EQ(at, p.size());
        } else if (segment.marker == 0xC4) {
            while (at + 17 <= p.size()) {
                // The 16 counts say how many symbol bytes follow. For the luminance DC table they
                // add up to 12, so the entry takes 1 + 16 + 12 = 29 bytes, and the 28 after the
                // class and id byte are kept.
                std::size_t symbols = 0;
                for (std::size_t i = 1; i <= 16; ++i)
                    symbols += p[at + i];
                // The counts come from the file and could point past the segment's end, so they
                // are checked before the copy.
                ASSERT_LE(at + 17 + symbols, p.size());
                ASSERT_LT(p[at] >> 4, 2);
                ASSERT_LT(p[at] & 0xF, 2);
                huffman[p[at] >> 4][p[at] & 0xF] =
                    Bytes(p.begin() + long(at) + 1, p.begin() + long(at + 17 + symbols));
                at += 17 + symbols;
            }
            EXPECT_EQ(at, p.size());
        }
    }

    const struct
    {
        const char *name;
        const std::optional<Bytes> &actual;
        Bytes expected;
    } tables[] = {
        {"luminance quantisation", quantisation[0], scaledForQuality75(luminanceQuantisation)},
        {"chrominance quantisation", quantisation[1], scaledForQuality75(chrominanceQuantisation)},
        {"luminance DC codes", huffman[0][0], dcLuminance},
        {"chrominance DC codes", huffman[0][1], dcChrominance},
        {"luminance AC codes", huffman[1][0], acLuminance},
        {"chrominance AC codes", huffman[1][1], acChrominance},
    };
    for (const auto &table : tables) {
        SCOPED_TRACE(table.name);
        // An empty slot means that no segment held this table; it must not be dereferenced on the
        // next line.
        ASSERT_TRUE(table.actual.has_value()) << "missing";
        EXPECT_EQ(*table.actual, table.expected);
    }
}

// ---- The weekday strip's picture ----

constexpr std::array tileLefts{1, 70, 139, 207, 276, 345, 414};
// The tiles stand 69 columns apart, but 68 from the third to the fourth, so their left edges
// cannot be computed from one step.
constexpr int tileWidth = 65;

// Makes three passes over the same decoded picture: colours at sample points, brightness on either
// side of the tile edges, then the extent and colour of each label. Named entries let a failure
// tell which tile and which part is wrong.
TEST(WeekdayStrip, ShowsSevenBevelledTilesWithTheirLabels)
{
    const QImage strip = loadImage("weekdays.jpg");
    ASSERT_EQ(strip.size(), QSize(478, 77));

    // JPEG blurs colour over 2 x 2 pixels and rings next to sharp edges, hence the tolerances;
    // the colours told apart here differ by far more.
    constexpr QRgb white = qRgb(255, 255, 255);
    struct Sample
    {
        std::string name;
        int x;
        int y;
        QRgb colour;
        int tolerance;
    };
    std::vector<Sample> samples{
        {"white above the tiles", 240, 1, white, 8},
        {"white below the tiles", 240, 76, white, 16},
        {"white gap Tue-Wed", 205, 38, white, 24},
    };
    for (std::size_t day = 0; day < tileLefts.size(); ++day) {
        const int left = tileLefts[day];
        const std::string tile = "tile " + std::to_string(day + 1) + " ";
        samples.push_back({tile + "left bevel", left + 3, 38, qRgb(127, 22, 2), 16});
        samples.push_back({tile + "top bevel", left + 32, 8, qRgb(254, 172, 119), 16});
        samples.push_back({tile + "bottom bevel", left + 32, 70, qRgb(137, 7, 2), 16});
        if (left + 60 < strip.width())
            samples.push_back({tile + "right bevel", left + 60, 38, qRgb(252, 201, 187), 16});
        samples.push_back({tile + "face top", left + 20, 15, qRgb(254, 229, 194), 16});
        samples.push_back({tile + "face bottom", left + 20, 60, qRgb(254, 240, 231), 16});
        if (day + 1 < tileLefts.size()) {
            // The middle between this tile's end and the next tile's start: for the first, (1 + 65
            // + 70) / 2 = 68, within the gap of columns 66 to 69.
            const int gap = (left + tileWidth + tileLefts[day + 1]) / 2;
            samples.push_back({tile + "gap after", gap, 38, white, 24});
        }
    }
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.name);
        EXPECT_TRUE(near(strip.pixel(sample.x, sample.y), sample.colour, sample.tolerance));
    }

    // The tiles' outer edges, sharp in the full-resolution brightness: each tile starts and
    // ends exactly where it should, and the seventh runs to the picture's right edge.
    struct Edge
    {
        std::string name;
        int x;
        int y;
        int minGrey;
        int maxGrey;
    };
    std::vector<Edge> edges;
    for (std::size_t day = 0; day < tileLefts.size(); ++day) {
        const int left = tileLefts[day];
        // Cut to the picture for the seventh tile: 414 + 64 is 478, but the last column is 477.
        const int right = std::min(left + tileWidth - 1, strip.width() - 1);
        const std::string tile = "tile " + std::to_string(day + 1) + " ";
        edges.push_back({tile + "column before", left - 1, 38, 230, 255});
        // The dark limits differ by side. By qGray the left bevel's colour is 54 and the bottom's
        // 50, both under 90, while the paler top is 191, under 215, and the right 216, under 225.
        edges.push_back({tile + "first column", left, 38, 0, 90});
        edges.push_back({tile + "last column", right, 38, 0, 225});
        if (right + 1 < strip.width())
            edges.push_back({tile + "column after", right + 1, 38, 235, 255});
        edges.push_back({tile + "row above", left + 32, 3, 230, 255});
        edges.push_back({tile + "top row", left + 32, 4, 0, 215});
        edges.push_back({tile + "bottom row", left + 32, 73, 0, 90});
        edges.push_back({tile + "row below", left + 32, 74, 230, 255});
    }
    for (const Edge &edge : edges) {
        SCOPED_TRACE(edge.name);
        const int grey = qGray(strip.pixel(edge.x, edge.y));
        EXPECT_GE(grey, edge.minGrey);
        EXPECT_LE(grey, edge.maxGrey);
    }

    // The labels: dark red ink centred on each tile and set between rows 31 and 46. Ink is
    // anything clearly darker than the pale face, searched over the whole face.
    for (std::size_t day = 0; day < tileLefts.size(); ++day) {
        SCOPED_TRACE("label of tile " + std::to_string(day + 1));
        const int left = tileLefts[day];
        // Starts inside out, so that the first ink pixel sets all four. With no ink, top stays 77
        // and bottom -1, and the row checks below fail.
        int top = strip.height(), bottom = -1, leftmost = strip.width(), rightmost = -1;
        bool labelColour = false;
        for (int y = 14; y <= 61; ++y) {
            // The area stays clear of the left and bottom bevels, whose reds of 127 and 137 would
            // count as ink.
            for (int x = left + 12; x <= std::min(left + 52, strip.width() - 1); ++x) {
                const QRgb pixel = strip.pixel(x, y);
                // Red tells ink from face: the face colours sampled above have 254, the label's
                // colour 135.
                if (qRed(pixel) >= 200)
                    continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
                labelColour = labelColour || near(pixel, qRgb(135, 17, 14), 24);
            }
        }
        EXPECT_TRUE(labelColour) << "no pixel in the label's dark red";
        EXPECT_GE(top, 29);
        EXPECT_LE(top, 32);
        EXPECT_GE(bottom, 44);
        EXPECT_LE(bottom, 47);
        // Compares the ink's middle with the tile's: for the first tile that is 1 + 32 = 33, so 31
        // to 35 passes. Dividing by 2.0 keeps the half column that an even width gives.
        EXPECT_NEAR((leftmost + rightmost) / 2.0, left + (tileWidth - 1) / 2.0, 2.0);
    }
}

// ---- The icons and the close glyph ----

constexpr std::array<QRgb, 16> vgaColours{
    qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
    qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
    qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
    qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
};
constexpr QRgb magenta = qRgb(255, 0, 255);

bool isVga(QRgb pixel)
{
    // Alpha is compared too: qRgb sets it to 255, so a half-transparent pixel does not count.
    return std::find(vgaColours.begin(), vgaColours.end(), pixel) != vgaColours.end();
}

// Sorts each pixel into one of four kinds, tested in this order: transparent, rule, lettering,
// background. The scan also gathers the extent of each line of lettering, which is checked once
// the picture is done.
TEST(Icons, ShowTheNameAndTheRuleInMagenta)
{
    const struct
    {
        const char *file;
        QRgb background;
        std::function<bool(int, int)> transparent;
    } icons[] = {
        {"windowicon.png", qRgb(255, 255, 255), [](int, int) { return false; }},
        {"programicon.png", qRgb(0, 255, 0),
         [](int x, int y) { return (x == 31 && y >= 3) || (y >= 30 && x >= 2); }},
    };
    // The lettering's two lines: left, top and bottom edges of the ink, and the box it must stay
    // in.
    const struct
    {
        int left;
        int top;
        int bottom;
        // Both corners belong to the box, so the first spans columns 1 to 29 and rows 2 to 11. The
        // ink's right edge is held only by this box; its other three edges are checked exactly.
        QRect box;
    } lines[] = {{1, 2, 11, QRect(QPoint(1, 2), QPoint(29, 11))},
                 {13, 15, 25, QRect(QPoint(13, 15), QPoint(29, 25))}};

    for (const auto &icon : icons) {
        SCOPED_TRACE(icon.file);
        const QImage image = loadImage(icon.file);
        ASSERT_EQ(image.size(), QSize(32, 32));
        // These start null, and uniting a null rectangle with another gives the other, so the
        // first pixel sets the extent. A line without ink keeps left 0 and fails against 1 or 13.
        std::array<QRect, 2> ink;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
                const QRgb pixel = image.pixel(x, y);
                // In the program icon these pixels lie right of and below the rule. The strip's
                // ends stay opaque: (31, 2) and (1, 30) must be background.
                if (icon.transparent(x, y)) {
                    EXPECT_EQ(qAlpha(pixel), 0);
                    continue;
                }
                ASSERT_EQ(qAlpha(pixel), 255);
                // A column and a row that meet at (30, 29). They are tested before the lettering,
                // because their pixels are magenta too and lie outside both boxes.
                const bool rule = (x == 30 && y >= 2 && y <= 29) || (y == 29 && x >= 1 && x <= 30);
                if (rule) {
                    EXPECT_EQ(pixel, magenta) << "the rule";
                } else if (pixel == magenta) {
                    const auto line =
                        std::find_if(std::begin(lines), std::end(lines),
                                     [x, y](const auto &l) { return l.box.contains(x, y); });
                    // Needed before the index below: a miss would give 2, past the two entries of
                    // ink.
                    ASSERT_NE(line, std::end(lines)) << "magenta outside the lettering";
                    QRect &box = ink[std::size_t(line - std::begin(lines))];
                    box = box.united(QRect(x, y, 1, 1));
                } else {
                    EXPECT_EQ(pixel, icon.background);
                }
            }
        }
        for (std::size_t i = 0; i < ink.size(); ++i) {
            SCOPED_TRACE("lettering line " + std::to_string(i + 1));
            EXPECT_EQ(ink[i].left(), lines[i].left);
            EXPECT_EQ(ink[i].top(), lines[i].top);
            EXPECT_EQ(ink[i].bottom(), lines[i].bottom);
        }
    }
}

// Limits the colours of both glyphs and allows nothing half transparent. The required colours make
// a blank picture fail as well, which the limits alone would let through.
TEST(CloseGlyph, IsSmallPixelArtOnATransparentBackground)
{
    const QRgb navy = qRgb(0, 0, 128), green = qRgb(0, 128, 0);
    const QRgb grey = qRgb(128, 128, 128), white = qRgb(255, 255, 255);
    const struct
    {
        const char *file;
        std::vector<QRgb> allowed; // empty: any VGA colour
        std::vector<QRgb> required;
    } glyphs[] = {
        {"close.png", {}, {navy, green}},
        {"close-disabled.png", {grey, white}, {grey, white}},
    };
    for (const auto &glyph : glyphs) {
        SCOPED_TRACE(glyph.file);
        const QImage image = loadImage(glyph.file);
        ASSERT_EQ(image.size(), QSize(18, 18));
        for (const QPoint corner : {QPoint(0, 0), QPoint(17, 0), QPoint(0, 17), QPoint(17, 17)})
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
        std::vector<QRgb> seen;
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) == 0)
                    continue;
                ASSERT_EQ(qAlpha(pixel), 255);
                // Olive is the old see-through colour: it must have become transparent.
                EXPECT_NE(pixel, qRgb(128, 128, 0));
                // The VGA set contains olive, so for close.png only the check above keeps it out.
                const bool allowed = glyph.allowed.empty()
                                         ? isVga(pixel)
                                         : std::find(glyph.allowed.begin(), glyph.allowed.end(),
                                                     pixel) != glyph.allowed.end();
                EXPECT_TRUE(allowed) << std::hex << pixel;
                seen.push_back(pixel);
            }
        }
        for (const QRgb colour : glyph.required)
            EXPECT_NE(std::find(seen.begin(), seen.end(), colour), seen.end())
                << "missing colour " << std::hex << colour;
    }
}

// ---- The pictures as the window shows them ----

// The window shows pixels decoded when the program was built; they must be the files' own.
TEST(DecodedPictures, AreThePixelsOfTheirFiles)
{
    const struct
    {
        Picture picture;
        const char *file;
    } pictures[] = {
        {Picture::WeekdayStrip, "weekdays.jpg"},        {Picture::WindowIcon, "windowicon.png"},
        {Picture::ProgramIcon, "programicon.png"},      {Picture::Close, "close.png"},
        {Picture::CloseDisabled, "close-disabled.png"},
    };
    // Images in different formats do not compare equal, so both sides go to one. Premultiplying
    // also clears the colour of fully transparent pixels, so a colour hidden there makes no
    // difference.
    constexpr QImage::Format shown = QImage::Format_ARGB32_Premultiplied;
    for (const auto &entry : pictures) {
        SCOPED_TRACE(entry.file);
        const QImage file = QImage(QString::fromStdString(assetPath(entry.file)));
        // Two null images compare equal, so a file that cannot be read must fail here and not in
        // the comparison.
        ASSERT_FALSE(file.isNull());
        EXPECT_TRUE(decodedPicture(entry.picture).convertToFormat(shown) ==
                    file.convertToFormat(shown));
    }
}

// ---- The files as the generator draws them ----

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives this text rather than an empty array, so a picture drawn
    // but not committed differs from the drawn bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The generator draws the same bytes every time, so the committed pictures are its output to
// the byte: a picture edited by hand, or a generator changed without drawing them again, fails.
TEST(CommittedPictures, AreTheGeneratorsOutput)
{
    const QTemporaryDir drawn;
    ASSERT_TRUE(drawn.isValid());
    // execute waits for the generator to finish and returns its exit code, or a negative number
    // when it cannot start or crashes, so the folder is read only after a normal end.
    ASSERT_EQ(QProcess::execute(QStringLiteral(TABBITO_ASSETS_GENERATOR), {drawn.path()}), 0);
    const QStringList pictures{QStringLiteral("*.png"), QStringLiteral("*.jpg")};
    const QDir committed(QStringLiteral(TABBITO_ASSETS_DIR));
    const QStringList names = QDir(drawn.path()).entryList(pictures, QDir::Files);
    // Both lists are sorted by name, as entryList does by default. The loop below goes over the
    // drawn names alone, so a committed picture that the generator does not draw is caught here.
    EXPECT_EQ(names, committed.entryList(pictures, QDir::Files));
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(contents(drawn.filePath(name)) == contents(committed.filePath(name)));
    }
}

} // namespace
