/*
 * Table tests for the lifecycle helpers. They cover how a given signal name becomes the name used
 * for a stop and for a kill, how long a restart waits after short runs, whether an exited
 * container restarts under its HostConfig restart policy, and which update options a HostConfig's
 * limits become. Each test walks a table of rows and tags a failing expectation with that row's
 * input.
 */
#include "containers/ContainerLifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torka::Containers;
using namespace Torka::Containers::ContainerLifecycle;

namespace {

// Parses a row's JSON text, so each table can hold its HostConfig as a raw string literal.
Json J(const std::string& text) { return Json::parse(text); }

TEST(ContainerLifecycle, SignalNames) {
    struct Row {
        std::string given, stop, kill;
    } rows[] = {
        {"SIGTERM", "TERM", "TERM"},
        {"sigterm", "TERM", "TERM"},
        {"SIGHUP", "HUP", "HUP"},
        {"HUP", "HUP", "HUP"},
        {"9", "9", "9"},
        {"", "", "KILL"},
        {"SIG", "", "KILL"},           // "SIG" alone is longer than 2: it loses all three
        {"SI", "SI", "SI"},            // too short to carry the prefix
        {"SIGRTMIN+3", "RTMIN+3", "RTMIN+3"},
        {"SIGSIGKILL", "KILL", "SIGKILL"},  // a stop takes out every "SIG", a kill only the prefix
    };
    // Each given name is checked against both helpers. An input that is empty once stripped gives
    // an empty stop name but falls back to KILL for a kill.
    for (auto& row : rows) {
        EXPECT_EQ(stop_signal(row.given), row.stop) << row.given;
        EXPECT_EQ(kill_signal(row.given), row.kill) << row.given;
    }
}

TEST(ContainerLifecycle, RestartDelayDoublesFromTheSecondShortRunUpToAMinute) {
    struct Row {
        int32_t backoff;
        int64_t delay;
    } rows[] = {
        {0, 100000},  {1, 100000},  {2, 200000},   {3, 400000},   {4, 800000},
        {9, 25600000}, {10, 51200000}, {11, 60000000}, {40, 60000000}, {-3, 100000},
    };
    // Backoff 0 and 1 both wait the base 100000, and from 2 the delay doubles per step: 3 gives
    // 100000 × 2² = 400000. At 11 the doubling would reach 102400000, above the 60000000 cap, so
    // 11 and 40 are capped. A negative backoff waits the base, like 0.
    for (auto& row : rows) EXPECT_EQ(restart_delay(row.backoff), row.delay) << row.backoff;
}

TEST(ContainerLifecycle, StateAfterExitFollowsThePolicy) {
    const auto R = DockerContainerState::RESTARTING, E = DockerContainerState::EXITED;
    struct Row {
        const char* host_config;
        int32_t status;
        bool stopped_by_client;
        int32_t restarts;
        DockerContainerState next;
    } rows[] = {
        {R"({})", 1, false, 0, E},
        {R"({"RestartPolicy": {"Name": "no"}})", 1, false, 0, E},
        {R"({"RestartPolicy": {"Name": "always"}})", 0, false, 7, R},
        {R"({"RestartPolicy": {"Name": "always"}})", 0, true, 0, E},
        {R"({"RestartPolicy": {"Name": "unless-stopped"}})", 137, false, 0, R},
        {R"({"RestartPolicy": {"Name": "unless-stopped"}})", 137, true, 0, E},
        {R"({"RestartPolicy": {"Name": "on-failure"}})", 0, false, 0, E},
        {R"({"RestartPolicy": {"Name": "on-failure"}})", 1, false, 100, R},
        {R"({"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 2}})", 1, false, 0, R},
        {R"({"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 2}})", 1, false, 1, R},
        {R"({"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 2}})", 1, false, 2, E},
        {R"({"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 0}})", 3, false, 50, R},
        {R"({"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 2}})", 1, true, 0, E},
    };
    // With no policy or "no" the container stays exited, and "always" and "unless-stopped" restart
    // whatever the status. "on-failure" restarts only a non-zero status: with MaximumRetryCount 2,
    // restart counts 0 and 1 restart and 2 exits, while 0 sets no limit, so 50 earlier restarts
    // still restart. A stop by the client exits under every policy here.
    for (auto& row : rows)
        EXPECT_EQ(state_after_exit(J(row.host_config), row.status, row.stopped_by_client, row.restarts), row.next)
            << row.host_config << " status " << row.status << " restarts " << row.restarts;
}

TEST(ContainerLifecycle, UpdateOptionsCarryOnlyTheLimitsThatAreSet) {
    struct Row {
        const char* host_config;
        std::vector<std::string> options;
    } rows[] = {
        {R"({})", {}},
        {R"({"Memory": 0, "PidsLimit": -1, "CpusetCpus": ""})", {}},
        {R"({"Memory": 134217728, "MemorySwap": 268435456, "PidsLimit": 40})",
         {"--memory=134217728", "--memory-swap=268435456", "--pids-limit=40"}},
        // NanoCpus wins over CpuQuota, as in the runtime spec of a start.
        {R"({"NanoCpus": 500000000, "CpuQuota": 20000, "CpuShares": 512})",
         {"--cpu-share=512", "--cpu-quota=50000", "--cpu-period=100000"}},
        {R"({"CpuQuota": 20000})", {"--cpu-quota=20000", "--cpu-period=100000"}},
        {R"({"CpuQuota": 20000, "CpuPeriod": 50000, "CpusetCpus": "0-1"})",
         {"--cpu-quota=20000", "--cpu-period=50000", "--cpuset-cpus=0-1"}},
    };
    // A zero Memory, a PidsLimit of -1 and an empty CpusetCpus give no option. NanoCpus 500000000
    // is half a CPU, so it becomes a quota of 50000 over the default period 100000. A CpuQuota
    // alone gets that default period, and a given CpuPeriod is used as is.
    for (auto& row : rows) EXPECT_EQ(update_options(J(row.host_config)), row.options) << row.host_config;
}

}  // namespace
