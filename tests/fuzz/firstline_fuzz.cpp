// Any bytes as the record's content: reading never crashes, never reads far past the bound,
// and finds the same line as the plain reading rule below. The reader's own loop runs on every
// input, fed from memory through its system-call seam; every sixteenth input also goes through
// a real file.

#include "posixcalls.h"
#include "recorderror.h"
#include "recordfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tabbito;

// The reading rule at its plainest: up to the first CR or Ctrl-Z or the end, cut at the bound.
std::string referenceLine(std::string_view content)
{
    const std::string_view line = content.substr(0, content.find_first_of("\r\x1a"));
    return std::string(line.substr(0, maxLineLength));
}

// The record as the seam serves it: reads come back in pieces of the size the input chooses,
// as a pipe or a slow disk gives them.
constexpr int memoryFd = 1000;
std::string_view memoryContent;
std::size_t readLimit = 0;
std::size_t bytesRead = 0;

int memoryOpen(int, const char *, int, mode_t)
{
    return memoryFd;
}
int memoryFlock(int, int)
{
    return 0;
}
// The locked file and the one the name leads to are the same.
int memoryFileStatus(int, struct stat *status)
{
    *status = {};
    status->st_mode = S_IFREG | 0600;
    status->st_ino = 1;
    status->st_size = off_t(memoryContent.size());
    return 0;
}
int memoryNameStatus(const char *, struct stat *status)
{
    return memoryFileStatus(memoryFd, status);
}
ssize_t memoryRead(int, void *buffer, size_t count)
{
    const std::size_t piece = std::min({count, readLimit, memoryContent.size() - bytesRead});
    std::memcpy(buffer, memoryContent.data() + bytesRead, piece);
    bytesRead += piece;
    return ssize_t(piece);
}
int memoryClose(int)
{
    return 0;
}

std::string directory;
std::size_t inputs = 0;

void removeDirectory()
{
    unlink((directory + "/" + recordFileName).c_str());
    rmdir(directory.c_str());
}

std::string readLine()
{
    try {
        return readFirstLine();
    } catch (const RecordError &error) {
        std::fprintf(stderr, "reading failed: %s\n", error.what());
        std::abort();
    }
}

void check(bool good, const char *what, std::size_t expected, std::size_t found)
{
    if (!good) {
        std::fprintf(stderr, "%s: expected %zu bytes, found %zu\n", what, expected, found);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A fresh directory of our own, in memory where the system offers it. It is current only
    // while the real file is read, so the fuzzer's own relative paths keep their meaning.
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string pathTemplate = std::string(base) + "/tabbito-fuzz-XXXXXX";
        if (mkdtemp(pathTemplate.data()) != nullptr) {
            directory = pathTemplate;
            std::atexit(removeDirectory);
            return 0;
        }
    }
    std::perror("no directory for the record");
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces, the rest is the file.
    readLimit = data[0] == 0xff ? SIZE_MAX : 1 + std::size_t(data[0]) * 2;
    const std::string_view content(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string expected = referenceLine(content);

    memoryContent = content;
    bytesRead = 0;
    posixCalls().openat = memoryOpen;
    posixCalls().flock = memoryFlock;
    posixCalls().fstat = memoryFileStatus;
    posixCalls().stat = memoryNameStatus;
    posixCalls().read = memoryRead;
    posixCalls().close = memoryClose;
    const std::string line = readLine();
    resetPosixCalls();
    check(line == expected, "line", expected.size(), line.size());
    // The reader stops within one buffer of the bound, however long the file.
    check(bytesRead <= maxLineLength + 1024, "read", maxLineLength, bytesRead);

    if (inputs++ % 16 == 0) {
        const int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int fd = previous == -1 || chdir(directory.c_str()) == -1
                           ? -1
                           : open(recordFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd == -1 || write(fd, content.data(), content.size()) != ssize_t(content.size()) ||
            close(fd) == -1) {
            std::perror("cannot write the record");
            std::abort();
        }
        const std::string fromFile = readLine();
        if (fchdir(previous) == -1 || close(previous) == -1) {
            std::perror("cannot return to the working directory");
            std::abort();
        }
        check(fromFile == expected, "line from the file", expected.size(), fromFile.size());
    }
    return 0;
}
