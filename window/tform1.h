#pragma once

#include "daystatus.h"
#include "ui_tform1.h"

#include <QTimer>
#include <QWidget>

#include <array>

// The one window of the program. It shows what the day status and the commands decide, and
// routes the mouse and the keyboard to them.
class TForm1 : public QWidget, public tabbito::DayView
{
    Q_OBJECT

public:
    explicit TForm1(tabbito::DateSettings dateSettings, tabbito::Clock clock = tabbito::systemToday,
                    QWidget *parent = nullptr);

    // The designed position of the window's frame on the screen.
    static constexpr QPoint designedPosition{192, 114};

    const Ui::TForm1 &controls() const { return ui; }
    bool hasRefreshed() const { return m_refreshed; }

    // Brings the window to the state that a fresh start shows when the local date has moved
    // on since the last refresh. Does nothing on the same day.
    void checkForNewDay();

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
    void FormActivate();
    void Button1MouseUp();
    void Button2MouseUp();
    void BitBtn1MouseUp();

    void activateOnce();
    void scheduleMidnightCheck();
    QPushButton *buttonAt(const QPointF &globalPosition) const;
    void runMouseUp(QPushButton *button);
    bool routeKey(QKeyEvent *event);

    Ui::TForm1 ui;
    // The three buttons in tab order, and the mouse-up handler bound to each.
    std::array<QPushButton *, 3> m_buttons{};
    std::array<void (TForm1::*)(), 3> m_mouseUp{};
    tabbito::DateSettings m_dateSettings;
    tabbito::Clock m_clock;
    tabbito::CivilDate m_day; // the day the window was last refreshed for
    bool m_refreshed = false;
    bool m_watchingExposure = false;
    QTimer m_midnight;
};
