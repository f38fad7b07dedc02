#include "recordtesting.h"

#include <fcntl.h>
#include <iostream>
#include <optional>
#include <set>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

const std::string oldLine = "1/2/27";
const std::string newLine = "12/31/27";

// Each file step of the record operations. The writer never truncates: the new line goes to a
// new file that replaces the record whole, so there is no truncate step to fail.
enum class Step {
    RecordOpen,
    TemporaryOpen,
    Write,
    Sync,
    TemporaryClose,
    Rename,
    DirectoryOpen,
    DirectorySync,
    DirectoryClose,
    RecordClose,
    Read,
    None, // a call that no step of the table aims at
};

// The one failure injected: the first call of the step fails with the error, once.
struct
{
    Step step;
    int error;
    int strikes;
    int recordFd;
    int temporaryFd;
    int directoryFd;
} fault;

PosixCalls systemCalls;

bool strikes(Step step)
{
    if (step != fault.step || fault.strikes != 0)
        return false;
    ++fault.strikes;
    errno = fault.error;
    return true;
}

Step stepOfDescriptor(int fd, Step record, Step temporary, Step directory)
{
    if (fd == fault.temporaryFd)
        return temporary;
    if (fd == fault.directoryFd)
        return directory;
    return fd == fault.recordFd ? record : Step::None;
}

int faultyOpen(const char *path, int flags, mode_t mode)
{
    const bool directory = (flags & O_DIRECTORY) != 0;
    // Opening a missing record without creating it is meant to fail; the step is its creation.
    struct stat status;
    const bool meantToFail =
        !directory && (flags & O_CREAT) == 0 && systemCalls.lstat(path, &status) == -1;
    if (!meantToFail && strikes(directory ? Step::DirectoryOpen : Step::RecordOpen))
        return -1;
    const int fd = systemCalls.open(path, flags, mode);
    (directory ? fault.directoryFd : fault.recordFd) = fd;
    return fd;
}
int faultyMkostemp(char *pathTemplate, int flags)
{
    if (strikes(Step::TemporaryOpen))
        return -1;
    return fault.temporaryFd = systemCalls.mkostemp(pathTemplate, flags);
}
ssize_t faultyWrite(int fd, const void *buffer, size_t count)
{
    return strikes(Step::Write) ? -1 : systemCalls.write(fd, buffer, count);
}
ssize_t faultyRead(int fd, void *buffer, size_t count)
{
    return strikes(Step::Read) ? -1 : systemCalls.read(fd, buffer, count);
}
int faultyFsync(int fd)
{
    const Step step = stepOfDescriptor(fd, Step::None, Step::Sync, Step::DirectorySync);
    return strikes(step) ? -1 : systemCalls.fsync(fd);
}
int faultyRename(const char *from, const char *to)
{
    return strikes(Step::Rename) ? -1 : systemCalls.rename(from, to);
}
// Linux releases the descriptor even when close fails, EINTR included.
int faultyClose(int fd)
{
    const Step step =
        stepOfDescriptor(fd, Step::RecordClose, Step::TemporaryClose, Step::DirectoryClose);
    // The number is free again, and the next open may well get it.
    for (int *known : {&fault.recordFd, &fault.temporaryFd, &fault.directoryFd}) {
        if (*known == fd)
            *known = -1;
    }
    const int result = systemCalls.close(fd);
    return strikes(step) ? -1 : result;
}

void installFaults()
{
    systemCalls = posixCalls();
    posixCalls().open = faultyOpen;
    posixCalls().mkostemp = faultyMkostemp;
    posixCalls().write = faultyWrite;
    posixCalls().read = faultyRead;
    posixCalls().fsync = faultyFsync;
    posixCalls().rename = faultyRename;
    posixCalls().close = faultyClose;
}

std::optional<std::string> recordContent()
{
    if (!fs::exists(fs::symlink_status(recordFileName)))
        return std::nullopt;
    return fileBytes(recordFileName);
}

using FaultMatrixTest = RecordDirTest;

// Every file step of reading and writing fails in turn with each error: the error reaches the
// user with its message (an interrupted call runs again instead), no descriptor stays open, no
// temporary file stays behind, and the record reads as its old line, or as the new one once it
// was replaced. A record that did not exist is not left behind empty.
TEST_F(FaultMatrixTest, EveryStepFailsWithEveryErrorCleanly)
{
    const struct
    {
        const char *name;
        int error;
        const char *shown; // nullptr: retried, so the operation succeeds
    } errors[] = {
        {"ENOSPC", ENOSPC, "error 28: I/O error 28"},
        {"EIO", EIO, "error 5: I/O error 5"},
        {"EACCES", EACCES, "error 5: File access denied"},
        {"EMFILE", EMFILE, "error 4: Too many open files"},
        {"EINTR", EINTR, nullptr},
    };
    const struct
    {
        const char *name;
        Step step;
        bool writing;
        bool afterReplacing; // the new line is already in place when the step runs
    } steps[] = {
        {"record-open", Step::RecordOpen, true, false},
        {"temporary-open", Step::TemporaryOpen, true, false},
        {"write", Step::Write, true, false},
        {"sync", Step::Sync, true, false},
        {"temporary-close", Step::TemporaryClose, true, false},
        {"rename", Step::Rename, true, false},
        {"directory-open", Step::DirectoryOpen, true, true},
        {"directory-sync", Step::DirectorySync, true, true},
        {"directory-close", Step::DirectoryClose, true, true},
        {"record-close", Step::RecordClose, true, true},
        {"read-open", Step::RecordOpen, false, false},
        {"read", Step::Read, false, false},
        {"read-close", Step::RecordClose, false, false},
    };
    const std::string oldRecord = oldLine + "\r\n";
    const std::string newRecord = newLine + "\r\n";
    int injected = 0;
    for (const bool recordBefore : {true, false}) {
        for (const auto &step : steps) {
            if (!step.writing && !recordBefore)
                continue;
            for (const auto &error : errors) {
                SCOPED_TRACE(std::string(recordBefore ? "record-present/" : "record-missing/") +
                             step.name + "/" + error.name);
                fs::remove(recordFileName);
                if (recordBefore)
                    putFile(recordFileName, oldRecord);
                const int descriptors = openDescriptorCount();
                fault = {step.step, error.error, 0, -1, -1, -1};
                installFaults();
                const std::string outcome = step.writing ? writeOutcome(newLine) : readOutcome();
                resetPosixCalls();
                ++injected;

                EXPECT_EQ(fault.strikes, 1) << "the step was never reached";
                const std::string succeeded = step.writing ? "ok" : "line " + oldLine;
                EXPECT_EQ(outcome, error.shown ? error.shown : succeeded);
                EXPECT_EQ(openDescriptorCount(), descriptors);

                const bool replaced = step.writing && (!error.shown || step.afterReplacing);
                std::optional<std::string> expected;
                if (replaced)
                    expected = newRecord;
                else if (recordBefore)
                    expected = oldRecord;
                EXPECT_EQ(recordContent(), expected);
                EXPECT_EQ(readOutcome(), expected
                                             ? "line " + expected->substr(0, expected->size() - 2)
                                             : "error 2: File not found");
                std::set<std::string> entries;
                for (const auto &entry : fs::directory_iterator("."))
                    entries.insert(entry.path().filename().string());
                EXPECT_EQ(entries, expected ? std::set<std::string>{recordFileName}
                                            : std::set<std::string>{});
            }
        }
    }
    std::cout << "[ faults   ] " << injected << " failures injected\n";
}

} // namespace
} // namespace tabbito::testing
