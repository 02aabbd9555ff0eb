#pragma once
#include "base/JsonData.h"
#include "engine/EngineServices.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerNetwork;
class HttpBody;
class NetworkFabric;

// The engine's networks: the user networks in a map keyed by id (under the
// engine's gate), the predefined ones, their records in state.json, the network
// fabric, and the /networks routes.
class NetworkRegistry {
public:
    // One container attached to a network, as the network's inspect answer and
    // its removal checks see it.
    struct Member {
        std::string container_id;
        std::string name;
        std::string endpoint_id;   // empty while the container has no endpoint there
        std::string mac_address;
        std::string ipv4_address;  // "a.b.c.d/prefix", empty without an endpoint
        bool has_endpoint = false; // it has a live endpoint on the network (shown in inspect)
        bool blocks_removal = false;  // a member by name that is on the network (starting or running)
    };
    // The containers attached to the network with this id; called with the
    // engine's gate held. The container family supplies it.
    using MembersFunc = std::function<std::vector<Member>(const DockerNetwork& network)>;

    explicit NetworkRegistry(EngineServices& engine);
    ~NetworkRegistry();

    // Start-up: the records of state.json's "networks" array (non-objects and
    // records without Id or Name are skipped); networks without a subnet get one.
    void restore(const Json& records);
    // The records of the user networks, oldest first (takes the gate).
    Json records();

    // The user networks, oldest first. Caller holds the gate.
    std::vector<std::shared_ptr<DockerNetwork>> network_list();
    // The predefined networks (bridge, host, none), then network_list().
    std::vector<std::shared_ptr<DockerNetwork>> all_networks();
    std::shared_ptr<DockerNetwork> network_by_id(const std::string& id);
    // By exact name or id, else by an id prefix of at least 3 characters. Caller
    // holds the gate. A prefix that fits several networks raises 400 naming the
    // ambiguity; nothing found gives none.
    std::shared_ptr<DockerNetwork> find_network(const std::string& reference);
    // The name of the network `key` refers to ("default" is "bridge"), or `key`
    // itself when no network matches. Takes the gate.
    std::string network_named(const std::string& key);

    // Raise 400 with Docker's messages for bad endpoint settings or MAC texts.
    static void validate_endpoint(const Json& endpoint_config, const DockerNetwork& network);
    static void check_mac(const std::string& text);

    // The /networks routes; every path whose first segment is "networks".
    void route_networks(HttpRequest& request, HttpBody& body, HttpConnection& connection);

    void set_members(MembersFunc members) { members_ = std::move(members); }
    NetworkFabric& fabric() { return *fabric_; }
    // The VM stopped: every container's network went with it.
    void vm_stopped();

private:
    EngineServices& engine;
    MembersFunc members_;
    std::unique_ptr<NetworkFabric> fabric_;
};

}  // namespace Torka::Containers
