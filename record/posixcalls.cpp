#include "posixcalls.h"

#include <fcntl.h>
#include <sys/file.h>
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
    .openat = openFile,
    .flock = ::flock,
    .fstat = ::fstat,
    .read = ::read,
    .pread = ::pread,
    .write = ::write,
    .pwrite = ::pwrite,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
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
