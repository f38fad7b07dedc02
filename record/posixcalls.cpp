#include "posixcalls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tabbito {

namespace {

// openat() is variadic, so it needs a plain function of the fixed shape.
int openFile(int folder, const char *name, int flags, mode_t mode)
{
    return ::openat(folder, name, flags, mode);
}

constexpr PosixCalls systemCalls{
    .stat = ::stat,
    .fstatat = ::fstatat,
    .readlinkat = ::readlinkat,
    .openat = openFile,
    .flock = ::flock,
    .fstat = ::fstat,
    .flistxattr = ::flistxattr,
    .read = ::read,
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
