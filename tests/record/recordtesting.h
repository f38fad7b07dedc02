#pragma once

#include "posixcalls.h"
#include "recorderror.h"
#include "recordfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tabbito::testing {

// A fresh, empty temporary directory is current for each test; the old current directory comes
// back afterwards, and so do the real system calls.
class RecordDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pathTemplate = (std::filesystem::temp_directory_path() / "tabbito-XXXXXX");
        ASSERT_NE(mkdtemp(pathTemplate.data()), nullptr) << std::strerror(errno);
        m_directory = pathTemplate;
        m_previousDirectory = std::filesystem::current_path();
        std::filesystem::current_path(m_directory);
    }

    void TearDown() override
    {
        resetPosixCalls();
        std::filesystem::current_path(m_previousDirectory);
        std::filesystem::remove_all(m_directory);
    }

    const std::filesystem::path &directory() const { return m_directory; }

private:
    std::filesystem::path m_directory;
    std::filesystem::path m_previousDirectory;
};

inline void putFile(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string fileBytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The number of descriptors this process holds, to show that an operation left none open.
inline int openDescriptorCount()
{
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator()));
}

// How an operation ended, in one comparable string: its result, or the error's code and
// message together.
inline std::string outcomeOf(const std::function<std::string()> &operation)
{
    try {
        return operation();
    } catch (const RecordError &error) {
        return "error " + std::to_string(error.code()) + ": " + error.what();
    }
}

inline std::string readOutcome()
{
    return outcomeOf([] { return "line " + readFirstLine(); });
}

inline std::string writeOutcome(std::string_view text)
{
    return outcomeOf([text] {
        writeLine(text);
        return std::string("ok");
    });
}

// The names in a folder, to show that nothing was left behind.
inline std::set<std::string> entriesOf(const std::filesystem::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A step run in a forked child (for what must not touch this process: a user switch, a mount
// namespace, resource limits, a copy racing another). It starts at once; finish() returns what
// the step returned, or how the child died.
class ChildStep
{
public:
    explicit ChildStep(const std::function<std::string()> &step)
    {
        int channel[2];
        if (pipe(channel) == -1) {
            m_failure = std::string("pipe failed: ") + std::strerror(errno);
            return;
        }
        m_pid = fork();
        if (m_pid == -1) {
            m_failure = std::string("fork failed: ") + std::strerror(errno);
            close(channel[0]);
            close(channel[1]);
            return;
        }
        if (m_pid == 0) {
            close(channel[0]);
            const std::string result = step();
            const ssize_t written = write(channel[1], result.data(), result.size());
            _exit(written == ssize_t(result.size()) ? 0 : 1);
        }
        close(channel[1]);
        m_channel = channel[0];
    }
    ChildStep(const ChildStep &) = delete;
    ChildStep &operator=(const ChildStep &) = delete;
    ~ChildStep()
    {
        if (m_pid > 0)
            finish();
    }

    std::string finish()
    {
        if (m_pid <= 0)
            return m_failure;
        std::string result;
        char buffer[256];
        ssize_t count;
        while ((count = read(m_channel, buffer, sizeof buffer)) > 0 ||
               (count == -1 && errno == EINTR))
            result.append(buffer, std::size_t(std::max<ssize_t>(count, 0)));
        close(m_channel);
        int status = 0;
        waitpid(std::exchange(m_pid, -1), &status, 0);
        if (WIFSIGNALED(status))
            return result + " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return result + " [child failed]";
        return result;
    }

private:
    pid_t m_pid = -1;
    int m_channel = -1;
    std::string m_failure;
};

inline std::string inChild(const std::function<std::string()> &step)
{
    return ChildStep(step).finish();
}

// A record as a test finds it, and the line a write puts in its place.
inline const std::string oldRecord = "1/2/27\r\n";
inline const std::string newLine = "12/31/27";
inline const std::string newRecord = newLine + "\r\n";

// Users that need no entry in the system's user list: two of them share a group, and none of
// them is root. The tests run as root, which ignores file modes, so a child becomes one of them.
inline constexpr uid_t firstUser = 4711;
inline constexpr uid_t secondUser = 4712;
inline constexpr gid_t sharedGroup = 4700;
inline constexpr gid_t firstUsersGroup = 4701;
inline constexpr gid_t secondUsersGroup = 4702;

// Makes this child the user, with the primary group and the further groups given; an empty
// string when done, else what failed.
inline std::string becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {})
{
    if (setgroups(groups.size(), groups.data()) == -1 || setresgid(gid, gid, gid) == -1 ||
        setresuid(uid, uid, uid) == -1)
        return std::string("cannot become user ") + std::to_string(uid) + ": " +
               std::strerror(errno);
    if (geteuid() == 0 || getegid() == 0)
        return "still privileged";
    return "";
}

// Gives this child mounts of its own, so that what it mounts is seen by it alone; an empty
// string when done, else what failed.
inline std::string ownMounts()
{
    if (unshare(CLONE_NEWNS) == -1 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return std::string("cannot have mounts of its own: ") + std::strerror(errno);
    return "";
}

// Makes one system call of this child fail with the error, as a strict seccomp filter or an
// old kernel does; an empty string when done, else what failed.
inline std::string denySystemCall(long number, int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (__u32(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1)
        return std::string("cannot filter system calls: ") + std::strerror(errno);
    return "";
}

// Another copy of the program holding the record's lock, from a process of its own, for the
// time given; the lock is held once the constructor returns.
class LockHolder
{
public:
    LockHolder(int operation, int heldMs)
        : m_child([this, operation, heldMs] {
              close(m_ready[0]);
              const int fd = open(recordFileName, O_RDONLY | O_CLOEXEC);
              if (fd == -1 || flock(fd, operation) == -1)
                  return std::string("cannot lock: ") + std::strerror(errno);
              const bool told = write(m_ready[1], "!", 1) == 1;
              usleep(useconds_t(heldMs) * 1000);
              return std::string(told ? "held" : "cannot tell");
          })
    {
        close(std::exchange(m_ready[1], -1)); // a child that dies ends the wait for it
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // True once the other process holds the lock.
    bool holding()
    {
        char byte;
        return m_held || (m_held = read(m_ready[0], &byte, 1) == 1);
    }
    std::string finish() { return m_child.finish(); }

private:
    // Made before the child starts, which the member order ensures.
    struct Channel
    {
        int ends[2] = {-1, -1};
        Channel()
        {
            if (pipe2(ends, O_CLOEXEC) == -1)
                ends[0] = ends[1] = -1;
        }
        ~Channel()
        {
            for (const int end : ends) {
                if (end != -1)
                    close(end);
            }
        }
    } m_channel;
    int *m_ready = m_channel.ends;
    ChildStep m_child;
    bool m_held = false;
};

} // namespace tabbito::testing
