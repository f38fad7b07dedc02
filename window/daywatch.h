#pragma once

#include "datetext.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <functional>

// Watches the local date for the window and says when it is no longer the day the window
// shows: at the next midnight, at least once an hour, and whenever it is asked.
class DayWatch : public QObject
{
    Q_OBJECT

public:
    // Tells the local date and time.
    using Now = std::function<QDateTime()>;

    explicit DayWatch(Now now, QObject *parent = nullptr);

    // The day of the first refresh: from now on the window shows it, even if that refresh
    // fails, so that a failed refresh is not tried again on the same day.
    tabbito::CivilDate firstDay();

    // Reads the clock, and says dayChanged when its day is not the one shown. An activation
    // passes false: a day whose refresh failed is then not tried again, or the error box would
    // come back each time it hands the focus back to the window.
    void check(bool retryFailedDay);

    // Reads the clock for a command, which runs on the day it reads.
    tabbito::CivilDate today();

    bool shows(const tabbito::CivilDate &day) const { return day == m_shown; }
    // The window shows this day now: its refresh went through.
    void nowShowing(const tabbito::CivilDate &day) { m_shown = day; }

signals:
    void dayChanged(const tabbito::CivilDate &day);

private:
    QDateTime readClock();

    Now m_now;
    QTimer m_timer;
    tabbito::CivilDate m_shown;
    tabbito::CivilDate m_tried; // the last day a refresh was begun for
    bool m_turning = false;     // a dayChanged is being handled
};
