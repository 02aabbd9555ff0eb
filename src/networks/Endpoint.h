#pragma once
#include "networks/IPv4.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// One attachment of a container to a network, as the network plan in the VM sees it.
// Made when a container's network is set up or connected; a plain value that never
// changes once made (copy it freely).
struct Endpoint {
    std::string id;
    std::string network_id;
    std::string network_name;
    std::string bridge;          // the network's bridge in the VM
    IPv4 address;
    Subnet subnet;
    IPv4 gateway;
    std::string mac;
    std::string interface_name;  // inside the container (eth0, eth1, ...)
    std::string host_veth;       // the VM-side end of the veth pair
    int mtu = 1500;
    bool is_internal = false;
    int gateway_priority = 0;

    Endpoint copy() const { return *this; }

    // "endpoint <host veth> <interface> <mac> <address>/<prefix> <bridge> <mtu>".
    std::string plan_line() const;

    // The endpoint whose gateway becomes the container's default route: among those that
    // are not internal, the highest gateway_priority, then the network name first in byte
    // order. None when every endpoint is internal or there are none.
    static std::optional<Endpoint> gateway_of(const std::vector<Endpoint>& endpoints);
};

// One published port of a starting container, for the plan's "port" lines.
struct PlanPort {
    std::string proto;  // "tcp" or "udp"
    int host = 0;       // host port
    IPv4 address;       // the container's address on its gateway endpoint
    int container = 0;  // container port
};

}  // namespace Torka::Containers
