/*
 * Keeps each network's address leases and round-robin cursors, builds the text the VM's agent
 * applies (start plans, NET change requests, NETDEL bridge deletions), and works out the VM's
 * uplink network. The lease, cursor, run-counter and uplink-cache state is touched under
 * engine.engine_gate(). The agent requests in change, remove_bridge and uplink are sent with the
 * gate released. bridge_lines takes the gate itself, so change builds its whole text before it
 * reaches the agent. The uplink is read from the VM and cached per boot, with a one-second
 * back-off while it is missing; otherwise it is derived from the host's routing table through
 * routes, parse_routes and standalone_uplink.
 */
#include "networks/NetworkFabric.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "base/Time.h"
#include "engine/EngineServices.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <set>

namespace Torka::Containers {

namespace {

// The words of a line split at spaces, empty pieces dropped.
std::vector<std::string> words(std::string_view line) {
    // Runs of spaces yield empty pieces; dropping them makes field indexes count only real words.
    std::vector<std::string> result;
    for (auto& piece : split(line, ' '))
        if (!piece.empty()) result.push_back(piece);
    return result;
}

// 1 to 8 hex digits.
std::optional<uint32_t> hex_field(const std::string& text) {
    // Eight hex digits fill 32 bits exactly, so the four-bit shifts never push out a digit.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

// A decimal whole number with an optional sign.
std::optional<int64_t> decimal_field(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Eighteen digits stay below the int64 maximum (about 9.2 * 10^18), so the accumulator can't
    // overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

NetworkFabric::NetworkFabric(EngineServices& engine, NetworkRegistry& networks) : engine(engine), networks(networks) {}

IPv4 NetworkFabric::lease(const DockerNetwork& network, const std::string& container_id,
                          const std::optional<IPv4>& requested) {
    // Checked before taking the gate; a network without subnet or gateway can't lease at all.
    if (!network.subnet() || !network.gateway())
        throw DockerError(DockerError::BAD_REQUEST, "network " + network.name() + " has no addresses");
    const Subnet subnet = *network.subnet();
    const IPv4 gateway = *network.gateway();

    // The registry check and the lease-table update run under the same gate, so concurrent leases
    // on a network are serialized.
    std::lock_guard lock(engine.engine_gate());
    // Predefined networks skip the registry lookup; a user network removed since the caller
    // fetched it is refused here.
    if (!network.is_predefined() && !networks.network_by_id(network.id()))
        throw DockerError(DockerError::NOT_FOUND, "network " + network.name() + " not found");

    // operator[] creates an empty table on a network's first lease.
    auto& table = leases[network.id()];
    std::set<uint32_t> reserved{subnet.base_address.value, gateway.value, subnet.broadcast().value};
    for (auto& address : network.auxiliary_addresses()) reserved.insert(address.value);

    // A requested address is checked against the whole subnet, not the ip range. Asking again for
    // the container's own address passes the holder check and rewrites the same entry.
    if (requested) {
        if (!subnet.contains(*requested) || reserved.contains(requested->value))
            throw DockerError(DockerError::BAD_REQUEST,
                              "invalid endpoint settings: no configured subnet or ip-range contain the IP address " +
                                  requested->to_string());
        auto holder = table.find(requested->value);
        if (holder != table.end() && holder->second != container_id)
            throw DockerError(DockerError::CONFLICT,
                              "Address already in use: " + requested->to_string() + " on network " + network.name());
        table[requested->value] = container_id;
        return *requested;
    }

    Subnet range = network.ip_range() ? *network.ip_range() : subnet;
    uint32_t first = std::max(range.first_host().value, subnet.first_host().value);
    uint32_t last = std::min(range.last_host().value, subnet.last_host().value);
    // This happens when the range lies outside the subnet, or when it has no hosts, as with a /32
    // whose last host is below its first.
    if (last < first)
        throw DockerError(DockerError::UNAVAILABLE, "network " + network.name() + " has no addresses left");

    // count fits in 64 bits even for a range of every address.
    uint64_t count = static_cast<uint64_t>(last) - first + 1;
    uint32_t start = first;
    // The saved cursor is used only while it lies inside the current bounds; otherwise the search
    // starts at first.
    if (auto cursor = cursors.find(network.id());
        cursor != cursors.end() && cursor->second >= first && cursor->second <= last)
        start = cursor->second;
    for (uint64_t step = 0; step < count; step++) {
        // The offset wraps modulo count in 64 bits. With first 10, count 5 and start 13, the
        // candidates are 13, 14, 10, 11, 12.
        uint32_t candidate = static_cast<uint32_t>(first + (static_cast<uint64_t>(start - first) + step) % count);
        if (reserved.contains(candidate) || table.contains(candidate)) continue;
        table[candidate] = container_id;
        // The cursor moves just past the chosen address and wraps to first after last, so the next
        // search begins at the address after the one just handed out.
        cursors[network.id()] = candidate == last ? first : candidate + 1;
        return IPv4(candidate);
    }
    throw DockerError(DockerError::UNAVAILABLE, "no available IPv4 addresses on network " + network.name() +
                                                    ": remove containers you don't use, or give the network a "
                                                    "bigger subnet");
}

void NetworkFabric::release(const std::string& container_id) {
    std::lock_guard lock(engine.engine_gate());
    // Every network's table is scanned, and erase_if removes every entry held by the container,
    // not just the first.
    for (auto& [network_id, table] : leases)
        std::erase_if(table, [&](const auto& lease) { return lease.second == container_id; });
}

void NetworkFabric::release_address(const std::string& container_id, const std::string& network_id, IPv4 address) {
    std::lock_guard lock(engine.engine_gate());
    auto table = leases.find(network_id);
    if (table == leases.end()) return;
    auto lease = table->second.find(address.value);
    // A lease is removed only when this container holds it, so a release doesn't drop an address
    // that was re-leased to another container.
    if (lease != table->second.end() && lease->second == container_id) table->second.erase(lease);
}

bool NetworkFabric::has_leases(const std::string& network_id) {
    std::lock_guard lock(engine.engine_gate());
    auto table = leases.find(network_id);
    return table != leases.end() && !table->second.empty();
}

void NetworkFabric::vm_stopped() {
    std::lock_guard lock(engine.engine_gate());
    leases.clear();
    has_uplink = false;
}

std::string NetworkFabric::new_run(const std::string& container_id) {
    uint32_t number;
    {
        std::lock_guard lock(engine.engine_gate());
        // The counter is bumped under the gate so concurrent starts get distinct numbers; the
        // formatting happens after the gate is released.
        number = ++runs;
    }
    char counter[16];
    std::snprintf(counter, sizeof counter, "%x", number);
    // substr keeps the whole id when it is shorter than 12 characters.
    return "c" + container_id.substr(0, 12) + "-" + counter;
}

std::string NetworkFabric::host_veth_name() { return "vh" + DockerId::make().substr(0, 13); }

std::string NetworkFabric::boot_bridges() {
    std::lock_guard lock(engine.engine_gate());
    auto network = networks.find_network("bridge");
    // Empty both when the bridge network is absent and when it has no bridge line.
    if (!network) return "";
    return network->bridge_line().value_or("");
}

std::vector<std::string> NetworkFabric::bridge_lines(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> lines;
    std::set<std::string> seen;
    std::lock_guard lock(engine.engine_gate());
    for (auto& endpoint : endpoints) {
        // Deduplication is by bridge name, and the name is marked seen before the network lookup,
        // so a later endpoint on the same bridge adds nothing even when the first one's network
        // was gone.
        if (!seen.insert(endpoint.bridge).second) continue;
        auto network = networks.network_by_id(endpoint.network_id);
        if (!network) continue;
        if (auto line = network->bridge_line()) lines.push_back(*line);
    }
    return lines;
}

std::string NetworkFabric::plan(const std::string& run, const std::vector<Endpoint>& endpoints,
                                const std::optional<std::string>& dns, const std::vector<PlanPort>& ports) {
    std::vector<std::string> lines{"run " + run};
    for (auto& line : bridge_lines(endpoints)) lines.push_back(line);
    for (auto& endpoint : endpoints) lines.push_back(endpoint.plan_line());
    // A "route" line appears only when Endpoint::gateway_of picks an endpoint; otherwise the plan
    // has none.
    if (auto chosen = Endpoint::gateway_of(endpoints)) lines.push_back("route " + chosen->gateway.to_string());
    if (dns) lines.push_back("dns " + *dns);
    for (auto& port : ports)
        lines.push_back("port " + port.proto + " " + std::to_string(port.host) + " " + port.address.to_string() + " " +
                        std::to_string(port.container));
    return join(lines, "\n") + "\n";
}

std::string NetworkFabric::change_text(const std::vector<std::string>& bridge_lines,
                                       const std::vector<Endpoint>& adding, const std::vector<Endpoint>& removing,
                                       const std::optional<IPv4>& gateway, const std::optional<std::string>& dns) {
    std::vector<std::string> lines = bridge_lines;
    for (auto& endpoint : adding) lines.push_back(endpoint.plan_line());
    for (auto& endpoint : removing) lines.push_back("unendpoint " + endpoint.host_veth);
    // Unlike plan, a change always ends with a route decision: "noroute" removes the default route
    // when no gateway is given.
    lines.push_back(gateway ? "route " + gateway->to_string() : std::string("noroute"));
    if (dns) lines.push_back("dns " + *dns);
    return join(lines, "\n") + "\n";
}

std::string NetworkFabric::change_failure(std::string_view output) {
    static constexpr std::string_view PREFIX = "The container's network couldn't be changed: ";
    // Only the last 300 bytes are kept; text_of and strip turn them into trimmed text for the
    // message.
    std::string_view tail = output.size() > 300 ? output.substr(output.size() - 300) : output;
    std::string detail = strip(text_of(tail));
    // The agent words its own refusals the same way: one prefix is enough.
    if (detail.starts_with(PREFIX)) detail.erase(0, PREFIX.size());
    return std::string(PREFIX) + detail;
}

void NetworkFabric::change(const std::string& run, int boot, const std::vector<Endpoint>& adding,
                           const std::vector<Endpoint>& removing, const std::optional<IPv4>& gateway,
                           const std::optional<std::string>& dns) {
    // bridge_lines takes the gate, so it runs before the agent request and the gate is never held
    // across the send.
    std::string text = change_text(bridge_lines(adding), adding, removing, gateway, dns);
    auto& agent = engine.agent();
    // With no agent the VM isn't running, so the change is reported as a 409 conflict.
    if (!agent) throw DockerError(DockerError::CONFLICT, "The container VM stopped.");
    // Bound to the run's boot: a later boot has no such run, and must not get its lines.
    auto answer = agent->send("NET " + run, text, boot);
    if (!answer) throw DockerError(DockerError::CONFLICT, "The container VM stopped.");
    // A nonzero status becomes a 500 whose message carries the tail of the agent's output.
    if (answer->status != 0) throw DockerError(500, change_failure(answer->output));
}

void NetworkFabric::remove_bridge(const DockerNetwork& network) {
    auto& agent = engine.agent();
    auto& vm = engine.vm();
    // With no agent or no VM there are no bridges to remove.
    if (!agent || !vm) return;
    try {
        // Bound to the current boot: a stopped VM has no bridges left to remove.
        agent->send("NETDEL " + network.bridge(), std::string(), vm->boot());
    } catch (const std::exception&) {
    }
}

NetworkFabric::Uplink NetworkFabric::uplink() {
    auto& agent = engine.agent();
    auto& vm = engine.vm();
    if (agent && vm) {
        // The usage is read before taking the gate; its boot number keys both the cache and the
        // back-off.
        auto usage = vm->usage();
        {
            std::lock_guard lock(engine.engine_gate());
            if (has_uplink && uplink_boot == usage.boot) return uplink_cached;
            // Within a second of a failed read in this boot, the host-derived uplink is returned
            // without asking the VM again.
            if (uplink_missing_boot == usage.boot && monotonic_us() < uplink_missing_until)
                return standalone_uplink(routes());
        }
        if (usage.running) {
            std::optional<std::string> text;
            try {
                text = agent->read_file("/run/torka/uplink", usage.boot);
            } catch (const std::exception&) {
            }
            // A failed read and an unparsable file are treated alike: both fall through to
            // recording the back-off below.
            if (text) {
                if (auto found = parse_uplink(*text)) {
                    std::lock_guard lock(engine.engine_gate());
                    has_uplink = true;
                    uplink_boot = usage.boot;
                    uplink_cached = *found;
                    return *found;
                }
            }
            std::lock_guard lock(engine.engine_gate());
            // The boot is recorded with the deadline, so a new boot asks at once instead of
            // waiting out the old one's second.
            uplink_missing_boot = usage.boot;
            uplink_missing_until = monotonic_us() + 1000000;
        }
    }
    return standalone_uplink(routes());
}

std::optional<NetworkFabric::Uplink> NetworkFabric::parse_uplink(std::string_view text) {
    std::optional<Subnet> subnet;
    std::optional<IPv4> gateway;
    for (auto& line : split(text, '\n')) {
        auto parts = words(line);
        // Every "inet" followed by a word is tried, and later valid matches replace earlier ones;
        // Subnet::parse accepts only prefixes 1 to 30.
        for (size_t i = 0; i + 1 < parts.size(); i++)
            if (parts[i] == "inet")
                if (auto parsed = Subnet::parse(parts[i + 1])) subnet = parsed;
        // Only lines that begin with "default" can supply the gateway.
        if (!parts.empty() && parts[0] == "default")
            for (size_t i = 1; i + 1 < parts.size(); i++)
                if (parts[i] == "via")
                    if (auto parsed = IPv4::parse(parts[i + 1])) gateway = parsed;
    }
    if (!subnet || !gateway) return std::nullopt;
    return Uplink{*subnet, *gateway};
}

std::vector<NetworkFabric::Route> NetworkFabric::routes() const {
    auto table = read_text_file(route_file_);
    if (!table) return {};
    return parse_routes(*table);
}

std::vector<NetworkFabric::Route> NetworkFabric::parse_routes(std::string_view table) {
    std::vector<Route> result;
    auto lines = split(table, '\n');
    // Row 0 is the column header of /proc/net/route, so parsing starts at row 1.
    for (size_t i = 1; i < lines.size(); i++) {
        auto fields = words(replace_all(lines[i], "\t", " "));
        // The eight fields are interface, destination, gateway, flags, refcount, use, metric and
        // mask; shorter rows are skipped.
        if (fields.size() < 8) continue;
        auto destination = hex_field(fields[1]);
        auto gateway = hex_field(fields[2]);
        auto flags = hex_field(fields[3]);
        auto metric = decimal_field(fields[6]);
        auto mask = hex_field(fields[7]);
        // A row is skipped as a whole if any one field fails to read.
        if (!destination || !gateway || !flags || !metric || !mask) continue;
        // The kernel prints addresses in memory order, which is little-endian here.
        result.push_back(Route{fields[0], __builtin_bswap32(*destination), __builtin_bswap32(*gateway), *flags, *metric,
                               std::popcount(*mask)});
    }
    return result;
}

std::vector<Subnet> NetworkFabric::subnets_of(const std::vector<Route>& routes) {
    std::vector<Subnet> result;
    for (auto& route : routes)
        if (route.prefix >= 1 && route.prefix <= 31 && (route.destination >> 24) != 127)
            result.emplace_back(IPv4(route.destination), route.prefix);
    return result;
}

std::vector<Subnet> NetworkFabric::host_subnets() const { return subnets_of(routes()); }

NetworkFabric::Uplink NetworkFabric::standalone_uplink(const std::vector<Route>& routes) {
    // The default route is the one with destination 0, prefix 0 and both UP and GATEWAY set; on
    // equal metrics the first row is kept.
    const Route* best = nullptr;
    for (auto& route : routes)
        if (route.destination == 0 && route.prefix == 0 && (route.flags & (FLAG_UP | FLAG_GATEWAY)) == (FLAG_UP | FLAG_GATEWAY) &&
            (!best || route.metric < best->metric))
            best = &route;
    if (best) {
        const Route* local = nullptr;
        // The interface route must be on the same interface, directly connected (gateway 0), have
        // prefix 1 to 30 and contain the default gateway; among matches the longest prefix wins.
        for (auto& route : routes)
            if (route.iface == best->iface && route.gateway == 0 && route.prefix >= 1 && route.prefix <= 30 &&
                Subnet(IPv4(route.destination), route.prefix).contains(IPv4(best->gateway)) &&
                (!local || route.prefix > local->prefix))
                local = &route;
        if (local) return Uplink{Subnet(IPv4(local->destination), local->prefix), IPv4(best->gateway)};
    }
    // Used when there is no default gateway, or when no interface route holds it.
    return Uplink{Subnet(*IPv4::parse("169.254.2.0"), 24), *IPv4::parse("169.254.2.2")};
}

}  // namespace Torka::Containers
