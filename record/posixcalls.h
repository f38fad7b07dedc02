#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tabbito {

// The operating-system calls that the record file and its file engine make. Tests replace single
// entries to inject the failures that a real file system cannot be made to produce on demand.
struct PosixCalls
{
    // Finding the file that the name leads to, and the entry itself
    int (*stat)(const char *path, struct stat *status);
    int (*fstatat)(int folder, const char *name, struct stat *status, int flags);

    // Opening, locking and transferring
    int (*openat)(int folder, const char *name, int flags, mode_t mode);
    int (*flock)(int fd, int operation);
    int (*fstat)(int fd, struct stat *status);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    ssize_t (*pread)(int fd, void *buffer, size_t count, off_t offset);
    ssize_t (*write)(int fd, const void *buffer, size_t count);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t count, off_t offset);

    // Putting the new line in place
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*unlinkat)(int folder, const char *name, int flags);
    int (*close)(int fd);
};

// The calls in use; a test may change them and must restore them with resetPosixCalls().
PosixCalls &posixCalls() noexcept;
void resetPosixCalls() noexcept;

} // namespace tabbito
