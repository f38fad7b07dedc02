#pragma once

#include "posixcalls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tabbito::testing {

// The calls of the system-call seam that a fault can aim at.
enum class Call {
    Stat,
    Openat,
    Flock,
    Fstat,
    Fstatat,
    Read,
    Pread,
    Write,
    Pwrite,
    Fsync,
    Ftruncate,
    Unlinkat,
    Close,
};

// The file a call works on, told by how its descriptor was opened or by the name it is given.
enum class Target {
    Any,     // in a fault: whatever the file
    Record,  // the record, or the file its links lead to
    Unknown, // a descriptor opened before the injector was installed
};

// One injected failure: after callsBefore calls of the kind pass, the next ones fail with
// error, failures of them in all (-1: every one). A limit makes every read or write of the kind
// take at most that many bytes, as a nearly full disk, a signal, or a FUSE or network file system
// may.
struct Fault
{
    Call call;
    Target target = Target::Any;
    int error = 0;
    int callsBefore = 0;
    int failures = 1;
    std::size_t limit = 0;
};

namespace faultdetail {

// The fault counted, and a fault in the background, that sets the scene for it (for example the
// record may be written but not read).
struct Aim
{
    Fault fault;
    int passed = 0;
    int struck = 0;
    int aimedAt = 0;
};

inline PosixCalls real;
inline std::vector<Aim> aims;
inline std::map<int, Target> targets;
inline std::function<void(Call, Target)> observer;

// Every name the record's operations use is the record's.
inline Target targetOfName(const char *)
{
    return Target::Record;
}

inline Target targetOf(int fd)
{
    const auto found = targets.find(fd);
    return found == targets.end() ? Target::Unknown : found->second;
}

inline bool aimsAt(const Fault &fault, Call call, Target target)
{
    return call == fault.call && (fault.target == Target::Any || target == fault.target);
}

inline bool strikes(Call call, Target target)
{
    if (observer)
        observer(call, target);
    for (Aim &aim : aims) {
        if (!aimsAt(aim.fault, call, target))
            continue;
        ++aim.aimedAt;
        if (aim.passed < aim.fault.callsBefore) {
            ++aim.passed;
            continue;
        }
        if (aim.fault.failures >= 0 && aim.struck >= aim.fault.failures)
            continue;
        ++aim.struck;
        errno = aim.fault.error;
        return true;
    }
    return false;
}

inline std::size_t limited(Call call, Target target, std::size_t count)
{
    for (const Aim &aim : aims) {
        if (aimsAt(aim.fault, call, target) && aim.fault.limit != 0)
            count = std::min(count, aim.fault.limit);
    }
    return count;
}

inline int stat(const char *path, struct stat *status)
{
    return strikes(Call::Stat, targetOfName(path)) ? -1 : real.stat(path, status);
}
inline int fstatat(int folder, const char *name, struct stat *status, int flags)
{
    return strikes(Call::Fstatat, targetOfName(name)) ? -1
                                                      : real.fstatat(folder, name, status, flags);
}
inline int openat(int folder, const char *name, int flags, mode_t mode)
{
    const Target target = targetOfName(name);
    if (strikes(Call::Openat, target))
        return -1;
    const int fd = real.openat(folder, name, flags, mode);
    if (fd != -1)
        targets[fd] = target;
    return fd;
}
inline int flock(int fd, int operation)
{
    return strikes(Call::Flock, targetOf(fd)) ? -1 : real.flock(fd, operation);
}
inline int fstat(int fd, struct stat *status)
{
    return strikes(Call::Fstat, targetOf(fd)) ? -1 : real.fstat(fd, status);
}
inline ssize_t read(int fd, void *buffer, size_t count)
{
    const Target target = targetOf(fd);
    return strikes(Call::Read, target) ? -1
                                       : real.read(fd, buffer, limited(Call::Read, target, count));
}
inline ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    const Target target = targetOf(fd);
    return strikes(Call::Pread, target)
               ? -1
               : real.pread(fd, buffer, limited(Call::Pread, target, count), offset);
}
inline ssize_t write(int fd, const void *buffer, size_t count)
{
    const Target target = targetOf(fd);
    return strikes(Call::Write, target)
               ? -1
               : real.write(fd, buffer, limited(Call::Write, target, count));
}
inline ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    const Target target = targetOf(fd);
    return strikes(Call::Pwrite, target)
               ? -1
               : real.pwrite(fd, buffer, limited(Call::Pwrite, target, count), offset);
}
inline int fsync(int fd)
{
    return strikes(Call::Fsync, targetOf(fd)) ? -1 : real.fsync(fd);
}
inline int ftruncate(int fd, off_t length)
{
    return strikes(Call::Ftruncate, targetOf(fd)) ? -1 : real.ftruncate(fd, length);
}
inline int unlinkat(int folder, const char *name, int flags)
{
    return strikes(Call::Unlinkat, targetOfName(name)) ? -1 : real.unlinkat(folder, name, flags);
}
// Linux releases the descriptor even when close fails, EINTR included.
inline int close(int fd)
{
    const Target target = targetOf(fd);
    targets.erase(fd); // the number is free again, and the next open may well get it
    const int result = real.close(fd);
    return strikes(Call::Close, target) ? -1 : result;
}

} // namespace faultdetail

// Installs the fault over the system's calls for its lifetime; every call passes through to
// the system unless the fault aims at it.
class FaultInjector
{
public:
    // The observer, when given, sees every call before it runs. The background fault, when
    // given, strikes too, and is not counted.
    explicit FaultInjector(const Fault &fault, std::function<void(Call, Target)> observer = nullptr,
                           std::optional<Fault> background = std::nullopt)
    {
        namespace d = faultdetail;
        resetPosixCalls();
        d::real = posixCalls();
        d::aims = {{fault}};
        if (background)
            d::aims.push_back({*background});
        d::targets.clear();
        d::observer = std::move(observer);
        posixCalls() = PosixCalls{
            .stat = d::stat,
            .fstatat = d::fstatat,
            .openat = d::openat,
            .flock = d::flock,
            .fstat = d::fstat,
            .read = d::read,
            .pread = d::pread,
            .write = d::write,
            .pwrite = d::pwrite,
            .fsync = d::fsync,
            .ftruncate = d::ftruncate,
            .unlinkat = d::unlinkat,
            .close = d::close,
        };
    }
    FaultInjector(const FaultInjector &) = delete;
    FaultInjector &operator=(const FaultInjector &) = delete;
    ~FaultInjector()
    {
        resetPosixCalls();
        faultdetail::observer = nullptr;
    }

    // How many calls failed so far, and how many calls the fault aimed at.
    int struck() const { return faultdetail::aims.front().struck; }
    int aimedAt() const { return faultdetail::aims.front().aimedAt; }
};

} // namespace tabbito::testing
