#include "tform1.h"

#include "announcement.h"
#include "decodedpictures.h"
#include "pixelarticon.h"
#include "placement.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QWindow>

using namespace tabbito;

namespace {

// The window is designed in two faces that Linux desktops do not ship. Each is drawn in an
// installed face of close metrics; the designed name stays last so that a machine which does
// have it still finds it after the substitutes.
const struct
{
    const char *designed;
    QStringList substitutes;
    bool kerning;
} fontSubstitutes[] = {
    {"MS Sans Serif", {"Liberation Sans", "Arimo", "Arial"}, true},
    // Z003 comes in Type 1 and OpenType copies, told apart by their foundries; the OpenType copy
    // is read many times faster as the program starts. The Type 1 copy has no kerning, so the
    // title is set unkerned in either copy, and looks the same in both. Should the font package
    // rename the foundry, the title falls back to the slower Type 1 copy through "Z003", and
    // titleLabelDrawsAsTheType1Copy, which checks for the OpenType outlines, fails.
    {"Nuptial BT", {"Z003 [UKWN]", "Z003", "URW Chancery L", "TeX Gyre Chorus"}, false},
};

void substituteFonts(QWidget *root)
{
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root); // parents first, so that inheriting children follow them
    for (QWidget *widget : widgets) {
        QFont font = widget->font();
        for (const auto &entry : fontSubstitutes) {
            if (font.families().value(0) != QLatin1String(entry.designed))
                continue;
            font.setFamilies(entry.substitutes + QStringList{QString::fromLatin1(entry.designed)});
            // Every text drawn in these faces is the program's own ASCII, which they all have:
            // looking up fallback faces for missing characters, a sort of every installed font
            // per face, would only slow the first paint.
            font.setStyleStrategy(QFont::NoFontMerging);
            font.setKerning(entry.kerning);
            widget->setFont(font);
        }
    }
}

// The status message is the window's status bar to a screen reader, which reads it on request
// ("where am I" for the status bar). Its name is its text, as for any label.
class StatusMessageAccessible : public QAccessibleWidget
{
public:
    explicit StatusMessageAccessible(QLabel *label)
        : QAccessibleWidget(label, QAccessible::StatusBar)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Screen readers announce a top-level window by its title when it is a frame, as they do for
// every other program's windows; a plain widget would be an unnamed filler to them. They speak
// the frame's description after its title, each time the window is activated.
QAccessibleInterface *accessibleForm(const QString &className, QObject *object)
{
    if (!object->isWidgetType())
        return nullptr;
    if (className == QLatin1String(TForm1::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    if (className == QLatin1String(QLabel::staticMetaObject.className()) &&
        object->objectName() == QLatin1String("Label3") && qobject_cast<TForm1 *>(object->parent()))
        return new StatusMessageAccessible(static_cast<QLabel *>(object));
    return nullptr;
}

// What the record says of today, as assistive technology is told it.
const QString unknownStatus = QStringLiteral("Whether today's pills are taken is not known");

// A handler run as an event of its own: an error in it reaches the error box from there, and
// never unwinds through Qt's delivery of the event that started it, which cannot clean up.
class HandlerEvent : public QEvent
{
public:
    static inline const Type type = static_cast<Type>(registerEventType());
    explicit HandlerEvent(std::function<void()> handler) : QEvent(type), run(std::move(handler)) {}
    const std::function<void()> run;
};

} // namespace

TForm1::TForm1(DateSettings dateSettings, Now now, WallClockKernel &kernel, QWidget *parent)
    : QWidget(parent), m_dateSettings(std::move(dateSettings)),
      m_dayWatch(new DayWatch(std::move(now), m_shownDay, kernel, this))
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleForm), true);
    Q_UNUSED(factoryInstalled);
    ui.setupUi(this);
    placeOnScreen(this, designedPosition); // setupUi does not place a window
    substituteFonts(this);
    // The pictures come from the program's own data: see decodedpictures.h.
    ui.Image1->setPixmap(QPixmap::fromImage(decodedPicture(Picture::WeekdayStrip)));
    setWindowIcon(pixelArtIcon(decodedPicture(Picture::WindowIcon)));
    ui.BitBtn1->setIcon(
        pixelArtIcon(decodedPicture(Picture::Close), decodedPicture(Picture::CloseDisabled)));

    // The commands answer mouse-button releases, not clicks: every release counts, and a
    // double click runs a command twice.
    m_mouseUp = {{{ui.BitBtn1, &TForm1::BitBtn1MouseUp},
                  {ui.Button1, &TForm1::Button1MouseUp},
                  {ui.Button2, &TForm1::Button2MouseUp}}};

    // The close button also closes on its own activation from the keyboard, Enter or Space; its
    // mouse-up answers the mouse.
    connect(ui.BitBtn1, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.BitBtn1, &CommandButton::pressedByAssistiveTool, this, &QWidget::close,
            Qt::QueuedConnection);
    // An assistive tool's Press action on TAKEN or Reset is a mouse-up over the button. Not
    // while an error box is open, which keeps the mouse from the window too.
    for (CommandButton *button : {ui.Button1, ui.Button2}) {
        m_hints.push_back(button->accessibleDescription());
        connect(
            button, &CommandButton::pressedByAssistiveTool, this,
            [this, button] {
                if (const MouseUp *entry = mouseUpOf(button); entry && !m_handling)
                    runMouseUp(*entry);
            },
            Qt::QueuedConnection);
    }

    // Every control is watched: a right or middle release counts on the button under the
    // pointer, wherever that button was pressed.
    installEventFilter(this);
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);

    connect(m_dayWatch, &DayWatch::dayChanged, this, &TForm1::turnByItself);
}

void TForm1::setWeekdayCaption(const std::string &caption)
{
    ui.Label2->setText(QString::fromStdString(caption));
}

void TForm1::setStatusMessage(const std::string &message)
{
    ui.Label3->setText(QString::fromStdString(message));
}

void TForm1::setMarkerLeft(int left)
{
    ui.Shape1->move(left, ui.Shape1->y());
}

void TForm1::setMarkerFilled(bool filled)
{
    ui.Shape1->setFilled(filled);
}

// The status in words, from what the window shows after a refresh or a command: the marker is
// filled exactly when the record holds today, and the status message is empty only when no
// refresh of the shown day has read the record. The window's description is what a screen
// reader says after the title as the window appears; TAKEN's and Reset's descriptions start
// with the status, so that Tab and "where am I" on them tell it too.
void TForm1::tellStatus()
{
    const QString caption = ui.Label2->text().trimmed();
    if (caption.isEmpty())
        return; // no refresh has begun
    QString status = ui.Shape1->isFilled()         ? TShape::takenDescription
                     : ui.Label3->text().isEmpty() ? unknownStatus
                                                   : TShape::notTakenDescription;
    const auto describe = [](QWidget *widget, const QString &description) {
        if (widget->accessibleDescription() != description)
            widget->setAccessibleDescription(description);
    };
    CommandButton *const buttons[] = {ui.Button1, ui.Button2};
    for (std::size_t i = 0; i < std::size(buttons); ++i)
        describe(buttons[i], status + QStringLiteral(". ") + m_hints[i]);
    status[0] = status[0].toLower();
    describe(this, caption + QStringLiteral(", and ") + status + QLatin1Char('.'));
}

void TForm1::FormActivate()
{
    const CivilDate today = m_dayWatch->look(ShownDay::Reading::Activation).day;
    m_shownDay.start(today);
    refreshDayStatus(*this, today, m_dateSettings);
}

void TForm1::Button1MouseUp()
{
    commandTaken(*this, turnToTheClocksDay(), m_dateSettings);
    announceStatus();
}

void TForm1::Button2MouseUp()
{
    // Reset records no day, but the window turns to the clock's day first all the same, so
    // that the cleared status is shown under the day it was cleared on.
    turnToTheClocksDay();
    commandReset(*this);
    announceStatus();
}

// Spoken at once after a command, as a sighted user sees the marker change at once.
void TForm1::announceStatus()
{
    if (!m_announcement)
        m_announcement = new Announcement(this);
    m_announcement->announce(ui.Shape1->isFilled() ? TShape::takenDescription
                                                   : TShape::notTakenDescription);
}

void TForm1::BitBtn1MouseUp()
{
    close();
}

void TForm1::runHandler(std::function<void()> handler)
{
    const QScopedValueRollback handling(m_handling, true);
    HandlerEvent event(std::move(handler));
    QCoreApplication::sendEvent(this, &event);
}

void TForm1::activateOnce()
{
    if (m_activated)
        return;
    m_activated = true;
    // Run now, so that an error in the refresh is shown and done with before the window goes
    // on to paint.
    runHandler([this] { FormActivate(); });
}

// The window is first seen when it is exposed while not minimised: some window managers (KWin)
// map and expose a window started minimised for a moment before they minimise it. Its restore
// may bring the exposure or the change of state last.
void TForm1::firstExposure()
{
    if (m_exposed || !windowHandle() || !windowHandle()->isExposed() || isMinimized())
        return;
    m_exposed = true;
    activateOnce();
    placeFramed(this, designedPosition);
}

void TForm1::turnTo(const CivilDate &day)
{
    m_shownDay.beginTurn(day);
    startNewDay(*this, day, m_dateSettings);
    m_shownDay.turned(day);
}

// A run left open into a new day must not go on saying that the pills were taken today.
// Not while a handler's error box is open, though: a second box would open over it.
void TForm1::turnByItself(const CivilDate &day)
{
    if (!m_handling)
        runHandler([this, day] { turnTo(day); });
}

// A command runs on the day the clock reads. When the window shows another, because the clock
// was set back or midnight has not been noticed yet, the window turns to that day first, so
// that the caption, the marker and the record agree.
CivilDate TForm1::turnToTheClocksDay()
{
    const DayWatch::Look seen = m_dayWatch->look(ShownDay::Reading::Command);
    if (seen.turns)
        turnTo(seen.day);
    return seen.day;
}

bool TForm1::event(QEvent *event)
{
    if (event->type() == HandlerEvent::type) {
        // Also when the handler fails: the error box then opens on the status as it stands.
        const auto tell = qScopeGuard([this] { tellStatus(); });
        static_cast<HandlerEvent *>(event)->run();
        return true;
    }
    switch (event->type()) {
    case QEvent::Show:
        // The refresh runs before the first frame reaches the screen: at the first exposure
        // of the window, which for a window started minimised is at its first restore.
        if (!m_watchingExposure && windowHandle()) {
            windowHandle()->installEventFilter(this);
            m_watchingExposure = true;
        }
        break;
    case QEvent::WindowActivate:
        // A window started minimised waits for its first restore, even when the system hands
        // it the focus before.
        if (m_activated) {
            const DayWatch::Look seen = m_dayWatch->look(ShownDay::Reading::Activation);
            if (seen.turns)
                turnByItself(seen.day);
        } else if (!isMinimized())
            activateOnce();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void TForm1::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange)
        firstExposure();
    QWidget::changeEvent(event);
}

const TForm1::MouseUp *TForm1::mouseUpOf(const QObject *button) const
{
    for (const MouseUp &entry : m_mouseUp) {
        if (entry.button == button)
            return &entry;
    }
    return nullptr;
}

const TForm1::MouseUp *TForm1::mouseUpAt(const QPointF &globalPosition) const
{
    for (const MouseUp &entry : m_mouseUp) {
        if (entry.button->isVisible() &&
            entry.button->rect().contains(entry.button->mapFromGlobal(globalPosition).toPoint()))
            return &entry;
    }
    return nullptr;
}

void TForm1::runMouseUp(const MouseUp &entry)
{
    runHandler([this, handler = entry.handler] { (this->*handler)(); });
}

bool TForm1::routeKey(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
        focusNextPrevChild(true);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Up:
        focusNextPrevChild(false);
        return true;
    case Qt::Key_C:
        // "C" is the close button's access key, with or without Alt, from any button.
        if (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier) {
            close();
            return true;
        }
        return false;
    case Qt::Key_Escape:
        return true;
    default:
        return false;
    }
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle()) {
        if (event->type() == QEvent::Expose)
            firstExposure();
        return false;
    }

    const MouseUp *const ours = mouseUpOf(watched);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Only a left press moves the focus: the buttons take it from the keyboard alone
        // otherwise, so a right or middle click leaves it where it was.
        if (ours && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            ours->button->setFocus(Qt::MouseFocusReason);
        return false;
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            // A left release belongs to the button that got the press, even off the button.
            if (!ours)
                return false;
            // The button finishes its own press first, so that it never stays drawn pressed
            // when the command fails; then the command runs. Its click is the command's own
            // release, so it is not signalled: the close button closes once, by its mouse-up.
            QPointer<QPushButton> guard(ours->button);
            {
                const QSignalBlocker quiet(ours->button);
                static_cast<QObject *>(ours->button)->event(event);
            }
            if (guard)
                runMouseUp(*ours);
            return true;
        }
        if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
            const MouseUp *target = mouseUpAt(mouse->globalPosition());
            if (!target)
                return false;
            runMouseUp(*target);
            return true;
        }
        return false;
    }
    case QEvent::KeyPress:
        return ours && routeKey(static_cast<QKeyEvent *>(event));
    case QEvent::Shortcut:
        // Alt+C closes at once, not after the button's animated click.
        if (watched == ui.BitBtn1) {
            close();
            return true;
        }
        return false;
    default:
        return false;
    }
}
