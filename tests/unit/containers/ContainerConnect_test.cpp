#include "containers/ContainerConnect.h"

#include "RecordTestEngine.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

// Expected messages, each compared whole after the HTTP status number.
const char* const SHARING = "container sharing network namespace with another container or host cannot be connected "
                            "to any other network";
const char* const HOST_NETWORK = "container cannot be disconnected from host network or connected to host network";
const char* const PRIVATE = "container cannot be connected to multiple networks with one of the networks in private "
                            "(none) mode";

// Joins status and message with a space, or gives an empty string when there is no refusal, so
// each row compares one string.
std::string describe(const std::optional<DockerError>& error) {
    return error ? std::to_string(error->status()) + " " + error->what() : "";
}

template <typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const DockerError& error) {
        return std::to_string(error.status()) + " " + error.what();
    }
    return "";
}

TEST(ContainerConnect, RefusalsByNetworkMode) {
    struct Row {
        std::string mode;
        bool has_addresses;
        std::string connect, disconnect;
    };
    // An empty mode, bridge and a named network allow both calls; none refuses a connect with 400
    // but allows leaving; host and container: modes refuse both with 403.
    std::vector<Row> rows = {
        {"", true, "", ""},
        {"bridge", true, "", ""},
        {"web", true, "", ""},
        {"none", true, std::string("400 ") + PRIVATE, ""},
        {"host", true, std::string("403 ") + SHARING, std::string("403 ") + HOST_NETWORK},
        {"container:db", true, std::string("403 ") + SHARING, std::string("403 ") + HOST_NETWORK},
        // The host and none networks have no addresses: nobody joins or leaves them.
        {"bridge", false, std::string("403 ") + HOST_NETWORK, std::string("403 ") + HOST_NETWORK},
        {"none", false, std::string("400 ") + PRIVATE, std::string("403 ") + HOST_NETWORK},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.mode + (row.has_addresses ? " with addresses" : " without addresses"));
        EXPECT_EQ(describe(ContainerConnect::connect_refusal(row.mode, row.has_addresses)), row.connect);
        EXPECT_EQ(describe(ContainerConnect::disconnect_refusal(row.mode, row.has_addresses)), row.disconnect);
    }
}

TEST(ContainerConnect, NewInterfaceTakesTheLowestFreeIndex) {
    struct Row {
        std::vector<std::string> names;
        int index;
    };
    // The index is the smallest n with no ethn among the names; wan0 and eth00 are not read as
    // indices, so they leave 0 free.
    std::vector<Row> rows = {
        {{}, 0},
        {{"eth0"}, 1},
        {{"eth0", "eth2"}, 1},  // eth1 was disconnected earlier
        {{"eth1", "eth0", "eth2"}, 3},
        {{"wan0"}, 0},  // named by its settings: not an eth index
        {{"eth00", "eth01"}, 0},
    };
    for (auto& row : rows) EXPECT_EQ(ContainerConnect::free_interface_index(row.names), row.index);
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        engine->add_image("busybox:latest", Json::object());
        extra = engine->networks->create_network(
                                    Json{{"Name", "extra"}, {"IPAM", {{"Config", {{{"Subnet", "10.77.0.0/24"}}}}}}})
                    .first;
    }
    std::shared_ptr<DockerContainer> create(const Json& body, const std::string& name) {
        // The Id from the create result is looked up to get the engine's container object.
        return engine->containers->find_container(engine->create(body, name)["Id"]);
    }
    std::unique_ptr<RecordTestEngine> engine;
    std::shared_ptr<DockerNetwork> extra;
};

TEST_F(ConnectTest, StoppedContainerOnlyChangesItsRecord) {
    auto web = create(Json{{"Image", "busybox"}}, "web");
    Json settings = {{"Aliases", {"api"}}, {"IPAMConfig", {{"IPv4Address", "10.77.0.9"}}}};
    // The container was never started, so this only updates its stored networks, aliases and
    // endpoint settings, and no endpoint becomes current.
    EXPECT_FALSE(web->connect(*extra, settings));
    EXPECT_EQ(web->networks().at("extra"), std::vector<std::string>{"api"});
    EXPECT_EQ(web->endpoint_configs().at("extra"), settings);
    EXPECT_TRUE(web->networks().contains("bridge"));
    EXPECT_TRUE(web->current_endpoints().empty());
    EXPECT_FALSE(engine->networks->fabric().has_leases(extra->id()));  // nothing happened in the VM

    // Connecting again replaces the settings without error.
    EXPECT_FALSE(web->connect(*extra, Json{{"Aliases", {"v2"}}}));
    EXPECT_EQ(web->networks().at("extra"), std::vector<std::string>{"v2"});
    EXPECT_EQ(web->endpoint_configs().at("extra"), Json({{"Aliases", {"v2"}}}));
    // The record keeps it for the next start and the next engine run.
    EXPECT_EQ(web->record()["Networks"]["extra"], Json({"v2"}));

    web->disconnect(*extra, false);
    EXPECT_FALSE(web->networks().contains("extra"));
    EXPECT_FALSE(web->endpoint_configs().contains("extra"));
    // With the second argument true, disconnecting from a network no longer attached fails with
    // 403, naming the container and the network.
    EXPECT_EQ(error_of([&] { web->disconnect(*extra, true); }),
              "403 container " + web->id() + " is not connected to network extra");
}

TEST_F(ConnectTest, RefusedConnectsLeaveTheRecordAlone) {
    auto host = create(Json{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "host"}}}}, "on-host");
    EXPECT_EQ(error_of([&] { host->connect(*extra, Json::object()); }), std::string("403 ") + SHARING);
    EXPECT_EQ(error_of([&] { host->disconnect(*extra, false); }), std::string("403 ") + HOST_NETWORK);
    EXPECT_FALSE(host->networks().contains("extra"));

    auto web = create(Json{{"Image", "busybox"}}, "web");
    auto& predefined = DockerNetwork::predefined();
    // Entry 1 of the predefined networks is refused with the host network message; entry 0 refuses
    // aliases as not user-defined.
    EXPECT_EQ(error_of([&] { web->connect(*predefined[1], Json::object()); }), std::string("403 ") + HOST_NETWORK);
    // The endpoint settings are checked as create checks them.
    EXPECT_EQ(error_of([&] { web->connect(*predefined[0], Json{{"Aliases", {"a"}}}); }),
              "400 network-scoped alias is supported only for containers in user defined networks");
    EXPECT_EQ(error_of([&] { web->connect(*extra, Json{{"IPAMConfig", {{"IPv4Address", "10.9.9.9"}}}}); }),
              "400 invalid endpoint settings:\nno configured subnet or ip-range contain the IP address 10.9.9.9");
    // After these refusals, web still has only the one network it was created with.
    EXPECT_EQ(web->networks().size(), 1u);
}

}  // namespace
