#include "application.h"
#include "formtesting.h"
#include "tform1.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>

using namespace tabbito;
using namespace tabbito::testing;

namespace {

// The machine's /etc as the program sees it: a copy, mounted over /etc in a mount namespace of
// the test's own, so that its zone can be replaced without touching the machine's.
bool useACopyOfEtc()
{
    static QTemporaryDir dir;
    if (!dir.isValid() || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a mount namespace of its own (the test needs root)");
        return false;
    }
    const QByteArray copy = QFile::encodeName(dir.path());
    if (std::system(("cp -a /etc/. '" + copy + "'").constData()) != 0 ||
        ::mount(copy.constData(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("a copy of /etc over /etc");
        return false;
    }
    return true;
}

// Points /etc/localtime at the zone as timedatectl does: a new link renamed over the old one.
bool replaceZone(const char *zone)
{
    const QByteArray target = QByteArray("/usr/share/zoneinfo/") + zone;
    return ::symlink(target.constData(), "/etc/localtime.new") == 0 &&
           ::rename("/etc/localtime.new", "/etc/localtime") == 0;
}

} // namespace

// The system's time zone replaced under the running window, with TZ unset as on a desktop.
class TestZoneWatch : public FormTest
{
    Q_OBJECT

private slots:
    void newZoneTurnsTheWindow();
};

void TestZoneWatch::newZoneTurnsTheWindow()
{
    qunsetenv("TZ");
    QVERIFY(replaceZone("Etc/UTC"));
    tzset();
    // A zone whose date is another than UTC's now: a day behind in UTC's morning, ahead after.
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    const bool morning = utc.time().hour() < 11;
    const char *zone = morning ? "Pacific/Pago_Pago" : "Pacific/Kiritimati";
    const QDate there = utc.date().addDays(morning ? -1 : 1);

    TForm1 form(DateSettings{});
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const FormControls ui(&form);
    const auto caption = [](QDate date) {
        return QStringLiteral("  Today is %1").arg(QLocale::c().dayName(date.dayOfWeek()));
    };
    QCOMPARE(ui.Label2->text(), caption(utc.date()));
    // No hourly look: the zone watch alone can find the new zone.
    QVERIFY(!form.findChild<QTimer *>(QStringLiteral("dayCheck"))->isActive());

    QVERIFY(replaceZone(zone));
    QTRY_COMPARE_WITH_TIMEOUT(ui.Label2->text(), caption(there), 2000);
}

int main(int argc, char *argv[])
{
    // Before the application starts any thread: a thread shares the mount namespace.
    if (!useACopyOfEtc())
        return 1;
    Application app(argc, argv);
    TestZoneWatch test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zonewatch.moc"
