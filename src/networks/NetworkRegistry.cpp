/*
 * Holds the engine's user networks in a map keyed by id, each with a sequence number so lists come
 * out in creation order, and puts the predefined networks in front of them for lookups. Creation
 * checks the request, then under one hold of the engine's gate refuses a duplicate name, passes
 * assign_addresses every taken subnet plus the uplink and host subnets, and enters the network.
 * Removal checks leases and members, takes the entry out, saves, restores the entry if the save
 * fails, and only then removes the bridge and rewrites the names table through the fabric. Methods
 * take the gate again while their callers hold it (records calls network_list), so one thread must
 * be able to take it more than once.
 */
#include "networks/NetworkRegistry.h"

#include "base/DockerError.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

// A text as a JSON string, so that a refused name shows its control characters as
// escapes; bytes that are no UTF-8 become U+FFFD.
std::string json_quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The fabric keeps a reference back to this registry.
NetworkRegistry::NetworkRegistry(EngineServices& engine)
    : engine(engine), fabric_(std::make_unique<NetworkFabric>(engine, *this)) {}

// Defined here, where NetworkFabric is a complete type, so the unique_ptr can delete it.
NetworkRegistry::~NetworkRegistry() = default;

// Records that aren't objects, that from_record rejects, or whose id is already in the map are
// skipped, so the first of two equal ids wins; sequence numbers follow the array's order. The
// second loop calls taken_subnets anew for each network, so networks given addresses here don't
// share a subnet.
void NetworkRegistry::restore(const Json& records) {
    std::lock_guard lock(engine.engine_gate());
    if (!records.is_array()) return;
    for (auto& record : records) {
        if (!record.is_object()) continue;
        auto network = DockerNetwork::from_record(record);
        if (!network || networks.contains(network->id())) continue;
        networks[network->id()] = Entry{network, next_sequence++};
    }
    // A record may have lost its addresses (or never got them): it gets one now, clear of
    // every other network. Without a free pool it stays without addresses.
    for (auto& network : network_list()) {
        if (network->subnet()) continue;
        try {
            network->assign_addresses(taken_subnets(), std::nullopt, std::nullopt);
        } catch (const DockerError&) {
        }
    }
}

Json NetworkRegistry::records() {
    std::lock_guard lock(engine.engine_gate());
    Json result = Json::array();
    for (auto& network : network_list()) result.push_back(network->record());
    return result;
}

// Sorts pointers to the entries by creation time, ties by sequence: two networks made in the same
// instant and restored as sequence 4 and 2 list as 2, then 4.
std::vector<std::shared_ptr<DockerNetwork>> NetworkRegistry::network_list() {
    std::lock_guard lock(engine.engine_gate());
    std::vector<const Entry*> entries;
    entries.reserve(networks.size());
    for (auto& [id, entry] : networks) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
        if (a->network->created() != b->network->created()) return a->network->created() < b->network->created();
        return a->sequence < b->sequence;
    });
    std::vector<std::shared_ptr<DockerNetwork>> result;
    result.reserve(entries.size());
    for (auto* entry : entries) result.push_back(entry->network);
    return result;
}

std::vector<std::shared_ptr<DockerNetwork>> NetworkRegistry::all_networks() {
    std::lock_guard lock(engine.engine_gate());
    auto result = DockerNetwork::predefined();
    for (auto& network : network_list()) result.push_back(network);
    return result;
}

// Takes the gate through all_networks; predefined subnets come first.
std::vector<Subnet> NetworkRegistry::taken_subnets() {
    std::vector<Subnet> result;
    for (auto& network : all_networks())
        if (network->subnet()) result.push_back(*network->subnet());
    return result;
}

// Exact id only. The predefined networks are checked without the gate, the map under it.
std::shared_ptr<DockerNetwork> NetworkRegistry::network_by_id(const std::string& id) {
    for (auto& network : DockerNetwork::predefined())
        if (network->id() == id) return network;
    std::lock_guard lock(engine.engine_gate());
    auto found = networks.find(id);
    return found == networks.end() ? nullptr : found->second.network;
}

// An exact name or id anywhere wins first, predefined networks before user ones, so a name never
// loses to another network's id prefix; references shorter than 3 characters stop there. Example:
// "ab1" fitting ids "ab12..." and "ab1f..." raises 400 with "(2 matches)".
std::shared_ptr<DockerNetwork> NetworkRegistry::find_network(const std::string& reference) {
    auto all = all_networks();
    for (auto& network : all)
        if (network->name() == reference || network->id() == reference) return network;
    if (reference.size() < 3) return nullptr;
    std::vector<std::shared_ptr<DockerNetwork>> matches;
    for (auto& network : all)
        if (network->id().starts_with(reference)) matches.push_back(network);
    if (matches.size() > 1)
        // Never guess: `docker network rm <prefix>` must not remove a network the user didn't mean.
        throw DockerError(DockerError::BAD_REQUEST, "network " + reference + " is ambiguous (" +
                                                        std::to_string(matches.size()) + " matches)");
    return matches.empty() ? nullptr : matches.front();
}

std::vector<std::string> NetworkRegistry::build_hosts(const std::string& reference) {
    std::lock_guard lock(engine.engine_gate());
    auto network = find_network(reference);
    if (!network) throw DockerError(404, "network " + reference + " not found");
    std::vector<std::string> hosts;
    for (auto& member : members_of(*network)) {
        if (!member.has_endpoint || member.ipv4_address.empty()) continue;
        std::string name = member.name.starts_with("/") ? member.name.substr(1) : member.name;
        hosts.push_back(name + "=" + member.ipv4_address.substr(0, member.ipv4_address.find('/')));
    }
    return hosts;
}

// "default" maps to "bridge" without the gate; an ambiguous id prefix raises from find_network.
std::string NetworkRegistry::network_named(const std::string& key) {
    if (key == "default") return "bridge";
    std::lock_guard lock(engine.engine_gate());
    auto network = find_network(key);
    return network ? network->name() : key;
}

// The name and driver are checked before any lookup, with Docker's own messages. CheckDuplicate
// defaults to true, giving 409 for a taken name; the check covers predefined networks too, so
// CheckDuplicate false for "bridge" returns the predefined bridge and false.
std::pair<std::shared_ptr<DockerNetwork>, bool> NetworkRegistry::create_network(const Json& body) {
    std::string name = JsonData::string_of(body, "Name");
    if (name.empty()) throw DockerError(DockerError::BAD_REQUEST, "network name is required");
    if (DockerNetwork::has_control_characters(name))
        throw DockerError(DockerError::BAD_REQUEST,
                          "invalid network name " + json_quoted(name) + ": a network name can't hold control characters");

    auto network = std::make_shared<DockerNetwork>(name, body);
    const std::string& driver = network->driver();
    if (driver == "host" || driver == "null")
        throw DockerError(DockerError::FORBIDDEN, std::string("only one instance of \"") +
                                                      (driver == "null" ? "none" : "host") + "\" network is allowed");
    if (driver == "overlay")
        throw DockerError(DockerError::UNAVAILABLE,
                          "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to "
                          "connect this node to swarm and try again.");
    if (driver != "bridge" && driver != "macvlan" && driver != "ipvlan")
        throw DockerError(DockerError::NOT_FOUND,
                          "could not find plugin " + driver + " in v1 plugin registry: plugin not found");

    // The uplink may be read in the VM: never with the gate held.
    auto uplink = fabric_->uplink();
    std::vector<Subnet> outside{uplink.subnet};
    for (auto& subnet : fabric_->host_subnets()) outside.push_back(subnet);

    std::lock_guard lock(engine.engine_gate());
    for (auto& other : all_networks()) {
        if (other->name() != name) continue;
        if (JsonData::bool_of(body, "CheckDuplicate", true))
            throw DockerError(DockerError::CONFLICT, "network with name " + name + " already exists");
        return {other, false};
    }
    // If assign_addresses throws, the network never enters the map and next_sequence doesn't move.
    network->assign_addresses(taken_subnets(), outside, uplink.subnet);
    networks[network->id()] = Entry{network, next_sequence++};
    return {network, true};
}

std::vector<NetworkRegistry::Member> NetworkRegistry::members_of(const DockerNetwork& network) {
    if (!members_) return {};
    return members_(network);
}

bool NetworkRegistry::has_blocking_members(const DockerNetwork& network) {
    for (auto& member : members_of(network))
        if (member.blocks_removal) return true;
    return false;
}

// The entry is extracted, not erased: the node keeps the network and its sequence, so when the
// save fails it goes back to its old place in the order and the error is rethrown. The bridge, the
// names table and the event follow only a save that succeeded.
void NetworkRegistry::remove_network(const std::shared_ptr<DockerNetwork>& network) {
    if (network->is_predefined())
        throw DockerError(DockerError::FORBIDDEN, network->name() + " is a pre-defined network and cannot be removed");
    decltype(networks)::node_type removed;
    {
        std::lock_guard lock(engine.engine_gate());
        if (!networks.contains(network->id()))
            throw DockerError(DockerError::NOT_FOUND, "network " + network->name() + " not found");
        // The check and the removal under one hold of the gate: no container joins in between.
        if (fabric_->has_leases(network->id()) || has_blocking_members(*network))
            throw DockerError(DockerError::FORBIDDEN, "error while removing network: network " + network->name() +
                                                          " id " + network->id() + " has active endpoints");
        removed = networks.extract(network->id());
    }
    // The records lose the network before its bridge goes; a save that fails keeps it.
    try {
        engine.save_state();
    } catch (...) {
        std::lock_guard lock(engine.engine_gate());
        networks.insert(std::move(removed));
        throw;
    }
    fabric_->remove_bridge(*network);
    fabric_->update_names();
    engine.emit("network", "destroy", network->id(), {{"name", network->name()}, {"type", network->driver()}});
}

// Checks in order: the MAC, aliases on predefined networks, alias characters, then a given IPv4
// address, which needs a user network with a Subnet in its IPAM config and must lie inside the
// network's subnet.
void NetworkRegistry::validate_endpoint(const Json& endpoint_config, const DockerNetwork& network) {
    check_mac(JsonData::string_of(endpoint_config, "MacAddress"));
    auto aliases = JsonData::strings_of(endpoint_config, "Aliases");
    if (network.is_predefined() && !aliases.empty())
        throw DockerError(DockerError::BAD_REQUEST,
                          "network-scoped alias is supported only for containers in user defined networks");
    // Aliases become names in the DNS table and hosts files in the VM.
    for (auto& alias : aliases)
        if (DockerNetwork::has_unsafe_characters(alias))
            throw DockerError(DockerError::BAD_REQUEST, "invalid alias " + json_quoted(alias) +
                                                            ": an alias can't hold white space or control characters");

    std::string address;
    if (auto* ipam = JsonData::object_of(endpoint_config, "IPAMConfig"))
        address = JsonData::string_of(*ipam, "IPv4Address");
    if (address.empty()) return;
    if (network.is_predefined())
        throw DockerError(DockerError::BAD_REQUEST,
                          "invalid endpoint settings:\nuser specified IP address is supported on user defined "
                          "networks only");
    bool configured = false;
    // A subnet picked automatically leaves no Subnet in the IPAM config, so fixed addresses are
    // refused on such a network.
    for (auto& entry : network.ipam_configs())
        configured = configured || !JsonData::string_of(entry, "Subnet").empty();
    if (!configured)
        throw DockerError(DockerError::BAD_REQUEST,
                          "invalid endpoint settings:\nuser specified IP address is supported only when connecting "
                          "to networks with user configured subnets");
    auto parsed = IPv4::parse(address);
    if (!network.subnet() || !parsed || !network.subnet()->contains(*parsed))
        throw DockerError(DockerError::BAD_REQUEST,
                          "invalid endpoint settings:\nno configured subnet or ip-range contain the IP address " +
                              address);
}

// Empty pieces between colons are dropped, and six two-digit hex octets are needed. Example:
// "02:42:ac:11:00:02" passes, its first octet 0x02 even; "01:00:5e:00:00:01" has first octet 1 and
// is refused. An empty text passes.
void NetworkRegistry::check_mac(const std::string& text) {
    if (text.empty()) return;
    std::vector<std::string> octets;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) octets.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    bool valid = octets.size() == 6;
    for (auto& octet : octets) valid = valid && octet.size() == 2 && is_hex(octet[0]) && is_hex(octet[1]);
    // The lowest bit of the first octet marks group (multicast) addresses.
    if (valid) valid = (std::stoi(octets[0], nullptr, 16) & 1) == 0;
    if (!valid) throw DockerError(DockerError::BAD_REQUEST, "invalid MAC address: " + text);
}

void NetworkRegistry::vm_stopped() { fabric_->vm_stopped(); }

}  // namespace Torka::Containers
