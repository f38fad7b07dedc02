#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// The floor for any Qt Widgets program: one teal window of Tabbito's size with one white label,
// and an orderly exit on SIGTERM, built from the same Qt. Nothing else.

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onTerminate(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action = {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
    }
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    QWidget window;
    window.resize(493, 426);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0, 128, 128));
    palette.setColor(QPalette::WindowText, Qt::white);
    window.setPalette(palette);
    window.setAutoFillBackground(true);

    QLabel label(QStringLiteral("Tabbito"), &window);
    label.setGeometry(8, 19, 475, 101);
    label.setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    window.show();
    return app.exec();
}
