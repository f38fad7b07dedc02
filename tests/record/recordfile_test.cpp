#include "faultinjector.h"
#include "recordtesting.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

enum Operation { Read, Write };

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

ino_t inodeOf(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(recordFileName);
        if (c.linkTarget != nullptr)
            fs::create_symlink(c.linkTarget, recordFileName);
        else
            putFile(recordFileName, c.content);
        const int descriptors = openDescriptorCount();
        // Reading far past the bound ends in an error instead of running on through an endless
        // file: the reader takes 512 bytes at a time.
        const FaultInjector injector(
            {.call = Call::Read, .error = EOVERFLOW, .callsBefore = 16 * maxLineLength / 512});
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
    for (const bool hardLinked : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(hardLinked ? "second-name/" : "plain/") + c.name);
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            putFile(recordFileName, "12/31/2027\r\n12/31/2027\r\n");
            if (hardLinked)
                fs::create_hard_link(recordFileName, "other.ini");
            EXPECT_EQ(writeOutcome(c.text), "ok");
            EXPECT_EQ(fileBytes(recordFileName), c.bytes);
            EXPECT_EQ(entriesOf("."),
                      (hardLinked ? std::set<std::string>{recordFileName, "other.ini"}
                                  : std::set<std::string>{recordFileName}));
        }
    }
}

// What reaches the disk at each sync, in order. A line that grows needs a larger file: its
// room, the old line padded with CRs, is synced before the line goes in, so that a power cut
// never leaves the old size over the new bytes; the line in place is synced again. A line that
// does not grow is written and synced once, and a shorter one is cut only after its sync.
TEST_F(RecordFileTest, AGrowingLinesRoomIsSyncedBeforeTheLine)
{
    const struct
    {
        const char *name;
        std::optional<std::string> recordBefore;
        std::string_view text;
        std::vector<std::string> steps;
    } cases[] = {
        {"growing",
         "0\r\n",
         "12/31/27",
         {"pwrite", "fsync 0\r\n\r\r\r\r\r\r\r", "pwrite", "fsync 12/31/27\r\n"}},
        {"as-long", "1/2/27\r\n", "1/3/27", {"pwrite", "fsync 1/3/27\r\n"}},
        {"shrinking", "12/31/27\r\n", "0", {"pwrite", "fsync 0\r\n31/27\r\n", "ftruncate"}},
        {"made", std::nullopt, "0000000", {"pwrite", "fsync 0000000\r\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(recordFileName);
        if (c.recordBefore)
            putFile(recordFileName, *c.recordBefore);
        std::vector<std::string> steps;
        {
            const FaultInjector observed(
                {.call = Call::Fsync, .failures = 0}, [&](Call call, Target) {
                    if (call == Call::Pwrite)
                        steps.push_back("pwrite");
                    else if (call == Call::Fsync)
                        steps.push_back("fsync " + fileBytes(recordFileName));
                    else if (call == Call::Ftruncate)
                        steps.push_back("ftruncate");
                });
            EXPECT_EQ(writeOutcome(c.text), "ok");
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(fileBytes(recordFileName), std::string(c.text) + "\r\n");
    }
}

TEST_F(RecordFileTest, CreatesAMissingRecordOnlyOnce)
{
    EXPECT_FALSE(recordExists());
    EXPECT_TRUE(createRecord("0000000"));
    EXPECT_TRUE(recordExists());
    EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
    // A record made meanwhile by another copy is kept, for the caller to read.
    EXPECT_FALSE(createRecord("0"));
    EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
    fs::remove(recordFileName);
    EXPECT_EQ(writeOutcome("0000000"), "ok");
    EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
}

TEST_F(RecordFileTest, ReportsRealFailures)
{
    const auto lockedRecord = [](int operation) {
        putFile(recordFileName, oldRecord);
        const int fd = open(recordFileName, O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(fd, operation), 0);
        return fd;
    };
    const auto link = [](const char *target) {
        return [target] {
            fs::create_symlink(target, recordFileName);
            return -1;
        };
    };
    const auto directory = [] {
        fs::create_directory(recordFileName);
        return -1;
    };
    const auto pipe = [] {
        EXPECT_EQ(mkfifo(recordFileName, 0644), 0);
        return -1;
    };
    const struct
    {
        const char *name;
        std::function<int()> prepare; // returns a descriptor to hold during the step, or -1
        const char *exists;
        bool write;
        const char *outcome;
    } cases[] = {
        {"missing-read", [] { return -1; }, "missing", false, "error 2: File not found"},
        {"directory-read", directory, "missing", false, "error 5: File access denied"},
        {"directory-write", directory, "missing", true, "error 5: File access denied"},
        {"directory-create", directory, "missing", false, "error 5: File access denied"},
        {"dangling-link-write", link("made-by-write.ini"), "missing", true, "ok"},
        {"dangling-link-create", link("made-by-write.ini"), "missing", false, "created"},
        {"link-to-missing-folder-write", link("nowhere/made.ini"), "missing", true,
         "error 2: File not found"},
        // A name that cannot be looked up is an error at once, not a record to make.
        {"link-loop-read", link(recordFileName), "error 3: Invalid filename", false,
         "error 3: Invalid filename"},
        {"link-loop-write", link(recordFileName), "error 3: Invalid filename", true,
         "error 3: Invalid filename"},
        {"full-device-write", link("/dev/full"), "exists", true, "error 28: I/O error 28"},
        {"exclusive-lock-read", [&] { return lockedRecord(LOCK_EX); }, "exists", false,
         "error 11: I/O error 11"},
        {"shared-lock-read", [&] { return lockedRecord(LOCK_SH); }, "exists", false, "line 1/2/27"},
        {"shared-lock-write", [&] { return lockedRecord(LOCK_SH); }, "exists", true,
         "error 11: I/O error 11"},
        {"pipe-read", pipe, "exists", false, "line "},
        // Opened for reading and writing, a pipe takes the line whether or not another
        // process reads it, and is never read.
        {"pipe-write", pipe, "exists", true, "error 6: I/O error 6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        const int held = c.prepare();
        const int descriptors = openDescriptorCount();
        EXPECT_EQ(outcomeOf([] { return std::string(recordExists() ? "exists" : "missing"); }),
                  c.exists);
        const bool creating = std::string_view(c.name).ends_with("-create");
        EXPECT_EQ(c.write    ? writeOutcome(newLine)
                  : creating ? outcomeOf([] {
                        return std::string(createRecord(newLine) ? "created" : "kept");
                    })
                             : readOutcome(),
                  c.outcome);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        if (held != -1) {
            EXPECT_EQ(fileBytes(recordFileName), oldRecord);
            close(held);
        }
        if (std::string_view(c.name).starts_with("dangling-link")) {
            EXPECT_EQ(fileBytes("made-by-write.ini"), newRecord);
        }
        for (const auto &name : entriesOf("."))
            EXPECT_FALSE(name.starts_with(".Tabbito.ini.")) << name;
    }
}

// The faults that the fault matrix's grid of steps and errors cannot express: the lock, the
// status, a record that may not be read, short writes and syncs that fail. Each on a plain
// record, or one with a second name, which the write keeps.
TEST_F(RecordFileTest, InjectedFailuresKeepALineAndLeaveNothingOpen)
{
    enum Path { Plain, SecondName };
    const struct
    {
        const char *name;
        Fault fault;
        Path path;
        Operation operation;
        const char *outcome;
        const std::string &recordAfter;
    } cases[] = {
        // Another copy's write takes milliseconds: its lock is waited for, about a second at
        // most.
        {"lock-held-briefly",
         {.call = Call::Flock, .error = EWOULDBLOCK},
         Plain,
         Write,
         "ok",
         newRecord},
        {"lock-held-on",
         {.call = Call::Flock, .error = EWOULDBLOCK, .failures = -1},
         Plain,
         Write,
         "error 11: I/O error 11",
         oldRecord},
        {"lock-interrupted", {.call = Call::Flock, .error = EINTR}, Plain, Write, "ok", newRecord},
        // A network home without its lock service, a file system without locks: the plain
        // write works there, and so does this one.
        {"no-lock-service", {.call = Call::Flock, .error = ENOLCK}, Plain, Write, "ok", newRecord},
        {"locks-unsupported",
         {.call = Call::Flock, .error = EOPNOTSUPP},
         SecondName,
         Write,
         "ok",
         newRecord},
        {"locks-not-implemented",
         {.call = Call::Flock, .error = ENOSYS},
         Plain,
         Write,
         "ok",
         newRecord},
        {"read-lock-interrupted",
         {.call = Call::Flock, .error = EINTR},
         Plain,
         Read,
         "line 1/2/27",
         oldRecord},
        {"read-no-lock-service",
         {.call = Call::Flock, .error = ENOLCK},
         Plain,
         Read,
         "line 1/2/27",
         oldRecord},
        {"status-io",
         {.call = Call::Fstat, .error = EIO},
         Plain,
         Write,
         "error 5: I/O error 5",
         oldRecord},
        // A record that may be written but not read is still written, without its old bytes
        // at hand.
        {"old-bytes-not-readable",
         {.call = Call::Openat, .target = Target::Record, .error = EACCES},
         SecondName,
         Write,
         "ok",
         newRecord},
        // A sync that fails puts the old line back, so that the record agrees with the error
        // shown and with the window, which shows the new line only after a success.
        {"sync-fails",
         {.call = Call::Fsync, .error = EIO},
         SecondName,
         Write,
         "error 5: I/O error 5",
         oldRecord},
        {"sync-fails-quota",
         {.call = Call::Fsync, .error = EDQUOT},
         Plain,
         Write,
         "error 122: I/O error 122",
         oldRecord},
        {"short-writes",
         {.call = Call::Pwrite, .failures = 0, .limit = 3},
         SecondName,
         Write,
         "ok",
         newRecord},
        // Reads of one byte at a time give the reader all the line.
        {"short-reads-read",
         {.call = Call::Read, .failures = 0, .limit = 1},
         Plain,
         Read,
         "line 1/2/27",
         oldRecord},
        // The room for the new line is taken in two pieces, then the disk is full.
        {"short-extension-then-disk-full",
         {.call = Call::Pwrite, .error = ENOSPC, .callsBefore = 1, .limit = 1},
         Plain,
         Write,
         "error 28: I/O error 28",
         oldRecord},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        putFile(recordFileName, oldRecord);
        if (c.path == SecondName)
            fs::create_hard_link(recordFileName, "other.ini");
        const ino_t inode = inodeOf(recordFileName);
        const int descriptors = openDescriptorCount();
        {
            const FaultInjector injector(c.fault);
            EXPECT_EQ(c.operation == Write ? writeOutcome(newLine) : readOutcome(), c.outcome);
            EXPECT_GT(c.fault.failures == 0 ? injector.aimedAt() : injector.struck(), 0)
                << "the fault was never reached";
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(fileBytes(recordFileName), c.recordAfter);
        EXPECT_EQ(inodeOf(recordFileName), inode) << "not written in place";
        EXPECT_EQ(entriesOf("."),
                  (c.path == SecondName ? std::set<std::string>{recordFileName, "other.ini"}
                                        : std::set<std::string>{recordFileName}));
    }
}

TEST_F(RecordFileTest, KeepsALinkedRecordALinkWithItsModeAndOwner)
{
    fs::create_directory("store");
    putFile("store/real.ini", oldRecord);
    ASSERT_EQ(chmod("store/real.ini", 0640), 0);
    ASSERT_EQ(chown("store/real.ini", firstUser, firstUsersGroup), 0);
    fs::create_symlink("store/real.ini", recordFileName);
    putFile("plain.ini", "");

    EXPECT_EQ(writeOutcome(newLine), "ok");

    EXPECT_TRUE(fs::is_symlink(recordFileName));
    EXPECT_EQ(fs::read_symlink(recordFileName), "store/real.ini");
    EXPECT_EQ(fileBytes("store/real.ini"), newRecord);
    struct stat status;
    ASSERT_EQ(stat("store/real.ini", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, firstUser);
    EXPECT_EQ(status.st_gid, firstUsersGroup);
    EXPECT_EQ(entriesOf("store"), std::set<std::string>{"real.ini"});
    EXPECT_EQ(entriesOf("."), (std::set<std::string>{recordFileName, "plain.ini", "store"}));
}

// A plain record is written in place: it keeps its file and its mode.
TEST_F(RecordFileTest, KeepsAPlainRecordsFileAndMode)
{
    for (const mode_t mode : {mode_t{0604}, mode_t{0660}}) {
        SCOPED_TRACE(mode);
        putFile(recordFileName, oldRecord);
        ASSERT_EQ(chmod(recordFileName, mode), 0);
        const ino_t inode = inodeOf(recordFileName);
        EXPECT_EQ(writeOutcome(newLine), "ok");
        struct stat status;
        ASSERT_EQ(lstat(recordFileName, &status), 0);
        EXPECT_EQ(status.st_ino, inode) << "not written in place";
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(fileBytes(recordFileName), newRecord);
        fs::remove(recordFileName);
    }
}

// A disk or partition named like the record is refused before a byte is written.
TEST_F(RecordFileTest, RefusesABlockDevice)
{
    putFile("disk.img", std::string(4096, 'd'));
    FILE *attach = popen("losetup --find --show disk.img 2>&1", "r");
    ASSERT_NE(attach, nullptr);
    char device[256] = {};
    const bool read = fgets(device, sizeof device, attach) != nullptr;
    pclose(attach);
    std::string name = read ? device : "";
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    ASSERT_TRUE(name.starts_with("/dev/loop")) << "cannot set up a loop device: " << name;
    fs::create_symlink(name, recordFileName);

    const std::string outcome = writeOutcome(newLine);
    const std::string bytes = fileBytes(name);
    EXPECT_EQ(std::system(("losetup --detach " + name).c_str()), 0);
    EXPECT_EQ(outcome, "error 5: File access denied");
    EXPECT_EQ(bytes.substr(0, 16), std::string(16, 'd'));
    EXPECT_EQ(fileBytes("disk.img"), std::string(4096, 'd'));
}

// A working folder deeper than the longest path the system takes whole, with the record a
// link: every step works relative to the folders, so no path grows that long.
TEST_F(RecordFileTest, WritesALinkedRecordInAVeryDeepFolder)
{
    const std::string outcome = inChild([] {
        const std::string component(200, 'f');
        for (int depth = 0; depth < 25; ++depth) {
            if (mkdir(component.c_str(), 0755) == -1 || chdir(component.c_str()) == -1)
                return std::string("cannot make the deep folder: ") + std::strerror(errno);
        }
        char path[PATH_MAX];
        if (getcwd(path, sizeof path) != nullptr)
            return std::string("the folder is not deep enough");
        if (mkdir("store", 0755) == -1 || symlink("store/real.ini", recordFileName) == -1)
            return std::string("cannot make the link");
        std::string result = writeOutcome(newLine);
        result += " | " + readOutcome();
        result += " | " + fileBytes("store/real.ini");
        result += " | " + writeOutcome("0");
        result += " | " + fileBytes("store/real.ini");
        return result;
    });
    EXPECT_EQ(outcome, "ok | line 12/31/27 | 12/31/27\r\n | ok | 0\r\n");
    EXPECT_EQ(std::system("rm -rf -- fff*"), 0);
}

// Two copies find the record missing at the same moment and both make it: each made record
// is whole, a copy that reports success leaves a record, and only one copy makes it while the
// other reads it.
TEST_F(RecordFileTest, TwoCopiesMakingTheMissingRecordAtOnce)
{
    constexpr int rounds = 150;
    int bothMade = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(recordFileName);
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        const auto copy = [&](const char *line, bool creating) {
            return [&, line, creating] {
                close(gate[1]);
                char go;
                while (read(gate[0], &go, 1) == -1 && errno == EINTR) {
                }
                if (creating)
                    return outcomeOf(
                        [&] { return std::string(createRecord(line) ? "made" : "kept"); });
                return writeOutcome(line);
            };
        };
        // Odd rounds: two starts making the placeholder; even: a start and a TAKEN.
        ChildStep first(copy("0000000", true));
        ChildStep second(copy("12/31/27", round % 2 == 1));
        close(gate[0]);
        close(gate[1]); // both go
        const std::string outcomes[] = {first.finish(), second.finish()};
        ASSERT_TRUE(fs::exists(recordFileName)) << outcomes[0] << " / " << outcomes[1];
        const std::string record = fileBytes(recordFileName);
        EXPECT_TRUE(record == "0000000\r\n" || record == "12/31/27\r\n") << record;
        for (const auto &outcome : outcomes) {
            EXPECT_TRUE(outcome == "made" || outcome == "kept" || outcome == "ok" ||
                        outcome == "error 11: I/O error 11")
                << outcome;
        }
        if (round % 2 == 1) {
            EXPECT_NE(outcomes[0] == "made", outcomes[1] == "made") << "one copy makes it";
        }
        if (outcomes[0] == "made" && outcomes[1] == "made")
            ++bothMade;
        EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    }
    EXPECT_EQ(bothMade, 0);
}

// Another process holding the record's lock: for the moments of a write it is waited for, but
// one held past about a second is reported, and the record keeps its line. A record that the
// other process replaced meanwhile is written in its new file, not in the old one it left.
TEST_F(RecordFileTest, ALockHeldBrieflyIsWaitedForAndOneHeldOnIsReported)
{
    using namespace std::chrono;
    const std::string replacedRecord = "0\r\n";
    const struct
    {
        const char *name;
        int heldMs;
        Operation operation;
        const char *outcome;
        const std::string &recordAfter;
        milliseconds waitedAtLeast;
        bool replaces = false; // the other process puts a new file in the record's place
    } cases[] = {
        {"write-waits", 200, Write, "ok", newRecord, 150ms},
        {"read-waits", 200, Read, "line 1/2/27", oldRecord, 150ms},
        {"write-waits-for-a-replacement", 200, Write, "ok", newRecord, 150ms, true},
        {"read-waits-for-a-replacement", 200, Read, "line 0", replacedRecord, 150ms, true},
        {"write-gives-up", 1600, Write, "error 11: I/O error 11", oldRecord, 900ms},
        {"read-gives-up", 1600, Read, "error 11: I/O error 11", oldRecord, 900ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, oldRecord);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ChildStep holder([&] {
            close(ready[0]);
            const int fd = open(recordFileName, O_RDONLY | O_CLOEXEC);
            if (fd == -1 || flock(fd, LOCK_EX) == -1)
                return std::string("cannot lock: ") + std::strerror(errno);
            const bool told = write(ready[1], "!", 1) == 1;
            close(ready[1]);
            usleep(useconds_t(c.heldMs) * 1000);
            if (c.replaces) {
                putFile("replacement.ini", replacedRecord);
                if (rename("replacement.ini", recordFileName) == -1)
                    return std::string("cannot replace: ") + std::strerror(errno);
            }
            return std::string(told ? "held" : "cannot tell");
        });
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << holder.finish();
        close(ready[0]);
        const auto start = steady_clock::now();
        EXPECT_EQ(c.operation == Write ? writeOutcome(newLine) : readOutcome(), c.outcome);
        EXPECT_GE(steady_clock::now() - start, c.waitedAtLeast);
        EXPECT_EQ(holder.finish(), "held");
        EXPECT_EQ(fileBytes(recordFileName), c.recordAfter);
    }
}

// Another program puts a file of its own in the record's place (an editor's save, a file sync
// tool), or removes it, between a command's open and its lock, when the lock comes at once: the
// command works on the file that has the name after the lock, and no line goes into a file
// that no name leads to. Replaced at every lock, the name is given up on after about a second.
// While a first start makes the record, a file or a link put at the name after the look is left
// alone for the start to read, and so is a file renamed onto the name before a failed make
// removes its own.
TEST_F(RecordFileTest, AnotherProgramsFileAtTheNameIsUsedOrLeftAlone)
{
    const std::string replacedRecord = "0\r\n";
    const auto made = [] {
        return outcomeOf([] { return std::string(createRecord("0000000") ? "made" : "kept"); });
    };
    const auto write = [] { return writeOutcome(newLine); };
    enum Placed { Replacement, Removal, EmptyFile, DanglingLink };
    const Fault failedWrite{.call = Call::Pwrite, .error = EIO};
    const struct
    {
        const char *name;
        bool recordBefore;
        std::function<std::string()> operation;
        Call at;       // the other program acts before this call
        int placings;  // at this many of them, from the first; -1: at every one
        Placed placed; // what it puts at the name
        const char *outcome;
        std::optional<std::string> recordAfter;
        std::optional<Fault> fault = std::nullopt;
    } cases[] = {
        {"write", true, write, Call::Flock, 1, Replacement, "ok", newRecord},
        {"write-twice", true, write, Call::Flock, 2, Replacement, "ok", newRecord},
        {"read", true, readOutcome, Call::Flock, 1, Replacement, "line 0", replacedRecord},
        {"write-removed", true, write, Call::Flock, 1, Removal, "ok", newRecord},
        {"make", false, made, Call::Flock, 1, Replacement, "kept", replacedRecord},
        {"write-replaced-on", true, write, Call::Flock, -1, Replacement, "error 11: I/O error 11",
         replacedRecord},
        // The make is exclusive: it neither fills the other file nor removes it after a failure,
        // nor goes through a link that it did not see.
        {"make-after-a-file-came", false, made, Call::Openat, 1, EmptyFile, "kept", "",
         failedWrite},
        {"make-after-a-link-came", false, made, Call::Openat, 1, DanglingLink, "kept",
         std::nullopt},
        {"failed-make-after-a-rename", false, made, Call::Pwrite, 1, Replacement,
         "error 5: I/O error 5", replacedRecord, failedWrite},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        if (c.recordBefore)
            putFile(recordFileName, oldRecord);
        int placings = 0;
        std::string outcome;
        {
            const FaultInjector placing(c.fault.value_or(Fault{.call = Call::Flock, .failures = 0}),
                                        [&](Call call, Target) {
                                            if (call != c.at ||
                                                (c.placings != -1 && placings >= c.placings))
                                                return;
                                            ++placings;
                                            if (c.placed == Removal)
                                                fs::remove(recordFileName);
                                            else if (c.placed == EmptyFile)
                                                putFile(recordFileName, "");
                                            else if (c.placed == DanglingLink)
                                                fs::create_symlink("elsewhere.ini", recordFileName);
                                            else {
                                                putFile("replacement.ini", replacedRecord);
                                                fs::rename("replacement.ini", recordFileName);
                                            }
                                        });
            const auto start = std::chrono::steady_clock::now();
            outcome = c.operation();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_GE(placings, c.placings);
        EXPECT_EQ(fs::exists(recordFileName) ? std::optional(fileBytes(recordFileName))
                                             : std::nullopt,
                  c.recordAfter);
        EXPECT_EQ(fs::is_symlink(recordFileName), c.placed == DanglingLink);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
    }
}

TEST_F(RecordFileTest, AFileSizeLimitKeepsTheOldLine)
{
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "second-name" : "plain");
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        putFile(recordFileName, oldRecord);
        if (hardLinked)
            fs::create_hard_link(recordFileName, "other.ini");
        const std::string outcome = inChild([] {
            // Below the new record's length: the first write comes back short, the next fails.
            const rlimit limit{4, 4};
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) == -1)
                return std::string("cannot limit the file size: ") + std::strerror(errno);
            return writeOutcome(newLine);
        });
        EXPECT_EQ(outcome, "error 27: I/O error 27");
        EXPECT_EQ(fileBytes(recordFileName), oldRecord);
        EXPECT_EQ(entriesOf("."), (hardLinked ? std::set<std::string>{recordFileName, "other.ini"}
                                              : std::set<std::string>{recordFileName}));
    }
}

// At a descriptor limit that leaves room for the record's own descriptor alone, a write that
// fails part way still puts the old bytes back, as they were read through that one descriptor.
TEST_F(RecordFileTest, ALowDescriptorLimitKeepsTheUndo)
{
    putFile("Tabbito.ini", "12/15/26\r\n");
    const ino_t inode = inodeOf(recordFileName);
    const std::string outcome = inChild([] {
        // The next descriptor is the lowest free one: the limit leaves that one alone.
        const int free = dup(0);
        close(free);
        rlimit before{};
        if (free == -1 || getrlimit(RLIMIT_NOFILE, &before) == -1)
            return std::string("cannot read the limit: ") + std::strerror(errno);
        const rlimit limit{rlim_t(free) + 1, before.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &limit) == -1)
            return std::string("cannot limit the descriptors: ") + std::strerror(errno);
        // One short write, then an error. Once the old bytes are back, the limit goes: a
        // sanitizer's runtime needs descriptors of its own to look at the error thrown.
        const FaultInjector injector(
            {.call = Call::Pwrite, .error = EIO, .callsBefore = 1, .limit = 1},
            [&before](Call call, Target) {
                if (call == Call::Ftruncate)
                    setrlimit(RLIMIT_NOFILE, &before);
            });
        return writeOutcome("02/16/26");
    });
    EXPECT_EQ(outcome, "error 5: I/O error 5");
    EXPECT_EQ(fileBytes(recordFileName), "12/15/26\r\n");
    EXPECT_EQ(inodeOf(recordFileName), inode);
    EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
}

// How a write went, and how long it took, in tenths of a second.
std::string timedWrite()
{
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = writeOutcome(newLine);
    const auto took = std::chrono::steady_clock::now() - start;
    return outcome + " in " + std::to_string(took / std::chrono::milliseconds(100)) + "/10 s";
}

// Whether a timed write's report is the outcome, in tenths of a second between the two given.
bool tookBetween(const std::string &report, const std::string &outcome, int fewest, int most)
{
    for (int tenths = fewest; tenths <= most; ++tenths) {
        if (report == outcome + " in " + std::to_string(tenths) + "/10 s")
            return true;
    }
    return false;
}

// Whether the waiting process has a timer of its own for the lock: it may have none, under a
// limit of no pending signals (as when the user's queue of them is used up) or a seccomp
// filter that refuses the call. An empty string when so, else what failed.
enum class Timer { Own, NoPendingSignals, Refused };

std::string withTimer(Timer timer)
{
    if (timer == Timer::Own)
        return "";
    const rlimit none{0, 0};
    if (timer == Timer::NoPendingSignals && setrlimit(RLIMIT_SIGPENDING, &none) == -1)
        return std::string("cannot limit the pending signals: ") + std::strerror(errno);
    if (timer == Timer::Refused) {
        const std::string refused = denySystemCall(SYS_timer_create, EAGAIN);
        if (!refused.empty())
            return refused;
    }
    timer_t probe;
    if (timer_create(CLOCK_MONOTONIC, nullptr, &probe) == 0)
        return "a timer is made all the same";
    return "";
}

// The wait for another copy's lock sits in the kernel until a timer of the waiting thread's
// own rings it out. Other signals, whose handlers let calls fail with EINTR, only interrupt it,
// and it goes on: the lock that comes free is taken, and one held on is reported after about a
// second, neither sooner nor never. Where no timer can be had, the lock is tried again and
// again until the same deadline.
TEST_F(RecordFileTest, AWaitForTheLockOutlastsOtherSignals)
{
    const struct
    {
        const char *name;
        Timer timer;
        int heldMs;
        const char *outcome;
        int fewestTenths, mostTenths; // of a second, that the write takes
    } cases[] = {
        // Once the lock is had, a sync on a busy disk may take a while.
        {"held-briefly", Timer::Own, 800, "ok", 6, 30},
        {"held-on", Timer::Own, 1500, "error 11: I/O error 11", 10, 11},
        {"held-briefly/no-pending-signals", Timer::NoPendingSignals, 800, "ok", 6, 30},
        {"held-on/no-pending-signals", Timer::NoPendingSignals, 1500, "error 11: I/O error 11", 10,
         11},
        {"held-briefly/timer-refused", Timer::Refused, 800, "ok", 6, 30},
        {"held-on/timer-refused", Timer::Refused, 1500, "error 11: I/O error 11", 10, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, oldRecord);
        LockHolder holder(LOCK_EX, c.heldMs);
        ASSERT_TRUE(holder.holding()) << holder.finish();
        const std::string outcome = inChild([&c] {
            const std::string refused = withTimer(c.timer);
            if (!refused.empty())
                return refused;
            struct sigaction action = {};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            if (sigaction(SIGUSR1, &action, nullptr) == -1)
                return std::string("cannot handle the signal");
            // A signal every 2 ms at the waiting thread.
            std::atomic<bool> done = false;
            const pthread_t waiter = pthread_self();
            std::thread pest([&] {
                while (!done) {
                    pthread_kill(waiter, SIGUSR1);
                    usleep(2000);
                }
            });
            const std::string result = timedWrite();
            done = true;
            pest.join();
            return result;
        });
        EXPECT_TRUE(tookBetween(outcome, c.outcome, c.fewestTenths, c.mostTenths)) << outcome;
        EXPECT_EQ(holder.finish(), "held");
        EXPECT_EQ(fileBytes(recordFileName),
                  c.outcome == std::string("ok") ? newRecord : oldRecord);
    }
}

// The timer rings the thread that waits, and no other: a thread of the program that sits in a
// call meanwhile (as the GUI's helpers may) is never interrupted by it.
TEST_F(RecordFileTest, TheLockTimerRingsTheWaitingThreadAlone)
{
    putFile(recordFileName, oldRecord);
    LockHolder holder(LOCK_EX, 1600);
    ASSERT_TRUE(holder.holding()) << holder.finish();
    const std::string outcome = inChild([] {
        int done[2];
        if (pipe(done) == -1)
            return std::string("no pipe");
        std::string result;
        std::thread waiter([&] {
            result = timedWrite();
            if (write(done[1], "!", 1) != 1)
                result += " | cannot tell";
        });
        // This thread waits in a read that an interruption would end with EINTR.
        char byte;
        const ssize_t count = read(done[0], &byte, 1);
        const std::string here = count == 1 ? "" : std::string(" | ") + std::strerror(errno);
        waiter.join();
        return result + here;
    });
    EXPECT_TRUE(tookBetween(outcome, "error 11: I/O error 11", 10, 11)) << outcome;
    EXPECT_EQ(holder.finish(), "held");
}

namespace lateWait {
// A blocking wait for the lock that begins only after the deadline: the alarm rang on the way.
inline int flock(int fd, int operation)
{
    using namespace std::chrono_literals;
    if ((operation & LOCK_NB) == 0)
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1200ms);
    return ::flock(fd, operation);
}
} // namespace lateWait

// An alarm that rings before the blocking wait begins, as when a record replaced meanwhile is
// opened again just after the deadline, still ends the wait: it rings again every few
// milliseconds.
TEST_F(RecordFileTest, AnAlarmThatRangBeforeTheWaitStillEndsIt)
{
    putFile(recordFileName, oldRecord);
    LockHolder holder(LOCK_EX, 2000);
    ASSERT_TRUE(holder.holding()) << holder.finish();
    posixCalls().flock = lateWait::flock;
    const std::string outcome = timedWrite();
    resetPosixCalls();
    EXPECT_TRUE(tookBetween(outcome, "error 11: I/O error 11", 12, 13)) << outcome;
    EXPECT_EQ(holder.finish(), "held");
    EXPECT_EQ(fileBytes(recordFileName), oldRecord);
}

// Another program replaces the record four times in its first 0.6 s, each time with a file that
// it locks before the rename, and holds the last one for 1.2 s: the waiting command opens each
// new record in turn, and gives up about a second after it began, not a second after its last
// open; with a timer of its own or without one. Each record keeps a second name: the waiting
// command's close of a file that no name leads to any more would remove the file, which on a
// busy disk can take longer than the wait itself.
TEST_F(RecordFileTest, OneSecondOfPatienceInAllHoweverOftenTheRecordIsReplaced)
{
    for (const Timer timer : {Timer::Own, Timer::NoPendingSignals}) {
        SCOPED_TRACE(timer == Timer::Own ? "own timer" : "no pending signals");
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        putFile(recordFileName, oldRecord);
        fs::create_hard_link(recordFileName, "kept-0.ini");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ChildStep replacer([&] {
            close(ready[0]);
            int held = open(recordFileName, O_RDONLY | O_CLOEXEC);
            if (held == -1 || flock(held, LOCK_EX) == -1)
                return std::string("cannot lock: ") + std::strerror(errno);
            const bool told = write(ready[1], "!", 1) == 1;
            close(ready[1]);
            for (int replacement = 0; replacement < 4; ++replacement) {
                usleep(150'000);
                putFile("replacement.ini", oldRecord);
                const std::string kept = "kept-" + std::to_string(replacement + 1) + ".ini";
                const int next = open("replacement.ini", O_RDONLY | O_CLOEXEC);
                if (next == -1 || link("replacement.ini", kept.c_str()) == -1 ||
                    flock(next, LOCK_EX) == -1 || rename("replacement.ini", recordFileName) == -1)
                    return std::string("cannot replace: ") + std::strerror(errno);
                close(std::exchange(held, next));
            }
            usleep(1'200'000);
            return std::string(told ? "replaced" : "cannot tell");
        });
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << replacer.finish();
        close(ready[0]);
        const std::string outcome = inChild([timer] {
            const std::string refused = withTimer(timer);
            return refused.empty() ? timedWrite() : refused;
        });
        EXPECT_TRUE(tookBetween(outcome, "error 11: I/O error 11", 10, 11)) << outcome;
        EXPECT_EQ(replacer.finish(), "replaced");
        EXPECT_EQ(fileBytes(recordFileName), oldRecord);
    }
}

} // namespace
} // namespace tabbito::testing
