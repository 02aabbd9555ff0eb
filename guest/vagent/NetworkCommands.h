// NetworkCommands.h
#pragma once
// The commands that turn a network plan into bridges, namespaces, veth pairs,
// routes and packet filter rules, as argument lists for `ip` and
// `iptables-nft` (never a shell line). Pure code, unit tested on the host.
//
// Filtering, with one backend (nftables through iptables-nft) for every rule
// the VM holds. Bridged traffic passes the FORWARD chain (the bridge filter
// is built into the kernel), so FORWARD sends everything first through
// TORKA-INBOUND, then TORKA-OUTBOUND, each holding a few rules per bridge:
//
//   TORKA-INBOUND   -i B -o B                    ACCEPT   same network
//                   -o B, reply of a connection   ACCEPT
//                   -o B                          DROP     from another network or from outside
//   TORKA-OUTBOUND  -i B                          ACCEPT   out of the VM (DROP when internal)
//
// All inbound rules are met before any outbound one, so a packet from one
// network to another is dropped by the target's inbound rules before the
// source's outbound ACCEPT can let it pass. A network that masquerades (and
// isn't internal) adds "-s <subnet> ! -o B -j MASQUERADE" to nat POSTROUTING.

#include "NetworkPlan.h"

#include <string>
#include <vector>

namespace Torka::Containers {

using Command = std::vector<std::string>;

inline constexpr const char* IP_PROGRAM = "ip";
inline constexpr const char* IPTABLES_PROGRAM = "iptables-nft";
inline constexpr const char* INBOUND_CHAIN = "TORKA-INBOUND";
inline constexpr const char* OUTBOUND_CHAIN = "TORKA-OUTBOUND";

// Makes the bridge with its MAC, MTU and address, and brings it up.
std::vector<Command> bridge_commands(const PlanBridge& bridge);
// Deletes the bridge (its ports are let go).
Command bridge_removal(const std::string& bridge);

// The bridge's filter and NAT rules, appended (`adding`) or deleted. The
// deleting list names exactly the rules the adding list made.
std::vector<Command> bridge_rules(const PlanBridge& bridge, bool adding);

// The run's network namespace (/run/netns/<run>) with its loopback up.
std::vector<Command> namespace_commands(const std::string& run);
Command namespace_removal(const std::string& run);

// The veth pair of an endpoint. Its container end is made directly in the
// run's namespace under its final name, MAC and MTU, so it never shows up
// in the VM's own namespace; the host end joins the bridge.
std::vector<Command> endpoint_commands(const std::string& run, const PlanEndpoint& endpoint);
// Deleting the host end deletes the pair.
Command endpoint_removal(const std::string& host_veth);

// The default route in the run's namespace: set (replacing any) or removed.
Command route_command(const std::string& run, const std::string& gateway);
Command route_removal(const std::string& run);

// "ip link add ..." and so on, for messages.
std::string command_text(const Command& command);

}  // namespace Torka::Containers
