#include "posixcalls.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tabbito {

namespace {

// open() is variadic, so it needs a plain function of the fixed shape.
int openFile(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

constexpr PosixCalls systemCalls{
    .stat = ::stat,
    .lstat = ::lstat,
    .realpath = ::realpath,
    .open = openFile,
    .mkostemp = ::mkostemp,
    .flock = ::flock,
    .fstat = ::fstat,
    .read = ::read,
    .write = ::write,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .fsync = ::fsync,
    .rename = ::rename,
    .unlink = ::unlink,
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
