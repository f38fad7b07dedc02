#pragma once

#include <string>

// The platform and the displays the user gave: the -platform argument or QT_QPA_PLATFORM, the
// -display argument or DISPLAY for X, WAYLAND_DISPLAY for Wayland; each empty where none is given.
struct AskedFor
{
    std::string platform;
    std::string xDisplay;
    std::string waylandDisplay;
};

// While the application object opens its display, what Qt and the libraries under it say is
// held back: Qt's messages through a handler of ours, and what the libraries write to standard
// error themselves (libwayland does) in a file in memory that stands in for it.
//
// A platform that cannot be loaded or a display that cannot be opened then ends the program
// with one line that names it, and exit code 1, whether Qt ends the start with its fatal error
// or aborts on a warning that QT_FATAL_WARNINGS made fatal. Once the display is open, what was
// held is said as it would have been, in its order, once.
void holdStartupMessages(AskedFor asked);
void releaseStartupMessages();
