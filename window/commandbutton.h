#pragma once

#include <QPushButton>

// TAKEN and Reset. Their commands answer a mouse-button release over them and an assistive
// tool's Press action (switch access, voice control, a screen reader's own activation), never
// the keyboard: Enter, Space and keypad Enter do nothing on them, and so assistive technology
// never sees them as the window's default button, whatever frame the focused one is drawn with.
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
