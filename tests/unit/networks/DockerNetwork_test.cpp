/*
 * Table-driven tests of DockerNetwork and of the NetworkRegistry checks for MAC addresses and
 * endpoints. Most cases build a network from Docker-style create options and call assign_addresses
 * with the subnets already taken, an optional list of outside subnets and an optional uplink. They
 * then read back the subnet, gateway, range, inspect JSON, stored record or bridge line. Failures
 * are compared as "<status> <message>" text through error_of, so any change to an error's wording
 * breaks the row that matches it. The predefined list is shared for the whole process, and these
 * tests only read it.
 */
#include "networks/DockerNetwork.h"

#include "base/DockerError.h"
#include "base/Time.h"
#include "networks/NetworkRegistry.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// Dereferences the parse result without checking it, so the text must be an IPv4 subnet that
// Subnet::parse accepts, with a prefix from 1 to 30.
Subnet subnet(const char* text) { return *Subnet::parse(text); }

// Wraps an array of IPAM entries in the shape of a network-create body, {"IPAM":{"Config":[...]}}.
// Callers set Driver, Options, Labels or Internal beside it.
Json ipam(const Json& config) { return Json{{"IPAM", {{"Config", config}}}}; }

// The error a call raises, as "<status> <message>"; "" when it raises nothing.
template <typename Call>
std::string error_of(Call&& call) {
    // Only DockerError is caught here. Any other exception escapes and fails the test outright
    // instead of being compared.
    try {
        call();
    } catch (const DockerError& error) {
        // status() is numeric, so a 403 produces text such as "403 invalid pool request: ..." to
        // match a row's expected string.
        return std::to_string(error.status()) + " " + error.what();
    }
    return "";
}

TEST(DockerNetwork, AssignsGivenAddresses) {
    // taken holds the subnets other networks already use, and uplink is the VM's own network. The
    // three expected strings are checked only when error is empty.
    struct Row {
        std::string name;
        Json options;
        std::vector<Subnet> taken;
        std::optional<Subnet> uplink;
        std::string subnet, gateway, range;  // expected on success
        std::string error;                   // expected failure, "" for success
    };
    const std::vector<Subnet> bridge{Subnet::default_bridge()};
    const Row rows[] = {
        {"subnet and gateway", ipam({{{"Subnet", "10.9.0.0/24"}, {"Gateway", "10.9.0.1"}}}), bridge, std::nullopt,
         "10.9.0.0/24", "10.9.0.1", "", ""},
        {"gateway defaults to the first host", ipam({{{"Subnet", "10.9.0.7/24"}}}), bridge, std::nullopt,
         "10.9.0.0/24", "10.9.0.1", "", ""},
        {"any gateway inside", ipam({{{"Subnet", "10.9.0.0/24"}, {"Gateway", "10.9.0.254"}}}), bridge, std::nullopt,
         "10.9.0.0/24", "10.9.0.254", "", ""},
        {"range inside", ipam({{{"Subnet", "172.20.0.0/16"}, {"IPRange", "172.20.5.0/24"}}}), bridge, std::nullopt,
         "172.20.0.0/16", "172.20.0.1", "172.20.5.0/24", ""},
        {"IPv6 entries are passed over",
         ipam({{{"Subnet", "fd00::/64"}}, {{"Subnet", "10.3.0.0/16"}, {"Gateway", "10.3.0.9"}}}), bridge,
         std::nullopt, "10.3.0.0/16", "10.3.0.9", "", ""},
        {"overlaps bridge", ipam({{{"Subnet", "172.17.5.0/24"}}}), bridge, std::nullopt, "", "", "",
         "403 invalid pool request: Pool overlaps with other one on this address space (172.17.0.0/16)"},
        {"bad subnet", ipam({{{"Subnet", "10.0.0.0/31"}}}), bridge, std::nullopt, "", "", "",
         "400 invalid subnet 10.0.0.0/31: use a.b.c.d/n, n from 1 to 30"},
        {"gateway outside", ipam({{{"Subnet", "10.2.0.0/16"}, {"Gateway", "10.1.0.1"}}}), bridge, std::nullopt, "",
         "", "", "400 no matching subnet for gateway 10.1.0.1"},
        {"gateway unreadable", ipam({{{"Subnet", "10.2.0.0/16"}, {"Gateway", "10.2.0.300"}}}), bridge, std::nullopt,
         "", "", "", "400 no matching subnet for gateway 10.2.0.300"},
        {"range larger than the subnet", ipam({{{"Subnet", "10.2.0.0/16"}, {"IPRange", "10.2.0.0/8"}}}), bridge,
         std::nullopt, "", "", "", "400 invalid ip range 10.2.0.0/8: it must be inside the subnet 10.2.0.0/16"},
        {"range outside", ipam({{{"Subnet", "10.2.0.0/16"}, {"IPRange", "10.3.0.0/24"}}}), bridge, std::nullopt, "",
         "", "", "400 invalid ip range 10.3.0.0/24: it must be inside the subnet 10.2.0.0/16"},
        {"a subnet holding the uplink, gateway outside it", ipam({{{"Subnet", "10.0.0.0/8"}}}), bridge,
         subnet("10.0.2.0/24"), "10.0.0.0/8", "10.0.0.1", "", ""},
        {"a subnet inside the uplink", ipam({{{"Subnet", "10.0.2.0/25"}}}), bridge, subnet("10.0.2.0/24"), "", "", "",
         "403 invalid pool request: 10.0.2.0/25 overlaps 10.0.2.0/24, the container VM's own network: choose "
         "another subnet"},
        {"a gateway inside the uplink", ipam({{{"Subnet", "10.0.0.0/8"}, {"Gateway", "10.0.2.9"}}}), bridge,
         subnet("10.0.2.0/24"), "", "", "",
         "403 invalid pool request: 10.0.0.0/8 overlaps 10.0.2.0/24, the container VM's own network: choose "
         "another subnet"},
    };
    // Each row gets a fresh network and passes nullopt for the outside subnets, so only taken and
    // uplink affect the result.
    for (auto& row : rows) {
        DockerNetwork network("n", row.options);
        std::string error = error_of([&] { network.assign_addresses(row.taken, std::nullopt, row.uplink); });
        EXPECT_EQ(error, row.error) << row.name;
        if (!row.error.empty()) {
            EXPECT_FALSE(network.subnet()) << row.name;  // nothing changes on failure
            EXPECT_FALSE(network.gateway()) << row.name;
            continue;
        }
        EXPECT_EQ(network.subnet()->to_string(), row.subnet) << row.name;
        EXPECT_EQ(network.gateway()->to_string(), row.gateway) << row.name;
        // ip_range is empty unless IPRange was given. The empty string stands for no range in the
        // rows.
        EXPECT_EQ(network.ip_range() ? network.ip_range()->to_string() : "", row.range) << row.name;
    }
}

// With the macvlan driver, the uplink overlap that the row "a subnet inside the uplink" refuses is
// accepted. The network also reports itself as internal although Internal was never set.
TEST(DockerNetwork, VlanNetworksMayOverlapTheUplink) {
    Json options = ipam({{{"Subnet", "10.0.2.0/25"}}});
    options["Driver"] = "macvlan";
    DockerNetwork network("lan", options);
    network.assign_addresses({Subnet::default_bridge()}, std::nullopt, subnet("10.0.2.0/24"));
    EXPECT_EQ(network.subnet()->to_string(), "10.0.2.0/25");
    EXPECT_TRUE(network.is_internal());
}

// With no subnet given, each call takes the first default pool that overlaps nothing in taken.
// Pushing each result into taken makes the next call skip it, so the choices follow 172.17 as
// 172.18, 172.19 and 172.20.
TEST(DockerNetwork, ChoosesFreePoolsInOrder) {
    std::vector<Subnet> taken{Subnet::default_bridge()};
    std::vector<std::string> chosen;
    for (int i = 0; i < 3; i++) {
        DockerNetwork network("n", Json::object());
        // An empty list of outside subnets, like nullopt at the loose network below, leaves the
        // 172 pools free.
        network.assign_addresses(taken, std::vector<Subnet>{}, std::nullopt);
        taken.push_back(*network.subnet());
        chosen.push_back(network.subnet()->to_string() + " " + network.gateway()->to_string());
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"172.18.0.0/16 172.18.0.1", "172.19.0.0/16 172.19.0.1",
                                                "172.20.0.0/16 172.20.0.1"}));

    // The gateway and range of an entry without a subnet are not consulted.
    DockerNetwork loose("n", ipam({{{"Gateway", "10.0.0.1"}, {"IPRange", "10.0.0.0/24"}}}));
    loose.assign_addresses(taken, std::nullopt, std::nullopt);
    EXPECT_EQ(loose.subnet()->to_string(), "172.21.0.0/16");
    EXPECT_FALSE(loose.ip_range());
}

TEST(DockerNetwork, AutomaticChoiceAvoidsOutsideSubnets) {
    // Every 172 pool taken: the choice goes on with the /20 pools of 192.168, where a host
    // route for 192.168.0.0/24 makes the first unusable and the uplink the second.
    std::vector<Subnet> taken;
    // Fills all fifteen /16 pools from 172.17 to 172.31, which are the first fifteen entries of
    // Subnet::pools.
    for (int second = 17; second <= 31; second++) taken.push_back(subnet(("172." + std::to_string(second) + ".0.0/16").c_str()));
    DockerNetwork network("n", Json::object());
    network.assign_addresses(taken, std::vector<Subnet>{subnet("192.168.16.0/24"), subnet("192.168.0.0/24")},
                             std::nullopt);
    EXPECT_EQ(network.subnet()->to_string(), "192.168.32.0/20");
    EXPECT_EQ(network.gateway()->to_string(), "192.168.32.1");

    // A host route covering everything leaves no pool; the error says what to do.
    DockerNetwork starved("n", Json::object());
    EXPECT_EQ(error_of([&] { starved.assign_addresses(taken, std::vector<Subnet>{subnet("128.0.0.0/1")}, std::nullopt); }),
              "403 could not find an available, non-overlapping IPv4 address pool among the defaults to assign to "
              "the network: remove networks you don't use (docker network prune)");
    // The failed choice leaves the network without a subnet.
    EXPECT_FALSE(starved.subnet());

    // Outside subnets don't limit a subnet the client gave.
    DockerNetwork given("n", ipam({{{"Subnet", "192.168.0.0/24"}}}));
    // The given subnet equals an outside subnet, yet it is kept unchanged.
    given.assign_addresses({}, std::vector<Subnet>{subnet("192.168.0.0/24")}, std::nullopt);
    EXPECT_EQ(given.subnet()->to_string(), "192.168.0.0/24");
}

TEST(DockerNetwork, PredefinedNetworks) {
    auto& predefined = DockerNetwork::predefined();
    ASSERT_EQ(predefined.size(), 3u);
    EXPECT_EQ(predefined[0]->name(), "bridge");
    // Both checked ids are 64 copies of one character: 'b' for bridge and 'n' for none.
    EXPECT_EQ(predefined[0]->id(), std::string(64, 'b'));
    EXPECT_EQ(predefined[0]->subnet()->to_string(), "172.17.0.0/16");
    EXPECT_EQ(predefined[0]->gateway()->to_string(), "172.17.0.1");
    EXPECT_EQ(predefined[1]->driver(), "host");
    EXPECT_FALSE(predefined[1]->subnet());
    EXPECT_EQ(predefined[2]->name(), "none");
    EXPECT_EQ(predefined[2]->driver(), "null");
    EXPECT_EQ(predefined[2]->id(), std::string(64, 'n'));
    for (auto& network : predefined) {
        EXPECT_TRUE(network->is_predefined());
        EXPECT_FALSE(network->has_dns());
        // created() is 0 for each built-in network, which json() shows as the Unix epoch below.
        EXPECT_EQ(network->created(), 0);
    }
    // A second call returns the same address, so predefined() hands out one shared list rather
    // than a new one.
    EXPECT_EQ(&DockerNetwork::predefined(), &predefined);

    Json json = predefined[0]->json();
    // The inspect Config shows the bridge's subnet and gateway, with no IPRange key.
    EXPECT_EQ(json["IPAM"]["Config"], Json::parse(R"([{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}])"));
    EXPECT_EQ(json["Created"], "1970-01-01T00:00:00.000Z");
}

TEST(DockerNetwork, Mtu) {
    struct Row {
        std::optional<std::string> text;
        int mtu;
    };
    // Missing, empty or unreadable text gives 1500. A readable value is clamped to the range 576
    // to 9000, so 100 and -5 become 576 and 65000 becomes 9000. A leading zero makes the text
    // octal, so 01750 is 1000, while 09 falls back to 1500. Surrounding spaces also give 1500, as
    // does 99999999999, which is not clamped.
    const Row rows[] = {
        {std::nullopt, 1500}, {"", 1500},     {"1400", 1400},  {"100", 576},   {"65000", 9000},
        {"abc", 1500},        {"+", 1500},    {"-", 1500},     {"-5", 576},    {"+1400", 1400},
        {"01750", 1000},      {"09", 1500},   {"0x5dc", 1500}, {" 1400", 1500}, {"1400 ", 1500},
        {"99999999999", 1500},
    };
    for (auto& row : rows) EXPECT_EQ(DockerNetwork::mtu_of(row.text), row.mtu) << row.text.value_or("(none)");

    Json options = {{"Options", {{"com.docker.network.driver.mtu", "1400"}}}};
    // The constructor reads the same rule from the driver option com.docker.network.driver.mtu.
    EXPECT_EQ(DockerNetwork("n", options).mtu(), 1400);
}

TEST(DockerNetwork, BridgeLine) {
    Json options = ipam({{{"Subnet", "172.18.0.0/16"}}});
    options["Options"] = {{"com.docker.network.driver.mtu", "1400"},
                          {"com.docker.network.bridge.enable_ip_masquerade", "false"}};
    options["Internal"] = true;
    DockerNetwork network("n", options);
    // Before assign_addresses the network has no subnet, and so no bridge line.
    EXPECT_FALSE(network.bridge_line());
    network.assign_addresses({}, std::nullopt, std::nullopt);
    // The line holds the name br- plus the first 12 characters of the id, the gateway with its
    // prefix, the subnet, and the MAC built from 172.18.0.1. Two flags and the MTU from the option
    // follow.
    EXPECT_EQ(*network.bridge_line(), "bridge br-" + network.id().substr(0, 12) +
                                          " 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 1 0 1400");

    Json vlan = ipam({{{"Subnet", "10.5.0.0/24"}}});
    vlan["Driver"] = "ipvlan";
    DockerNetwork lan("lan", vlan);
    lan.assign_addresses({}, std::nullopt, std::nullopt);
    EXPECT_EQ(*lan.bridge_line(), "bridge " + lan.bridge() + " 192.0.0.8/32 10.5.0.0/24 02:42:0a:05:00:01 1 1 1500");
    EXPECT_NE(lan.warning().find("ipvlan network"), std::string::npos);
    // Asking for IPv6 only sets a warning, and the constructor does not raise.
    EXPECT_EQ(DockerNetwork("n", Json{{"EnableIPv6", true}}).warning(),
              "Torka's container networks have IPv4 only for now: this network has no IPv6 addresses.");
    EXPECT_EQ(DockerNetwork("n", Json::object()).warning(), "");
}

TEST(DockerNetwork, RecordRoundTrip) {
    Json options = ipam({{{"Subnet", "10.7.0.0/16"},
                          {"IPRange", "10.7.1.0/24"},
                          {"Gateway", "10.7.0.254"},
                          {"AuxiliaryAddresses", {{"router", "10.7.0.2"}, {"bad", "x"}}}}});
    // The labels are given out of order, and the restored network returns them sorted by key.
    options["Labels"] = {{"b", "2"}, {"a", "1"}};
    options["Options"] = {{"com.docker.network.driver.mtu", "1400"}};
    options["Driver"] = "bridge";
    DockerNetwork network("web", options);
    network.assign_addresses({Subnet::default_bridge()}, std::nullopt, std::nullopt);

    Json record = network.record();
    // Through the text of state.json, as a restart sees it.
    auto restored = DockerNetwork::from_record(Json::parse(record.dump()));
    ASSERT_TRUE(restored);
    // Restoring and recording again gives the same record, so record and from_record round-trip a
    // valid network.
    EXPECT_EQ(restored->record(), record);
    EXPECT_EQ(restored->id(), network.id());
    EXPECT_EQ(restored->name(), "web");
    EXPECT_EQ(restored->labels(), (Labels{{"a", "1"}, {"b", "2"}}));
    // created() is in microseconds, as the comparison with real_time_us further down shows.
    // Dividing by 1000 drops the digits the record does not keep.
    EXPECT_EQ(restored->created() / 1000, network.created() / 1000);  // kept to the millisecond
    EXPECT_EQ(restored->subnet()->to_string(), "10.7.0.0/16");
    EXPECT_EQ(restored->gateway()->to_string(), "10.7.0.254");
    EXPECT_EQ(restored->ip_range()->to_string(), "10.7.1.0/24");
    EXPECT_EQ(restored->mtu(), 1400);
    EXPECT_FALSE(restored->is_predefined());
    EXPECT_EQ(restored->bridge_line(), network.bridge_line());
    EXPECT_EQ(restored->auxiliary_addresses().size(), 1u);
    EXPECT_EQ(restored->json(), network.json());
}

TEST(DockerNetwork, RecordsWithMissingOrBadFields) {
    // Id and Name must both be present as strings, otherwise from_record yields nothing. The same
    // holds for a record that is not an object.
    EXPECT_FALSE(DockerNetwork::from_record(Json{{"Name", "x"}}));
    EXPECT_FALSE(DockerNetwork::from_record(Json{{"Id", "abc"}}));
    EXPECT_FALSE(DockerNetwork::from_record(Json{{"Id", 5}, {"Name", "x"}}));
    EXPECT_FALSE(DockerNetwork::from_record(Json::array()));

    int64_t before = real_time_us();
    // Every other field falls back when unreadable: Created becomes the current time, Subnet and
    // Gateway become none, Labels become empty, Options becomes an empty object and Driver becomes
    // bridge.
    auto bare = DockerNetwork::from_record(
        Json{{"Id", "abc"}, {"Name", "x"}, {"Created", "yesterday"}, {"Subnet", "10.0.0.0/40"}, {"Gateway", "no"},
             {"Labels", "not an object"}, {"Options", 7}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->driver(), "bridge");
    EXPECT_GE(bare->created(), before);
    EXPECT_FALSE(bare->subnet());
    EXPECT_FALSE(bare->gateway());
    EXPECT_TRUE(bare->labels().empty());
    EXPECT_EQ(bare->options(), Json::object());
}

TEST(DockerNetwork, InspectConfig) {
    // The entries are an IPv6 one, an IPv4 one with an empty IPRange and empty AuxiliaryAddresses,
    // one with an empty Subnet, and a value that is not an object.
    Json options = ipam({{{"Subnet", "fd00::/64"}, {"Gateway", "fd00::1"}},
                         {{"Subnet", "10.8.0.0/16"}, {"IPRange", ""}, {"AuxiliaryAddresses", Json::object()}},
                         {{"Subnet", ""}, {"Gateway", "10.0.0.1"}},
                         "not an object"});
    options["IPAM"]["Driver"] = "";
    options["Internal"] = true;
    options["Labels"] = {{"k", "v"}};
    DockerNetwork network("n", options);
    network.assign_addresses({}, std::nullopt, std::nullopt);
    Json json = network.json(Json{{"c1", {{"Name", "web"}}}});
    // An empty IPAM driver is shown as "default".
    EXPECT_EQ(json["IPAM"]["Driver"], "default");
    EXPECT_EQ(json["IPAM"]["Options"], nullptr);
    // IPv4 entries first, then IPv6, as the client wrote them; no assigned entry since one was given.
    EXPECT_EQ(json["IPAM"]["Config"], Json::parse(R"([{"Subnet":"10.8.0.0/16"},{"Subnet":"fd00::/64","Gateway":"fd00::1"}])"));
    EXPECT_EQ(json["Internal"], true);
    EXPECT_EQ(json["EnableIPv4"], true);
    // The object passed to json() is shown as Containers.
    EXPECT_EQ(json["Containers"]["c1"]["Name"], "web");
    EXPECT_EQ(json["Options"], Json::object());
    EXPECT_EQ(json["Labels"], Json({{"k", "v"}}));
    std::vector<std::string> keys;
    for (auto& [key, value] : json.items()) keys.push_back(key);
    // This pins the order of keys that json() emits, so adding or moving a field must also update
    // this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Id", "Created", "Scope", "Driver", "EnableIPv4", "EnableIPv6",
                                              "IPAM", "Internal", "Attachable", "Ingress", "ConfigFrom", "ConfigOnly",
                                              "Containers", "Options", "Labels"}));

    // Only an IPv6 entry given: the assigned IPv4 subnet is appended.
    DockerNetwork six("n", ipam({{{"Subnet", "fd00::/64"}}}));
    six.assign_addresses({Subnet::default_bridge()}, std::nullopt, std::nullopt);
    EXPECT_EQ(six.json()["IPAM"]["Config"],
              Json::parse(R"([{"Subnet":"fd00::/64"},{"Subnet":"172.18.0.0/16","Gateway":"172.18.0.1"}])"));
}

TEST(DockerNetwork, ListFilters) {
    DockerNetwork web("frontend", Json{{"Labels", {{"tier", "web"}}}});
    auto& bridge = *DockerNetwork::predefined()[0];
    struct Row {
        Filters filters;
        bool web, bridge;
    };
    // Name matches substrings, and id matches by prefix. Several values under one key match if any
    // one does, and "frontend" holds "end". Different keys must all match. The custom and builtin
    // types split user networks from predefined ones. An unknown key is ignored. The "bbb" row
    // computes its web value because a random id could start with bbb.
    const Row rows[] = {
        {{}, true, true},
        {{{"name", {"front"}}}, true, false},
        {{{"name", {"nomatch", "end"}}}, true, false},
        {{{"name", {"bri"}}}, false, true},
        {{{"id", {web.id().substr(0, 5)}}}, true, false},
        {{{"id", {"bbb"}}}, web.id().starts_with("bbb"), true},
        {{{"driver", {"bridge"}}}, true, true},
        {{{"driver", {"host"}}}, false, false},
        {{{"type", {"custom"}}}, true, false},
        {{{"type", {"builtin"}}}, false, true},
        {{{"label", {"tier"}}}, true, false},
        {{{"label", {"tier=web"}}}, true, false},
        {{{"label", {"tier=db"}}}, false, false},
        {{{"name", {"front"}}, {"label", {"tier=db"}}}, false, false},
        {{{"unknown", {"x"}}}, true, true},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(web.matches(rows[i].filters), rows[i].web) << "row " << i;
        EXPECT_EQ(bridge.matches(rows[i].filters), rows[i].bridge) << "row " << i;
    }
}

TEST(DockerNetwork, CreatedBefore) {
    DockerNetwork network("n", Json::object());
    // No limit, an empty limit or an unreadable limit counts as none, so the network is accepted.
    // A duration such as "1h" is read as that long before now, and a date far ahead lies after
    // creation.
    EXPECT_TRUE(network.created_before(std::nullopt));
    EXPECT_TRUE(network.created_before(""));
    EXPECT_TRUE(network.created_before("unreadable"));
    EXPECT_FALSE(network.created_before("1h"));  // made now, not an hour ago
    EXPECT_TRUE(network.created_before("9999-01-01T00:00:00Z"));
}

TEST(DockerNetwork, UnsafeCharacters) {
    struct Row {
        std::string text;
        bool unsafe;
    };
    // Letters outside ASCII pass. Any white space is unsafe, including U+00A0, U+2028 and U+3000.
    // So are control characters, including DEL and U+0085, and malformed UTF-8: a stray byte, a
    // cut-off sequence or an overlong encoding.
    const Row rows[] = {
        {"web", false},
        {"my-net_1.example", false},
        {"réseau", false},
        {"网络", false},
        {"two words", true},
        {"tab\there", true},
        {"line\nbreak", true},
        {"cr\r", true},
        {std::string("nul\0x", 5), true},
        {"del\x7f", true},
        {"bell\x07", true},
        {"nbsp\xc2\xa0x", true},       // U+00A0
        {"c1\xc2\x85x", true},         // U+0085
        {"ls\xe2\x80\xa8x", true},     // U+2028
        {"ideo\xe3\x80\x80x", true},   // U+3000
        {"broken\xff", true},          // not UTF-8
        {"cut\xe2\x80", true},
        {"overlong\xc0\xa0", true},
    };
    for (auto& row : rows) EXPECT_EQ(DockerNetwork::has_unsafe_characters(row.text), row.unsafe) << row.text;
}

TEST(NetworkEndpoints, CheckMac) {
    struct Row {
        std::string text;
        bool accepted;
    };
    // Empty text is accepted. Hex digits may be in either case, and empty pieces between colons
    // are dropped. Exactly six two-digit parts must remain. A first byte with its low bit set,
    // such as 03, is multicast and refused.
    const Row rows[] = {
        {"", true},
        {"02:42:ac:11:00:02", true},
        {"02:42:AC:11:00:02", true},
        {"02::42:ac:11:00:02", true},  // empty pieces are dropped
        {"03:00:00:00:00:01", false},  // multicast
        {"2:42:ac:11:0:2", false},
        {"02:42:ac:11:00:02:03", false},
        {"02:42:ac:11:00", false},
        {"02:42:ac:11:00:g2", false},
        {"0242ac110002", false},
    };
    for (auto& row : rows) {
        std::string error = error_of([&] { NetworkRegistry::check_mac(row.text); });
        // The error echoes the rejected text unchanged.
        EXPECT_EQ(error, row.accepted ? "" : "400 invalid MAC address: " + row.text) << row.text;
    }
}

TEST(NetworkEndpoints, ValidateEndpoint) {
    DockerNetwork given("given", ipam({{{"Subnet", "10.9.0.0/24"}}}));
    given.assign_addresses({}, std::nullopt, std::nullopt);
    DockerNetwork automatic("auto", Json::object());
    automatic.assign_addresses({}, std::nullopt, std::nullopt);
    auto& bridge = *DockerNetwork::predefined()[0];
    auto address = [](const char* text) { return Json{{"IPAMConfig", {{"IPv4Address", text}}}}; };
    struct Row {
        Json config;
        const DockerNetwork* network;
        std::string error;
    };
    // An alias needs a user-defined network. A fixed IPv4 address needs a network whose subnet the
    // client gave, and it must lie inside that subnet. An empty address counts as none. In the
    // error, an alias holding a byte that is not UTF-8 shows U+FFFD in its place, and a newline is
    // shown escaped as \n.
    const Row rows[] = {
        {Json::object(), &bridge, ""},
        {Json{{"MacAddress", "01:00:00:00:00:00"}}, &given, "400 invalid MAC address: 01:00:00:00:00:00"},
        {Json{{"Aliases", {"db"}}}, &bridge,
         "400 network-scoped alias is supported only for containers in user defined networks"},
        {Json{{"Aliases", {"db", "cache"}}}, &given, ""},
        {Json{{"Aliases", {"db cache"}}}, &given,
         "400 invalid alias \"db cache\": an alias can't hold white space or control characters"},
        {Json{{"Aliases", {"db\n"}}}, &given,
         "400 invalid alias \"db\\n\": an alias can't hold white space or control characters"},
        {Json{{"Aliases", {"db\xff"}}}, &given,
         "400 invalid alias \"db\xef\xbf\xbd\": an alias can't hold white space or control characters"},
        {address("172.17.0.5"), &bridge,
         "400 invalid endpoint settings:\nuser specified IP address is supported on user defined networks only"},
        {address("172.18.0.5"), &automatic,
         "400 invalid endpoint settings:\nuser specified IP address is supported only when connecting to networks "
         "with user configured subnets"},
        {address("10.9.0.5"), &given, ""},
        {address("10.9.1.5"), &given,
         "400 invalid endpoint settings:\nno configured subnet or ip-range contain the IP address 10.9.1.5"},
        {address("nonsense"), &given,
         "400 invalid endpoint settings:\nno configured subnet or ip-range contain the IP address nonsense"},
        {address(""), &automatic, ""},
    };
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(error_of([&] { NetworkRegistry::validate_endpoint(rows[i].config, *rows[i].network); }), rows[i].error)
            << "row " << i;
}

}  // namespace
}  // namespace Torka::Containers
