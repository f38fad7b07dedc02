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

// The four ways the record is used: replaced by a rename (a plain record), rewritten in place
// (a record with a second name, which a rename would break), made when missing, and read.
enum class Path { Renamed, InPlace, Created, Read };

// What a failing step leaves, when the error is not EINTR (an interrupted call runs again).
enum class Effect {
    Shown,      // the error reaches the user; the record is as before
    ShownAfter, // the error reaches the user; the new line is in place already
    FallsBack,  // a permission error: the record is written in place instead
    Ignored,    // best effort, or another way is taken: the new line is in place
};

using FaultMatrixTest = RecordDirTest;

// Every file step of each way fails in turn with each error: the error reaches the user with
// its message, no descriptor stays open, no temporary file stays behind, and the record reads
// as its old line, or as the new one once that was in place. A record that did not exist is
// not left behind, empty or not.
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
        {"record-open", Path::Renamed, {Call::Openat, Target::Record}, Effect::Shown},
        {"flags", Path::Renamed, {Call::FileFlags, Target::Record}, Effect::Ignored},
        {"name-status", Path::Renamed, {Call::Fstatat}, Effect::Ignored},
        {"folder-open", Path::Renamed, {Call::Openat, Target::Folder}, Effect::Ignored},
        {"folder-flags", Path::Renamed, {Call::FileFlags, Target::Folder}, Effect::Ignored},
        {"temporary-open", Path::Renamed, {Call::Openat, Target::Temporary}, Effect::FallsBack},
        {"write", Path::Renamed, {Call::Write, Target::Temporary}, Effect::Shown},
        {"sync", Path::Renamed, {Call::Fsync, Target::Temporary}, Effect::Shown},
        {"temporary-close", Path::Renamed, {Call::Close, Target::Temporary}, Effect::Shown},
        {"rename", Path::Renamed, {Call::Rename}, Effect::FallsBack},
        {"folder-sync", Path::Renamed, {Call::Fsync, Target::Folder}, Effect::Ignored},
        {"folder-close", Path::Renamed, {Call::Close, Target::Folder}, Effect::Ignored},
        {"record-close", Path::Renamed, {Call::Close, Target::Record}, Effect::ShownAfter},

        {"record-open", Path::InPlace, {Call::Openat, Target::Record}, Effect::Shown},
        // The old bytes are read through a descriptor of their own.
        {"reader-open",
         Path::InPlace,
         {.call = Call::Openat, .target = Target::Record, .callsBefore = 1},
         Effect::Ignored},
        {"read", Path::InPlace, {Call::Pread, Target::Record}, Effect::Shown},
        {"extend", Path::InPlace, {Call::Pwrite, Target::Record}, Effect::Shown},
        {"write",
         Path::InPlace,
         {.call = Call::Pwrite, .target = Target::Record, .callsBefore = 1},
         Effect::Shown},
        {"sync", Path::InPlace, {Call::Fsync, Target::Record}, Effect::ShownAfter},
        {"cut", Path::InPlace, {Call::Ftruncate, Target::Record}, Effect::Ignored, "0"},
        {"record-close",
         Path::InPlace,
         {.call = Call::Close, .target = Target::Record, .callsBefore = 1},
         Effect::ShownAfter},

        {"record-open", Path::Created, {Call::Openat, Target::Record}, Effect::Shown},
        {"name-status", Path::Created, {Call::Fstatat}, Effect::Shown},
        {"folder-open", Path::Created, {Call::Openat, Target::Folder}, Effect::Ignored},
        {"folder-flags", Path::Created, {Call::FileFlags, Target::Folder}, Effect::Ignored},
        {"temporary-open", Path::Created, {Call::Openat, Target::Temporary}, Effect::Shown},
        {"write", Path::Created, {Call::Write, Target::Temporary}, Effect::Shown},
        {"sync", Path::Created, {Call::Fsync, Target::Temporary}, Effect::Shown},
        {"name", Path::Created, {Call::Rename}, Effect::Shown},
        {"folder-sync", Path::Created, {Call::Fsync, Target::Folder}, Effect::Ignored},
        {"folder-close", Path::Created, {Call::Close, Target::Folder}, Effect::Ignored},
        {"record-close", Path::Created, {Call::Close, Target::Temporary}, Effect::ShownAfter},

        {"open", Path::Read, {Call::Openat, Target::Record}, Effect::Shown},
        {"read", Path::Read, {Call::Read, Target::Record}, Effect::Shown},
        {"close", Path::Read, {Call::Close, Target::Record}, Effect::Shown},
    };
    const char *pathNames[] = {"renamed", "in-place", "created", "read"};
    int injected = 0;
    for (const auto &step : steps) {
        for (const auto &error : errors) {
            const std::string name =
                std::string(pathNames[int(step.path)]) + "/" + step.name + "/" + error.name;
            SCOPED_TRACE(name);
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            if (step.path != Path::Created)
                putFile(recordFileName, oldRecord);
            if (step.path == Path::InPlace)
                fs::create_hard_link(recordFileName, "other.ini");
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
            const bool shown =
                error.shown != nullptr && !fellBack && step.effect != Effect::Ignored;
            const bool replaced =
                step.path != Path::Read && (!shown || step.effect == Effect::ShownAfter);
            const std::string succeeded = step.path == Path::Read ? "line " + oldLine : "ok";
            EXPECT_EQ(outcome, shown ? error.shown : succeeded);
            EXPECT_EQ(openDescriptorCount(), descriptors);

            std::optional<std::string> expected;
            if (replaced)
                expected = newRecord;
            else if (step.path != Path::Created)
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
            std::set<std::string> entriesAfter = entriesBefore;
            if (expected)
                entriesAfter.insert(recordFileName);
            EXPECT_EQ(entriesOf("."), entriesAfter);
        }
    }
    std::cout << "[ faults   ] " << injected << " failures injected\n";
}

// A write in place that the device cuts short and then fails: the old bytes it covered go back,
// and the file is cut back to its old length, so the old line reads whole again. For a new line
// shorter than the old, as long and longer, with the first write of the line cut at several
// lengths.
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
    ASSERT_EQ(oldRecord.size(), std::string("1/3/27\r\n").size());
    int cases = 0;
    for (const auto &length : lengths) {
        const std::string content = std::string(length.text) + "\r\n";
        const std::size_t padding =
            content.size() > oldRecord.size() ? content.size() - oldRecord.size() : 0;
        for (const std::size_t cut : length.cuts) {
            SCOPED_TRACE(std::string(length.name) + " cut at " + std::to_string(cut));
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            putFile(recordFileName, oldRecord);
            fs::create_hard_link(recordFileName, "other.ini"); // written in place
            // Every write takes at most the cut; the padding's writes pass, the line's first
            // write is cut short, and the next one fails.
            const int paddingWrites = int((padding + cut - 1) / cut);
            std::string outcome;
            {
                const FaultInjector injector({.call = Call::Pwrite,
                                              .target = Target::Record,
                                              .error = EIO,
                                              .callsBefore = paddingWrites + 1,
                                              .writeLimit = cut});
                outcome = writeOutcome(length.text);
                EXPECT_EQ(injector.struck(), 1);
            }
            ++cases;
            EXPECT_EQ(outcome, "error 5: I/O error 5");
            EXPECT_EQ(fileBytes(recordFileName), oldRecord);
            EXPECT_EQ(readOutcome(), "line " + oldLine);
            EXPECT_EQ(entriesOf("."), (std::set<std::string>{recordFileName, "other.ini"}));
        }
    }
    std::cout << "[ torn     ] " << cases << " writes cut short, then failed\n";
}

} // namespace
} // namespace tabbito::testing
