#pragma once
#include "base/DockerError.h"

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// The pure rules of connecting a container to a network and disconnecting it, apart
// from the container (DockerContainer::connect and disconnect apply them).
namespace ContainerConnect {

// Why a container with HostConfig.NetworkMode `mode` can't be connected to a network
// (`has_addresses` false: host or none), with Docker's status and message; none when it can.
std::optional<DockerError> connect_refusal(const std::string& mode, bool has_addresses);
// The same for a disconnect: a container sharing the VM's or another container's
// namespace, or a network without addresses.
std::optional<DockerError> disconnect_refusal(const std::string& mode, bool has_addresses);

// The index N of the new endpoint of a running container: the lowest from 0 up for which
// "eth<N>" is none of the interface names it has.
int free_interface_index(const std::vector<std::string>& interface_names);

}  // namespace ContainerConnect

}  // namespace Torka::Containers
