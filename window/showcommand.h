#pragma once

// How the launcher asks the window to be shown.
enum class ShowCommand { Normal, Minimized, Maximized };

// Takes the X toolkit start hints -iconic and -maximized out of the arguments, before anything
// else reads them, and tells which one was given (the last one wins). Other arguments stay.
ShowCommand takeShowCommand(int &argc, char **argv);
