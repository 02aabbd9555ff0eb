/*
 * Tests the engine status record: how VM states map to lower-case names, and the JSON form that
 * ContainerEngineStatus builds with to_json and parses back with from_json. to_json writes keys in
 * a fixed order and leaves out memoryMB and cpus unless they are positive, and footprint unless it
 * is non-negative. from_json falls back to defaults for missing keys, wrong-typed values and
 * non-object input.
 */
#include "engine/ContainerEngineStatus.h"

#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

TEST(EngineVmState, Names) {
    struct Case { EngineVmState state; const char* name; };
    for (auto& row : std::vector<Case>{{EngineVmState::STOPPED, "stopped"},
                                       {EngineVmState::STARTING, "starting"},
                                       {EngineVmState::RUNNING, "running"},
                                       {EngineVmState::STOPPING, "stopping"}}) {
        EXPECT_STREQ(to_name(row.state), row.name);
        EXPECT_EQ(vm_state_from_name(row.name), row.state);
    }
    // Matching is exact: a different case or a trailing space falls back to STOPPED, and so does a
    // missing name.
    for (auto* other : {"", "Running", "paused", "running "})
        EXPECT_EQ(vm_state_from_name(other), EngineVmState::STOPPED) << other;
    EXPECT_EQ(vm_state_from_name(std::nullopt), EngineVmState::STOPPED);
}

TEST(ContainerEngineStatus, JsonKeysInOrder) {
    ContainerEngineStatus status;
    status.build = "15";
    status.executable = "/usr/bin/torka-containers";
    status.pid = 42;
    status.vm = EngineVmState::RUNNING;
    status.vm_files = 3;
    status.memory_mb = 4096;
    status.cpus = 2;
    status.containers_running = 5;
    // A footprint above the 32-bit range checks that the value survives as a 64-bit number through
    // the text and back.
    status.footprint = 5000000000;
    status.restart_pending = true;
    EXPECT_EQ(JsonData::text(status.to_json()),
              R"({"build":"15","executable":"/usr/bin/torka-containers","pid":42,"vm":"running","vmFiles":3,)"
              R"("memoryMB":4096,"cpus":2,"containersRunning":5,"footprint":5000000000,"restartPending":true})");

    // Parsing the built JSON must restore every field, including the enum from its name.
    auto back = ContainerEngineStatus::from_json(status.to_json());
    EXPECT_EQ(back.build, "15");
    EXPECT_EQ(back.executable, status.executable);
    EXPECT_EQ(back.pid, 42);
    EXPECT_EQ(back.vm, EngineVmState::RUNNING);
    EXPECT_EQ(back.vm_files, 3);
    EXPECT_EQ(back.memory_mb, 4096);
    EXPECT_EQ(back.cpus, 2);
    EXPECT_EQ(back.containers_running, 5);
    EXPECT_EQ(back.footprint, 5000000000);
    EXPECT_TRUE(back.restart_pending);
}

TEST(ContainerEngineStatus, OptionalKeysLeftOut) {
    struct Case { int memory_mb, cpus; int64_t footprint; std::string json; };
    // Each row pairs field values with the exact expected text. A memory of -5 or 0 and 0 cpus are
    // left out while 1 and 3 appear; a footprint of -1 or -2 is left out while 0 appears.
    for (auto& row : std::vector<Case>{
             {0, 0, -1, R"({"build":"","executable":"","pid":0,"vm":"stopped","vmFiles":0,"containersRunning":0,"restartPending":false})"},
             {0, 0, 0, R"({"build":"","executable":"","pid":0,"vm":"stopped","vmFiles":0,"containersRunning":0,"footprint":0,"restartPending":false})"},
             {-5, 3, -2, R"({"build":"","executable":"","pid":0,"vm":"stopped","vmFiles":0,"cpus":3,"containersRunning":0,"restartPending":false})"},
             {1, 0, -1, R"({"build":"","executable":"","pid":0,"vm":"stopped","vmFiles":0,"memoryMB":1,"containersRunning":0,"restartPending":false})"},
         }) {
        ContainerEngineStatus status;
        status.memory_mb = row.memory_mb;
        status.cpus = row.cpus;
        status.footprint = row.footprint;
        EXPECT_EQ(JsonData::text(status.to_json()), row.json);
    }
}

TEST(ContainerEngineStatus, ReadDefaults) {
    // Non-object JSON and wrong-typed values all give the defaults checked below. A footprint of
    // -1 is the default, so it is the value that to_json leaves out.
    for (auto* text : {"{}", "[]", "null", R"({"pid":"x","vm":7,"footprint":"big","restartPending":"yes"})"}) {
        auto status = ContainerEngineStatus::from_json(*JsonData::parse(text));
        EXPECT_EQ(status.build, "") << text;
        EXPECT_EQ(status.pid, 0) << text;
        EXPECT_EQ(status.vm, EngineVmState::STOPPED) << text;
        EXPECT_EQ(status.memory_mb, 0) << text;
        EXPECT_EQ(status.footprint, -1) << text;
        EXPECT_FALSE(status.restart_pending) << text;
    }
    // A numeric string for pid is converted to a number, unlike the non-numeric "x" above, which
    // gives 0.
    auto status = ContainerEngineStatus::from_json(*JsonData::parse(R"({"vm":"stopping","pid":"12"})"));
    EXPECT_EQ(status.vm, EngineVmState::STOPPING);
    EXPECT_EQ(status.pid, 12);
}

}  // namespace
}  // namespace Torka::Containers
