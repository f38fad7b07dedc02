/*
 * Wraps the POSIX calls reached through posixCalls() in an owning descriptor and in loops that
 * finish partial transfers. close and fileStatus throw through fail, while writeAll and readAll
 * return false with the cause in errno, so their callers must check.
 */
#include "descriptor.h"

#include "posixcalls.h"
#include "recorderror.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace tabbito {

void fail(int osError)
{
    throw RecordError(osError);
}

Descriptor::~Descriptor()
{
    if (m_fd != -1)
        posixCalls().close(m_fd);
}

void Descriptor::close()
{
    // m_fd is -1 before the result is checked, so a throw here cannot make the destructor close
    // the same number again.
    if (posixCalls().close(std::exchange(m_fd, -1)) == -1 && errno != EINTR)
        fail(errno);
}

Descriptor openFile(const char *name, int flags, mode_t mode)
{
    return Descriptor(retried(posixCalls().openat, AT_FDCWD, name,
                              flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
}

struct stat fileStatus(const Descriptor &file)
{
    struct stat status;
    if (retried(posixCalls().fstat, file.get(), &status) == -1)
        fail(errno);
    return status;
}

bool writeAll(const Descriptor &file, std::string_view bytes, off_t offset)
{
    while (!bytes.empty()) {
        const auto *data = static_cast<const void *>(bytes.data());
        // Offset -1 means the file's current position. Otherwise, if 4 of 10 bytes at offset 0 are
        // taken, the other 6 go to offset 4.
        const ssize_t count =
            offset == -1 ? retried(posixCalls().write, file.get(), data, bytes.size())
                         : retried(posixCalls().pwrite, file.get(), data, bytes.size(), offset);
        if (count <= 0) {
            // A write that takes nothing would otherwise be asked again forever.
            errno = count == 0 ? EIO : errno;
            return false;
        }
        bytes.remove_prefix(std::size_t(count));
        offset += offset == -1 ? 0 : off_t(count);
    }
    return true;
}

// The buffer's size on entry is the most to read; an earlier end of file shrinks it to the bytes
// received.
bool readAll(const Descriptor &file, std::string &buffer, off_t offset)
{
    std::size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t count =
            retried(posixCalls().pread, file.get(), static_cast<void *>(buffer.data() + have),
                    buffer.size() - have, offset + off_t(have));
        if (count == -1)
            return false;
        if (count == 0)
            break;
        have += std::size_t(count);
    }
    buffer.resize(have);
    return true;
}

} // namespace tabbito
