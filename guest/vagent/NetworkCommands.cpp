// NetworkCommands.cpp
#include "NetworkCommands.h"

namespace Torka::Containers {

std::vector<Command> bridge_commands(const PlanBridge& bridge) {
    std::string mtu = std::to_string(bridge.mtu);
    return {
        {IP_PROGRAM, "link", "add", "name", bridge.name, "address", bridge.mac, "mtu", mtu, "type", "bridge"},
        {IP_PROGRAM, "addr", "add", bridge.address, "brd", "+", "dev", bridge.name},
        {IP_PROGRAM, "link", "set", "dev", bridge.name, "up"},
    };
}

Command bridge_removal(const std::string& bridge) {
    return {IP_PROGRAM, "link", "del", "dev", bridge};
}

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
    if (bridge.masquerade && !bridge.internal)
        rules.push_back({IPTABLES_PROGRAM, "-t", "nat", change, "POSTROUTING", "-s", bridge.subnet, "!", "-o", b, "-j",
                         "MASQUERADE"});
    return rules;
}

std::vector<Command> namespace_commands(const std::string& run) {
    return {
        {IP_PROGRAM, "netns", "add", run},
        {IP_PROGRAM, "-n", run, "link", "set", "dev", "lo", "up"},
    };
}

Command namespace_removal(const std::string& run) {
    return {IP_PROGRAM, "netns", "del", run};
}

std::vector<Command> endpoint_commands(const std::string& run, const PlanEndpoint& endpoint) {
    std::string mtu = std::to_string(endpoint.mtu);
    return {
        {IP_PROGRAM, "link", "add", "name", endpoint.host_veth, "mtu", mtu, "type", "veth", "peer", "name",
         endpoint.interface_name, "address", endpoint.mac, "mtu", mtu, "netns", run},
        {IP_PROGRAM, "link", "set", "dev", endpoint.host_veth, "master", endpoint.bridge, "up"},
        {IP_PROGRAM, "-n", run, "addr", "add", endpoint.address, "brd", "+", "dev", endpoint.interface_name},
        {IP_PROGRAM, "-n", run, "link", "set", "dev", endpoint.interface_name, "up"},
    };
}

Command endpoint_removal(const std::string& host_veth) {
    return {IP_PROGRAM, "link", "del", "dev", host_veth};
}

Command route_command(const std::string& run, const std::string& gateway) {
    return {IP_PROGRAM, "-n", run, "route", "replace", "default", "via", gateway};
}

Command route_removal(const std::string& run) {
    return {IP_PROGRAM, "-n", run, "route", "del", "default"};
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
