/*
 * Compacts the argument array in place in a single pass, noting the last start hint as it goes.
 */
#include "showcommand.h"

#include <cstring>

namespace {

// Qt reads "--platform" as "-platform" too.
bool isOption(const char *argument, const char *name)
{
    if (std::strncmp(argument, "--", 2) == 0)
        ++argument;
    return std::strcmp(argument, name) == 0;
}

} // namespace

ShowCommand takeShowCommand(int &argc, char **argv)
{
    ShowCommand command = ShowCommand::Normal;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-iconic") == 0) {
            command = ShowCommand::Minimized;
        } else if (std::strcmp(argv[i], "-maximized") == 0) {
            command = ShowCommand::Maximized;
        } else if ((isOption(argv[i], "-display") || isOption(argv[i], "-platform")) &&
                   i + 1 < argc) {
            // The write index never passes i, so no unread argument is lost: app -iconic -platform
            // xcb becomes app -platform xcb, with argc 3.
            argv[kept++] = argv[i];
            argv[kept++] = argv[++i];
        }
    }
    argc = kept;
    // Keeps the shortened array null-terminated, as argv must be.
    argv[argc] = nullptr;
    return command;
}
