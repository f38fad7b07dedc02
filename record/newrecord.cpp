#include "newrecord.h"

#include "descriptor.h"
#include "filelock.h"
#include "posixcalls.h"
#include "recorderror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tabbito {

namespace {

// Opens the name for writing with mode 0600 under the umask 077 for the one call: the file is
// private from the moment it exists, so that no kill leaves it less private or unwritable for
// its user (a umask of 0277 or 0777 would). The umask is the process's, and restored at once;
// any other thread that makes a file meanwhile makes it only more private.
Descriptor openPrivate(const char *name, int flags)
{
    const mode_t umaskBefore = umask(077);
    Descriptor file = openFile(name, O_WRONLY | O_CREAT | flags, mode_t{0600});
    const int error = errno;
    umask(umaskBefore);
    errno = error;
    return file;
}

// Whether the entry at the name, not followed, is the open file.
bool nameIsFile(const char *name, const Descriptor &file)
{
    struct stat named, opened;
    return retried(posixCalls().fstatat, AT_FDCWD, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           retried(posixCalls().fstat, file.get(), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// A file that this call made and could not fill goes again, on every way out; one made through
// a link could be removed only by its path, which this program never reads from a link, so it
// is emptied. Removed by its name, it goes only while the name still leads to it: another
// program may have put a file of its own there meanwhile (an editor's save).
struct Unfinished
{
    const Descriptor &file;
    const char *name;
    bool made;            // by this call, where the name had no entry
    bool filling = false; // the file is this call's, and empty but for its line
    bool kept = false;    // whole, or another's
    ~Unfinished()
    {
        if (kept)
            return;
        const int error = errno;
        if (filling)
            retried(posixCalls().ftruncate, file.get(), off_t{0});
        if (made && nameIsFile(name, file))
            retried(posixCalls().unlinkat, AT_FDCWD, name, 0);
        errno = error;
    }
};

} // namespace

bool createFile(const char *name, std::string_view content)
{
    // A dangling link is followed, as the plain write does; anything else at the name is a
    // file already, or a folder, which no line can go in.
    int flags = O_EXCL;
    struct stat entry;
    if (retried(posixCalls().fstatat, AT_FDCWD, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(entry.st_mode))
            fail(EISDIR);
        if (!S_ISLNK(entry.st_mode))
            return false;
        flags = 0;
    } else if (errno != ENOENT) {
        fail(errno);
    }
    const Descriptor file = openPrivate(name, flags);
    if (file.get() == -1) {
        if (errno == EEXIST)
            return false;
        fail(errno);
    }
    Unfinished unfinished{file, name, flags == O_EXCL};
    try {
        lockFile(file, LOCK_EX);
    } catch (const RecordError &error) {
        // Held past the wait: another copy opened the new file and writes its line in it.
        unfinished.kept = error.osError() == EWOULDBLOCK;
        throw;
    }
    // Another copy may have filled it between the open and the lock, or another program put
    // a file of its own in its place: the caller then reads that one.
    const struct stat status = fileStatus(file);
    if (!S_ISREG(status.st_mode) || status.st_size != 0 || !nameLeadsTo(name, status)) {
        unfinished.kept = true;
        return false;
    }
    unfinished.filling = true;
    if (!writeAll(file, content, 0) || retried(posixCalls().fsync, file.get()) == -1)
        fail(errno);
    unfinished.kept = true;
    return true;
}

} // namespace tabbito
