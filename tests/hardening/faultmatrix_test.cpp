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

// The ways the record is used: replaced by a rename (a plain record), rewritten in place (a
// record with a second name, which a rename would break), made whole when missing, made in
// place when missing where no whole new file can be had (here: no O_TMPFILE), and read.
enum class Path { Renamed, InPlace, Created, MadeInPlace, Read };

// What a failing step leaves, when the error is not EINTR (an interrupted call runs again).
enum class Effect {
    Shown,     // the error reaches the user; the record is as before
    FallsBack, // EACCES: the record is opened for writing alone, and written in place
    InPlace,   // the whole new file cannot be had or named: the record is written in place
    Ignored,   // best effort, or past the point where the new line is in place: it is
};

using FaultMatrixTest = RecordDirTest;

ino_t inodeOf(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 ? status.st_ino : 0;
}

// Every file step of each way fails in turn with each error: the error reaches the user with
// its message, or the record is written in place instead; no descriptor stays open, no file
// stays behind, and the record reads as its old line after a failure and as the new one after
// a success, so that the window, which shows the new line only after a success, agrees with
// it. A record that did not exist is not left behind, empty or not.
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
        {"record-open", Path::Renamed, {Call::Openat, Target::Record}, Effect::FallsBack},
        {"status", Path::Renamed, {Call::Fstat, Target::Record}, Effect::Shown},
        {"name-status", Path::Renamed, {Call::Fstatat}, Effect::InPlace},
        {"attributes", Path::Renamed, {Call::Flistxattr, Target::Record}, Effect::InPlace},
        {"flags", Path::Renamed, {Call::FileFlags, Target::Record}, Effect::InPlace},
        {"folder-open", Path::Renamed, {Call::Openat, Target::Folder}, Effect::InPlace},
        {"folder-flags", Path::Renamed, {Call::FileFlags, Target::Folder}, Effect::InPlace},
        {"new-file", Path::Renamed, {Call::Openat, Target::Temporary}, Effect::InPlace},
        {"new-lock", Path::Renamed, {Call::Flock, Target::Temporary}, Effect::Ignored},
        {"group", Path::Renamed, {Call::Fchown, Target::Temporary}, Effect::InPlace},
        {"new-attributes", Path::Renamed, {Call::Flistxattr, Target::Temporary}, Effect::InPlace},
        {"new-flags", Path::Renamed, {Call::FileFlags, Target::Temporary}, Effect::InPlace},
        {"mode", Path::Renamed, {Call::Fchmod, Target::Temporary}, Effect::InPlace},
        {"write", Path::Renamed, {Call::Write, Target::Temporary}, Effect::InPlace},
        {"sync", Path::Renamed, {Call::Fsync, Target::Temporary}, Effect::InPlace},
        {"link", Path::Renamed, {Call::Linkat, Target::Temporary}, Effect::InPlace},
        {"rename", Path::Renamed, {Call::Rename, Target::Temporary}, Effect::InPlace},
        {"unlock",
         Path::Renamed,
         {.call = Call::Flock, .target = Target::Record, .callsBefore = 1},
         Effect::Ignored},
        {"folder-sync", Path::Renamed, {Call::Fsync, Target::Folder}, Effect::Ignored},
        {"new-close", Path::Renamed, {Call::Close, Target::Temporary}, Effect::Ignored},
        {"folder-close", Path::Renamed, {Call::Close, Target::Folder}, Effect::Ignored},
        {"record-close", Path::Renamed, {Call::Close, Target::Record}, Effect::Ignored},

        {"record-open", Path::InPlace, {Call::Openat, Target::Record}, Effect::FallsBack},
        {"status", Path::InPlace, {Call::Fstat, Target::Record}, Effect::Shown},
        {"name-status", Path::InPlace, {Call::Fstatat}, Effect::Ignored},
        // The old bytes are read through the descriptor that writes.
        {"read", Path::InPlace, {Call::Pread, Target::Record}, Effect::Shown},
        {"extend", Path::InPlace, {Call::Pwrite, Target::Record}, Effect::Shown},
        {"write",
         Path::InPlace,
         {.call = Call::Pwrite, .target = Target::Record, .callsBefore = 1},
         Effect::Shown},
        // The old line is put back: the record agrees with the error shown.
        {"sync", Path::InPlace, {Call::Fsync, Target::Record}, Effect::Shown},
        {"cut", Path::InPlace, {Call::Ftruncate, Target::Record}, Effect::Ignored, "0"},
        {"record-close", Path::InPlace, {Call::Close, Target::Record}, Effect::Ignored},

        {"record-open", Path::Created, {Call::Openat, Target::Record}, Effect::FallsBack},
        {"name-status", Path::Created, {Call::Fstatat}, Effect::Shown},
        {"new-file", Path::Created, {Call::Openat, Target::Temporary}, Effect::InPlace},
        {"mode", Path::Created, {Call::Fchmod, Target::Temporary}, Effect::InPlace},
        {"write", Path::Created, {Call::Write, Target::Temporary}, Effect::InPlace},
        {"sync", Path::Created, {Call::Fsync, Target::Temporary}, Effect::InPlace},
        {"name", Path::Created, {Call::Linkat, Target::Temporary}, Effect::InPlace},
        {"folder-open", Path::Created, {Call::Openat, Target::Folder}, Effect::Ignored},
        {"folder-sync", Path::Created, {Call::Fsync, Target::Folder}, Effect::Ignored},
        {"folder-close", Path::Created, {Call::Close, Target::Folder}, Effect::Ignored},
        {"record-close", Path::Created, {Call::Close, Target::Temporary}, Effect::Ignored},

        // The first open of the record finds it missing; the second makes it.
        {"make",
         Path::MadeInPlace,
         {.call = Call::Openat, .target = Target::Record, .callsBefore = 1},
         Effect::Shown},
        {"status", Path::MadeInPlace, {Call::Fstat, Target::Record}, Effect::Shown},
        {"mode", Path::MadeInPlace, {Call::Fchmod, Target::Record}, Effect::Shown},
        {"write", Path::MadeInPlace, {Call::Write, Target::Record}, Effect::Shown},
        {"sync", Path::MadeInPlace, {Call::Fsync, Target::Record}, Effect::Shown},
        {"record-close", Path::MadeInPlace, {Call::Close, Target::Record}, Effect::Ignored},

        {"open", Path::Read, {Call::Openat, Target::Record}, Effect::Shown},
        {"read", Path::Read, {Call::Read, Target::Record}, Effect::Shown},
        {"close", Path::Read, {Call::Close, Target::Record}, Effect::Shown},
    };
    const char *pathNames[] = {"renamed", "in-place", "created", "made-in-place", "read"};
    // Where no new file can be had unnamed, none is made at all.
    const Fault noNewFile{
        .call = Call::Openat, .target = Target::Temporary, .error = EOPNOTSUPP, .failures = -1};
    int injected = 0;
    for (const auto &step : steps) {
        for (const auto &error : errors) {
            const std::string name =
                std::string(pathNames[int(step.path)]) + "/" + step.name + "/" + error.name;
            SCOPED_TRACE(name);
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            const bool missing = step.path == Path::Created || step.path == Path::MadeInPlace;
            if (!missing)
                putFile(recordFileName, oldRecord);
            if (step.path == Path::InPlace)
                fs::create_hard_link(recordFileName, "other.ini");
            const ino_t inode = inodeOf(recordFileName);
            const std::set<std::string> entriesBefore = entriesOf(".");
            const int descriptors = openDescriptorCount();
            const std::string newRecord = std::string(step.text) + "\r\n";

            Fault fault = step.fault;
            fault.error = error.error;
            std::string outcome;
            {
                const FaultInjector injector(
                    fault, nullptr,
                    step.path == Path::MadeInPlace ? std::optional(noNewFile) : std::nullopt);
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
            if (bytes && expected && step.effect == Effect::Ignored && step.path == Path::InPlace)
                EXPECT_TRUE(bytes->starts_with(*expected)) << *bytes;
            else
                EXPECT_EQ(bytes, expected);
            EXPECT_EQ(readOutcome(), expected ? "line " + expected->substr(0, expected->find('\r'))
                                              : "error 2: File not found");
            // A plain record is renamed over unless the new file failed; one opened for
            // writing alone too.
            if (step.path == Path::Renamed && replaced) {
                const bool renamed = error.error == EINTR || step.effect != Effect::InPlace;
                EXPECT_EQ(inodeOf(recordFileName) != inode, renamed) << "the wrong route";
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
    enum Undo { PutBack, DoubleFault, WriteOnly };
    const char *undoNames[] = {"put-back", "double-fault", "write-only"};
    ASSERT_EQ(oldRecord.size(), std::string("1/3/27\r\n").size());
    int cases = 0;
    std::string mixed;
    for (const Undo undo : {PutBack, DoubleFault, WriteOnly}) {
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
                fs::create_hard_link(recordFileName, "other.ini"); // written in place
                // Every write takes at most the cut; the padding's writes pass, the line's first
                // write is cut short, and the next one fails (and every one after it, in a
                // double fault).
                const int paddingWrites = int((padding + cut - 1) / cut);
                std::string outcome;
                {
                    const FaultInjector injector(
                        {.call = Call::Pwrite,
                         .target = Target::Record,
                         .error = EIO,
                         .callsBefore = paddingWrites + 1,
                         .failures = undo == DoubleFault ? -1 : 1,
                         .writeLimit = cut},
                        nullptr,
                        undo == WriteOnly
                            ? std::optional<Fault>(
                                  {.call = Call::Openat, .target = Target::Record, .error = EACCES})
                            : std::nullopt);
                    outcome = writeOutcome(length.text);
                    EXPECT_EQ(injector.struck(), undo == DoubleFault ? 2 : 1);
                }
                ++cases;
                EXPECT_EQ(outcome, "error 5: I/O error 5");
                std::string left = oldRecord;
                if (undo != PutBack)
                    left = (content.substr(0, cut) + oldRecord.substr(std::min(cut, left.size())))
                               .substr(0, oldRecord.size());
                EXPECT_EQ(fileBytes(recordFileName), left);
                EXPECT_EQ(readOutcome(), "line " + left.substr(0, left.find('\r')));
                EXPECT_EQ(entriesOf("."), (std::set<std::string>{recordFileName, "other.ini"}));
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
