#pragma once

namespace Torka::Containers {

// Everything network-related that lives in the container VM: address leases,
// network plans, bridges, the uplink and the DNS table.
class NetworkFabric {};

}  // namespace Torka::Containers
