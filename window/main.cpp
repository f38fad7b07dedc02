#include "application.h"
#include "recordfile.h"
#include "showcommand.h"
#include "tform1.h"

#include <csignal>
#include <memory>
#include <pthread.h>

int main(int argc, char *argv[])
{
    // Log-off, shutdown and Ctrl+C wait until the application can end the program in order:
    // before its handlers are in place, they would kill it outright.
    sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&terminationSignals, signalNumber);
    pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);

    // The launcher's start hints are ours; nothing else may read them as its own arguments.
    const ShowCommand showCommand = takeShowCommand(argc, argv);

    // The regional date settings are read first of all, as the program starts.
    tabbito::DateSettings dateSettings = tabbito::readDateSettings();

    Application app(argc, argv);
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
