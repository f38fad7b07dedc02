#include "daystatus.h"

#include "recordfile.h"

#include <ctime>

namespace tabbito {

const std::array<std::string_view, 8> DayNames{"",          "Sunday",   "Monday", "Tuesday",
                                               "Wednesday", "Thursday", "Friday", "Saturday"};

CivilDate systemToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return {};
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

namespace {

void placeMarker(DayView &view, const CivilDate &date)
{
    view.setMarkerLeft(markerLeftFor(date.dayNumber()));
    view.setMarkerFilled(true);
}

} // namespace

CivilDate refreshDayStatus(DayView &view, const Clock &clock, const DateSettings &settings)
{
    const CivilDate today = clock();
    view.setWeekdayCaption("  Today is " + std::string(DayNames[today.dayNumber()]));
    if (recordExists()) {
        LastTaken = readFirstLine();
    } else {
        writeLine(freshRecord);
        LastTaken = freshRecord;
    }
    if (LastTaken == dateText(settings, today)) {
        view.setStatusMessage(std::string(takenMessage));
        placeMarker(view, today);
    } else {
        view.setStatusMessage(std::string(notTakenMessage));
    }
    return today;
}

CivilDate startNewDay(DayView &view, const Clock &clock, const DateSettings &settings)
{
    view.setMarkerLeft(designedMarkerLeft);
    view.setMarkerFilled(false);
    return refreshDayStatus(view, clock, settings);
}

void commandTaken(DayView &view, const Clock &clock, const DateSettings &settings)
{
    const CivilDate today = clock();
    writeLine(dateText(settings, today));
    placeMarker(view, today);
}

void commandReset(DayView &view)
{
    writeLine(resetRecord);
    view.setMarkerFilled(false);
}

} // namespace tabbito
