#include "inplace.h"

#include "descriptor.h"
#include "filelock.h"
#include "newrecord.h"
#include "posixcalls.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

namespace tabbito {

namespace {

// Another process may make or remove the file between two looks at it.
constexpr int maxWriteTries = 3;

// Writes the new content into the file through the one descriptor. The file goes through these
// layouts:
//   old content, then padding up to the new length when that is longer, synced;
//   the new content written at the start in one call, then whatever the old had after it;
//   synced, and only then cut to the new length.
// A line of a few bytes lies in the file's first sector, and goes in with one pwrite. A write
// or a sync that fails gets back the old bytes the new content covered, read before through the
// same descriptor where the file may be read (else the file is only cut back), so that a
// failure leaves the old content.
void rewrite(const Descriptor &file, bool readable, off_t oldLength, Content content)
{
    const auto newLength = off_t(content.bytes.size());
    std::optional<std::string> covered;
    if (readable) {
        covered.emplace(std::size_t(std::min(oldLength, newLength)), '\0');
        if (!readAll(file, *covered, 0))
            fail(errno);
    }
    const auto putBack = [&] {
        const int error = errno;
        if (covered)
            writeAll(file, *covered, 0);
        retried(posixCalls().ftruncate, file.get(), oldLength);
        fail(error);
    };
    // A growing line's room is synced before the line goes in: the file's new size reaches the
    // disk before the bytes that need it. Synced together, a power cut between the data block
    // and the journal's new size leaves the old size over the new bytes, a line that is neither.
    if (oldLength < newLength &&
        (!writeAll(file, std::string(std::size_t(newLength - oldLength), content.padding),
                   oldLength) ||
         retried(posixCalls().fsync, file.get()) == -1))
        putBack();
    if (!writeAll(file, content.bytes, 0) || retried(posixCalls().fsync, file.get()) == -1)
        putBack();
    // The old tail after the new content is never read, so a cut that fails loses nothing.
    if (oldLength > newLength)
        retried(posixCalls().ftruncate, file.get(), newLength);
}

} // namespace

void replaceFile(const char *name, Content content)
{
    // Another process may make the missing file between two looks at it.
    for (int tries = 0; tries < maxWriteTries; ++tries) {
        // No O_TRUNC: the old content stays until the new replaces it. Opened for reading too,
        // where the mode allows, so that the old bytes can be put back.
        bool readable = true;
        struct stat status;
        Descriptor file = openLocked(name, O_RDWR, LOCK_EX, status);
        if (file.get() == -1 && errno == EACCES) {
            readable = false;
            file = openLocked(name, O_WRONLY, LOCK_EX, status);
        }
        if (file.get() == -1) {
            if (errno != ENOENT)
                fail(errno);
            if (createFile(name, content.bytes))
                return;
            continue; // another process made it meanwhile: replace it as any file
        }
        // A disk or a partition is never written over.
        if (S_ISBLK(status.st_mode))
            fail(EACCES);
        if (S_ISREG(status.st_mode)) {
            rewrite(file, readable, status.st_size, content);
            return;
        }
        // A pipe or a terminal: written to, not replaced. Write-only, so that a pipe nobody
        // reads refuses the line (ENXIO) rather than taking it from us as its own reader.
        file.close();
        const Descriptor writer = openFile(name, O_WRONLY);
        if (writer.get() == -1)
            fail(errno);
        const struct stat opened = fileStatus(writer);
        if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
            continue; // replaced meanwhile: start again with whatever has the name now
        if (!writeAll(writer, content.bytes))
            fail(errno);
        return;
    }
    fail(ENOENT);
}

} // namespace tabbito
