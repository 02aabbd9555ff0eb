/*
 * Tests NetworkRegistry: creating networks and checking the request, duplicate names, automatic
 * pool choice around host routes and the uplink, lookup by name, full id or id prefix, saving and
 * restoring records, and removal checks. The Registry fixture owns a FakeEngine, the registry
 * built on it and the temporary route file its fabric reads. Listing calls here are made under
 * engine.gate.
 */
#include "networks/NetworkRegistry.h"

#include "FakeEngine.h"
#include "base/DockerError.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace Torka::Containers {
namespace {

class Registry : public ::testing::Test {
protected:
    // An empty table gives the fallback uplink and no host routes, so pools depend only on the
    // networks the test makes.
    void SetUp() override { use_routes(""); }

    void use_routes(const std::string& table) {
        // The fabric is given only the path, so the TemporaryFile is kept in a member to outlive
        // every later lookup.
        routes = std::make_unique<TemporaryFile>(table);
        registry.fabric().set_route_file(routes->path());
    }
    // Drops the "created" flag; tests that need it call create_network themselves.
    std::shared_ptr<DockerNetwork> create(const Json& body) { return registry.create_network(body).first; }
    std::shared_ptr<DockerNetwork> create(const char* name) { return create(Json{{"Name", name}}); }
    std::shared_ptr<DockerNetwork> create(const std::string& name) { return create(name.c_str()); }
    template <typename Call>
    std::string error_of(Call&& call) {
        try {
            call();
        } catch (const DockerError& error) {
            return std::to_string(error.status()) + " " + error.what();
        }
        // An empty string means the call did not throw.
        return "";
    }
    std::vector<std::string> names() {
        std::lock_guard lock(engine.gate);
        std::vector<std::string> result;
        // all_networks lists the three predefined networks first, then user networks in creation
        // order.
        for (auto& network : registry.all_networks()) result.push_back(network->name());
        return result;
    }

    FakeEngine engine;
    NetworkRegistry registry{engine};
    std::unique_ptr<TemporaryFile> routes;
};

TEST_F(Registry, CreateChecksTheRequest) {
    struct Row {
        Json body;
        std::string error;
    };
    const Row rows[] = {
        {Json::object(), "400 network name is required"},
        {Json{{"Name", ""}}, "400 network name is required"},
        {Json{{"Name", 5}}, "400 network name is required"},
        {Json{{"Name", "evil\n"}}, "400 invalid network name \"evil\\n\": a network name can't hold control characters"},
        {Json{{"Name", "tab\t"}}, "400 invalid network name \"tab\\t\": a network name can't hold control characters"},
        {Json{{"Name", "h"}, {"Driver", "host"}}, "403 only one instance of \"host\" network is allowed"},
        {Json{{"Name", "n"}, {"Driver", "null"}}, "403 only one instance of \"none\" network is allowed"},
        {Json{{"Name", "o"}, {"Driver", "overlay"}},
         "503 This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to connect this "
         "node to swarm and try again."},
        {Json{{"Name", "w"}, {"Driver", "weave"}},
         "404 could not find plugin weave in v1 plugin registry: plugin not found"},
        {Json{{"Name", "bridge"}}, "409 network with name bridge already exists"},
        {Json{{"Name", "none"}, {"Driver", "bridge"}}, "409 network with name none already exists"},
        {Json{{"Name", "x"}, {"IPAM", {{"Config", {{{"Subnet", "172.17.0.0/24"}}}}}}},
         "403 invalid pool request: Pool overlaps with other one on this address space (172.17.0.0/16)"},
    };
    for (auto& row : rows) EXPECT_EQ(error_of([&] { create(row.body); }), row.error) << row.body.dump();
    EXPECT_EQ(names(), (std::vector<std::string>{"bridge", "host", "none"}));  // nothing was made
}

TEST_F(Registry, DuplicateNames) {
    auto first = create("n1");
    EXPECT_EQ(error_of([&] { create("n1"); }), "409 network with name n1 already exists");
    // With CheckDuplicate false, an existing name returns that network and made is false instead
    // of raising a 409.
    auto [again, made] = registry.create_network(Json{{"Name", "n1"}, {"CheckDuplicate", false}});
    EXPECT_FALSE(made);
    EXPECT_EQ(again, first);
    auto [bridge, made_bridge] = registry.create_network(Json{{"Name", "bridge"}, {"CheckDuplicate", false}});
    EXPECT_FALSE(made_bridge);
    // The predefined bridge answers the same way, and its id is 64 'b' characters.
    EXPECT_EQ(bridge->id(), std::string(64, 'b'));
    EXPECT_EQ(names(), (std::vector<std::string>{"bridge", "host", "none", "n1"}));
}

// Docker takes names with white space ("test 01", as client suites use); only control
// characters are refused.
TEST_F(Registry, NamesWithWhiteSpace) {
    // A name with a space is kept as given and found by exact name.
    auto spaced = create("test 01");
    EXPECT_EQ(spaced->name(), "test 01");
    EXPECT_EQ(registry.find_network("test 01"), spaced);
    EXPECT_EQ(error_of([&] { create("test 01"); }), "409 network with name test 01 already exists");
}

TEST_F(Registry, AutomaticSubnetsAvoidHostRoutesAndTheUplink) {
    // The host routes 172.18.0.0/16 and, through its default route, has 172.20.0.0/24 as uplink.
    use_routes(
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010014AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t000014AC\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "docker0\t000012AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
    std::vector<std::string> subnets;
    for (const char* name : {"a", "b", "c"}) subnets.push_back(create(name)->subnet()->to_string());
    // Traced: 172.17 is the default bridge, 172.18 a host route, 172.19 free, 172.20 overlaps the
    // /24 uplink, then 172.21 and 172.22 are free.
    EXPECT_EQ(subnets, (std::vector<std::string>{"172.19.0.0/16", "172.21.0.0/16", "172.22.0.0/16"}));
    // A given subnet inside the uplink is refused with the uplink's own message.
    EXPECT_EQ(error_of([&] { create(Json{{"Name", "d"}, {"IPAM", {{"Config", {{{"Subnet", "172.20.0.128/25"}}}}}}}); }),
              "403 invalid pool request: 172.20.0.128/25 overlaps 172.20.0.0/24, the container VM's own network: "
              "choose another subnet");
}

TEST_F(Registry, EveryPoolOnceThenARefusal) {
    std::set<std::string> subnets;
    for (int i = 0; i < 30; i++) subnets.insert(create("n" + std::to_string(i))->subnet()->to_string());
    EXPECT_EQ(subnets.size(), 30u);
    EXPECT_FALSE(subnets.contains("172.17.0.0/16"));
    EXPECT_EQ(error_of([&] { create("n30"); }),
              "403 could not find an available, non-overlapping IPv4 address pool among the defaults to assign to the "
              "network: remove networks you don't use (docker network prune)");
    // Removing one frees its pool for the next.
    std::shared_ptr<DockerNetwork> fifth;
    {
        std::lock_guard lock(engine.gate);
        // network_list holds only user networks, so index 4 is n4.
        fifth = registry.network_list()[4];
    }
    registry.remove_network(fifth);
    // After n4's removal, its pool is the only one free, so n31 gets it.
    EXPECT_EQ(create("n31")->subnet(), fifth->subnet());
}

TEST_F(Registry, ConcurrentCreatesNeverShareAPool) {
    std::vector<std::thread> threads;
    std::mutex results_gate;
    std::vector<std::string> subnets;
    for (int i = 0; i < 20; i++)
        threads.emplace_back([&, i] {
            auto network = create("c" + std::to_string(i));
            std::lock_guard lock(results_gate);
            subnets.push_back(network->subnet()->to_string());
        });
    for (auto& thread : threads) thread.join();
    // 20 concurrent creates get 20 different subnets.
    EXPECT_EQ(std::set<std::string>(subnets.begin(), subnets.end()).size(), 20u);
}

TEST_F(Registry, FindNetwork) {
    // Pads a start to a 64-character id with '0'.
    auto id = [](const std::string& start) { return start + std::string(64 - start.size(), '0'); };
    Json records = Json::array();
    for (auto [identifier, name] : std::vector<std::pair<std::string, std::string>>{
             {id("abc1"), "one"}, {id("abc2"), "two"}, {id("bbbb"), "shadow"}, {id("f00d"), id("abc1")}})
        records.push_back(Json{{"Id", identifier}, {"Name", name}, {"Created", "2024-01-01T00:00:00Z"}});
    registry.restore(records);

    std::lock_guard lock(engine.gate);
    struct Row {
        std::string reference;
        std::string found;  // name, "" for none, or the error
    };
    // Lookup tries an exact name or full id, then a prefix of at least 3 characters: "ab" finds
    // nothing and "abc" matches two ids. "bbbb" prefixes both bridge's id and shadow's. A full id
    // wins over a network whose name is that same id.
    const Row rows[] = {
        {"one", "one"},
        {id("abc2"), "two"},
        {"abc2", "two"},
        {"abc", "400 network abc is ambiguous (2 matches)"},
        {"ab", ""},  // too short for a prefix
        {"bridge", "bridge"},
        {"bbbb", "400 network bbbb is ambiguous (2 matches)"},  // bridge's id and shadow's
        {std::string(64, 'b'), "bridge"},
        {"hhh", "host"},
        {id("abc1"), "one"},  // the id comes first in the list, before the network with that name
        {"f00", id("abc1")},
        {"nothing", ""},
        {"", ""},
    };
    for (auto& row : rows) {
        std::string found;
        try {
            auto network = registry.find_network(row.reference);
            found = network ? network->name() : "";
        } catch (const DockerError& error) {
            found = std::to_string(error.status()) + " " + error.what();
        }
        EXPECT_EQ(found, row.found) << row.reference;
    }
    // network_named maps "default" to "bridge", resolves an id prefix to its name, and returns an
    // unknown reference unchanged.
    EXPECT_EQ(registry.network_named("default"), "bridge");
    EXPECT_EQ(registry.network_named("abc2"), "two");
    EXPECT_EQ(registry.network_named("missing"), "missing");
}

TEST_F(Registry, RecordsAndRestore) {
    auto a = create(Json{{"Name", "a"}, {"Labels", {{"k", "v"}}}});
    auto b = create(Json{{"Name", "b"}, {"IPAM", {{"Config", {{{"Subnet", "10.9.0.0/24"}, {"Gateway", "10.9.0.9"}}}}}}});
    auto c = create("c");
    Json records = registry.records();
    // records() covers user networks only, in creation order, and b's record keeps its given
    // gateway.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["Name"], "a");
    EXPECT_EQ(records[1]["Gateway"], "10.9.0.9");

    // A restart: the same networks, in the same order, with the same addresses. Broken
    // entries are skipped; a record without addresses gets a pool that nobody holds.
    Json saved = Json::parse(records.dump());
    saved.push_back("not an object");
    saved.push_back(Json{{"Name", "no id"}});
    saved.push_back(Json{{"Id", std::string(64, 'd')}, {"Name", "bare"}, {"Created", "2000-01-01T00:00:00Z"}});
    FakeEngine restarted;
    NetworkRegistry again(restarted);
    again.restore(saved);
    std::lock_guard lock(restarted.gate);
    auto list = again.network_list();
    ASSERT_EQ(list.size(), 4u);
    // Restored networks are ordered by Created, so bare, from 2000, comes first.
    EXPECT_EQ(list[0]->name(), "bare");  // oldest first
    // bare has no addresses, so it gets a pool not held by the restored a, b or c.
    EXPECT_EQ(list[0]->subnet()->to_string(), "172.20.0.0/16");
    // Each restored network's record equals the one saved.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(list[i + 1]->record(), records[i]);
    EXPECT_EQ(list[3]->subnet(), c->subnet());
    EXPECT_EQ(again.records()[1], records[0]);
}

// The callback reports c1 as a member that blocks removal, but only while member_of names the
// network asked about.
TEST_F(Registry, RemoveChecksUse) {
    auto network = create("busy");
    std::string member_of;
    registry.set_members([&](const DockerNetwork& asked) {
        std::vector<NetworkRegistry::Member> members;
        if (asked.name() == member_of) {
            NetworkRegistry::Member member;
            member.container_id = "c1";
            member.blocks_removal = true;
            members.push_back(member);
        }
        return members;
    });
    const std::string busy = "403 error while removing network: network busy id " + network->id() + " has active endpoints";

    EXPECT_EQ(error_of([&] { registry.remove_network(DockerNetwork::predefined()[0]); }),
              "403 bridge is a pre-defined network and cannot be removed");
    member_of = "busy";
    EXPECT_EQ(error_of([&] { registry.remove_network(network); }), busy);
    member_of = "";
    registry.fabric().lease(*network, "c2", std::nullopt);
    // A lease alone, with no member reported, also makes the network busy.
    EXPECT_EQ(error_of([&] { registry.remove_network(network); }), busy);
    registry.fabric().release("c2");

    int saves = engine.saves;
    registry.remove_network(network);
    // A successful removal saves once and emits a "destroy" event with the name and type "bridge".
    EXPECT_EQ(engine.saves, saves + 1);
    ASSERT_FALSE(engine.events.empty());
    EXPECT_EQ(engine.events.back().action, "destroy");
    EXPECT_EQ(engine.events.back().attributes, (std::map<std::string, std::string>{{"name", "busy"}, {"type", "bridge"}}));
    EXPECT_EQ(error_of([&] { registry.remove_network(network); }), "404 network busy not found");
    EXPECT_EQ(names(), (std::vector<std::string>{"bridge", "host", "none"}));
}

}  // namespace
}  // namespace Torka::Containers
