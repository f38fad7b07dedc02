#include "datetext.h"

#include <chrono>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <utility>
#include <vector>

namespace tabbito {

int CivilDate::dayNumber() const noexcept
{
    using namespace std::chrono;
    const sys_days days{std::chrono::year{year} / std::chrono::month{unsigned(month)} /
                        std::chrono::day{unsigned(day)}};
    return int(weekday{days}.c_encoding()) + 1;
}

namespace {

char asciiLower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isAsciiLetter(char c) noexcept
{
    return asciiLower(c) >= 'a' && asciiLower(c) <= 'z';
}

std::string digits(int value, int width)
{
    std::string text = std::to_string(value);
    if (int(text.size()) < width)
        text.insert(0, std::size_t(width) - text.size(), '0');
    return text;
}

// One token of the pattern language: a run of the letter d, m or y. Runs longer than the
// longest named form mean that form, as yyy and longer already mean the four-digit year.
std::string field(char letter, std::size_t run, const DateSettings &settings, const CivilDate &date)
{
    switch (letter) {
    case 'd':
        if (run <= 2)
            return digits(date.day, int(run));
        return run == 3 ? settings.shortDayNames[date.dayNumber() - 1]
                        : settings.longDayNames[date.dayNumber() - 1];
    case 'm':
        if (run <= 2)
            return digits(date.month, int(run));
        return run == 3 ? settings.shortMonthNames[date.month - 1]
                        : settings.longMonthNames[date.month - 1];
    default:
        return run <= 2 ? digits(date.year % 100, 2) : digits(date.year, 4);
    }
}

// A piece of a strftime format: a field already written in the pattern language, or one
// literal byte.
struct Piece
{
    bool isField;
    std::string text;
};

// Splits a strftime date format into pieces; false for a conversion that has no counterpart in
// the pattern language.
bool parseStrftime(std::string_view format, std::vector<Piece> &pieces)
{
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            pieces.push_back({false, std::string(1, format[i])});
            continue;
        }
        bool padded = true;
        // Flags, a width and the E and O modifiers change nothing the pattern can tell, except
        // "-", which drops the leading zero.
        while (++i < format.size() &&
               std::string_view("-_0^#123456789EO").find(format[i]) != std::string_view::npos) {
            if (format[i] == '-')
                padded = false;
        }
        if (i == format.size())
            return false;
        switch (format[i]) {
        case 'd':
            pieces.push_back({true, padded ? "dd" : "d"});
            break;
        case 'e':
            pieces.push_back({true, "d"});
            break;
        case 'm':
            pieces.push_back({true, padded ? "mm" : "m"});
            break;
        case 'y':
            pieces.push_back({true, "yy"});
            break;
        case 'Y':
            pieces.push_back({true, "yyyy"});
            break;
        case 'b':
        case 'h':
            pieces.push_back({true, "mmm"});
            break;
        case 'B':
            pieces.push_back({true, "mmmm"});
            break;
        case 'a':
            pieces.push_back({true, "ddd"});
            break;
        case 'A':
            pieces.push_back({true, "dddd"});
            break;
        case 'D':
            parseStrftime("%m/%d/%y", pieces);
            break;
        case 'F':
            parseStrftime("%Y-%m-%d", pieces);
            break;
        case '%':
            pieces.push_back({false, "%"});
            break;
        default:
            return false;
        }
    }
    return true;
}

std::string timeLocaleName()
{
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "C";
}

template <std::size_t N>
void readNames(locale_t locale, const nl_item (&items)[N], std::array<std::string, N> &names)
{
    for (std::size_t i = 0; i < N; ++i)
        names[i] = nl_langinfo_l(items[i], locale);
}

} // namespace

DateSettings settingsFromStrftime(std::string_view dateFormat, DateSettings names)
{
    DateSettings settings = std::move(names);
    std::vector<Piece> pieces;
    if (!parseStrftime(dateFormat, pieces))
        return settings;

    std::vector<std::size_t> fields;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].isField)
            fields.push_back(i);
    }
    if (fields.empty())
        return settings;

    char separator = '/';
    if (fields.size() >= 2 && fields[1] - fields[0] == 2)
        separator = pieces[fields[0] + 1].text[0];

    // Literal letters, quotes and slashes are quoted, or they would be read as fields, quoted
    // text or the separator.
    std::string pattern;
    std::string quoted;
    const auto flushQuoted = [&] {
        if (!quoted.empty())
            pattern += '\'' + std::exchange(quoted, {}) + '\'';
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const char c = pieces[i].text[0];
        const bool betweenFields = i > fields.front() && i < fields.back();
        if (pieces[i].isField || (betweenFields && c == separator)) {
            flushQuoted();
            pattern += pieces[i].isField ? pieces[i].text : "/";
        } else if (c == '\'') {
            flushQuoted();
            pattern += "\"'\"";
        } else if (isAsciiLetter(c) || c == '"' || c == '/') {
            quoted += c;
        } else {
            flushQuoted();
            pattern += c;
        }
    }
    flushQuoted();
    settings.shortDateFormat = pattern;
    settings.dateSeparator = separator;
    return settings;
}

DateSettings readDateSettings()
{
    // The plain C locale's own format has leading zeros; the program's defaults apply there.
    const std::string name = timeLocaleName();
    if (name == "C" || name == "POSIX" || name.starts_with("C."))
        return {};

    // A locale object of its own, so reading the settings changes no global state.
    const locale_t locale = newlocale(LC_TIME_MASK, "", locale_t(nullptr));
    if (locale == locale_t(nullptr))
        return {};
    DateSettings names;
    readNames(locale, {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7},
              names.shortDayNames);
    readNames(locale, {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7}, names.longDayNames);
    readNames(locale,
              {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5, ABMON_6, ABMON_7, ABMON_8, ABMON_9,
               ABMON_10, ABMON_11, ABMON_12},
              names.shortMonthNames);
    readNames(
        locale,
        {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6, MON_7, MON_8, MON_9, MON_10, MON_11, MON_12},
        names.longMonthNames);
    const std::string dateFormat = nl_langinfo_l(D_FMT, locale);
    freelocale(locale);
    return settingsFromStrftime(dateFormat, std::move(names));
}

std::string formatDate(std::string_view pattern, const DateSettings &settings,
                       const CivilDate &date)
{
    std::string text;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'' || c == '"') {
            // Quoted text is copied as it stands; an unclosed quote runs to the end.
            const std::size_t close = pattern.find(c, i + 1);
            const std::size_t end = close == std::string_view::npos ? pattern.size() : close;
            text += pattern.substr(i + 1, end - i - 1);
            i = end == pattern.size() ? end : end + 1;
        } else if (c == '/') {
            text += settings.dateSeparator;
            ++i;
        } else if (const char letter = asciiLower(c);
                   letter == 'd' || letter == 'm' || letter == 'y') {
            std::size_t run = 1;
            while (i + run < pattern.size() && asciiLower(pattern[i + run]) == letter)
                ++run;
            text += field(letter, run, settings, date);
            i += run;
        } else {
            text += c;
            ++i;
        }
    }
    return text;
}

std::string dateText(const DateSettings &settings, const CivilDate &date)
{
    return formatDate(settings.shortDateFormat, settings, date);
}

} // namespace tabbito
