// NetworkCommands_test.cpp
#include "NetworkCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

// Every bridge built here has the same name, addresses and MAC; only the internal and masquerade
// flags vary.
PlanBridge bridge_of(bool internal, bool masquerade) {
    PlanBridge bridge;
    bridge.name = "br-0123456789ab";
    bridge.address = "172.18.0.1/16";
    bridge.subnet = "172.18.0.0/16";
    bridge.mac = "02:42:ac:12:00:01";
    bridge.internal = internal;
    bridge.masquerade = masquerade;
    return bridge;
}

// Matches a whole command, word for word.
bool has(const std::vector<Command>& commands, const Command& wanted) {
    return std::find(commands.begin(), commands.end(), wanted) != commands.end();
}

// True if any rule has the word MASQUERADE anywhere in it.
bool masquerades(const std::vector<Command>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const Command& rule) {
        return std::find(rule.begin(), rule.end(), "MASQUERADE") != rule.end();
    });
}

TEST(NetworkCommands, RemovingABridgesRulesUndoesExactlyWhatAddingDid) {
    for (bool internal : {false, true}) {
        for (bool masquerade : {false, true}) {
            SCOPED_TRACE(std::to_string(internal) + std::to_string(masquerade));
            auto added = bridge_rules(bridge_of(internal, masquerade), true);
            auto removed = bridge_rules(bridge_of(internal, masquerade), false);
            ASSERT_EQ(added.size(), removed.size());
            for (size_t i = 0; i < added.size(); i++) {
                Command undone = removed[i];
                // Each removal is its addition with -D in place of -A, at the same index, so
                // removals run in the order the additions did, not in reverse.
                std::replace(undone.begin(), undone.end(), std::string("-D"), std::string("-A"));
                EXPECT_EQ(undone, added[i]);
                EXPECT_EQ(undone[0], IPTABLES_PROGRAM);
            }
        }
    }
}

TEST(NetworkCommands, WhatLeavesANetworkFollowsItsFlags) {
    const std::string b = "br-0123456789ab";
    // The rules are spelled out whole, so a change to any of their words fails here.
    const Command same_network = {IPTABLES_PROGRAM, "-A", INBOUND_CHAIN, "-i", b, "-o", b, "-j", "ACCEPT"};
    const Command no_new_inbound = {IPTABLES_PROGRAM, "-A", INBOUND_CHAIN, "-o", b, "-j", "DROP"};
    const Command way_out = {IPTABLES_PROGRAM, "-A", OUTBOUND_CHAIN, "-i", b, "-j", "ACCEPT"};
    const Command no_way_out = {IPTABLES_PROGRAM, "-A", OUTBOUND_CHAIN, "-i", b, "-j", "DROP"};
    const Command masquerade = {IPTABLES_PROGRAM, "-t", "nat", "-A", "POSTROUTING", "-s", "172.18.0.0/16",
                                "!", "-o", b, "-j", "MASQUERADE"};

    // A normal network with masquerade: traffic within the bridge is accepted, other traffic into
    // it is dropped, and traffic out of it is accepted and masqueraded.
    auto outgoing = bridge_rules(bridge_of(false, true), true);
    EXPECT_TRUE(has(outgoing, same_network) && has(outgoing, no_new_inbound));
    EXPECT_TRUE(has(outgoing, way_out) && has(outgoing, masquerade));
    EXPECT_FALSE(has(outgoing, no_way_out));

    // The masquerade option off: traffic still leaves, with the containers' own addresses.
    auto unmasqueraded = bridge_rules(bridge_of(false, false), true);
    EXPECT_TRUE(has(unmasqueraded, way_out));
    EXPECT_FALSE(masquerades(unmasqueraded));

    // Internal: the network talks to itself only, masquerade option or not.
    const Command no_way_in_to_the_vm = {IPTABLES_PROGRAM, "-A", "INPUT", "-i", b, "!", "-p", "icmp", "-j", "DROP"};
    EXPECT_FALSE(has(outgoing, no_way_in_to_the_vm));
    auto internal = bridge_rules(bridge_of(true, true), true);
    EXPECT_TRUE(has(internal, same_network) && has(internal, no_new_inbound) && has(internal, no_way_out));
    EXPECT_TRUE(has(internal, no_way_in_to_the_vm));
    EXPECT_FALSE(has(internal, way_out));
    EXPECT_FALSE(masquerades(internal));
}

TEST(NetworkCommands, OneRestoreRunMakesTheFirewallAndABridgesRules) {
    auto rules = firewall_rules();
    for (auto& rule : bridge_rules(bridge_of(false, true), true)) rules.push_back(rule);
    // restore_input groups rules by table, filter before nat, each section ending in COMMIT, with
    // new chains declared as ":name - [0:0]" ahead of the rules. Both FORWARD jumps insert at
    // position 1, so the inbound jump, written second, ends up first in FORWARD.
    EXPECT_EQ(restore_input(rules),
              "*filter\n"
              ":TORKA-INBOUND - [0:0]\n"
              ":TORKA-OUTBOUND - [0:0]\n"
              "-I FORWARD 1 -j TORKA-OUTBOUND\n"
              "-I FORWARD 1 -j TORKA-INBOUND\n"
              "-A TORKA-INBOUND -i br-0123456789ab -o br-0123456789ab -j ACCEPT\n"
              "-A TORKA-INBOUND -o br-0123456789ab -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A TORKA-INBOUND -o br-0123456789ab -j DROP\n"
              "-A TORKA-OUTBOUND -i br-0123456789ab -j ACCEPT\n"
              "COMMIT\n"
              "*nat\n"
              "-A POSTROUTING -s 172.18.0.0/16 ! -o br-0123456789ab -j MASQUERADE\n"
              "COMMIT\n");
    // An internal network's INPUT rule lands in the filter table with the rest.
    auto internal = restore_input(bridge_rules(bridge_of(true, false), true));
    // The result is optional; with no nat rule there is no nat section at all.
    ASSERT_TRUE(internal);
    EXPECT_NE(internal->find("-A INPUT -i br-0123456789ab ! -p icmp -j DROP\n"), std::string::npos);
    EXPECT_EQ(internal->find("*nat"), std::string::npos);
}

TEST(NetworkCommands, RestoreInputRefusesWhatItCantWriteFaithfully) {
    // Refused as a whole: deletions, any program but IPTABLES_PROGRAM, a word with a space, quote
    // or newline, an empty word, a command with no -A or -I, and -N with two names.
    const std::vector<std::vector<Command>> refused = {
        {{IPTABLES_PROGRAM, "-D", "FORWARD", "-j", "X"}},       // deletions stay commands
        {{"iptables-legacy", "-A", "FORWARD", "-j", "X"}},      // another program
        {{IPTABLES_PROGRAM, "-A", "FORWARD", "-i", "a b", "-j", "X"}},
        {{IPTABLES_PROGRAM, "-A", "FORWARD", "-i", "a\"b", "-j", "X"}},
        {{IPTABLES_PROGRAM, "-A", "FORWARD", "-i", "a\nb", "-j", "X"}},
        {{IPTABLES_PROGRAM, "-A", "FORWARD", "-i", "", "-j", "X"}},
        {{IPTABLES_PROGRAM, "-t", "nat"}},
        {{IPTABLES_PROGRAM, "-N", "A", "B"}},
    };
    for (auto& commands : refused) EXPECT_FALSE(restore_input(commands)) << command_text(commands[0]);
    // No rules give an empty text, not a refusal.
    EXPECT_EQ(restore_input({}), "");
}

}  // namespace
}  // namespace Torka::Containers
