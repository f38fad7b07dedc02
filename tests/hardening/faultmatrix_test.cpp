#include "faultinjector.h"
#include "recordtesting.h"

#include <iostream>
#include <optional>
#include <set>
#include <vector>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

const std::string oldLine = "1/2/27";

// The ways the record is used: written in place, made when missing, and read.
enum class Path { Written, Created, Read };

// What a failing step leaves, when the error is not EINTR (an interrupted call runs again).
enum class Effect {
    Shown,     // the error reaches the user; the record is as before
    FallsBack, // EACCES: the record is opened for writing alone, and written all the same
    Ignored,   // best effort, or past the point where the new line is in place: it is
};

using FaultMatrixTest = RecordDirTest;

ino_t inodeOf(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 ? status.st_ino : 0;
}

// Every file step of each way fails in turn with each error: the error reaches the user with
// its message, or the record is written all the same; no descriptor stays open, no file stays
// behind, and the record reads as its old line after a failure and as the new one after a
// success, so that the window, which shows the new line only after a success, agrees with it.
// A record that did not exist is not left behind, empty or not.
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
        Path path;
        Fault fault; // its error is each of the above in turn
        Effect effect;
        const char *text = "12/31/27"; // the line written
    } steps[] = {
        {"record-open", Path::Written, {Call::Openat}, Effect::FallsBack},
        {"lock", Path::Written, {Call::Flock}, Effect::Shown},
        {"status", Path::Written, {Call::Fstat}, Effect::Shown},
        // Once locked, the name must still lead to the file.
        {"name-status", Path::Written, {Call::Stat}, Effect::Shown},
        // The old bytes are read through the descriptor that writes.
        {"read", Path::Written, {Call::Pread}, Effect::Shown},
        {"extend", Path::Written, {Call::Pwrite}, Effect::Shown},
        {"write", Path::Written, {.call = Call::Pwrite, .callsBefore = 1}, Effect::Shown},
        // The old line is put back: the record agrees with the error shown.
        {"sync", Path::Written, {Call::Fsync}, Effect::Shown},
        {"cut", Path::Written, {Call::Ftruncate}, Effect::Ignored, "0"},
        {"record-close", Path::Written, {Call::Close}, Effect::Ignored},

        {"record-open", Path::Created, {Call::Openat}, Effect::FallsBack},
        {"entry-status", Path::Created, {Call::Fstatat}, Effect::Shown},
        // The first open of the record finds it missing; the second makes it.
        {"make", Path::Created, {.call = Call::Openat, .callsBefore = 1}, Effect::Shown},
        {"lock", Path::Created, {Call::Flock}, Effect::Shown},
        {"status", Path::Created, {Call::Fstat}, Effect::Shown},
        {"name-status", Path::Created, {Call::Stat}, Effect::Shown},
        {"write", Path::Created, {Call::Pwrite}, Effect::Shown},
        {"sync", Path::Created, {Call::Fsync}, Effect::Shown},
        {"record-close", Path::Created, {Call::Close}, Effect::Ignored},

        {"open", Path::Read, {Call::Openat}, Effect::Shown},
        {"lock", Path::Read, {Call::Flock}, Effect::Shown},
        {"status", Path::Read, {Call::Fstat}, Effect::Shown},
        {"name-status", Path::Read, {Call::Stat}, Effect::Shown},
        {"read", Path::Read, {Call::Read}, Effect::Shown},
        {"close", Path::Read, {Call::Close}, Effect::Shown},
    };
    const char *pathNames[] = {"written", "created", "read"};
    int injected = 0;
    for (const auto &step : steps) {
        for (const auto &error : errors) {
            const std::string name =
                std::string(pathNames[int(step.path)]) + "/" + step.name + "/" + error.name;
            SCOPED_TRACE(name);
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            const bool missing = step.path == Path::Created;
            if (!missing)
                putFile(recordFileName, oldRecord);
            const ino_t inode = inodeOf(recordFileName);
            const std::set<std::string> entriesBefore = entriesOf(".");
            const int descriptors = openDescriptorCount();
            const std::string newRecord = std::string(step.text) + "\r\n";

            Fault fault = step.fault;
            fault.error = error.error;
            std::string outcome;
            {
                const FaultInjector injector(fault);
                outcome = step.path == Path::Read ? readOutcome() : writeOutcome(step.text);
                EXPECT_EQ(injector.struck(), 1) << "the step was never reached";
            }
            ++injected;

            const bool fellBack = step.effect == Effect::FallsBack && error.error == EACCES;
            const bool shown = error.shown != nullptr && !fellBack &&
                               (step.effect == Effect::Shown || step.effect == Effect::FallsBack);
            const bool replaced = step.path != Path::Read && !shown;
            const std::string succeeded = step.path == Path::Read ? "line " + oldLine : "ok";
            EXPECT_EQ(outcome, shown ? error.shown : succeeded);
            EXPECT_EQ(openDescriptorCount(), descriptors);

            std::optional<std::string> expected;
            if (replaced)
                expected = newRecord;
            else if (!missing)
                expected = oldRecord;
            const std::optional<std::string> bytes = fs::exists(recordFileName)
                                                         ? std::optional(fileBytes(recordFileName))
                                                         : std::nullopt;
            // A cut that failed leaves the old tail after the new line's CR LF, never read.
            if (bytes && expected && step.effect == Effect::Ignored && step.path == Path::Written)
                EXPECT_TRUE(bytes->starts_with(*expected)) << *bytes;
            else
                EXPECT_EQ(bytes, expected);
            EXPECT_EQ(readOutcome(), expected ? "line " + expected->substr(0, expected->find('\r'))
                                              : "error 2: File not found");
            if (!missing) {
                EXPECT_EQ(inodeOf(recordFileName), inode) << "not written in place";
            }
            std::set<std::string> entriesAfter = entriesBefore;
            if (expected)
                entriesAfter.insert(recordFileName);
            EXPECT_EQ(entriesOf("."), entriesAfter);
        }
    }
    std::cout << "[ faults   ] " << injected << " failures injected\n";
}

// A write in place that the device cuts short and then fails: the old bytes it covered, read
// before through the same descriptor, go back, and the file is cut back to its old length, so
// the old line reads whole again. For a new line shorter than the old, as long and longer, with
// the first write of the line cut at several lengths. Where the old bytes cannot go back, the
// putting back failing too (a double fault) or the record open for writing alone (its mode lets
// no one read it), the file is only cut back: the first bytes of the new line stand over the old
// line, which makes a line that is neither, in general.
TEST_F(FaultMatrixTest, AShortWriteThenAnErrorLeavesTheOldLineWhole)
{
    const struct
    {
        const char *name;
        const char *text;
        std::vector<std::size_t> cuts; // bytes the first write of the line takes
    } lengths[] = {
        {"shorter", "0", {1, 2}},
        {"as-long", "1/3/27", {1, 4, 7}},
        {"longer", "12/31/27", {1, 4, 9}},
    };
    enum Undo { PutBack, ShortReads, DoubleFault, WriteOnly };
    const char *undoNames[] = {"put-back", "short-reads", "double-fault", "write-only"};
    // The background of each: none; reads of one byte at a time, as a FUSE or network file
    // system may give them, which still give all the old bytes back; no undo at all.
    const std::optional<Fault> backgrounds[] = {
        std::nullopt,
        Fault{.call = Call::Pread, .failures = 0, .limit = 1},
        std::nullopt,
        Fault{.call = Call::Openat, .target = Target::Record, .error = EACCES},
    };
    ASSERT_EQ(oldRecord.size(), std::string("1/3/27\r\n").size());
    int cases = 0;
    std::string mixed;
    for (const Undo undo : {PutBack, ShortReads, DoubleFault, WriteOnly}) {
        for (const auto &length : lengths) {
            const std::string content = std::string(length.text) + "\r\n";
            const std::size_t padding =
                content.size() > oldRecord.size() ? content.size() - oldRecord.size() : 0;
            for (const std::size_t cut : length.cuts) {
                SCOPED_TRACE(std::string(undoNames[undo]) + "/" + length.name + " cut at " +
                             std::to_string(cut));
                for (const auto &entry : fs::directory_iterator("."))
                    fs::remove_all(entry.path());
                putFile(recordFileName, oldRecord);
                // Every write takes at most the cut; the padding's writes pass, the line's first
                // write is cut short, and the next one fails (and every one after it, in a
                // double fault).
                const int paddingWrites = int((padding + cut - 1) / cut);
                std::string outcome;
                {
                    const FaultInjector injector({.call = Call::Pwrite,
                                                  .target = Target::Record,
                                                  .error = EIO,
                                                  .callsBefore = paddingWrites + 1,
                                                  .failures = undo == DoubleFault ? -1 : 1,
                                                  .limit = cut},
                                                 nullptr, backgrounds[undo]);
                    outcome = writeOutcome(length.text);
                    EXPECT_EQ(injector.struck(), undo == DoubleFault ? 2 : 1);
                }
                ++cases;
                EXPECT_EQ(outcome, "error 5: I/O error 5");
                std::string left = oldRecord;
                if (undo == DoubleFault || undo == WriteOnly)
                    left = (content.substr(0, cut) + oldRecord.substr(std::min(cut, left.size())))
                               .substr(0, oldRecord.size());
                EXPECT_EQ(fileBytes(recordFileName), left);
                EXPECT_EQ(readOutcome(), "line " + left.substr(0, left.find('\r')));
                EXPECT_EQ(entriesOf("."), std::set<std::string>{recordFileName});
                if (undo == DoubleFault && cut == 4)
                    mixed += " " + left.substr(0, left.find('\r'));
            }
        }
    }
    std::cout << "[ torn     ] " << cases
              << " writes cut short, then failed; where the old bytes cannot go back, 1/2/27 "
                 "became:"
              << mixed << "\n";
}

} // namespace
} // namespace tabbito::testing
