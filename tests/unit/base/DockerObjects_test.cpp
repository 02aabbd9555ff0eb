/*
 * Tests the shared helpers in DockerObjects: DockerTime, which reads Unix seconds and RFC 3339
 * text into microseconds, clamps to MIN_US and MAX_US, prints millisecond and nanosecond forms,
 * reads cutoff durations back from now, and decides created. It also tests DockerLabels splitting
 * and matching of label filters, check_filters and filter_list on a Filters map, and DockerId
 * creation and form checks. Most tests walk a table of cases and stream the input into the failure
 * message.
 */
#include "base/DockerObjects.h"

#include "base/DockerError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace Torka::Containers {
namespace {

// One second in microseconds, the unit DockerTime works in.
constexpr int64_t SECOND = 1000000;

// ------------------------------------------------------------------------------------------------------------
// DockerTime

struct ParseCase {
    const char* text;
    // nullopt means the text is refused.
    std::optional<int64_t> expected;  // microseconds since the epoch
};

TEST(DockerTimeTest, ParsesUnixSecondsAndRfc3339) {
    const int64_t new_year_2024 = 1704067200 * SECOND;
    // Traced: a "-0130" offset without a colon is accepted, and local midnight then lies 5400 s
    // later in UTC. Fractions beyond microseconds are truncated, so .1234567 gives 123456.
    // Out-of-range numbers clamp to MIN_US or MAX_US. An RFC 3339 time that an offset pushes past
    // either end is refused rather than clamped. Offsets may not go beyond ±14:00.
    const ParseCase cases[] = {
        // Unix seconds, with fraction, exponent, sign, and the clamped extremes.
        {"1700000000.5", 1700000000 * SECOND + 500000},
        {"0", 0},
        {"-1.5", -1500000},
        {"1e3", 1000 * SECOND},
        {".5", 500000},
        {"5.", 5 * SECOND},
        {"1e999", DockerTime::MAX_US},
        {"-1e999", DockerTime::MIN_US},
        {"Infinity", DockerTime::MAX_US},
        {"-INFINITY", DockerTime::MIN_US},
        {"nan", std::nullopt},
        // RFC 3339 with a zone.
        {"2024-01-01T00:00:00Z", new_year_2024},
        {"2024-01-01t00:00:00z", new_year_2024},
        {"2024-01-01T00:00:00+01:00", new_year_2024 - 3600 * SECOND},
        {"2024-01-01T00:00:00-0130", new_year_2024 + 5400 * SECOND},
        {"2024-01-01T00:00:00+14:00", new_year_2024 - 14 * 3600 * SECOND},
        {"2024-01-01T00:00:00.1234567Z", new_year_2024 + 123456},
        {"2024-01-01T00:00:00.5Z", new_year_2024 + 500000},
        {"2024-02-29T12:00:00Z", 1709208000 * SECOND},
        {"0001-01-01T00:00:00Z", DockerTime::MIN_US},
        {"9999-12-31T23:59:59.999999Z", DockerTime::MAX_US},
        // Refused forms.
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:00+14:01", std::nullopt},
        {"2024-01-01T00:00:00+15:00", std::nullopt},
        {"2024-01-01T00:00:00+01:60", std::nullopt},
        {"2024-01-01T00:00:00+1:00", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-32T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:60:00Z", std::nullopt},
        {"2024-01-01T00:00:60Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"0001-01-01T00:00:00+00:01", std::nullopt},  // before the first representable time
        {"9999-12-31T23:59:59-00:01", std::nullopt},  // after the last
        {" 2024-01-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00Z ", std::nullopt},
        {"", std::nullopt},
        {"10m", std::nullopt},
        {"now", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(DockerTime::parse(c.text), c.expected) << c.text;
}

TEST(DockerTimeTest, ParsedTimesPrintInTheApiForm) {
    // Prints in UTC with exactly three fraction digits and a Z, so the +01:00 input shows one hour
    // earlier.
    EXPECT_EQ(DockerTime::text(*DockerTime::parse("1700000000.5")), "2023-11-14T22:13:20.500Z");
    EXPECT_EQ(DockerTime::text(*DockerTime::parse("2024-01-01T00:00:00+01:00")), "2023-12-31T23:00:00.000Z");
}

// Checks the number grammar: an optional sign, digits with an optional point on either side (but
// not a point alone), and an optional signed exponent with digits. Whitespace, hex, units and
// partial words are refused.
TEST(DockerTimeTest, ParseNumberGrammar) {
    struct Case {
        const char* text;
        bool accepted;
        double value;
    };
    const Case cases[] = {
        {"12", true, 12},       {"+12", true, 12},     {"-12", true, -12},     {"1.25", true, 1.25},
        {".25", true, 0.25},    {"3.", true, 3},       {"1e2", true, 100},     {"1E-2", true, 0.01},
        {"2e+1", true, 20},     {"-.5e1", true, -5},   {"007", true, 7},       {"", false, 0},
        {".", false, 0},        {"+", false, 0},       {"-", false, 0},        {"e5", false, 0},
        {"1e", false, 0},       {"1e+", false, 0},     {"1.2.3", false, 0},    {"0x10", false, 0},
        {" 1", false, 0},       {"1 ", false, 0},      {"1s", false, 0},       {"inf", false, 0},
        {"infinit", false, 0},  {"1,5", false, 0},     {"++1", false, 0},      {"1e1.5", false, 0},
    };
    for (auto& c : cases) {
        // Every refused case expects 0, so starting from 99 shows that a refusal writes 0 into
        // value rather than leaving it unchanged.
        double value = 99;
        EXPECT_EQ(DockerTime::parse_number(c.text, value), c.accepted) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
    double value = 0;
    // Infinity and NaN are accepted in any letter case, with a sign.
    ASSERT_TRUE(DockerTime::parse_number("-InFiNiTy", value));
    EXPECT_TRUE(std::isinf(value) && value < 0);
    ASSERT_TRUE(DockerTime::parse_number("+NaN", value));
    EXPECT_TRUE(std::isnan(value));
    // An exponent too large for a double yields +infinity instead of a refusal.
    ASSERT_TRUE(DockerTime::parse_number("1e400", value));
    EXPECT_TRUE(std::isinf(value) && value > 0);
}

TEST(DockerTimeTest, FromSecondsClampsAndTruncates) {
    struct Case {
        double seconds;
        std::optional<int64_t> expected;
    };
    // Converts toward zero: 1.0000015 s becomes 1000001 µs, and the negative case mirrors it.
    // 253402300799.5 s is still in range, while 253402300800 s and above clamp to MAX_US.
    // -62135596800 s is exactly MIN_US. NaN alone is refused.
    const Case cases[] = {
        {0, 0},
        {1.0000015, 1000001},  // truncated, not rounded
        {-1.0000015, -1000001},
        {253402300799.5, 253402300799500000},
        {253402300800.0, DockerTime::MAX_US},
        {1e300, DockerTime::MAX_US},
        {INFINITY, DockerTime::MAX_US},
        {-62135596799.0, DockerTime::MIN_US + SECOND},
        {-62135596800.0, DockerTime::MIN_US},
        {-INFINITY, DockerTime::MIN_US},
        {NAN, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(DockerTime::from_seconds(c.seconds), c.expected) << c.seconds;
}

TEST(DockerTimeTest, TextAndNanosForms) {
    struct Case {
        int64_t date_us;
        const char* text;
        const char* nanos;
    };
    // text truncates to milliseconds (999999 µs prints .999), and nanos appends three zeros to the
    // microseconds. -1 µs prints as the previous second with .999, so the second is rounded down,
    // not toward zero.
    const Case cases[] = {
        {1704067200 * SECOND + 5, "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000005000Z"},
        {1704067200 * SECOND + 999999, "2024-01-01T00:00:00.999Z", "2024-01-01T00:00:00.999999000Z"},
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000000Z"},
        {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999999000Z"},
        {DockerTime::MIN_US, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000000000Z"},
        {DockerTime::MAX_US, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999999000Z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(DockerTime::text(c.date_us), c.text);
        EXPECT_EQ(DockerTime::nanos(c.date_us), c.nanos);
    }
}

TEST(DockerTimeTest, CutoffReadsTimesAndDurationsBackFromNow) {
    // now has a fraction, showing that cutoff subtracts from the exact now. Only lowercase s, m
    // and h are units. A number with an exponent still takes a unit ("1e1m" is 600 s). A negative
    // duration lies ahead of now, and infinite durations clamp to MIN_US or MAX_US.
    const int64_t now = 1704067200 * SECOND + 123456;
    const ParseCase cases[] = {
        {"10m", now - 600 * SECOND},
        {"90s", now - 90 * SECOND},
        {"1.5h", now - 5400 * SECOND},
        {"0s", now},
        {"-10s", now + 10 * SECOND},
        {"1e1m", now - 600 * SECOND},
        {"infinityh", DockerTime::MIN_US},
        {"-infinitys", DockerTime::MAX_US},
        {"2024-01-01T00:00:00Z", 1704067200 * SECOND},
        {"10", 10 * SECOND},  // a bare number is Unix seconds, not a duration
        {"10d", std::nullopt},
        {"10M", std::nullopt},
        {"s", std::nullopt},
        {"nanm", std::nullopt},
        {"10 m", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(DockerTime::cutoff(c.text, now), c.expected) << c.text;
}

TEST(DockerTimeTest, CutoffWithoutAGivenNowUsesTheClock) {
    // With no now given, cutoff reads the clock, so ten minutes ago must come after the parsed
    // time.
    auto cutoff = DockerTime::cutoff("10m");
    ASSERT_TRUE(cutoff);
    auto before = DockerTime::parse("2024-01-01T00:00:00Z");
    EXPECT_GT(*cutoff, *before);  // this test was written after that date
}

TEST(DockerTimeTest, CreatedKeepsObjectsWithoutAUsableLimit) {
    const int64_t limit = 1704067200 * SECOND;
    struct Case {
        int64_t date_us;
        std::optional<std::string> before;
        bool expected;
    };
    // created returns true when before is absent, empty or unreadable. Otherwise it returns true
    // only for a date strictly earlier than the cutoff: limit - 1 passes, limit does not.
    // "1704067200.5" puts the cutoff half a second after limit, and "1h" is an hour before the
    // clock's now, long after limit.
    const Case cases[] = {
        {limit, std::nullopt, true},
        {limit, "", true},
        {limit, "10d", true},  // unreadable: nothing is pruned by it
        {limit - 1, "2024-01-01T00:00:00Z", true},
        {limit, "2024-01-01T00:00:00Z", false},  // strictly earlier only
        {limit + 1, "2024-01-01T00:00:00Z", false},
        {limit, "1704067200.5", true},
        {limit, "1h", true},  // created long before an hour ago
    };
    for (auto& c : cases)
        EXPECT_EQ(DockerTime::created(c.date_us, c.before), c.expected) << c.before.value_or("<none>");
}

// ------------------------------------------------------------------------------------------------------------
// DockerLabels

TEST(DockerLabelsTest, SplitAtTheFirstEquals) {
    struct Case {
        const char* filter;
        const char* key;
        std::optional<std::string> value;
    };
    // Splits at the first '=' only. Text with no '=' gives a nullopt value, and an empty filter
    // gives an empty key.
    const Case cases[] = {
        {"a", "a", std::nullopt}, {"a=b", "a", "b"}, {"a=", "a", ""},
        {"a=b=c", "a", "b=c"},    {"=b", "", "b"},   {"", "", std::nullopt},
    };
    for (auto& c : cases) {
        // Starting from "stale" shows that split overwrites both outputs in every case.
        std::string key = "stale";
        std::optional<std::string> value = "stale";
        DockerLabels::split(c.filter, key, value);
        EXPECT_EQ(key, c.key) << c.filter;
        EXPECT_EQ(value, c.value) << c.filter;
    }
}

TEST(DockerLabelsTest, MatchAndExcluded) {
    const Labels labels{{"app", "web"}, {"empty", ""}, {"tier", "front=end"}};
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        List filters;
        bool match;
        bool excluded;
    };
    // match is true for an absent or empty list and otherwise needs every filter to hold. excluded
    // is true only for a non-empty list that fully matches. "app=" needs an empty value, so it
    // fails against "web", and the value is compared with case.
    const Case cases[] = {
        {std::nullopt, true, false},
        {List{std::vector<std::string>{}}, true, false},  // an empty list: every filter (none) holds, but excludes nothing
        {List{{"app"}}, true, true},
        {List{{"app=web"}}, true, true},
        {List{{"app=Web"}}, false, false},
        {List{{"app="}}, false, false},
        {List{{"empty"}}, true, true},  // a key alone matches an empty value
        {List{{"empty="}}, true, true},  // "key=" matches only an empty value
        {List{{"missing"}}, false, false},
        {List{{"tier=front=end"}}, true, true},
        {List{{"app", "empty="}}, true, true},
        {List{{"app", "missing"}}, false, false},  // all must hold
    };
    for (auto& c : cases) {
        // Builds a short label for failure messages: the first filter followed by "...", or the
        // list size when the list is empty, or "none" when it is absent.
        std::string name = c.filters ? std::to_string(c.filters->size()) + " filters" : "none";
        if (c.filters && !c.filters->empty()) name = c.filters->front() + "...";
        EXPECT_EQ(DockerLabels::match(labels, c.filters), c.match) << name;
        EXPECT_EQ(DockerLabels::excluded(labels, c.filters), c.excluded) << name;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Filters

TEST(CheckFiltersTest, RefusesTheFirstUnknownNameInByteOrder) {
    // "label!" is allowed as its own name, so names are compared whole and "label" and "label!"
    // are told apart.
    const std::vector<std::string> allowed{"until", "label", "label!"};
    EXPECT_NO_THROW(check_filters({}, allowed));
    EXPECT_NO_THROW(check_filters({{"label", {"a"}}, {"label!", {}}, {"until", {"1h"}}}, allowed));
    try {
        // Three names are unknown. The error names "Beta" because uppercase sorts before lowercase
        // in byte order, ahead of "dangling" and "zeta". Status 400 marks it as a client error.
        check_filters({{"zeta", {}}, {"label", {}}, {"dangling", {"true"}}, {"Beta", {}}}, allowed);
        FAIL() << "no error";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_STREQ(error.what(), "invalid filter 'Beta'");
    }
}

TEST(CheckFiltersTest, FilterListTellsAbsentFromEmpty) {
    const Filters filters{{"label", {}}, {"name", {"a", "b"}}};
    // An empty list for a present name comes back as an empty vector, and an absent name comes
    // back as nullopt, so callers can tell the two apart.
    EXPECT_EQ(filter_list(filters, "label"), std::vector<std::string>{});
    EXPECT_EQ(filter_list(filters, "name"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(filter_list(filters, "id"), std::nullopt);
}

// ------------------------------------------------------------------------------------------------------------
// DockerId

TEST(DockerIdTest, MakesDistinctLowercaseHexIds) {
    // A set of 100 made ids of size 100 shows no repeats, and each must pass is_id.
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        auto id = DockerId::make();
        EXPECT_TRUE(DockerId::is_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(DockerIdTest, IdFormAndShortId) {
    const std::string id(64, 'a');
    // is_id requires exactly 64 characters, all lowercase hex; a 65th character, an uppercase
    // letter or a 'g' fails it.
    EXPECT_TRUE(DockerId::is_id(id));
    EXPECT_TRUE(DockerId::is_id("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(DockerId::is_id(std::string(63, 'a')));
    EXPECT_FALSE(DockerId::is_id(std::string(65, 'a')));
    EXPECT_FALSE(DockerId::is_id(std::string(63, 'a') + "A"));
    EXPECT_FALSE(DockerId::is_id(std::string(63, 'a') + "g"));
    // short_id keeps the first 12 characters and returns shorter input unchanged.
    EXPECT_EQ(DockerId::short_id("0123456789abcdef0123"), "0123456789ab");
    EXPECT_EQ(DockerId::short_id("abc"), "abc");
}

}  // namespace
}  // namespace Torka::Containers
