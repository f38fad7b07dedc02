#pragma once

#include "daystatus.h"
#include "daywatch.h"
// Kept from moc, which would otherwise read the header only when uic has already written it and
// then generate other code: the build would depend on the order of its steps.
#ifndef Q_MOC_RUN
#include "ui_tform1.h"
#endif

#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class Announcement;
class QKeyEvent;
class QPushButton;

// The one window of the program. It shows what the day status and the commands decide, and
// routes the mouse and the keyboard to them.
class TForm1 : public QWidget, public tabbito::DayView
{
    Q_OBJECT

public:
    // Tells the local date and time. Each refresh, command and check for a new day reads it
    // once.
    using Now = DayWatch::Now;

    explicit TForm1(
        tabbito::DateSettings dateSettings, Now now = [] { return QDateTime::currentDateTime(); },
        WallClockKernel &kernel = systemKernel(), QWidget *parent = nullptr);

    // The designed position of the window's frame on the screen.
    static constexpr QPoint designedPosition{192, 114};

    // The first refresh has begun; it may still be running, or have failed.
    bool refreshStarted() const { return m_activated; }

    // DayView
    void setWeekdayCaption(const std::string &caption) override;
    void setStatusMessage(const std::string &message) override;
    void setMarkerLeft(int left) override;
    void setMarkerFilled(bool filled) override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct MouseUp
    {
        QPushButton *button;
        void (TForm1::*handler)();
    };

    void FormActivate();
    void Button1MouseUp();
    void Button2MouseUp();
    void BitBtn1MouseUp();

    void tellStatus();
    void announceStatus();
    void activateOnce();
    void firstExposure();
    void turnTo(const tabbito::CivilDate &day);
    void turnByItself(const tabbito::CivilDate &day);
    tabbito::CivilDate turnToTheClocksDay();
    void runHandler(std::function<void()> handler);
    const MouseUp *mouseUpOf(const QObject *button) const;
    const MouseUp *mouseUpAt(const QPointF &globalPosition) const;
    void runMouseUp(const MouseUp &entry);
    bool routeKey(QKeyEvent *event);

    // The controls as designed; the window's users find them by their names.
    Ui::TForm1 ui;
    // The three buttons in tab order, each with the mouse-up handler bound to it.
    std::array<MouseUp, 3> m_mouseUp{};
    // TAKEN's and Reset's own accessible descriptions, which follow the status.
    std::vector<QString> m_hints;
    const tabbito::DateSettings m_dateSettings;
    tabbito::ShownDay m_shownDay;
    DayWatch *m_dayWatch;
    Announcement *m_announcement = nullptr;
    bool m_activated = false;
    bool m_handling = false; // a handler runs, or the error box of one is open
    bool m_watchingExposure = false;
    bool m_exposed = false;
};
