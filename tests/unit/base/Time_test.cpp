/*
 * Checks parsing and formatting of times held as signed microseconds since the Unix epoch. The
 * parser takes only a full date, time and zone in fixed-width fields, with an optional fraction
 * after a dot or comma. The formatters give an API form with milliseconds and a shortest ISO form,
 * and the last loop requires the ISO form to parse back to the same count.
 */
#include "base/Time.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// Microseconds per second; every expected value below is in microseconds.
constexpr int64_t SECOND = 1000000;
const int64_t NEW_YEAR_2024 = 1704067200 * SECOND;

TEST(TimeTest, ParseIso8601) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    // The +02:00 row takes two hours off 02:00, and -0130 adds an hour and a half to 22:30; both
    // land on NEW_YEAR_2024. The leap-day row is 59 days of 86400 seconds later, and digits past
    // the sixth are cut, so .123456789 gives 123456.
    const Case cases[] = {
        {"2024-01-01T00:00:00Z", NEW_YEAR_2024},
        {"2024-01-01t00:00:00z", NEW_YEAR_2024},
        {"2024-01-01 00:00:00Z", NEW_YEAR_2024},
        {"2024-01-01T00:00:00.5Z", NEW_YEAR_2024 + 500000},
        {"2024-01-01T00:00:00,25Z", NEW_YEAR_2024 + 250000},
        {"2024-01-01T00:00:00.123456789Z", NEW_YEAR_2024 + 123456},
        {"2024-01-01T02:00:00+02:00", NEW_YEAR_2024},
        {"2023-12-31T22:30:00-0130", NEW_YEAR_2024},
        {"2024-02-29T00:00:00Z", 1709164800 * SECOND},
        {"2016-12-31T23:59:60Z", 1483228800 * SECOND},  // a leap second lands on the next minute
        {"1969-12-31T23:59:59Z", -SECOND},
        // Impossible dates and times are refused rather than carried into the next month.
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-01T00:00:00Z", std::nullopt},
        {"2024-01-00T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        // Every field has its exact number of digits, without signs or white space.
        {"2024-01-01T-1:00:00Z", std::nullopt},
        {"2024-1-01T00:00:00Z", std::nullopt},
        {" 2024-01-01T00:00:00Z", std::nullopt},
        {"+024-01-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00+1:00", std::nullopt},
        {"2024-01-01T00:00:00+01:-5", std::nullopt},
        {"2024-01-01T00:00:00+01:60", std::nullopt},
        // Zone and tail.
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:00Zjunk", std::nullopt},
        {"2024-01-01", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_iso8601(c.text), c.expected) << c.text;
}

TEST(TimeTest, FormatsApiAndIsoTimes) {
    struct Case {
        int64_t real_us;
        const char* api;
        const char* iso;
    };
    // The API form floors to milliseconds, so -1 shows 999 in the previous second and 1234 shows
    // .001. The ISO form drops trailing zeros, and the whole fraction when it is zero.
    const Case cases[] = {
        {NEW_YEAR_2024, "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00Z"},
        {NEW_YEAR_2024 + 500000, "2024-01-01T00:00:00.500Z", "2024-01-01T00:00:00.5Z"},
        {NEW_YEAR_2024 + 1234, "2024-01-01T00:00:00.001Z", "2024-01-01T00:00:00.001234Z"},
        {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999999Z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(api_time(c.real_us), c.api);
        EXPECT_EQ(iso8601(c.real_us), c.iso);
        EXPECT_EQ(parse_iso8601(iso8601(c.real_us)), c.real_us);
    }
}

}  // namespace
}  // namespace Torka::Containers
