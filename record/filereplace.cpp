#include "filereplace.h"

#include "posixcalls.h"
#include "recorderror.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace tabbito {

namespace {

using namespace std::chrono_literals;

// Tries at a free temporary name before giving up with EEXIST.
constexpr int maxNameTries = 100;
// Another process may make or remove the file between two looks at it.
constexpr int maxWriteTries = 3;
// Another copy holds its lock for the few milliseconds of a write; a lock held longer than
// this is someone else's, and reported.
constexpr auto lockPatience = 1s;
constexpr auto lockPause = 10ms;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int osError)
{
    throw RecordError(osError);
}

// True when the lock was held by another process, and waited for.
bool lockUntil(const Descriptor &file, int operation, Clock::time_point giveUp)
{
    bool waited = false;
    while (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == -1) {
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
            break;
        if (errno != EWOULDBLOCK || Clock::now() >= giveUp)
            fail(errno);
        std::this_thread::sleep_for(lockPause);
        waited = true;
    }
    return waited;
}

void fileStatus(const Descriptor &file, struct stat &status)
{
    if (retried(posixCalls().fstat, file.get(), &status) == -1)
        fail(errno);
}

// Writes all the bytes, at the offset when one is given; false with errno set when a call fails.
bool writeAll(const Descriptor &file, std::string_view bytes, off_t offset = -1)
{
    while (!bytes.empty()) {
        const ssize_t count =
            offset < 0 ? retried(posixCalls().write, file.get(),
                                 static_cast<const void *>(bytes.data()), bytes.size())
                       : retried(posixCalls().pwrite, file.get(),
                                 static_cast<const void *>(bytes.data()), bytes.size(), offset);
        if (count == -1)
            return false;
        // A write that takes nothing would otherwise be asked again forever.
        if (count == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(std::size_t(count));
        if (offset >= 0)
            offset += off_t(count);
    }
    return true;
}

// Reads the bytes at the start of the file into the buffer, which ends up shorter when the
// file is; false with errno set when a call fails.
bool readStart(const Descriptor &file, std::string &buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t count =
            retried(posixCalls().pread, file.get(), static_cast<void *>(buffer.data() + done),
                    buffer.size() - done, off_t(done));
        if (count == -1)
            return false;
        if (count == 0)
            break;
        done += std::size_t(count);
    }
    buffer.resize(done);
    return true;
}

void syncFile(const Descriptor &file)
{
    if (retried(posixCalls().fsync, file.get()) == -1)
        fail(errno);
}

// An ACL, a security label or any other extended attribute, which a new file would not carry
// over. A file system without attributes has none; an error counts as having some.
bool hasAttributes(const Descriptor &file)
{
    const ssize_t size = retried(posixCalls().flistxattr, file.get(), nullptr, std::size_t{0});
    return size == -1 ? errno != ENOTSUP : size > 0;
}

// Flags that a user sets (no dump, no access times, synchronous, ...), which a new file would
// not carry. A file system without flags has none; an error counts as having some.
bool hasFlags(const Descriptor &file)
{
    int flags = 0;
    if (retried(posixCalls().fileFlags, file.get(), &flags) == -1)
        return errno != ENOTTY && errno != ENOTSUP && errno != ENOSYS;
    return (flags & FS_FL_USER_MODIFIABLE) != 0;
}

// The folder opened for reading, for its flags and its sync; -1 where it may be written but
// not read.
Descriptor readableFolder(int folder)
{
    return Descriptor(
        retried(posixCalls().openat, folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
}

// An append-only folder takes new names but never lets one go: a temporary file could be
// neither renamed nor removed there.
bool appendOnly(const Descriptor &folder)
{
    int flags = 0;
    return folder.get() != -1 && retried(posixCalls().fileFlags, folder.get(), &flags) == 0 &&
           (flags & FS_APPEND_FL) != 0;
}

// A rename lasts once the folder's entry is on disk too. Best effort: the new content is in
// place already.
void syncFolder(const Descriptor &folder)
{
    if (folder.get() != -1)
        retried(posixCalls().fsync, folder.get());
}

// The permission errors after which the write in place may still work.
bool notPermitted(int osError)
{
    return osError == EACCES || osError == EPERM || osError == EROFS;
}

// A new file beside the entry, private to its user, made under a name no one else uses, and
// removed again unless it took the entry's name. A name left behind by a crash is never used
// again.
class TemporaryFile
{
public:
    TemporaryFile(int folder, const char *name) : m_folder(folder)
    {
        for (int tries = 0; tries < maxNameTries; ++tries) {
            m_name = uniqueName(name);
            m_file = Descriptor(retried(posixCalls().openat, m_folder, m_name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t{0600}));
            if (m_file.get() != -1 || errno != EEXIST)
                break;
        }
        m_made = m_file.get() != -1;
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        if (m_made)
            posixCalls().unlinkat(m_folder, m_name.c_str(), 0);
    }

    // False with errno set when no file could be made.
    bool made() const noexcept { return m_made; }
    const Descriptor &file() const noexcept { return m_file; }
    void close() { m_file.close(); }

    // Puts the file in the place of the entry named; false with errno set when that fails.
    bool replace(const char *name)
    {
        if (retried(posixCalls().renameat2, m_folder, m_name.c_str(), m_folder, name, 0u) == -1)
            return false;
        m_made = false;
        return true;
    }

    // Gives the file the name only if nothing has it yet; false when something has. Where the
    // file system cannot rename on that condition, a hard link does the same.
    bool publish(const char *name)
    {
        if (retried(posixCalls().renameat2, m_folder, m_name.c_str(), m_folder, name,
                    unsigned{RENAME_NOREPLACE}) == 0) {
            m_made = false;
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            if (errno == EEXIST)
                return false;
            fail(errno);
        }
        if (retried(posixCalls().linkat, m_folder, m_name.c_str(), m_folder, name, 0) == -1) {
            if (errno == EEXIST)
                return false;
            fail(errno);
        }
        return true; // the temporary name goes in the destructor
    }

private:
    // A dot, the entry's name, a dot and six random letters: hidden, and told apart at a look.
    static std::string uniqueName(const char *name)
    {
        unsigned char random[6];
        if (retried(::getrandom, static_cast<void *>(random), sizeof random, 0u) !=
            ssize_t(sizeof random))
            fail(errno);
        static constexpr std::string_view letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string unique = std::string(".") + name + ".";
        for (const unsigned char byte : random)
            unique += letters[byte % letters.size()];
        return unique;
    }

    int m_folder;
    std::string m_name;
    Descriptor m_file;
    bool m_made = false;
};

// Makes the file by writing into it from empty, as the plain write does, where it cannot be
// made whole first: through a dangling link, which the kernel follows under its own rules, or
// in an append-only folder. False when another process made it meanwhile.
bool createInPlace(int folder, const char *name, int flags, std::string_view content)
{
    Descriptor file = openFile(folder, name, O_WRONLY | O_CREAT | flags, mode_t{0600});
    if (file.get() == -1) {
        if (errno == EEXIST)
            return false;
        fail(errno);
    }
    lockFile(file, LOCK_EX);
    struct stat status;
    fileStatus(file, status);
    if (!S_ISREG(status.st_mode) || status.st_size != 0)
        return false;
    if (!writeAll(file, content)) {
        const int error = errno;
        retried(posixCalls().ftruncate, file.get(), off_t{0});
        fail(error);
    }
    syncFile(file);
    file.close();
    return true;
}

// Replaces the file whole with a new one: written, synced and renamed over the entry, so that
// after any failure or crash the file holds its old content or the new. False, with nothing
// changed, where the rename is not permitted or would not keep what the file is.
bool replaceByRename(int folder, const char *name, const Descriptor &readable,
                     const struct stat &old, std::string_view content)
{
    TemporaryFile temporary(folder, name);
    if (!temporary.made()) {
        if (notPermitted(errno))
            return false;
        fail(errno);
    }
    if (retried(posixCalls().fchown, temporary.file().get(), uid_t(-1), old.st_gid) == -1) {
        if (errno == EPERM) // a group the user is no member of
            return false;
        fail(errno);
    }
    // A default ACL of the folder, or flags it hands down, would change what the file is.
    if (hasAttributes(temporary.file()) || hasFlags(temporary.file()))
        return false;
    if (!writeAll(temporary.file(), content))
        fail(errno);
    // The mode without set-id bits: new content never makes a program of the file.
    if (retried(posixCalls().fchmod, temporary.file().get(), mode_t(old.st_mode & 0777)) == -1)
        fail(errno);
    syncFile(temporary.file());
    temporary.close();
    if (!temporary.replace(name)) {
        // EBUSY: the file is a mount of its own; EXDEV: a mount from another file system.
        if (notPermitted(errno) || errno == EBUSY || errno == EXDEV)
            return false;
        fail(errno);
    }
    syncFolder(readable);
    return true;
}

// The bytes at the start of the file that new content of that length covers, read through a
// descriptor of their own, as the file is open for writing alone. None where the file may not
// be read, or its name leads to another file by now.
std::optional<std::string> coveredBytes(int folder, const char *name, const struct stat &status,
                                        off_t length)
{
    const Descriptor reader = openFile(folder, name, O_RDONLY);
    struct stat same;
    if (reader.get() == -1 || retried(posixCalls().fstat, reader.get(), &same) == -1 ||
        same.st_dev != status.st_dev || same.st_ino != status.st_ino)
        return std::nullopt;
    std::string covered(std::size_t(std::min(status.st_size, length)), '\0');
    if (!readStart(reader, covered))
        fail(errno);
    return covered;
}

// Writes the new content into the file itself, which keeps all it is. The file goes through
// these layouts:
//   old content, then padding up to the new length when that is longer;
//   the new content written at the start, then whatever the old had after it;
//   synced, and only then cut to the new length.
// A write that fails part way gets the old bytes it covered back, so after a failure or a
// crash between any two calls the file holds the old content or the new one, whole.
void rewriteInPlace(int folder, const char *name, const Descriptor &file, const struct stat &status,
                    Content content)
{
    const off_t oldLength = status.st_size;
    const auto newLength = off_t(content.bytes.size());
    const std::optional<std::string> covered = coveredBytes(folder, name, status, newLength);
    const bool extended = oldLength < newLength;
    if (extended &&
        !writeAll(file, std::string(std::size_t(newLength - oldLength), content.padding),
                  oldLength)) {
        const int error = errno;
        retried(posixCalls().ftruncate, file.get(), oldLength);
        fail(error);
    }
    if (!writeAll(file, content.bytes, 0)) {
        const int error = errno;
        if (covered)
            writeAll(file, *covered, 0);
        retried(posixCalls().ftruncate, file.get(), oldLength);
        fail(error);
    }
    syncFile(file);
    // The old tail after the new content is never read, so a cut that fails loses nothing.
    if (oldLength > newLength)
        retried(posixCalls().ftruncate, file.get(), newLength);
}

// The rename keeps all of the file only when the folder's entry is that very file, the user's
// own with one name, no extended attributes and no flags, in a folder that lets names go:
// otherwise the new file would change the owner, group, ACL, labels or flags, break other
// links, or replace what a link swapped in meanwhile points to.
void rewrite(int folder, const char *name, const Descriptor &file, const struct stat &status,
             Content content)
{
    struct stat entry;
    if (status.st_nlink == 1 && status.st_uid == geteuid() && !hasAttributes(file) &&
        !hasFlags(file) &&
        retried(posixCalls().fstatat, folder, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(entry.st_mode) && entry.st_dev == status.st_dev && entry.st_ino == status.st_ino) {
        const Descriptor readable = readableFolder(folder);
        if (!appendOnly(readable) && replaceByRename(folder, name, readable, status, content.bytes))
            return;
    }
    rewriteInPlace(folder, name, file, status, content);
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

Descriptor openFile(int folder, const char *name, int flags, mode_t mode)
{
    return Descriptor(retried(posixCalls().openat, folder, name,
                              flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
}

void lockFile(const Descriptor &file, int operation)
{
    lockUntil(file, operation, Clock::now() + lockPatience);
}

Descriptor openLocked(int folder, const char *name, int flags, int operation)
{
    const auto giveUp = Clock::now() + lockPatience;
    for (;;) {
        Descriptor file = openFile(folder, name, flags);
        if (file.get() == -1 || !lockUntil(file, operation, giveUp))
            return file;
        // Replaced or removed while the lock was awaited: the name leads elsewhere by now.
        struct stat status;
        fileStatus(file, status);
        if (status.st_nlink != 0)
            return file;
        if (Clock::now() >= giveUp)
            fail(EWOULDBLOCK);
    }
}

bool createFile(int folder, const char *name, std::string_view content)
{
    struct stat status;
    if (retried(posixCalls().fstatat, folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode))
            fail(EISDIR);
        return S_ISLNK(status.st_mode) && createInPlace(folder, name, 0, content);
    }
    if (errno != ENOENT)
        fail(errno);
    const Descriptor readable = readableFolder(folder);
    if (appendOnly(readable))
        return createInPlace(folder, name, O_EXCL, content);
    // Written and synced under a name of its own, then named only if nothing has the name
    // yet; locked before, so another process that opens it waits until it is complete.
    TemporaryFile made(folder, name);
    if (!made.made())
        fail(errno);
    lockFile(made.file(), LOCK_EX);
    if (!writeAll(made.file(), content))
        fail(errno);
    syncFile(made.file());
    if (!made.publish(name))
        return false;
    syncFolder(readable);
    made.close();
    return true;
}

void replaceFile(int folder, const char *name, Content content)
{
    // Another process may make the missing file between two looks at it.
    for (int tries = 0; tries < maxWriteTries; ++tries) {
        // No O_TRUNC: the old content stays until the new replaces it whole.
        Descriptor file = openLocked(folder, name, O_WRONLY, LOCK_EX);
        if (file.get() == -1) {
            if (errno != ENOENT)
                fail(errno);
            if (createFile(folder, name, content.bytes))
                return;
            continue; // another process made it meanwhile: replace it as any file
        }
        struct stat status;
        fileStatus(file, status);
        // A disk or a partition is never written over.
        if (S_ISBLK(status.st_mode))
            fail(EACCES);
        if (S_ISREG(status.st_mode))
            rewrite(folder, name, file, status, content);
        else if (!writeAll(file, content.bytes)) // a pipe or a terminal: written to, not replaced
            fail(errno);
        file.close();
        return;
    }
    fail(ENOENT);
}

} // namespace tabbito
