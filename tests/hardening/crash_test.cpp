#include "recordtesting.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <signal.h>
#include <vector>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

// The output of a command run by the shell in the folder "work", and how it ended.
struct Ran
{
    std::string output;
    bool killed = false;
    bool ok = false;
};

Ran run(const std::string &command)
{
    Ran ran;
    FILE *pipe = popen(("cd work && " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return ran;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        ran.output += buffer;
    const int status = pclose(pipe);
    if (!ran.output.empty() && ran.output.back() == '\n')
        ran.output.pop_back();
    ran.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                 (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ran;
}

const std::string driver = TABBITO_RECORD_DRIVER;
// The leak checker of a sanitizer build cannot work under a tracer.
const std::string strace =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " TABBITO_STRACE;

// A system call of the operation: its name, and which call of that name it is in the whole run.
struct SystemCall
{
    std::string name;
    int invocation;
};

// The calls the operation makes, between the driver's two marks, and the closing mark: a
// crash at each of them is a crash at each instant between two calls, and after the last.
std::vector<SystemCall> callsOf(const std::string &operation)
{
    const Ran traced = run(strace + " -o ../trace.txt -- " + driver + " " + operation);
    std::vector<SystemCall> calls;
    if (!traced.ok)
        return calls;
    std::ifstream trace("trace.txt");
    std::map<std::string, int> invocations;
    int marks = 0;
    for (std::string line; std::getline(trace, line) && marks < 2;) {
        const auto paren = line.find('(');
        if (line.starts_with("+++") || line.starts_with("---") || paren == std::string::npos)
            continue;
        const std::string name = line.substr(0, paren);
        const int invocation = ++invocations[name];
        if (name == "getppid")
            ++marks;
        if (marks == 2 || (marks == 1 && name != "getppid"))
            calls.push_back({name, invocation});
    }
    return marks == 2 ? calls : std::vector<SystemCall>{};
}

std::optional<std::string> recordLine()
{
    if (!fs::exists("work/Tabbito.ini"))
        return std::nullopt;
    const std::string bytes = fileBytes("work/Tabbito.ini");
    return bytes.substr(0, bytes.find_first_of("\r\x1a"));
}

using CrashTest = RecordDirTest;

// The program killed at every system call of TAKEN and of Reset, on both write paths (a
// rename over a plain record, the write in place into a record with a second name), and of
// the first start that makes the record, whole or in place: one run for each call. Each time the
// record holds its old line or the new one, whole; the next start reads it; and the commands
// after it work and write exactly their line. A new file has a name of its own only between its
// link and its rename; the next TAKEN removes one that a kill left there, so no file of the
// program's stays behind.
TEST_F(CrashTest, AKillAtAnyCallLeavesAWholeLine)
{
    const struct
    {
        const char *name;
        const char *operation;
        const char *recordBefore; // nullptr: none
        bool hardLinked;
        std::set<std::optional<std::string>> lines; // what the record may hold after a crash
        const char *before = "";                    // a file the folder holds besides
    } cases[] = {
        {"taken/renamed", "taken 12/31/27", "1/2/27\r\n", false, {"1/2/27", "12/31/27"}},
        {"reset/renamed", "reset", "1/2/27\r\n", false, {"1/2/27", "0"}},
        {"taken/renamed-over-a-leftover",
         "taken 12/31/27",
         "1/2/27\r\n",
         false,
         {"1/2/27", "12/31/27"},
         ".Tabbito.ini.new"},
        {"taken/in-place", "taken 12/31/27", "1/2/27\r\n", true, {"1/2/27", "12/31/27"}},
        {"reset/in-place", "reset", "1/2/27\r\n", true, {"1/2/27", "0"}},
        // An old line with no line end: the padding after it must end it, between the padding
        // and the new line.
        {"taken/in-place-no-line-end", "taken 12/31/27", "1/2/27", true, {"1/2/27", "12/31/27"}},
        {"taken/in-place-no-new-file",
         "no-new-file taken 12/31/27",
         "1/2/27\r\n",
         false,
         {"1/2/27", "12/31/27"}},
        {"first-start/created", "refresh", nullptr, false, {std::nullopt, "0000000"}},
        // Made in place, the record is empty until its line is in: it reads as not taken.
        {"first-start/made-in-place",
         "no-new-file refresh",
         nullptr,
         false,
         {std::nullopt, "", "0000000"}},
    };
    ASSERT_TRUE(fs::exists(TABBITO_STRACE)) << TABBITO_STRACE << " is needed";
    int points = 0;
    int named = 0;
    std::string tally;
    const auto leftovers = [] {
        int count = 0;
        for (const auto &name : entriesOf("work"))
            count += name.starts_with(".Tabbito.ini.") ? 1 : 0;
        return count;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&] {
            fs::remove_all("work");
            fs::create_directory("work");
            if (c.recordBefore != nullptr)
                putFile("work/Tabbito.ini", c.recordBefore);
            if (c.hardLinked)
                fs::create_hard_link("work/Tabbito.ini", "work/other.ini");
            if (*c.before != '\0')
                putFile(std::string("work/") + c.before, "1/3/27\r\n");
        };
        prepare();
        const std::vector<SystemCall> calls = callsOf(c.operation);
        ASSERT_GT(calls.size(), 3u) << "cannot trace the operation";
        for (const SystemCall &call : calls) {
            SCOPED_TRACE(call.name + " #" + std::to_string(call.invocation));
            prepare();
            const std::string inject =
                call.name + ":signal=KILL:when=" + std::to_string(call.invocation);
            const Ran crashed = run(strace + " -qq -o /dev/null -e trace=" + call.name +
                                    " -e inject=" + inject + " -- " + driver + " " + c.operation);
            ASSERT_TRUE(crashed.killed) << "not killed at the call: " << crashed.output;
            ++points;

            const std::optional<std::string> line = recordLine();
            EXPECT_TRUE(c.lines.contains(line)) << line.value_or("no record");
            if (c.hardLinked) {
                EXPECT_TRUE(fs::equivalent("work/Tabbito.ini", "work/other.ini"));
            }
            // Only between the new file's link and its rename, besides a leftover that was
            // there before and is not removed yet.
            const int left = leftovers();
            const bool leftBefore = *c.before != '\0';
            EXPECT_TRUE(left == 0 || (left == 1 && (call.name.starts_with("rename") || leftBefore)))
                << left << " files left";
            named += leftBefore ? 0 : left;

            // The next start reads it; TAKEN and Reset after it write exactly their lines, and
            // leave no file of the program's behind.
            const Ran after = run(driver + " refresh taken 1/5/27 refresh reset refresh");
            EXPECT_TRUE(after.ok);
            EXPECT_EQ(after.output,
                      "line " + line.value_or("0000000") + "\nok\nline 1/5/27\nok\nline 0");
            EXPECT_EQ(fileBytes("work/Tabbito.ini"), "0\r\n");
            if (c.hardLinked) {
                EXPECT_EQ(fileBytes("work/other.ini"), "0\r\n");
            } else {
                EXPECT_EQ(leftovers(), 0);
            }
        }
        tally +=
            std::string(tally.empty() ? "" : ", ") + c.name + " " + std::to_string(calls.size());
    }
    std::cout << "[ crashes  ] " << points << " crash points (" << tally << "); " << named
              << " of them left the new file's own name, which the next TAKEN removed\n";
}

} // namespace
} // namespace tabbito::testing
