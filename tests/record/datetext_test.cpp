/*
 * Checks how a calendar date becomes text, from the weekday number up to settings read from the
 * process's locale. Most tests walk a table of cases, format a fixed Saturday and compare the
 * exact text; a scoped trace names the failing row. The strftime tests convert a format into a
 * pattern and separator, then format with the result, so both halves must agree. The locale tests
 * change environment variables that the whole process shares, so their fixture saves and restores
 * them around each test.
 */
#include "datetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tabbito {
namespace {

// Saturday, 2 January 2027.
constexpr CivilDate january2{2027, 1, 2};

// Default settings with a dot as separator and just two names replaced: index 6 is Saturday and
// index 0 is January, the names january2 needs. Another weekday or month would still come out with
// its default name, and shortDateFormat keeps its default too.
DateSettings dotted()
{
    DateSettings settings;
    settings.dateSeparator = '.';
    settings.shortDayNames[6] = "Sa";
    settings.longMonthNames[0] = "Januar";
    return settings;
}

// Numbers run from 1 for Sunday to 7 for Saturday: 2 January 2027 gives 7 and the next day wraps
// to 1. The other rows cover a leap day in a century year and the last day of a leap year.
TEST(DateTextTest, DayNumberCountsFromSunday)
{
    const struct
    {
        CivilDate date;
        int dayNumber;
    } cases[] = {
        {{1970, 1, 1}, 5}, {{2000, 2, 29}, 3},  {{2027, 1, 2}, 7},
        {{2027, 1, 3}, 1}, {{2024, 12, 31}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.date.year) + "-" + std::to_string(c.date.month) + "-" +
                     std::to_string(c.date.day));
        EXPECT_EQ(c.date.dayNumber(), c.dayNumber);
    }
}

// The length of a run of letters picks the form: d gives 2, dd gives 02, ddd gives Sat, dddd or
// longer gives Saturday. An unquoted slash becomes the separator, while a quoted one stays a
// slash. An unclosed quote runs to the end of the pattern.
TEST(DateTextTest, FormatsThePatternLanguage)
{
    const struct
    {
        const char *name;
        const char *pattern;
        DateSettings settings;
        CivilDate date;
        const char *text;
    } cases[] = {
        {"default-short", "m/d/yy", {}, january2, "1/2/27"},
        {"two-digit-day-month", "dd/mm/yyyy", {}, january2, "02/01/2027"},
        {"two-digit-fields-stay-two", "mm/dd/yy", {}, {2027, 11, 23}, "11/23/27"},
        {"one-letter-fields-grow", "m/d/y", {}, {2027, 11, 23}, "11/23/27"},
        {"two-digit-year-keeps-zero", "yy", {}, {2005, 3, 4}, "05"},
        {"three-y-is-four-digits", "yyy", {}, {2005, 3, 4}, "2005"},
        {"five-y-is-four-digits", "yyyyy", {}, january2, "2027"},
        {"case-insensitive", "YYYY-Mm-dD", {}, january2, "2027-01-02"},
        {"names", "ddd dddd mmm mmmm", {}, january2, "Sat Saturday Jan January"},
        {"long-runs-are-long-names", "ddddd mmmmm", {}, january2, "Saturday January"},
        {"names-from-settings", "ddd, d. mmmm yyyy", dotted(), january2, "Sa, 2. Januar 2027"},
        {"separator-replaces-slash", "dd/mm/yyyy", dotted(), january2, "02.01.2027"},
        {"single-quoted", "'day' d", {}, january2, "day 2"},
        {"double-quoted", "\"of\" mmmm", {}, january2, "of January"},
        {"quote-inside-other-quotes", "\"'\"d'\"'", {}, january2, "'2\""},
        {"quoted-slash-stays", "d'/'m", dotted(), january2, "2/1"},
        {"unclosed-quote", "d 'rest", {}, january2, "2 rest"},
        {"other-characters-copied", "d-m-y x\xc3\xa4", {}, january2, "2-1-27 x\xc3\xa4"},
        {"empty", "", {}, january2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern is passed in, so the settings supply only the separator and the names here.
        EXPECT_EQ(formatDate(c.pattern, c.settings, c.date), c.text);
    }
}

TEST(DateTextTest, DateTextUsesTheSettingsOwnPattern)
{
    DateSettings settings = dotted();
    settings.shortDateFormat = "dd/mm/yyyy";
    EXPECT_EQ(dateText(settings, january2), "02.01.2027");
    EXPECT_EQ(dateText({}, january2), "1/2/27");
}

// A single character between fields becomes the separator and is written as a slash in the
// pattern: "%d.%m.%Y." gives "dd/mm/yyyy." with a dot, the last dot staying literal. Longer text
// between fields stays literal, with its letters quoted, and leaves the separator at a slash. An
// unknown conversion, or a format with no fields, gives the default pattern.
TEST(DateTextTest, ConvertsStrftimeFormats)
{
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // break, the d or 0 that follows would join the escape.
    const struct
    {
        const char *name;
        const char *format;
        const char *pattern;
        char separator;
        const char *text; // 2 January 2027 in the converted pattern
    } cases[] = {
        {"c-locale", "%m/%d/%y", "mm/dd/yy", '/', "01/02/27"},
        {"german", "%d.%m.%Y", "dd/mm/yyyy", '.', "02.01.2027"},
        {"trailing-separator-stays-literal", "%d.%m.%Y.", "dd/mm/yyyy.", '.', "02.01.2027."},
        {"iso-dashes", "%Y-%m-%d", "yyyy/mm/dd", '-', "2027-01-02"},
        {"short-d", "%D", "mm/dd/yy", '/', "01/02/27"},
        {"short-f", "%F", "yyyy/mm/dd", '-', "2027-01-02"},
        {"unpadded", "%e.%-m.%Y", "d/m/yyyy", '.', "2.1.2027"},
        {"names", "%a %e %b %Y", "ddd/d/mmm/yyyy", ' ', "Sat 2 Jan 2027"},
        {"long-names", "%A %B", "dddd/mmmm", ' ', "Saturday January"},
        {"h-is-short-month", "%h", "mmm", '/', "Jan"},
        {"modifiers", "%Od.%Om.%Ey", "dd/mm/yy", '.', "02.01.27"},
        {"long-separator", "%Y. %m. %d.", "yyyy. mm. dd.", '/', "2027. 01. 02."},
        {"multibyte-separator", "%Y\xe5\xb9\xb4%m\xe6\x9c\x88%d\xe6\x97\xa5",
         "yyyy\xe5\xb9\xb4mm\xe6\x9c\x88"
         "dd\xe6\x97\xa5",
         '/',
         "2027\xe5\xb9\xb4"
         "01\xe6\x9c\x88"
         "02\xe6\x97\xa5"},
        {"literal-letters-quoted", "%d de %B de %Y", "dd 'de' mmmm 'de' yyyy", '/',
         "02 de January de 2027"},
        {"letter-separator", "%dT%m", "dd/mm", 'T', "02T01"},
        {"trailing-letter", "%Y-%m-%dT", "yyyy/mm/dd'T'", '-', "2027-01-02T"},
        {"quote-literals", "'%y\"", "\"'\"yy'\"'", '/', "'27\""},
        {"slash-when-separator-differs", "%d.%m/%y", "dd/mm'/'yy", '.', "02.01/27"},
        {"percent", "%d%%%m", "dd/mm", '%', "02%01"},
        {"unknown-conversion", "%H:%M", "m/d/yy", '/', "1/2/27"},
        {"no-fields", "date", "m/d/yy", '/', "1/2/27"},
        {"empty", "", "m/d/yy", '/', "1/2/27"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DateSettings settings = settingsFromStrftime(c.format);
        // The text alone would not prove the conversion: "dd.mm.yyyy" with a slash as separator
        // would also print 02.01.2027.
        EXPECT_EQ(settings.shortDateFormat, c.pattern);
        EXPECT_EQ(settings.dateSeparator, c.separator);
        EXPECT_EQ(dateText(settings, january2), c.text);
    }
}

// The names come from the settings passed in, while the layout comes from the format.
TEST(DateTextTest, ConvertingKeepsTheGivenNames)
{
    const DateSettings settings = settingsFromStrftime("%a %d. %B", dotted());
    EXPECT_EQ(dateText(settings, january2), "Sa 02. Januar");
}

// Sets the locale variables for one test and puts the old ones back after.
class LocaleEnvironmentTest : public ::testing::Test
{
protected:
    // Listed from strongest to weakest. The saved values and the array in setLocaleVariables match
    // this list by index, so all three must keep one order.
    static constexpr const char *variables[] = {"LC_ALL", "LC_TIME", "LANG"};

    void SetUp() override
    {
        for (std::size_t i = 0; i < std::size(variables); ++i) {
            const char *value = std::getenv(variables[i]);
            // Copied into a string, because a later setenv may invalidate the pointer getenv
            // returned.
            m_saved[i] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }

    void TearDown() override
    {
        for (std::size_t i = 0; i < std::size(variables); ++i) {
            if (m_saved[i])
                setenv(variables[i], m_saved[i]->c_str(), 1);
            else
                unsetenv(variables[i]);
        }
    }

    // A null argument unsets its variable, so nothing from the previous row or the caller's
    // environment shows through.
    static void setLocaleVariables(const char *all, const char *time, const char *lang)
    {
        const char *values[] = {all, time, lang};
        for (std::size_t i = 0; i < std::size(variables); ++i) {
            if (values[i])
                setenv(variables[i], values[i], 1);
            else
                unsetenv(variables[i]);
        }
    }

private:
    // No value means the variable was unset, which differs from set but empty; TearDown then
    // unsets it again.
    std::optional<std::string> m_saved[std::size(variables)];
};

// An unset or missing locale gives the same defaults as C. The German and US rows therefore need
// those locales installed on the machine.
TEST_F(LocaleEnvironmentTest, ReadsTheTimeLocaleFromTheEnvironment)
{
    const struct
    {
        const char *name;
        const char *all;
        const char *time;
        const char *lang;
        const char *pattern;
        char separator;
        const char *text;
        const char *saturday;
    } cases[] = {
        {"c", "C", nullptr, nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"c-utf8", "C.UTF-8", nullptr, nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"posix", "POSIX", nullptr, nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"nothing-set", nullptr, nullptr, nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"missing-locale", "xx_XX.UTF-8", nullptr, nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"english-us", "en_US.UTF-8", nullptr, nullptr, "mm/dd/yyyy", '/', "01/02/2027", "Sat"},
        {"german", "de_DE.UTF-8", nullptr, nullptr, "dd/mm/yyyy", '.', "02.01.2027", "Sa"},
        {"time-over-lang", nullptr, "de_DE.UTF-8", "en_US.UTF-8", "dd/mm/yyyy", '.', "02.01.2027",
         "Sa"},
        {"all-over-time", "C", "de_DE.UTF-8", nullptr, "m/d/yy", '/', "1/2/27", "Sat"},
        {"lang-alone", nullptr, nullptr, "en_US.UTF-8", "mm/dd/yyyy", '/', "01/02/2027", "Sat"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before readDateSettings, which takes the locale from these variables.
        setLocaleVariables(c.all, c.time, c.lang);
        const DateSettings settings = readDateSettings();
        EXPECT_EQ(settings.shortDateFormat, c.pattern);
        EXPECT_EQ(settings.dateSeparator, c.separator);
        EXPECT_EQ(dateText(settings, january2), c.text);
        EXPECT_EQ(settings.shortDayNames[6], c.saturday);
    }
}

// 1 March 2027 is a Monday and 5 December a Sunday, so long and short names are both read,
// including one with a non-ASCII letter in UTF-8.
TEST_F(LocaleEnvironmentTest, ReadsTheLocalesNames)
{
    setLocaleVariables("de_DE.UTF-8", nullptr, nullptr);
    const DateSettings settings = readDateSettings();
    EXPECT_EQ(formatDate("dddd, d. mmmm yyyy", settings, {2027, 3, 1}),
              "Montag, 1. M\xc3\xa4rz 2027");
    EXPECT_EQ(formatDate("ddd mmm", settings, {2027, 12, 5}), "So Dez");
}

} // namespace
} // namespace tabbito
