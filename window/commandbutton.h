#pragma once

#include <QPushButton>

// The window's buttons. Their commands answer a mouse-button release over them and an assistive
// tool's Press action (switch access, voice control, a screen reader's own activation); TAKEN
// and Reset never answer the keyboard, Close answers Enter and Space when it has the focus.
// Assistive technology never sees one as the window's default button, whatever frame the
// focused one is drawn with: Enter runs nothing but a focused Close, and Qt 6.4 cannot tell a
// screen reader that the default state changed with the focus, so that Orca would go on saying
// "Default button is Close" after Tab to TAKEN.
class CommandButton : public QPushButton
{
    Q_OBJECT

public:
    explicit CommandButton(QWidget *parent = nullptr);

signals:
    // An assistive tool asked for the button's Press action. Connected queued, so that the tool
    // has its answer before the command runs and perhaps opens an error box.
    void pressedByAssistiveTool();
};
