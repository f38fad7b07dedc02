#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tabbito {

// A local calendar date.
struct CivilDate
{
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31

    // 1 = Sunday .. 7 = Saturday.
    int dayNumber() const noexcept;

    friend bool operator==(const CivilDate &, const CivilDate &) = default;
};

// The regional short date settings. The defaults are the ones used when the locale gives
// none (the C and POSIX locales, or any failure to read it).
struct DateSettings
{
    std::string shortDateFormat = "m/d/yy";
    char dateSeparator = '/';
    std::array<std::string, 12> shortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> longMonthNames{"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
    std::array<std::string, 7> shortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> longDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
};

// Reads the settings of the process's LC_TIME locale (from the environment, as setlocale with
// "" would). Safe to call again whenever the system announces a change.
DateSettings readDateSettings();

// Converts a strftime date format such as nl_langinfo(D_FMT) gives into the pattern language,
// and finds its separator.
DateSettings settingsFromStrftime(std::string_view dateFormat, DateSettings names = {});

// The date written with the pattern: d dd m mm y yy yyy+ ddd dddd mmm mmmm, "/" for the
// separator, quoted text copied without its quotes, letters case-insensitive.
std::string formatDate(std::string_view pattern, const DateSettings &settings,
                       const CivilDate &date);

// The date text: the date in the settings' own short date pattern.
std::string dateText(const DateSettings &settings, const CivilDate &date);

} // namespace tabbito
