#include "showcommand.h"

#include <cstring>

ShowCommand takeShowCommand(int &argc, char **argv)
{
    ShowCommand command = ShowCommand::Normal;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-iconic") == 0)
            command = ShowCommand::Minimized;
        else if (std::strcmp(argv[i], "-maximized") == 0)
            command = ShowCommand::Maximized;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return command;
}
