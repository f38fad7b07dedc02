#include "daystatus.h"
#include "faultinjector.h"
#include "recordtesting.h"

#include <vector>

namespace tabbito::testing {
namespace {

// Saturday, 2 January 2027, and its record in the default short date pattern.
constexpr CivilDate saturday{2027, 1, 2};
const std::string todayRecord = "1/2/27\r\n";

// Records what the day status and the commands do to the window, in order.
class FakeDayView : public DayView
{
public:
    std::vector<std::string> log;

    void setWeekdayCaption(const std::string &caption) override
    {
        log.push_back("caption " + caption);
    }
    void setStatusMessage(const std::string &message) override
    {
        log.push_back("status " + message);
    }
    void setMarkerLeft(int left) override { log.push_back("left " + std::to_string(left)); }
    void setMarkerFilled(bool filled) override { log.push_back(filled ? "filled" : "outline"); }
};

// Spelled out, not taken from the program: a stray blank in its texts must fail here.
const std::string taken = "status You have already taken today's pills.";
const std::string notTaken = "status When you take today's pills, click 'TAKEN':";

class DayStatusTest : public RecordDirTest
{
protected:
    void SetUp() override
    {
        RecordDirTest::SetUp();
        LastTaken = "unchanged";
    }

    FakeDayView view;
    const DateSettings settings;
};

TEST_F(DayStatusTest, PlacesTheMarkerOverEachWeekday)
{
    const struct
    {
        const char *name;
        CivilDate date;
        const char *record;
        int left;
    } cases[] = {
        {"Sunday", {2027, 1, 3}, "1/3/27\r\n", 15},
        {"Monday", {2027, 1, 4}, "1/4/27\r\n", 84},
        {"Tuesday", {2027, 1, 5}, "1/5/27\r\n", 153},
        {"Wednesday", {2027, 1, 6}, "1/6/27\r\n", 222},
        {"Thursday", {2027, 1, 7}, "1/7/27\r\n", 291},
        {"Friday", {2027, 1, 8}, "1/8/27\r\n", 360},
        {"Saturday", {2027, 1, 9}, "1/9/27\r\n", 429},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putFile(recordFileName, c.record);
        view.log.clear();
        refreshDayStatus(view, c.date, settings);
        EXPECT_EQ(view.log,
                  (std::vector<std::string>{"caption   Today is " + std::string(c.name), taken,
                                            "left " + std::to_string(c.left), "filled"}));
    }
}

TEST_F(DayStatusTest, ComparesTheFirstLineWithTodaysDateText)
{
    const std::vector<std::string> takenLog{"caption   Today is Saturday", taken, "left 429",
                                            "filled"};
    const std::vector<std::string> notTakenLog{"caption   Today is Saturday", notTaken};
    const struct
    {
        const char *name;
        const char *record; // none when missing
        const std::vector<std::string> &log;
        const char *lastTaken;
    } cases[] = {
        {"no-record", nullptr, notTakenLog, "0000000"},
        {"today", "1/2/27\r\n", takenLog, "1/2/27"},
        {"today-without-line-end", "1/2/27", takenLog, "1/2/27"},
        {"today-then-more-lines", "1/2/27\r\n0\r\n", takenLog, "1/2/27"},
        {"yesterday", "1/1/27\r\n", notTakenLog, "1/1/27"},
        {"reset", "0\r\n", notTakenLog, "0"},
        {"fresh", "0000000\r\n", notTakenLog, "0000000"},
        {"empty", "", notTakenLog, ""},
        {"trailing-blank", "1/2/27 \r\n", notTakenLog, "1/2/27 "},
        {"lf-only", "1/2/27\n", notTakenLog, "1/2/27\n"},
        {"other-pattern", "01/02/2027\r\n", notTakenLog, "01/02/2027"},
        {"today-on-second-line", "0\r\n1/2/27\r\n", notTakenLog, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(recordFileName);
        if (c.record != nullptr)
            putFile(recordFileName, c.record);
        view.log.clear();
        refreshDayStatus(view, saturday, settings);
        EXPECT_EQ(view.log, c.log);
        EXPECT_EQ(LastTaken, c.lastTaken);
        EXPECT_EQ(fileBytes(recordFileName), c.record ? c.record : "0000000\r\n");
    }
}

TEST_F(DayStatusTest, AFirstStartReadsTheRecordThatAnotherCopyMadeMeanwhile)
{
    // The other copy's TAKEN lands between this start's look for the record and its creation:
    // the existence check misses it, and the fresh record must not replace it.
    putFile(recordFileName, todayRecord);
    {
        const FaultInjector missing({.call = Call::Stat, .error = ENOENT});
        refreshDayStatus(view, saturday, settings);
    }
    EXPECT_EQ(view.log, (std::vector<std::string>{"caption   Today is Saturday", taken, "left 429",
                                                  "filled"}));
    EXPECT_EQ(LastTaken, "1/2/27");
    EXPECT_EQ(fileBytes(recordFileName), todayRecord);
}

TEST_F(DayStatusTest, AFailingRefreshHasSetOnlyTheCaption)
{
    std::filesystem::create_directory(recordFileName);
    EXPECT_EQ(outcomeOf([&] {
                  refreshDayStatus(view, saturday, settings);
                  return std::string("ok");
              }),
              "error 5: File access denied");
    EXPECT_EQ(view.log, std::vector<std::string>{"caption   Today is Saturday"});
    EXPECT_EQ(LastTaken, "unchanged");
}

TEST_F(DayStatusTest, TakenRecordsTheDateTextAndFillsTodaysTile)
{
    DateSettings german;
    german.shortDateFormat = "dd/mm/yyyy";
    german.dateSeparator = '.';
    putFile(recordFileName, "0\r\n");
    commandTaken(view, saturday, german);
    EXPECT_EQ(fileBytes(recordFileName), "02.01.2027\r\n");
    EXPECT_EQ(view.log, (std::vector<std::string>{"left 429", "filled"}));
    EXPECT_EQ(LastTaken, "unchanged");

    commandTaken(view, saturday, german);
    EXPECT_EQ(fileBytes(recordFileName), "02.01.2027\r\n");
}

TEST_F(DayStatusTest, ResetRecordsZeroAndClearsTheFillWhereTheMarkerStands)
{
    putFile(recordFileName, todayRecord);
    commandReset(view);
    EXPECT_EQ(fileBytes(recordFileName), "0\r\n");
    EXPECT_EQ(view.log, std::vector<std::string>{"outline"});
    EXPECT_EQ(LastTaken, "unchanged");
}

TEST_F(DayStatusTest, FailingCommandsLeaveTheMarker)
{
    std::filesystem::create_directory(recordFileName);
    EXPECT_EQ(outcomeOf([&] {
                  commandTaken(view, saturday, settings);
                  return std::string("ok");
              }),
              "error 5: File access denied");
    EXPECT_EQ(outcomeOf([&] {
                  commandReset(view);
                  return std::string("ok");
              }),
              "error 5: File access denied");
    EXPECT_TRUE(view.log.empty());
}

// A command whose data cannot be synced (EIO, a full disk, a quota) fails, and the record is
// put back to its old line: the marker, which the failed command leaves as it was, agrees with
// what the next start reads. On both routes of a write.
TEST_F(DayStatusTest, ASyncThatFailsLeavesTheRecordAsTheMarkerShowsIt)
{
    for (const bool hardLinked : {false, true}) {
        for (const int error : {EIO, ENOSPC, EDQUOT}) {
            SCOPED_TRACE(std::string(hardLinked ? "in-place/" : "renamed/") + std::strerror(error));
            for (const auto &entry : std::filesystem::directory_iterator("."))
                std::filesystem::remove_all(entry.path());
            putFile(recordFileName, "1/1/27\r\n"); // yesterday's
            if (hardLinked)
                std::filesystem::create_hard_link(recordFileName, "other.ini");
            view.log.clear();
            refreshDayStatus(view, saturday, settings);
            EXPECT_EQ(view.log.back(), notTaken);
            // Every sync fails: the new file's, so the record is written in place, and then
            // the record's.
            view.log.clear();
            {
                const FaultInjector noSync({.call = Call::Fsync, .error = error, .failures = -1});
                EXPECT_EQ(outcomeOf([&] {
                              commandTaken(view, saturday, settings);
                              return std::string("ok");
                          }),
                          "error " + std::to_string(error == EIO ? 5 : error) + ": I/O error " +
                              std::to_string(error));
            }
            EXPECT_TRUE(view.log.empty()) << "the marker changed";
            FakeDayView nextStart;
            refreshDayStatus(nextStart, saturday, settings);
            EXPECT_EQ(nextStart.log.back(), notTaken);

            // And the other way: today's record, which a failed Reset leaves taken.
            commandTaken(view, saturday, settings);
            view.log.clear();
            {
                const FaultInjector noSync({.call = Call::Fsync, .error = error, .failures = -1});
                EXPECT_NE(outcomeOf([&] {
                              commandReset(view);
                              return std::string("ok");
                          }),
                          "ok");
            }
            EXPECT_TRUE(view.log.empty()) << "the marker changed";
            nextStart.log.clear();
            refreshDayStatus(nextStart, saturday, settings);
            EXPECT_EQ(nextStart.log.back(), "filled");
        }
    }
}

// A new day shows what a fresh start on it shows: the designed outline at Sunday's tile and no
// status message before the refresh, so that a failing refresh leaves nothing of yesterday.
TEST_F(DayStatusTest, ANewDayStartsAsAFreshStart)
{
    putFile(recordFileName, "1/3/27\r\n");
    startNewDay(view, {2027, 1, 3}, settings);
    EXPECT_EQ(view.log,
              (std::vector<std::string>{"left 15", "outline", "status ",
                                        "caption   Today is Sunday", taken, "left 15", "filled"}));

    view.log.clear();
    startNewDay(view, {2027, 1, 4}, settings);
    EXPECT_EQ(view.log, (std::vector<std::string>{"left 15", "outline", "status ",
                                                  "caption   Today is Monday", notTaken}));

    view.log.clear();
    std::filesystem::remove(recordFileName);
    std::filesystem::create_directory(recordFileName);
    EXPECT_EQ(outcomeOf([&] {
                  startNewDay(view, {2027, 1, 6}, settings);
                  return std::string("ok");
              }),
              "error 5: File access denied");
    EXPECT_EQ(view.log, (std::vector<std::string>{"left 15", "outline", "status ",
                                                  "caption   Today is Wednesday"}));
}

} // namespace
} // namespace tabbito::testing
