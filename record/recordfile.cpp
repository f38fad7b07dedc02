#include "recordfile.h"

#include "posixcalls.h"
#include "recorderror.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tabbito {

std::string LastTaken;

namespace {

constexpr char lineEnd = '\r';
constexpr char endOfText = '\x1a'; // Ctrl-Z
constexpr std::string_view temporaryPrefix = ".Tabbito.ini.";
// The system itself gives up with ELOOP after as many links.
constexpr int maxLinks = 40;
// Tries at a free temporary name before giving up with EEXIST.
constexpr int maxNameTries = 100;
// Another copy may make or remove the record between two looks at it.
constexpr int maxWriteTries = 3;

[[noreturn]] void fail(int osError)
{
    throw RecordError(osError);
}

// A signal that interrupts a call is no failure of the record: the call simply runs again.
template <typename Result, typename... Params, typename... Args>
Result retried(Result (*call)(Params...), Args... args)
{
    for (;;) {
        const Result result = call(args...);
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// An open file that is closed on every way out, so no descriptor outlives an operation.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd != -1)
            posixCalls().close(m_fd);
    }

    int get() const noexcept { return m_fd; }

    // A failing close is reported. Linux releases the descriptor even then, EINTR included, so
    // it is never closed twice.
    void close()
    {
        if (posixCalls().close(std::exchange(m_fd, -1)) == -1 && errno != EINTR)
            fail(errno);
    }

private:
    int m_fd;
};

int tryOpenRecord(int flags)
{
    // O_NONBLOCK: a pipe named like the record must not hang the program.
    return retried(posixCalls().openat, AT_FDCWD, recordFileName,
                   flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode_t{0666});
}

// Readers share the record and a writer holds it alone. Never waiting: another copy of the
// program at work on the record is reported at once. Where the file system keeps no locks (a
// network home without its lock service, say), the record is used unlocked, as a plain file.
void lock(const Descriptor &file, int operation)
{
    if (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == -1 && errno != ENOLCK &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        fail(errno);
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

// A folder entry: the folder held open and the name inside it. Working relative to the folder
// builds no long path, and keeps the folder itself from changing under the write.
struct Entry
{
    Descriptor folder;
    std::string name;
    struct stat status = {}; // st_mode 0: no such entry
};

bool openFolder(Descriptor &folder, int base, const char *path)
{
    folder = Descriptor(
        retried(posixCalls().openat, base, path, O_PATH | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
    return folder.get() != -1;
}

// Follows the record's symbolic links one at a time, each relative to the folder that holds
// it, to the entry of the file itself, which may be missing. So a link stays a link, and keeps
// pointing where the user put it. False with errno set when a step fails.
bool findEntry(Entry &entry)
{
    if (!openFolder(entry.folder, AT_FDCWD, "."))
        return false;
    entry.name = recordFileName;
    for (int links = 0;; ++links) {
        if (retried(posixCalls().fstatat, entry.folder.get(), entry.name.c_str(), &entry.status,
                    AT_SYMLINK_NOFOLLOW) == -1) {
            entry.status = {};
            return errno == ENOENT;
        }
        if (!S_ISLNK(entry.status.st_mode))
            return true;
        if (links == maxLinks) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = retried(posixCalls().readlinkat, entry.folder.get(),
                                       entry.name.c_str(), target, sizeof target);
        if (length == -1)
            return false;
        if (std::size_t(length) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string_view path(target, std::size_t(length));
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos) {
            const std::string folder(slash == 0 ? "/" : path.substr(0, slash));
            Descriptor next;
            if (!openFolder(next, entry.folder.get(), folder.c_str()))
                return false;
            entry.folder = std::move(next);
            path.remove_prefix(slash + 1);
        }
        // A link ending in a slash names a folder, never a file.
        if (path.empty()) {
            errno = EISDIR;
            return false;
        }
        entry.name = path;
    }
}

// The rename lasts once the folder's entry is on disk too. Best effort: the new record is in
// place already, and a folder that may be written but not listed cannot even be opened for it.
void syncFolder(const Descriptor &folder)
{
    const Descriptor entries(retried(posixCalls().openat, folder.get(), ".",
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
    if (entries.get() != -1)
        retried(posixCalls().fsync, entries.get());
}

// The permission errors after which the plain write, into the record itself, may still work.
bool notPermitted(int osError)
{
    return osError == EACCES || osError == EPERM || osError == EROFS;
}

// A new file beside the record's entry, made under a name no one else uses, and removed again
// unless it took the record's name. A name left behind by a crash is never used again.
class TemporaryFile
{
public:
    TemporaryFile(const Descriptor &folder, mode_t mode) : m_folder(folder)
    {
        static std::uint64_t serial = 0;
        for (int tries = 0; tries < maxNameTries; ++tries) {
            m_name = uniqueName(++serial);
            m_file = Descriptor(retried(posixCalls().openat, m_folder.get(), m_name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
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
            posixCalls().unlinkat(m_folder.get(), m_name.c_str(), 0);
    }

    // False with errno set when no file could be made.
    bool made() const noexcept { return m_made; }
    const Descriptor &file() const noexcept { return m_file; }
    void close() { m_file.close(); }

    // Puts the file in the place of the entry named; false with errno set when that fails.
    bool replace(const std::string &name)
    {
        if (retried(posixCalls().renameat2, m_folder.get(), m_name.c_str(), m_folder.get(),
                    name.c_str(), 0u) == -1)
            return false;
        m_made = false;
        return true;
    }

    // Gives the file the name only if nothing has it yet; false when something has. Where the
    // file system cannot rename on that condition, a hard link does the same.
    bool publish(const std::string &name)
    {
        if (retried(posixCalls().renameat2, m_folder.get(), m_name.c_str(), m_folder.get(),
                    name.c_str(), unsigned{RENAME_NOREPLACE}) == 0) {
            m_made = false;
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            if (errno == EEXIST)
                return false;
            fail(errno);
        }
        if (retried(posixCalls().linkat, m_folder.get(), m_name.c_str(), m_folder.get(),
                    name.c_str(), 0) == -1) {
            if (errno == EEXIST)
                return false;
            fail(errno);
        }
        return true; // the temporary name goes in the destructor
    }

private:
    // Six letters that differ between calls and between copies of the program started at once.
    static std::string uniqueName(std::uint64_t serial)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t value = std::uint64_t(now.tv_nsec) ^ (std::uint64_t(now.tv_sec) << 30) ^
                              (reinterpret_cast<std::uintptr_t>(&now) << 12) ^
                              (serial * 0x9e3779b97f4a7c15u);
        static constexpr std::string_view letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string name(temporaryPrefix);
        for (int i = 0; i < 6; ++i, value /= letters.size())
            name += letters[value % letters.size()];
        return name;
    }

    const Descriptor &m_folder;
    std::string m_name;
    Descriptor m_file;
    bool m_made = false;
};

// Makes a missing record whole from its first moment: the content is written and synced in a
// new file that then takes the record's name, only if nothing has taken it meanwhile. Locked
// before it is named, so another copy that opens it is refused until it is complete. False
// when there is a record already. A failure leaves no record behind, empty or not.
bool createWhole(std::string_view content)
{
    Entry entry;
    if (!findEntry(entry))
        fail(errno);
    if (S_ISDIR(entry.status.st_mode))
        fail(EISDIR);
    if (entry.status.st_mode != 0)
        return false;
    TemporaryFile made(entry.folder, 0666);
    if (!made.made())
        fail(errno);
    lock(made.file(), LOCK_EX);
    if (!writeAll(made.file(), content))
        fail(errno);
    syncFile(made.file());
    if (!made.publish(entry.name))
        return false;
    syncFolder(entry.folder);
    made.close();
    return true;
}

// The rename keeps all of the record only when it is the user's own file with one name and no
// extended attributes: otherwise the new file would change the record's owner, group, ACL or
// labels, or break its other links.
bool renameIsFaithful(const Descriptor &record, const struct stat &status)
{
    return status.st_nlink == 1 && status.st_uid == geteuid() && !hasAttributes(record);
}

// Replaces the record whole with a new file: written, synced and renamed over the entry, so
// that after any failure or crash the record holds its old line or the new one. False, with
// nothing changed, where the rename is not permitted or would not keep what the record is.
bool replaceByRename(const Entry &entry, const struct stat &old, std::string_view content)
{
    TemporaryFile temporary(entry.folder, 0600);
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
    if (hasAttributes(temporary.file())) // a default ACL of the folder, say
        return false;
    if (!writeAll(temporary.file(), content))
        fail(errno);
    // The mode without set-id bits: the new line never makes a program of the record.
    if (retried(posixCalls().fchmod, temporary.file().get(), mode_t(old.st_mode & 0777)) == -1)
        fail(errno);
    syncFile(temporary.file());
    temporary.close();
    if (!temporary.replace(entry.name)) {
        // EBUSY: the record is a mount of its own; EXDEV: a mount from another file system.
        if (notPermitted(errno) || errno == EBUSY || errno == EXDEV)
            return false;
        fail(errno);
    }
    syncFolder(entry.folder);
    return true;
}

// Writes the new content into the record itself, which keeps its owner, group, ACL,
// attributes, links and mounts. The file goes through these layouts:
//   old bytes, then CRs up to the new length when that is longer: the first CR ends the old
//     line where it ended before, so it still reads as the old line;
//   the new line and CR LF written at the start in one call, then whatever the old bytes had
//     after that: it reads as the new line, as the first CR now ends it;
//   synced, and only then cut to the new length.
// So a failure or a crash between any two calls leaves the old line or the new one whole.
void rewriteInPlace(const Descriptor &record, off_t oldLength, std::string_view content)
{
    const auto newLength = off_t(content.size());
    const bool extended = oldLength < newLength;
    if ((extended &&
         !writeAll(record, std::string(std::size_t(newLength - oldLength), lineEnd), oldLength)) ||
        !writeAll(record, content, 0)) {
        const int error = errno;
        // Give back the room taken for the new line, as the old line never needed it.
        if (extended)
            retried(posixCalls().ftruncate, record.get(), oldLength);
        fail(error);
    }
    syncFile(record);
    // The old tail after the new CR LF is never read, so a cut that fails loses nothing.
    if (oldLength > newLength)
        retried(posixCalls().ftruncate, record.get(), newLength);
}

// The record opened and locked is the file that is written, whatever its name leads to by now.
void rewrite(const Descriptor &record, const struct stat &status, std::string_view content)
{
    if (renameIsFaithful(record, status)) {
        Entry entry;
        struct stat folder;
        if (findEntry(entry) && entry.status.st_dev == status.st_dev &&
            entry.status.st_ino == status.st_ino &&
            retried(posixCalls().fstat, entry.folder.get(), &folder) == 0 &&
            folder.st_dev == status.st_dev && replaceByRename(entry, status, content))
            return;
    }
    rewriteInPlace(record, status.st_size, content);
}

} // namespace

bool recordExists()
{
    struct stat status;
    return retried(posixCalls().stat, recordFileName, &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string readFirstLine()
{
    Descriptor file(tryOpenRecord(O_RDONLY));
    if (file.get() == -1)
        fail(errno);
    lock(file, LOCK_SH);
    std::string line;
    char buffer[512];
    const char *const begin = buffer;
    for (;;) {
        const ssize_t count =
            retried(posixCalls().read, file.get(), static_cast<void *>(buffer), sizeof buffer);
        if (count == -1)
            fail(errno);
        const char *const end = begin + count;
        const char *const stop = std::find_if(
            begin, end, [](char byte) { return byte == lineEnd || byte == endOfText; });
        line.append(begin, stop);
        if (count == 0 || stop != end || line.size() > maxLineLength)
            break;
    }
    file.close();
    if (line.size() > maxLineLength)
        line.resize(maxLineLength);
    return line;
}

bool createRecord(std::string_view text)
{
    std::string content(text);
    content += "\r\n";
    return createWhole(content);
}

void writeLine(std::string_view text)
{
    std::string content(text);
    content += "\r\n";
    for (int tries = 0; tries < maxWriteTries; ++tries) {
        // No O_TRUNC: the old line stays until the new one replaces it whole.
        Descriptor record(tryOpenRecord(O_WRONLY));
        if (record.get() == -1) {
            if (errno != ENOENT)
                fail(errno);
            if (createWhole(content))
                return;
            continue; // another copy made it meanwhile: write it as any record
        }
        lock(record, LOCK_EX);
        struct stat status;
        fileStatus(record, status);
        // A disk or a partition named like the record is never written over.
        if (S_ISBLK(status.st_mode))
            fail(EACCES);
        if (S_ISREG(status.st_mode))
            rewrite(record, status, content);
        else if (!writeAll(record, content)) // a pipe or a terminal: written to, not replaced
            fail(errno);
        record.close();
        return;
    }
    fail(ENOENT);
}

} // namespace tabbito
