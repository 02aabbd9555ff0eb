// PortRelays.h
#pragma once
// Relays in the VM's own network namespace for the ports a run publishes:
// for each port of its plan, a listener at 0.0.0.0:<host port> that relays
// to <address>:<container port>. Connections that containers make to the
// host alias at a published host port are redirected to these listeners, so
// a container reaches another's published port without leaving the VM.
//
// TCP: each connection is relayed both ways by a thread of its own, with
// half-closes passed on; at most 256 at once per port and 512 per run (a
// connection beyond is reset), so no container can take all the agent's
// threads. UDP: one thread per port keeps a relay socket per
// peer (dropped after a while without traffic) and sends the replies from
// the listening socket, from the address the peer wrote to, so that the
// kernel's address translation maps them back to what the peer expects.
//
// A host port belongs to the first run that relays it; ports 53 and 1236
// are never relayed (the VM's own name and registry services). Nothing here
// fails a run: a port left out is only logged.

#include "NetworkPlan.h"

#include <string>
#include <vector>

namespace Torka::Containers {

// Opens the relays of `run`'s ports.
void open_port_relays(const std::string& run, const std::vector<PlanPort>& ports);

// Closes the relays of `run` and ends their connections; their ports are
// free when it returns. Nothing when the run relays nothing.
void close_port_relays(const std::string& run);

}  // namespace Torka::Containers
