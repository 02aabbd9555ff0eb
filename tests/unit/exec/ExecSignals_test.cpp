/*
 * Tests exec signal handling. name and seconds parse client text and throw DockerError with status
 * 400 on bad input. An ExecSignals object holds the pid once started, one pending signal asked
 * before the start, and the signals already sent, so a deadline never repeats one.
 */
#include "exec/ExecSignals.h"

#include "base/DockerError.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// Runs the action and returns the DockerError message, storing its status when asked, or returns
// an empty string if nothing is thrown.
std::string refusal(const std::function<void()>& action, int* status = nullptr) {
    try {
        action();
    } catch (const DockerError& error) {
        if (status) *status = error.status();
        return error.what();
    }
    return "";
}

TEST(ExecSignals, SignalNames) {
    struct Row {
        std::optional<std::string> given;
        std::string name;
    };
    // Names are case-insensitive, take an optional SIG prefix and default to KILL. STOP, numbers,
    // stray spaces and a doubled prefix are all refused.
    for (auto& row : std::vector<Row>{{std::nullopt, "KILL"}, {"sigterm", "TERM"}, {"TERM", "TERM"},
                                      {"SigHup", "HUP"}, {"int", "INT"}, {"SIGKILL", "KILL"}})
        EXPECT_EQ(ExecSignals::name(row.given), row.name) << row.given.value_or("(none)");
    for (std::string bad : {"STOP", "9", "", "SIG", "TERM ", "SIGSIGTERM"}) {
        int status = 0;
        EXPECT_EQ(refusal([&] { ExecSignals::name(bad); }, &status),
                  "invalid signal: " + bad + ": it's TERM, KILL, INT or HUP");
        EXPECT_EQ(status, 400);
    }
}

TEST(ExecSignals, SecondsWithinBounds) {
    // Decimal and exponent forms and a leading plus are accepted, and both bounds are inclusive.
    EXPECT_DOUBLE_EQ(ExecSignals::seconds("1.5", "seconds", 0.001, 86400), 1.5);
    EXPECT_DOUBLE_EQ(ExecSignals::seconds("2e1", "seconds", 0.001, 86400), 20);
    EXPECT_DOUBLE_EQ(ExecSignals::seconds("+0.001", "seconds", 0.001, 86400), 0.001);
    EXPECT_DOUBLE_EQ(ExecSignals::seconds("0", "grace", 0, 3600), 0);
    EXPECT_DOUBLE_EQ(ExecSignals::seconds("3600", "grace", 0, 3600), 3600);

    struct Row {
        std::optional<std::string> given;
        std::string name;
        double lower, upper;
        std::string message;
    };
    // A missing value is reported with an empty text. Hex, infinity, overflowing exponents,
    // leading spaces and malformed numbers are refused like out-of-range values.
    for (auto& row : std::vector<Row>{
             {std::nullopt, "seconds", 0.001, 86400, "invalid seconds: : it's seconds, 0.001 to 86400"},
             {"1e9", "seconds", 0.001, 86400, "invalid seconds: 1e9: it's seconds, 0.001 to 86400"},
             {"0", "seconds", 0.001, 86400, "invalid seconds: 0: it's seconds, 0.001 to 86400"},
             {"inf", "seconds", 0.001, 86400, "invalid seconds: inf: it's seconds, 0.001 to 86400"},
             {"0x10", "seconds", 0.001, 86400, "invalid seconds: 0x10: it's seconds, 0.001 to 86400"},
             {"1e999", "seconds", 0.001, 86400, "invalid seconds: 1e999: it's seconds, 0.001 to 86400"},
             {" 5", "seconds", 0.001, 86400, "invalid seconds:  5: it's seconds, 0.001 to 86400"},
             {"1..2", "seconds", 0.001, 86400, "invalid seconds: 1..2: it's seconds, 0.001 to 86400"},
             {"-1", "grace", 0, 3600, "invalid grace: -1: it's seconds, 0 to 3600"},
             {"3600.5", "grace", 0, 3600, "invalid grace: 3600.5: it's seconds, 0 to 3600"},
         }) {
        int status = 0;
        EXPECT_EQ(refusal([&] { ExecSignals::seconds(row.given, row.name, row.lower, row.upper); }, &status),
                  row.message);
        EXPECT_EQ(status, 400);
    }
}

// A signal asked before the start is held rather than sent, and each later request replaces it.
// started hands back the held signal and clears it. After that, ask returns the pid, and asking
// while the exec isn't running gives 409.
TEST(ExecSignals, SignalBeforeStartWaitsForThePid) {
    ExecSignals signals;
    EXPECT_EQ(signals.ask("INT", true, "e1"), std::nullopt);
    EXPECT_EQ(signals.ask("TERM", true, "e1"), std::nullopt);  // only the last one waits
    EXPECT_EQ(signals.started(42), std::optional<std::string>("TERM"));
    EXPECT_EQ(signals.pid(), 42);
    EXPECT_EQ(signals.pending(), std::nullopt);
    EXPECT_EQ(signals.ask("HUP", true, "e1"), std::optional<int32_t>(42));
    int status = 0;
    EXPECT_EQ(refusal([&] { signals.ask("HUP", false, "e1"); }, &status), "Exec e1 is not running");
    EXPECT_EQ(status, 409);
}

// due returns the pid only when a pid is known, the exec is still running, and that signal hasn't
// already been sent by the client or by an earlier deadline.
TEST(ExecSignals, DeadlineNeverRepeatsASignal) {
    ExecSignals signals;
    EXPECT_EQ(signals.due("TERM", true), std::nullopt);  // no pid yet: nothing to send
    signals.started(7);
    EXPECT_EQ(signals.ask("TERM", true, "e"), std::optional<int32_t>(7));
    EXPECT_EQ(signals.due("TERM", true), std::nullopt);  // the client sent it already
    EXPECT_EQ(signals.due("KILL", false), std::nullopt);  // ended meanwhile
    EXPECT_EQ(signals.due("KILL", true), std::optional<int32_t>(7));
    EXPECT_EQ(signals.due("KILL", true), std::nullopt);
}

TEST(ExecSignals, Commands) {
    EXPECT_EQ(ExecSignals::command("TERM", 12), "kill -TERM 12 2>/dev/null");
    // For KILL, the pid's descendants are listed recursively with pgrep -P and killed together
    // with it; other signals go to the pid alone.
    EXPECT_EQ(ExecSignals::command("KILL", 12),
              "d() { for c in $(pgrep -P \"$1\"); do echo \"$c\"; d \"$c\"; done; }; kill -KILL $(d 12) 12 2>/dev/null");
}

}  // namespace
}  // namespace Torka::Containers
