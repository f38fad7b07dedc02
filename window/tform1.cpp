#include "tform1.h"

#include "decodedpictures.h"
#include "pixelarticon.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <chrono>

using namespace tabbito;

namespace {

// The window is designed in two faces that Linux desktops do not ship. Each is drawn in an
// installed face of close metrics; the designed name stays last so that a machine which does
// have it still finds it after the substitutes.
const struct
{
    const char *designed;
    QStringList substitutes;
} fontSubstitutes[] = {
    {"MS Sans Serif", {"Liberation Sans", "Arimo", "Arial"}},
    {"Nuptial BT", {"Z003", "URW Chancery L", "TeX Gyre Chorus"}},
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
            widget->setFont(font);
        }
    }
}

// Screen readers announce a top-level window by its title when it is a frame, as they do for
// every other program's windows; a plain widget would be an unnamed filler to them.
QAccessibleInterface *accessibleForm(const QString &className, QObject *object)
{
    if (className == QLatin1String(TForm1::staticMetaObject.className()) && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

const QEvent::Type firstActivationEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type mouseUpEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One of the mouse-up handlers, to be run as an event of its own.
class MouseUpEvent : public QEvent
{
public:
    explicit MouseUpEvent(std::size_t handler) : QEvent(mouseUpEvent), index(handler) {}
    const std::size_t index;
};

// Even without a midnight in between, the date is looked at this often, so that a suspended
// machine or a changed clock is noticed.
constexpr std::chrono::milliseconds longestDayCheck = std::chrono::hours(1);

} // namespace

TForm1::TForm1(DateSettings dateSettings, Clock clock, QWidget *parent)
    : QWidget(parent), m_dateSettings(std::move(dateSettings)), m_clock(std::move(clock))
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleForm), true);
    Q_UNUSED(factoryInstalled);
    ui.setupUi(this);
    move(designedPosition); // the designed position is not applied by setupUi to a window
    substituteFonts(this);
    // The pictures come from the program's own data: see decodedpictures.h.
    ui.Image1->setPixmap(QPixmap::fromImage(decodedPicture(Picture::WeekdayStrip)));
    setWindowIcon(pixelArtIcon(decodedIcon(Picture::WindowIcon), {32, 32}));
    ui.BitBtn1->setIcon(
        pixelArtIcon(decodedIcon(Picture::Close, Picture::CloseDisabled), ui.BitBtn1->iconSize()));

    // The commands answer mouse-button releases, not clicks: every release counts, and a
    // double click runs a command twice.
    m_buttons = {ui.BitBtn1, ui.Button1, ui.Button2};
    m_mouseUp = {&TForm1::BitBtn1MouseUp, &TForm1::Button1MouseUp, &TForm1::Button2MouseUp};

    // The close button also closes on its own activation: Enter, Space, or a left click.
    connect(ui.BitBtn1, &QPushButton::clicked, this, &QWidget::close);

    // Every control is watched: a right or middle release counts on the button under the
    // pointer, wherever that button was pressed.
    installEventFilter(this);
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);

    m_midnight.setSingleShot(true);
    m_midnight.setTimerType(Qt::PreciseTimer);
    connect(&m_midnight, &QTimer::timeout, this, &TForm1::checkForNewDay);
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

void TForm1::FormActivate()
{
    // One clock reading serves the whole refresh, and is the day that later checks compare with.
    const CivilDate today = m_clock();
    m_day = today;
    refreshDayStatus(
        *this, [today] { return today; }, m_dateSettings);
}

void TForm1::Button1MouseUp()
{
    commandTaken(*this, m_clock, m_dateSettings);
}

void TForm1::Button2MouseUp()
{
    commandReset(*this);
}

void TForm1::BitBtn1MouseUp()
{
    close();
}

void TForm1::activateOnce()
{
    if (m_refreshed)
        return;
    // Set first: a refresh that fails is not tried again.
    m_refreshed = true;
    scheduleMidnightCheck();
    // Sent as an event of its own, so that an error in the refresh is shown and done with
    // before the window goes on to paint.
    QEvent activation(firstActivationEvent);
    QCoreApplication::sendEvent(this, &activation);
}

void TForm1::checkForNewDay()
{
    if (!m_refreshed)
        return;
    scheduleMidnightCheck();
    const CivilDate today = m_clock();
    if (today == m_day)
        return;
    // A run left open into a new day must not go on saying that the pills were taken today.
    m_day = today;
    startNewDay(
        *this, [today] { return today; }, m_dateSettings);
}

void TForm1::scheduleMidnightCheck()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight = now.date().addDays(1).startOfDay();
    // A little past midnight, so that the clock surely reads the new day.
    const auto untilMidnight = std::chrono::milliseconds(now.msecsTo(midnight) + 50);
    m_midnight.start(std::min(untilMidnight, longestDayCheck));
}

bool TForm1::event(QEvent *event)
{
    if (event->type() == firstActivationEvent) {
        FormActivate();
        return true;
    }
    if (event->type() == mouseUpEvent) {
        (this->*m_mouseUp[static_cast<MouseUpEvent *>(event)->index])();
        return true;
    }
    switch (event->type()) {
    case QEvent::Show:
        // The refresh runs before the first frame reaches the screen: at the first exposure
        // of the window, which for a window started minimised is its first restore.
        if (!m_watchingExposure && windowHandle()) {
            windowHandle()->installEventFilter(this);
            m_watchingExposure = true;
        }
        break;
    case QEvent::WindowActivate:
        if (m_refreshed)
            checkForNewDay();
        else
            activateOnce();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void TForm1::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LocaleChange)
        m_dateSettings = readDateSettings();
    QWidget::changeEvent(event);
}

QPushButton *TForm1::buttonAt(const QPointF &globalPosition) const
{
    for (QPushButton *button : m_buttons) {
        if (button->isVisible() &&
            button->rect().contains(button->mapFromGlobal(globalPosition).toPoint()))
            return button;
    }
    return nullptr;
}

void TForm1::runMouseUp(QPushButton *button)
{
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        if (m_buttons[i] != button)
            continue;
        // Sent as an event of its own: an error in the handler reaches the error box from
        // there, and never unwinds through Qt's delivery of the mouse event, which cannot
        // clean up after it.
        MouseUpEvent mouseUp(i);
        QCoreApplication::sendEvent(this, &mouseUp);
    }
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
        if (event->type() == QEvent::Expose && windowHandle()->isExposed())
            activateOnce();
        return false;
    }

    auto *button = qobject_cast<QPushButton *>(watched);
    const bool isOurButton =
        button && std::find(m_buttons.begin(), m_buttons.end(), button) != m_buttons.end();

    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            // A left release belongs to the button that got the press, even off the button.
            if (!isOurButton)
                return false;
            // The button finishes its own press first, so that it never stays drawn pressed
            // when the command fails; then the command runs.
            QPointer<QPushButton> guard(button);
            static_cast<QObject *>(button)->event(event);
            if (guard)
                runMouseUp(button);
            return true;
        }
        if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
            QPushButton *target = buttonAt(mouse->globalPosition());
            if (!target)
                return false;
            runMouseUp(target);
            return true;
        }
        return false;
    }
    case QEvent::KeyPress:
        return isOurButton && routeKey(static_cast<QKeyEvent *>(event));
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
