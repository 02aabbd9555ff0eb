// Connecting a container to a network and disconnecting it, stopped or running. A stopped
// container only has its record changed (the next start sets up every network it is on);
// a running one also gets its endpoint added or taken away in the VM, its hosts file (and,
// when it starts using the engine's DNS, its resolver file) rewritten.
#include "containers/ContainerConnect.h"

#include "base/JsonData.h"
#include "containers/ContainerRegistry.h"
#include "containers/ContainerStart.h"
#include "containers/DockerContainer.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"

#include <algorithm>
#include <set>

namespace Torka::Containers {

namespace ContainerConnect {

namespace {

bool shares_a_namespace(const std::string& mode) { return mode == "host" || mode.starts_with("container:"); }

const char* const HOST_NETWORK_MESSAGE = "container cannot be disconnected from host network or connected to host network";

}  // namespace

std::optional<DockerError> connect_refusal(const std::string& mode, bool has_addresses) {
    if (mode == "none")
        return DockerError(DockerError::BAD_REQUEST,
                           "container cannot be connected to multiple networks with one of the networks in private "
                           "(none) mode");
    if (shares_a_namespace(mode))
        return DockerError(DockerError::FORBIDDEN,
                           "container sharing network namespace with another container or host cannot be connected "
                           "to any other network");
    if (!has_addresses) return DockerError(DockerError::FORBIDDEN, HOST_NETWORK_MESSAGE);
    return std::nullopt;
}

std::optional<DockerError> disconnect_refusal(const std::string& mode, bool has_addresses) {
    if (shares_a_namespace(mode) || !has_addresses) return DockerError(DockerError::FORBIDDEN, HOST_NETWORK_MESSAGE);
    return std::nullopt;
}

int free_interface_index(const std::vector<std::string>& interface_names) {
    std::set<std::string> taken(interface_names.begin(), interface_names.end());
    int index = 0;
    while (taken.contains("eth" + std::to_string(index))) index++;
    return index;
}

}  // namespace ContainerConnect

namespace {

// The container's names as other containers look them up changed (it joined or left a
// network while running): the VM's DNS table is written again.
void container_names_changed(NetworkFabric& fabric) { fabric.update_names(); }

std::vector<Endpoint> copies(const std::vector<std::shared_ptr<const Endpoint>>& endpoints) {
    std::vector<Endpoint> result;
    for (auto& endpoint : endpoints)
        if (endpoint) result.push_back(endpoint->copy());
    return result;
}

std::optional<IPv4> default_gateway(const std::vector<Endpoint>& endpoints) {
    if (auto chosen = Endpoint::gateway_of(endpoints)) return chosen->gateway;
    return std::nullopt;
}

}  // namespace

bool DockerContainer::connect(const DockerNetwork& network, const Json& settings) {
    std::string mode = JsonData::string_of(host_config(), "NetworkMode");
    if (auto refusal = ContainerConnect::connect_refusal(mode, network.has_addresses())) throw *refusal;
    NetworkRegistry::validate_endpoint(settings, network);

    const std::string network_name = network.name();
    const std::string container_name = name();
    std::optional<std::string> run;
    int32_t boot = 0;
    std::vector<Endpoint> current;
    bool live = false;
    {
        std::lock_guard held(condition);
        while (starting) condition.wait();
        live = (state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED) && run_;
        {
            std::lock_guard names(networks_gate);
            if (live && networks_.contains(network_name))
                throw DockerError(DockerError::FORBIDDEN,
                                  "endpoint with name " + container_name + " already exists in network " + network_name);
            networks_[network_name] = JsonData::strings_of(settings, "Aliases");
            endpoint_configs_[network_name] = settings.is_object() ? settings : Json::object();
        }
        run = run_;
        boot = run_boot_;
        current = copies(endpoints);
    }
    if (!live) return false;

    std::vector<std::string> interface_names;
    for (auto& endpoint : current) interface_names.push_back(endpoint.interface_name);
    int index = ContainerConnect::free_interface_index(interface_names);

    auto& networks = registry_.networks();
    bool resolver = false;
    {
        std::lock_guard gate(engine().engine_gate());
        std::set<std::string> user_networks;
        for (auto& user_network : networks.network_list()) user_networks.insert(user_network->id());
        // The container starts using the engine's DNS when this is its first user network.
        resolver = user_networks.contains(network.id()) &&
                   std::none_of(current.begin(), current.end(),
                                [&](const Endpoint& endpoint) { return user_networks.contains(endpoint.network_id); });
    }

    auto& fabric = networks.fabric();
    std::optional<Endpoint> made;
    try {
        made = make_endpoint(network, settings, index, false);
        auto after = current;
        after.push_back(*made);
        fabric.change(*run, boot, {*made}, {}, default_gateway(after),
                      resolver ? std::optional<std::string>(id_) : std::nullopt);
    } catch (...) {
        if (made) fabric.release_address(id_, network.id(), made->address);
        {
            std::lock_guard held(condition);
            std::lock_guard names(networks_gate);
            networks_.erase(network_name);
            endpoint_configs_.erase(network_name);
        }
        throw;
    }

    bool same_run = false;
    {
        std::lock_guard held(condition);
        same_run = run_ == run;
        if (same_run) endpoints.push_back(std::make_shared<const Endpoint>(*made));
    }
    // The container stopped or started again meanwhile: that run's network is gone, and
    // the next one was set up from the record, which holds the network already.
    if (!same_run) {
        fabric.release_address(id_, network.id(), made->address);
        return false;
    }
    rewrite_hosts(resolver);
    container_names_changed(fabric);
    return true;
}

void DockerContainer::disconnect(const DockerNetwork& network, bool) {
    std::string mode = JsonData::string_of(host_config(), "NetworkMode");
    if (auto refusal = ContainerConnect::disconnect_refusal(mode, network.has_addresses())) throw *refusal;

    const std::string network_name = network.name();
    std::optional<std::string> run;
    int32_t boot = 0;
    std::vector<Endpoint> staying;
    std::optional<Endpoint> leaving;
    {
        std::lock_guard held(condition);
        while (starting) condition.wait();
        {
            std::lock_guard names(networks_gate);
            if (!networks_.contains(network_name))
                throw DockerError(DockerError::FORBIDDEN,
                                  "container " + id_ + " is not connected to network " + network_name);
            networks_.erase(network_name);
            endpoint_configs_.erase(network_name);
        }
        run = run_;
        boot = run_boot_;
        for (auto& endpoint : endpoints) {
            if (!endpoint) continue;
            if (endpoint->network_id != network.id()) staying.push_back(endpoint->copy());
            else if (!leaving) leaving = endpoint->copy();
        }
    }
    if (!run || !leaving) return;

    auto& fabric = registry_.networks().fabric();
    try {
        fabric.change(*run, boot, {}, {*leaving}, default_gateway(staying), std::nullopt);
    } catch (const std::exception&) {
        // The record has left the network: a VM that lost the run has nothing to take away,
        // and the endpoint goes with the run when it ends.
    }
    {
        std::lock_guard held(condition);
        std::erase_if(endpoints, [&](const std::shared_ptr<const Endpoint>& endpoint) {
            return endpoint && endpoint->id == leaving->id;
        });
    }
    fabric.release_address(id_, network.id(), leaving->address);
    rewrite_hosts(false);
    container_names_changed(fabric);
}

void DockerContainer::rewrite_hosts(bool resolver) {
    std::vector<Endpoint> current;
    int32_t boot = 0;
    {
        std::lock_guard held(condition);
        current = copies(endpoints);
        boot = run_boot_;
    }
    auto& agent = engine().agent();
    if (!agent) return;
    // The files are bind-mounted into the container: the agent writes them in place (same
    // inode), which is what the container sees.
    std::string steps = ContainerStart::network_file_steps(
        folder(), hosts_file(current, false), std::nullopt,
        resolver ? std::optional<std::string>(resolv_file_template(true)) : std::nullopt);
    // Only in the boot the container runs in: a VM that stopped took the files with it.
    try {
        agent->send("PREPARE " + ContainerAgent::field(steps), std::nullopt, boot);
    } catch (const std::exception&) {
    }
}

}  // namespace Torka::Containers
