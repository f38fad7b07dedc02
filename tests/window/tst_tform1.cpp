#include "application.h"
#include "formtesting.h"
#include "recordfile.h"
#include "tform1.h"
#include "titlelabel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

using namespace tabbito;
using namespace tabbito::testing;

namespace {

// 3 January 2027 is a Sunday, so day number d falls on the (2 + d)th.
CivilDate dayOfWeek(int dayNumber)
{
    return {2027, 1, 2 + dayNumber};
}

QDateTime at(const CivilDate &day, QTime time)
{
    return {QDate(day.year, day.month, day.day), time};
}

// A point of one control in the coordinates of another.
QPoint pointOf(QWidget *target, QPoint where, QWidget *in)
{
    return in->mapFromGlobal(target->mapToGlobal(where));
}

void writeRecord(const QByteArray &bytes)
{
    QFile file(QString::fromLatin1(recordFileName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The title's face as its Type 1 copy, told apart from the OpenType one by its foundry.
QFont inType1Copy(QFont font)
{
    QStringList families = font.families();
    families.replaceInStrings(QStringLiteral(" [UKWN]"), QStringLiteral(" [urw]"));
    font.setFamilies(families);
    return font;
}

bool hasOpenTypeOutlines(const QFont &font)
{
    return !QRawFont::fromFont(font).fontTable("CFF ").isEmpty();
}

} // namespace

class TestTForm1 : public FormTest
{
    Q_OBJECT

private slots:
    void init();

    void windowAsCreated();
    void controlsAsCreated_data();
    void controlsAsCreated();
    void textsFitTheirLabels();
    void titleLabelDrawsAsTheType1Copy_data();
    void titleLabelDrawsAsTheType1Copy();
    void titleLooksAsInItsType1Copy();
    void refreshAtFirstExposureOnly();
    void iconicStartRefreshesAtTheFirstRestore();
    void refreshFindsTodayTaken();
    void takenPlacesMarkerOnEachDay_data();
    void takenPlacesMarkerOnEachDay();
    void mouseButtonsRunCommands_data();
    void mouseButtonsRunCommands();
    void releaseRouting();
    void onlyALeftPressMovesTheFocus_data();
    void onlyALeftPressMovesTheFocus();
    void doubleClickRunsTwice();
    void resetClearsFillInPlace();
    void focusMovesRoundTheButtons();
    void keysNeverRunTakenOrReset_data();
    void keysNeverRunTakenOrReset();
    void closeKeys_data();
    void closeKeys();
    void errorsAreShownAndSkipTheRest();
    void newDayThroughTheTimer();
    void failedNewDayLooksLikeAFreshStart();
    void failedNewDayIsNotTriedUnderItsBox();
    void commandRunsOnItsDay_data();
    void commandRunsOnItsDay();
    void dayWithoutAMidnight_data();
    void dayWithoutAMidnight();

private:
    std::unique_ptr<TForm1> makeForm();
    std::unique_ptr<TForm1> showForm();

    CivilDate m_today;
    // The local date and time the window reads: noon of m_today, unless a test sets its own.
    std::function<QDateTime()> m_now;
    int m_clockReads = 0;
    // Without the wall clock's timer, the window looks at the date by its own timer, which the
    // tests drive.
    FakeWallClockKernel m_kernel;
};

void TestTForm1::init()
{
    FormTest::init();
    m_today = dayOfWeek(1);
    m_now = [this] { return at(m_today, QTime(12, 0)); };
    m_clockReads = 0;
    m_kernel.hasTimer = false;
}

std::unique_ptr<TForm1> TestTForm1::makeForm()
{
    return std::make_unique<TForm1>(
        DateSettings{},
        [this] {
            ++m_clockReads;
            return m_now();
        },
        m_kernel);
}

std::unique_ptr<TForm1> TestTForm1::showForm()
{
    auto form = makeForm();
    form->show();
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("the window did not become active");
    return form;
}

void TestTForm1::windowAsCreated()
{
    auto form = makeForm();
    QCOMPARE(form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form->windowTitle(), QStringLiteral("Your Tabbito - pill check, Version 1.00"));
    QCOMPARE(form->size(), QSize(493, 426));
    QCOMPARE(form->pos(), QPoint(192, 114));
    QCOMPARE(form->palette().color(QPalette::Window), QColor(0, 128, 128));
    QVERIFY(form->autoFillBackground());
    QCOMPARE(QFontInfo(form->font()).pixelSize(), 11);
    QCOMPARE(QFontInfo(form->font()).family(), QStringLiteral("Liberation Sans"));
    QVERIFY(!form->windowIcon().isNull());

    // Creation order is paint order: the marker over the strip, the buttons above all.
    QStringList order;
    for (QObject *child : form->children()) {
        if (child->isWidgetType())
            order << child->objectName();
    }
    QCOMPARE(order, (QStringList{"Label1", "Image1", "Label2", "Shape1", "Label3", "Label4",
                                 "BitBtn1", "Button1", "Button2"}));

    const FormControls ui(form.get());
    QCOMPARE(ui.BitBtn1->nextInFocusChain(), ui.Button1);
    QCOMPARE(ui.Button1->nextInFocusChain(), ui.Button2);
    QVERIFY(ui.Shape1->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(!ui.Shape1->isFilled());
    // The form's description and the day status hold the marker's first place each.
    QCOMPARE(ui.Shape1->x(), designedMarkerLeft);
    QCOMPARE(ui.Image1->pixmap().size(), QSize(478, 77));
    QCOMPARE(ui.BitBtn1->iconSize(), QSize(18, 18));
    QVERIFY(!ui.BitBtn1->icon().isNull());
}

void TestTForm1::controlsAsCreated_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");

    const QString thanks = "Thank you for using 'Tabbito', free from tabbito.example.org";
    QTest::newRow("Label1") << "Label1" << QRect(8, 19, 475, 101) << "Tabbito" << 96 << true;
    QTest::newRow("Image1") << "Image1" << QRect(7, 128, 481, 73) << "" << 11 << false;
    QTest::newRow("Label2") << "Label2" << QRect(-1, 204, 490, 53) << "" << 24 << false;
    QTest::newRow("Shape1") << "Shape1" << QRect(15, 143, 48, 50) << "" << 11 << false;
    QTest::newRow("Label3") << "Label3" << QRect(2, 257, 484, 33) << "" << 24 << false;
    QTest::newRow("Label4") << "Label4" << QRect(0, 391, 488, 28) << thanks << 13 << true;
    QTest::newRow("BitBtn1") << "BitBtn1" << QRect(379, 354, 90, 34) << "&Close" << 11 << false;
    QTest::newRow("Button1") << "Button1" << QRect(182, 302, 136, 42) << "T A K E N" << 16 << true;
    QTest::newRow("Button2") << "Button2" << QRect(19, 353, 96, 33) << "Reset" << 11 << false;
}

void TestTForm1::controlsAsCreated()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);

    auto form = makeForm();
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(QFontInfo(control->font()).pixelSize(), pixelSize);
    QCOMPARE(control->font().bold(), bold);
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), text);
        QVERIFY(label->autoFillBackground()); // opaque teal
        QCOMPARE(label->palette().color(QPalette::Window), QColor(0, 128, 128));
        if (name != "Image1") {
            QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignTop);
            QVERIFY(!label->wordWrap());
            QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::white));
        }
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->focusPolicy(), Qt::TabFocus); // a left press gives the focus itself
        QCOMPARE(QFontInfo(button->font()).family(), QStringLiteral("Liberation Sans"));
    }
}

void TestTForm1::textsFitTheirLabels()
{
    auto form = makeForm();
    const FormControls ui(form.get());
    const struct
    {
        QLabel *label;
        QString text;
    } texts[] = {
        {ui.Label1, ui.Label1->text()},
        {ui.Label2, "  Today is Wednesday"},
        {ui.Label3, QString::fromLatin1(notTakenMessage.data(), notTakenMessage.size())},
        {ui.Label3, QString::fromLatin1(takenMessage.data(), takenMessage.size())},
        {ui.Label4, ui.Label4->text()},
    };
    for (const auto &entry : texts) {
        const QFontMetrics metrics(entry.label->font());
        const QRect ink = metrics.boundingRect(entry.text);
        QVERIFY2(metrics.horizontalAdvance(entry.text) <= entry.label->width() &&
                     ink.width() <= entry.label->width(),
                 qPrintable(QStringLiteral("%1 is %2 wide in %3, its label %4")
                                .arg(entry.text)
                                .arg(metrics.horizontalAdvance(entry.text))
                                .arg(QFontInfo(entry.label->font()).family())
                                .arg(entry.label->width())));
        if (entry.label != ui.Label1)
            QVERIFY2(metrics.height() <= entry.label->height(), qPrintable(entry.text));
    }
}

void TestTForm1::titleLabelDrawsAsTheType1Copy_data()
{
    QTest::addColumn<Qt::Alignment>("alignment");
    QTest::newRow("top-centre") << (Qt::AlignHCenter | Qt::AlignTop);
    QTest::newRow("middle-left") << (Qt::AlignLeft | Qt::AlignVCenter);
    QTest::newRow("bottom-right") << (Qt::AlignRight | Qt::AlignBottom);
}

// The title is read from the OpenType copy of its face, and its label sets it, drawn regular,
// pixel for pixel as a plain label sets the Type 1 copy, in any alignment.
void TestTForm1::titleLabelDrawsAsTheType1Copy()
{
    QFETCH(Qt::Alignment, alignment);
    auto form = makeForm();
    const FormControls ui(form.get());
    QFont openType = ui.Label1->font();
    QVERIFY(hasOpenTypeOutlines(openType));
    openType.setBold(false);
    const QFont type1 = inType1Copy(openType);
    QVERIFY(!hasOpenTypeOutlines(type1));

    QCOMPARE(titlePixels<TitleLabel>(ui.Label1, openType, alignment),
             titlePixels<QLabel>(ui.Label1, type1, alignment));
}

// The window's own title, in its own label: drawn regular, it is the Type 1 copy's to the pixel.
void TestTForm1::titleLooksAsInItsType1Copy()
{
    auto form = makeForm();
    const FormControls ui(form.get());
    QVERIFY(qobject_cast<TitleLabel *>(ui.Label1));
    QFont regular = ui.Label1->font();
    regular.setBold(false);
    ui.Label1->setFont(regular);
    QCOMPARE(ui.Label1->grab().toImage(),
             titlePixels<QLabel>(ui.Label1, inType1Copy(regular), ui.Label1->alignment()));
}

// KWin maps a window started minimised and exposes it for a moment before it minimises it (map,
// expose, unmap); the offscreen platform, too, exposes a window shown minimised at once. The user
// has not seen the window yet, so the record is left alone until the first restore.
void TestTForm1::iconicStartRefreshesAtTheFirstRestore()
{
    auto form = makeForm();
    const FormControls ui(form.get());
    form->showMinimized();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(form->windowState(), Qt::WindowMinimized);
    // Each map of the window exposes it again.
    QExposeEvent expose(QRect(QPoint(), form->size()));
    QCoreApplication::sendEvent(form->windowHandle(), &expose);
    QCoreApplication::processEvents();
    QVERIFY(!QFile::exists(QString::fromLatin1(recordFileName)));
    QCOMPARE(ui.Label2->text(), QString());
    QCOMPARE(m_clockReads, 0);

    form->showNormal();
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Sunday"));
    QCOMPARE(ui.Label3->text(), QStringLiteral("When you take today's pills, click 'TAKEN':"));
    QCOMPARE(recordBytes(), QByteArray("0000000\r\n"));
    QCOMPARE(m_clockReads, 1);
}

void TestTForm1::refreshAtFirstExposureOnly()
{
    auto form = makeForm();
    const FormControls ui(form.get());
    QVERIFY(!QFile::exists(QString::fromLatin1(recordFileName)));
    QCOMPARE(ui.Label2->text(), QString());

    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Sunday"));
    QCOMPARE(ui.Label3->text(), QStringLiteral("When you take today's pills, click 'TAKEN':"));
    QCOMPARE(recordBytes(), QByteArray("0000000\r\n"));
    QCOMPARE(LastTaken, std::string("0000000"));
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(!ui.Shape1->isFilled());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QCOMPARE(QApplication::focusWidget(), ui.BitBtn1);

    // Neither another activation nor a restore from minimised refreshes again.
    writeRecord("1/3/27\r\n");
    form->showMinimized();
    form->showNormal();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    QCOMPARE(ui.Label3->text(), QStringLiteral("When you take today's pills, click 'TAKEN':"));
    QVERIFY(!ui.Shape1->isFilled());
}

void TestTForm1::refreshFindsTodayTaken()
{
    m_today = dayOfWeek(7);
    writeRecord("1/9/27\r\n");
    auto form = showForm();
    const FormControls ui(form.get());
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Saturday"));
    QCOMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    QCOMPARE(ui.Shape1->geometry(), QRect(429, 143, 48, 50));
    QVERIFY(ui.Shape1->isFilled());
}

void TestTForm1::takenPlacesMarkerOnEachDay_data()
{
    QTest::addColumn<int>("day");
    QTest::addColumn<int>("left");
    QTest::addColumn<QByteArray>("record");
    const char *names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                           "Thursday", "Friday", "Saturday"};
    for (int day = 1; day <= 7; ++day)
        QTest::newRow(names[day - 1])
            << day << 69 * day - 54 << QByteArray("1/") + QByteArray::number(2 + day) + "/27\r\n";
}

void TestTForm1::takenPlacesMarkerOnEachDay()
{
    QFETCH(int, day);
    QFETCH(int, left);
    QFETCH(QByteArray, record);

    m_today = dayOfWeek(day);
    auto form = showForm();
    const FormControls ui(form.get());
    QCOMPARE(ui.Shape1->x(), 15);
    QTest::mouseClick(ui.Button1, Qt::LeftButton);
    QCOMPARE(recordBytes(), record);
    QCOMPARE(ui.Shape1->geometry(), QRect(left, 143, 48, 50));
    QVERIFY(ui.Shape1->isFilled());
    // The status message keeps what the start-up refresh said.
    QCOMPARE(ui.Label3->text(), QStringLiteral("When you take today's pills, click 'TAKEN':"));
}

void TestTForm1::mouseButtonsRunCommands_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestTForm1::mouseButtonsRunCommands()
{
    QFETCH(Qt::MouseButton, button);
    auto form = showForm();
    const FormControls ui(form.get());

    QTest::mouseClick(ui.Button1, button);
    QCOMPARE(recordBytes(), QByteArray("1/3/27\r\n"));
    QVERIFY(ui.Shape1->isFilled());

    QTest::mouseClick(ui.Button2, button);
    QCOMPARE(recordBytes(), QByteArray("0\r\n"));
    QVERIFY(!ui.Shape1->isFilled());
    QVERIFY(form->isVisible());

    QTest::mouseClick(ui.BitBtn1, button);
    QVERIFY(!form->isVisible());
}

void TestTForm1::releaseRouting()
{
    auto form = showForm();
    const FormControls ui(form.get());
    const QPoint offButtons = ui.Label4->geometry().center();

    // A left press on TAKEN released off it still counts for TAKEN, and moves the focus.
    QTest::mousePress(ui.Button1, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), ui.Button1);
    QTest::mouseRelease(ui.Button1, Qt::LeftButton, {},
                        pointOf(form.get(), offButtons, ui.Button1));
    QCOMPARE(recordBytes(), QByteArray("1/3/27\r\n"));
    QVERIFY(!ui.Button1->isDown());

    // A right press on TAKEN released over Reset counts for Reset alone.
    QTest::mousePress(ui.Button1, Qt::RightButton);
    QTest::mouseRelease(ui.Button1, Qt::RightButton, {},
                        pointOf(ui.Button2, ui.Button2->rect().center(), ui.Button1));
    QCOMPARE(recordBytes(), QByteArray("0\r\n"));

    // A middle press on Reset released off every button counts for nothing.
    const int reads = m_clockReads;
    QTest::mousePress(ui.Button2, Qt::MiddleButton);
    QTest::mouseRelease(ui.Button2, Qt::MiddleButton, {},
                        pointOf(form.get(), offButtons, ui.Button2));
    QCOMPARE(recordBytes(), QByteArray("0\r\n"));

    // A right press on the background released over TAKEN counts for TAKEN.
    QTest::mousePress(ui.Label4, Qt::RightButton);
    QTest::mouseRelease(ui.Label4, Qt::RightButton, {},
                        pointOf(ui.Button1, ui.Button1->rect().center(), ui.Label4));
    QCOMPARE(recordBytes(), QByteArray("1/3/27\r\n"));
    QCOMPARE(m_clockReads, reads + 1);
}

void TestTForm1::onlyALeftPressMovesTheFocus_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QByteArray>("record");
    QTest::newRow("right-taken") << "Button1" << Qt::RightButton << QByteArray("1/3/27\r\n");
    QTest::newRow("middle-taken") << "Button1" << Qt::MiddleButton << QByteArray("1/3/27\r\n");
    QTest::newRow("right-reset") << "Button2" << Qt::RightButton << QByteArray("0\r\n");
    QTest::newRow("middle-reset") << "Button2" << Qt::MiddleButton << QByteArray("0\r\n");
}

// A right or middle click runs TAKEN or Reset but leaves the focus on Close, so that Enter
// still ends the program.
void TestTForm1::onlyALeftPressMovesTheFocus()
{
    QFETCH(QString, target);
    QFETCH(Qt::MouseButton, button);
    QFETCH(QByteArray, record);

    auto form = showForm();
    const FormControls ui(form.get());
    QCOMPARE(QApplication::focusWidget(), ui.BitBtn1);
    auto *pressed = form->findChild<QPushButton *>(target);
    QTest::mouseClick(pressed, button);
    QCOMPARE(recordBytes(), record);
    QCOMPARE(QApplication::focusWidget(), ui.BitBtn1);
    QVERIFY(ui.BitBtn1->isDefault());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!form->isVisible());
}

void TestTForm1::doubleClickRunsTwice()
{
    auto form = showForm();
    const int reads = m_clockReads;
    // What a double click delivers: press, release, double-click press, release.
    QPushButton *taken = FormControls(form.get()).Button1;
    const QPointF at = taken->rect().center();
    const QPointF global = taken->mapToGlobal(at);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                              QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, global, Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(taken, &event);
    }
    QCOMPARE(m_clockReads, reads + 2); // each TAKEN reads the clock once
    QCOMPARE(recordBytes(), QByteArray("1/3/27\r\n"));
}

void TestTForm1::resetClearsFillInPlace()
{
    m_today = dayOfWeek(4);
    auto form = showForm();
    const FormControls ui(form.get());
    QTest::mouseClick(ui.Button1, Qt::LeftButton);
    QTest::mouseClick(ui.Button2, Qt::LeftButton);
    QCOMPARE(ui.Shape1->x(), 222);
    QVERIFY(!ui.Shape1->isFilled());
    QCOMPARE(recordBytes(), QByteArray("0\r\n"));
}

void TestTForm1::focusMovesRoundTheButtons()
{
    auto form = showForm();
    const FormControls ui(form.get());
    const QList<QPushButton *> order{ui.BitBtn1, ui.Button1, ui.Button2};
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int step;
    } moves[] = {
        {Qt::Key_Tab, Qt::NoModifier, 1},   {Qt::Key_Backtab, Qt::ShiftModifier, -1},
        {Qt::Key_Right, Qt::NoModifier, 1}, {Qt::Key_Down, Qt::NoModifier, 1},
        {Qt::Key_Left, Qt::NoModifier, -1}, {Qt::Key_Up, Qt::NoModifier, -1},
    };
    for (const auto &move : moves) {
        for (int start = 0; start < 3; ++start) {
            order[start]->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(order[start], move.key, move.modifiers);
            QPushButton *expected = order[(start + move.step + 3) % 3];
            QCOMPARE(QApplication::focusWidget(), expected);
            // The focused button alone is drawn as the default button.
            for (QPushButton *button : order)
                QCOMPARE(button->isDefault(), button == expected);
        }
    }
    QCOMPARE(m_clockReads, 1); // only the refresh read the clock: no command ran
}

void TestTForm1::keysNeverRunTakenOrReset_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("space-taken") << "Button1" << Qt::Key_Space;
    QTest::newRow("enter-taken") << "Button1" << Qt::Key_Return;
    QTest::newRow("keypad-enter-taken") << "Button1" << Qt::Key_Enter;
    QTest::newRow("letter-taken") << "Button1" << Qt::Key_T;
    QTest::newRow("escape-taken") << "Button1" << Qt::Key_Escape;
    QTest::newRow("space-reset") << "Button2" << Qt::Key_Space;
    QTest::newRow("enter-reset") << "Button2" << Qt::Key_Return;
    QTest::newRow("escape-close") << "BitBtn1" << Qt::Key_Escape;
}

void TestTForm1::keysNeverRunTakenOrReset()
{
    QFETCH(QString, button);
    QFETCH(Qt::Key, key);
    writeRecord("7/4/26\r\n");
    auto form = showForm();
    auto *target = form->findChild<QPushButton *>(button);
    target->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(target, key);
    QCOMPARE(recordBytes(), QByteArray("7/4/26\r\n"));
    QVERIFY(form->isVisible());
    QCOMPARE(m_clockReads, 1);
}

void TestTForm1::closeKeys_data()
{
    QTest::addColumn<QString>("focused");
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("enter-on-close") << "BitBtn1" << Qt::Key_Return << Qt::KeyboardModifiers();
    QTest::newRow("space-on-close") << "BitBtn1" << Qt::Key_Space << Qt::KeyboardModifiers();
    QTest::newRow("c-on-taken") << "Button1" << Qt::Key_C << Qt::KeyboardModifiers();
    QTest::newRow("alt-c-on-taken")
        << "Button1" << Qt::Key_C << Qt::KeyboardModifiers(Qt::AltModifier);
    QTest::newRow("c-on-reset") << "Button2" << Qt::Key_C << Qt::KeyboardModifiers();
    QTest::newRow("alt-c-on-close")
        << "BitBtn1" << Qt::Key_C << Qt::KeyboardModifiers(Qt::AltModifier);
}

void TestTForm1::closeKeys()
{
    QFETCH(QString, focused);
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    auto form = showForm();
    auto *target = form->findChild<QPushButton *>(focused);
    target->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(target, key, modifiers);
    // Closing is immediate, not after an animated click.
    QVERIFY(!form->isVisible());
    QCOMPARE(recordBytes(), QByteArray("0000000\r\n"));
}

void TestTForm1::errorsAreShownAndSkipTheRest()
{
    // A directory in the record's place: the refresh cannot create the record.
    QVERIFY(QDir().mkdir(QString::fromLatin1(recordFileName)));
    ErrorBoxAnswerer answerer;
    auto form = showForm();
    const FormControls ui(form.get());
    QTRY_COMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].title, QStringLiteral("Tabbito"));
    QCOMPARE(answerer.seen[0].text, QStringLiteral("File access denied."));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen[0].buttons, 1);
    // The caption was set before the failing step; the rest stays as designed.
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Sunday"));
    QCOMPARE(ui.Label3->text(), QString());
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(!ui.Shape1->isFilled());

    // TAKEN fails the same way and leaves the marker alone; the program goes on.
    m_today = dayOfWeek(3);
    QTest::mouseClick(ui.Button1, Qt::RightButton);
    QTRY_COMPARE(answerer.seen.size(), 2);
    QCOMPARE(answerer.seen[1].text, QStringLiteral("File access denied."));
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(!ui.Shape1->isFilled());
    QVERIFY(form->isVisible());

    // A left click that fails still lets the button come back up.
    QTest::mouseClick(ui.Button2, Qt::LeftButton);
    QTRY_COMPARE(answerer.seen.size(), 3);
    QVERIFY(!ui.Button2->isDown());

    // Closing the box does not run the refresh again on the same day.
    m_today = dayOfWeek(1);
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    QTest::qWait(20);
    QCOMPARE(answerer.seen.size(), 3);
}

// The check for a new day runs on the form's own timer, armed at the first refresh for a little
// past the next midnight. Here the clock stands still just before midnight, so the timer fires
// on the same day again and again until the clock is moved on.
void TestTForm1::newDayThroughTheTimer()
{
    m_today = dayOfWeek(7);
    QDateTime now = at(m_today, QTime(23, 59, 59, 900));
    m_now = [&now] { return now; };
    writeRecord("1/9/27\r\n");
    auto form = makeForm();
    auto *timer = form->findChild<QTimer *>(QStringLiteral("dayCheck"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    QSignalSpy fired(timer, &QTimer::timeout);

    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    const FormControls ui(form.get());
    QVERIFY(ui.Shape1->isFilled());
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 150); // 100 ms to midnight, and 50 past it

    // Each check on the same day arms the timer again, and changes nothing.
    QTRY_VERIFY_WITH_TIMEOUT(fired.size() >= 2, 5000);
    QVERIFY(timer->isActive());
    QCOMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    QCOMPARE(ui.Shape1->x(), 429);
    QVERIFY(ui.Shape1->isFilled());

    // Past midnight into Sunday, not yet taken: as a fresh start would show it.
    now = at({2027, 1, 10}, QTime(0, 0, 0, 50));
    QTRY_COMPARE_WITH_TIMEOUT(ui.Label2->text(), QStringLiteral("  Today is Sunday"), 5000);
    QCOMPARE(ui.Label3->text(), QStringLiteral("When you take today's pills, click 'TAKEN':"));
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(!ui.Shape1->isFilled());
    QCOMPARE(recordBytes(), QByteArray("1/9/27\r\n"));
    // The next midnight is a day away: the date is looked at again within the hour.
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 3600 * 1000);

    // Into Monday, already taken (by another copy, say), noticed at the next activation.
    now = at({2027, 1, 11}, QTime(8, 0));
    writeRecord("1/11/27\r\n");
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Monday"));
    QCOMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    QCOMPARE(ui.Shape1->x(), 84);
    QVERIFY(ui.Shape1->isFilled());
}

// The record has become unusable when midnight comes: the new day looks as a fresh start on it
// would with the same failure, and the next check of the timer tries that day again.
void TestTForm1::failedNewDayLooksLikeAFreshStart()
{
    m_today = dayOfWeek(7);
    const QDateTime start = at(m_today, QTime(23, 59, 58, 500));
    QElapsedTimer running;
    running.start();
    m_now = [&] { return start.addMSecs(running.elapsed()); };
    writeRecord("1/9/27\r\n");
    ErrorBoxAnswerer answerer;
    auto form = showForm();
    const FormControls ui(form.get());
    QCOMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    QVERIFY(ui.Shape1->isFilled());
    QVERIFY(QFile::remove(QString::fromLatin1(recordFileName)));
    QVERIFY(QDir().mkdir(QString::fromLatin1(recordFileName)));

    QTRY_COMPARE_WITH_TIMEOUT(answerer.texts(), QStringList{"File access denied."}, 5000);
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Sunday"));
    QCOMPARE(ui.Label3->text(), QString());
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(!ui.Shape1->isFilled());
    auto *timer = form->findChild<QTimer *>(QStringLiteral("dayCheck"));
    QVERIFY(timer->isActive());

    // Giving the focus back after the error box does not try again, or the box would return.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    QCOMPARE(answerer.seen.size(), 1);

    // The record is usable again by the timer's next check; the hour until then is cut short.
    QVERIFY(QDir().rmdir(QString::fromLatin1(recordFileName)));
    writeRecord("1/10/27\r\n");
    timer->start(1);
    QTRY_COMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Sunday"));
    QCOMPARE(ui.Shape1->x(), 15);
    QVERIFY(ui.Shape1->isFilled());
    QCOMPARE(answerer.seen.size(), 1);

    // Now the day is the window's: later checks that day leave it alone.
    QVERIFY(QFile::remove(QString::fromLatin1(recordFileName)));
    timer->start(1);
    QTRY_VERIFY(timer->isActive() && timer->interval() > 1);
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(!QFile::exists(QString::fromLatin1(recordFileName)));
}

// The timer checks the date again while the error box of a failed new day is open: that day is
// not tried again underneath it, or a second box would open over the first.
void TestTForm1::failedNewDayIsNotTriedUnderItsBox()
{
    m_today = dayOfWeek(7);
    QDateTime now = at(m_today, QTime(23, 59, 59, 900));
    m_now = [&now] { return now; };
    auto form = showForm();
    auto *timer = form->findChild<QTimer *>(QStringLiteral("dayCheck"));
    QVERIFY(QFile::remove(QString::fromLatin1(recordFileName)));
    QVERIFY(QDir().mkdir(QString::fromLatin1(recordFileName)));

    QList<QMessageBox *> boxes;
    QElapsedTimer open;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (!boxes.contains(box)) {
            boxes.append(box);
            if (boxes.size() == 1) {
                open.start();
                timer->start(0);
                return;
            }
        }
        if (boxes.size() > 1 || open.elapsed() > 100)
            box->button(QMessageBox::Ok)->click();
    });
    poll.start(5);
    now = at({2027, 1, 10}, QTime(0, 0, 0, 50));
    timer->start(0);
    QTRY_VERIFY(!boxes.isEmpty() && !QApplication::activeModalWidget());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(FormControls(form.get()).Label2->text(), QStringLiteral("  Today is Sunday"));
}

void TestTForm1::commandRunsOnItsDay_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("markerLeft");
    QTest::addColumn<bool>("filled");
    QTest::newRow("taken") << "Button1" << QByteArray("1/5/27\r\n") << 153 << true;
    QTest::newRow("reset") << "Button2" << QByteArray("0\r\n") << 15 << false;
}

// The window has turned to Wednesday at midnight when the clock is set back into Tuesday: a
// command then runs on Tuesday, and the window first turns back to it, so that the caption,
// the marker and the record agree.
void TestTForm1::commandRunsOnItsDay()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, record);
    QFETCH(int, markerLeft);
    QFETCH(bool, filled);

    m_today = dayOfWeek(3);
    QDateTime now = at(m_today, QTime(23, 59, 59, 900));
    m_now = [&now] { return now; };
    auto form = showForm();
    const FormControls ui(form.get());
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Tuesday"));
    now = at(dayOfWeek(4), QTime(0, 0, 0, 50));
    QTRY_COMPARE_WITH_TIMEOUT(ui.Label2->text(), QStringLiteral("  Today is Wednesday"), 5000);

    now = at(m_today, QTime(23, 59, 30));
    QTest::mouseClick(form->findChild<QPushButton *>(button), Qt::LeftButton);
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Tuesday"));
    QCOMPARE(ui.Shape1->x(), markerLeft);
    QCOMPARE(ui.Shape1->isFilled(), filled);
    QCOMPARE(recordBytes(), record);
    // Its midnight is half a minute away now, not a day.
    auto *timer = form->findChild<QTimer *>(QStringLiteral("dayCheck"));
    QCOMPARE(timer->interval(), 30 * 1000 + 50);
}

void TestTForm1::dayWithoutAMidnight_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("interval");

    // The clocks went from 29 to 31 December 2011 there: the 30th has no midnight at all, and
    // the next day to start is the 31st.
    QTest::newRow("day-skipped") << QByteArray("Pacific/Apia")
                                 << QDateTime(QDate(2011, 12, 29), QTime(23, 30))
                                 << 30 * 60 * 1000 + 50;
    // Summer time began at midnight: the 11 September 2022 began at 01:00.
    QTest::newRow("midnight-skipped")
        << QByteArray("America/Santiago") << QDateTime(QDate(2022, 9, 10), QTime(23, 30))
        << 30 * 60 * 1000 + 50;
    QTest::newRow("ordinary-day") << QByteArray("Europe/Berlin")
                                  << QDateTime(QDate(2026, 3, 28), QTime(23, 59)) << 60 * 1000 + 50;
}

void TestTForm1::dayWithoutAMidnight()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, now);
    QFETCH(int, interval);

    const ZoneScope inZone(zone);
    // The dates are read in the zone now in force.
    now = QDateTime(now.date(), now.time());
    QVERIFY(now.isValid());
    m_now = [now] { return now; };

    auto form = showForm();
    auto *timer = form->findChild<QTimer *>(QStringLiteral("dayCheck"));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), interval);
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestTForm1 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tform1.moc"
