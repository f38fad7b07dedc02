#pragma once

#include "datetext.h"

#include <array>
#include <string>
#include <string_view>

namespace tabbito {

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

// The caller reads the clock once and passes the day, so that the caption, the date text and
// the marker always agree on it, even around midnight.

// The day status refresh: sets the caption, reads (or creates) the record, and tells whether
// today's pills are taken. A failing file step leaves the status and the marker as they were
// and lets the RecordError out.
void refreshDayStatus(DayView &view, const CivilDate &today, const DateSettings &settings);

// A new local day has begun while the program runs: the window goes back to what a fresh start
// shows before its refresh (the marker's designed outline at Sunday's tile, no status message),
// and the refresh runs again. So a failing refresh looks as it would at a fresh start that day.
void startNewDay(DayView &view, const CivilDate &today, const DateSettings &settings);

// TAKEN: records today's date text, then fills the marker over today's tile.
void commandTaken(DayView &view, const CivilDate &today, const DateSettings &settings);

// Reset: records "0", then clears the marker's fill where it stands.
void commandReset(DayView &view);

} // namespace tabbito
