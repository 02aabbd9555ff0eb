// NetworkCommands.h
#pragma once
// The packet filter rules of a network's bridge, as argument lists for
// `iptables-nft` (never a shell line). Pure code, unit tested on the host.
//
// One backend (nftables through iptables-nft) holds every rule of the VM.
// Bridged traffic passes the FORWARD chain (the bridge filter is built into
// the kernel), so FORWARD sends everything first through TORKA-INBOUND, then
// TORKA-OUTBOUND, each holding a few rules per bridge B:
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

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

using Command = std::vector<std::string>;

inline constexpr const char* IPTABLES_PROGRAM = "iptables-nft";
inline constexpr const char* IPTABLES_RESTORE_PROGRAM = "iptables-nft-restore";
inline constexpr const char* INBOUND_CHAIN = "TORKA-INBOUND";
inline constexpr const char* OUTBOUND_CHAIN = "TORKA-OUTBOUND";

// The bridge's filter and NAT rules, appended (`adding`) or deleted. The
// deleting list names exactly the rules the adding list made.
std::vector<Command> bridge_rules(const PlanBridge& bridge, bool adding);

// The first rules of the VM's filter: the two chains and FORWARD's jumps to them,
// inbound first.
std::vector<Command> firewall_rules();

// The input of one `iptables-nft-restore --noflush` run that makes `commands` (each
// "iptables-nft [-t TABLE] -A|-I|-N ..."), grouped by table in their order: one program
// start where each command would be one, which matters in a VM without hardware
// acceleration. A new chain ("-N C") becomes ":C - [0:0]". None when a command has
// another form, or a word holds white space or a quote (the restore format splits on
// them).
std::optional<std::string> restore_input(const std::vector<Command>& commands);

// "iptables-nft -A ..." and so on, for messages.
std::string command_text(const Command& command);

}  // namespace Torka::Containers
