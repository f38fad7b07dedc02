#pragma once

#include "shownday.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <functional>

// Watches the local date for the window, and says when the window is to turn to another day:
// by itself a little past the next midnight, and at least once an hour, once its timer is armed;
// and whenever it is asked to check.
class DayWatch : public QObject
{
    Q_OBJECT

public:
    // Tells the local date and time.
    using Now = std::function<QDateTime()>;

    DayWatch(Now clock, const tabbito::ShownDay &shownDay, QObject *parent = nullptr);

    // One reading serves a whole refresh, command or check, so that they agree on the day.
    QDateTime readClock() const { return m_now(); }

    // Looks at the date again a little past the next midnight after now, or within the hour.
    void armAfter(const QDateTime &now);

    // Says dayChanged when the window is to turn to the day of now, read for this.
    void check(const QDateTime &now, tabbito::ShownDay::Reading reading);

signals:
    void dayChanged(const tabbito::CivilDate &day);

private:
    Now m_now;
    const tabbito::ShownDay &m_shownDay;
    QTimer m_timer;
};

// The local calendar date of a moment.
tabbito::CivilDate dayOf(const QDateTime &moment);
