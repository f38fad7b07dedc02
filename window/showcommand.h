#pragma once

// How the launcher asks the window to be shown.
enum class ShowCommand { Normal, Minimized, Maximized };

// Takes the X toolkit start hints -iconic and -maximized out of the arguments, before anything
// else reads them, and tells which one was given (the last one wins). Of the rest, only the
// choice of display or platform (-display, -platform, each with its value) is left for Qt: the
// program has no options, and Qt's others would change the designed window (its caption,
// geometry, direction, style or fonts).
ShowCommand takeShowCommand(int &argc, char **argv);
