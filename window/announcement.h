#pragma once

#include <QWidget>

// A notice for screen readers alone: a notification that has no size and paints nothing, shown
// for each notice. A screen reader speaks a notification as it is shown, wherever the focus is;
// a change to the focused control's name or description it does not speak at once (with the
// accessibility bridge of Qt 6.4 it gets the control in place of the new text).
class Announcement : public QWidget
{
    Q_OBJECT

public:
    explicit Announcement(QWidget *parent);

    void announce(const QString &notice);
};
