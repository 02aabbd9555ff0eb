#include "engine/EngineKeeper.h"

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::ScopedEnvironment;
using Testing::TempFolder;

// A stand-in engine: it records its arguments, one line per start, in $FAKE_ENGINE_RECORD and
// then ends as the n-th word of $FAKE_ENGINE_ACTIONS says for its n-th start (the last word
// repeats): "exit:N" exits with N, "signal:N" kills itself with signal N, "lockfree:N" exits
// with 0 when it can take the engine lock $FAKE_ENGINE_LOCK, else with N.
const char* FAKE_ENGINE = R"(#!/bin/sh
echo "$*" >> "$FAKE_ENGINE_RECORD"
n=$(wc -l < "$FAKE_ENGINE_RECORD")
set -- $FAKE_ENGINE_ACTIONS
while [ "$n" -gt 1 ] && [ "$#" -gt 1 ]; do shift; n=$((n - 1)); done
case "$1" in
  exit:*) exit "${1#exit:}" ;;
  signal:*) kill "-${1#signal:}" $$; sleep 5 ;;
  lockfree:*) flock -n "$FAKE_ENGINE_LOCK" true && exit 0; exit "${1#lockfree:}" ;;
esac
exit 99
)";

// A clock that stands still while the keeper decides: each run of the engine lasts the next
// of `durations` (the last repeats) and each pause lasts its seconds.
struct FakeClock {
    std::vector<int64_t> durations;
    int64_t now = 1000000000;
    int calls = 0;
    size_t runs = 0;
    int64_t read() {
        // The keeper reads the clock when a run starts and when it ended.
        if (++calls % 2 == 0) now += durations[std::min(runs++, durations.size() - 1)];
        return now;
    }
};

class EngineKeeperTest : public testing::Test {
protected:
    void SetUp() override {
        program = folder / "fake-engine";
        Testing::write_text(program, FAKE_ENGINE);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(paths.root().c_str(), 0700), 0);
        EngineLog::redirect(folder / "keeper.log");
    }
    void TearDown() override { EngineLog::restore_standard_output(); }

    // Runs the keeper over the fake engine; pauses are recorded, not slept.
    int run(const std::string& actions, std::vector<std::string> arguments = {"torka-containers", "--service"}) {
        ScopedEnvironment environment{{"FAKE_ENGINE_RECORD", folder / "starts"}, {"FAKE_ENGINE_ACTIONS", actions},
                                      {"FAKE_ENGINE_LOCK", paths.lock_file()}};
        EngineKeeper::Options options;
        options.program = program;
        options.pause = [this](unsigned seconds) {
            pauses.push_back(seconds);
            if (clock) clock->now += int64_t(seconds) * 1000000;
            if (during_pause) during_pause();
        };
        if (clock) options.clock = [this] { return clock->read(); };
        if (waits) options.waits = *waits;
        return EngineKeeper::run(arguments, paths, options);
    }

    std::vector<std::string> starts() {
        std::vector<std::string> lines;
        std::istringstream text(Testing::read_text(folder / "starts"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // The keeper's log lines without their time stamps, the start line left out.
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::istringstream text(Testing::read_text(folder / "keeper.log"));
        for (std::string line; std::getline(text, line);) {
            auto space = line.find(' ');
            std::string message = space == std::string::npos ? line : line.substr(space + 1);
            if (message.rfind("Torka's container engine starting, pid ", 0) != 0) lines.push_back(message);
        }
        return lines;
    }

    TempFolder folder;
    std::string program;
    ContainerPaths paths{folder / "Engine"};
    std::vector<unsigned> pauses;
    std::unique_ptr<FakeClock> clock;
    std::optional<std::array<unsigned, 3>> waits;
    std::function<void()> during_pause;
};

TEST_F(EngineKeeperTest, ThreeQuickEndsStopTheKeeper) {
    EXPECT_EQ(run("exit:1"), 1);
    EXPECT_EQ(starts().size(), 3u);
    EXPECT_EQ(pauses, (std::vector<unsigned>{2, 5}));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Torka's container engine ended (exit 1): starting it again in 2 s",
                         "Torka's container engine ended (exit 1): starting it again in 5 s",
                         "Torka's container engine ended (exit 1), three times within 2 minutes: it stays stopped "
                         "until Torka starts it",
                     }));
}

TEST_F(EngineKeeperTest, EndsThatWereAskedForEndTheKeeper) {
    for (auto* actions : {"exit:0", "exit:75", "signal:15", "signal:1", "signal:2"}) {
        ::unlink((folder / "starts").c_str());
        pauses.clear();
        EXPECT_EQ(run(actions), 0) << actions;
        EXPECT_EQ(starts().size(), 1u) << actions;
        EXPECT_TRUE(pauses.empty()) << actions;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(EngineKeeperTest, ReasonsOfAccidentalEnds) {
    EXPECT_EQ(run("signal:9 exit:3 exit:75"), 0);
    EXPECT_EQ(starts().size(), 3u);
    EXPECT_EQ(pauses, (std::vector<unsigned>{2, 5}));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Torka's container engine ended (signal 9): starting it again in 2 s",
                         "Torka's container engine ended (exit 3): starting it again in 5 s",
                     }));
}

TEST_F(EngineKeeperTest, ArgumentsArePassedOnUnchanged) {
    EXPECT_EQ(run("exit:0", {"torka-containers", "--service", "--root", "/r", "--memory", "8192x", "--log", ""}), 0);
    EXPECT_EQ(starts(), (std::vector<std::string>{"--service --root /r --memory 8192x --log "}));
}

TEST_F(EngineKeeperTest, ProgramThatCantStartCountsAsExit127) {
    program = folder / "no-such-program";
    EXPECT_EQ(run("exit:0"), 1);
    EXPECT_EQ(pauses, (std::vector<unsigned>{2, 5}));
    EXPECT_EQ(log().back(),
              "Torka's container engine ended (exit 127), three times within 2 minutes: it stays stopped until "
              "Torka starts it");
}

TEST_F(EngineKeeperTest, AnotherEngineTookTheFolderDuringThePause) {
    int held = -1;
    during_pause = [&] { held = torka_engine_lock(paths.lock_file()); };
    EXPECT_EQ(run("exit:1"), 0);
    EXPECT_GE(held, 0);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(pauses, (std::vector<unsigned>{2}));
    ::close(held);
}

TEST_F(EngineKeeperTest, ProbeReleasesTheLockBeforeTheRestart) {
    // The restarted engine must be able to take the lock that the keeper probed.
    EXPECT_EQ(run("exit:1 lockfree:42"), 0);
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_EQ(pauses, (std::vector<unsigned>{2}));
}

TEST_F(EngineKeeperTest, WaitsAreInjectable) {
    waits = std::array<unsigned, 3>{0, 0, 0};
    EXPECT_EQ(run("exit:1 exit:1 exit:0"), 0);
    EXPECT_EQ(pauses, (std::vector<unsigned>{0, 0}));
    EXPECT_EQ(log().front(), "Torka's container engine ended (exit 1): starting it again in 0 s");
}

TEST_F(EngineKeeperTest, DefaultPauseSleeps) {
    // No pause hook: the keeper sleeps the injected waits of 0 s itself.
    ScopedEnvironment environment{{"FAKE_ENGINE_RECORD", folder / "starts"}, {"FAKE_ENGINE_ACTIONS", "exit:1 exit:0"}};
    EngineKeeper::Options options;
    options.program = program;
    options.waits = {0, 0, 0};
    EXPECT_EQ(EngineKeeper::run({"torka-containers"}, paths, options), 0);
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(EngineKeeperTest, PausesAndTheThreeEndsRuleFollowTheClock) {
    const int64_t S = 1000000;
    struct Case {
        std::string name;
        std::vector<int64_t> durations;
        std::string actions;
        int result;
        std::vector<unsigned> pauses;
    };
    for (auto& row : std::vector<Case>{
             // Runs of 100 s never put three ends within two minutes; from the third on the pause is 30 s.
             {"100 s runs", {100 * S}, "exit:1 exit:1 exit:1 exit:1 exit:1 exit:0", 0, {2, 5, 30, 30, 30}},
             // A run longer than two minutes starts the pauses again at 2 s.
             {"long run resets", {0, 0, 121 * S}, "exit:1 exit:1 exit:1 exit:0", 0, {2, 5, 2}},
             {"exactly 2 minutes is short", {0, 120 * S}, "exit:1 exit:1 exit:0", 0, {2, 5}},
             {"just over 2 minutes is long", {0, 120 * S + 1}, "exit:1 exit:1 exit:0", 0, {2, 2}},
             // Third end 119.999998 s after the first: three ends within two minutes.
             {"three ends just inside", {56499999}, "exit:1", 1, {2, 5}},
             // Third end exactly 120 s after the first: the first has left the window.
             {"three ends at the edge", {56500000}, "exit:1 exit:1 exit:1 exit:0", 0, {2, 5, 30}},
         }) {
        ::unlink((folder / "starts").c_str());
        pauses.clear();
        clock = std::make_unique<FakeClock>();
        clock->durations = row.durations;
        EXPECT_EQ(run(row.actions), row.result) << row.name;
        EXPECT_EQ(pauses, row.pauses) << row.name;
    }
}

}  // namespace
}  // namespace Torka::Containers
