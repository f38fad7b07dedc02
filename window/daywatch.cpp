#include "daywatch.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

using tabbito::CivilDate;
using tabbito::ShownDay;

namespace {

// Without the wall clock's timer, the date is looked at this often even without a midnight in
// between, so that a suspended machine, a changed clock or a new time zone is noticed.
constexpr std::chrono::milliseconds longestWait = std::chrono::hours(1);

// A little past midnight, so that the clock surely reads the new day.
constexpr std::chrono::milliseconds pastMidnight{50};

// The longest run of days that a change of time zone has skipped is one.
constexpr int daysToFindAStart = 3;

// The time zone is watched instead of looked at hourly: inotify on the folder of the zone link,
// for that one name, sees the link replaced whole (by a rename, or by unlink and symlink) or a
// copied zone file written over, as desktops and timedatectl do.
constexpr char zoneFolder[] = "/etc";
constexpr char zoneName[] = "localtime";

class SystemKernel : public WallClockKernel
{
public:
    int createTimer() override
    {
        return ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    }

    int armTimer(int fd, qint64 msecsSinceEpoch) override
    {
        itimerspec spec = {};
        spec.it_value.tv_sec = static_cast<time_t>(msecsSinceEpoch / 1000);
        spec.it_value.tv_nsec = static_cast<long>(msecsSinceEpoch % 1000) * 1000000L;
        return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }

    int readTimer(int fd) override
    {
        uint64_t expirations = 0;
        const ssize_t got = ::read(fd, &expirations, sizeof expirations);
        return got == static_cast<ssize_t>(sizeof expirations) ? 0 : -1;
    }

    int watchZone() override
    {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return -1;
        if (::inotify_add_watch(fd, zoneFolder,
                                IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }

    bool zoneChanged(int fd) override
    {
        bool changed = false;
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (const char *at = buffer; at < buffer + got;) {
                inotify_event event{};
                std::memcpy(&event, at, sizeof event);
                const char *name = at + sizeof event;
                if (event.len > 0 && std::strcmp(name, zoneName) == 0)
                    changed = true;
                at += sizeof event + event.len;
            }
        }
        return changed;
    }

    void close(int fd) override { ::close(fd); }
};

} // namespace

WallClockKernel &systemKernel()
{
    static SystemKernel kernel;
    return kernel;
}

CivilDate dayOf(const QDateTime &moment)
{
    const QDate date = moment.date();
    return {date.year(), date.month(), date.day()};
}

QDateTime nextMidnight(const QDateTime &moment)
{
    for (int days = 1; days <= daysToFindAStart; ++days) {
        QDateTime start = moment.date().addDays(days).startOfDay();
        if (start.isValid() && start > moment)
            return start;
    }
    return {};
}

DayWatch::DayWatch(Now clock, const ShownDay &shownDay, WallClockKernel &kernel, QObject *parent)
    : QObject(parent), m_now(std::move(clock)), m_shownDay(shownDay), m_kernel(kernel),
      m_timer(this), m_zoneTimer(this)
{
    m_timer.setObjectName(QStringLiteral("dayCheck"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DayWatch::lookInTheZone);
    m_zoneTimer.setObjectName(QStringLiteral("zoneCheck"));
    m_zoneTimer.setInterval(longestWait);
    m_zoneTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_zoneTimer, &QTimer::timeout, this, &DayWatch::lookInTheZone);

    // Without the timer the hourly look also finds a new time zone, so no zone watch is taken.
    m_timerFd = m_kernel.createTimer();
    if (m_timerFd < 0)
        return;
    m_timerNotifier = new QSocketNotifier(m_timerFd, QSocketNotifier::Read, this);
    connect(m_timerNotifier, &QSocketNotifier::activated, this, [this] {
        // Fired at midnight, or the wall clock was set (by hand, by the network time, at a
        // resume from sleep): either way the day may be another, and the timer is spent. After
        // a set it is armed afresh even for the same midnight, rather than trusted to have kept
        // its moment across the step.
        if (m_kernel.readTimer(m_timerFd) == 0 || errno == ECANCELED) {
            m_armedFor = -1;
            lookByItself();
        }
    });
    m_zoneFd = m_kernel.watchZone();
    if (m_zoneFd < 0) {
        // The wall clock's timer stays: a resume from sleep still turns the day at once. Only
        // a new zone waits for the hourly look, which the monotonic clock counts.
        m_zoneTimer.start();
        return;
    }
    m_zoneNotifier = new QSocketNotifier(m_zoneFd, QSocketNotifier::Read, this);
    connect(m_zoneNotifier, &QSocketNotifier::activated, this, [this] {
        // A new zone moves midnight without setting the wall clock. Qt calls tzset() before
        // each conversion to local time, and with TZ unset glibc then reads /etc/localtime
        // again once it is another file, so the next reading of the clock is in the new zone.
        // With TZ set, the zone is TZ's for the program's life, as for any other.
        if (m_kernel.zoneChanged(m_zoneFd))
            lookInTheZone();
    });
}

DayWatch::~DayWatch()
{
    delete m_timerNotifier;
    delete m_zoneNotifier;
    for (int fd : {m_timerFd, m_zoneFd}) {
        if (fd >= 0)
            m_kernel.close(fd);
    }
}

DayWatch::Look DayWatch::look(ShownDay::Reading reading)
{
    const QDateTime now = m_now();
    const CivilDate day = dayOf(now);
    armAfter(now, day);
    return {day, m_shownDay.turnsTo(day, reading)};
}

void DayWatch::lookByItself()
{
    const Look seen = look(ShownDay::Reading::Timer);
    if (seen.turns)
        emit dayChanged(seen.day);
}

// The zone may be another: its midnight is worked out again.
void DayWatch::lookInTheZone()
{
    m_midnightDay.reset();
    lookByItself();
}

void DayWatch::armAfter(const QDateTime &now, const CivilDate &day)
{
    if (m_midnightDay != day) {
        const QDateTime midnight = nextMidnight(now);
        m_midnight = midnight.isValid() ? midnight.toMSecsSinceEpoch() : -1;
        m_midnightDay = day;
    }
    if (m_timerFd >= 0 && m_midnight >= 0) {
        // Armed only when its moment changes: a look would otherwise cost a system call.
        if (m_midnight == m_armedFor)
            return;
        if (m_kernel.armTimer(m_timerFd, m_midnight) == 0) {
            m_armedFor = m_midnight;
            m_timer.stop();
            return;
        }
        m_armedFor = -1;
    }
    std::chrono::milliseconds wait = longestWait;
    if (m_midnight >= 0)
        wait = std::min(wait, std::chrono::milliseconds(m_midnight - now.toMSecsSinceEpoch()) +
                                  pastMidnight);
    m_timer.start(wait);
}
