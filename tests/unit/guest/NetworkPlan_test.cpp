// NetworkPlan_test.cpp
#include "NetworkPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

// A plan as the engine writes it for a container on two networks with a
// published port and the engine's DNS.
const char* const TWO_NETWORKS =
    "run c3f2a9b01c7de-1a\n"
    "bridge br-0123456789ab 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 1500\n"
    "bridge br-ba9876543210 10.5.0.1/24 10.5.0.0/24 02:42:0a:05:00:01 1 0 9000\n"
    "endpoint vh0123456789abc eth0 02:42:ac:12:00:02 172.18.0.2/16 br-0123456789ab 1500\n"
    "endpoint vhfedcba9876543 eth1 02:42:0a:05:00:07 10.5.0.7/24 br-ba9876543210 9000\n"
    "route 172.18.0.1\n"
    "dns 3f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a\n"
    "port tcp 8080 172.18.0.2 80\n"
    "port udp 5353 172.18.0.2 53\n";

// A bridge line is name, address, subnet, MAC, internal flag, masquerade flag and MTU; an endpoint
// line is host veth, interface, MAC, address, bridge and MTU; a port line is protocol, host port,
// address and container port. Flags are 0 or 1, so "0 1" reads as not internal and masquerading.
TEST(NetworkPlan, ReadsEveryLineOfABundlePlan) {
    PlanParse parse = parse_network_plan(TWO_NETWORKS, PlanKind::BUNDLE);
    ASSERT_TRUE(parse.plan) << parse.error;
    const NetworkPlan& plan = *parse.plan;
    EXPECT_EQ(plan.run, "c3f2a9b01c7de-1a");

    ASSERT_EQ(plan.bridges.size(), 2u);
    const PlanBridge& first = plan.bridges[0];
    EXPECT_EQ(first.name, "br-0123456789ab");
    EXPECT_EQ(first.address, "172.18.0.1/16");
    EXPECT_EQ(first.subnet, "172.18.0.0/16");
    EXPECT_EQ(first.mac, "02:42:ac:12:00:01");
    EXPECT_FALSE(first.internal);
    EXPECT_TRUE(first.masquerade);
    EXPECT_EQ(first.mtu, 1500);
    EXPECT_TRUE(plan.bridges[1].internal);
    EXPECT_FALSE(plan.bridges[1].masquerade);
    EXPECT_EQ(plan.bridges[1].mtu, 9000);

    ASSERT_EQ(plan.endpoints.size(), 2u);
    // The second endpoint, which shows that lines keep their order.
    const PlanEndpoint& endpoint = plan.endpoints[1];
    EXPECT_EQ(endpoint.host_veth, "vhfedcba9876543");
    EXPECT_EQ(endpoint.interface_name, "eth1");
    EXPECT_EQ(endpoint.mac, "02:42:0a:05:00:07");
    EXPECT_EQ(endpoint.address, "10.5.0.7/24");
    EXPECT_EQ(endpoint.bridge, "br-ba9876543210");
    EXPECT_EQ(endpoint.mtu, 9000);

    EXPECT_EQ(plan.route, "172.18.0.1");
    EXPECT_EQ(plan.dns, "3f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a");
    ASSERT_EQ(plan.ports.size(), 2u);
    EXPECT_EQ(plan.ports[1].proto, "udp");
    EXPECT_EQ(plan.ports[1].host, 5353);
    EXPECT_EQ(plan.ports[1].address, "172.18.0.2");
    EXPECT_EQ(plan.ports[1].container, 53);
}

TEST(NetworkPlan, ARunWithoutEndpointsIsANamespaceOfItsOwn) {
    // "none" networking, and a plan whose only network is gone: just the run.
    PlanParse parse = parse_network_plan("run c1-1\n", PlanKind::BUNDLE);
    ASSERT_TRUE(parse.plan) << parse.error;
    EXPECT_EQ(parse.plan->run, "c1-1");
    EXPECT_TRUE(parse.plan->bridges.empty());
    EXPECT_TRUE(parse.plan->endpoints.empty());
    // The route is optional: with no route line it stays empty.
    EXPECT_FALSE(parse.plan->route);
}

// A bundle's plan needs exactly one run line. Errors name their line counting from 1 and, for a
// wrong word count, give both counts. Doubled spaces, a trailing space or a CR are refused, not
// trimmed.
TEST(NetworkPlan, RefusesMalformedPlans) {
    const std::string run = "run c1-1\n";
    const std::string bridge = "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 1500\n";
    const std::string endpoint = "endpoint vh1 eth0 02:42:ac:12:00:02 172.18.0.2/16 br-1 1500\n";
    struct Row {
        std::string plan;
        std::string error;  // a part of the message
    };
    // A bridge name is an interface name of at most 15 bytes; its subnet must be the network's own
    // address, with host bits clear and a prefix over 0. An MTU of 100, 99999 or one with a
    // leading zero is refused. Bridges and endpoints share one set of names, so a veth named like
    // a bridge counts as a second use.
    const std::vector<Row> rows = {
        {"", "no run line"},
        {bridge, "no run line"},
        {run + "run c1-2\n", "line 2: a second run line"},
        {"run ../../etc\n", "bad run name"},
        {"run -n\n", "bad run name"},
        {"run c1 extra\n", "run takes 1 words, not 2"},
        {"run  c1\n", "single spaces"},
        {"run c1 \n", "single spaces"},
        {"run c1\r\n", "bad run name"},
        {run + "frobnicate now\n", "line 2: unknown line"},
        // Lines of a change have no place in a bundle's plan.
        {run + "unendpoint vh1\n", "unknown line"},
        {run + "noroute\n", "unknown line"},
        // Bridges.
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1\n", "bridge takes 7 words, not 6"},
        {run + "bridge br-0123456789abc 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 1500\n", "bad bridge name"},
        {run + "bridge br;reboot 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 1500\n", "bad bridge name"},
        {run + "bridge br-1 172.18.0.1 172.18.0.0/16 02:42:ac:12:00:01 0 1 1500\n", "bad address"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.1/16 02:42:ac:12:00:01 0 1 1500\n", "bad subnet"},
        {run + "bridge br-1 172.18.0.1/16 0.0.0.0/0 02:42:ac:12:00:01 0 1 1500\n", "bad subnet"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00 0 1 1500\n", "bad MAC address"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 2 1 1500\n", "internal flag"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 yes 1500\n", "masquerade flag"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 100\n", "bad MTU"},
        {run + "bridge br-1 172.18.0.1/16 172.18.0.0/16 02:42:ac:12:00:01 0 1 01500\n", "bad MTU"},
        {run + bridge + bridge, "line 3: bridge: a second line for the bridge"},
        // Endpoints.
        {run + bridge + "endpoint vh1 eth0 02:42:ac:12:00:02 172.18.0.2/16 br-1\n", "endpoint takes 6 words, not 5"},
        {run + bridge + "endpoint -vh1 eth0 02:42:ac:12:00:02 172.18.0.2/16 br-1 1500\n", "bad host veth name"},
        {run + bridge + "endpoint vh1 lo 02:42:ac:12:00:02 172.18.0.2/16 br-1 1500\n", "bad interface name"},
        {run + bridge + "endpoint vh1 eth/0 02:42:ac:12:00:02 172.18.0.2/16 br-1 1500\n", "bad interface name"},
        {run + bridge + "endpoint vh1 eth0 02-42-ac-12-00-02 172.18.0.2/16 br-1 1500\n", "bad MAC address"},
        {run + bridge + "endpoint vh1 eth0 02:42:ac:12:00:02 172.18.0.256/16 br-1 1500\n", "bad address"},
        {run + bridge + "endpoint vh1 eth0 02:42:ac:12:00:02 172.18.0.2/33 br-1 1500\n", "bad address"},
        {run + bridge + "endpoint vh1 eth0 02:42:ac:12:00:02 172.18.0.2/16 br-1 99999\n", "bad MTU"},
        {run + bridge + endpoint + "endpoint vh1 eth1 02:42:ac:12:00:03 172.18.0.3/16 br-1 1500\n",
         "a second use of the name \"vh1\""},
        {run + bridge + endpoint + "endpoint vh2 eth0 02:42:ac:12:00:03 172.18.0.3/16 br-1 1500\n",
         "a second endpoint with the interface \"eth0\""},
        {run + bridge + "endpoint br-1 eth0 02:42:ac:12:00:02 172.18.0.2/16 br-1 1500\n", "a second use of the name"},
        // Routes, names and ports.
        {run + bridge + endpoint + "route 10.0.0.1\n", "the gateway 10.0.0.1 lies in no endpoint's subnet"},
        {run + "route 172.18.0.1\n", "lies in no endpoint's subnet"},
        {run + bridge + endpoint + "route 172.18.0.1\nroute 172.18.0.1\n", "a second route line"},
        {run + bridge + endpoint + "route 172.018.0.1\n", "bad gateway"},
        {run + "dns a;b\n", "bad name"},
        {run + "dns " + std::string(129, 'a') + "\n", "bad name"},
        {run + "port tcp 8080 172.18.0.2\n", "port takes 4 words, not 3"},
        {run + "port icmp 8080 172.18.0.2 80\n", "bad protocol"},
        {run + "port tcp 0 172.18.0.2 80\n", "bad host port"},
        {run + "port tcp 8080 172.18.0.2 65536\n", "bad container port"},
        {run + "port tcp 8080 localhost 80\n", "bad address"},
        {run + std::string(PLAN_MAX_BYTES, '\n'), "longer than"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plan);
        PlanParse parse = parse_network_plan(row.plan, PlanKind::BUNDLE);
        EXPECT_FALSE(parse.plan);
        // Each error need only contain the row's text, so a longer message still matches.
        EXPECT_NE(parse.error.find(row.error), std::string::npos) << parse.error;
    }
}

// A change takes bridge, endpoint, route and dns lines, as well as unendpoint and noroute, which a
// bundle refuses; its dns word here is just "c0ffee".
TEST(NetworkPlan, ReadsTheLinesOfAChange) {
    // Connecting a network: its bridge, the new endpoint, the route of the new gateway.
    PlanParse parse = parse_network_plan(
        "bridge br-2 10.9.0.1/24 10.9.0.0/24 02:42:0a:09:00:01 0 1 1500\n"
        "endpoint vh2 eth1 02:42:0a:09:00:02 10.9.0.2/24 br-2 1500\n"
        "route 10.9.0.1\n"
        "dns c0ffee\n",
        PlanKind::CHANGE);
    ASSERT_TRUE(parse.plan) << parse.error;
    EXPECT_EQ(parse.plan->endpoints.size(), 1u);
    EXPECT_EQ(parse.plan->route, "10.9.0.1");
    EXPECT_EQ(parse.plan->dns, "c0ffee");

    // Disconnecting the last network with a gateway.
    parse = parse_network_plan("unendpoint vh2\nnoroute\n", PlanKind::CHANGE);
    ASSERT_TRUE(parse.plan) << parse.error;
    EXPECT_EQ(parse.plan->removed, std::vector<std::string>{"vh2"});
    EXPECT_TRUE(parse.plan->no_route);

    // A change may route to an endpoint that an earlier plan made.
    EXPECT_TRUE(parse_network_plan("route 172.18.0.1\n", PlanKind::CHANGE).plan);

    // Refused in a change: run and port lines, route together with noroute, noroute twice,
    // unendpoint with two names or a bad name, and noroute followed by a word.
    for (const char* refused : {"run c1-1\n", "port tcp 80 10.0.0.2 80\n", "route 10.9.0.1\nnoroute\n",
                                "noroute\nnoroute\n", "unendpoint vh2 vh3\n", "unendpoint vh;2\n", "noroute now\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_network_plan(refused, PlanKind::CHANGE).plan);
    }
}

TEST(NetworkPlan, WordShapes) {
    // Interface names are 1 to 15 bytes: "vh0123456789abc" passes and the 16-byte bridge name
    // fails. Letters, digits, '.', '_' and '-' are allowed, but not a leading '-', "." or "..", or
    // '/', ':', '+', space, newline or non-ASCII bytes.
    for (const char* name : {"eth0", "br-0123456789ab", "vh0123456789abc", "a", "x.y_z-1"})
        EXPECT_TRUE(is_interface_name(name)) << name;
    for (const char* name : {"", ".", "..", "-eth0", "br-0123456789abc", "eth 0", "eth0\n", "br/1", "e+", "eth:0", "é"})
        EXPECT_FALSE(is_interface_name(name)) << name;

    EXPECT_TRUE(is_run_name("c3f2a9b01c7de-1a"));
    // Run names go up to 64 bytes, must not start with '.', '-' or '_', and may contain no '/' or
    // space.
    EXPECT_TRUE(is_run_name(std::string(64, 'a')));
    for (const char* name : {"", ".hidden", "-x", "_x", "a/b", "a b"}) EXPECT_FALSE(is_run_name(name)) << name;
    EXPECT_FALSE(is_run_name(std::string(65, 'a')));

    EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
    EXPECT_EQ(parse_ipv4("172.18.0.1"), 0xAC120001u);
    EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1..3.4", "1.2.3.4 ", "+1.2.3.4",
                             "1.2.3.-4", "0x1.2.3.4", "1.2.3.4/8"})
        EXPECT_FALSE(parse_ipv4(text)) << text;

    // A prefix is the address and its length from 1 to 32, written after exactly one slash and
    // without a leading zero.
    auto prefixed = parse_ipv4_prefix("10.0.0.0/8");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->first, 0x0A000000u);
    EXPECT_EQ(prefixed->second, 8);
    EXPECT_TRUE(parse_ipv4_prefix("192.0.0.8/32"));
    for (const char* text : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/0", "10.0.0.0/33", "10.0.0.0/08", "/8", "10.0.0.0/8/8"})
        EXPECT_FALSE(parse_ipv4_prefix(text)) << text;

    // A MAC is six two-digit hex groups split by colons, in either case.
    EXPECT_TRUE(is_mac("02:42:ac:12:00:02"));
    EXPECT_TRUE(is_mac("02:42:AC:12:00:02"));
    for (const char* text : {"", "02:42:ac:12:00", "02:42:ac:12:00:02:03", "02-42-ac-12-00-02", "02:42:ac:12:00:0g",
                             "2:42:ac:12:00:02x"})
        EXPECT_FALSE(is_mac(text)) << text;
}

}  // namespace
}  // namespace Torka::Containers
