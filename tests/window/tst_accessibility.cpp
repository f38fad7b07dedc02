#include "application.h"
#include "formtesting.h"
#include "recordfile.h"
#include "tform1.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using namespace tabbito;
using namespace tabbito::testing;

namespace {

QAccessibleInterface *accessible(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    if (!iface)
        qWarning("%s has no accessible interface", qPrintable(object->objectName()));
    return iface;
}

void writeRecord(const QByteArray &bytes)
{
    QFile file(QString::fromLatin1(recordFileName));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qWarning("the record could not be written");
}

QString description(QObject *object)
{
    QAccessibleInterface *iface = accessible(object);
    return iface ? iface->text(QAccessible::Description) : QStringLiteral("<none>");
}

QString name(QObject *object)
{
    QAccessibleInterface *iface = accessible(object);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<none>");
}

// Calls back as each message box is shown.
class BoxShowWatcher : public QObject
{
public:
    explicit BoxShowWatcher(std::function<void()> shown) : m_shown(std::move(shown))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox *>(watched))
            m_shown();
        return false;
    }

private:
    std::function<void()> m_shown;
};

const QString taken = QStringLiteral("Today's pills are recorded as taken");
const QString notTaken = QStringLiteral("Today's pills are not recorded as taken");

} // namespace

// What a screen reader finds in the window, and what its commands do there.
class TestAccessibility : public FormTest
{
    Q_OBJECT

private slots:
    void controlsAsAssistiveTechnologySeesThem_data();
    void controlsAsAssistiveTechnologySeesThem();
    void statusIsToldAsItIsRead();
    void pressRunsTheCommand_data();
    void pressRunsTheCommand();
    void noButtonIsTheDefault();

private:
    // 3 January 2027 is a Sunday.
    static constexpr CivilDate sunday{2027, 1, 3};
};

void TestAccessibility::controlsAsAssistiveTechnologySeesThem_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    QTest::newRow("window") << "Form1" << int(QAccessible::Window)
                            << "Your Tabbito - pill check, Version 1.00"
                            << "Today is Sunday, and today's pills are not recorded as taken.";
    QTest::newRow("title") << "Label1" << int(QAccessible::StaticText) << "Tabbito"
                           << "";
    QTest::newRow("weekday-strip")
        << "Image1" << int(QAccessible::Graphic) << "Weekday strip, Sunday to Saturday"
        << "";
    QTest::newRow("weekday-caption")
        << "Label2" << int(QAccessible::StaticText) << "Today is Sunday"
        << "Today's weekday";
    QTest::newRow("marker") << "Shape1" << int(QAccessible::Graphic) << "Not taken today"
                            << "Today's pills are not recorded as taken";
    QTest::newRow("status-message")
        << "Label3" << int(QAccessible::StatusBar) << "When you take today's pills, click 'TAKEN':"
        << "Status message";
    QTest::newRow("thank-you") << "Label4" << int(QAccessible::StaticText)
                               << "Thank you for using 'Tabbito', free from tabbito.example.org"
                               << "";
    // The access key's ampersand is not read out; the spaced-out caption is read as a word.
    QTest::newRow("close") << "BitBtn1" << int(QAccessible::Button) << "Close"
                           << "Closes Tabbito";
    QTest::newRow("taken")
        << "Button1" << int(QAccessible::Button) << "Taken"
        << "Today's pills are not recorded as taken. Click when you have taken today's pills";
    QTest::newRow("reset") << "Button2" << int(QAccessible::Button) << "Reset"
                           << "Today's pills are not recorded as taken. Click to clear the record";
}

void TestAccessibility::controlsAsAssistiveTechnologySeesThem()
{
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);

    auto form = shownFormOn(sunday);
    QObject *object =
        control == form->objectName() ? form.get() : form->findChild<QWidget *>(control);
    QVERIFY(object);
    QAccessibleInterface *iface = accessible(object);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name).trimmed(), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
    QVERIFY(!iface->state().invisible);

    // Every control of the window is reachable from the window, and none is left unnamed.
    if (object == form.get()) {
        QCOMPARE(iface->childCount(), int(form->findChildren<QWidget *>().size()));
        for (int i = 0; i < iface->childCount(); ++i)
            QVERIFY2(!iface->child(i)->text(QAccessible::Name).trimmed().isEmpty(),
                     qPrintable(iface->child(i)->object()->objectName()));
    }
}

// The window's description and TAKEN's and Reset's tell what the record says now, after every
// reading of it; the marker's name and a notice after each command tell the same.
void TestAccessibility::statusIsToldAsItIsRead()
{
    QDateTime now(QDate(2027, 1, 6), QTime(12, 0)); // a Wednesday
    writeRecord("1/6/27\r\n");
    ErrorBoxAnswerer answerer;
    TForm1 form(DateSettings{}, [&now] { return now; });
    const FormControls ui(&form);
    QCOMPARE(description(&form), QString()); // nothing is read before the window is shown
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));

    const auto told = [&](const QString &window, const QString &status) {
        QCOMPARE(description(&form), window);
        QCOMPARE(description(ui.Button1),
                 status + QStringLiteral(". Click when you have taken today's pills"));
        QCOMPARE(description(ui.Button2), status + QStringLiteral(". Click to clear the record"));
    };
    const auto announced = [&](const QString &status) {
        auto *notice = form.findChild<QWidget *>(QStringLiteral("Announcement"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(int(accessible(notice)->role()), int(QAccessible::Notification));
        QCOMPARE(name(notice), status);
        QCOMPARE(notice->size(), QSize(0, 0));
    };

    // The first refresh finds today taken.
    told("Today is Wednesday, and today's pills are recorded as taken.", taken);
    QCOMPARE(name(ui.Shape1), QStringLiteral("Today's pills taken"));
    QCOMPARE(description(ui.Shape1), taken);
    QVERIFY(!form.findChild<QWidget *>(QStringLiteral("Announcement")));

    QTest::mouseClick(ui.Button2, Qt::LeftButton);
    QTRY_COMPARE(recordBytes(), QByteArray("0\r\n"));
    told("Today is Wednesday, and today's pills are not recorded as taken.", notTaken);
    QCOMPARE(name(ui.Shape1), QStringLiteral("Not taken today"));
    QCOMPARE(description(ui.Shape1), notTaken);
    announced(notTaken);

    // The status message keeps its text after TAKEN, as designed; what is told follows the record.
    QTest::mouseClick(ui.Button1, Qt::LeftButton);
    QTRY_COMPARE(recordBytes(), QByteArray("1/6/27\r\n"));
    QCOMPARE(ui.Label3->text(), QStringLiteral("You have already taken today's pills."));
    told("Today is Wednesday, and today's pills are recorded as taken.", taken);
    QCOMPARE(name(ui.Shape1), QStringLiteral("Today's pills taken"));
    announced(taken);

    // A new day, noticed at an activation.
    now = QDateTime(QDate(2027, 1, 7), QTime(8, 0));
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &activate);
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is Thursday"));
    told("Today is Thursday, and today's pills are not recorded as taken.", notTaken);
    QCOMPARE(name(ui.Shape1), QStringLiteral("Not taken today"));

    // A new day whose refresh fails: the record's say is not known, and that is told before the
    // error box opens.
    QVERIFY(QFile::remove(QString::fromLatin1(recordFileName)));
    QVERIFY(QDir().mkdir(QString::fromLatin1(recordFileName)));
    now = QDateTime(QDate(2027, 1, 8), QTime(8, 0));
    QString toldUnderTheBox = QStringLiteral("<no box>");
    const BoxShowWatcher watcher([&] { toldUnderTheBox = description(&form); });
    QApplication::sendEvent(&form, &activate);
    QTRY_COMPARE(answerer.texts(), QStringList{"File access denied."});
    const QString unknown = QStringLiteral("Whether today's pills are taken is not known");
    told("Today is Friday, and whether today's pills are taken is not known.", unknown);
    QCOMPARE(toldUnderTheBox, description(&form));

    // A failing TAKEN changes nothing of it.
    QTest::mouseClick(ui.Button1, Qt::LeftButton);
    QTRY_COMPARE(answerer.seen.size(), 2);
    told("Today is Friday, and whether today's pills are taken is not known.", unknown);
}

void TestAccessibility::pressRunsTheCommand_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("filled");
    QTest::addColumn<bool>("closes");

    // As a mouse-up over the button: TAKEN records today (a Sunday) and fills its tile, Reset
    // clears the record, Close closes.
    QTest::newRow("taken") << "Button1" << QByteArray("1/3/27\r\n") << true << false;
    QTest::newRow("reset") << "Button2" << QByteArray("0\r\n") << false << false;
    QTest::newRow("close") << "BitBtn1" << QByteArray("1/2/27\r\n") << false << true;
}

void TestAccessibility::pressRunsTheCommand()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, written);
    QFETCH(bool, filled);
    QFETCH(bool, closes);

    // Saturday's date: both TAKEN and Reset write something else.
    writeRecord("1/2/27\r\n");
    auto form = shownFormOn(sunday);
    const FormControls ui(form.get());
    auto *target = form->findChild<QPushButton *>(button);
    QVERIFY(target);
    QAccessibleInterface *iface = accessible(target);
    QVERIFY(iface && iface->actionInterface());
    const QString press = QAccessibleActionInterface::pressAction();
    QVERIFY(iface->actionInterface()->actionNames().contains(press));

    iface->actionInterface()->doAction(press);
    QTRY_COMPARE(recordBytes(), written);
    QTRY_COMPARE(form->isVisible(), !closes);
    QCOMPARE(ui.Shape1->isFilled(), filled);
    QCOMPARE(ui.Shape1->x(), 15);
    // The command ran once, and the keyboard focus stayed where it was.
    QTest::qWait(200);
    QCOMPARE(recordBytes(), written);
    if (!closes)
        QCOMPARE(QApplication::focusWidget(), ui.BitBtn1);
}

// Enter activates a focused Close only, and no button from elsewhere: no button is the window's
// default. The focused button keeps the default-button frame on screen all the same.
void TestAccessibility::noButtonIsTheDefault()
{
    auto form = shownFormOn(sunday);
    const FormControls ui(form.get());
    QPushButton *const buttons[] = {ui.BitBtn1, ui.Button1, ui.Button2};
    for (QPushButton *focused : {ui.BitBtn1, ui.Button1, ui.Button2, ui.BitBtn1}) {
        focused->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(focused->hasFocus());
        QVERIFY2(focused->isDefault(), qPrintable(focused->objectName()));
        for (QPushButton *button : buttons) {
            QVERIFY2(!accessible(button)->state().defaultButton,
                     qPrintable(focused->objectName() + " focused, " + button->objectName()));
        }
    }
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestAccessibility test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility.moc"
