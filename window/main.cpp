#include "application.h"
#include "recordfile.h"
#include "showcommand.h"
#include "startupmessages.h"
#include "tform1.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// Some launchers start the program with standard input, output or error closed. The next files
// opened would take those numbers, and a warning meant for the terminal would be written into
// them (into the display connection, say): they are held open on /dev/null instead.
void openStandardDescriptors()
{
    int fd = -1;
    do
        fd = ::open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd > STDERR_FILENO)
        ::close(fd);
}

constexpr char usage[] =
    R"(Usage: tabbito [-iconic | -maximized] [-display DISPLAY] [-platform NAME]
Shows whether today's pills are taken; TAKEN records them in Tabbito.ini, in the folder
Tabbito is started in.

  -iconic            start minimised; the record is read when the window is first restored
  -maximized         start maximised
  -display DISPLAY   the X display to open
  -platform NAME     the Qt platform plugin to use, such as xcb or wayland
  --help             show this help and exit
  --version          show the version and exit
)";

constexpr char version[] = "tabbito " TABBITO_VERSION "\n";

// The text that --help or --version asks for, the first of them given, if any.
const char *answerAskedFor(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0)
            return usage;
        if (std::strcmp(argv[i], "--version") == 0)
            return version;
    }
    return nullptr;
}

// The variable's value, or null where it is unset or empty, which is the same to Qt.
const char *valueOf(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The value of the last -NAME or --NAME option, or else of the variable, as Qt takes them.
std::string optionOr(int argc, char **argv, const char *name, const char *variable)
{
    const char *value = valueOf(variable);
    for (int i = 1; i + 1 < argc; ++i) {
        const char *option = argv[i];
        if (option[0] == '-' && option[1] == '-')
            ++option;
        if (option[0] == '-' && std::strcmp(option + 1, name) == 0)
            value = argv[++i];
    }
    return value ? value : "";
}

AskedFor askedFor(int argc, char **argv)
{
    const char *wayland = valueOf("WAYLAND_DISPLAY");
    return {optionOr(argc, argv, "platform", "QT_QPA_PLATFORM"),
            optionOr(argc, argv, "display", "DISPLAY"), wayland ? wayland : ""};
}

} // namespace

int main(int argc, char *argv[])
{
    openStandardDescriptors();
    // Answered display or not, before anything else starts.
    if (const char *answer = answerAskedFor(argc, argv))
        return std::fputs(answer, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;

    // A write into a pipe whose reader has gone (a record that is a pipe, a closed error
    // output), or past the file-size limit, fails with its error code, which is reported; it
    // does not end the program. signal() fails only for a signal number that does not exist.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));

    // Log-off, shutdown and Ctrl+C wait until the application can end the program in order:
    // before its handlers are in place, they would kill it outright.
    sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&terminationSignals, signalNumber);
    pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);

    // The launcher's start hints are ours; of the rest, Qt sees only the choice of display.
    const ShowCommand showCommand = takeShowCommand(argc, argv);
    // Qt ends a program that finds no display with an abort and the advice to reinstall it.
    // A display or platform named on the command line or in QT_QPA_PLATFORM is left to Qt.
    if (argc == 1 && !valueOf("DISPLAY") && !valueOf("WAYLAND_DISPLAY") &&
        !valueOf("QT_QPA_PLATFORM")) {
        std::fputs("tabbito: Tabbito needs a desktop session: neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set.\n",
                   stderr);
        return 1;
    }

    // The regional date settings are read first of all, as the program starts.
    tabbito::DateSettings dateSettings = tabbito::readDateSettings();

    // The title is drawn bold in a face without a bold cut: Qt emboldens such a face only below
    // 64 pixels unless this is set, and the title is 96.
    qputenv("QT_NO_SYNTHESIZED_BOLD_LIMIT", "1");
    // Qt ends a start without a display in an abort, with a warning on each platform tried
    // before it and the advice to reinstall: that becomes one line and exit code 1.
    holdStartupMessages(askedFor(argc, argv));
    Application app(argc, argv);
    // The display is open: what was said meanwhile is said now, as it would have been.
    releaseStartupMessages();
    // A signal that came meanwhile is handled now, and ends the event loop as soon as it runs.
    pthread_sigmask(SIG_UNBLOCK, &terminationSignals, nullptr);
    auto form1 = std::make_unique<TForm1>(std::move(dateSettings));
    switch (showCommand) {
    case ShowCommand::Minimized:
        form1->showMinimized();
        break;
    case ShowCommand::Maximized:
        form1->showMaximized();
        break;
    case ShowCommand::Normal:
        form1->show();
        break;
    }

    const int exitCode = app.exec();

    // The window goes first, then the record's last line, then the application object.
    form1.reset();
    std::string().swap(tabbito::LastTaken);
    return exitCode;
}
