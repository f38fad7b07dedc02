#include "recordtesting.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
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

    // The test's own environment (a sanitizer's settings, say), with the platform and the
    // locale fixed.
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8",
                                            "XDG_RUNTIME_DIR=" + directory().string()};
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name != "QT_QPA_PLATFORM" && name != "LC_ALL" && name != "XDG_RUNTIME_DIR")
            environment.emplace_back(entry);
    }
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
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

} // namespace
} // namespace tabbito::testing
