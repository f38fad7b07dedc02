/*
 * Turns a text into a screen-reader notification by giving the widget that accessible role and
 * showing it afresh.
 */
#include "announcement.h"

#include <QAccessibleWidget>

namespace {

QAccessibleInterface *accessibleAnnouncement(const QString &className, QObject *object)
{
    if (className == QLatin1String(Announcement::staticMetaObject.className()) &&
        object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
    // Null lets Qt go on to its other factories.
    return nullptr;
}

} // namespace

Announcement::Announcement(QWidget *parent) : QWidget(parent)
{
    // The static's initialiser runs once, however many announcements are constructed.
    static const bool factoryInstalled =
        (QAccessible::installFactory(accessibleAnnouncement), true);
    Q_UNUSED(factoryInstalled);
    setObjectName(QStringLiteral("Announcement"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, 0, 0);
    hide();
}

void Announcement::announce(const QString &notice)
{
    // Showing a visible widget does nothing, so a second notice needs this hide first.
    hide();
    setAccessibleName(notice);
    show();
}
