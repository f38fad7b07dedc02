#include "shownday.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tabbito::testing {
namespace {

using Reading = ShownDay::Reading;

// Tuesday 5 to Thursday 7 January 2027.
constexpr CivilDate tuesday{2027, 1, 5};
constexpr CivilDate wednesday{2027, 1, 6};
constexpr CivilDate thursday{2027, 1, 7};

// What the window does with a clock reading: stays on its day, or turns to the day read, and
// that turn's refresh goes through or fails.
enum class Then { Stays, Turns, TurnFails };

struct Step
{
    Reading reading;
    CivilDate day;
    Then then;
};

TEST(ShownDayTest, TurnsToTheDayTheClockReads)
{
    const struct
    {
        const char *name;
        std::optional<CivilDate> firstRefresh; // none while the window has not refreshed
        std::vector<Step> steps;
    } cases[] = {
        {"same-day",
         tuesday,
         {{Reading::Timer, tuesday, Then::Stays},
          {Reading::Activation, tuesday, Then::Stays},
          {Reading::Command, tuesday, Then::Stays}}},
        {"before-the-first-refresh",
         std::nullopt,
         {{Reading::Command, wednesday, Then::Stays},
          {Reading::Activation, wednesday, Then::Stays},
          {Reading::Timer, wednesday, Then::Stays}}},
        {"new-day",
         tuesday,
         {{Reading::Timer, wednesday, Then::Turns},
          {Reading::Timer, wednesday, Then::Stays},
          {Reading::Activation, wednesday, Then::Stays},
          {Reading::Command, wednesday, Then::Stays},
          {Reading::Timer, thursday, Then::Turns}}},
        {"new-day-found-at-an-activation",
         tuesday,
         {{Reading::Activation, wednesday, Then::Turns},
          {Reading::Activation, wednesday, Then::Stays}}},
        {"failed-new-day-retried-by-the-timer",
         tuesday,
         {{Reading::Timer, wednesday, Then::TurnFails},
          {Reading::Activation, wednesday, Then::Stays},
          {Reading::Timer, wednesday, Then::Turns},
          {Reading::Activation, wednesday, Then::Stays}}},
        {"failed-new-day-retried-by-a-command",
         tuesday,
         {{Reading::Timer, wednesday, Then::TurnFails},
          {Reading::Command, wednesday, Then::Turns}}},
        {"failed-new-day-then-another",
         tuesday,
         {{Reading::Timer, wednesday, Then::TurnFails},
          {Reading::Activation, thursday, Then::Turns}}},
        {"clock-set-back-across-midnight",
         tuesday,
         {{Reading::Timer, wednesday, Then::Turns},
          {Reading::Activation, tuesday, Then::Turns},
          {Reading::Command, tuesday, Then::Stays},
          {Reading::Timer, wednesday, Then::Turns}}},
        {"command-on-another-day",
         tuesday,
         {{Reading::Command, wednesday, Then::Turns},
          {Reading::Timer, wednesday, Then::Stays},
          {Reading::Command, tuesday, Then::Turns}}},
        // The command's failed turn is shown in an error box; closing the box activates the
        // window on the command's day, which must not open the box again.
        {"failed-turn-of-a-command",
         tuesday,
         {{Reading::Command, wednesday, Then::TurnFails},
          {Reading::Activation, wednesday, Then::Stays},
          {Reading::Command, wednesday, Then::Turns}}},
        {"first-refresh-failed",
         tuesday,
         {{Reading::Activation, tuesday, Then::Stays}, {Reading::Timer, tuesday, Then::Stays}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ShownDay shown;
        if (c.firstRefresh)
            shown.start(*c.firstRefresh);
        int number = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++number));
            const bool turns = shown.turnsTo(step.day, step.reading);
            EXPECT_EQ(turns, step.then != Then::Stays);
            if (turns != (step.then != Then::Stays))
                break; // the rest of the row would follow from a wrong turn
            if (!turns)
                continue;
            shown.beginTurn(step.day);
            if (step.then == Then::Turns)
                shown.turned(step.day);
        }
    }
}

} // namespace
} // namespace tabbito::testing
