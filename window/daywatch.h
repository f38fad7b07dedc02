#pragma once

#include "shownday.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

class QSocketNotifier;

// What the day watch asks of the kernel, apart so that a test can stand in for it. Each call
// returns what the system call does: a descriptor, 0 or -1, with errno set on failure.
class WallClockKernel
{
public:
    virtual ~WallClockKernel() = default;
    // A non-blocking timer on the wall clock.
    virtual int createTimer() = 0;
    // Fires when the wall clock reaches the moment, however it gets there; its read fails with
    // ECANCELED whenever the wall clock is set.
    virtual int armTimer(int fd, qint64 msecsSinceEpoch) = 0;
    // Takes what the timer says: 0 once it fired, -1 with ECANCELED, EAGAIN or another error.
    virtual int readTimer(int fd) = 0;
    // A non-blocking descriptor that is readable when the local time zone may have changed.
    virtual int watchZone() = 0;
    // Empties the zone watch, and says whether the zone was among what changed.
    virtual bool zoneChanged(int fd) = 0;
    virtual void close(int fd) = 0;
};

// The kernel itself.
WallClockKernel &systemKernel();

// Watches the local date for the window, and says when the window is to turn to another day:
// the moment the wall clock reaches the next local midnight, is set, or the time zone changes.
// Where the kernel has no timer to give, it looks a little past the next midnight and at least
// once an hour instead; where it has a timer but no zone watch, the zone alone is looked at
// hourly.
class DayWatch : public QObject
{
    Q_OBJECT

public:
    // Tells the local date and time.
    using Now = std::function<QDateTime()>;

    DayWatch(Now clock, const tabbito::ShownDay &shownDay, WallClockKernel &kernel,
             QObject *parent = nullptr);
    ~DayWatch() override;

    struct Look
    {
        tabbito::CivilDate day;
        bool turns; // the window is to turn to the day
    };

    // Reads the clock once, for a whole refresh, command or check so that they agree on the
    // day; looks again at the next midnight after that reading; and tells the day it read.
    // Within a day and a zone that is one conversion to local time and no other system call.
    Look look(tabbito::ShownDay::Reading reading);

    // Whether the wall clock's timer is in use, rather than the hourly look.
    bool onTheWallClock() const { return m_timerFd >= 0; }

signals:
    // The day changed by itself, found by the watch's own look.
    void dayChanged(const tabbito::CivilDate &day);

private:
    void armAfter(const QDateTime &now, const tabbito::CivilDate &day);
    void lookByItself();
    void lookInTheZone();

    Now m_now;
    const tabbito::ShownDay &m_shownDay;
    WallClockKernel &m_kernel;
    int m_timerFd = -1;
    int m_zoneFd = -1;
    QSocketNotifier *m_timerNotifier = nullptr;
    QSocketNotifier *m_zoneNotifier = nullptr;
    // The next midnight after m_midnightDay in milliseconds since the epoch, -1 for none,
    // worked out once for each day and zone: a look within the day converts no other moment
    // to local time.
    std::optional<tabbito::CivilDate> m_midnightDay;
    qint64 m_midnight = -1;
    // What the timer is armed for, in milliseconds since the epoch; -1 when it is not.
    qint64 m_armedFor = -1;
    QTimer m_timer;     // the hourly look, where the kernel gives no timer
    QTimer m_zoneTimer; // the hourly look at the zone, where it gives a timer but no zone watch
};

// The local calendar date of a moment.
tabbito::CivilDate dayOf(const QDateTime &moment);

// The first moment of the first day after that of the moment that has one: a day that a
// change of time zone skips whole has no start.
QDateTime nextMidnight(const QDateTime &moment);
