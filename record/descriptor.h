#pragma once

#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace tabbito {

// The open files of the record's operations, and the calls on them that may need more than one
// go. Failures throw RecordError, or come back as -1 with errno set where the caller decides.

// A signal that interrupts a call is no failure: the call simply runs again.
template <typename Result, typename... Params, typename... Args>
Result retried(Result (*call)(Params...), Args... args)
{
    for (;;) {
        const Result result = call(args...);
        if (result != -1 || errno != EINTR)
            return result;
    }
}

[[noreturn]] void fail(int osError);

// An open file that is closed on every way out, so no descriptor outlives an operation.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor();

    int get() const noexcept { return m_fd; }

    // A failing close is reported. Linux releases the descriptor even then, EINTR included, so
    // it is never closed twice.
    void close();

private:
    int m_fd;
};

// Opens the name through the kernel, in the current folder, with its link protections and
// permissions. Never blocks on a pipe and never takes a terminal. The descriptor is -1, with
// errno set, on failure.
Descriptor openFile(const char *name, int flags, mode_t mode = 0);

// The file's status; throws on failure.
struct stat fileStatus(const Descriptor &file);

// Writes all the bytes where the file stands (a pipe, a device, a new file), or at the offset
// when one is given. False, with errno set, when a call fails or takes nothing.
bool writeAll(const Descriptor &file, std::string_view bytes, off_t offset = -1);

// Reads from the offset until the buffer is full or the file ends, so that a file system that
// gives fewer bytes per call (FUSE, a network mount) still gives them all; the buffer ends up
// shorter when the file is. False, with errno set, when a call fails.
bool readAll(const Descriptor &file, std::string &buffer, off_t offset);

} // namespace tabbito
