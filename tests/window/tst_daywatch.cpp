#include "application.h"
#include "daywatch.h"
#include "formtesting.h"
#include "tform1.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdlib>

using namespace tabbito;
using namespace tabbito::testing;

namespace {

// A local date and time in the zone now in force, as "yyyy-MM-dd HH:mm[:ss.zzz]".
QDateTime local(const QString &text)
{
    QDateTime moment = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!moment.isValid())
        moment = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm"));
    return moment;
}

CivilDate civil(const QString &date)
{
    return dayOf(QDateTime(QDate::fromString(date, Qt::ISODate), QTime(12, 0)));
}

} // namespace

// What the wall clock does, and when the window turns to another day for it.
class TestDayWatch : public FormTest
{
    Q_OBJECT

private slots:
    void turnsWithTheWallClock_data();
    void turnsWithTheWallClock();
    void withoutATimerLooksHourly();
    void withoutAZoneWatchKeepsTheWallClock();
    void realTimerTurnsTheWindow();
};

enum class Happens { Fires, ClockSet, ZoneChanged, OtherFileChanged };
Q_DECLARE_METATYPE(Happens)

void TestDayWatch::turnsWithTheWallClock_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("start");
    QTest::addColumn<Happens>("happens");
    QTest::addColumn<QByteArray>("zoneAfter");
    // The wall clock when it happens, in the zone after; empty for the same moment as start.
    QTest::addColumn<QString>("then");
    // The day turned to, or empty for none.
    QTest::addColumn<QString>("turnsTo");
    // The midnight armed after it, in the zone after; empty for none armed again.
    QTest::addColumn<QString>("armedFor");

    const QByteArray berlin = "Europe/Berlin";
    // 7 January 2027 is a Thursday.
    QTest::newRow("midnight-reached") << berlin << "2027-01-07 23:59:59.900" << Happens::Fires
                                      << berlin << "2027-01-08 00:00:00.000"
                                      << "2027-01-08"
                                      << "2027-01-09 00:00";
    // A night of sleep as the clock sees it, or the clock set by hand or by the network time.
    QTest::newRow("stepped-forward-over-midnight")
        << berlin << "2027-01-07 21:00" << Happens::ClockSet << berlin << "2027-01-08 09:00"
        << "2027-01-08"
        << "2027-01-09 00:00";
    QTest::newRow("stepped-back-over-midnight")
        << berlin << "2027-01-08 00:30" << Happens::ClockSet << berlin << "2027-01-07 23:00"
        << "2027-01-07"
        << "2027-01-08 00:00";
    QTest::newRow("stepped-within-the-day")
        << berlin << "2027-01-07 09:00" << Happens::ClockSet << berlin << "2027-01-07 17:00"
        << ""
        << "2027-01-08 00:00";
    // A resume from sleep sets the wall clock, over two midnights here.
    QTest::newRow("resume-after-midnight")
        << berlin << "2027-01-07 23:00" << Happens::ClockSet << berlin << "2027-01-09 07:00"
        << "2027-01-09"
        << "2027-01-10 00:00";
    QTest::newRow("resume-before-midnight")
        << berlin << "2027-01-07 21:00" << Happens::ClockSet << berlin << "2027-01-07 23:30"
        << ""
        << "2027-01-08 00:00";
    // A traveller's desktop changes the zone: the same moment is another day in Tokyo, and
    // still the same in New York, whose midnight is six hours later than Berlin's.
    QTest::newRow("zone-changed-into-tomorrow")
        << berlin << "2027-01-07 23:30" << Happens::ZoneChanged << QByteArray("Asia/Tokyo") << ""
        << "2027-01-08"
        << "2027-01-09 00:00";
    QTest::newRow("zone-changed-same-day") << berlin << "2027-01-07 12:00" << Happens::ZoneChanged
                                           << QByteArray("America/New_York") << ""
                                           << ""
                                           << "2027-01-08 00:00";
    QTest::newRow("other-file-changed")
        << berlin << "2027-01-07 12:00" << Happens::OtherFileChanged << berlin << ""
        << ""
        << "";
    // The clocks went from 29 to 31 December 2011 there: the 30th has no midnight at all.
    QTest::newRow("day-skipped") << QByteArray("Pacific/Apia") << "2011-12-29 23:30"
                                 << Happens::Fires << QByteArray("Pacific/Apia")
                                 << "2011-12-31 00:00"
                                 << "2011-12-31"
                                 << "2012-01-01 00:00";
}

// Each happening on the kernel's side is looked at at once: the window turns to the day the
// clock reads, if that is another, and the timer is armed again for the midnight after it.
void TestDayWatch::turnsWithTheWallClock()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, start);
    QFETCH(Happens, happens);
    QFETCH(QByteArray, zoneAfter);
    QFETCH(QString, then);
    QFETCH(QString, turnsTo);
    QFETCH(QString, armedFor);

    const ZoneScope inZone(zone);
    const QDateTime started = local(start);
    QVERIFY(started.isValid());
    qint64 wall = started.toMSecsSinceEpoch();
    ShownDay shownDay;
    FakeWallClockKernel kernel;
    DayWatch watch([&wall] { return QDateTime::fromMSecsSinceEpoch(wall); }, shownDay, kernel);
    QSignalSpy turned(&watch, &DayWatch::dayChanged);
    auto *hourly = watch.findChild<QTimer *>(QStringLiteral("dayCheck"));
    QVERIFY(hourly);

    // The first refresh arms the timer for the start of the next day, in the zone.
    const DayWatch::Look first = watch.look(ShownDay::Reading::Activation);
    shownDay.start(first.day);
    QVERIFY(watch.onTheWallClock());
    QCOMPARE(kernel.armedAt, QList<qint64>{nextMidnight(started).toMSecsSinceEpoch()});
    QVERIFY(!hourly->isActive());

    ZoneScope::set(zoneAfter);
    if (!then.isEmpty())
        wall = local(then).toMSecsSinceEpoch();
    switch (happens) {
    case Happens::Fires:
        kernel.ring();
        break;
    case Happens::ClockSet:
        kernel.ring(ECANCELED);
        break;
    case Happens::ZoneChanged:
        kernel.zoneFolderChanged(true);
        break;
    case Happens::OtherFileChanged:
        kernel.zoneFolderChanged(false);
        break;
    }
    if (armedFor.isEmpty()) {
        QTest::qWait(50);
        QCOMPARE(kernel.armedAt.size(), 1);
    } else {
        QTRY_COMPARE(kernel.armedAt.size(), 2);
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(kernel.armedAt.last()), local(armedFor));
    }
    if (turnsTo.isEmpty()) {
        QCOMPARE(turned.size(), 0);
    } else {
        QCOMPARE(turned.size(), 1);
        QCOMPARE(turned[0][0].value<CivilDate>(), civil(turnsTo));
    }
    QVERIFY(!hourly->isActive());

    // Later looks within the day, at a command or an activation, leave the timer as it is.
    const qsizetype armed = kernel.armedAt.size();
    wall += 60 * 1000;
    watch.look(ShownDay::Reading::Command);
    watch.look(ShownDay::Reading::Activation);
    QCOMPARE(kernel.armedAt.size(), armed);
}

// Without a timer on the wall clock (no descriptor left), the date is looked at by the old
// timer: a little past midnight, and at least once an hour.
void TestDayWatch::withoutATimerLooksHourly()
{
    const ZoneScope inZone("Europe/Berlin");
    qint64 wall = local("2027-01-07 23:59:59.900").toMSecsSinceEpoch();
    ShownDay shownDay;
    FakeWallClockKernel kernel;
    kernel.hasTimer = false;
    DayWatch watch([&wall] { return QDateTime::fromMSecsSinceEpoch(wall); }, shownDay, kernel);
    QSignalSpy turned(&watch, &DayWatch::dayChanged);
    auto *hourly = watch.findChild<QTimer *>(QStringLiteral("dayCheck"));
    shownDay.start(watch.look(ShownDay::Reading::Activation).day);
    QVERIFY(!watch.onTheWallClock());
    QVERIFY(kernel.armedAt.isEmpty());
    QVERIFY(hourly->isActive());
    QCOMPARE(hourly->interval(), 150); // 100 ms to midnight, and 50 past it

    wall = local("2027-01-08 00:00:00.050").toMSecsSinceEpoch();
    QTRY_COMPARE(turned.size(), 1);
    QCOMPARE(turned[0][0].value<CivilDate>(), civil("2027-01-08"));
    QVERIFY(hourly->isActive());
    QCOMPARE(hourly->interval(), 3600 * 1000);
    QVERIFY(kernel.armedAt.isEmpty());
}

// Without a watch on the zone (the user's inotify instances used up), the wall clock's timer
// stays: midnight and a resume from sleep still turn the day at once, and the zone alone is
// looked at hourly.
void TestDayWatch::withoutAZoneWatchKeepsTheWallClock()
{
    const ZoneScope inZone("Europe/Berlin");
    qint64 wall = local("2027-01-07 21:00").toMSecsSinceEpoch();
    ShownDay shownDay;
    FakeWallClockKernel kernel;
    kernel.hasZoneWatch = false;
    DayWatch watch([&wall] { return QDateTime::fromMSecsSinceEpoch(wall); }, shownDay, kernel);
    QSignalSpy turned(&watch, &DayWatch::dayChanged);
    // Turned as the window turns, so that a look at the same day turns nothing.
    connect(&watch, &DayWatch::dayChanged, this, [&shownDay](const CivilDate &day) {
        shownDay.beginTurn(day);
        shownDay.turned(day);
    });
    auto *hourly = watch.findChild<QTimer *>(QStringLiteral("dayCheck"));
    auto *zoneCheck = watch.findChild<QTimer *>(QStringLiteral("zoneCheck"));
    QVERIFY(zoneCheck);
    shownDay.start(watch.look(ShownDay::Reading::Activation).day);
    QVERIFY(watch.onTheWallClock());
    QCOMPARE(kernel.armedAt, QList<qint64>{local("2027-01-08 00:00").toMSecsSinceEpoch()});
    QVERIFY(!hourly->isActive());
    QVERIFY(zoneCheck->isActive());
    QCOMPARE(zoneCheck->interval(), 3600 * 1000);

    // The machine slept over midnight: the step of the wall clock turns the day at once.
    wall = local("2027-01-08 07:00").toMSecsSinceEpoch();
    kernel.ring(ECANCELED);
    QTRY_COMPARE(turned.size(), 1);
    QCOMPARE(turned[0][0].value<CivilDate>(), civil("2027-01-08"));
    QCOMPARE(kernel.armedAt.size(), 2);
    QCOMPARE(kernel.armedAt.last(), local("2027-01-09 00:00").toMSecsSinceEpoch());

    // A flight to Tokyo: the hourly look finds the new zone, where it is already the 9th, and
    // arms Tokyo's midnight once, however often it looks after.
    wall = local("2027-01-08 18:00").toMSecsSinceEpoch();
    ZoneScope::set("Asia/Tokyo");
    zoneCheck->start(1);
    QTRY_COMPARE(turned.size(), 2);
    QCOMPARE(turned[1][0].value<CivilDate>(), civil("2027-01-09"));
    QTest::qWait(50);
    QCOMPARE(turned.size(), 2);
    QCOMPARE(kernel.armedAt.size(), 3);
    QCOMPARE(kernel.armedAt.last(), local("2027-01-10 00:00").toMSecsSinceEpoch());
    QVERIFY(!hourly->isActive());
}

// The kernel's own timer, armed for a local midnight a moment away, turns the offscreen window
// to the next day. The zone is one whose midnight falls then: an offset with seconds.
void TestDayWatch::realTimerTurnsTheWindow()
{
    // Midnight between 1.5 and 2.5 seconds from now, on a whole second of UTC: time enough
    // for the window to show the day before.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 midnightSecs = (nowMs + 1500) / 1000 + 1;
    const qint64 secsInDay = 24 * 3600;
    // The offset east of UTC that puts that second at midnight, within half a day.
    qint64 east = (secsInDay - midnightSecs % secsInDay) % secsInDay;
    if (east > secsInDay / 2)
        east -= secsInDay;
    // POSIX counts the offset west of UTC.
    const qint64 west = -east;
    const qint64 size = std::abs(west);
    const QByteArray zone = QStringLiteral("XXX%1%2:%3:%4")
                                .arg(west < 0 ? "-" : "+")
                                .arg(size / 3600, 2, 10, QLatin1Char('0'))
                                .arg(size / 60 % 60, 2, 10, QLatin1Char('0'))
                                .arg(size % 60, 2, 10, QLatin1Char('0'))
                                .toLatin1();
    const ZoneScope inZone(zone);
    const QDateTime midnight = QDateTime::fromSecsSinceEpoch(midnightSecs);
    QCOMPARE(midnight.time(), QTime(0, 0));

    TForm1 form(DateSettings{});
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const FormControls ui(&form);
    const QString yesterday = QLocale::c().dayName(midnight.date().addDays(-1).dayOfWeek());
    const QString today = QLocale::c().dayName(midnight.date().dayOfWeek());
    QCOMPARE(ui.Label2->text(), QStringLiteral("  Today is %1").arg(yesterday));
    QVERIFY(QDateTime::currentDateTime() < midnight);
    // Only the kernel's timer is armed.
    QVERIFY(!form.findChild<QTimer *>(QStringLiteral("dayCheck"))->isActive());

    QTRY_COMPARE_WITH_TIMEOUT(ui.Label2->text(), QStringLiteral("  Today is %1").arg(today), 3000);
    QVERIFY(QDateTime::currentDateTime() >= midnight);
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestDayWatch test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_daywatch.moc"
