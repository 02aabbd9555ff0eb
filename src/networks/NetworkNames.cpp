// The DNS table by which containers on user networks find each other by name, written
// into the VM for the agent's name service.
#include "networks/NetworkFabric.h"

#include "base/Text.h"
#include "engine/EngineLog.h"
#include "engine/EngineServices.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <algorithm>
#include <set>

namespace Torka::Containers {

namespace {

// A name may go into the table: one word of visible characters. A name with white
// space or a control character would add words or lines of its own, and so answer
// for another container's name.
bool is_table_name(const std::string& name) { return !name.empty() && !DockerNetwork::has_unsafe_characters(name); }

// The target and the aliases of a link text ("db:alias", "/db:/web/alias", "db").
std::vector<std::string> link_pieces(const std::string& text) {
    // Splits on ':' and keeps each non-empty piece after its last '/': "/db:/web/alias" gives
    // "db", "alias". A piece ending in '/' yields an empty string.
    std::vector<std::string> pieces;
    for (auto& piece : split(text, ':')) {
        if (piece.empty()) continue;
        auto slash = piece.rfind('/');
        pieces.push_back(slash == std::string::npos ? piece : piece.substr(slash + 1));
    }
    return pieces;
}

// The member's first endpoint on that network, or null; the pointer points into member.endpoints.
const Endpoint* endpoint_on(const NetworkFabric::Member& member, const std::string& network_id) {
    for (auto& endpoint : member.endpoints)
        if (endpoint.network_id == network_id) return &endpoint;
    return nullptr;
}

}  // namespace

// Builds the table from its arguments alone: a "subnet" line per user network, then per viewer "a"
// lines (viewer id, lowercased name, address), "ptr" lines, an "up" line and an "internal" line. A
// viewer gets records only for members of the user networks it is on, itself included.
std::string NetworkFabric::names_table(const std::vector<Member>& members,
                                       const std::vector<std::pair<std::string, Subnet>>& user_networks,
                                       IPv4 gateway) {
    std::set<std::string> user_ids;
    std::string text;
    for (auto& [id, subnet] : user_networks) {
        user_ids.insert(id);
        text += "subnet " + subnet.to_string() + "\n";
    }
    // A container with no endpoint on a listed network gets no lines, not even the host aliases or
    // its DNS servers.
    for (auto& viewer : members) {
        if (std::none_of(viewer.endpoints.begin(), viewer.endpoints.end(),
                         [&](const Endpoint& endpoint) { return user_ids.contains(endpoint.network_id); }))
            continue;
        // Dedup is per viewer: a name equal to the hostname, or the host aliases added once for
        // each of two networks, are written once.
        std::set<std::string> seen;
        auto add = [&](const std::string& line) {
            if (seen.insert(line).second) text += line + "\n";
        };
        const std::string& v = viewer.id;
        for (auto& endpoint : viewer.endpoints) {
            if (!user_ids.contains(endpoint.network_id)) continue;
            std::string network = lowercase(endpoint.network_name);
            for (auto& member : members) {
                auto* theirs = endpoint_on(member, endpoint.network_id);
                if (!theirs) continue;
                std::string address = theirs->address.to_string();
                std::vector<std::string> names = {member.name, member.id.substr(0, 12)};
                if (auto aliases = member.aliases.find(endpoint.network_name); aliases != member.aliases.end())
                    names.insert(names.end(), aliases->second.begin(), aliases->second.end());
                names.push_back(member.hostname);
                for (auto& name : names) {
                    if (!is_table_name(name)) continue;
                    add("a " + v + " " + lowercase(name) + " " + address);
                    if (is_table_name(network)) add("a " + v + " " + lowercase(name) + "." + network + " " + address);
                }
                // The reverse name keeps the case of the container and network names as given, and
                // comes once per member and network.
                if (is_table_name(member.name) && is_table_name(endpoint.network_name))
                    add("ptr " + v + " " + address + " " + member.name + "." + endpoint.network_name);
            }
            if (auto links = viewer.links.find(endpoint.network_name); links != viewer.links.end()) {
                for (auto& link : links->second) {
                    auto pieces = link_pieces(link);
                    if (pieces.empty() || pieces[0].empty()) continue;
                    const Member* target = nullptr;
                    for (auto& member : members)
                        if (member.name == pieces[0] || member.id.starts_with(pieces[0])) {
                            target = &member;
                            break;
                        }
                    auto* theirs = target ? endpoint_on(*target, endpoint.network_id) : nullptr;
                    if (!theirs) continue;
                    for (size_t i = 1; i < pieces.size(); i++)
                        if (is_table_name(pieces[i]))
                            add("a " + v + " " + lowercase(pieces[i]) + " " + theirs->address.to_string());
                }
            }
            add("a " + v + " " + HOST_ALIAS + " " + gateway.to_string());
            add("a " + v + " " + GATEWAY_ALIAS + " " + gateway.to_string());
        }
        // Only servers that parse as IPv4 are kept, in canonical form; with none left there is no
        // "up" line.
        std::vector<std::string> servers;
        for (auto& server : viewer.dns)
            if (auto address = IPv4::parse(server)) servers.push_back(address->to_string());
        if (!servers.empty()) add("up " + v + " " + join(servers, " "));
        // Endpoints on predefined networks count too; the check at the loop's top means the list
        // is never empty here.
        if (std::all_of(viewer.endpoints.begin(), viewer.endpoints.end(),
                        [](const Endpoint& endpoint) { return endpoint.is_internal; }))
            add("internal " + v);
    }
    return text;
}

// Coalesces requests: each caller takes a ticket and returns once a finished write's version
// reaches it; one writer at a time takes version = table_wanted and writes outside the lock.
// Example: A writes version 1 while B (ticket 2) and C (ticket 3) wait; after A, B writes with
// version 3 and C waits again; then table_written is 3, so C returns without writing.
void NetworkFabric::update_names() {
    uint64_t version = 0;
    {
        std::unique_lock lock(table_gate);
        uint64_t ticket = ++table_wanted;
        while (true) {
            if (table_written >= ticket) return;
            if (!table_writing) break;
            table_changed.wait(lock);
        }
        table_writing = true;
        version = table_wanted;
    }
    write_table();
    {
        std::lock_guard lock(table_gate);
        table_writing = false;
        table_written = std::max(table_written, version);
    }
    table_changed.notify_all();
}

uint64_t NetworkFabric::names_asked() {
    std::lock_guard lock(table_gate);
    return table_wanted;
}

// Reads the members once, none without a source, and uses that one list for both the names and the
// port rules; a failure in one step doesn't stop the other.
void NetworkFabric::write_table() {
    std::vector<Member> members;
    if (members_) members = members_();
    try {
        write_names(members);
    } catch (const std::exception&) {
        // The table is rewritten whole by the next change; a VM that stopped has none.
    }
    try {
        update_host_ports(members);
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: published ports aren't at ") + HOST_ALIAS + ": " +
                         error.what());
    }
}

// The networks with a subnet are read under the engine's gate and the uplink outside it. Nothing
// is sent unless there is an agent and the VM runs; the boot the usage reported goes along.
void NetworkFabric::write_names(const std::vector<Member>& members) {
    std::vector<std::pair<std::string, Subnet>> user_networks;
    {
        std::lock_guard gate(engine.engine_gate());
        for (auto& network : networks.network_list())
            if (auto subnet = network->subnet()) user_networks.emplace_back(network->id(), *subnet);
    }
    IPv4 gateway = uplink().gateway;
    std::string text = names_table(members, user_networks, gateway);
    auto& agent = engine.agent();
    auto& vm = engine.vm();
    if (!agent || !vm) return;
    auto usage = vm->usage();
    if (!usage.running) return;
    // An empty input would leave the agent waiting for the data's end: an empty line says "no names".
    agent->send(std::string("WRITE ") + DNS_TABLE_PATH, text.empty() ? "\n" : text, usage.boot);
}

// One REDIRECT rule per distinct protocol and port of members with an endpoint, to the same port;
// port 53, ports outside 1..65535 and other protocols are left out. The set sorts and dedups, so
// equal port sets compare equal in update_host_ports.
std::vector<std::string> NetworkFabric::host_port_rules(const std::vector<Member>& members) {
    std::set<std::string> rules;
    for (auto& member : members) {
        if (member.endpoints.empty()) continue;
        for (auto& [proto, port] : member.ports) {
            if (port == 53 || port < 1 || port > 65535) continue;
            if (proto != "tcp" && proto != "udp" && proto != "sctp") continue;
            std::string number = std::to_string(port);
            rules.insert("-A TORKA-HOST -p " + proto + " -m " + proto + " --dport " + number +
                         " -j REDIRECT --to-ports " + number);
        }
    }
    return {rules.begin(), rules.end()};
}

// printf puts each quoted word on its own line, giving iptables-restore a nat input that declares
// the chain, adds the rules and commits, with --noflush leaving the rest of the table alone. The
// PREROUTING jump for the gateway's /32 is added only when -C doesn't find it, so reruns don't
// stack jumps.
std::string NetworkFabric::host_port_line(const std::vector<std::string>& rules, IPv4 gateway) {
    std::string words = ContainerAgent::quote("*nat") + " " + ContainerAgent::quote(":TORKA-HOST - [0:0]");
    for (auto& rule : rules) words += " " + ContainerAgent::quote(rule);
    words += " " + ContainerAgent::quote("COMMIT");
    std::string jump = "PREROUTING -d " + gateway.to_string() + "/32 -j TORKA-HOST";
    return "printf '%s\\n' " + words + " | iptables-restore --noflush && { iptables -t nat -C " + jump +
           " 2>/dev/null || iptables -t nat -A " + jump + "; }";
}

// Runs the shell only when something changes: after a load on this boot, when the rules differ;
// before one, when there are any rules, so a new boot reloads them. The rules and boot are
// recorded only after exit status 0, so a failed or skipped run is retried on the next change.
void NetworkFabric::update_host_ports(const std::vector<Member>& members) {
    auto& agent = engine.agent();
    auto& vm = engine.vm();
    if (!agent || !vm) return;
    auto rules = host_port_rules(members);
    auto usage = vm->usage();
    if (!usage.running) return;
    {
        std::lock_guard gate(engine.engine_gate());
        bool loaded_this_boot = has_host_port_rules && host_port_boot == usage.boot;
        if (loaded_this_boot ? host_port_rules_loaded == rules : rules.empty()) return;
    }
    IPv4 gateway = uplink().gateway;
    auto answer = agent->shell_if_running(host_port_line(rules, gateway), usage.boot);
    if (!answer) return;
    if (answer->status != 0) {
        std::string_view output = answer->output;
        std::string_view tail = output.size() > 300 ? output.substr(output.size() - 300) : output;
        EngineLog::write(std::string("Torka's container engine: published ports aren't at ") + HOST_ALIAS + ": " +
                         strip(text_of(tail)));
        return;
    }
    std::lock_guard gate(engine.engine_gate());
    has_host_port_rules = true;
    host_port_boot = usage.boot;
    host_port_rules_loaded = std::move(rules);
}

}  // namespace Torka::Containers
