#include "recordtesting.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process has loaded its display plugin: by then its own start-up code runs, in
// the middle of setting up the application and before any window exists. Earlier, the dynamic
// loader is still mapping libraries, and no code of the program could catch a signal yet.
bool startUpHasBegun(pid_t pid)
{
    return fileBytes("/proc/" + std::to_string(pid) + "/maps").find("libqoffscreen") !=
           std::string::npos;
}

// Waits for the process to end, at most for the time given; false when it is still running.
bool ended(pid_t pid, int &status, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The test's own environment (a sanitizer's settings, say), with the platform and the locale
// fixed, and the runtime folder given.
std::vector<std::string> programEnvironment(const fs::path &runtimeFolder)
{
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8",
                                            "XDG_RUNTIME_DIR=" + runtimeFolder.string()};
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name != "QT_QPA_PLATFORM" && name != "LC_ALL" && name != "XDG_RUNTIME_DIR")
            environment.emplace_back(entry);
    }
    return environment;
}

std::vector<char *> pointersTo(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

using StartupSignalTest = RecordDirTest;

// Log-off, shutdown or Ctrl+C while the program is still starting: it ends as its close button
// ends it, with exit code 0, and the record is either not made yet or whole, never empty.
TEST_F(StartupSignalTest, EndsCleanlyAtAnyMomentOfStartUp)
{
    const struct
    {
        const char *name;
        int number;
    } signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    const int delaysMs[] = {0, 1, 3, 8, 20, 45, 80, 120, 200};

    std::vector<std::string> environment = programEnvironment(directory());
    std::vector<char *> envp = pointersTo(environment);
    std::string program = TABBITO_PROGRAM;
    char *argv[] = {program.data(), nullptr};
    ASSERT_EQ(chmod(directory().c_str(), 0700), 0); // as a runtime directory must be

    int runs = 0;
    int recordMade = 0;
    for (const auto &signal : signals) {
        for (const int delayMs : delaysMs) {
            SCOPED_TRACE(std::string(signal.name) + " after " + std::to_string(delayMs) + " ms");
            fs::remove(recordFileName);
            pid_t pid = fork();
            ASSERT_NE(pid, -1);
            if (pid == 0) {
                // The program starts as a launcher starts it: default actions, nothing blocked.
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                for (const auto &s : signals)
                    std::signal(s.number, SIG_DFL);
                const int output = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(output, STDOUT_FILENO);
                dup2(output, STDERR_FILENO);
                execve(argv[0], argv, envp.data());
                _exit(127);
            }
            int status = 0;
            const auto startDeadline = std::chrono::steady_clock::now() + 30s;
            bool gone = false;
            while (!startUpHasBegun(pid) && std::chrono::steady_clock::now() < startDeadline) {
                if ((gone = waitpid(pid, &status, WNOHANG) == pid))
                    break;
                std::this_thread::sleep_for(50us);
            }
            ASSERT_FALSE(gone) << "ended before the signal: " << howItEnded(status) << "\n"
                               << fileBytes("output.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ASSERT_EQ(kill(pid, signal.number), 0);
            if (!ended(pid, status, 30s)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "still running 30 s after the signal";
                continue;
            }
            ++runs;
            EXPECT_EQ(howItEnded(status), "exit 0") << fileBytes("output.txt");
            if (fs::exists(fs::symlink_status(recordFileName))) {
                EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
                ++recordMade;
            }
        }
    }
    std::cout << "[ signals  ] " << runs << " runs, " << recordMade
              << " of them after the record was made\n";
}

// Started under a file-size limit below the new record's length, with the signal of that limit
// at its default action as a launcher leaves it: the first start's write fails, is shown, and
// leaves no temporary file and no record; the program keeps running and ends cleanly.
TEST_F(StartupSignalTest, AFileSizeLimitFailsTheFirstWriteAndLeavesNothing)
{
    std::vector<std::string> environment = programEnvironment(directory());
    std::vector<char *> envp = pointersTo(environment);
    std::string program = TABBITO_PROGRAM;
    char *argv[] = {program.data(), nullptr};
    ASSERT_EQ(chmod(directory().c_str(), 0700), 0);
    // No whole new record can be written, so the record is made in place, and removed again:
    // the refresh has failed and cleaned up.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_NE(watch, -1) << std::strerror(errno);
    ASSERT_NE(inotify_add_watch(watch, directory().c_str(), IN_DELETE), -1);

    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{4, 4};
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        if (setrlimit(RLIMIT_FSIZE, &limit) == 0)
            execve(argv[0], argv, envp.data());
        _exit(127);
    }
    bool removed = false;
    int status = 0;
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!removed && !gone && std::chrono::steady_clock::now() < deadline) {
        pollfd event{watch, POLLIN, 0};
        if (poll(&event, 1, 50) == 1) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t length = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto *happened = reinterpret_cast<const inotify_event *>(buffer + at);
                if (happened->len > 0 && std::string_view(happened->name) == recordFileName)
                    removed = true;
                at += ssize_t(sizeof(inotify_event) + happened->len);
            }
        }
        gone = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(watch);
    EXPECT_TRUE(removed) << "no record was made and removed";
    // Still running, a moment after the failure.
    if (!gone) {
        std::this_thread::sleep_for(200ms);
        gone = waitpid(pid, &status, WNOHANG) == pid;
    }
    ASSERT_FALSE(gone) << "ended after the failed write: " << howItEnded(status);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    if (!ended(pid, status, 30s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running 30 s after SIGTERM";
    }
    EXPECT_EQ(howItEnded(status), "exit 0");
    for (const auto &name : entriesOf(directory())) {
        EXPECT_FALSE(name.starts_with(".Tabbito.ini.")) << "a temporary file left behind";
        EXPECT_NE(name, recordFileName);
    }
}

} // namespace
} // namespace tabbito::testing
