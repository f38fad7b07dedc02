#include "application.h"
#include "recordfile.h"
#include "showcommand.h"
#include "tform1.h"

#include <QList>
#include <QString>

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

// The display named on the command line, in DISPLAY or in WAYLAND_DISPLAY, in the order in
// which Qt's X11 and Wayland support look for it.
std::string displayName(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
            return argv[i + 1];
    }
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char *value = valueOf(name))
            return value;
    }
    return {};
}

struct HeldMessage
{
    QtMsgType type;
    const char *file, *function, *category; // Qt's own literals, which live on
    int line;
    QString text;
};

std::string unopenedDisplay;
QList<HeldMessage> heldBack;

// While the application opens its display, Qt's messages are held back: a display that
// cannot be opened ends in Qt's fatal error, with a warning on each platform tried before it
// and the advice to reinstall, and an abort. That becomes one line and exit code 1 instead.
void whileOpeningTheDisplay(QtMsgType type, const QMessageLogContext &context,
                            const QString &message)
{
    if (type != QtFatalMsg) {
        heldBack.append(
            {type, context.file, context.function, context.category, context.line, message});
        return;
    }
    const std::string line = unopenedDisplay.empty() ? "tabbito: Tabbito cannot open a display.\n"
                                                     : "tabbito: Tabbito cannot open the display " +
                                                           unopenedDisplay + ".\n";
    std::fputs(line.c_str(), stderr);
    std::_Exit(1);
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
    unopenedDisplay = displayName(argc, argv);
    const QtMessageHandler previous = qInstallMessageHandler(whileOpeningTheDisplay);
    Application app(argc, argv);
    // The display is open: what Qt said meanwhile is said now, as it would have been.
    qInstallMessageHandler(previous);
    for (const HeldMessage &held : std::exchange(heldBack, {}))
        qt_message_output(held.type,
                          QMessageLogContext(held.file, held.line, held.function, held.category),
                          held.text);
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
