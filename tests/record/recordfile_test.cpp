#include "recordtesting.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

const std::string oldRecord = "1/2/27\r\n";
const std::string newLine = "12/31/27";
const std::string newRecord = newLine + "\r\n";

std::set<std::string> entriesOf(const fs::path &directory)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Each errno reaches the user as a code and a fixed message, chosen by the errno's name.
TEST(RecordErrorTest, MapsEachErrnoByName)
{
    const struct
    {
        int osError;
        const char *shown;
    } cases[] = {
        {ENOENT, "error 2: File not found"},         {ENOTDIR, "error 3: Invalid filename"},
        {ENAMETOOLONG, "error 3: Invalid filename"}, {ELOOP, "error 3: Invalid filename"},
        {EMFILE, "error 4: Too many open files"},    {ENFILE, "error 4: Too many open files"},
        {EACCES, "error 5: File access denied"},     {EPERM, "error 5: File access denied"},
        {EISDIR, "error 5: File access denied"},     {EROFS, "error 5: File access denied"},
        {ETXTBSY, "error 5: File access denied"},    {EIO, "error 5: I/O error 5"},
        {ENOSPC, "error 28: I/O error 28"},          {EWOULDBLOCK, "error 11: I/O error 11"},
        {EFBIG, "error 27: I/O error 27"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.osError));
        EXPECT_EQ(outcomeOf([&]() -> std::string { throw RecordError(c.osError); }), c.shown);
        EXPECT_EQ(RecordError(c.osError).osError(), c.osError);
    }
}

using RecordFileTest = RecordDirTest;

// The system's own calls, which the faulty ones below pass through to.
PosixCalls systemCalls;

// The injected failure: the call after callsBefore good ones fails with error.
struct
{
    int error = 0;
    int callsBefore = -1;
} fault;

bool strikes()
{
    if (fault.callsBefore-- != 0)
        return false;
    errno = fault.error;
    return true;
}

int faultyOpen(const char *path, int flags, mode_t mode)
{
    return strikes() ? -1 : systemCalls.open(path, flags, mode);
}
int faultyFlock(int fd, int operation)
{
    return strikes() ? -1 : systemCalls.flock(fd, operation);
}
int faultyFstat(int fd, struct stat *status)
{
    return strikes() ? -1 : systemCalls.fstat(fd, status);
}
int faultyMkostemp(char *pathTemplate, int flags)
{
    if (!strikes())
        return systemCalls.mkostemp(pathTemplate, flags);
    // A failed attempt may leave the name half filled in.
    std::memcpy(pathTemplate + std::strlen(pathTemplate) - 6, "abcdef", 6);
    return -1;
}
ssize_t faultyRead(int fd, void *buffer, size_t count)
{
    return strikes() ? -1 : systemCalls.read(fd, buffer, count);
}
// Reading far past the bound ends in an error instead of running on through an endless file.
std::size_t bytesRead = 0;
ssize_t boundedRead(int fd, void *buffer, size_t count)
{
    if (bytesRead > 16 * maxLineLength) {
        errno = EOVERFLOW;
        return -1;
    }
    const ssize_t result = systemCalls.read(fd, buffer, count);
    bytesRead += std::size_t(std::max<ssize_t>(result, 0));
    return result;
}
ssize_t faultyWrite(int fd, const void *buffer, size_t count)
{
    return strikes() ? -1 : systemCalls.write(fd, buffer, count);
}
// Takes at most three bytes at a time, as a nearly full disk or a signal may make it.
ssize_t shortWrite(int fd, const void *buffer, size_t count)
{
    return strikes() ? -1 : systemCalls.write(fd, buffer, std::min<size_t>(count, 3));
}
int faultyFchown(int fd, uid_t owner, gid_t group)
{
    return strikes() ? -1 : systemCalls.fchown(fd, owner, group);
}
int faultyFchmod(int fd, mode_t mode)
{
    return strikes() ? -1 : systemCalls.fchmod(fd, mode);
}
int faultyFsync(int fd)
{
    return strikes() ? -1 : systemCalls.fsync(fd);
}
int faultyRename(const char *from, const char *to)
{
    return strikes() ? -1 : systemCalls.rename(from, to);
}
// Linux releases the descriptor even when close fails, EINTR included.
int faultyClose(int fd)
{
    const bool failing = strikes();
    const int error = errno;
    const int result = systemCalls.close(fd);
    errno = error;
    return failing ? -1 : result;
}

TEST_F(RecordFileTest, ReadsTheFirstLineByTheReadingRule)
{
    const struct
    {
        const char *name;
        std::string content;
        const char *linkTarget; // the record is a link to this instead, when given
        std::string line;
    } cases[] = {
        {"empty", "", nullptr, ""},
        {"no-line-end", "1/2/27", nullptr, "1/2/27"},
        {"lf-only", "1/2/27\n", nullptr, "1/2/27\n"},
        {"lf-before-cr", "1/2\n/27\r\n", nullptr, "1/2\n/27"},
        {"crlf-first", "\r\n1/2/27\r\n", nullptr, ""},
        {"ctrl-z-then-junk", "1/2/27\x1a junk\r\nmore", nullptr, "1/2/27"},
        {"several-lines", "1/2/27\r\n1/3/27\r\n", nullptr, "1/2/27"},
        {"nul-inside", std::string("1/2\0/27\r\n", 9), nullptr, std::string("1/2\0/27", 7)},
        {"bytes-as-they-are", " \xe9\xff 1/2/27 \r\n", nullptr, " \xe9\xff 1/2/27 "},
        {"oversized", std::string(3 * maxLineLength, 'x'), nullptr,
         std::string(maxLineLength, 'x')},
        {"endless", "", "/dev/zero", std::string(maxLineLength, '\0')},
    };
    systemCalls = posixCalls();
    posixCalls().read = boundedRead;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytesRead = 0;
        fs::remove(recordFileName);
        if (c.linkTarget != nullptr)
            fs::create_symlink(c.linkTarget, recordFileName);
        else
            putFile(recordFileName, c.content);
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(readOutcome(), "line " + c.line);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

TEST_F(RecordFileTest, WritesExactlyTheLineAndCrLfOverALongerRecord)
{
    const struct
    {
        const char *name;
        std::string_view text;
        std::string bytes;
    } cases[] = {
        {"fresh", "0000000", "0000000\r\n"},
        {"reset", "0", "0\r\n"},
        {"date-text", "12/31/27", "12/31/27\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, "12/31/2027\r\n12/31/2027\r\n");
        EXPECT_EQ(writeOutcome(c.text), "ok");
        EXPECT_EQ(fileBytes(recordFileName), c.bytes);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    }
}

TEST_F(RecordFileTest, CreatesAMissingRecord)
{
    EXPECT_FALSE(recordExists());
    EXPECT_EQ(writeOutcome("0000000"), "ok");
    EXPECT_TRUE(recordExists());
    EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
}

TEST_F(RecordFileTest, ReportsRealFailures)
{
    const auto lockedRecord = [](int operation) {
        putFile(recordFileName, oldRecord);
        const int fd = open(recordFileName, O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(fd, operation), 0);
        return fd;
    };
    const struct
    {
        const char *name;
        std::function<int()> prepare; // returns a descriptor to hold during the step, or -1
        bool exists;
        bool write;
        const char *outcome;
    } cases[] = {
        {"missing-read", [] { return -1; }, false, false, "error 2: File not found"},
        {"directory-read",
         [] {
             fs::create_directory(recordFileName);
             return -1;
         },
         false, false, "error 5: File access denied"},
        {"directory-write",
         [] {
             fs::create_directory(recordFileName);
             return -1;
         },
         false, true, "error 5: File access denied"},
        {"dangling-link-write",
         [] {
             fs::create_symlink("made-by-write.ini", recordFileName);
             return -1;
         },
         false, true, "ok"},
        {"link-loop-read",
         [] {
             fs::create_symlink(recordFileName, recordFileName);
             return -1;
         },
         false, false, "error 3: Invalid filename"},
        {"link-loop-write",
         [] {
             fs::create_symlink(recordFileName, recordFileName);
             return -1;
         },
         false, true, "error 3: Invalid filename"},
        {"full-device-write",
         [] {
             fs::create_symlink("/dev/full", recordFileName);
             return -1;
         },
         true, true, "error 28: I/O error 28"},
        {"exclusive-lock-read", [&] { return lockedRecord(LOCK_EX); }, true, false,
         "error 11: I/O error 11"},
        {"shared-lock-read", [&] { return lockedRecord(LOCK_SH); }, true, false, "line 1/2/27"},
        {"shared-lock-write", [&] { return lockedRecord(LOCK_SH); }, true, true,
         "error 11: I/O error 11"},
        {"pipe-read",
         [] {
             EXPECT_EQ(mkfifo(recordFileName, 0644), 0);
             return -1;
         },
         true, false, "line "},
        {"pipe-write",
         [] {
             EXPECT_EQ(mkfifo(recordFileName, 0644), 0);
             return -1;
         },
         true, true, "error 6: I/O error 6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        const int held = c.prepare();
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(recordExists(), c.exists);
        EXPECT_EQ(c.write ? writeOutcome(newLine) : readOutcome(), c.outcome);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        if (held != -1) {
            EXPECT_EQ(fileBytes(recordFileName), oldRecord);
            close(held);
        }
    }
}

TEST_F(RecordFileTest, InjectedFailuresKeepALineAndLeaveNothingOpen)
{
    enum Operation { Read, Write };
    const struct
    {
        const char *name;
        void (*install)();
        int error;
        int callsBefore;
        Operation operation;
        const char *outcome;
        const std::string &recordAfter;
    } cases[] = {
        {"open-too-many", [] { posixCalls().open = faultyOpen; }, EMFILE, 0, Write,
         "error 4: Too many open files", oldRecord},
        {"open-interrupted", [] { posixCalls().open = faultyOpen; }, EINTR, 0, Write, "ok",
         newRecord},
        {"lock-conflict", [] { posixCalls().flock = faultyFlock; }, EWOULDBLOCK, 0, Write,
         "error 11: I/O error 11", oldRecord},
        {"lock-interrupted", [] { posixCalls().flock = faultyFlock; }, EINTR, 0, Write, "ok",
         newRecord},
        {"fstat-io", [] { posixCalls().fstat = faultyFstat; }, EIO, 0, Write,
         "error 5: I/O error 5", oldRecord},
        {"temporary-denied", [] { posixCalls().mkostemp = faultyMkostemp; }, EACCES, 0, Write,
         "error 5: File access denied", oldRecord},
        {"temporary-interrupted", [] { posixCalls().mkostemp = faultyMkostemp; }, EINTR, 0, Write,
         "ok", newRecord},
        {"write-disk-full", [] { posixCalls().write = faultyWrite; }, ENOSPC, 0, Write,
         "error 28: I/O error 28", oldRecord},
        {"write-interrupted", [] { posixCalls().write = faultyWrite; }, EINTR, 0, Write, "ok",
         newRecord},
        {"short-writes", [] { posixCalls().write = shortWrite; }, 0, -1, Write, "ok", newRecord},
        {"short-write-then-disk-full", [] { posixCalls().write = shortWrite; }, ENOSPC, 1, Write,
         "error 28: I/O error 28", oldRecord},
        {"owner-not-permitted", [] { posixCalls().fchown = faultyFchown; }, EPERM, 0, Write, "ok",
         newRecord},
        {"owner-io", [] { posixCalls().fchown = faultyFchown; }, EIO, 0, Write,
         "error 5: I/O error 5", oldRecord},
        {"mode-io", [] { posixCalls().fchmod = faultyFchmod; }, EIO, 0, Write,
         "error 5: I/O error 5", oldRecord},
        {"sync-io", [] { posixCalls().fsync = faultyFsync; }, EIO, 0, Write, "error 5: I/O error 5",
         oldRecord},
        {"sync-disk-full", [] { posixCalls().fsync = faultyFsync; }, ENOSPC, 0, Write,
         "error 28: I/O error 28", oldRecord},
        {"sync-interrupted", [] { posixCalls().fsync = faultyFsync; }, EINTR, 0, Write, "ok",
         newRecord},
        {"temporary-close-io", [] { posixCalls().close = faultyClose; }, EIO, 0, Write,
         "error 5: I/O error 5", oldRecord},
        {"temporary-close-interrupted", [] { posixCalls().close = faultyClose; }, EINTR, 0, Write,
         "ok", newRecord},
        {"rename-denied", [] { posixCalls().rename = faultyRename; }, EACCES, 0, Write,
         "error 5: File access denied", oldRecord},
        {"rename-interrupted", [] { posixCalls().rename = faultyRename; }, EINTR, 0, Write, "ok",
         newRecord},
        // Once the rename is done the new line is in place; a later failure is still reported.
        {"directory-open-too-many", [] { posixCalls().open = faultyOpen; }, EMFILE, 1, Write,
         "error 4: Too many open files", newRecord},
        {"directory-sync-unsupported", [] { posixCalls().fsync = faultyFsync; }, EINVAL, 1, Write,
         "ok", newRecord},
        {"directory-sync-io", [] { posixCalls().fsync = faultyFsync; }, EIO, 1, Write,
         "error 5: I/O error 5", newRecord},
        {"record-close-io", [] { posixCalls().close = faultyClose; }, EIO, 2, Write,
         "error 5: I/O error 5", newRecord},
        {"read-open-too-many", [] { posixCalls().open = faultyOpen; }, ENFILE, 0, Read,
         "error 4: Too many open files", oldRecord},
        {"read-open-interrupted", [] { posixCalls().open = faultyOpen; }, EINTR, 0, Read,
         "line 1/2/27", oldRecord},
        {"read-lock-interrupted", [] { posixCalls().flock = faultyFlock; }, EINTR, 0, Read,
         "line 1/2/27", oldRecord},
        {"read-io", [] { posixCalls().read = faultyRead; }, EIO, 0, Read, "error 5: I/O error 5",
         oldRecord},
        {"read-interrupted", [] { posixCalls().read = faultyRead; }, EINTR, 0, Read, "line 1/2/27",
         oldRecord},
        {"read-close-io", [] { posixCalls().close = faultyClose; }, EIO, 0, Read,
         "error 5: I/O error 5", oldRecord},
    };
    systemCalls = posixCalls();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, oldRecord);
        const int descriptors = openDescriptorCount();
        fault = {c.error, c.callsBefore};
        c.install();
        EXPECT_EQ(c.operation == Write ? writeOutcome(newLine) : readOutcome(), c.outcome);
        resetPosixCalls();
        EXPECT_LT(fault.callsBefore, 0) << "the fault was never reached";
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(fileBytes(recordFileName), c.recordAfter);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    }
}

TEST_F(RecordFileTest, KeepsALinkedRecordALinkWithItsModeAndOwner)
{
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the user nobody is needed";
    fs::create_directory("store");
    putFile("store/real.ini", oldRecord);
    ASSERT_EQ(chmod("store/real.ini", 0640), 0);
    ASSERT_EQ(chown("store/real.ini", nobody->pw_uid, nobody->pw_gid), 0);
    fs::create_symlink("store/real.ini", recordFileName);
    putFile("plain.ini", "");

    EXPECT_EQ(writeOutcome(newLine), "ok");

    EXPECT_TRUE(fs::is_symlink(recordFileName));
    EXPECT_EQ(fs::read_symlink(recordFileName), "store/real.ini");
    EXPECT_EQ(fileBytes("store/real.ini"), newRecord);
    struct stat status;
    ASSERT_EQ(stat("store/real.ini", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(status.st_gid, nobody->pw_gid);
    EXPECT_EQ(entriesOf("store"), std::set<std::string>{"real.ini"});
    EXPECT_EQ(entriesOf("."), (std::set<std::string>{recordFileName, "plain.ini", "store"}));
}

TEST_F(RecordFileTest, KeepsAPlainRecordsMode)
{
    putFile(recordFileName, oldRecord);
    ASSERT_EQ(chmod(recordFileName, 0604), 0);
    EXPECT_EQ(writeOutcome(newLine), "ok");
    struct stat status;
    ASSERT_EQ(lstat(recordFileName, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0604u);
}

// Root ignores file modes, so these run in a child that has become the user nobody.
TEST_F(RecordFileTest, AnUnprivilegedUserMeetsTheModes)
{
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the user nobody is needed";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const struct
    {
        const char *name;
        mode_t directoryMode;
        mode_t recordMode;
        bool recordInNobodysGroup;
        const char *outcome;
        const std::string &recordAfter;
    } cases[] = {
        {"read-only-record", 0755, 0444, false, "error 5: File access denied", oldRecord},
        // The new line is built beside the record, so the directory must take a new file.
        {"record-writable-directory-not", 0755, 0666, false, "error 5: File access denied",
         oldRecord},
        // Giving the new file to root is not allowed; the record becomes nobody's own.
        {"group-writable-record", 0777, 0664, true, "ok", newRecord},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, oldRecord);
        ASSERT_EQ(chmod(recordFileName, c.recordMode), 0);
        ASSERT_EQ(chown(recordFileName, 0, c.recordInNobodysGroup ? gid : 0), 0);
        ASSERT_EQ(chmod(".", c.directoryMode), 0);

        const std::string outcome = inChild([&] {
            if (setgroups(0, nullptr) == -1 || setresgid(gid, gid, gid) == -1 ||
                setresuid(uid, uid, uid) == -1)
                return std::string("cannot become nobody: ") + std::strerror(errno);
            if (geteuid() == 0 || getegid() == 0)
                return std::string("still privileged");
            const std::string read = readOutcome();
            return read + " | " + writeOutcome(newLine);
        });

        EXPECT_EQ(outcome, "line 1/2/27 | " + std::string(c.outcome));
        EXPECT_EQ(fileBytes(recordFileName), c.recordAfter);
        struct stat status;
        ASSERT_EQ(stat(recordFileName, &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.recordMode);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    }
}

// A failed first write leaves no record at all, as before the attempt, and never an empty one.
TEST_F(RecordFileTest, AFullDiskKeepsTheOldLineOrNone)
{
    const struct
    {
        const char *name;
        bool recordBefore;
        const char *outcome;
    } cases[] = {
        {"record-present", true, "error 28: I/O error 28 | line 1/2/27 | 1 entry"},
        {"record-missing", false, "error 28: I/O error 28 | error 2: File not found | 0 entry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outcome = inChild([&] {
            // A small file system of our own, seen by this child alone.
            if (unshare(CLONE_NEWNS) == -1 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
                mount("tmpfs", directory().c_str(), "tmpfs", 0, "size=16k") == -1)
                return std::string("refused: ") + std::strerror(errno);
            if (chdir(directory().c_str()) == -1 ||
                (c.recordBefore && writeOutcome("1/2/27") != "ok"))
                return std::string("cannot prepare the small file system");
            {
                std::ofstream filler("filler", std::ios::binary);
                const std::string block(4096, 'x');
                while (filler.write(block.data(), std::streamsize(block.size())) &&
                       filler.flush()) {
                }
            }
            const std::string written = writeOutcome(newLine);
            const std::string result = written + " | " + readOutcome();
            fs::remove("filler");
            return result + " | " + std::to_string(entriesOf(".").size()) + " entry";
        });
        if (outcome.starts_with("refused: "))
            GTEST_SKIP() << "mounting a small file system was refused (" << outcome << ")";
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(RecordFileTest, AFileSizeLimitKeepsTheOldLine)
{
    putFile(recordFileName, oldRecord);
    const std::string outcome = inChild([] {
        // Below the new record's length: the first write comes back short, the next fails.
        const rlimit limit{4, 4};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) == -1)
            return std::string("cannot limit the file size: ") + std::strerror(errno);
        return writeOutcome(newLine);
    });
    EXPECT_EQ(outcome, "error 27: I/O error 27");
    EXPECT_EQ(fileBytes(recordFileName), oldRecord);
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
}

} // namespace
} // namespace tabbito::testing
