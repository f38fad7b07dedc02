#include "faultinjector.h"
#include "protectedlinks.h"
#include "recordtesting.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <poll.h>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each folder is attacked for this long, and at least for this many writes.
constexpr auto attackTime = 1500ms;
constexpr int minimumWrites = 100;
constexpr auto longestAttack = 20s;

bool timeLeft(std::chrono::steady_clock::time_point end)
{
    return std::chrono::steady_clock::now() < end;
}

using LinkSwapTest = RecordDirTest;

// Another local user who can rename entries in the record's folder keeps swapping the record
// with a symbolic link to one of the victim's files while the victim presses TAKEN. The file
// written is always the one the victim opened and locked: the victim's file never gets the
// record's mode or owner, and no file of the victim's is ever replaced by one of the attacker's
// making, nor the record one of the victim's. Where the link is in place at the moment of
// opening, the victim writes through it as the plain write would, and the file keeps its own
// mode and owner; or, with the kernel's link protection on, the kernel refuses it. Both with
// the protection off and on.
TEST_F(LinkSwapTest, ASwappedLinkNeverRedirectsTheReplacement)
{
    const struct
    {
        const char *name;
        mode_t folderMode;
        uid_t recordOwner; // the record the victim finds
        mode_t recordMode;
        uid_t victim; // 0: root
    } cases[] = {
        // /tmp: the attacker made the record first, world-writable.
        {"sticky-folder-attackers-record", 01777, secondUser, 0666, firstUser},
        {"sticky-folder-attackers-record-root-victim", 01777, secondUser, 0666, 0},
        // A folder the two share through a group: the victim's own record.
        {"group-folder-victims-record", 02775, firstUser, 0644, firstUser},
    };
    ASSERT_EQ(chmod(".", 0755), 0);
    int swaps = 0;
    int writes = 0;
    for (const bool protectedLinks : {false, true}) {
        const ProtectedSymlinks protection(protectedLinks);
        ASSERT_TRUE(protection.set()) << protection.failure();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(protectedLinks ? "protected/" : "unprotected/") + c.name);
            for (const auto &entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            const gid_t victimGroup = c.victim == 0 ? 0 : firstUsersGroup;
            // The victim's own folder and private file, which the attacker may not read or write.
            ASSERT_EQ(mkdir("victim", 0755), 0);
            ASSERT_EQ(chown("victim", c.victim, victimGroup), 0);
            putFile("victim/private", "secret\n");
            ASSERT_EQ(chown("victim/private", c.victim, victimGroup), 0);
            ASSERT_EQ(chmod("victim/private", 0600), 0);
            const std::string victimFile = fs::absolute("victim/private");

            ASSERT_EQ(mkdir("shared", c.folderMode), 0);
            ASSERT_EQ(chown("shared", 0, sharedGroup), 0);
            ASSERT_EQ(chmod("shared", c.folderMode), 0);
            putFile("shared/Tabbito.ini", "1/2/27\r\n");
            ASSERT_EQ(chown("shared/Tabbito.ini", c.recordOwner,
                            c.recordOwner == secondUser ? secondUsersGroup : firstUsersGroup),
                      0);
            ASSERT_EQ(chmod("shared/Tabbito.ini", c.recordMode), 0);

            int stop[2];
            ASSERT_EQ(pipe(stop), 0);
            const auto start = std::chrono::steady_clock::now();
            const auto end = start + attackTime;
            ChildStep attacker([&] {
                close(stop[1]);
                const std::string refused = becomeUser(secondUser, secondUsersGroup, {sharedGroup});
                if (!refused.empty() || chdir("shared") == -1)
                    return "cannot attack: " + refused;
                int count = 0;
                int links = 0;
                std::string partner;
                pollfd stopped{stop[0], POLLIN, 0};
                while (poll(&stopped, 1, 0) == 0 && timeLeft(start + longestAttack + 1s)) {
                    // A link that the last exchange put elsewhere is made again.
                    struct stat record, other;
                    if (lstat(recordFileName, &record) == 0 && !S_ISLNK(record.st_mode) &&
                        (partner.empty() || lstat(partner.c_str(), &other) == -1 ||
                         !S_ISLNK(other.st_mode))) {
                        partner = ".swap" + std::to_string(++links);
                        if (symlink(victimFile.c_str(), partner.c_str()) == -1)
                            return std::string("cannot link: ") + std::strerror(errno);
                    }
                    // Each exchange swaps the record and the link at once.
                    if (renameat2(AT_FDCWD, partner.c_str(), AT_FDCWD, recordFileName,
                                  RENAME_EXCHANGE) == 0)
                        ++count;
                }
                return std::to_string(count);
            });
            ChildStep victim([&] {
                close(stop[0]);
                close(stop[1]);
                const std::string refused =
                    c.victim == 0 ? "" : becomeUser(c.victim, victimGroup, {sharedGroup});
                if (!refused.empty() || chdir("shared") == -1)
                    return "cannot write: " + refused;
                // A pause between locking the record and looking at its name again widens the
                // window that the attacker aims at, so the attack meets it in every run.
                const FaultInjector paused({.call = Call::Stat, .failures = 0},
                                           [](Call call, Target) {
                                               if (call == Call::Stat)
                                                   usleep(300);
                                           });
                int count = 0;
                while ((count < minimumWrites || timeLeft(end)) &&
                       timeLeft(start + longestAttack)) {
                    const std::string outcome = writeOutcome(count % 2 == 0 ? "12/31/27" : "0");
                    if (outcome != "ok" && !outcome.starts_with("error "))
                        return "unexpected: " + outcome;
                    ++count;
                }
                return std::to_string(count);
            });
            close(stop[0]);
            const std::string wrote = victim.finish();
            close(stop[1]);
            const std::string swapped = attacker.finish();
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(wrote[0]))) << wrote;
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(swapped[0]))) << swapped;
            EXPECT_GT(std::stoi(swapped), 100) << "the attacker hardly got to swap";
            EXPECT_GE(std::stoi(wrote), minimumWrites) << "the victim hardly got to write";
            swaps += std::stoi(swapped);
            writes += std::stoi(wrote);

            struct stat status;
            ASSERT_EQ(lstat("victim/private", &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(status.st_uid, c.victim);
            EXPECT_EQ(status.st_gid, victimGroup);
            const std::string content = fileBytes("victim/private");
            EXPECT_TRUE(content == "secret\n" || content == "12/31/27\r\n" || content == "0\r\n")
                << content;
            EXPECT_EQ(entriesOf("victim"), std::set<std::string>{"private"});
            // Nor does the record, under whichever name the attacker left it, get the victim's.
            for (const auto &name : entriesOf("shared")) {
                SCOPED_TRACE(name);
                ASSERT_EQ(lstat(("shared/" + name).c_str(), &status), 0);
                if (!S_ISLNK(status.st_mode)) {
                    EXPECT_EQ(status.st_mode & 07777, c.recordMode);
                    EXPECT_EQ(status.st_uid, c.recordOwner);
                }
            }
            // The attacker still cannot open it.
            EXPECT_EQ(inChild([&] {
                          const std::string refused =
                              becomeUser(secondUser, secondUsersGroup, {sharedGroup});
                          if (!refused.empty())
                              return refused;
                          const int fd = open(victimFile.c_str(), O_RDWR);
                          return std::string(fd == -1 ? std::strerror(errno) : "opened");
                      }),
                      std::strerror(EACCES));
        }
    }
    std::cout << "[ swaps    ] " << swaps << " link swaps against " << writes << " writes in "
              << std::size(cases) << " folders, with the link protection off and on\n";
}

} // namespace
} // namespace tabbito::testing
