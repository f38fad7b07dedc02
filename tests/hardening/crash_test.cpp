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

// Who runs the commands, with which umask: a shell prefix to the command.
struct Runner
{
    const char *name;
    std::string prefix;
    uid_t uid = 0; // 0: whoever runs the test
    gid_t gid = 0;
};

Ran run(const Runner &runner, const std::string &command)
{
    Ran ran;
    FILE *pipe = popen(("cd work && " + runner.prefix + command + " 2>/dev/null").c_str(), "r");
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
std::vector<SystemCall> callsOf(const Runner &runner, const std::string &operation)
{
    fs::remove("trace.txt");
    const Ran traced = run(runner, strace + " -o ../trace.txt -- " + driver + " " + operation);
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

mode_t modeOf(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 ? status.st_mode & 07777 : 0;
}

// A test run by a user may not read a write-only record of its own: it lends itself the read
// bit for the look.
std::string bytesOf(const char *path)
{
    const mode_t mode = modeOf(path);
    const bool lent = access(path, R_OK) == -1 && errno == EACCES && chmod(path, mode | 0400) == 0;
    std::string bytes = fileBytes(path);
    if (lent)
        chmod(path, mode);
    return bytes;
}

std::optional<std::string> recordLine()
{
    if (!fs::exists("work/Tabbito.ini"))
        return std::nullopt;
    const std::string bytes = bytesOf("work/Tabbito.ini");
    return bytes.substr(0, bytes.find_first_of("\r\x1a"));
}

// What the folder holds before the command: the record, a second name of it, a link to it
// elsewhere, or a link to a file that does not exist yet.
enum class Layout { Plain, SecondName, Link, DanglingLink, WriteOnly };

// The program killed at every system call of TAKEN and of Reset over a line shorter, as long
// and longer, through a second name, a link and a record that may be written but not read,
// and of the first start and the TAKEN that make the record: one run for each call. Each time
// the record holds its old line or the new one, whole; a record made is empty, which reads as
// not taken, or whole, and private (mode 0600); an old record keeps its mode, its links and
// its second name; nothing else is left in the folder; and the commands after it, by the same
// user under the same umask, work and write exactly their line.
void killAtEveryCall(const Runner &runner)
{
    const struct
    {
        const char *name;
        const char *operation;
        const char *recordBefore; // nullptr: none
        Layout layout;
        std::set<std::optional<std::string>> lines; // what the record may hold after a crash
    } cases[] = {
        {"taken/longer", "taken 12/31/27", "1/2/27\r\n", Layout::Plain, {"1/2/27", "12/31/27"}},
        {"reset/shorter", "reset", "1/2/27\r\n", Layout::Plain, {"1/2/27", "0"}},
        {"taken/as-long", "taken 1/3/27", "1/2/27\r\n", Layout::Plain, {"1/2/27", "1/3/27"}},
        // An old line with no line end: the padding after it must end it, between the padding
        // and the new line.
        {"taken/no-line-end", "taken 12/31/27", "1/2/27", Layout::Plain, {"1/2/27", "12/31/27"}},
        {"taken/second-name",
         "taken 12/31/27",
         "1/2/27\r\n",
         Layout::SecondName,
         {"1/2/27", "12/31/27"}},
        {"reset/through-a-link", "reset", "1/2/27\r\n", Layout::Link, {"1/2/27", "0"}},
        {"taken/write-only",
         "taken 12/31/27",
         "1/2/27\r\n",
         Layout::WriteOnly,
         {"1/2/27", "12/31/27"}},
        // Made, the record is empty until its line is in: it reads as not taken.
        {"first-start/made", "refresh", nullptr, Layout::Plain, {std::nullopt, "", "0000000"}},
        {"first-start/through-a-dangling-link",
         "refresh",
         nullptr,
         Layout::DanglingLink,
         {std::nullopt, "", "0000000"}},
        {"taken/made", "taken 12/31/27", nullptr, Layout::Plain, {std::nullopt, "", "12/31/27"}},
    };
    ASSERT_TRUE(fs::exists(TABBITO_STRACE)) << TABBITO_STRACE << " is needed";
    int points = 0;
    std::string tally;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(runner.name) + "/" + c.name);
        // The file the name leads to, and the folder's entries besides.
        const bool linked = c.layout == Layout::Link || c.layout == Layout::DanglingLink;
        const std::string record = linked ? "work/store.ini" : "work/Tabbito.ini";
        std::set<std::string> entries = {recordFileName};
        if (c.layout == Layout::SecondName)
            entries.insert("other.ini");
        const mode_t oldMode = c.layout == Layout::WriteOnly ? 0200 : 0644;
        const auto prepare = [&] {
            fs::remove_all("work");
            fs::create_directory("work");
            if (c.recordBefore != nullptr) {
                putFile(record, c.recordBefore);
                ASSERT_EQ(chmod(record.c_str(), oldMode), 0);
            }
            if (linked)
                fs::create_symlink("store.ini", "work/Tabbito.ini");
            if (c.layout == Layout::SecondName)
                fs::create_hard_link("work/Tabbito.ini", "work/other.ini");
            if (runner.uid != 0) {
                for (const auto &entry : fs::directory_iterator("work"))
                    ASSERT_EQ(lchown(entry.path().c_str(), runner.uid, runner.gid), 0);
                ASSERT_EQ(chown("work", runner.uid, runner.gid), 0);
            }
        };
        prepare();
        const std::vector<SystemCall> calls = callsOf(runner, c.operation);
        ASSERT_GT(calls.size(), 3u) << "cannot trace the operation";
        for (const SystemCall &call : calls) {
            SCOPED_TRACE(call.name + " #" + std::to_string(call.invocation));
            prepare();
            const std::string inject =
                call.name + ":signal=KILL:when=" + std::to_string(call.invocation);
            const Ran crashed =
                run(runner, strace + " -qq -o /dev/null -e trace=" + call.name +
                                " -e inject=" + inject + " -- " + driver + " " + c.operation);
            ASSERT_TRUE(crashed.killed) << "not killed at the call: " << crashed.output;
            ++points;

            const std::optional<std::string> line = recordLine();
            EXPECT_TRUE(c.lines.contains(line)) << line.value_or("no record");
            if (line) {
                EXPECT_EQ(modeOf(record.c_str()), c.recordBefore != nullptr ? oldMode : 0600);
            }
            if (c.layout == Layout::SecondName) {
                EXPECT_TRUE(fs::equivalent("work/Tabbito.ini", "work/other.ini"));
            }
            EXPECT_EQ(fs::is_symlink("work/Tabbito.ini"), linked);
            std::set<std::string> left = entries;
            if (linked && fs::exists(record))
                left.insert("store.ini");
            if (!linked && !line)
                left.erase(recordFileName);
            EXPECT_EQ(entriesOf("work"), left);

            // The next start reads it; TAKEN and Reset after it write exactly their lines. A
            // record that may not be read is written alone.
            const bool readable =
                c.layout != Layout::WriteOnly || (runner.uid == 0 && geteuid() == 0);
            const Ran after =
                run(runner, driver + (readable ? " refresh taken 1/5/27 refresh reset refresh"
                                               : " taken 1/5/27 reset"));
            EXPECT_TRUE(after.ok);
            EXPECT_EQ(after.output, readable ? "line " + line.value_or("0000000") +
                                                   "\nok\nline 1/5/27\nok\nline 0"
                                             : "ok\nok");
            EXPECT_EQ(bytesOf(record.c_str()), "0\r\n");
            if (c.layout == Layout::SecondName) {
                EXPECT_EQ(fileBytes("work/other.ini"), "0\r\n");
            }
        }
        tally +=
            std::string(tally.empty() ? "" : ", ") + c.name + " " + std::to_string(calls.size());
    }
    std::cout << "[ crashes  ] " << runner.name << ": " << points << " crash points (" << tally
              << ")\n";
}

using CrashTest = RecordDirTest;

TEST_F(CrashTest, AKillAtAnyCallLeavesAWholeLine)
{
    killAtEveryCall({"umask 022", "umask 022 && "});
}

// As a user, whose modes the kernel enforces, under umasks that take the user's own write
// bit (0277) and every bit (0777): a record made at any moment is still the user's to write.
TEST_F(CrashTest, AKillAtAnyCallLeavesAUserAWritableRecordUnderAnyUmask)
{
    ASSERT_EQ(chmod(".", 0777), 0);
    for (const char *mask : {"0277", "0777"}) {
        killAtEveryCall({mask,
                         std::string("umask ") + mask +
                             " && setpriv --reuid=" + std::to_string(firstUser) +
                             " --regid=" + std::to_string(firstUsersGroup) + " --clear-groups env ",
                         firstUser, firstUsersGroup});
    }
}

} // namespace
} // namespace tabbito::testing
