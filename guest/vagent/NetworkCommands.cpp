// NetworkCommands.cpp
#include "NetworkCommands.h"

namespace Torka::Containers {

std::vector<Command> bridge_rules(const PlanBridge& bridge, bool adding) {
    const std::string change = adding ? "-A" : "-D";
    const std::string& b = bridge.name;
    std::vector<Command> rules = {
        {IPTABLES_PROGRAM, change, INBOUND_CHAIN, "-i", b, "-o", b, "-j", "ACCEPT"},
        {IPTABLES_PROGRAM, change, INBOUND_CHAIN, "-o", b, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
         "ACCEPT"},
        {IPTABLES_PROGRAM, change, INBOUND_CHAIN, "-o", b, "-j", "DROP"},
        {IPTABLES_PROGRAM, change, OUTBOUND_CHAIN, "-i", b, "-j", bridge.internal ? "DROP" : "ACCEPT"},
    };
    // An internal network reaches no service of the VM either: its gateway address would
    // lead to them and to the relays of every published port. The gateway still answers
    // pings.
    if (bridge.internal)
        rules.push_back({IPTABLES_PROGRAM, change, "INPUT", "-i", b, "!", "-p", "icmp", "-j", "DROP"});
    if (bridge.masquerade && !bridge.internal)
        rules.push_back({IPTABLES_PROGRAM, "-t", "nat", change, "POSTROUTING", "-s", bridge.subnet, "!", "-o", b, "-j",
                         "MASQUERADE"});
    return rules;
}

std::string command_text(const Command& command) {
    std::string text;
    for (const auto& word : command) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace Torka::Containers
