// NetworkPlan.h
#pragma once
// The network plan of a container run, parsed and checked. The engine writes
// it as the file `network` in a container's bundle, and sends the same kind
// of lines with a NET request to change the network of a running container.
// One line per fact, words separated by one space:
//
//   run <run name>
//   bridge <bridge> <address>/<prefix> <subnet>/<prefix> <mac> <internal 0|1> <masquerade 0|1> <mtu>
//   endpoint <host veth> <interface> <mac> <address>/<prefix> <bridge> <mtu>
//   route <gateway>
//   dns <key>
//   port <tcp|udp|sctp> <host port> <address> <container port>
//
// and, in a change only:
//
//   unendpoint <host veth>
//   noroute
//
// The text comes from outside the VM: every word must have the shape its
// place asks for, so nothing that reaches a command line can be read as an
// option or as more than one word. Pure code, unit tested on the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// A network's bridge in the VM, shared by every container on that network.
struct PlanBridge {
    std::string name;
    std::string address;  // the bridge's own address with its prefix: "172.18.0.1/16"
    std::string subnet;   // the network, host bits clear: "172.18.0.0/16"
    std::string mac;
    bool internal = false;    // no traffic leaves the network
    bool masquerade = false;  // traffic leaving through the VM's uplink takes the VM's address
    int mtu = 1500;
};

// One container's attachment to a network: a veth pair whose host end joins
// the bridge and whose other end is the container's interface.
struct PlanEndpoint {
    std::string host_veth;
    std::string interface_name;
    std::string mac;
    std::string address;  // with its prefix: "172.18.0.2/16"
    std::string bridge;
    int mtu = 1500;
};

// A published port; kept with the run for the port forwarding in the VM.
struct PlanPort {
    std::string proto;
    int host = 0;
    std::string address;
    int container = 0;
};

enum class PlanKind {
    BUNDLE,  // the `network` file of a bundle: a whole run
    CHANGE,  // the lines of a NET request for a running container
};

struct NetworkPlan {
    std::string run;  // BUNDLE only: the name of the run's network namespace
    std::vector<PlanBridge> bridges;
    std::vector<PlanEndpoint> endpoints;
    std::vector<std::string> removed;  // CHANGE only: host veths of the endpoints to take away
    std::optional<std::string> route;  // the default route's gateway
    bool no_route = false;             // CHANGE only: the default route goes
    std::optional<std::string> dns;
    std::vector<PlanPort> ports;  // BUNDLE only
};

// A plan, or why the text isn't one ("line 3: ...").
struct PlanParse {
    std::optional<NetworkPlan> plan;
    std::string error;
};

// Largest plan text the agent reads.
inline constexpr size_t PLAN_MAX_BYTES = 64 * 1024;

// Parses and checks a plan. Empty lines are skipped; anything else that is
// not one of the lines above, with words of the right shapes, is refused.
// A bundle's plan has exactly one run line; bridges, host veths and
// interface names are each named once; a route's gateway lies in the subnet
// of one of the plan's endpoints.
PlanParse parse_network_plan(std::string_view text, PlanKind kind);

// Shapes of the words.
// An interface name: 1 to 15 characters of [A-Za-z0-9_.-], not "." or "..",
// not beginning with "-".
bool is_interface_name(std::string_view text);
// A run name, also a file name in /run/netns: 1 to 64 characters of
// [A-Za-z0-9_.-] beginning with a letter or digit.
bool is_run_name(std::string_view text);
// Dotted IPv4 without leading zeros: "10.0.0.1".
std::optional<uint32_t> parse_ipv4(std::string_view text);
// "a.b.c.d/p" with a prefix from 1 to 32 (no leading zeros); the address
// and the prefix.
std::optional<std::pair<uint32_t, int>> parse_ipv4_prefix(std::string_view text);
// Six pairs of hexadecimal digits separated by ":".
bool is_mac(std::string_view text);

}  // namespace Torka::Containers
