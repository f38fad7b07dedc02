/*
 * Gives command buttons their own accessible interface. Constructing the first button registers a
 * factory with Qt, which calls it when a button's interface is wanted. The interface keeps no copy
 * of caption or state but reads the button at each query, and passes a Press on as the button's
 * signal.
 */
#include "commandbutton.h"

#include <QAccessibleWidget>

namespace {

// The caption as a screen reader says it: an access key's ampersand is not read out.
QString withoutAccessKey(const QString &caption)
{
    QString spoken;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == QLatin1Char('&')) {
            // The character after an ampersand is copied untested, so "A && &B" gives "A & B"; a
            // lone ampersand at the end is dropped.
            if (++i == caption.size())
                break;
        }
        spoken += caption[i];
    }
    return spoken;
}

class CommandButtonAccessible : public QAccessibleWidget
{
public:
    explicit CommandButtonAccessible(CommandButton *button)
        : QAccessibleWidget(button, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty())
            return withoutAccessKey(button()->text());
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.pressed = button()->isDown();
        state.defaultButton = false;
        return state;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        // A disabled button ignores Press. An enabled one emits only this signal, not clicked().
        if (button()->isEnabled())
            emit button()->pressedByAssistiveTool();
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    CommandButton *button() const { return static_cast<CommandButton *>(widget()); }
};

QAccessibleInterface *accessibleCommandButton(const QString &className, QObject *object)
{
    // The exact class name is what makes the cast below valid; null leaves other objects to Qt's
    // other factories.
    if (className == QLatin1String(CommandButton::staticMetaObject.className()) &&
        object->isWidgetType())
        return new CommandButtonAccessible(static_cast<CommandButton *>(object));
    return nullptr;
}

} // namespace

CommandButton::CommandButton(QWidget *parent) : QPushButton(parent)
{
    // The comma expression gives the void call a value, so the static's initialiser runs it just
    // once.
    static const bool factoryInstalled =
        (QAccessible::installFactory(accessibleCommandButton), true);
    Q_UNUSED(factoryInstalled);
}
