#include "recordfile.h"

#include "posixcalls.h"
#include "recorderror.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <utility>

namespace tabbito {

std::string LastTaken;

namespace {

constexpr char lineEnd = '\r';
constexpr char endOfText = '\x1a'; // Ctrl-Z
constexpr const char *temporaryName = ".Tabbito.ini.XXXXXX";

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
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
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
    int m_fd = -1;
};

int tryOpenRecord(int flags)
{
    // O_NONBLOCK: a pipe named like the record must not hang the program.
    return retried(posixCalls().open, recordFileName, flags | O_CLOEXEC | O_NONBLOCK, mode_t{0666});
}

int openRecord(int flags)
{
    const int fd = tryOpenRecord(flags);
    if (fd == -1)
        fail(errno);
    return fd;
}

// Opens the record for writing, creating it only when it is missing; created tells whether
// this call made it. Opening the record itself still refuses a read-only record or a
// directory in its place.
int openForWriting(bool &created)
{
    int fd = tryOpenRecord(O_WRONLY);
    if (fd == -1 && errno == ENOENT) {
        fd = tryOpenRecord(O_WRONLY | O_CREAT | O_EXCL);
        created = fd != -1;
        // Another copy made it meanwhile, or the record is a link to a missing file, which is
        // then created where the link points.
        if (fd == -1 && errno == EEXIST)
            fd = tryOpenRecord(O_WRONLY | O_CREAT);
    }
    if (fd == -1)
        fail(errno);
    return fd;
}

// A record that this write created goes again unless the new line replaced it, so a failed
// first write leaves no empty record behind. Only the file it made is removed: the name must
// still lead to it.
class CreatedRecord
{
public:
    CreatedRecord(const Descriptor &file, bool created) : m_file(file), m_created(created) {}
    CreatedRecord(const CreatedRecord &) = delete;
    CreatedRecord &operator=(const CreatedRecord &) = delete;
    ~CreatedRecord()
    {
        struct stat made, named;
        if (m_created && posixCalls().fstat(m_file.get(), &made) == 0 &&
            posixCalls().lstat(recordFileName, &named) == 0 && made.st_dev == named.st_dev &&
            made.st_ino == named.st_ino)
            posixCalls().unlink(recordFileName);
    }

private:
    const Descriptor &m_file;
    bool m_created;
};

// Readers share the record and a writer holds it alone. Never waiting: another copy of the
// program at work on the record is reported at once.
void lock(const Descriptor &file, int operation)
{
    if (retried(posixCalls().flock, file.get(), operation | LOCK_NB) == -1)
        fail(errno);
}

void writeAll(const Descriptor &file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = retried(posixCalls().write, file.get(),
                                      static_cast<const void *>(bytes.data()), bytes.size());
        if (count == -1)
            fail(errno);
        // A write that takes nothing would otherwise be asked again forever.
        if (count == 0)
            fail(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void syncFile(const Descriptor &file)
{
    if (retried(posixCalls().fsync, file.get()) == -1)
        fail(errno);
}

// The file to replace: the record itself, or the file its symbolic link names, so that the
// link stays a link and keeps pointing where the user put it.
std::string replacedPath()
{
    struct stat status;
    if (retried(posixCalls().lstat, recordFileName, &status) == -1)
        fail(errno);
    if (!S_ISLNK(status.st_mode))
        return recordFileName;
    const std::unique_ptr<char, decltype(&std::free)> target(
        posixCalls().realpath(recordFileName, nullptr), &std::free);
    if (!target)
        fail(errno);
    return target.get();
}

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The new content is built beside the record, so that a rename can put it in place whole.
class TemporaryFile
{
public:
    explicit TemporaryFile(const std::string &directory)
        : m_file(create(directory + "/" + temporaryName, m_path))
    {
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        if (!m_placed)
            posixCalls().unlink(m_path.c_str());
    }

    const Descriptor &file() const noexcept { return m_file; }
    void close() { m_file.close(); }

    void replace(const std::string &target)
    {
        if (retried(posixCalls().rename, m_path.c_str(), target.c_str()) == -1)
            fail(errno);
        m_placed = true;
    }

private:
    static int create(const std::string &pathTemplate, std::string &path)
    {
        int fd;
        do {
            path = pathTemplate; // a failed attempt may leave the name half filled in
            fd = posixCalls().mkostemp(path.data(), O_CLOEXEC);
        } while (fd == -1 && errno == EINTR);
        if (fd == -1)
            fail(errno);
        return fd;
    }

    std::string m_path; // declared before m_file: create() fills it in
    Descriptor m_file;
    bool m_placed = false;
};

// The rename is only as lasting as the directory entry that records it.
void syncDirectory(const std::string &directory)
{
    Descriptor entries(retried(posixCalls().open, directory.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0}));
    if (entries.get() == -1)
        fail(errno);
    // EINVAL: this file system keeps no separate directory data to flush.
    if (retried(posixCalls().fsync, entries.get()) == -1 && errno != EINVAL)
        fail(errno);
    entries.close();
}

// Writes the content to a new file and renames it over the old one: at every moment, and
// after any failure or crash, the record holds either its old line or the new one, never an
// empty or partial line.
void replaceRecord(std::string_view content, const struct stat &old)
{
    const std::string target = replacedPath();
    const std::string directory = directoryOf(target);
    TemporaryFile temporary(directory);
    writeAll(temporary.file(), content);
    // The owner first, as changing it may clear set-id bits that the mode then restores. Only
    // a privileged user may give a file away; anyone else makes the record their own.
    if (retried(posixCalls().fchown, temporary.file().get(), old.st_uid, old.st_gid) == -1 &&
        errno != EPERM)
        fail(errno);
    if (retried(posixCalls().fchmod, temporary.file().get(), mode_t(old.st_mode & 07777)) == -1)
        fail(errno);
    syncFile(temporary.file());
    temporary.close();
    temporary.replace(target);
    syncDirectory(directory);
}

} // namespace

bool recordExists()
{
    struct stat status;
    return retried(posixCalls().stat, recordFileName, &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string readFirstLine()
{
    Descriptor file(openRecord(O_RDONLY));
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

void writeLine(std::string_view text)
{
    std::string content(text);
    content += "\r\n";
    // No O_TRUNC: the old line stays until the new one replaces it whole.
    bool created = false;
    Descriptor record(openForWriting(created));
    {
        // Removes a record made here while the lock still keeps other copies away.
        const CreatedRecord madeHere(record, created);
        lock(record, LOCK_EX);
        struct stat status;
        if (retried(posixCalls().fstat, record.get(), &status) == -1)
            fail(errno);
        if (S_ISREG(status.st_mode))
            replaceRecord(content, status);
        else
            writeAll(record, content); // a device or a pipe can only be written to, not replaced
    }
    record.close();
}

} // namespace tabbito
