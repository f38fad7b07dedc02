// Any pattern with any date and any names: formatting never crashes and writes at most a
// bounded text, a few bytes for each byte of the pattern. Converted locale formats likewise.

#include "datetext.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace tabbito;

// The longest a field can be: a name, or a year of any int written out with its sign.
constexpr std::size_t longestNumber = 11;

std::size_t longestField(const DateSettings &settings)
{
    std::size_t longest = longestNumber;
    const auto measure = [&](const auto &names) {
        for (const std::string &name : names)
            longest = std::max(longest, name.size());
    };
    measure(settings.shortMonthNames);
    measure(settings.longMonthNames);
    measure(settings.shortDayNames);
    measure(settings.longDayNames);
    return longest;
}

void checkBound(const std::string &pattern, const DateSettings &settings, const CivilDate &date)
{
    const std::string text = formatDate(pattern, settings, date);
    // Each token takes at least one byte of the pattern and writes at most the longest field;
    // quoted and plain text write no more than they take.
    if (text.size() > pattern.size() * longestField(settings)) {
        std::fprintf(stderr, "%zu bytes of text from %zu bytes of pattern\n", text.size(),
                     pattern.size());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // Any year; months and days as a calendar has them.
    const CivilDate date{input.ConsumeIntegral<int>(), input.ConsumeIntegralInRange(1, 12),
                         input.ConsumeIntegralInRange(1, 31)};
    DateSettings settings;
    settings.dateSeparator = input.ConsumeIntegral<char>();
    const auto consumeNames = [&](auto &names) {
        for (std::string &name : names)
            name = input.ConsumeRandomLengthString(24);
    };
    if (input.ConsumeBool()) {
        consumeNames(settings.shortMonthNames);
        consumeNames(settings.longMonthNames);
        consumeNames(settings.shortDayNames);
        consumeNames(settings.longDayNames);
    }
    const std::string pattern = input.ConsumeRemainingBytesAsString();

    checkBound(pattern, settings, date);

    // The same bytes as a locale's strftime date format, converted and then used. A
    // conversion writes at most six pattern bytes for each byte (after "%F" has made "-" the
    // separator, "%D" is "mm'/'dd'/'yy"), or keeps the pattern it had.
    const DateSettings converted = settingsFromStrftime(pattern, settings);
    if (converted.shortDateFormat.size() >
        std::max(6 * pattern.size(), settings.shortDateFormat.size())) {
        std::fprintf(stderr, "%zu bytes of pattern from %zu bytes of format\n",
                     converted.shortDateFormat.size(), pattern.size());
        std::abort();
    }
    checkBound(converted.shortDateFormat, converted, date);
    return 0;
}
