#include "posixcalls.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tabbito {

namespace {

// openat() is variadic, so it needs a plain function of the fixed shape.
int openFile(int folder, const char *name, int flags, mode_t mode)
{
    return ::openat(folder, name, flags, mode);
}

// The flags travel as an int, whatever the request's declared type says.
int getFileFlags(int fd, int *flags)
{
    return ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}

constexpr PosixCalls systemCalls{
    .stat = ::stat,
    .fstatat = ::fstatat,
    .openat = openFile,
    .flock = ::flock,
    .fstat = ::fstat,
    .flistxattr = ::flistxattr,
    .fileFlags = getFileFlags,
    .read = ::read,
    .pread = ::pread,
    .write = ::write,
    .pwrite = ::pwrite,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .close = ::close,
};

PosixCalls calls = systemCalls;

} // namespace

PosixCalls &posixCalls() noexcept
{
    return calls;
}

void resetPosixCalls() noexcept
{
    calls = systemCalls;
}

} // namespace tabbito
