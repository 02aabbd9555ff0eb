// NetworkCommands.cpp
#include "NetworkCommands.h"

#include <algorithm>

namespace Torka::Containers {

// The adding and deleting lists come from the same vector and differ only in "-A" versus "-D", so
// deleting removes what adding made as long as the bridge's fields are unchanged.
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
    // An internal bridge gets no MASQUERADE rule even when masquerade is set.
    if (bridge.masquerade && !bridge.internal)
        rules.push_back({IPTABLES_PROGRAM, "-t", "nat", change, "POSTROUTING", "-s", bridge.subnet, "!", "-o", b, "-j",
                         "MASQUERADE"});
    return rules;
}

// Each jump is inserted at position 1, so the later insert lands first: FORWARD ends up with the
// INBOUND jump above the OUTBOUND jump.
std::vector<Command> firewall_rules() {
    return {
        {IPTABLES_PROGRAM, "-N", INBOUND_CHAIN},
        {IPTABLES_PROGRAM, "-N", OUTBOUND_CHAIN},
        {IPTABLES_PROGRAM, "-I", "FORWARD", "1", "-j", OUTBOUND_CHAIN},
        {IPTABLES_PROGRAM, "-I", "FORWARD", "1", "-j", INBOUND_CHAIN},
    };
}

std::optional<std::string> restore_input(const std::vector<Command>& commands) {
    std::vector<std::string> tables;  // in the order they first appear
    std::vector<std::vector<std::string>> lines;
    for (const auto& command : commands) {
        // A command needs at least the program, a change and a chain. The "-t" form also needs the
        // table name, so it needs five words.
        if (command.size() < 3 || command[0] != IPTABLES_PROGRAM) return std::nullopt;
        size_t at = 1;
        std::string table = "filter";
        if (command[at] == "-t") {
            if (command.size() < 5) return std::nullopt;
            table = command[at + 1];
            at += 2;
        }
        // The check covers every word after the program, including a table named with -t.
        for (size_t i = 1; i < command.size(); i++)
            if (command[i].empty() || command[i].find_first_of(" \t\r\n\"'") != std::string::npos)
                return std::nullopt;
        std::string line;
        const std::string& change = command[at];
        // Only -N, -A and -I are taken. The "-D" lists from bridge_rules give none, so deletions
        // cannot go through this path.
        if (change == "-N") {
            if (command.size() != at + 2) return std::nullopt;
            // For example, {"iptables-nft", "-N", "TORKA-INBOUND"} becomes ":TORKA-INBOUND -
            // [0:0]".
            line = ":" + command[at + 1] + " - [0:0]";
        } else if (change == "-A" || change == "-I") {
            // A rule line keeps its change flag, as in "-A TORKA-OUTBOUND -i br0 -j ACCEPT".
            for (size_t i = at; i < command.size(); i++) line += (i == at ? "" : " ") + command[i];
        } else {
            return std::nullopt;
        }
        // Tables keep the order in which they first appear, so a nat command after filter ones
        // opens a second block after the filter block.
        auto found = std::find(tables.begin(), tables.end(), table);
        if (found == tables.end()) {
            tables.push_back(table);
            lines.emplace_back();
            found = tables.end() - 1;
        }
        lines[found - tables.begin()].push_back(line);
    }
    std::string text;
    // Each table block starts with "*table" and ends with COMMIT. For example, firewall_rules()
    // gives "*filter", two chain lines, the two -I lines, then "COMMIT".
    for (size_t t = 0; t < tables.size(); t++) {
        text += "*" + tables[t] + "\n";
        // Chain lines go first: the restore format declares chains before rules use them.
        for (const auto& line : lines[t])
            if (line[0] == ':') text += line + "\n";
        for (const auto& line : lines[t])
            if (line[0] != ':') text += line + "\n";
        text += "COMMIT\n";
    }
    return text;
}

// Joins the words with single spaces and no quoting, so the result is for messages only and is
// never run.
std::string command_text(const Command& command) {
    std::string text;
    for (const auto& word : command) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace Torka::Containers
