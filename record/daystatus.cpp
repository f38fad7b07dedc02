/*
 * Decides whether today's pills count as taken by comparing the record's first line with today's
 * date text, and shows the answer through DayView. A refresh keeps the line it read or created in
 * LastTaken. The two commands write the record first and then touch only the marker, so the status
 * message stays as it was.
 */
#include "daystatus.h"

#include "recordfile.h"

namespace tabbito {

const std::array<std::string_view, 8> DayNames{"",          "Sunday",   "Monday", "Tuesday",
                                               "Wednesday", "Thursday", "Friday", "Saturday"};

namespace {

void placeMarker(DayView &view, const CivilDate &date)
{
    // Thursday is day 5, so its marker goes to 69 * 5 - 54 = 291.
    view.setMarkerLeft(markerLeftFor(date.dayNumber()));
    view.setMarkerFilled(true);
}

} // namespace

void refreshDayStatus(DayView &view, const CivilDate &today, const DateSettings &settings)
{
    view.setWeekdayCaption("  Today is " + std::string(DayNames[today.dayNumber()]));
    // A record that another copy makes meanwhile is read, never overwritten.
    if (!recordExists() && createRecord(freshRecord))
        LastTaken = freshRecord;
    else
        LastTaken = readFirstLine();
    // The match is on text, so a record written today under another date pattern can fail it.
    if (LastTaken == dateText(settings, today)) {
        view.setStatusMessage(std::string(takenMessage));
        placeMarker(view, today);
    } else {
        view.setStatusMessage(std::string(notTakenMessage));
    }
}

void startNewDay(DayView &view, const CivilDate &today, const DateSettings &settings)
{
    view.setMarkerLeft(designedMarkerLeft);
    view.setMarkerFilled(false);
    view.setStatusMessage({});
    refreshDayStatus(view, today, settings);
}

void commandTaken(DayView &view, const CivilDate &today, const DateSettings &settings)
{
    writeLine(dateText(settings, today));
    placeMarker(view, today);
}

void commandReset(DayView &view)
{
    writeLine(resetRecord);
    view.setMarkerFilled(false);
}

} // namespace tabbito
