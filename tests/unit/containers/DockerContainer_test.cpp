/*
 * Checks that containers come back from their saved JSON records through
 * DockerContainer::from_record against a RecordTestEngine's registry. The tests cover a full round
 * trip through text, the mapping of saved states and exit codes, the refusal of broken records,
 * the engine-start decision by restart policy, and DockerContainer::Monitor. Monitor is a lock
 * that can be taken more than once, and its wait_until gives up every level while waiting and
 * reports whether a broadcast woke it.
 */
#include "RecordTestEngine.h"

#include "base/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Torka::Containers;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        // The image carries the labels from and app, so a test can see a container label override
        // an image label.
        image_id = engine->add_image("busybox:latest", Json{{"Labels", {{"from", "image"}, {"app", "image"}}}});
    }
    std::shared_ptr<DockerContainer> restore(const Json& record) {
        return DockerContainer::from_record(record, *engine->containers);
    }
    // The fields every record needs plus State; the id is 64 a's.
    Json minimal(const std::string& state) {
        return Json{{"Id", std::string(64, 'a')}, {"Name", "n"}, {"Image", "busybox"}, {"ImageID", image_id},
                    {"State", state}};
    }
    std::unique_ptr<RecordTestEngine> engine;
    std::string image_id;
};

TEST_F(RecordTest, RoundTripKeepsEverything) {
    Json body = {{"Image", "busybox"},
                 {"Hostname", "web1"},
                 {"Tty", true},
                 {"Labels", {{"app", "web"}}},
                 {"Cmd", {"sh", "-c", "echo hi"}},
                 {"HostConfig", {{"Binds", {"data:/data"}}, {"RestartPolicy", {{"Name", "always"}}}}},
                 {"NetworkingConfig", {{"EndpointsConfig", {{"bridge", {{"MacAddress", "02:42:ac:11:00:09"}}}}}}}};
    // create answers with JSON whose Id is then looked up in the registry.
    auto created = engine->containers->find_container(engine->create(body, "web")["Id"]);
    Json record = created->record();
    EXPECT_EQ(record["State"], "created");
    EXPECT_FALSE(record.contains("StartedAt"));
    EXPECT_EQ(record["Config"]["Cmd"], Json({"sh", "-c", "echo hi"}));
    // The key is present even though the only bind names a volume.
    EXPECT_TRUE(record["HostConfig"].contains("TorkaAnonymousVolumes"));
    EXPECT_EQ(record["Networks"], Json({{"bridge", Json::array()}}));

    // Through the state file's text, as a restart reads it.
    auto restored = restore(*JsonData::parse(JsonData::text(record)));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->record(), record);
    EXPECT_EQ(restored->name(), "web");
    EXPECT_TRUE(restored->is_tty());
    EXPECT_EQ(restored->hostname(), "web1");
    // Compared after dividing by 1000, so only the digits below that place may differ.
    EXPECT_EQ(restored->created() / 1000, created->created() / 1000);  // milliseconds survive
    EXPECT_EQ(restored->endpoint_configs().at("bridge")["MacAddress"], "02:42:ac:11:00:09");
    auto attributes = restored->event_attributes();
    EXPECT_EQ(attributes.at("app"), "web");  // the container's label wins over the image's
    EXPECT_EQ(attributes.at("from"), "image");
    EXPECT_EQ(attributes.at("name"), "web");
    EXPECT_EQ(attributes.at("image"), "busybox");
    EXPECT_EQ(restored->log_name(), "web (" + restored->short_id() + ", busybox)");
}

TEST_F(RecordTest, RestoredStates) {
    struct Row {
        Json changes;
        DockerContainerState state;
        int exit_code;
    };
    // A container saved as running or paused comes back EXITED with 255, whatever its ExitCode.
    // 3.0 reads as 3, while 3.5 gives 0. Restarting and unknown states become EXITED and keep
    // their ExitCode.
    std::vector<Row> rows = {
        {{{"State", "created"}, {"ExitCode", 0}}, DockerContainerState::CREATED, 0},
        {{{"State", "running"}, {"ExitCode", 0}}, DockerContainerState::EXITED, 255},
        {{{"State", "paused"}}, DockerContainerState::EXITED, 255},
        {{{"State", "exited"}, {"ExitCode", 3.0}}, DockerContainerState::EXITED, 3},
        {{{"State", "exited"}, {"ExitCode", 3.5}}, DockerContainerState::EXITED, 0},
        {{{"State", "restarting"}, {"ExitCode", 7}}, DockerContainerState::EXITED, 7},
        {{{"State", "nonsense"}, {"ExitCode", 1}}, DockerContainerState::EXITED, 1},
    };
    for (auto& row : rows) {
        // The placeholder state "x" is replaced by each row's State.
        Json record = minimal("x");
        for (auto& [key, value] : row.changes.items()) record[key] = value;
        auto container = restore(record);
        ASSERT_TRUE(container) << record.dump();
        EXPECT_EQ(container->current_state(), row.state) << record.dump();
        EXPECT_EQ(container->exit_code(), row.exit_code) << record.dump();
    }
}

TEST_F(RecordTest, BrokenRecordsAreSkipped) {
    // Each required key, when missing or given a number, makes from_record return null.
    for (auto* key : {"Id", "Name", "Image", "ImageID"}) {
        Json record = minimal("exited");
        record.erase(key);
        EXPECT_FALSE(restore(record)) << key;
        record[key] = 5;
        EXPECT_FALSE(restore(record)) << key;
    }
    Json spaced = minimal("exited");
    spaced["Name"] = "two words";
    EXPECT_FALSE(restore(spaced));
    // A record that isn't an object is refused too.
    EXPECT_FALSE(restore(Json::array()));

    // The registry keeps the good ones, in their order.
    Json second = minimal("exited");
    second["Id"] = std::string(64, 'b');
    second["Name"] = "m";
    // Of the four entries, 17 and the spaced name are skipped.
    engine->containers->restore(Json::array({minimal("created"), 17, spaced, second}));
    auto list = engine->containers->container_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name(), "n");
    EXPECT_EQ(list[1]->name(), "m");
}

TEST_F(RecordTest, StartsWithEngineByPolicy) {
    struct Row {
        Json policy;
        Json extra;
        bool starts;
    };
    // always doesn't start a container that is still created; unless-stopped doesn't start one
    // stopped by a client; on-failure needs a nonzero exit and RestartCount below
    // MaximumRetryCount, so 2 of 3 starts and 3 of 3 doesn't.
    std::vector<Row> rows = {
        {{{"Name", "always"}}, {{"State", "created"}}, false},
        {{{"Name", "always"}}, Json::object(), true},
        {{{"Name", "unless-stopped"}}, Json::object(), true},
        {{{"Name", "unless-stopped"}}, {{"StoppedByClient", true}}, false},
        {{{"Name", "on-failure"}}, {{"ExitCode", 0}}, false},
        {{{"Name", "on-failure"}}, {{"ExitCode", 1}}, true},
        {{{"Name", "on-failure"}, {"MaximumRetryCount", 3}}, {{"ExitCode", 1}, {"RestartCount", 2}}, true},
        {{{"Name", "on-failure"}, {"MaximumRetryCount", 3}}, {{"ExitCode", 1}, {"RestartCount", 3}}, false},
        {{{"Name", "no"}}, Json::object(), false},
    };
    for (auto& row : rows) {
        Json record = minimal("exited");
        record["HostConfig"] = Json{{"RestartPolicy", row.policy}};
        for (auto& [key, value] : row.extra.items()) record[key] = value;
        EXPECT_EQ(restore(record)->starts_with_engine(), row.starts) << record.dump();
    }
}

TEST_F(RecordTest, MonitorReleasesEveryLevelWhileWaiting) {
    DockerContainer::Monitor monitor;
    monitor.lock();
    monitor.lock();
    // Locked twice and unlocked once, so this thread holds it at depth 1.
    monitor.unlock();  // still held once
    std::atomic<bool> other_got_it{false};
    std::thread other([&] {
        monitor.lock();
        other_got_it = true;
        monitor.broadcast();
        monitor.unlock();
    });
    // The other thread can only take the lock while this one waits inside wait_until.
    while (!other_got_it) monitor.wait_until(monotonic_us() + 100000);
    other.join();
    // Back at depth 1: one unlock frees it for a third thread.
    monitor.lock();
    monitor.unlock();
    monitor.unlock();
    std::thread third([&] {
        monitor.lock();
        monitor.unlock();
    });
    third.join();
}

TEST_F(RecordTest, WaitUntilReportsPulsesOnly) {
    DockerContainer::Monitor monitor;
    // lock_guard fits because Monitor has lock and unlock, and wait_until is called with it held.
    std::lock_guard held(monitor);
    // With no broadcast before the deadline, the wait reports false.
    EXPECT_FALSE(monitor.wait_until(monotonic_us() + 1000));
    std::atomic<bool> done{false};
    std::thread pulse([&] {
        while (!done) {
            monitor.broadcast();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool pulsed = false;
    while (!pulsed) pulsed = monitor.wait_until(monotonic_us() + 1000000);
    done = true;
    pulse.join();
    EXPECT_TRUE(pulsed);
}

}  // namespace
