/*
 * Formats an endpoint as its network plan line and picks the endpoint whose gateway a container
 * uses as its default route.
 */
#include "networks/Endpoint.h"

namespace Torka::Containers {

std::string Endpoint::plan_line() const {
    return "endpoint " + host_veth + " " + interface_name + " " + mac + " " + address.to_string() + "/" +
           std::to_string(subnet.prefix) + " " + bridge + " " + std::to_string(mtu);
}

std::optional<Endpoint> Endpoint::gateway_of(const std::vector<Endpoint>& endpoints) {
    const Endpoint* best = nullptr;
    for (auto& endpoint : endpoints) {
        if (endpoint.is_internal) continue;
        // Example: "front" at 5, "back" at 5 and "db" at 0 picks "back", because equal priorities
        // fall to the name that sorts first. Internal endpoints never compete.
        if (!best || endpoint.gateway_priority > best->gateway_priority ||
            (endpoint.gateway_priority == best->gateway_priority && endpoint.network_name < best->network_name))
            best = &endpoint;
    }
    if (!best) return std::nullopt;
    // Returns a copy, so the result does not depend on the vector staying alive.
    return *best;
}

}  // namespace Torka::Containers
