#include "faultinjector.h"
#include "recordtesting.h"

#include <dirent.h>
#include <iostream>
#include <map>
#include <optional>
#include <sys/xattr.h>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

// What the user's record is beyond its bytes, all of which a write must keep.
struct Keeping
{
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    std::map<std::string, std::string> attributes; // the ACL among them

    bool operator==(const Keeping &) const = default;
};

Keeping keepingOf(const char *path)
{
    Keeping keeping;
    struct stat status;
    if (stat(path, &status) == -1)
        return keeping;
    keeping = {status.st_ino,          status.st_uid,   status.st_gid,
               status.st_mode & 07777, status.st_nlink, {}};
    char names[4096];
    const ssize_t size = listxattr(path, names, sizeof names);
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t length = getxattr(path, names + at, value, sizeof value);
        keeping.attributes[names + at] =
            std::string(value, std::size_t(std::max<ssize_t>(length, 0)));
    }
    return keeping;
}

std::string describe(const Keeping &keeping)
{
    std::string text = "inode " + std::to_string(keeping.inode) + ", owner " +
                       std::to_string(keeping.owner) + ":" + std::to_string(keeping.group) +
                       ", mode " + std::to_string(keeping.mode) + ", links " +
                       std::to_string(keeping.links) + ", attributes";
    for (const auto &[name, value] : keeping.attributes)
        text += " " + name;
    return text;
}

void run(const std::string &command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void own(const char *path, uid_t uid, gid_t gid, mode_t mode)
{
    ASSERT_EQ(chown(path, uid, gid), 0) << path;
    ASSERT_EQ(chmod(path, mode), 0) << path;
}

struct User
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

const User first{firstUser, firstUsersGroup, {sharedGroup}};
const User firstAlone{firstUser, firstUsersGroup, {}};
const User second{secondUser, secondUsersGroup, {sharedGroup}};

std::string asUser(const User &user, const std::function<std::string()> &step)
{
    return inChild([&] {
        const std::string refused = becomeUser(user.uid, user.gid, user.groups);
        return refused.empty() ? step() : refused;
    });
}

// Gives this child mounts of its own, with a small tmpfs, which keeps file flags, over the
// folder, and enters it; an empty string when done, else what failed.
std::string enterOwnTmpfs(const fs::path &folder)
{
    std::string refused = ownMounts();
    if (refused.empty() && mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == -1)
        refused = std::string("cannot mount: ") + std::strerror(errno);
    if (refused.empty() && chdir(folder.c_str()) == -1)
        refused = std::string("cannot enter it: ") + std::strerror(errno);
    return refused;
}

using HostileFolderTest = RecordDirTest;

// Folders that real users have: shared through a group, an ACL or a sticky folder, not
// listable, not writable, with links, attributes and set-group-id. Another user presses
// TAKEN; the write succeeds wherever writing the record itself is allowed, and keeps all that
// the record is: its owner, group, mode, ACL and attributes, its links. The record's owner can
// still read and write it afterwards.
TEST_F(HostileFolderTest, WritesWhereThePlainWriteWouldAndKeepsTheRecord)
{
    const struct
    {
        const char *name;
        std::function<void()> prepare; // the record is there already, root's with mode 0644
        const User &user;
        const char *outcome;
    } cases[] = {
        {"read-only-record", [] { own(".", 0, 0, 0777), own(recordFileName, 0, 0, 0444); }, first,
         "error 5: File access denied"},
        {"others-record-folder-not-writable",
         [] { own(".", 0, 0, 0755), own(recordFileName, 0, 0, 0666); }, first, "ok"},
        {"own-record-folder-not-writable",
         [] { own(".", 0, 0, 0555), own(recordFileName, firstUser, firstUsersGroup, 0644); }, first,
         "ok"},
        {"folder-written-not-listed",
         [] { own(".", 0, 0, 0333), own(recordFileName, firstUser, firstUsersGroup, 0644); }, first,
         "ok"},
        {"own-folder-written-not-listed",
         [] {
             own(".", firstUser, firstUsersGroup, 0300);
             own(recordFileName, firstUser, firstUsersGroup, 0640);
         },
         first, "ok"},
        {"group-shared-record",
         [] {
             own(".", 0, sharedGroup, 0775);
             own(recordFileName, secondUser, sharedGroup, 0664);
         },
         first, "ok"},
        {"acl-shared-record",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, secondUser, secondUsersGroup, 0644);
             run("setfacl -m u:4711:rw Tabbito.ini");
         },
         first, "ok"},
        {"own-record-with-acl",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, firstUser, firstUsersGroup, 0644);
             run("setfacl -m u:4712:rw Tabbito.ini");
         },
         first, "ok"},
        {"own-record-with-attribute",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, firstUser, firstUsersGroup, 0644);
             ASSERT_EQ(setxattr(recordFileName, "user.tabbito", "kept", 4, 0), 0)
                 << std::strerror(errno);
         },
         first, "ok"},
        {"folder-with-default-acl",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, firstUser, firstUsersGroup, 0644);
             run("setfacl -d -m u:4712:rw .");
         },
         first, "ok"},
        {"sticky-folder-others-record",
         [] { own(".", 0, 0, 01777), own(recordFileName, secondUser, secondUsersGroup, 0666); },
         first, "ok"},
        {"sticky-folder-own-record",
         [] { own(".", 0, 0, 01777), own(recordFileName, firstUser, firstUsersGroup, 0644); },
         first, "ok"},
        {"hard-linked-record",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, firstUser, firstUsersGroup, 0644);
             fs::create_hard_link(recordFileName, "other.ini");
         },
         first, "ok"},
        {"set-group-id-folder",
         [] {
             own(".", 0, sharedGroup, 02777);
             own(recordFileName, firstUser, firstUsersGroup, 0644);
         },
         first, "ok"},
        {"group-the-user-left",
         [] {
             own(".", 0, 0, 0777);
             own(recordFileName, firstUser, sharedGroup, 0664);
         },
         firstAlone, "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        chmod(".", 0700);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        run("setfacl -b .");
        putFile(recordFileName, oldRecord);
        c.prepare();
        const std::set<std::string> entries = entriesOf(".");
        const Keeping before = keepingOf(recordFileName);
        const bool written = std::string_view(c.outcome) == "ok";

        EXPECT_EQ(asUser(c.user,
                         [] {
                             std::string outcome = readOutcome();
                             return outcome + " | " + writeOutcome(newLine);
                         }),
                  "line 1/2/27 | " + std::string(c.outcome));

        EXPECT_EQ(fileBytes(recordFileName), written ? newRecord : oldRecord);
        Keeping after = keepingOf(recordFileName);
        EXPECT_EQ(after, before) << describe(before) << " became " << describe(after);
        EXPECT_EQ(entriesOf("."), entries);
        if (fs::exists("other.ini")) {
            EXPECT_EQ(fileBytes("other.ini"), fileBytes(recordFileName));
        }
        // Its owner, by the record's mode, can still use it.
        if (written && before.owner != 0 && (before.mode & 0600) == 0600) {
            EXPECT_EQ(asUser({before.owner, before.group, {sharedGroup}},
                             [] {
                                 std::string outcome = writeOutcome("0");
                                 return outcome + " | " + readOutcome();
                             }),
                      "ok | line 0");
        }
    }
    std::cout << "[ hostile  ] " << std::size(cases) << " shared, linked and guarded folders\n";
}

using MountedFolderTest = RecordDirTest;

// Mounts of the child's own: a record that is a mount, small file systems full of data or out
// of inodes, a read-only one. The line is written in place, as the plain write would; a failure
// leaves the old line, or no record when there was none, never an empty file, save the target
// of a dangling link.
TEST_F(MountedFolderTest, WritesWhereThePlainWriteWouldAndNeverLeavesAnEmptyRecord)
{
    const auto fill = [] {
        std::ofstream filler("filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    };
    const auto smallDisk = [](const std::string &folder) {
        return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == -1
                   ? std::string("cannot mount: ") + std::strerror(errno)
                   : std::string();
    };
    // Room for the folder and four files: the record, a filler, and two more.
    const auto fewInodes = [](const std::string &folder) {
        return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,nr_inodes=5") == -1
                   ? std::string("cannot mount: ") + std::strerror(errno)
                   : std::string();
    };
    const auto useInodes = [] {
        for (int i = 0; i < 8; ++i)
            std::ofstream("inode" + std::to_string(i));
    };
    const struct
    {
        const char *name;
        std::function<std::string()> prepare; // in the child, in the folder; "" when ready
        const char *outcome;
        std::optional<std::string> recordAfter;
        const char *entriesAfter;
    } cases[] = {
        {"record-bind-mounted",
         [] {
             putFile(recordFileName, oldRecord);
             putFile("elsewhere.ini", oldRecord);
             return mount("elsewhere.ini", recordFileName, nullptr, MS_BIND, nullptr) == -1
                        ? std::string("cannot bind: ") + std::strerror(errno)
                        : std::string();
         },
         "ok", newRecord, "Tabbito.ini elsewhere.ini"},
        {"record-mounted-from-another-file-system",
         [&] {
             putFile(recordFileName, oldRecord);
             fs::create_directory("disk");
             std::string refused = smallDisk("disk");
             putFile("disk/real.ini", oldRecord);
             if (refused.empty() &&
                 mount("disk/real.ini", recordFileName, nullptr, MS_BIND, nullptr) == -1)
                 refused = std::string("cannot bind: ") + std::strerror(errno);
             return refused;
         },
         "ok", newRecord, "Tabbito.ini disk"},
        {"full-disk-record-present",
         [&] {
             std::string refused = smallDisk(".");
             if (refused.empty() && chdir(directory().c_str()) == 0) {
                 putFile(recordFileName, oldRecord);
                 fill();
             }
             return refused;
         },
         "ok", newRecord, "Tabbito.ini filler"},
        {"no-inodes-record-present",
         [&] {
             std::string refused = fewInodes(".");
             if (refused.empty() && chdir(directory().c_str()) == 0) {
                 putFile(recordFileName, oldRecord);
                 useInodes();
             }
             return refused;
         },
         "ok", newRecord, "Tabbito.ini inode0 inode1 inode2"},
        {"no-inodes-record-missing",
         [&] {
             std::string refused = fewInodes(".");
             if (refused.empty() && chdir(directory().c_str()) == 0)
                 useInodes();
             return refused;
         },
         "error 28: I/O error 28", std::nullopt, "inode0 inode1 inode2 inode3"},
        {"full-disk-record-missing",
         [&] {
             const std::string refused = smallDisk(".");
             if (refused.empty() && chdir(directory().c_str()) == 0)
                 fill();
             return refused;
         },
         "error 28: I/O error 28", std::nullopt, "filler"},
        {"full-disk-dangling-link",
         [&] {
             const std::string refused = smallDisk(".");
             if (refused.empty() && chdir(directory().c_str()) == 0) {
                 fs::create_symlink("made.ini", recordFileName);
                 fill();
             }
             return refused;
         },
         // The kernel makes the link's target as the plain write does, and it stays empty:
         // it can be removed by its path only, which this program never reads from a link.
         "error 28: I/O error 28", std::string(), "Tabbito.ini filler made.ini"},
        {"read-only-file-system",
         [&] {
             putFile(recordFileName, oldRecord);
             const char *folder = directory().c_str();
             return mount(folder, folder, nullptr, MS_BIND, nullptr) == -1 ||
                            mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                  nullptr) == -1
                        ? std::string("cannot remount: ") + std::strerror(errno)
                        : std::string();
         },
         "error 5: File access denied", oldRecord, "Tabbito.ini"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        const std::string outcome = inChild([&] {
            std::string refused = ownMounts();
            if (refused.empty())
                refused = c.prepare();
            // A mount over the current folder is reached by entering it again.
            if (!refused.empty() || chdir(directory().c_str()) == -1)
                return "refused: " + refused;
            std::string result = writeOutcome(newLine) + " | ";
            result += fs::exists(recordFileName) ? fileBytes(recordFileName) : "no record";
            result += " |";
            for (const auto &name : entriesOf("."))
                result += " " + name;
            return result;
        });
        EXPECT_EQ(outcome, std::string(c.outcome) + " | " + c.recordAfter.value_or("no record") +
                               " | " + c.entriesAfter);
    }
}

// The flags of a file or folder, as lsattr shows them; empty when they cannot be read.
std::string flagsOf(const char *path)
{
    FILE *listing = popen(("lsattr -d " + std::string(path) + " 2>/dev/null").c_str(), "r");
    if (listing == nullptr)
        return "";
    char flags[128] = {};
    const bool read = std::fscanf(listing, "%127s", flags) == 1;
    pclose(listing);
    return read ? flags : "";
}

// File flags, on a file system of the child's own that keeps them: a folder that is
// append-only, which takes new names but lets none go, and a record with flags that a new file
// would not have. The first start, TAKEN and Reset each write their line, leave the one entry,
// and the flags stay as they were.
TEST_F(MountedFolderTest, KeepsTheFlagsOfTheFolderAndTheRecord)
{
    const struct
    {
        const char *name;
        const char *fileSystem; // tmpfs keeps a, d and A since Linux 6.0; ext4 keeps S too
        const char *folderFlags;
        const char *recordFlags;
    } cases[] = {
        {"append-only-folder", "tmpfs", "+a", nullptr},
        {"record-with-flags", "tmpfs", nullptr, "+d +A"},
        {"record-with-flags-ext4", "ext4", nullptr, "+d +A +S"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        const std::string outcome = inChild([&] {
            std::string refused = ownMounts();
            const std::string folder = directory().string();
            if (refused.empty() && std::string_view(c.fileSystem) == "tmpfs" &&
                mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == -1)
                refused = std::string("cannot mount: ") + std::strerror(errno);
            if (refused.empty() && std::string_view(c.fileSystem) == "ext4" &&
                std::system(("truncate -s 8M ../ext4.img && mkfs.ext4 -q ../ext4.img && mount -o "
                             "loop ../ext4.img " +
                             folder + " && rm ../ext4.img && rmdir " + folder + "/lost+found")
                                .c_str()) != 0)
                refused = "cannot make an ext4 file system";
            if (!refused.empty() || chdir(folder.c_str()) == -1)
                return "refused: " + refused;
            std::string result;
            const auto report = [&](const std::string &step, const std::string &stepOutcome) {
                result += step + " " + stepOutcome + " " +
                          fileBytes(recordFileName).substr(0, fileBytes(recordFileName).find('\r'));
                for (const auto &name : entriesOf("."))
                    result += " " + name;
                result += " " + flagsOf(recordFileName) + "; ";
            };
            if (c.folderFlags != nullptr &&
                std::system(("chattr " + std::string(c.folderFlags) + " .").c_str()) != 0)
                return std::string("cannot set the folder's flags");
            if (c.recordFlags != nullptr) {
                putFile(recordFileName, oldRecord);
                if (std::system(
                        ("chattr " + std::string(c.recordFlags) + " Tabbito.ini").c_str()) != 0)
                    return std::string("cannot set the record's flags");
            } else {
                report("first-start", outcomeOf([] {
                           return std::string(createRecord("0000000") ? "made" : "kept");
                       }));
            }
            const std::string flagsBefore = flagsOf(recordFileName);
            report("taken", writeOutcome(newLine));
            report("reset", writeOutcome("0"));
            return result + "folder " + flagsOf(".") + ", record " +
                   (flagsOf(recordFileName) == flagsBefore ? "kept" : "changed") + " its flags";
        });
        // lsattr shows the append-only flag as the sixth letter.
        EXPECT_TRUE(outcome.find(c.folderFlags != nullptr ? "folder -----a" : "folder ------") !=
                    std::string::npos)
            << outcome;
        EXPECT_TRUE(outcome.ends_with("record kept its flags")) << outcome;
        EXPECT_TRUE(outcome.find("taken ok 12/31/27 Tabbito.ini ") != std::string::npos) << outcome;
        EXPECT_TRUE(outcome.find("reset ok 0 Tabbito.ini ") != std::string::npos) << outcome;
        if (c.recordFlags == nullptr) {
            EXPECT_TRUE(outcome.starts_with("first-start made 0000000 Tabbito.ini ")) << outcome;
        }
    }
}

// Flags that forbid changing the file refuse the line, and the record keeps its old one; in
// an append-only folder, where no name can go, a first start that fails leaves the record it
// made, empty, which reads as not taken. On a tmpfs of the child's own, which keeps the flags.
TEST_F(MountedFolderTest, FlagsThatForbidTheWriteRefuseIt)
{
    const struct
    {
        const char *name;
        const char *recordFlags; // nullptr: the folder is append-only, and the record missing
        const char *outcome;
        const char *recordAfter;
    } cases[] = {
        {"append-only-record", "+a", "error 5: File access denied", "1/2/27\r\n"},
        {"immutable-record", "+i", "error 5: File access denied", "1/2/27\r\n"},
        {"make-fails-in-an-append-only-folder", nullptr, "error 28: I/O error 28", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outcome = inChild([&] {
            const std::string refused = enterOwnTmpfs(directory());
            if (!refused.empty())
                return "refused: " + refused;
            std::string result;
            if (c.recordFlags != nullptr) {
                putFile(recordFileName, oldRecord);
                if (std::system(
                        ("chattr " + std::string(c.recordFlags) + " Tabbito.ini").c_str()) != 0)
                    return std::string("cannot set the record's flags");
                result = writeOutcome(newLine);
            } else {
                if (std::system("chattr +a .") != 0)
                    return std::string("cannot set the folder's flags");
                const FaultInjector full({.call = Call::Pwrite, .error = ENOSPC});
                result = outcomeOf(
                    [] { return std::string(createRecord("0000000") ? "made" : "kept"); });
            }
            result += " | " + fileBytes(recordFileName) + " | " + readOutcome() + " |";
            for (const auto &name : entriesOf("."))
                result += " " + name;
            return result; // the mount goes with the child, flags and all
        });
        const std::string after = c.recordAfter;
        EXPECT_EQ(outcome, std::string(c.outcome) + " | " + after + " | line " +
                               after.substr(0, after.find('\r')) + " | Tabbito.ini");
    }
}

using NewRecordTest = RecordDirTest;

// A new record says when its user takes medicine, and no one else can open it, so no one else
// can hold its lock either. Whatever the umask, even one that takes the user's own read and
// write bits, and however the record comes to be made, it is the user's, with mode 0600 from
// its first moment; so the user's next TAKEN and start work. The user's umask stays as it was.
TEST_F(NewRecordTest, IsItsUsersAloneWhateverTheUmask)
{
    const auto made = [] {
        return outcomeOf([] { return std::string(createRecord("0000000") ? "ok" : "kept"); });
    };
    const struct
    {
        const char *name;
        std::function<std::string()> make;
    } ways[] = {
        {"first-start", made},
        {"taken", [] { return writeOutcome(newLine); }},
        {"through-a-dangling-link",
         [&] {
             fs::create_symlink("made.ini", recordFileName);
             return made();
         }},
    };
    ASSERT_EQ(chmod(".", 0777), 0);
    int records = 0;
    for (const mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{0777}}) {
        for (const auto &way : ways) {
            SCOPED_TRACE(std::string(way.name) + " under umask 0" + std::to_string(mask / 64) +
                         std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            EXPECT_EQ(asUser(firstAlone,
                             [&] {
                                 umask(mask);
                                 std::string result = way.make();
                                 // The umask of the one create is put back at once.
                                 if (umask(mask) != mask)
                                     result += " | umask changed";
                                 result += " | " + writeOutcome("0");
                                 return result + " | " + readOutcome();
                             }),
                      "ok | ok | line 0");
            struct stat status;
            ASSERT_EQ(stat(recordFileName, &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(status.st_uid, firstUser);
            EXPECT_EQ(asUser({secondUser, secondUsersGroup, {}},
                             [] {
                                 const int fd = open(recordFileName, O_RDONLY);
                                 return std::string(fd == -1 ? std::strerror(errno) : "opened");
                             }),
                      std::strerror(EACCES));
            ++records;
        }
    }
    std::cout << "[ umask    ] " << records << " new records, each 0600\n";
}

// An append-only folder that its user may write but not list (mode 0333, chattr +a), which takes
// a new name but lets none go: the first start makes the record, TAKEN and Reset write it, and
// the folder holds the record alone, however often they run.
TEST_F(MountedFolderTest, AnAppendOnlyFolderThatMayNotBeListed)
{
    const std::string outcome = inChild([&] {
        const std::string refused = enterOwnTmpfs(directory());
        if (!refused.empty())
            return "refused: " + refused;
        // An append-only folder's owner and mode cannot change any more.
        if (chown(".", firstUser, firstUsersGroup) == -1 || chmod(".", 0333) == -1 ||
            std::system("chattr +a .") != 0)
            return std::string("cannot make the folder");
        std::string result = asUser(firstAlone, [] {
            DIR *listing = opendir(".");
            std::string steps = listing == nullptr ? "unlisted" : "listed";
            if (listing != nullptr)
                closedir(listing);
            steps +=
                outcomeOf([] { return std::string(createRecord("0000000") ? " made" : " kept"); });
            for (int round = 0; round < 3; ++round) {
                steps += " " + writeOutcome(newLine);
                steps += " " + writeOutcome("0");
            }
            return steps + " " + readOutcome();
        });
        struct stat status;
        result += stat(recordFileName, &status) == 0 && (status.st_mode & 07777) == 0600
                      ? " | 0600 |"
                      : " | not 0600 |";
        for (const auto &name : entriesOf("."))
            result += " " + name;
        return result; // the mount goes with the child, flags and all
    });
    EXPECT_EQ(outcome, "unlisted made ok ok ok ok ok ok line 0 | 0600 | Tabbito.ini");
}

} // namespace
} // namespace tabbito::testing
