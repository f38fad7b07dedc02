#include "faultinjector.h"
#include "recordtesting.h"

#include <sys/xattr.h>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

enum class Route { Whole, InPlace };

struct Case
{
    const char *name;
    std::function<void()> prepare; // in a folder holding the user's own plain record
    Route route;
    Fault fault = {.call = Call::Close, .failures = 0}; // none, unless given
};

void run(const std::string &command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The route a write took: a new file renamed over the record, or the record written in place.
Route writtenBy(const Fault &fault)
{
    struct stat before;
    EXPECT_EQ(stat(recordFileName, &before), 0);
    {
        const FaultInjector injector(fault);
        EXPECT_EQ(writeOutcome(newLine), "ok");
    }
    EXPECT_EQ(fileBytes(recordFileName), newRecord);
    struct stat after;
    EXPECT_EQ(stat(recordFileName, &after), 0);
    return after.st_ino == before.st_ino ? Route::InPlace : Route::Whole;
}

using RouteTest = RecordDirTest;

// The one rule: a new file is renamed over the record only where the name leads to the very
// file opened and locked, which is the user's own, has that one name, no extended attributes
// and no flags, in a folder whose flags can be read and let a name go. Everywhere else the
// record is written in place, and keeps all it is.
TEST_F(RouteTest, RenamesOnlyWhereItIsTheSameFileAndWritesInPlaceOtherwise)
{
    const Case cases[] = {
        {"the-users-own-plain-record", [] {}, Route::Whole},
        {"a-second-name", [] { fs::create_hard_link(recordFileName, "other.ini"); },
         Route::InPlace},
        {"a-link-to-it",
         [] {
             fs::rename(recordFileName, "real.ini");
             fs::create_symlink("real.ini", recordFileName);
         },
         Route::InPlace},
        {"another-users", [] { ASSERT_EQ(chown(recordFileName, firstUser, firstUsersGroup), 0); },
         Route::InPlace},
        {"an-extended-attribute",
         [] { ASSERT_EQ(setxattr(recordFileName, "user.tabbito", "kept", 4, 0), 0); },
         Route::InPlace},
        {"an-acl", [] { run("setfacl -m u:4711:rw Tabbito.ini"); }, Route::InPlace},
        {"a-flag", [] { run("chattr +d Tabbito.ini"); }, Route::InPlace},
        {"flags-that-cannot-be-read",
         [] {},
         Route::InPlace,
         {.call = Call::FileFlags, .target = Target::Record, .error = EIO}},
        {"an-append-only-folder", [] { run("chattr +a ."); }, Route::InPlace},
        {"a-folder-that-cannot-be-read",
         [] {},
         Route::InPlace,
         {.call = Call::Openat, .target = Target::Folder, .error = EACCES}},
        {"a-folder-whose-flags-cannot-be-read",
         [] {},
         Route::InPlace,
         {.call = Call::FileFlags, .target = Target::Folder, .error = EIO}},
        // The name's entry, looked at again once the record is locked, is gone: removed or
        // renamed meanwhile. The file opened is the file written.
        {"a-name-no-longer-found", [] {}, Route::InPlace, {.call = Call::Fstatat, .error = ENOENT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run("chattr -a .");
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        putFile(recordFileName, oldRecord);
        c.prepare();
        const bool linked = fs::is_symlink(recordFileName);
        EXPECT_EQ(writtenBy(c.fault), c.route) << "the wrong route";
        EXPECT_EQ(fs::is_symlink(recordFileName), linked);
        for (const auto &name : entriesOf("."))
            EXPECT_FALSE(name.starts_with(".Tabbito.ini.")) << name;
    }
    run("chattr -a .");
}

// The same rule for a missing record: made whole, unnamed until complete, where no entry has
// the name; made in place through a dangling link, which the kernel follows under its own
// rules, and where no whole new file can be had.
TEST_F(RouteTest, MakesWholeWhereNothingHasTheNameAndInPlaceOtherwise)
{
    const Case cases[] = {
        {"no-entry", [] {}, Route::Whole},
        {"a-dangling-link", [] { fs::create_symlink("made.ini", recordFileName); }, Route::InPlace},
        {"no-unnamed-files",
         [] {},
         Route::InPlace,
         {.call = Call::Openat, .target = Target::Temporary, .error = EOPNOTSUPP}},
        {"a-full-disk",
         [] {},
         Route::InPlace,
         {.call = Call::Write, .target = Target::Temporary, .error = ENOSPC}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        c.prepare();
        int links = 0;
        {
            const FaultInjector injector(c.fault, [&](Call call, Target target) {
                links += call == Call::Linkat && target == Target::Temporary ? 1 : 0;
            });
            EXPECT_EQ(
                outcomeOf([] { return std::string(createRecord("0000000") ? "ok" : "kept"); }),
                "ok");
        }
        EXPECT_EQ(fileBytes(recordFileName), "0000000\r\n");
        EXPECT_EQ(links == 1 ? Route::Whole : Route::InPlace, c.route) << "the wrong route";
        EXPECT_EQ(entriesOf(".").size(), fs::is_symlink(recordFileName) ? 2u : 1u);
    }
}

} // namespace
} // namespace tabbito::testing
