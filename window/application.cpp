#include "application.h"

#include "buttonstyle.h"
#include "decodedpictures.h"
#include "errortext.h"
#include "pixelarticon.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the pipe and ends the program.
extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

class ErrorBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        keepRoomForTheTitleBar();
        QMessageBox::showEvent(event); // settles the box's size
        // The box stands at the centre of the screen, not over the window.
        if (const QScreen *where = screen())
            move(where->geometry().center() - rect().center());
    }

private:
    // A short message alone would give a box so narrow that the window manager cuts its caption
    // short. The title bar holds the window icon and three buttons beside the caption, each
    // about twice as wide as the title font is high; the box is kept at least that wide.
    void keepRoomForTheTitleBar()
    {
        auto *grid = qobject_cast<QGridLayout *>(layout());
        if (m_titleRoom || !grid)
            return;
        QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        titleFont.setBold(true);
        const QFontMetrics title(titleFont);
        const QMargins margins = grid->contentsMargins();
        const int width = title.horizontalAdvance(windowTitle()) + 4 * 2 * title.height() -
                          margins.left() - margins.right();
        m_titleRoom = new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        grid->addItem(m_titleRoom, grid->rowCount(), 0, 1, grid->columnCount());
    }

    QSpacerItem *m_titleRoom = nullptr;
};

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Tabbito"));
    setApplicationVersion(QStringLiteral("1.00"));
    // Docks and task switchers find the desktop entry, its name and icon through this id.
    setDesktopFileName(QStringLiteral("org.example.Tabbito"));
    // The program icon at its designed size alone. Qt also hands the application's icon to the
    // window manager while it creates the main window, just before the window's own icon
    // replaces it; the enlargements would be built and sent for nothing. The error box, the
    // one window that shows this icon, gets them.
    setWindowIcon(pixelArtIcon(decodedPicture(Picture::ProgramIcon), {}, OfferedSizes::Designed));
    // The classic style draws the focused button with the default-button frame and a
    // dotted focus rectangle, the same on every desktop; the buttons themselves are ours.
    // The analyzer takes the style handed to setStyle() for lost and says so at the next line;
    // the application owns it from there and deletes it.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    setStyle(new ButtonStyle(QStyleFactory::create(QStringLiteral("Windows"))));
    watchTerminationSignals();
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
}

Application::~Application()
{
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    // The one catch of the program: an error ends the handler it happened in, is shown, and
    // the program goes on running.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
    }
    return true;
}

void Application::showError(const QString &message)
{
    ErrorBox box(QMessageBox::Critical, applicationName(), errorBoxText(message), QMessageBox::Ok);
    box.setWindowIcon(pixelArtIcon(windowIcon(), {32, 32}));
    box.exec();
}

void Application::watchTerminationSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Log-off, shutdown and Ctrl+C end the program as its close button does, with exit code 0.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signalNumber, &action, nullptr);

    m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, [] {
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        // exit() also ends an error box's own loop, so a signal ends the program even then.
        QCoreApplication::exit(0);
    });
}
