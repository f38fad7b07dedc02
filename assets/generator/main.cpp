// Draws the window's pictures and writes them into the directory named on the command line.

#include "pictures.h"

#include <QDir>
#include <QGuiApplication>
#include <QImageWriter>

#include <cstdio>
#include <cstdlib>

namespace {

bool write(const QImage &image, const QDir &directory, const QString &name, int quality = -1)
{
    QImageWriter writer(directory.filePath(name));
    writer.setQuality(quality);
    // For the JPEG: plain baseline with the standard Huffman tables, which every decoder
    // reads. The PNG writer ignores both.
    writer.setOptimizedWrite(false);
    writer.setProgressiveScanWrite(false);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "%s: %s\n", qPrintable(writer.fileName()),
                 qPrintable(writer.errorString()));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // Only images are drawn: no screen is needed, and none may change the result.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return EXIT_FAILURE;
    }
    const QDir directory(QString::fromLocal8Bit(argv[1]));
    if (!directory.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "%s: cannot create the directory\n", argv[1]);
        return EXIT_FAILURE;
    }

    const QImage glyph = closeGlyph();
    const bool written =
        write(weekdayStrip(), directory, QStringLiteral("weekdays.jpg"), 75) &&
        write(windowIcon(), directory, QStringLiteral("windowicon.png")) &&
        write(programIcon(), directory, QStringLiteral("programicon.png")) &&
        write(glyph, directory, QStringLiteral("close.png")) &&
        write(disabledGlyph(glyph), directory, QStringLiteral("close-disabled.png"));
    return written ? EXIT_SUCCESS : EXIT_FAILURE;
}
