#include "application.h"
#include "formtesting.h"
#include "recordfile.h"
#include "tform1.h"

#include <QAccessible>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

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

} // namespace

// What a screen reader finds in the window, and what its commands do there.
class TestAccessibility : public FormTest
{
    Q_OBJECT

private slots:
    void controlsAsAssistiveTechnologySeesThem_data();
    void controlsAsAssistiveTechnologySeesThem();
    void markerTellsItsFill();
    void pressActionIsActivation_data();
    void pressActionIsActivation();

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
                            << "";
    QTest::newRow("title") << "Label1" << int(QAccessible::StaticText) << "Tabbito"
                           << "";
    QTest::newRow("weekday-strip")
        << "Image1" << int(QAccessible::Graphic) << "Weekday strip, Sunday to Saturday"
        << "";
    QTest::newRow("weekday-caption")
        << "Label2" << int(QAccessible::StaticText) << "Today is Sunday"
        << "Today's weekday";
    QTest::newRow("marker") << "Shape1" << int(QAccessible::Graphic) << "Taken marker"
                            << "Today's pills are not recorded as taken";
    QTest::newRow("status-message")
        << "Label3" << int(QAccessible::StaticText) << "When you take today's pills, click 'TAKEN':"
        << "Status message";
    QTest::newRow("thank-you") << "Label4" << int(QAccessible::StaticText)
                               << "Thank you for using 'Tabbito', free from tabbito.example.org"
                               << "";
    // The access key's ampersand is not read out; the spaced-out caption is read as a word.
    QTest::newRow("close") << "BitBtn1" << int(QAccessible::Button) << "Close"
                           << "Closes Tabbito";
    QTest::newRow("taken") << "Button1" << int(QAccessible::Button) << "Taken"
                           << "Click when you have taken today's pills";
    QTest::newRow("reset") << "Button2" << int(QAccessible::Button) << "Reset"
                           << "Click to clear the record";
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

void TestAccessibility::markerTellsItsFill()
{
    // That the change is announced is seen by a real screen-reader client over the desktop's
    // accessibility bus; here the description itself.
    auto form = shownFormOn(CivilDate{2027, 1, 6}); // a Wednesday
    const FormControls ui(form.get());
    QAccessibleInterface *marker = accessible(ui.Shape1);
    QVERIFY(marker);

    QTest::mouseClick(ui.Button1, Qt::LeftButton);
    QTRY_VERIFY(ui.Shape1->isFilled());
    QCOMPARE(marker->text(QAccessible::Description),
             QStringLiteral("Today's pills are recorded as taken"));
    QCOMPARE(marker->rect().topLeft(), form->mapToGlobal(QPoint(222, 143)));

    QTest::mouseClick(ui.Button2, Qt::LeftButton);
    QTRY_VERIFY(!ui.Shape1->isFilled());
    QCOMPARE(marker->text(QAccessible::Description),
             QStringLiteral("Today's pills are not recorded as taken"));
}

void TestAccessibility::pressActionIsActivation_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("closes");

    // The press action is what Enter or Space does: TAKEN and Reset answer the mouse only.
    QTest::newRow("taken") << "Button1" << false;
    QTest::newRow("reset") << "Button2" << false;
    QTest::newRow("close") << "BitBtn1" << true;
}

void TestAccessibility::pressActionIsActivation()
{
    QFETCH(QString, button);
    QFETCH(bool, closes);

    // Saturday's date: both TAKEN and Reset would write something else.
    const QByteArray record = "1/2/27\r\n";
    QFile file(QString::fromLatin1(recordFileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(record);
    file.close();

    auto form = shownFormOn(sunday);
    auto *target = form->findChild<QPushButton *>(button);
    QVERIFY(target);
    QSignalSpy activated(target, &QPushButton::clicked);
    QAccessibleInterface *iface = accessible(target);
    QVERIFY(iface && iface->actionInterface());
    const QString press = QAccessibleActionInterface::pressAction();
    QVERIFY(iface->actionInterface()->actionNames().contains(press));

    iface->actionInterface()->doAction(press);
    QTRY_COMPARE(activated.count(), 1);
    QCOMPARE(form->isVisible(), !closes);
    QCOMPARE(recordBytes(), record);
    QVERIFY(!FormControls(form.get()).Shape1->isFilled());
    QCOMPARE(FormControls(form.get()).Shape1->x(), 15);
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestAccessibility test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility.moc"
