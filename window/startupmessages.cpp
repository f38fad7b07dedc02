#include "startupmessages.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct HeldMessage
{
    QtMsgType type;
    const char *file, *function, *category; // Qt's own literals, which live on
    int line;
    QString text;
    off_t errorsBefore;   // what the libraries had written to standard error by then
    QByteArray asPrinted; // the line Qt would print, for an abort, where nothing may be built
};

// A platform that Qt tried and could not have: one it could not find, one whose display could
// not be opened, or one that did not start for a reason of its own.
enum class Failure { NotFound, NoDisplay, NotStarted };
struct Attempt
{
    std::string platform;
    Failure failure;
};

std::mutex heldLock; // Qt's own threads may speak meanwhile
bool holding = false;
QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> held;
std::vector<Attempt> attempts;
AskedFor given;
int realErrors = -1; // standard error, while descriptor 2 is the file in memory
int heldErrors = -1; // that file
struct sigaction previousAbort = {};
// The line for an abort, made ready as soon as a message names what failed.
std::array<char, 512> abortLine{};
std::size_t abortLineLength = 0;

bool isDisplayPlatform(const std::string &platform)
{
    return platform == "xcb" || platform.starts_with("wayland");
}

const std::string &displayOf(const std::string &platform)
{
    return platform == "xcb" ? given.xDisplay : given.waylandDisplay;
}

// The first platform asked for that does not exist; else the first display that could not be
// opened, preferring one the user named; else the first platform that did not start, or the
// one asked for.
std::string failureLine()
{
    const auto line = [](const std::string &what) {
        return "tabbito: Tabbito cannot " + what + ".\n";
    };
    const auto display = [&](const std::string &name) {
        return line(name.empty() ? std::string("open a display") : "open the display " + name);
    };
    for (const Attempt &attempt : attempts) {
        if (attempt.failure == Failure::NotFound)
            return line("load the platform " + attempt.platform);
    }
    for (const Attempt &attempt : attempts) {
        if (attempt.failure == Failure::NoDisplay && !displayOf(attempt.platform).empty())
            return display(displayOf(attempt.platform));
    }
    for (const Attempt &attempt : attempts) {
        // Unnamed, libwayland opens wayland-0; Qt's X support gives up.
        if (attempt.failure == Failure::NoDisplay)
            return display(attempt.platform == "xcb" ? std::string() : "wayland-0");
    }
    if (!attempts.empty())
        return line("load the platform " + attempts.front().platform);
    // A plugin that gave up in its own words.
    if (!given.platform.empty())
        return line("load the platform " + given.platform);
    return display(!given.xDisplay.empty() ? given.xDisplay : given.waylandDisplay);
}

// Qt's plugin loader names each platform it tries and cannot have. The X and Wayland plugins
// first say in a warning of their own that the display could not be opened: under
// QT_FATAL_WARNINGS that warning is the last word.
void noteAttempt(const QMessageLogContext &context, const QString &text)
{
    const QLatin1StringView category(context.category ? context.category : "");
    Attempt attempt;
    if (category == QLatin1StringView("qt.qpa.plugin")) {
        const qsizetype open = text.indexOf(u'"');
        const qsizetype close = open < 0 ? -1 : text.indexOf(u'"', open + 1);
        if (close < 0)
            return;
        if (text.startsWith(u"Could not find the Qt platform plugin"))
            attempt.failure = Failure::NotFound;
        else if (text.startsWith(u"Could not load the Qt platform plugin"))
            attempt.failure = Failure::NotStarted;
        else
            return;
        attempt.platform = text.mid(open + 1, close - open - 1).toStdString();
        // The loader's word on a plugin that has already said why.
        if (!attempts.empty() && attempts.back().failure == Failure::NoDisplay &&
            isDisplayPlatform(attempt.platform) &&
            displayOf(attempt.platform) == displayOf(attempts.back().platform))
            return;
    } else if (category == QLatin1StringView("qt.qpa.xcb") &&
               text.startsWith(u"could not connect to display")) {
        attempt = {"xcb", Failure::NoDisplay};
    } else if (text.startsWith(u"Failed to create wl_display")) {
        attempt = {"wayland", Failure::NoDisplay};
    } else {
        return;
    }
    attempts.push_back(std::move(attempt));
    const std::string line = failureLine();
    abortLineLength = std::min(line.size(), abortLine.size());
    std::copy_n(line.begin(), abortLineLength, abortLine.begin());
}

void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

// What the libraries wrote from one point of the held file to another, said now. Each read
// fills the whole buffer where it can, which is proven safe as it is compiled; only the part
// up to the end point is written.
off_t sayHeldErrors(off_t from, off_t to)
{
    std::array<char, 4096> buffer;
    while (heldErrors >= 0 && from < to) {
        const ssize_t got = ::pread(heldErrors, buffer.data(), buffer.size(), from);
        if (got <= 0)
            break;
        const std::size_t part = std::min(std::size_t(got), std::size_t(to - from));
        writeAll(STDERR_FILENO, buffer.data(), part);
        from += off_t(part);
    }
    return from;
}

off_t heldErrorsEnd()
{
    return heldErrors < 0 ? 0 : ::lseek(heldErrors, 0, SEEK_END);
}

void putBackStandardError()
{
    if (realErrors < 0)
        return;
    ::dup2(realErrors, STDERR_FILENO);
    ::close(realErrors);
    realErrors = -1;
}

[[noreturn]] void endWith(const char *line, std::size_t length)
{
    putBackStandardError();
    writeAll(STDERR_FILENO, line, length);
    std::_Exit(1);
}

// Only async-signal-safe calls here. A display or platform that failed gets its one line;
// any other abort, asked for by QT_FATAL_WARNINGS, comes after what was held, as it would have.
extern "C" void onAbortWhileHolding(int)
{
    if (abortLineLength > 0)
        endWith(abortLine.data(), abortLineLength);
    putBackStandardError();
    off_t said = 0;
    for (const HeldMessage &message : std::as_const(held)) {
        said = sayHeldErrors(said, message.errorsBefore);
        writeAll(STDERR_FILENO, message.asPrinted.constData(),
                 std::size_t(message.asPrinted.size()));
    }
    sayHeldErrors(said, heldErrorsEnd());
}

void whileHolding(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    std::unique_lock lock(heldLock);
    if (!holding) {
        lock.unlock();
        previousHandler(type, context, text);
        return;
    }
    noteAttempt(context, text);
    if (type == QtFatalMsg) {
        const std::string line = failureLine();
        endWith(line.data(), line.size());
    }
    const QString printed = qFormatLogMessage(type, context, text);
    held.append({type, context.file, context.function, context.category, context.line, text,
                 heldErrors < 0 ? 0 : ::lseek(heldErrors, 0, SEEK_CUR),
                 printed.isNull() ? QByteArray() : (printed + u'\n').toLocal8Bit()});
}

} // namespace

void holdStartupMessages(AskedFor asked)
{
    given = std::move(asked);
    // Without a file in memory, what the libraries write goes out as it comes.
    heldErrors = ::memfd_create("tabbito-held-errors", MFD_CLOEXEC);
    if (heldErrors >= 0) {
        realErrors = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (realErrors < 0 || ::dup2(heldErrors, STDERR_FILENO) < 0) {
            if (realErrors >= 0)
                ::close(realErrors);
            ::close(heldErrors);
            realErrors = heldErrors = -1;
        }
    }
    struct sigaction action = {};
    action.sa_handler = onAbortWhileHolding;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &previousAbort);
    holding = true;
    previousHandler = qInstallMessageHandler(whileHolding);
}

void releaseStartupMessages()
{
    {
        const std::lock_guard lock(heldLock);
        sigaction(SIGABRT, &previousAbort, nullptr);
        holding = false;
        putBackStandardError();
        // Straight to the handler: Qt has already weighed each message against
        // QT_FATAL_WARNINGS, and a second count would end the program early.
        off_t said = 0;
        for (const HeldMessage &message : std::exchange(held, {})) {
            said = sayHeldErrors(said, message.errorsBefore);
            previousHandler(
                message.type,
                QMessageLogContext(message.file, message.line, message.function, message.category),
                message.text);
        }
        sayHeldErrors(said, heldErrorsEnd());
        if (heldErrors >= 0)
            ::close(heldErrors);
        heldErrors = -1;
        attempts.clear();
    }
    qInstallMessageHandler(previousHandler);
}
