/*
 * Tests NetworkFabric as a set of pure functions and through the fabric that a NetworkRegistry
 * owns. The pure functions parse a routing table in the /proc/net/route layout, pick the uplink
 * subnet and gateway, read the VM's uplink file, and build plan, change and failure text. The
 * stateful tests lease addresses on networks that the registry creates, and name runs and host
 * veths. Each stateful test first points the fabric at a route file it controls, so the routes of
 * the machine running the tests never decide the uplink.
 */
#include "networks/NetworkFabric.h"

#include "FakeEngine.h"
#include "base/DockerError.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkRegistry.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// A desktop's routing table: Wi-Fi with a default route via 192.168.1.1 (metric 600),
// a wired default via 10.1.0.1 with a worse metric, a VPN, a link-local route, a
// loopback route and lines that don't read.
const char* const ROUTE_TABLE =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100010A\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t0000FFFF\t0\t0\t0\n"
    "eth0\t0000010A\t00000000\t0001\t0\t0\t100\t0000FFFF\t0\t0\t0\n"
    "tun0\t0000080A\t00000000\t0001\t0\t0\t50\t0000FFFF\t0\t0\t0\n"
    "wlan0\t0000FEA9\t00000000\t0001\t0\t0\t1000\t0000FFFF\t0\t0\t0\n"
    "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
    "wlan0\t0A01A8C0\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n"
    "bad\t0000XX0A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "bad\t00000B0A\t00000000\t0001\t0\t0\tmany\t0000FFFF\t0\t0\t0\n"
    "bad\t00000C0A\t00000000\t0001\t0\t0\t0\t123456789\t0\t0\t0\n"
    "short\t00000D0A\t00000000\n";

// The header and four rows are skipped: a non-hex destination, a non-numeric metric, a nine-digit
// mask and a three-field line. So 13 data rows give 9 routes, kept in table order, which makes
// routes[2] the wlan0 /24 route.
TEST(NetworkFabric, ReadsTheRoutingTable) {
    auto routes = NetworkFabric::parse_routes(ROUTE_TABLE);
    ASSERT_EQ(routes.size(), 9u);
    EXPECT_EQ(routes[0].iface, "wlan0");
    EXPECT_EQ(IPv4(routes[0].gateway).to_string(), "192.168.1.1");
    EXPECT_EQ(routes[0].flags, 3u);
    EXPECT_EQ(routes[0].metric, 600);
    // A default route has an all-zero mask, so its prefix is 0; the mask of the third row gives
    // 24.
    EXPECT_EQ(routes[0].prefix, 0);
    EXPECT_EQ(IPv4(routes[2].destination).to_string(), "192.168.1.0");
    EXPECT_EQ(routes[2].prefix, 24);

    std::vector<std::string> subnets;
    // subnets_of drops the two default routes, the loopback route and the /32 host route, so 5 of
    // the 9 routes remain, still in table order.
    for (auto& subnet : NetworkFabric::subnets_of(routes)) subnets.push_back(subnet.to_string());
    // Default routes, loopback and host (/32) routes are no subnets.
    EXPECT_EQ(subnets, (std::vector<std::string>{"192.168.1.0/24", "192.168.0.0/16", "10.1.0.0/16", "10.8.0.0/16",
                                                 "169.254.0.0/16"}));

    // The lowest-metric default route, and the longest route on its interface that holds its gateway.
    auto uplink = NetworkFabric::standalone_uplink(routes);
    EXPECT_EQ(uplink.subnet.to_string(), "192.168.1.0/24");
    EXPECT_EQ(uplink.gateway.to_string(), "192.168.1.1");
}

TEST(NetworkFabric, StandaloneUplinkFallbacks) {
    struct Row {
        std::string name;
        std::string table;
        std::string uplink;
    };
    const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    // "down" has flags 0002, which lack the up bit 0x1. "equal metrics" ties at metric 5, so eth0,
    // listed first, wins, and its subnet is the /16 on eth0, not eth1's route.
    const Row rows[] = {
        {"empty", "", "169.254.2.0/24 169.254.2.2"},
        {"no default route", head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "169.254.2.0/24 169.254.2.2"},
        {"default route without its subnet",
         head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth1\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "169.254.2.0/24 169.254.2.2"},
        {"a default route that is down",
         head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "169.254.2.0/24 169.254.2.2"},
        {"equal metrics: the first default wins",
         head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                "eth1\t00000000\t0100000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
                "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
         "192.168.0.0/16 192.168.1.1"},
        {"this machine's table",
         head + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "192.0.2.0/24 192.0.2.1"},
    };
    for (auto& row : rows) {
        auto uplink = NetworkFabric::standalone_uplink(NetworkFabric::parse_routes(row.table));
        // The row name goes into the failure message so that a failing case can be told apart.
        EXPECT_EQ(uplink.subnet.to_string() + " " + uplink.gateway.to_string(), row.uplink) << row.name;
    }
}

// Here the fabric reads the table from the file given to set_route_file, and host_subnets gives
// the same 5 subnets as subnets_of.
TEST(NetworkFabric, UplinkFromAFixtureTableWithoutAVm) {
    FakeEngine engine;
    NetworkRegistry registry(engine);
    TemporaryFile table(ROUTE_TABLE);
    registry.fabric().set_route_file(table.path());
    auto uplink = registry.fabric().uplink();
    EXPECT_EQ(uplink.subnet.to_string(), "192.168.1.0/24");
    EXPECT_EQ(registry.fabric().host_subnets().size(), 5u);

    registry.fabric().set_route_file(table.path() + ".missing");
    EXPECT_TRUE(registry.fabric().routes().empty());
    EXPECT_EQ(registry.fabric().uplink().subnet.to_string(), "169.254.2.0/24");
}

TEST(NetworkFabric, ParsesTheVmUplinkFile) {
    struct Row {
        std::string text;
        std::string uplink;  // "" for none
    };
    // With two addresses and two defaults, the result is the second address's subnet paired with
    // the second gateway, which lies inside it.
    const Row rows[] = {
        {"eth0 inet 10.0.2.15/24 mtu 65520\ndefault via 10.0.2.2 dev eth0\n", "10.0.2.0/24 10.0.2.2"},
        {"default via 10.0.2.2 dev eth0\neth0  inet  10.0.2.15/24\n", "10.0.2.0/24 10.0.2.2"},
        {"eth0 inet 10.0.2.15/24\neth0 inet 172.30.1.5/20\ndefault via 10.0.2.2\ndefault via 172.30.0.1\n",
         "172.30.0.0/20 172.30.0.1"},
        {"eth0 inet 10.0.2.15/24\n", ""},
        {"default via 10.0.2.2\n", ""},
        {"eth0 inet\ndefault via\n", ""},
        {"eth0 inet 10.0.2.15/24\nroute default via 10.0.2.2\n", ""},  // "default" must come first
        {"", ""},
    };
    for (auto& row : rows) {
        auto uplink = NetworkFabric::parse_uplink(row.text);
        // An empty optional is written as "", so the rows can state "no uplink" as text.
        EXPECT_EQ(uplink ? uplink->subnet.to_string() + " " + uplink->gateway.to_string() : "", row.uplink) << row.text;
    }
}

// Members are built in declaration order, so engine exists before registry takes it. SetUp runs
// after that and gives the fabric an empty route table.
class Leases : public ::testing::Test {
protected:
    // A user network entered in the registry as a restart would (with the addresses of its record).
    std::shared_ptr<DockerNetwork> add(const std::string& subnet, const std::string& range = "",
                                       const Json& aux = Json::object()) {
        Json entry{{"Subnet", subnet}};
        if (!range.empty()) entry["IPRange"] = range;
        if (!aux.empty()) entry["AuxiliaryAddresses"] = aux;
        // A counter names the networks net1, net2 and so on, so repeated add calls never meet the
        // 409 for a duplicate name.
        Json body{{"Name", "net" + std::to_string(++made)}, {"IPAM", {{"Config", {entry}}}}};
        auto [network, created] = registry.create_network(body);
        return network;
    }
    std::string lease(const std::shared_ptr<DockerNetwork>& network, const std::string& container,
                      const std::optional<std::string>& requested = std::nullopt) {
        std::optional<IPv4> address;
        // Text that IPv4::parse can't read leaves address empty, which asks for an automatic
        // lease.
        if (requested) address = IPv4::parse(*requested);
        try {
            return fabric().lease(*network, container, address).to_string();
        } catch (const DockerError& error) {
            // A refusal becomes "status message", so a single EXPECT_EQ compares granted addresses
            // and refusals alike.
            return std::to_string(error.status()) + " " + error.what();
        }
    }
    NetworkFabric& fabric() { return registry.fabric(); }

    FakeEngine engine;
    NetworkRegistry registry{engine};
    TemporaryFile no_routes{""};
    int made = 0;

    void SetUp() override { fabric().set_route_file(no_routes.path()); }
};

// Automatic leases move a cursor forward through the subnet, one address past the last one given.
TEST_F(Leases, RoundRobinOnASubnet) {
    auto network = add("10.9.0.0/24");
    EXPECT_EQ(lease(network, "a"), "10.9.0.2");  // .1 is the gateway
    EXPECT_EQ(lease(network, "b"), "10.9.0.3");
    EXPECT_EQ(lease(network, "c"), "10.9.0.4");
    fabric().release("b");
    // Releasing b frees .3, but the cursor has already passed it, so d gets .5.
    EXPECT_EQ(lease(network, "d"), "10.9.0.5");  // a released address waits for the wrap-around
    EXPECT_TRUE(fabric().has_leases(network->id()));
}

TEST_F(Leases, WrapsAroundAndRunsOut) {
    // A /29 spans .0 to .7. With the base, the broadcast and the .1 gateway excluded, five
    // addresses, .2 to .6, can be leased.
    auto network = add("10.9.0.0/29");  // hosts .1 to .6, .1 the gateway
    std::vector<std::string> got;
    for (const char* container : {"a", "b", "c", "d", "e"}) got.push_back(lease(network, container));
    EXPECT_EQ(got, (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6"}));
    EXPECT_EQ(lease(network, "f"), "503 no available IPv4 addresses on network " + network->name() +
                                       ": remove containers you don't use, or give the network a bigger subnet");
    fabric().release_address("c", network->id(), *IPv4::parse("10.9.0.4"));
    // release_address frees an address only for the container holding it; .5 belongs to d, so a's
    // release leaves it leased.
    fabric().release_address("a", network->id(), *IPv4::parse("10.9.0.5"));  // not a's: stays
    // Once the cursor has run out at the end, the search wraps around and finds c's freed .4.
    EXPECT_EQ(lease(network, "f"), "10.9.0.4");
    EXPECT_EQ(lease(network, "g"), "503 no available IPv4 addresses on network " + network->name() +
                                       ": remove containers you don't use, or give the network a bigger subnet");
}

TEST_F(Leases, RangesAndReservedAddresses) {
    auto ranged = add("172.20.0.0/16", "172.20.5.0/24");
    EXPECT_EQ(lease(ranged, "a"), "172.20.5.1");
    EXPECT_EQ(lease(ranged, "b"), "172.20.5.2");

    // A range at the subnet's start: its hosts are the gateway and one more.
    auto low = add("10.20.0.0/16", "10.20.0.0/30");
    // A /30 range covers .0 to .3, so its own hosts are .1 and .2. The gateway takes .1, which
    // leaves .2 as the only lease.
    EXPECT_EQ(lease(low, "a"), "10.20.0.2");  // .0 base, .1 gateway
    EXPECT_EQ(lease(low, "b"), "503 no available IPv4 addresses on network " + low->name() +
                                   ": remove containers you don't use, or give the network a bigger subnet");

    // Auxiliary addresses are reserved; unreadable ones are ignored.
    auto aux = add("10.30.0.0/24", "", Json{{"router", "10.30.0.2"}, {"printer", "10.30.0.3"}, {"bad", "x"}});
    // The gateway .1 and the reserved .2 and .3 are passed over, so the first free address is .4.
    // The unreadable "bad" entry reserves nothing.
    EXPECT_EQ(lease(aux, "a"), "10.30.0.4");
    // A requested auxiliary address is refused with the same message as an address outside the
    // subnet.
    EXPECT_EQ(lease(aux, "b", "10.30.0.2"),
              "400 invalid endpoint settings: no configured subnet or ip-range contain the IP address 10.30.0.2");
}

TEST_F(Leases, RequestedAddresses) {
    auto network = add("10.9.0.0/24", "10.9.0.128/25");
    const std::string refused = "400 invalid endpoint settings: no configured subnet or ip-range contain the IP address ";
    EXPECT_EQ(lease(network, "a", "10.9.0.1"), refused + "10.9.0.1");      // the gateway
    EXPECT_EQ(lease(network, "a", "10.9.0.255"), refused + "10.9.0.255");  // broadcast
    EXPECT_EQ(lease(network, "a", "10.9.0.0"), refused + "10.9.0.0");      // base
    EXPECT_EQ(lease(network, "a", "10.9.1.7"), refused + "10.9.1.7");      // outside
    // A requested address only has to be a host of the subnet other than the gateway; the range
    // limits only the automatic search.
    EXPECT_EQ(lease(network, "a", "10.9.0.7"), "10.9.0.7");  // outside the range is fine when asked for
    // Asking again for the address one already holds returns it rather than a 409.
    EXPECT_EQ(lease(network, "a", "10.9.0.7"), "10.9.0.7");  // one's own address again
    EXPECT_EQ(lease(network, "b", "10.9.0.7"), "409 Address already in use: 10.9.0.7 on network " + network->name());
    EXPECT_EQ(lease(network, "b", "10.9.0.129"), "10.9.0.129");
    // The automatic search starts at the range's first host, .129, which b already holds, so c
    // gets .130.
    EXPECT_EQ(lease(network, "c"), "10.9.0.130");  // automatic search passes over requested leases
}

TEST_F(Leases, NetworksWithoutAddressesOrGone) {
    // The network at index 1 of the predefined list is "host", which has no subnet, so any lease
    // on it gives a 400.
    auto& host = *DockerNetwork::predefined()[1];
    EXPECT_THROW(
        {
            try {
                fabric().lease(host, "a", std::nullopt);
            } catch (const DockerError& error) {
                EXPECT_EQ(error.status(), 400);
                EXPECT_STREQ(error.what(), "network host has no addresses");
                // The error is thrown again so that EXPECT_THROW sees it once its fields have been
                // checked.
                throw;
            }
        },
        DockerError);
    auto& bridge = DockerNetwork::predefined()[0];
    EXPECT_EQ(lease(bridge, "a"), "172.17.0.2");

    auto network = add("10.9.0.0/24");
    registry.remove_network(network);
    // Leasing on a network that has been removed gives a 404 named after the stale object.
    EXPECT_EQ(lease(network, "a"), "404 network " + network->name() + " not found");
}

TEST_F(Leases, VmStopForgetsLeasesButNotCursors) {
    auto network = add("10.9.0.0/24");
    EXPECT_EQ(lease(network, "a"), "10.9.0.2");
    EXPECT_EQ(lease(network, "b"), "10.9.0.3");
    // vm_stopped clears the leases but keeps each network's cursor, so c gets .4 and not .2, and
    // b's .3 is free to be requested.
    registry.vm_stopped();
    EXPECT_FALSE(fabric().has_leases(network->id()));
    EXPECT_EQ(lease(network, "c"), "10.9.0.4");
    EXPECT_EQ(lease(network, "a", "10.9.0.3"), "10.9.0.3");  // b's address went with the VM
}

TEST(NetworkFabric, RunAndVethNames) {
    FakeEngine engine;
    NetworkRegistry registry(engine);
    std::string id = "3f2a9b01c7de" + std::string(52, '0');
    // The run name is "c", the first 12 characters of the id, "-" and a per-id counter in hex.
    // Call 1 gives "-1" and the loop makes calls 2 to 25, so call 26 gives "1a".
    EXPECT_EQ(registry.fabric().new_run(id), "c3f2a9b01c7de-1");
    for (int i = 2; i < 26; i++) registry.fabric().new_run(id);
    EXPECT_EQ(registry.fabric().new_run(id), "c3f2a9b01c7de-1a");

    auto veth = NetworkFabric::host_veth_name();
    // 15 characters is the Linux limit for an interface name (16 with its terminating NUL): "vh"
    // plus 13 lowercase hex digits, different on every call.
    EXPECT_EQ(veth.size(), 15u);
    EXPECT_TRUE(veth.starts_with("vh"));
    EXPECT_EQ(veth.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_NE(NetworkFabric::host_veth_name(), veth);
}

Endpoint endpoint(const DockerNetwork& network, const std::string& address, const std::string& interface_name,
                  int priority = 0) {
    Endpoint made;
    made.id = "e-" + interface_name;
    made.network_id = network.id();
    made.network_name = network.name();
    made.bridge = network.bridge();
    made.address = *IPv4::parse(address);
    // Dereferences the subnet and gateway, so it only works for networks that have addresses.
    made.subnet = *network.subnet();
    made.gateway = *network.gateway();
    made.mac = made.address.docker_mac();
    made.interface_name = interface_name;
    made.host_veth = "vh" + interface_name;
    made.mtu = network.mtu();
    made.is_internal = network.is_internal();
    made.gateway_priority = priority;
    return made;
}

TEST(NetworkFabric, Plan) {
    FakeEngine engine;
    NetworkRegistry registry(engine);
    TemporaryFile no_routes("");
    registry.fabric().set_route_file(no_routes.path());
    auto [web, made_web] = registry.create_network(Json{{"Name", "web"}, {"IPAM", {{"Config", {{{"Subnet", "10.1.0.0/16"}}}}}}});
    auto [db, made_db] = registry.create_network(
        Json{{"Name", "db"}, {"Internal", true}, {"IPAM", {{"Config", {{{"Subnet", "10.2.0.0/24"}}}}}}});
    auto& bridge = *DockerNetwork::predefined()[0];

    std::vector<Endpoint> endpoints{endpoint(*web, "10.1.0.2", "eth0"), endpoint(*db, "10.2.0.2", "eth1"),
                                    endpoint(*web, "10.1.0.3", "eth2"), endpoint(bridge, "172.17.0.2", "eth3")};
    std::vector<PlanPort> ports{{"tcp", 8080, *IPv4::parse("10.1.0.2"), 80}, {"udp", 53, *IPv4::parse("10.1.0.2"), 5353}};
    std::string plan = registry.fabric().plan("cabc-1", endpoints, std::string("0123"), ports);
    // A bridge line appears once per network, in order of first appearance: web, db, bridge, with
    // no second line for web's second endpoint. The route takes the gateway of a non-internal
    // endpoint; db is internal, and between web and bridge at equal priority 0 the network name
    // decides.
    EXPECT_EQ(plan, "run cabc-1\n" + *web->bridge_line() + "\n" + *db->bridge_line() + "\n" + *bridge.bridge_line() +
                        "\n"
                        "endpoint vheth0 eth0 02:42:0a:01:00:02 10.1.0.2/16 " + web->bridge() + " 1500\n"
                        "endpoint vheth1 eth1 02:42:0a:02:00:02 10.2.0.2/24 " + db->bridge() + " 1500\n"
                        "endpoint vheth2 eth2 02:42:0a:01:00:03 10.1.0.3/16 " + web->bridge() + " 1500\n"
                        "endpoint vheth3 eth3 02:42:ac:11:00:02 172.17.0.2/16 br-bbbbbbbbbbbb 1500\n"
                        "route 172.17.0.1\n"  // "bridge" sorts before "web"
                        "dns 0123\n"
                        "port tcp 8080 10.1.0.2 80\n"
                        "port udp 53 10.1.0.2 5353\n");

    // Only internal endpoints: no route; no dns or ports asked for: no such lines. A
    // network removed meanwhile adds no bridge line.
    registry.remove_network(web);
    // Once web is removed, its endpoint still gets its own line and, as the only non-internal
    // endpoint, supplies the route, but no bridge line is written for it.
    EXPECT_EQ(registry.fabric().plan("cabc-2", {endpoint(*web, "10.1.0.2", "eth0"), endpoint(*db, "10.2.0.2", "eth1")},
                                     std::nullopt, {}),
              "run cabc-2\n" + *db->bridge_line() + "\n" + endpoint(*web, "10.1.0.2", "eth0").plan_line() + "\n" +
                  endpoint(*db, "10.2.0.2", "eth1").plan_line() + "\nroute 10.1.0.1\n");
    // With only internal endpoints there is no route line, and with no dns or ports there are no
    // such lines.
    EXPECT_EQ(registry.fabric().plan("cabc-3", {endpoint(*db, "10.2.0.2", "eth1")}, std::nullopt, {}),
              "run cabc-3\n" + *db->bridge_line() + "\n" + endpoint(*db, "10.2.0.2", "eth1").plan_line() + "\n");
}

// change_text writes the bridge lines, then the lines of added endpoints, then "unendpoint
// HOSTVETH" for each removed one, then "route GW" or "noroute", then the dns key if one is given.
TEST(NetworkFabric, ChangeLines) {
    FakeEngine engine;
    NetworkRegistry registry(engine);
    TemporaryFile no_routes("");
    registry.fabric().set_route_file(no_routes.path());
    auto [web, made] = registry.create_network(Json{{"Name", "web"}, {"IPAM", {{"Config", {{{"Subnet", "10.1.0.0/16"}}}}}}});
    auto added = endpoint(*web, "10.1.0.2", "eth1");
    auto& bridge = *DockerNetwork::predefined()[0];
    auto gone = endpoint(bridge, "172.17.0.2", "eth0");

    struct Row {
        std::vector<Endpoint> adding, removing;
        std::optional<IPv4> gateway;
        std::optional<std::string> dns;
        std::string text;
    };
    std::vector<Row> rows = {
        // A connect: the network's bridge, the endpoint, the route, the DNS key.
        {{added}, {}, IPv4::parse("10.1.0.1"), std::string("0123"),
         *web->bridge_line() + "\n" + added.plan_line() + "\nroute 10.1.0.1\ndns 0123\n"},
        // A disconnect of the last endpoint with a gateway: the default route goes too.
        {{}, {gone}, std::nullopt, std::nullopt, "unendpoint vheth0\nnoroute\n"},
    };
    for (auto& row : rows) {
        std::vector<std::string> bridges;
        // bridge_lines covers the networks of the added endpoints only, so a pure disconnect has
        // none.
        for (auto& line : registry.fabric().bridge_lines(row.adding)) bridges.push_back(line);
        EXPECT_EQ(NetworkFabric::change_text(bridges, row.adding, row.removing, row.gateway, row.dns), row.text);
    }
}

TEST(NetworkFabric, ChangeFailureMessages) {
    EXPECT_EQ(NetworkFabric::change_failure("The container's network couldn't be changed: no container network of "
                                            "the run c1-2 is set up\n"),
              "The container's network couldn't be changed: no container network of the run c1-2 is set up");
    // A long answer keeps its last 300 bytes; a character cut in half is replaced.
    std::string long_output = std::string(400, 'x') + "\xc3\xa9" + std::string(299, 'y');
    // The input is 400 x, the 2-byte é and 299 y, 701 bytes in all. The last 300 begin at é's
    // second byte, and that lone byte becomes the 3-byte replacement character after the fixed
    // prefix.
    EXPECT_EQ(NetworkFabric::change_failure(long_output),
              "The container's network couldn't be changed: \xef\xbf\xbd" + std::string(299, 'y'));
}

}  // namespace
}  // namespace Torka::Containers
