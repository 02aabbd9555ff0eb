// The /networks routes: list, inspect, create, remove, prune, and connecting and
// disconnecting containers.
#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkRegistry.h"

namespace Torka::Containers {

// Dispatches on the path parts after "networks": a bare path lists for GET and gives 404
// otherwise; "create" and "prune" are POST routes only, so GET /networks/create inspects a network
// named "create"; GET and DELETE act on the named network; connect and disconnect need POST.
// Anything else gets the engine's not-found answer.
void NetworkRegistry::route_networks(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    const auto& parts = request.components;
    const std::string& method = request.method;
    if (parts.size() == 1) {
        if (method != "GET") throw DockerError(DockerError::NOT_FOUND, "network  not found");
        answer_list(request, connection);
        return;
    }
    if (parts.size() == 2 && method == "POST" && parts[1] == "create") {
        answer_create(request, body, connection);
        return;
    }
    if (parts.size() == 2 && method == "POST" && parts[1] == "prune") {
        answer_prune(request, connection);
        return;
    }
    if (parts.size() == 2 && method == "GET") {
        auto network = lookup(parts[1]);
        connection.respond_json(200, inspect_json(*network));
        return;
    }
    // The lookup holds the gate only while finding the network; remove_network checks again that
    // it is still in the map. The change is logged only after the removal succeeds.
    if (parts.size() == 2 && method == "DELETE") {
        auto network = lookup(parts[1]);
        remove_network(network);
        engine.log_change("network " + network->name() + " (" + DockerId::short_id(network->id()) + ") removed",
                          request, connection);
        connection.respond(204);
        return;
    }
    if (parts.size() >= 3 && method == "POST" && (parts[2] == "connect" || parts[2] == "disconnect")) {
        auto network = lookup(parts[1]);
        answer_attachment(parts[2], network, body, connection);
        return;
    }
    engine.not_found(request, connection);
}

// An empty Container name and an unset callback give the same 404 as an unknown container. Connect
// gets an empty EndpointConfig when the request has none, and both callbacks run without the gate.
// A disconnect is always announced, a connect only when the container runs.
void NetworkRegistry::answer_attachment(const std::string& action, const std::shared_ptr<DockerNetwork>& network,
                                        HttpBody& body, HttpConnection& connection) {
    Json request = body.json();
    std::string container = JsonData::string_of(request, "Container");
    auto missing = [&] { return DockerError(DockerError::NOT_FOUND, "No such container: " + container); };
    if (container.empty()) throw missing();

    std::string container_id;
    bool announce = true;
    if (action == "connect") {
        if (!connect_) throw missing();
        Json settings = JsonData::object_node();
        if (auto* given = JsonData::object_of(request, "EndpointConfig")) settings = *given;
        auto connected = connect_(container, network, settings);
        container_id = connected.container_id;
        // A stopped container only had its record changed: nothing joined the network yet.
        announce = connected.live;
    } else {
        if (!disconnect_) throw missing();
        container_id = disconnect_(container, network, JsonData::bool_of(request, "Force", false));
    }
    // The container joined or left already: a failed save is logged, and the next
    // save records the change.
    engine.save_state_logged();
    if (announce)
        engine.emit("network", action, network->id(),
                    {{"container", container_id}, {"name", network->name()}, {"type", network->driver()}});
    connection.respond(200);
}

// A prefix fitting several networks raises 400 from find_network rather than 404.
std::shared_ptr<DockerNetwork> NetworkRegistry::lookup(const std::string& reference) {
    std::lock_guard lock(engine.engine_gate());
    auto network = find_network(reference);
    if (!network) throw DockerError(DockerError::NOT_FOUND, "network " + reference + " not found");
    return network;
}

// Members are copied under the gate and the JSON built after it. Only members with an endpoint
// appear, the first entry per container id wins, and the IPv6 address is always empty.
Json NetworkRegistry::inspect_json(const DockerNetwork& network) {
    Json containers = Json::object();
    std::vector<Member> members;
    {
        std::lock_guard lock(engine.engine_gate());
        members = members_of(network);
    }
    for (auto& member : members) {
        if (!member.has_endpoint || containers.contains(member.container_id)) continue;
        containers[member.container_id] = Json{{"Name", member.name},
                                               {"EndpointID", member.endpoint_id},
                                               {"MacAddress", member.mac_address},
                                               {"IPv4Address", member.ipv4_address},
                                               {"IPv6Address", ""}};
    }
    return network.json(containers);
}

// Predefined networks are listed too; each inspect takes the gate on its own.
void NetworkRegistry::answer_list(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    auto all = all_networks();
    Json answer = Json::array();
    for (auto& network : all)
        if (network->matches(filters)) answer.push_back(inspect_json(*network));
    connection.respond_json(200, answer);
}

// An existing network (CheckDuplicate false) gets 201 with its id, without a save or an event. A
// new one that can't be saved is taken back out of the map before the error goes on, so it never
// exists without a record.
void NetworkRegistry::answer_create(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    auto [network, made] = create_network(body.json());
    if (!made) {
        connection.respond_json(201, Json{{"Id", network->id()}, {"Warning", ""}});
        return;
    }
    try {
        engine.save_state();
    } catch (...) {
        std::lock_guard lock(engine.engine_gate());
        networks.erase(network->id());
        throw;
    }
    engine.emit("network", "create", network->id(), {{"name", network->name()}, {"type", network->driver()}});
    engine.log_change("network " + network->name() + " (" + DockerId::short_id(network->id()) + ") made", request,
                      connection);
    connection.respond_json(201, Json{{"Id", network->id()}, {"Warning", network->warning()}});
}

// Only the until, label and label! filters are allowed, and until uses its first value. Candidates
// come from user networks only, so predefined ones are never pruned; each removal runs outside the
// gate and checks again, and a DockerError just leaves that network out. The answer lists the
// removed names, an empty array when none.
void NetworkRegistry::answer_prune(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    check_filters(filters, {"until", "label", "label!"});
    auto labels = filter_list(filters, "label");
    auto not_labels = filter_list(filters, "label!");
    std::optional<std::string> until;
    if (auto values = filter_list(filters, "until"); values && !values->empty()) until = values->front();

    std::vector<std::shared_ptr<DockerNetwork>> candidates;
    {
        std::lock_guard lock(engine.engine_gate());
        for (auto& network : network_list()) {
            if (!DockerLabels::match(network->labels(), labels) ||
                DockerLabels::excluded(network->labels(), not_labels) || !network->created_before(until) ||
                has_blocking_members(*network))
                continue;
            candidates.push_back(network);
        }
    }
    std::vector<std::string> removed;
    for (auto& network : candidates) {
        try {
            remove_network(network);
            removed.push_back(network->name());
        } catch (const DockerError&) {
            // In use by now, or removed by another request: not part of this prune.
        }
    }
    if (!removed.empty()) engine.log_change("networks pruned: " + join(removed, ", "), request, connection);
    connection.respond_json(200, Json{{"NetworksDeleted", JsonData::string_array(removed)}});
}

}  // namespace Torka::Containers
