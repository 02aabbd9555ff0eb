/*
 * Drives VolumeRegistry both directly and through its HTTP volume routes, against a fake engine
 * that records saves, events and change lines. Each test gets a fresh fixture whose registry asks
 * a plain `users` map which containers use a volume, and records folder deletions instead of
 * performing them. The folder hook and the fixture destructor fail the test when a deletion or a
 * save happens while the engine's gate is held. request() pushes a raw HTTP request through a
 * socket pair and parses the reply as the serve loop would produce it, so route tests can check
 * status, headers and JSON body. The threaded tests pin down the order of the user check, the drop
 * and the folder deletion against concurrent lookups and re-creation.
 */
#include "volumes/VolumeRegistry.h"

#include "../support/FakeEngineServices.h"
#include "base/DockerError.h"
#include "http/HttpConnection.h"
#include "volumes/DockerVolume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Torka::Containers {
namespace {

using Testing::is_free;

// The engine as the volumes see it; any save made while holding the gate is recorded.
class FakeEngine : public Testing::FakeEngineServices {
public:
    // Turning the check on lets the fixture destructor catch a save done while the gate was held.
    FakeEngine() : FakeEngineServices("/nonexistent/torka-volumes-test") { check_gate_on_save = true; }

    // The events as "type action id driver" lines.
    std::vector<std::string> event_lines() {
        // Locked because the race tests can add events from another thread while this copies them.
        std::lock_guard lock(mutex);
        std::vector<std::string> lines;
        for (const auto& event : events)
            lines.push_back(event.type + " " + event.action + " " + event.id +
                            (event.attributes.count("driver") ? " " + event.attributes.at("driver") : ""));
        return lines;
    }
};

// One parsed reply: `head` is everything before the blank line, and `body` stays null when nothing
// follows it, as for a 204.
struct Answer {
    int status = 0;
    std::string head;
    Json body;
};

class VolumesTest : public ::testing::Test {
protected:
    // `engine` is declared before `registry`, so it is built first and outlives it.
    VolumesTest() : registry(engine) {
        // A name missing from the map yields no users, which the registry treats as unused.
        registry.set_users([this](const std::string& name) {
            auto found = users.find(name);
            return found == users.end() ? std::vector<std::string>{} : found->second;
        });
        registry.set_folder_remover([this](const std::string& folder) {
            // Records the folder instead of deleting it, so tests can assert which folders went
            // and in what order.
            if (!is_free(engine.gate)) ADD_FAILURE() << "the folder was deleted while holding the gate";
            removed_folders.push_back(folder);
        });
    }
    // Fails any test whose registry saved while holding the gate.
    ~VolumesTest() override { EXPECT_FALSE(engine.saved_under_gate); }

    // One request through the routes, answered as the engine's serve loop answers
    // (a raised DockerError becomes its status and message).
    Answer request(const std::string& method, const std::string& target, const std::string& body = "") {
        // A UNIX socket pair stands in for the client connection: fds[0] is the client end, fds[1]
        // is served.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Content-Length is always sent, 0 for an empty body, so read_request() never waits for
        // more body bytes.
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(::write(fds[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        {
            // The scope closes the server end, so the read loop below stops at end of file.
            auto connection = std::make_shared<HttpConnection>(fds[1], "test");
            auto next = connection->read_request();
            EXPECT_TRUE(next);
            auto& [parsed, parsed_body] = *next;
            // A DockerError becomes an error reply with its status and message, as in the serve
            // loop.
            try {
                registry.route_volumes(parsed, parsed_body, *connection);
            } catch (const DockerError& error) {
                connection->error(error.status(), error.what());
            }
            connection->close();
        }
        std::string data;
        char buffer[65536];
        ssize_t count;
        while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(count));
        ::close(fds[0]);
        Answer answer;
        // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 201 Created" yields "201".
        answer.status = std::stoi(data.substr(9, 3));
        auto split = data.find("\r\n\r\n");
        answer.head = data.substr(0, split);
        std::string rest = data.substr(split + 4);
        if (!rest.empty()) answer.body = Json::parse(rest);
        return answer;
    }

    std::vector<std::string> names() {
        // Lists under the gate, as the container thread in the race test does before find().
        std::lock_guard lock(engine.gate);
        std::vector<std::string> result;
        for (auto& volume : registry.volume_list()) result.push_back(volume->name());
        return result;
    }

    FakeEngine engine;
    VolumeRegistry registry;
    std::map<std::string, std::vector<std::string>> users;
    std::vector<std::string> removed_folders;
};

TEST_F(VolumesTest, VolumeIsMadeOnceAndSaved) {
    bool made = false;
    // The second call passes other labels and anonymous = true, yet gets the first volume
    // unchanged: one save, one create event.
    auto first = registry.volume("v1", {{"a", "1"}}, false, made);
    EXPECT_TRUE(made);
    auto again = registry.volume("v1", {{"b", "2"}}, true, made);
    EXPECT_FALSE(made);
    EXPECT_EQ(first, again);
    EXPECT_EQ(again->labels(), (Labels{{"a", "1"}}));
    EXPECT_FALSE(again->anonymous());
    EXPECT_EQ(engine.saves, 1);
    EXPECT_EQ(engine.event_lines(), (std::vector<std::string>{"volume create v1 local"}));
}

TEST_F(VolumesTest, EveryWayOfMakingAVolumeChecksItsName) {
    // The containers' path (volume()) as well as the create route.
    for (std::string bad : {"a b", "x\ny", "../x", "/abs", "a"}) {
        EXPECT_THROW(registry.volume(bad, {}, false), DockerError) << bad;
        auto answer = request("POST", "/volumes/create", Json({{"Name", bad}}).dump());
        EXPECT_EQ(answer.status, 400) << bad;
    }
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(engine.saves, 0);
}

TEST_F(VolumesTest, RestoreAndRecords) {
    // Entries that are not objects, have an invalid name or lack a name are skipped; the rest are
    // ordered by CreatedAt, so "older" comes first although it is listed last.
    registry.restore(Json::parse(R"([
        {"Name":"newer","CreatedAt":"2024-02-01T00:00:00.000Z"},
        "not an object",
        {"Name":"bad name","CreatedAt":"2024-01-01T00:00:00.000Z"},
        {"Labels":{}},
        {"Name":"older","Labels":{"k":"v"},"CreatedAt":"2024-01-01T00:00:00.000Z","Anonymous":true}
    ])"));
    EXPECT_EQ(names(), (std::vector<std::string>{"older", "newer"}));
    Json records = registry.records();
    ASSERT_EQ(records.size(), 2u);
    // The record keeps the key order Name, Labels, CreatedAt, Anonymous.
    EXPECT_EQ(records[0].dump(),
              R"({"Name":"older","Labels":{"k":"v"},"CreatedAt":"2024-01-01T00:00:00.000Z","Anonymous":true})");
    EXPECT_EQ(records[1]["Name"], "newer");
    // A second engine restores what the first saved.
    FakeEngine other;
    VolumeRegistry restored(other);
    // Round trip: a second registry restored from these records writes them back unchanged.
    restored.restore(records);
    EXPECT_EQ(restored.records(), records);
}

TEST_F(VolumesTest, CreateInspectAndRemove) {
    // The label with a non-string value ("n": 1) is dropped from the volume's labels.
    auto made = request("POST", "/volumes/create", R"({"Name":"v1","Driver":"local","Labels":{"a":"b","n":1}})");
    EXPECT_EQ(made.status, 201);
    EXPECT_EQ(made.body["Name"], "v1");
    EXPECT_EQ(made.body["Labels"].dump(), R"({"a":"b"})");
    EXPECT_EQ(made.body["Mountpoint"], "/data/volumes/v1/_data");

    // Existing name: the existing volume, no log line, no event.
    auto existing = request("POST", "/volumes/create", R"({"Name":"v1","Labels":{"other":"x"}})");
    EXPECT_EQ(existing.status, 201);
    EXPECT_EQ(existing.body["Labels"].dump(), R"({"a":"b"})");
    EXPECT_EQ(engine.changes, (std::vector<std::string>{"volume v1 made"}));

    EXPECT_EQ(request("GET", "/volumes/v1").body, made.body);
    // An unknown Driver is refused even without a Name.
    EXPECT_EQ(request("POST", "/volumes/create", R"({"Driver":"other"})").body["message"],
              "error looking up volume plugin other: plugin \"other\" not found");

    auto removed = request("DELETE", "/volumes/v1");
    EXPECT_EQ(removed.status, 204);
    // The empty 204 reply still carries a JSON content type.
    EXPECT_NE(removed.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(removed_folders, (std::vector<std::string>{"/data/volumes/v1"}));
    EXPECT_EQ(engine.event_lines(), (std::vector<std::string>{"volume create v1 local", "volume destroy v1 local"}));
    EXPECT_EQ(engine.changes.back(), "volume v1 removed");

    auto missing = request("GET", "/volumes/v1");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "get v1: no such volume");
    // Removing a missing volume is 404, but with force=1 it answers 204.
    EXPECT_EQ(request("DELETE", "/volumes/v1").status, 404);
    EXPECT_EQ(request("DELETE", "/volumes/v1?force=1").status, 204);
}

// Driver options come through the create route, are kept, shown by inspect and list, and
// go through the device check before anything is made; a refusal makes nothing.
TEST_F(VolumesTest, CreateKeepsDriverOptions) {
    std::vector<std::string> checked;
    // The hook records every device it is shown and refuses only "/etc".
    registry.set_device_check([&](const std::string& device) {
        checked.push_back(device);
        if (device == "/etc") throw DockerError(400, "Mounts denied: the path /etc isn't shared");
    });
    auto made = request("POST", "/volumes/create",
                        R"({"Name":"b1","DriverOpts":{"type":"none","o":"bind","device":"/home/u/d"}})");
    EXPECT_EQ(made.status, 201);
    // The options come back with their keys sorted.
    EXPECT_EQ(made.body["Options"].dump(), R"({"device":"/home/u/d","o":"bind","type":"none"})");
    EXPECT_EQ(request("GET", "/volumes/b1").body, made.body);
    EXPECT_EQ(request("GET", "/volumes").body["Volumes"][0]["Options"], made.body["Options"]);
    EXPECT_EQ(checked, (std::vector<std::string>{"/home/u/d"}));
    EXPECT_EQ(registry.records()[0]["Options"], made.body["Options"]);

    struct Refusal {
        std::string body, message;
    } refusals[] = {
        {R"({"Name":"b2","DriverOpts":{"type":"none","o":"bind","device":"/etc"}})",
         "Mounts denied: the path /etc isn't shared"},
        {R"({"Name":"b3","DriverOpts":{"flavour":"x"}})", "invalid option key: \"flavour\""},
        {R"({"Name":"b4","DriverOpts":{"type":"none","o":"bind"}})", "missing required option: \"device\""},
    };
    // Each refusal is a 400 with its message and makes no volume and no event.
    for (auto& refusal : refusals) {
        auto answer = request("POST", "/volumes/create", refusal.body);
        EXPECT_EQ(answer.status, 400) << refusal.body;
        EXPECT_EQ(answer.body["message"], refusal.message);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(engine.event_lines(), (std::vector<std::string>{"volume create b1 local"}));

    // A plain volume shows no options.
    EXPECT_TRUE(request("POST", "/volumes/create", R"({"Name":"p1"})").body["Options"].is_null());
}

TEST_F(VolumesTest, AnonymousCreate) {
    auto made = request("POST", "/volumes/create", "{}");
    EXPECT_EQ(made.status, 201);
    // An anonymous create gets a generated name that DockerId::is_id accepts.
    std::string name = made.body["Name"];
    EXPECT_TRUE(DockerId::is_id(name)) << name;
    auto volume = registry.find(name);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->anonymous());
}

TEST_F(VolumesTest, RoutesOfOtherShapesAreNotFound) {
    // A volume named "create" shows that GET /volumes/create is a lookup by name.
    registry.volume("create", {}, false);
    EXPECT_EQ(request("GET", "/volumes/create").body["Name"], "create");  // a name, not the create route
    EXPECT_EQ(request("POST", "/volumes").status, 404);
    EXPECT_EQ(request("PUT", "/volumes/create").status, 404);
    EXPECT_EQ(request("GET", "/volumes/create/x").status, 404);
}

TEST_F(VolumesTest, VolumeInUseIsNotRemoved) {
    registry.volume("v1", {}, false);
    // The users are given unsorted; the 409 message lists them sorted, and force does not override
    // it.
    users["v1"] = {"bbb", "aaa"};
    for (const char* target : {"/volumes/v1", "/volumes/v1?force=1"}) {
        auto answer = request("DELETE", target);
        EXPECT_EQ(answer.status, 409);
        EXPECT_EQ(answer.body["message"], "remove v1: volume is in use - [aaa bbb]");
    }
    EXPECT_FALSE(registry.remove_if_unused("v1"));
    EXPECT_TRUE(registry.find("v1"));
    EXPECT_TRUE(removed_folders.empty());

    users.clear();
    EXPECT_TRUE(registry.remove_if_unused("v1"));
    // The volume is already gone, so a second call returns false.
    EXPECT_FALSE(registry.remove_if_unused("v1"));
    EXPECT_EQ(removed_folders, (std::vector<std::string>{"/data/volumes/v1"}));
}

TEST_F(VolumesTest, ListFilters) {
    registry.volume("used", {{"env", "prod"}}, false);
    registry.volume("free", {}, false);
    users["used"] = {"c1"};
    auto listed = [&](const std::string& filters) {
        auto answer = request("GET", "/volumes?filters=" + filters);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["Warnings"], Json::array());
        std::vector<std::string> result;
        for (auto& volume : answer.body["Volumes"]) result.push_back(volume["Name"]);
        return result;
    };
    // Each filter is percent-encoded JSON in the query; an empty filter lists both volumes in
    // creation order, and a driver matching nothing gives an empty list, not an error.
    EXPECT_EQ(listed("%7B%7D"), (std::vector<std::string>{"used", "free"}));
    EXPECT_EQ(listed("%7B%22dangling%22%3A%7B%22true%22%3Atrue%7D%7D"), (std::vector<std::string>{"free"}));
    EXPECT_EQ(listed("%7B%22dangling%22%3A%5B%22false%22%5D%7D"), (std::vector<std::string>{"used"}));
    EXPECT_EQ(listed("%7B%22label%22%3A%5B%22env%3Dprod%22%5D%7D"), (std::vector<std::string>{"used"}));
    EXPECT_EQ(listed("%7B%22driver%22%3A%5B%22other%22%5D%7D"), std::vector<std::string>{});
}

TEST_F(VolumesTest, PruneKeepsNamedVolumesUnlessAll) {
    registry.volume("named", {{"keep", "yes"}}, false);
    registry.volume("other", {}, false);
    registry.volume(std::string(64, 'a'), {}, true);
    registry.volume(std::string(64, 'b'), {}, true);
    users[std::string(64, 'b')] = {"c1"};

    // A plain prune removes only unused anonymous volumes: the all-'a' one goes, the used all-'b'
    // one and both named ones stay. No sizes hook is set, so SpaceReclaimed is 0.
    auto pruned = request("POST", "/volumes/prune");
    EXPECT_EQ(pruned.status, 200);
    EXPECT_EQ(pruned.body.dump(), R"({"VolumesDeleted":[")" + std::string(64, 'a') + R"("],"SpaceReclaimed":0})");

    auto excluded = request("POST", "/volumes/prune?filters=%7B%22all%22%3A%5B%22true%22%5D%2C%22label%21%22%3A%5B%22keep%22%5D%7D");
    // Only "other" goes, leaving "named" and the used anonymous volume.
    EXPECT_EQ(excluded.body["VolumesDeleted"], Json::array({"other"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"named", std::string(64, 'b')}));
    EXPECT_EQ(engine.changes.back(), "volumes pruned: other");

    size_t lines = engine.changes.size();
    auto none = request("POST", "/volumes/prune?filters=%7B%22label%22%3A%5B%22nothing%22%5D%7D");
    EXPECT_EQ(none.body.dump(), R"({"VolumesDeleted":[],"SpaceReclaimed":0})");
    // A prune that deletes nothing writes no change line.
    EXPECT_EQ(engine.changes.size(), lines);  // nothing pruned, no log line

    auto refused = request("POST", "/volumes/prune?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D");
    // A filter accepted by list is refused by prune with 400.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "invalid filter 'dangling'");
}

TEST_F(VolumesTest, PruneSumsMeasuredSizesAndChecksAgainAfterMeasuring) {
    registry.volume("keep1", {}, false);
    registry.volume("gone1", {}, false);
    registry.volume("gone2", {}, false);
    // The sizes hook runs with the gate free and receives all three candidates; while it runs
    // keep1 gains a user.
    registry.set_sizes([&](const std::vector<std::string>& names) {
        EXPECT_TRUE(is_free(engine.gate));
        EXPECT_EQ(names.size(), 3u);
        // A container starts to use keep1 while the sizes are measured.
        users["keep1"] = {"c1"};
        return std::map<std::string, int64_t>{{"keep1", 1000}, {"gone1", 300}};  // gone2 wasn't measured
    });
    auto pruned = request("POST", "/volumes/prune?filters=%7B%22all%22%3A%5B%221%22%5D%7D");
    // Users are checked again after measuring, so keep1 is kept; gone2 is missing from the sizes
    // and counts as 0, giving 300 from gone1 alone.
    EXPECT_EQ(pruned.body["VolumesDeleted"], Json::array({"gone1", "gone2"}));
    EXPECT_EQ(pruned.body["SpaceReclaimed"], 300);
    EXPECT_EQ(names(), (std::vector<std::string>{"keep1"}));
    EXPECT_EQ(removed_folders, (std::vector<std::string>{"/data/volumes/gone1", "/data/volumes/gone2"}));
}

// A container made while a removal runs must either block the removal (it uses the
// volume before the check) or find the volume gone (after the drop): the check and
// the drop happen under one hold of the gate, with no window in between. A gap would
// let the waiting thread in only sometimes, so the race runs many times.
TEST_F(VolumesTest, UsersCheckAndDropUnderOneHold) {
    // Fifty rounds, each on a fresh name so earlier rounds do not interfere.
    for (int round = 0; round < 50; round++) {
        std::string name = "v" + std::to_string(round);
        registry.volume(name, {}, false);
        std::thread container_create;
        std::atomic<bool> waiting{false};
        std::atomic<bool> saw_checked_volume{false};
        registry.set_users([&](const std::string& asked) {
            // Only the first users query for this round's name starts the thread, since joinable()
            // is false only until then.
            if (asked == name && !container_create.joinable()) {
                // Another thread makes a container that uses the volume: it takes the
                // gate and looks the volume up, as the container family does.
                container_create = std::thread([&] {
                    waiting = true;
                    std::lock_guard lock(engine.gate);
                    if (registry.find(name)) saw_checked_volume = true;
                });
                while (!waiting) std::this_thread::yield();
                // The thread should now be blocked on the gate held by remove_if_unused(), which
                // must keep it until the volume is dropped.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let it reach the gate
            }
            return std::vector<std::string>{};
        });
        EXPECT_TRUE(registry.remove_if_unused(name));
        // Joined every round: the lambdas capture this round's locals by reference.
        container_create.join();
        EXPECT_FALSE(saw_checked_volume) << "round " << round;
    }
}

TEST_F(VolumesTest, NameStaysReservedWhileItsFolderIsDeleted) {
    registry.volume("v1", {}, false);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::future<std::shared_ptr<DockerVolume>> remade;
    std::atomic<bool> remade_early{false};
    std::atomic<bool> deleting{false};
    // The remover blocks until released, holding the removal inside its folder deletion.
    registry.set_folder_remover([&](const std::string&) {
        // A container makes "v1" again while its old folder is still being deleted.
        remade = std::async(std::launch::async, [&] { return registry.volume("v1", {{"new", "1"}}, false); });
        deleting = true;
        released.wait();
        if (remade.wait_for(std::chrono::seconds(0)) == std::future_status::ready) remade_early = true;
    });
    // Runs on its own thread because the remover blocks until the main thread releases it.
    std::thread removal([&] { EXPECT_TRUE(registry.remove_if_unused("v1")); });
    // While the deletion runs, the old volume stays in the saved records.
    while (!deleting) std::this_thread::yield();
    // During the deletion, find() no longer sees "v1" but the records still hold it.
    EXPECT_EQ(registry.records().size(), 1u);
    EXPECT_FALSE(registry.find("v1"));
    release.set_value();
    removal.join();
    auto volume = remade.get();
    EXPECT_FALSE(remade_early);
    EXPECT_EQ(volume->labels(), (Labels{{"new", "1"}}));
    EXPECT_EQ(registry.find("v1"), volume);
    // The re-creation's event comes after the destroy event.
    EXPECT_EQ(engine.event_lines(), (std::vector<std::string>{"volume create v1 local", "volume destroy v1 local",
                                                       "volume create v1 local"}));
}

}  // namespace
}  // namespace Torka::Containers
