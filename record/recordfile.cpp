#include "recordfile.h"

#include "descriptor.h"
#include "filelock.h"
#include "inplace.h"
#include "newrecord.h"
#include "posixcalls.h"
#include "recorderror.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tabbito {

std::string LastTaken;

namespace {

constexpr char lineEnd = '\r';
constexpr char endOfText = '\x1a'; // Ctrl-Z

} // namespace

bool recordExists()
{
    struct stat status;
    if (retried(posixCalls().stat, recordFileName, &status) == 0)
        return !S_ISDIR(status.st_mode);
    // A link the kernel refuses to follow, or a folder that may not be searched, is no
    // missing record: making one there would go around the refusal.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail(errno);
}

std::string readFirstLine()
{
    struct stat status;
    Descriptor file = openLocked(recordFileName, O_RDONLY, LOCK_SH, status);
    if (file.get() == -1)
        fail(errno);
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
    return createFile(recordFileName, std::string(text) + "\r\n");
}

void writeLine(std::string_view text)
{
    const std::string content = std::string(text) + "\r\n";
    // A record rewritten in place is padded with CRs, which end the old line where it ended;
    // the new line's own CR hides the old tail.
    replaceFile(recordFileName, {content, lineEnd});
}

} // namespace tabbito
