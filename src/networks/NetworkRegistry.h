#pragma once
#include "base/JsonData.h"
#include "engine/EngineServices.h"
#include "networks/IPv4.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    // What a connect did: the container it found, and whether that container runs and got
    // its new endpoint (a stopped container only has its record changed).
    struct Connected {
        std::string container_id;
        bool live = false;
    };
    // Connect and disconnect of the container a client names (its reference), supplied by
    // the container family; called without the gate. They raise DockerError, 404 "No such
    // container: %s" for a reference that finds nothing. Disconnect returns the
    // container's id.
    using ConnectFunc = std::function<Connected(const std::string& container, const std::shared_ptr<DockerNetwork>& network,
                                                const Json& endpoint_config)>;
    using DisconnectFunc = std::function<std::string(const std::string& container,
                                                     const std::shared_ptr<DockerNetwork>& network, bool force)>;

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
    // The subnets of all_networks() that have one, in that order (bridge's always first).
    std::vector<Subnet> taken_subnets();
    std::shared_ptr<DockerNetwork> network_by_id(const std::string& id);
    // By exact name or id, else by an id prefix of at least 3 characters. Caller
    // holds the gate. A prefix that fits several networks raises 400 naming the
    // ambiguity; nothing found gives none.
    std::shared_ptr<DockerNetwork> find_network(const std::string& reference);
    // "name=address" for every container with an address on the network `reference`, for a
    // build's host entries; 404 "network %s not found" for an unknown network.
    std::vector<std::string> build_hosts(const std::string& reference);
    // The name of the network `key` refers to ("default" is "bridge"), or `key`
    // itself when no network matches. Takes the gate.
    std::string network_named(const std::string& key);

    // Makes a user network from a create request body: checks the name and driver,
    // refuses a duplicate name, assigns addresses and enters it in the map, all under
    // one hold of the gate (so two creates never pick the same pool). Returns the new
    // network and true, or the existing one and false when the body's CheckDuplicate
    // is false and the name is taken. Raises DockerError; does not save or emit.
    std::pair<std::shared_ptr<DockerNetwork>, bool> create_network(const Json& body);
    // Removes a user network that no container uses: raises 403 for a predefined or
    // busy network, 404 when it is gone already. Then deletes its bridge in the VM,
    // saves the state and emits "destroy".
    void remove_network(const std::shared_ptr<DockerNetwork>& network);

    // Raise 400 with Docker's messages for bad endpoint settings or MAC texts.
    static void validate_endpoint(const Json& endpoint_config, const DockerNetwork& network);
    static void check_mac(const std::string& text);

    // The /networks routes; every path whose first segment is "networks".
    void route_networks(HttpRequest& request, HttpBody& body, HttpConnection& connection);

    void set_members(MembersFunc members) { members_ = std::move(members); }
    void set_attachments(ConnectFunc connect, DisconnectFunc disconnect) {
        connect_ = std::move(connect);
        disconnect_ = std::move(disconnect);
    }
    NetworkFabric& fabric() { return *fabric_; }
    // The VM stopped: every container's network went with it.
    void vm_stopped();

private:
    // A user network and its place in creation order (ties of the creation time
    // keep the order in which networks were made or restored).
    struct Entry {
        std::shared_ptr<DockerNetwork> network;
        uint64_t sequence = 0;
    };

    std::vector<Member> members_of(const DockerNetwork& network);  // caller holds the gate
    // Under the gate: some container is a member of the network and on it.
    bool has_blocking_members(const DockerNetwork& network);
    Json inspect_json(const DockerNetwork& network);  // takes the gate for the members
    void answer_list(HttpRequest& request, HttpConnection& connection);
    void answer_create(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    void answer_prune(HttpRequest& request, HttpConnection& connection);
    // POST /networks/{ref}/connect and /disconnect: saves and announces what changed.
    void answer_attachment(const std::string& action, const std::shared_ptr<DockerNetwork>& network, HttpBody& body,
                           HttpConnection& connection);
    std::shared_ptr<DockerNetwork> lookup(const std::string& reference);  // 404 when nothing matches

    EngineServices& engine;
    MembersFunc members_;
    ConnectFunc connect_;
    DisconnectFunc disconnect_;
    std::unique_ptr<NetworkFabric> fabric_;
    std::map<std::string, Entry> networks;  // user networks by id, under the engine's gate
    uint64_t next_sequence = 0;             // under the engine's gate
};

}  // namespace Torka::Containers
