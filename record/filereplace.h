#pragma once

#include <cerrno>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace tabbito {

// Replacing a small file's content so that, after any failure or crash, it holds its old
// content or the new one, and never loses what the file is: its owner, group, mode, ACL,
// attributes, flags, links and mounts. Every name is resolved by the kernel in the current
// folder, with its link protections and permissions; no link is followed by hand. Failures
// throw RecordError.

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

// Opens the name through the kernel. Never blocks on a pipe and never takes a terminal. The
// descriptor is -1, with errno set, on failure.
Descriptor openFile(const char *name, int flags, mode_t mode = 0);

// Readers share a file and a writer holds it alone. A lock held by another process is waited
// for in the kernel's queue, about a second at most, then EWOULDBLOCK is thrown. A timer of the
// waiting thread's own bounds the wait with the signal SIGRTMIN + 3, which the program leaves
// to it; where no timer can be made, a held lock is reported at once. Where the file system
// keeps no locks, the file is used unlocked, as a plain file.
void lockFile(const Descriptor &file, int operation);

// Opens the name as openFile does and locks the file as lockFile does. A file that another
// process replaced or removed while its lock was awaited is left for the one that has the name
// by then, within the same wait of about a second. The descriptor is -1, with errno set, when
// the open fails.
Descriptor openLocked(const char *name, int flags, int operation);

// The content is written whole, or kept out: a file rewritten in place passes through its old
// content followed by padding bytes, and through the new content followed by the tail of the
// old. So the content must end in a way its reader sees, and the reader must take neither the
// padding after the old content nor whatever follows the new.
struct Content
{
    std::string_view bytes;
    char padding;
};

// Makes the missing file with the content, whole from its first moment where a new file can be
// made and named there, and in place otherwise (a dangling link, a full disk). New files are
// private to their user (mode 0600) whatever the umask. False, with nothing written, when there
// is a file already: another process may have made it since the caller looked.
bool createFile(const char *name, std::string_view content);

// Replaces the file's content, or makes the file when it is missing. The file opened and
// locked is the file written: a link stays a link, and one swapped in after the open never
// redirects the write. A failure leaves the old content, save a double fault in place (a write
// that fails part way, when putting the old bytes back fails too, or the file may be written but
// not read): the first bytes of the new content then stand over the old.
void replaceFile(const char *name, Content content);

} // namespace tabbito
