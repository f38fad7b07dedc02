#pragma once

#include "posixcalls.h"
#include "recorderror.h"
#include "recordfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the step in a forked child (for what must not touch this process: a user switch, a
// mount namespace, resource limits) and returns what it wrote back, or how the child died.
inline std::string inChild(const std::function<std::string()> &step)
{
    int channel[2];
    if (pipe(channel) == -1)
        return std::string("pipe failed: ") + std::strerror(errno);
    const pid_t child = fork();
    if (child == -1)
        return std::string("fork failed: ") + std::strerror(errno);
    if (child == 0) {
        close(channel[0]);
        const std::string result = step();
        const ssize_t written = write(channel[1], result.data(), result.size());
        _exit(written == ssize_t(result.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string result;
    char buffer[256];
    ssize_t count;
    while ((count = read(channel[0], buffer, sizeof buffer)) > 0 || (count == -1 && errno == EINTR))
        result.append(buffer, std::size_t(std::max<ssize_t>(count, 0)));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return result + " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result + " [child failed]";
    return result;
}

} // namespace tabbito::testing
