#include "daywatch.h"

#include <QScopedValueRollback>

#include <algorithm>
#include <chrono>

using tabbito::CivilDate;

namespace {

CivilDate dayOf(const QDateTime &moment)
{
    const QDate date = moment.date();
    return {date.year(), date.month(), date.day()};
}

// Even without a midnight in between, the date is looked at this often, so that a suspended
// machine, a changed clock or a day without a midnight is noticed.
constexpr std::chrono::milliseconds longestWait = std::chrono::hours(1);

// A little past midnight, so that the clock surely reads the new day.
constexpr std::chrono::milliseconds pastMidnight{50};

} // namespace

DayWatch::DayWatch(Now now, QObject *parent) : QObject(parent), m_now(std::move(now)), m_timer(this)
{
    m_timer.setObjectName(QStringLiteral("dayCheck"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { check(true); });
}

QDateTime DayWatch::readClock()
{
    QDateTime now = m_now();
    // A day without a midnight (a time-zone change that skips the whole day) has no start: the
    // hourly check finds the day after it.
    const QDateTime midnight = now.date().addDays(1).startOfDay();
    std::chrono::milliseconds wait = longestWait;
    if (midnight.isValid() && midnight > now)
        wait = std::min(wait, std::chrono::milliseconds(now.msecsTo(midnight)) + pastMidnight);
    m_timer.start(wait);
    return now;
}

CivilDate DayWatch::firstDay()
{
    m_shown = m_tried = dayOf(readClock());
    return m_shown;
}

void DayWatch::check(bool retryFailedDay)
{
    const CivilDate day = dayOf(readClock());
    if (m_turning || day == m_shown || (!retryFailedDay && day == m_tried))
        return;
    m_tried = day;
    const QScopedValueRollback turning(m_turning, true);
    emit dayChanged(day);
}

CivilDate DayWatch::today()
{
    const CivilDate day = dayOf(readClock());
    if (day != m_shown)
        m_tried = day;
    return day;
}
