#include "protectedlinks.h"
#include "recordtesting.h"

#include "daystatus.h"

#include <iostream>

namespace tabbito::testing {
namespace {

namespace fs = std::filesystem;

// The window, which these steps need only to have something to write to.
class NoView : public DayView
{
public:
    void setWeekdayCaption(const std::string &) override {}
    void setStatusMessage(const std::string &) override {}
    void setMarkerLeft(int) override {}
    void setMarkerFilled(bool) override {}
};

std::string refreshOutcome()
{
    return outcomeOf([] {
        NoView view;
        refreshDayStatus(view, CivilDate{2027, 12, 31}, DateSettings{});
        return "line " + LastTaken;
    });
}

std::string takenOutcome()
{
    return outcomeOf([] {
        NoView view;
        commandTaken(view, CivilDate{2027, 12, 31}, DateSettings{});
        return std::string("ok");
    });
}

std::string resetOutcome()
{
    return outcomeOf([] {
        NoView view;
        commandReset(view);
        return std::string("ok");
    });
}

using ProtectedLinkTest = RecordDirTest;

// Another local user plants Tabbito.ini in a shared sticky folder, like /tmp, as a link into
// the victim's private folder, to a file that is missing or that exists. With the kernel's link
// protection on, the kernel refuses to follow it for everyone: the first start, TAKEN and
// Reset are refused with it, as a user and as root, and nothing is made or changed anywhere.
TEST_F(ProtectedLinkTest, APlantedLinkIsRefusedAndNothingIsMade)
{
    const ProtectedSymlinks protection(true);
    ASSERT_TRUE(protection.set()) << protection.failure();
    const struct
    {
        const char *name;
        const char *target; // in the victim's folder
        bool exists;
    } links[] = {
        {"dangling", ".bash_profile", false},
        {"live", "private", true},
    };
    const struct
    {
        const char *name;
        std::function<std::string()> run;
    } steps[] = {
        {"first-start", refreshOutcome},
        {"taken", takenOutcome},
        {"reset", resetOutcome},
    };
    ASSERT_EQ(chmod(".", 0755), 0);
    int refused = 0;
    for (const uid_t victim : {firstUser, uid_t{0}}) {
        for (const auto &link : links) {
            for (const auto &step : steps) {
                SCOPED_TRACE(std::string(victim == 0 ? "root/" : "user/") + link.name + "/" +
                             step.name);
                for (const auto &entry : fs::directory_iterator("."))
                    fs::remove_all(entry.path());
                const gid_t victimGroup = victim == 0 ? 0 : firstUsersGroup;
                ASSERT_EQ(mkdir("victim", 0700), 0);
                ASSERT_EQ(chown("victim", victim, victimGroup), 0);
                if (link.exists) {
                    putFile("victim/private", "secret\n");
                    ASSERT_EQ(chown("victim/private", victim, victimGroup), 0);
                    ASSERT_EQ(chmod("victim/private", 0600), 0);
                }
                ASSERT_EQ(mkdir("shared", 01777), 0);
                ASSERT_EQ(chmod("shared", 01777), 0);
                const fs::path target = fs::absolute("victim") / link.target;
                ASSERT_EQ(symlink(target.c_str(), "shared/Tabbito.ini"), 0);
                ASSERT_EQ(lchown("shared/Tabbito.ini", secondUser, secondUsersGroup), 0);
                const std::set<std::string> victimEntries = entriesOf("victim");

                const std::string outcome = inChild([&] {
                    const std::string denied =
                        victim == 0 ? "" : becomeUser(victim, victimGroup, {});
                    if (!denied.empty() || chdir("shared") == -1)
                        return "cannot run: " + denied;
                    return step.run();
                });
                EXPECT_EQ(outcome, "error 5: File access denied");
                ++refused;

                EXPECT_EQ(entriesOf("victim"), victimEntries);
                if (link.exists) {
                    EXPECT_EQ(fileBytes("victim/private"), "secret\n");
                    struct stat status;
                    ASSERT_EQ(stat("victim/private", &status), 0);
                    EXPECT_EQ(status.st_mode & 07777, 0600u);
                    EXPECT_EQ(status.st_uid, victim);
                }
                EXPECT_EQ(entriesOf("shared"), std::set<std::string>{"Tabbito.ini"});
                EXPECT_TRUE(fs::is_symlink("shared/Tabbito.ini"));
            }
        }
    }
    std::cout << "[ links    ] " << refused << " steps refused through a planted link\n";
}

} // namespace
} // namespace tabbito::testing
