#include "daywatch.h"

#include <algorithm>
#include <chrono>

using tabbito::CivilDate;

namespace {

// Even without a midnight in between, the date is looked at this often, so that a suspended
// machine, a changed clock or a day without a midnight is noticed.
constexpr std::chrono::milliseconds longestWait = std::chrono::hours(1);

// A little past midnight, so that the clock surely reads the new day.
constexpr std::chrono::milliseconds pastMidnight{50};

} // namespace

CivilDate dayOf(const QDateTime &moment)
{
    const QDate date = moment.date();
    return {date.year(), date.month(), date.day()};
}

DayWatch::DayWatch(Now clock, const tabbito::ShownDay &shownDay, QObject *parent)
    : QObject(parent), m_now(std::move(clock)), m_shownDay(shownDay), m_timer(this)
{
    m_timer.setObjectName(QStringLiteral("dayCheck"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const QDateTime now = readClock();
        armAfter(now);
        check(now, tabbito::ShownDay::Reading::Timer);
    });
}

void DayWatch::armAfter(const QDateTime &now)
{
    // A day without a midnight (a time-zone change that skips the whole day) has no start: the
    // hourly look finds the day after it.
    const QDateTime midnight = now.date().addDays(1).startOfDay();
    std::chrono::milliseconds wait = longestWait;
    if (midnight.isValid() && midnight > now)
        wait = std::min(wait, std::chrono::milliseconds(now.msecsTo(midnight)) + pastMidnight);
    m_timer.start(wait);
}

void DayWatch::check(const QDateTime &now, tabbito::ShownDay::Reading reading)
{
    const CivilDate day = dayOf(now);
    if (m_shownDay.turnsTo(day, reading))
        emit dayChanged(day);
}
