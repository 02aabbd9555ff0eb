/*
 * Table-driven gtest cases pin down the health-check bookkeeping. HealthState turns a container's
 * and an image's Healthcheck JSON into settings, converts waits into bounded milliseconds, and
 * moves a status and a failing streak as results arrive. CheckResult gathers one run's output and
 * exit status. The status tests follow one order of calls: begin() hands out a token, record() and
 * pause() take that token, and stop(), a later begin() or disable() make the old token stale so
 * its late results are dropped. json() shows what an inspect reports, and it has nothing at all
 * until begin() runs.
 */
#include "exec/CheckResult.h"
#include "exec/HealthState.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// Healthcheck durations in the JSON are nanoseconds, and settings_of reports them in seconds, so
// 60 * SECOND_NS comes back as 60.
constexpr int64_t SECOND_NS = 1000000000;

TEST(HealthState, SettingsOfAHealthcheck) {
    // The member initialisers are what settings_of must yield when the JSON gives no usable value:
    // interval and timeout 30 s, start period 0, start interval 5 s and three retries.
    struct Row {
        const char* what;
        Json healthcheck;
        std::optional<std::vector<std::string>> command;  // none: no checking at all
        double interval = 30, timeout = 30, start_period = 0, start_interval = 5;
        int32_t retries = 3;
    };
    // The test array's first word decides the command. NONE, or an empty or missing test, turns
    // checking off, and so does a non-text word. CMD-SHELL joins the remaining words with spaces
    // into one /bin/sh -c argument, and any other first word is treated as CMD. Non-positive
    // durations and retries, fractional retries and retries given as text all fall back to the
    // defaults, while 4.0 is accepted as 4.
    std::vector<Row> rows = {
        {"no object", Json(), std::nullopt},
        {"no test", Json::object(), std::nullopt},
        {"empty test", {{"Test", Json::array()}}, std::nullopt},
        {"NONE switches an image's check off", {{"Test", Json::array({"NONE"})}, {"Interval", SECOND_NS}}, std::nullopt},
        {"a test with a non-text word is no test", {{"Test", {"CMD", 1}}}, std::nullopt},
        {"CMD-SHELL runs its words under a shell", {{"Test", {"CMD-SHELL", "exit", "1"}}},
         std::vector<std::string>{"/bin/sh", "-c", "exit 1"}},
        {"CMD runs its words as they are", {{"Test", {"CMD", "true", "a b"}}}, std::vector<std::string>{"true", "a b"}},
        {"another first word counts as CMD", {{"Test", {"EXEC", "true"}}}, std::vector<std::string>{"true"}},
        {"durations in nanoseconds",
         {{"Test", {"CMD", "true"}},
          {"Interval", SECOND_NS},
          {"Timeout", 1.5e9},
          {"StartPeriod", 60 * SECOND_NS},
          {"StartInterval", 2 * SECOND_NS},
          {"Retries", 2}},
         std::vector<std::string>{"true"}, 1, 1.5, 60, 2, 2},
        {"zero and negative values take the defaults",
         {{"Test", {"CMD", "true"}}, {"Interval", 0}, {"Timeout", -5}, {"StartInterval", 0}, {"Retries", 0}},
         std::vector<std::string>{"true"}},
        {"retries must be whole", {{"Test", {"CMD", "true"}}, {"Retries", 2.5}}, std::vector<std::string>{"true"}},
        {"retries as a whole real", {{"Test", {"CMD", "true"}}, {"Retries", 4.0}}, std::vector<std::string>{"true"}, 30,
         30, 0, 5, 4},
        {"retries as text don't count", {{"Test", {"CMD", "true"}}, {"Retries", "4"}}, std::vector<std::string>{"true"}},
    };
    for (auto& row : rows) {
        auto settings = HealthState::settings_of(row.healthcheck);
        // A row without a command means settings_of must return no settings at all, and only rows
        // with settings go on to have their fields compared.
        ASSERT_EQ(settings.has_value(), row.command.has_value()) << row.what;
        if (!settings) continue;
        EXPECT_EQ(settings->command, *row.command) << row.what;
        EXPECT_DOUBLE_EQ(settings->interval, row.interval) << row.what;
        EXPECT_DOUBLE_EQ(settings->timeout, row.timeout) << row.what;
        EXPECT_DOUBLE_EQ(settings->start_period, row.start_period) << row.what;
        EXPECT_DOUBLE_EQ(settings->start_interval, row.start_interval) << row.what;
        EXPECT_EQ(settings->retries, row.retries) << row.what;
    }
}

TEST(HealthState, TheContainersCheckOverlaysTheImages) {
    // The image's check sets a test, a 7 s interval and 9 retries, and each container row is laid
    // over it.
    Json image = {{"Healthcheck", {{"Test", {"CMD", "image-check"}}, {"Interval", 7 * SECOND_NS}, {"Retries", 9}}}};
    struct Row {
        const char* what;
        Json config;
        Json image_config;
        Json expected;
    };
    // The merge takes each field the container sets to a non-zero value and keeps the image's
    // field otherwise. In the interval row, Retries 0 leaves the image's 9 and the missing Test
    // leaves image-check. A container Test, even NONE, replaces the image's, and a Healthcheck
    // that is not an object is ignored.
    std::vector<Row> rows = {
        {"neither has one", Json::object(), Json::object(), Json::object()},
        {"the image's alone", Json::object(), image, image["Healthcheck"]},
        {"a container's without the image's", {{"Healthcheck", {{"Test", Json::array({"NONE"})}}}}, Json::object(),
         {{"Test", Json::array({"NONE"})}}},
        {"NONE wins over the image's test", {{"Healthcheck", {{"Test", Json::array({"NONE"})}}}}, image,
         {{"Test", Json::array({"NONE"})}, {"Interval", 7 * SECOND_NS}, {"Retries", 9}}},
        {"only an interval keeps the image's test",
         {{"Healthcheck", {{"Interval", SECOND_NS}, {"Retries", 0}}}},
         image,
         {{"Interval", SECOND_NS}, {"Retries", 9}, {"Test", {"CMD", "image-check"}}}},
        {"a healthcheck that is no object leaves the image's", {{"Healthcheck", "x"}}, image, image["Healthcheck"]},
    };
    // The merged object is compared as a whole, so an extra or a missing key fails the row.
    for (auto& row : rows) EXPECT_EQ(HealthState::healthcheck_of(row.config, row.image_config), row.expected) << row.what;
}

TEST(HealthState, SleepsAreWholeMillisecondsWithinTheirBounds) {
    struct Row {
        double seconds;
        int64_t ms;
    };
    // Seconds are scaled to milliseconds and truncated, so 1.5 gives 1500 and 0.0004 gives 0.
    // Negative values and NaN give 0, and anything past the cap, infinity included, gives
    // 2147483646.
    for (auto& row : std::vector<Row>{{1, 1000}, {1.5, 1500}, {0, 0}, {-3, 0}, {NAN, 0}, {1e12, 2147483646},
                                      {INFINITY, 2147483646}, {0.0004, 0}})
        EXPECT_EQ(HealthState::sleep_ms(row.seconds), row.ms) << row.seconds;
}

// The status moves as a sequence of results says. Each step: exit code, inside the
// start period, then the status and streak expected after it and the event, if any.
TEST(HealthState, StatusFollowsTheResults) {
    struct Step {
        int32_t code;
        bool in_start;
        std::string status;
        int32_t streak;
        std::optional<std::string> event;
    };
    struct Row {
        const char* what;
        int32_t retries;
        std::vector<Step> steps;
    };
    // With retries 2, a first failure leaves the status starting at streak 1. The second failure
    // reaches the retry count and turns it unhealthy with one event, and a third only raises the
    // streak. An event is reported only when the status changes, and any non-zero code such as -1
    // counts as a failure. Failures inside the start period leave the streak at 0. A pass resets
    // the streak and makes the status healthy, even inside the start period.
    std::vector<Row> rows = {
        {"a pass makes it healthy at once", 3, {{0, false, "healthy", 0, "healthy"}, {0, false, "healthy", 0, {}}}},
        {"failures count up to the retries",
         2,
         {{1, false, "starting", 1, {}}, {1, false, "unhealthy", 2, "unhealthy"}, {1, false, "unhealthy", 3, {}}}},
        {"a pass ends the streak and recovers",
         2,
         {{0, false, "healthy", 0, "healthy"},
          {1, false, "healthy", 1, {}},
          {0, false, "healthy", 0, {}},
          {-1, false, "healthy", 1, {}},
          {-1, false, "unhealthy", 2, "unhealthy"},
          {0, false, "healthy", 0, "healthy"}}},
        {"failures inside the start period don't count",
         1,
         {{1, true, "starting", 0, {}}, {1, true, "starting", 0, {}}, {1, false, "unhealthy", 1, "unhealthy"}}},
        {"a pass inside the start period counts", 3, {{1, true, "starting", 0, {}}, {0, true, "healthy", 0, "healthy"}}},
        {"one retry", 1, {{7, false, "unhealthy", 1, "unhealthy"}}},
    };
    for (auto& row : rows) {
        // Each row starts from a fresh state. begin() sets the status to starting and returns the
        // token that every record() of this run must pass for its result to count.
        HealthState health;
        int64_t mine = health.begin();
        EXPECT_EQ(health.status(), "starting") << row.what;
        for (size_t i = 0; i < row.steps.size(); i++) {
            auto& step = row.steps[i];
            // entry's times and output don't matter here. The exit code is given twice: once
            // inside the log entry, and once as the value that drives the status.
            auto recorded = health.record(mine, HealthState::entry(0, 0, step.code, ""), step.code, step.in_start,
                                          row.retries);
            EXPECT_TRUE(recorded.current) << row.what << " step " << i;
            EXPECT_EQ(recorded.status, step.status) << row.what << " step " << i;
            EXPECT_EQ(recorded.changed, step.event) << row.what << " step " << i;
            EXPECT_EQ(health.status(), step.status) << row.what << " step " << i;
            EXPECT_EQ(health.failing_streak(), step.streak) << row.what << " step " << i;
        }
    }
}

TEST(HealthState, InspectShowsTheLastFiveResults) {
    HealthState health;
    EXPECT_EQ(health.json(), std::nullopt);  // no check: no State.Health
    int64_t mine = health.begin();
    EXPECT_EQ(*health.json(), (Json{{"Status", "starting"}, {"FailingStreak", 0}, {"Log", Json::array()}}));
    // Seven failures under 10 retries never reach unhealthy, so the status stays starting while
    // the streak climbs to 7.
    for (int32_t code = 1; code <= 7; code++)
        health.record(mine, HealthState::entry(0, 1000, code, "run " + std::to_string(code)), code, false, 10);
    Json json = *health.json();
    EXPECT_EQ(json["Status"], "starting");
    EXPECT_EQ(json["FailingStreak"], 7);
    // Only the five newest entries stay, oldest first, so codes 1 and 2 are gone and the log holds
    // codes 3 to 7.
    ASSERT_EQ(json["Log"].size(), 5u);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(json["Log"][i]["ExitCode"], static_cast<int>(i) + 3);
    // entry's first two arguments become ISO-8601 UTC Start and End times: 0 is the epoch, and
    // 1000 shows as one millisecond later.
    EXPECT_EQ(json["Log"][0],
              (Json{{"Start", "1970-01-01T00:00:00.000Z"}, {"End", "1970-01-01T00:00:00.001Z"}, {"ExitCode", 3},
                    {"Output", "run 3"}}));
}

TEST(HealthState, StopAndNewStartsEndTheOldChecker) {
    HealthState health;
    int64_t first = health.begin();
    health.record(first, HealthState::entry(0, 0, 0, "ok"), 0, false, 3);
    // stop() leaves the status and the log in place but makes the token stale.
    health.stop();
    EXPECT_FALSE(health.is_current(first));
    EXPECT_FALSE(health.pause(first, 3600));  // returns at once
    // The last status stays visible after a stop.
    EXPECT_EQ(health.status(), "healthy");
    // A result that was under way at the stop is dropped.
    auto late = health.record(first, HealthState::entry(0, 0, 1, "late"), 1, false, 1);
    EXPECT_FALSE(late.current);
    EXPECT_EQ(health.status(), "healthy");
    EXPECT_EQ((*health.json())["Log"].size(), 1u);

    // A new start resets everything, and an old checker's result can't reach it.
    int64_t second = health.begin();
    // Each begin() gives a new token, which is how the checker of an earlier run is told apart
    // from the current one.
    EXPECT_NE(second, first);
    EXPECT_EQ(*health.json(), (Json{{"Status", "starting"}, {"FailingStreak", 0}, {"Log", Json::array()}}));
    EXPECT_FALSE(health.record(first, HealthState::entry(0, 0, 1, "old"), 1, false, 1).current);
    EXPECT_EQ((*health.json())["Log"].size(), 0u);
    // A zero pause with the current token returns true at once.
    EXPECT_TRUE(health.pause(second, 0));

    // A start without a test shows no health and ends the checker of the last start.
    health.disable();
    // disable() empties the status, makes json() return nothing and makes the last token stale.
    EXPECT_EQ(health.status(), "");
    EXPECT_EQ(health.json(), std::nullopt);
    EXPECT_FALSE(health.is_current(second));
}

TEST(CheckResult, KeepsTheFirstBytesOfTheOutput) {
    struct Row {
        const char* what;
        std::vector<std::string> pieces;
        std::string text;
    };
    // Output is kept up to 4096 bytes. A piece that would pass the cap is cut so the total is
    // exactly 4096, as in 4095 bytes plus the b of bc, and later pieces are ignored. text() ends
    // at the first NUL, and invalid UTF-8 becomes the three bytes of the replacement character.
    std::string big(10000, 'x');
    std::vector<Row> rows = {
        {"small", {"hello", " world\n"}, "hello world\n"},
        {"one big piece is cut to the limit", {big}, std::string(4096, 'x')},
        {"pieces stop once the limit is near", {std::string(4095, 'a'), "bc", "de"}, std::string(4095, 'a') + "b"},
        {"a full output takes no more", {std::string(4096, 'a'), "b"}, std::string(4096, 'a')},
        {"text stops at a NUL byte", {std::string("ab\0cd", 5)}, "ab"},
        {"invalid UTF-8 is replaced", {"a\xff"}, "a\xef\xbf\xbd"},
    };
    for (auto& row : rows) {
        CheckResult result;
        for (auto& piece : row.pieces) result.add(piece);
        EXPECT_EQ(result.text(), row.text) << row.what;
    }
}

TEST(CheckResult, WaitsForAStatusOrTheEndOfTheReader) {
    CheckResult running;
    // started() records the check process's pid. No status has come, and the deadline of 0 has
    // already passed, so wait_until returns false.
    running.started(42);
    EXPECT_EQ(running.pid(), 42);
    EXPECT_FALSE(running.wait_until(0));  // the time is up, nothing came
    EXPECT_EQ(running.status(), std::nullopt);

    CheckResult finished;
    // finish() stores the exit status, so wait_until returns true at once.
    finished.finish(3);
    EXPECT_TRUE(finished.wait_until(0));
    EXPECT_EQ(finished.status(), 3);

    CheckResult lost;
    // reader_ended() also ends the wait but leaves no status, which tells a lost process apart
    // from one that exited.
    lost.reader_ended();
    EXPECT_TRUE(lost.wait_until(0));
    EXPECT_EQ(lost.status(), std::nullopt);
}

}  // namespace
}  // namespace Torka::Containers
