#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tabbito {

// The operating-system calls that the record file makes. Tests replace single entries to
// inject the failures that a real file system cannot be made to produce on demand.
struct PosixCalls
{
    // Finding the record
    int (*stat)(const char *path, struct stat *status);
    int (*lstat)(const char *path, struct stat *status);
    char *(*realpath)(const char *path, char *resolved);

    // Opening, locking and transferring
    int (*open)(const char *path, int flags, mode_t mode);
    int (*mkostemp)(char *pathTemplate, int flags);
    int (*flock)(int fd, int operation);
    int (*fstat)(int fd, struct stat *status);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    ssize_t (*write)(int fd, const void *buffer, size_t count);

    // Putting the new line in place
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*close)(int fd);
};

// The calls in use; a test may change them and must restore them with resetPosixCalls().
PosixCalls &posixCalls() noexcept;
void resetPosixCalls() noexcept;

} // namespace tabbito
