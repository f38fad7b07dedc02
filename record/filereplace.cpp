#include "filereplace.h"

#include "posixcalls.h"
#include "recorderror.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace tabbito {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another process may make or remove the file between two looks at it.
constexpr int maxWriteTries = 3;
// Another copy holds its lock for the few milliseconds of a write; a lock held longer than
// this is someone else's, and reported.
constexpr auto lockPatience = 1s;
// After the deadline the timer rings again at this pace, in case a ring came just before the
// wait began.
constexpr auto lockRering = 10ms;

[[noreturn]] void fail(int osError)
{
    throw RecordError(osError);
}

// How a step that may go wrong without ending the operation went; Failed leaves errno set.
enum class Step { Done, Failed };

// How the whole new file took the name: Taken where another process's file has it already,
// InPlace where no new file could be made, written or named, so the record itself is written.
enum class Placed { Done, Taken, InPlace };

// How a lock was had: at once, after a wait in which another process may have replaced the
// file, or not at all, where the file system keeps no locks.
enum class Lock { Free, AfterWait, NotKept };

// How the new content goes in: a whole new file takes the name, or the record is written
// itself.
enum class Route { Whole, InPlace };

// ---- The lock's wait

// The signal that ends a wait for a lock, from a timer of the waiting thread's own. Nothing else
// in the program uses it; its handler does nothing, and without SA_RESTART its ring makes
// flock() return EINTR.
int lockAlarm()
{
    return SIGRTMIN + 3;
}

void onLockAlarm(int) {}

// Rings the calling thread alone at the deadline, then every few milliseconds, while it lives;
// the signal is unblocked in this thread meanwhile.
class LockTimer
{
public:
    explicit LockTimer(Clock::time_point deadline)
    {
        static const bool handled = [] {
            struct sigaction action = {};
            action.sa_handler = onLockAlarm;
            sigemptyset(&action.sa_mask);
            return sigaction(lockAlarm(), &action, nullptr) == 0;
        }();
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = lockAlarm();
        event._sigev_un._tid = gettid();
        if (!handled || timer_create(CLOCK_MONOTONIC, &event, &m_timer) == -1)
            return;
        m_made = true;
        const auto since = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const itimerspec rings{
            .it_interval = {0, std::chrono::nanoseconds(lockRering).count()},
            .it_value = {seconds.count(), (since - seconds) / 1ns},
        };
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, lockAlarm());
        m_armed = timer_settime(m_timer, TIMER_ABSTIME, &rings, nullptr) == 0 &&
                  pthread_sigmask(SIG_UNBLOCK, &alarm, &m_mask) == 0;
    }
    LockTimer(const LockTimer &) = delete;
    LockTimer &operator=(const LockTimer &) = delete;
    // A ring that came before the timer went was delivered already: the signal was unblocked.
    ~LockTimer()
    {
        if (m_made)
            timer_delete(m_timer);
        if (m_armed)
            pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

    bool armed() const noexcept { return m_armed; }

private:
    timer_t m_timer = {};
    sigset_t m_mask = {};
    bool m_made = false;
    bool m_armed = false;
};

// A lock held by another process is waited for in the kernel, which wakes the waiter as soon
// as the lock is free, until the timer's ring at the deadline; other signals only interrupt.
Lock lockUntil(const Descriptor &file, int operation, Clock::time_point giveUp)
{
    if (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == 0)
        return Lock::Free;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return Lock::NotKept;
    if (errno != EWOULDBLOCK)
        fail(errno);
    const LockTimer timer(giveUp);
    if (!timer.armed())
        fail(EWOULDBLOCK);
    while (posixCalls().flock(file.get(), operation) == -1) {
        if (errno != EINTR)
            fail(errno);
        if (Clock::now() >= giveUp)
            fail(EWOULDBLOCK);
    }
    return Lock::AfterWait;
}

// ---- Transfers

void fileStatus(const Descriptor &file, struct stat &status)
{
    if (retried(posixCalls().fstat, file.get(), &status) == -1)
        fail(errno);
}

// Writes all the bytes where the file stands: a pipe, a device, a new file.
Step writeAll(const Descriptor &file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = retried(posixCalls().write, file.get(),
                                      static_cast<const void *>(bytes.data()), bytes.size());
        if (count <= 0) {
            // A write that takes nothing would otherwise be asked again forever.
            errno = count == 0 ? EIO : errno;
            return Step::Failed;
        }
        bytes.remove_prefix(std::size_t(count));
    }
    return Step::Done;
}

// Writes all the bytes at the offset: one call, save where the file takes fewer bytes.
Step writeAllAt(const Descriptor &file, std::string_view bytes, off_t offset)
{
    while (!bytes.empty()) {
        const ssize_t count =
            retried(posixCalls().pwrite, file.get(), static_cast<const void *>(bytes.data()),
                    bytes.size(), offset);
        if (count <= 0) {
            errno = count == 0 ? EIO : errno;
            return Step::Failed;
        }
        bytes.remove_prefix(std::size_t(count));
        offset += off_t(count);
    }
    return Step::Done;
}

// Reads the bytes at the start of the file into the buffer, which ends up shorter when the
// file is. A regular file gives all it has of a few bytes in one call.
Step readStart(const Descriptor &file, std::string &buffer)
{
    const ssize_t count = retried(posixCalls().pread, file.get(),
                                  static_cast<void *>(buffer.data()), buffer.size(), off_t{0});
    if (count == -1)
        return Step::Failed;
    buffer.resize(std::size_t(count));
    return Step::Done;
}

// ---- What the file and its folder are

// An ACL, a security label or any other extended attribute, which a new file would not carry
// over. A file system without attributes has none; an error counts as having some.
bool hasAttributes(const Descriptor &file)
{
    const ssize_t size = retried(posixCalls().flistxattr, file.get(), nullptr, std::size_t{0});
    return size == -1 ? errno != ENOTSUP : size > 0;
}

// The flags of a file or folder (append-only, no dump, ...); none on a file system without
// flags, and nullopt when they cannot be read.
std::optional<int> flagsOf(const Descriptor &file)
{
    int flags = 0;
    if (file.get() == -1)
        return std::nullopt;
    if (retried(posixCalls().fileFlags, file.get(), &flags) == 0)
        return flags;
    if (errno == ENOTTY || errno == ENOTSUP || errno == ENOSYS)
        return 0;
    return std::nullopt;
}

// Flags that a user sets, which a new file would not carry; flags that cannot be read may be
// there.
bool hasFlags(const Descriptor &file)
{
    const std::optional<int> flags = flagsOf(file);
    return !flags || (*flags & FS_FL_USER_MODIFIABLE) != 0;
}

// The current folder opened for reading, for its flags and its sync; -1 where it may be
// written but not read.
Descriptor readableFolder()
{
    return Descriptor(
        retried(posixCalls().openat, AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
}

// A name lasts once the folder's entry is on disk too. Best effort: the content is in place
// already.
void syncFolder(const Descriptor &folder)
{
    if (folder.get() != -1)
        retried(posixCalls().fsync, folder.get());
}

// ---- The one rule

// What a command found at the name: the entry itself (a link not followed), none when the name
// is missing; and the file opened and locked through the name, when there is one.
struct Found
{
    std::optional<struct stat> entry;
    const Descriptor *file = nullptr;
    struct stat status = {};
};

// A whole new file takes the name where that keeps all that the record is: where no entry has
// the name yet, or where the entry is the very file opened and locked, the user's own, with that
// one name, no extended attributes and no flags, in a folder whose flags can be read and let a
// name go (not append-only). Everywhere else the record is made or written in place: through a
// link, whose file may lie anywhere; in a file with other names, another owner, an ACL, a label
// or flags; in a folder that may be written but not listed, or that is append-only. The folder
// is opened here for the whole file's route.
Route routeFor(const Found &found, Descriptor &folder)
{
    if (found.file == nullptr)
        return found.entry ? Route::InPlace : Route::Whole;
    const struct stat &status = found.status;
    const bool sameFile = found.entry && S_ISREG(found.entry->st_mode) &&
                          found.entry->st_dev == status.st_dev &&
                          found.entry->st_ino == status.st_ino;
    if (!sameFile || status.st_nlink != 1 || status.st_uid != geteuid() ||
        hasAttributes(*found.file) || hasFlags(*found.file))
        return Route::InPlace;
    folder = readableFolder();
    const std::optional<int> folderFlags = flagsOf(folder);
    return folderFlags && (*folderFlags & FS_APPEND_FL) == 0 ? Route::Whole : Route::InPlace;
}

// ---- A whole new file

// A new file in the current folder with no name, written and synced before any name leads to
// it, so that no failure or kill leaves it behind. Like a record, it takes its group and mode;
// -1 where no such file can be had (no O_TMPFILE, a full disk, a group the user is not in, a
// default ACL or flags that the folder hands down).
Descriptor wholeNewFile(std::string_view content, const struct stat *like)
{
    Descriptor file(retried(posixCalls().openat, AT_FDCWD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            mode_t{0600}));
    if (file.get() == -1)
        return file;
    if (like != nullptr &&
        (retried(posixCalls().fchown, file.get(), uid_t(-1), like->st_gid) == -1 ||
         hasAttributes(file) || hasFlags(file)))
        return Descriptor();
    // The mode is set, not left to the umask; set-id bits never make a program of the record.
    const mode_t mode = like != nullptr ? like->st_mode & 0777 : 0600;
    if (retried(posixCalls().fchmod, file.get(), mode) == -1 ||
        writeAll(file, content) == Step::Failed || retried(posixCalls().fsync, file.get()) == -1)
        return Descriptor();
    return file;
}

// Gives the unnamed file the name, through the kernel's own link to the open file.
Placed linkAs(const Descriptor &file, const char *name)
{
    const std::string path = "/proc/self/fd/" + std::to_string(file.get());
    if (retried(posixCalls().linkat, AT_FDCWD, path.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) ==
        0)
        return Placed::Done;
    return errno == EEXIST ? Placed::Taken : Placed::InPlace;
}

// Makes the missing record whole: named only once it is complete, and only if nothing has the
// name yet.
Placed makeWhole(const char *name, std::string_view content)
{
    const Descriptor made = wholeNewFile(content, nullptr);
    if (made.get() == -1)
        return Placed::InPlace;
    const Placed placed = linkAs(made, name);
    if (placed == Placed::Done)
        syncFolder(readableFolder());
    return placed;
}

// A name of its own for the new file's moment between its link and its rename. One that a kill
// left there is the user's own leftover of this program: regular, the user's, with no other
// name; under the record's lock no other copy is between those two calls, so it goes.
Placed linkBeside(const Descriptor &file, const std::string &newName)
{
    const Placed placed = linkAs(file, newName.c_str());
    struct stat left;
    if (placed != Placed::Taken ||
        retried(posixCalls().fstatat, AT_FDCWD, newName.c_str(), &left, AT_SYMLINK_NOFOLLOW) ==
            -1 ||
        !S_ISREG(left.st_mode) || left.st_uid != geteuid() || left.st_nlink != 1 ||
        retried(posixCalls().unlinkat, AT_FDCWD, newName.c_str(), 0) == -1)
        return placed;
    return linkAs(file, newName.c_str());
}

// Replaces the record whole with a new file renamed over it, so that after any failure or
// crash the record holds its old content or the new. A new file that cannot be had or put in
// place leaves the record to be written in place, and its name is removed again.
Placed replaceWhole(const char *name, const Descriptor &record, const struct stat &old,
                    std::string_view content, const Descriptor &folder)
{
    const Descriptor made = wholeNewFile(content, &old);
    if (made.get() == -1)
        return Placed::InPlace;
    // The lock passes to the new file, held from before it has a name: those who waited for
    // the old file queue for the new one while its entry goes to disk, with those who came
    // since, and not behind them.
    retried(posixCalls().flock, made.get(), LOCK_EX | LOCK_NB);
    const std::string newName = std::string(".") + name + ".new";
    if (linkBeside(made, newName) != Placed::Done)
        return Placed::InPlace;
    if (retried(posixCalls().renameat2, AT_FDCWD, newName.c_str(), AT_FDCWD, name, 0u) == -1) {
        retried(posixCalls().unlinkat, AT_FDCWD, newName.c_str(), 0);
        return Placed::InPlace;
    }
    retried(posixCalls().flock, record.get(), LOCK_UN);
    syncFolder(folder);
    return Placed::Done;
}

// ---- In place

// Makes the missing record by writing into it from empty, as the plain write does: through a
// dangling link, which the kernel follows under its own rules, or where no whole new file can
// be had. Once locked, a record that this call could not fill is emptied again, and goes where
// this call made it (O_EXCL) and the folder lets it. False when another process made it
// meanwhile.
bool makeInPlace(const char *name, int flags, std::string_view content)
{
    Descriptor file = openFile(name, O_WRONLY | O_CREAT | flags, mode_t{0600});
    if (file.get() == -1) {
        if (errno == EEXIST)
            return false;
        fail(errno);
    }
    lockFile(file, LOCK_EX);
    const auto abandon = [&] {
        const int error = errno;
        retried(posixCalls().ftruncate, file.get(), off_t{0});
        if ((flags & O_EXCL) != 0)
            retried(posixCalls().unlinkat, AT_FDCWD, name, 0);
        fail(error);
    };
    struct stat status;
    if (retried(posixCalls().fstat, file.get(), &status) == -1)
        abandon();
    if (!S_ISREG(status.st_mode) || status.st_size != 0)
        return false;
    // The mode is set before the line goes in, whatever the umask made of it.
    if ((status.st_uid == geteuid() &&
         retried(posixCalls().fchmod, file.get(), mode_t{0600}) == -1) ||
        writeAll(file, content) == Step::Failed || retried(posixCalls().fsync, file.get()) == -1)
        abandon();
    return true;
}

// Writes the new content into the file itself, which keeps all it is, through the one
// descriptor. The file goes through these layouts:
//   old content, then padding up to the new length when that is longer;
//   the new content written at the start in one call, then whatever the old had after it;
//   synced, and only then cut to the new length.
// A write or a sync that fails gets back the old bytes the new content covered, read before
// through the same descriptor where the file may be read (else the file is only cut back), so
// that after a failure or a crash between any two calls the file holds the old content or the
// new one, whole; and a failure leaves the old.
void rewriteInPlace(const Descriptor &file, bool readable, const struct stat &status,
                    Content content)
{
    const off_t oldLength = status.st_size;
    const auto newLength = off_t(content.bytes.size());
    std::optional<std::string> covered;
    if (readable) {
        covered.emplace(std::size_t(std::min(oldLength, newLength)), '\0');
        if (readStart(file, *covered) == Step::Failed)
            fail(errno);
    }
    const auto putBack = [&] {
        const int error = errno;
        if (covered)
            writeAllAt(file, *covered, 0);
        retried(posixCalls().ftruncate, file.get(), oldLength);
        fail(error);
    };
    if (oldLength < newLength &&
        writeAllAt(file, std::string(std::size_t(newLength - oldLength), content.padding),
                   oldLength) == Step::Failed)
        putBack();
    if (writeAllAt(file, content.bytes, 0) == Step::Failed ||
        retried(posixCalls().fsync, file.get()) == -1)
        putBack();
    // The old tail after the new content is never read, so a cut that fails loses nothing.
    if (oldLength > newLength)
        retried(posixCalls().ftruncate, file.get(), newLength);
}

} // namespace

Descriptor::~Descriptor()
{
    if (m_fd != -1)
        posixCalls().close(m_fd);
}

void Descriptor::close()
{
    if (posixCalls().close(std::exchange(m_fd, -1)) == -1 && errno != EINTR)
        fail(errno);
}

Descriptor openFile(const char *name, int flags, mode_t mode)
{
    return Descriptor(retried(posixCalls().openat, AT_FDCWD, name,
                              flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
}

void lockFile(const Descriptor &file, int operation)
{
    lockUntil(file, operation, Clock::now() + lockPatience);
}

Descriptor openLocked(const char *name, int flags, int operation)
{
    const auto giveUp = Clock::now() + lockPatience;
    for (;;) {
        Descriptor file = openFile(name, flags);
        if (file.get() == -1 || lockUntil(file, operation, giveUp) != Lock::AfterWait)
            return file;
        // Replaced or removed while the lock was awaited: the name leads elsewhere by now.
        struct stat status;
        fileStatus(file, status);
        if (status.st_nlink != 0)
            return file;
    }
}

bool createFile(const char *name, std::string_view content)
{
    Found found;
    struct stat entry;
    if (retried(posixCalls().fstatat, AT_FDCWD, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(entry.st_mode))
            fail(EISDIR);
        if (!S_ISLNK(entry.st_mode))
            return false;
        found.entry = entry;
    } else if (errno != ENOENT) {
        fail(errno);
    }
    Descriptor folder;
    if (routeFor(found, folder) == Route::Whole) {
        switch (makeWhole(name, content)) {
        case Placed::Done:
            return true;
        case Placed::Taken:
            return false;
        case Placed::InPlace:
            break;
        }
    }
    return makeInPlace(name, found.entry ? 0 : O_EXCL, content);
}

void replaceFile(const char *name, Content content)
{
    // Another process may make the missing file between two looks at it.
    for (int tries = 0; tries < maxWriteTries; ++tries) {
        // No O_TRUNC: the old content stays until the new replaces it whole. Opened for reading
        // too, where the mode allows, so that the old bytes can be put back.
        bool readable = true;
        Descriptor file = openLocked(name, O_RDWR, LOCK_EX);
        if (file.get() == -1 && errno == EACCES) {
            readable = false;
            file = openLocked(name, O_WRONLY, LOCK_EX);
        }
        if (file.get() == -1) {
            if (errno != ENOENT)
                fail(errno);
            if (createFile(name, content.bytes))
                return;
            continue; // another process made it meanwhile: replace it as any file
        }
        Found found{.entry = std::nullopt, .file = &file};
        fileStatus(file, found.status);
        // A disk or a partition is never written over.
        if (S_ISBLK(found.status.st_mode))
            fail(EACCES);
        // A pipe or a terminal: written to, not replaced. Write-only, so that a pipe nobody
        // reads refuses the line (ENXIO) rather than taking it from us as its own reader.
        if (!S_ISREG(found.status.st_mode)) {
            file.close();
            const Descriptor writer = openFile(name, O_WRONLY);
            if (writer.get() == -1)
                fail(errno);
            struct stat status;
            fileStatus(writer, status);
            if (status.st_dev != found.status.st_dev || status.st_ino != found.status.st_ino)
                continue; // replaced meanwhile: start again with whatever has the name now
            if (writeAll(writer, content.bytes) == Step::Failed)
                fail(errno);
            return;
        }
        struct stat entry;
        if (retried(posixCalls().fstatat, AT_FDCWD, name, &entry, AT_SYMLINK_NOFOLLOW) == 0)
            found.entry = entry;
        Descriptor folder;
        if (routeFor(found, folder) == Route::Whole &&
            replaceWhole(name, file, found.status, content.bytes, folder) == Placed::Done)
            return;
        rewriteInPlace(file, readable, found.status, content);
        return;
    }
    fail(ENOENT);
}

} // namespace tabbito
