// GuestNetwork.h
#pragma once
// The VM's own network: the loopback interface and the uplink that the host's
// network helper serves with DHCP.

#include <string>

namespace Torka::Containers {

// Brings up lo and the uplink on a thread of its own (DHCP may take a moment
// and the agent answers meanwhile). When done it writes, in `run_folder`:
//   uplink     "<interface> inet <address>/<prefix> mtu <mtu>\n"
//              "default via <gateway> dev <interface>\n"
//   net.ready  the uplink's name, or "none" when it could not be set up;
// and /etc/resolv.conf with the name servers of the lease.
void start_network(const std::string& run_folder);

}  // namespace Torka::Containers
