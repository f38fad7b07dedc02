#include "application.h"
#include "formtesting.h"
#include "tform1.h"
#include "titlelabel.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace tabbito;
using namespace tabbito::testing;

// What the window draws, read back pixel by pixel from grabs of the window. The same tests run
// at the plain scale and, with QT_SCALE_FACTOR=2, at twice it; positions are then counted in
// the screen's own pixels.
namespace {

const QRgb teal = qRgb(0, 128, 128);
const QRgb olive = qRgb(128, 128, 0);
const QRgb white = qRgb(255, 255, 255);

QImage grabOf(QWidget *window, const QRect &area)
{
    return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// How much white lies on the teal, read in the red channel (none on teal, full on white), and
// the box of the pixels that are more white than teal.
struct Ink
{
    qint64 amount = 0;
    QRect box;
};

Ink inkOf(const QImage &image)
{
    qint64 sum = 0;
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int red = qRed(image.pixel(x, y));
            sum += red;
            if (red > 127)
                ink.box |= QRect(x, y, 1, 1);
        }
    }
    ink.amount = sum / 255;
    return ink;
}

qint64 whiteOnTeal(const QImage &image)
{
    return inkOf(image).amount;
}

QString at(int x, int y)
{
    return QStringLiteral("(%1,%2)").arg(x).arg(y);
}

// The columns that each row of the marker's outline spans, from the grab: -1 where a row has
// no olive pixel.
struct RowSpan
{
    int first = -1, last = -1;
};

QList<RowSpan> outlineRows(const QImage &marker)
{
    QList<RowSpan> rows(marker.height());
    for (int y = 0; y < marker.height(); ++y) {
        for (int x = 0; x < marker.width(); ++x) {
            if (marker.pixel(x, y) != olive)
                continue;
            if (rows[y].first < 0)
                rows[y].first = x;
            rows[y].last = x;
        }
    }
    return rows;
}

// Polls for the error box, notes its geometry and answers it.
class ErrorBoxMeasurer : public QObject
{
public:
    QRect frame;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;

    ErrorBoxMeasurer()
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            frame = box->frameGeometry();
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start(5);
    }

private:
    QTimer m_poll;
};

} // namespace

class TestPixels : public FormTest
{
    Q_OBJECT

private slots:
    void markerCorners_data();
    void markerCorners();
    void buttonsCoverTheirRectangles_data();
    void buttonsCoverTheirRectangles();
    void closeGlyphAndCaption();
    void titleIsBold();
    void titleIsEmboldenedAsQtDoes();
    void errorBoxHasRoomForItsCaption_data();
    void errorBoxHasRoomForItsCaption();
};

void TestPixels::markerCorners_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("day");
    QTest::addColumn<bool>("filled");
    // 3 January 2027 is a Sunday, the 9th a Saturday.
    QTest::newRow("clear-at-sunday") << QByteArray() << 3 << false;
    QTest::newRow("white-at-saturday") << QByteArray("1/9/27\r\n") << 9 << true;
}

void TestPixels::markerCorners()
{
    QFETCH(QByteArray, record);
    QFETCH(int, day);
    QFETCH(bool, filled);

    if (!record.isEmpty()) {
        QFile file(QStringLiteral("Tabbito.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(record);
    }
    auto form = shownFormOn({2027, 1, day});
    TShape *shape = FormControls(form.get()).Shape1;
    QCOMPARE(shape->isFilled(), filled);
    const QImage marker = grabOf(form.get(), shape->geometry());
    shape->hide();
    const QImage under = grabOf(form.get(), shape->geometry());
    shape->show();

    const int w = marker.width();
    const int h = marker.height();
    const int ratio = qRound(marker.devicePixelRatio());
    QCOMPARE(QSize(w, h), QSize(48, 50) * ratio);

    // The four corners are mirror images of each other.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool here = marker.pixel(x, y) == olive;
            QVERIFY2(here == (marker.pixel(w - 1 - x, y) == olive),
                     qPrintable("left and right differ at " + at(x, y)));
            QVERIFY2(here == (marker.pixel(x, h - 1 - y) == olive),
                     qPrintable("top and bottom differ at " + at(x, y)));
        }
    }

    // The straight edges: the outline is the outermost pixel of the marker, one window pixel
    // thick.
    const struct
    {
        const char *edge;
        QPoint outermost, step;
    } edges[] = {
        {"top", {w / 2, 0}, {0, 1}},
        {"bottom", {w / 2, h - 1}, {0, -1}},
        {"left", {0, h / 2}, {1, 0}},
        {"right", {w - 1, h / 2}, {-1, 0}},
    };
    for (const auto &edge : edges) {
        for (int i = 0; i <= ratio; ++i) {
            const QPoint p = edge.outermost + i * edge.step;
            QVERIFY2((marker.pixel(p) == olive) == (i < ratio),
                     qPrintable(QStringLiteral("%1 edge at %2: %3")
                                    .arg(edge.edge, at(p.x(), p.y()))
                                    .arg(marker.pixel(p), 0, 16)));
        }
    }

    // A corner is a quarter ellipse 12 x 12 across: its outline leaves the straight edges six
    // window pixels from the corner and turns round it in one unbroken line that never turns
    // back, the same read along the rows as along the columns.
    const int radius = 6 * ratio;
    const QList<RowSpan> rows = outlineRows(marker);
    QVERIFY2(rows[0].first >= radius / 2 && rows[0].first < radius,
             qPrintable(QStringLiteral("the top edge starts at column %1").arg(rows[0].first)));
    QCOMPARE(rows[radius].first, 0);
    for (int y = 1; y <= radius; ++y) {
        QVERIFY2(rows[y].first <= rows[y - 1].first,
                 qPrintable(QStringLiteral("row %1 starts at %2").arg(y).arg(rows[y].first)));
        // No gap in the curve: each row's outline reaches the column next to the row above.
        int runEnd = rows[y].first;
        while (runEnd + 1 < w && marker.pixel(runEnd + 1, y) == olive)
            ++runEnd;
        QVERIFY2(runEnd + 1 >= rows[y - 1].first,
                 qPrintable("a gap in the corner at row " + QString::number(y)));
    }
    for (int y = 0; y < radius; ++y) {
        for (int x = 0; x < radius; ++x)
            QVERIFY2((marker.pixel(x, y) == olive) == (marker.pixel(y, x) == olive),
                     qPrintable("the corner is not round at " + at(x, y)));
    }

    // Outside the outline the picture shows unchanged; inside it shows too when the marker is
    // clear, and the marker is white when filled.
    int pictureInside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb pixel = marker.pixel(x, y);
            if (pixel == olive)
                continue;
            const bool inside = x > rows[y].first && x < rows[y].last;
            const QRgb expected = inside && filled ? white : under.pixel(x, y);
            QVERIFY2(pixel == expected, qPrintable(QStringLiteral("%1 is %2, not %3")
                                                       .arg(at(x, y))
                                                       .arg(pixel, 0, 16)
                                                       .arg(expected, 0, 16)));
            if (inside && pixel != teal && pixel != white)
                ++pictureInside;
        }
    }
    if (!filled)
        QVERIFY2(pictureInside > w * h / 2, "the weekday strip does not show through the marker");
}

void TestPixels::buttonsCoverTheirRectangles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("designed");
    QTest::newRow("close") << "BitBtn1" << QRect(379, 354, 90, 34);
    QTest::newRow("taken") << "Button1" << QRect(182, 302, 136, 42);
    QTest::newRow("reset") << "Button2" << QRect(19, 353, 96, 33);
}

void TestPixels::buttonsCoverTheirRectangles()
{
    QFETCH(QString, name);
    QFETCH(QRect, designed);

    auto form = shownFormOn({2027, 1, 3});
    auto *button = form->findChild<QPushButton *>(name);
    QVERIFY(button);
    const QColor light = button->palette().color(QPalette::Light);
    const QColor shadow = button->palette().color(QPalette::Shadow);
    const QList<QPushButton *> buttons = form->findChildren<QPushButton *>();

    for (const bool focused : {false, true}) {
        QPushButton *focus = focused ? button : (button == buttons[0] ? buttons[1] : buttons[0]);
        focus->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(button->hasFocus(), focused);
        QCOMPARE(button->isDefault(), focused);

        // The grab takes one pixel of the window round the button along.
        const QImage shot = grabOf(form.get(), designed.adjusted(-1, -1, 1, 1));
        const int ratio = qRound(shot.devicePixelRatio());
        const int w = shot.width();
        const int h = shot.height();
        QString firstWrong;
        const auto check = [&](int x, int y, bool outside, QColor expected) {
            const QRgb pixel = shot.pixel(x, y);
            if (!firstWrong.isEmpty() || pixel == (outside ? teal : expected.rgb()))
                return;
            firstWrong = QStringLiteral("%1 %2: %3 at %4 %5")
                             .arg(focused ? "focused" : "unfocused", name)
                             .arg(pixel, 0, 16)
                             .arg(at(x, y), outside ? "outside the button" : "on its edge");
        };
        // The top and left edges run up to the bottom-left and top-right corners, which
        // belong to the bottom and right ones.
        for (int x = 0; x < w; ++x) {
            check(x, ratio - 1, true, {});
            check(x, h - ratio, true, {});
            if (x >= ratio && x < w - 2 * ratio)
                check(x, ratio, false, focused ? shadow : light);
            if (x >= ratio && x < w - ratio)
                check(x, h - ratio - 1, false, shadow);
        }
        for (int y = 0; y < h; ++y) {
            check(ratio - 1, y, true, {});
            check(w - ratio, y, true, {});
            if (y >= ratio && y < h - 2 * ratio)
                check(ratio, y, false, focused ? shadow : light);
            if (y >= ratio && y < h - ratio)
                check(w - ratio - 1, y, false, shadow);
        }
        QVERIFY2(firstWrong.isEmpty(), qPrintable(firstWrong));
    }
}

void TestPixels::closeGlyphAndCaption()
{
    auto form = shownFormOn({2027, 1, 3});
    const FormControls ui(form.get());
    ui.Button1->setFocus(Qt::TabFocusReason); // no focus rectangle round the caption
    QTRY_VERIFY(!ui.BitBtn1->hasFocus());
    const QImage shot = grabOf(form.get(), ui.BitBtn1->geometry());
    const int ratio = qRound(shot.devicePixelRatio());

    // The glyph as designed, each pixel repeated on a scaled screen.
    QImage glyph(QStringLiteral(":/assets/close.png"));
    QCOMPARE(glyph.size(), QSize(18, 18));
    glyph = glyph.convertToFormat(QImage::Format_ARGB32)
                .scaled(glyph.size() * ratio, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    std::optional<QPoint> found;
    for (int oy = 0; !found && oy + glyph.height() <= shot.height(); ++oy) {
        for (int ox = 0; !found && ox + glyph.width() <= shot.width(); ++ox) {
            bool match = true;
            for (int y = 0; match && y < glyph.height(); ++y) {
                for (int x = 0; match && x < glyph.width(); ++x) {
                    const QRgb g = glyph.pixel(x, y);
                    match = qAlpha(g) != 255 || shot.pixel(ox + x, oy + y) == (g | 0xff000000);
                }
            }
            if (match)
                found = QPoint(ox, oy);
        }
    }
    QVERIFY2(found, "the close glyph is not on the button");

    // The caption: every pixel right of the glyph that is not the button's face, inside the
    // bevel.
    const QRgb face = ui.BitBtn1->palette().color(QPalette::Button).rgb();
    const int glyphRight = found->x() + glyph.width(); // the first column after the glyph
    int inkLeft = -1;
    int inkRight = -1;
    for (int x = glyphRight; x < shot.width() - 2 * ratio; ++x) {
        for (int y = 2 * ratio; y < shot.height() - 2 * ratio; ++y) {
            if (shot.pixel(x, y) != face) {
                if (inkLeft < 0)
                    inkLeft = x;
                inkRight = x;
                break;
            }
        }
    }
    QVERIFY2(inkLeft >= 0, "no caption beside the glyph");
    QCOMPARE(inkLeft - glyphRight, 4 * ratio);
    const int leftMargin = found->x();
    const int rightMargin = shot.width() - 1 - inkRight;
    QVERIFY2(qAbs(leftMargin - rightMargin) <= 1,
             qPrintable(QStringLiteral("the pair stands %1 pixels from the left, %2 from the right")
                            .arg(leftMargin)
                            .arg(rightMargin)));
}

// The title's face has no bold cut of its own; drawn bold, its strokes carry clearly more ink
// than the same title drawn regular.
void TestPixels::titleIsBold()
{
    auto form = shownFormOn({2027, 1, 3});
    QLabel *title = FormControls(form.get()).Label1;
    QVERIFY(title->font().bold());
    const QImage bold = grabOf(form.get(), title->geometry());
    QFont regularFont = title->font();
    regularFont.setBold(false);
    title->setFont(regularFont);
    const QImage regular = grabOf(form.get(), title->geometry());

    QCOMPARE(bold.size(), regular.size());
    QVERIFY(whiteOnTeal(regular) > 0);
    QVERIFY2(whiteOnTeal(bold) > whiteOnTeal(regular) * 3 / 2,
             qPrintable(QStringLiteral("%1 of white drawn bold, %2 regular")
                            .arg(whiteOnTeal(bold))
                            .arg(whiteOnTeal(regular))));
}

// The title's bold is Qt's own: it gains as much ink on the same sides as a plain label in the
// same font, and with Qt's synthetic bold switched off it is drawn exactly as the regular title.
// Qt reads that switch as it loads a font, so that half runs in a process of its own.
void TestPixels::titleIsEmboldenedAsQtDoes()
{
    const char *const boldOff = "QT_NO_SYNTHESIZED_BOLD";
    auto form = shownFormOn({2027, 1, 3});
    QLabel *title = FormControls(form.get()).Label1;
    const QFont bold = title->font();
    QVERIFY(bold.bold());
    QFont regular = bold;
    regular.setBold(false);
    const QImage shown = grabOf(form.get(), title->geometry());
    if (qEnvironmentVariableIsSet(boldOff)) {
        title->setFont(regular);
        QCOMPARE(shown, grabOf(form.get(), title->geometry()));
        return;
    }

    const Qt::Alignment alignment = title->alignment();
    const Ink byQt = inkOf(titlePixels<QLabel>(title, bold, alignment));
    const Ink byQtRegular = inkOf(titlePixels<QLabel>(title, regular, alignment));
    const Ink titleBold = inkOf(shown);
    const Ink titleRegular = inkOf(titlePixels<TitleLabel>(title, regular, alignment));
    QVERIFY2(byQt.amount > byQtRegular.amount * 3 / 2, "Qt's own drawing is not emboldened");
    const qint64 gainedByQt = byQt.amount - byQtRegular.amount;
    const qint64 gained = titleBold.amount - titleRegular.amount;
    QVERIFY2(std::abs(gained - gainedByQt) * 50 <= gainedByQt,
             qPrintable(QStringLiteral("%1 gained, by Qt %2").arg(gained).arg(gainedByQt)));
    const auto grown = [](const Ink &from, const Ink &to) {
        return QMargins(from.box.left() - to.box.left(), from.box.top() - to.box.top(),
                        to.box.right() - from.box.right(), to.box.bottom() - from.box.bottom());
    };
    QCOMPARE(grown(titleRegular, titleBold), grown(byQtRegular, byQt));

    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(boldOff), QStringLiteral("1"));
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("titleIsEmboldenedAsQtDoes")});
    QVERIFY(run.waitForFinished(60000));
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
             run.readAll().constData());
}

void TestPixels::errorBoxHasRoomForItsCaption_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("shortest") << "I/O error 11";
    QTest::newRow("empty") << "";
    QTest::newRow("access-denied") << "File access denied";
    QTest::newRow("long") << "A message much longer than the caption and its title bar, to be "
                             "shown in full";
}

void TestPixels::errorBoxHasRoomForItsCaption()
{
    QFETCH(QString, message);

    ErrorBoxMeasurer measurer;
    Application::showError(message);
    QCOMPARE(measurer.title, QStringLiteral("Tabbito"));
    QCOMPARE(measurer.icon, QMessageBox::Critical);
    QCOMPARE(measurer.buttons, 1);

    // The window manager's title bar holds the window icon, the caption in a bold face and
    // three buttons. On the test desktop the icon and the buttons took 110 pixels beside the
    // caption; other desktops' are a little larger.
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleFont.setBold(true);
    const int caption = QFontMetrics(titleFont).horizontalAdvance(QStringLiteral("Tabbito"));
    QVERIFY2(measurer.frame.width() >= caption + 110,
             qPrintable(QStringLiteral("the box for \"%1\" is %2 wide, the caption %3")
                            .arg(measurer.text)
                            .arg(measurer.frame.width())
                            .arg(caption)));
    // Still in the centre of the screen, give or take its frame.
    const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
    QVERIFY2((measurer.frame.center() - centre).manhattanLength() <= 6,
             qPrintable(QStringLiteral("the box stands at %1,%2, %3 x %4")
                            .arg(measurer.frame.x())
                            .arg(measurer.frame.y())
                            .arg(measurer.frame.width())
                            .arg(measurer.frame.height())));
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestPixels test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pixels.moc"
