#pragma once

#include "datetext.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace tabbito {

// Tells the local date. Each refresh and each command reads it once, so the caption, the date
// text and the marker always agree on the day, even around midnight.
using Clock = std::function<CivilDate()>;
CivilDate systemToday();

// The fixed English weekday names, indexed by day number 1 (Sunday) .. 7 (Saturday).
extern const std::array<std::string_view, 8> DayNames;

inline constexpr std::string_view takenMessage = "You have already taken today's pills.";
inline constexpr std::string_view notTakenMessage = "When you take today's pills, click 'TAKEN':";
inline constexpr std::string_view freshRecord = "0000000";
inline constexpr std::string_view resetRecord = "0";

// The tiles of the weekday strip are 69 pixels apart; Sunday's marker stands at 15.
inline constexpr int markerPitch = 69;
inline constexpr int markerOffset = 54;
inline constexpr int designedMarkerLeft = markerPitch * 1 - markerOffset;
constexpr int markerLeftFor(int dayNumber) noexcept
{
    return markerPitch * dayNumber - markerOffset;
}

// What the day status and the commands change in the window.
class DayView
{
public:
    virtual ~DayView() = default;
    virtual void setWeekdayCaption(const std::string &caption) = 0;
    virtual void setStatusMessage(const std::string &message) = 0;
    virtual void setMarkerLeft(int left) = 0;
    virtual void setMarkerFilled(bool filled) = 0;
};

// The day status refresh: sets the caption, reads (or creates) the record, and tells whether
// today's pills are taken. A failing file step leaves the status and the marker as they were
// and lets the RecordError out. Returns the date it refreshed for.
CivilDate refreshDayStatus(DayView &view, const Clock &clock, const DateSettings &settings);

// A new local day has begun while the program runs: the marker goes back to its designed
// outline at Sunday's tile, and the refresh runs again, as a fresh start would show it.
CivilDate startNewDay(DayView &view, const Clock &clock, const DateSettings &settings);

// TAKEN: records today's date text, then fills the marker over today's tile.
void commandTaken(DayView &view, const Clock &clock, const DateSettings &settings);

// Reset: records "0", then clears the marker's fill where it stands.
void commandReset(DayView &view);

} // namespace tabbito
