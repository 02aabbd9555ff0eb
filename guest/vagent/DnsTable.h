// DnsTable.h
#pragma once
// The names by which containers find each other, as the engine writes them to
// /run/torka/dns, and the answers the agent's name service gives from them.
// Each container that uses the service is a viewer, named by the key of its
// run's plan (its id); it sees only the names of its own networks. Lines:
//
//   subnet <a.b.c.d/p>                  a user network: its reverse names are ours alone
//   a <viewer> <name> <address>         the viewer finds <name> at <address>
//   ptr <viewer> <address> <name>       and <address> is called <name>
//   up <viewer> <address>...            the viewer's own name servers
//   internal <viewer>                   the viewer has no way out: no name is forwarded
//
// Lines that don't read are skipped, so one bad line costs one name, not the
// table. Pure code, unit tested and fuzzed on the host.

#include "DnsMessage.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// Largest table the agent reads.
inline constexpr size_t DNS_TABLE_MAX_BYTES = 8 * 1024 * 1024;

struct DnsTable {
    // viewer -> lower-case name -> addresses, in the table's order, each once
    std::map<std::string, std::map<std::string, std::vector<uint32_t>>> names;
    // viewer -> address -> name (the first line for an address wins)
    std::map<std::string, std::map<uint32_t, std::string>> reverse;
    std::map<std::string, std::vector<uint32_t>> upstreams;
    std::set<std::string> internal;
    std::vector<std::pair<uint32_t, uint32_t>> subnets;  // network and mask
};

DnsTable parse_dns_table(std::string_view text);

// What to do with a packet that came to the name service of `viewer`.
struct DnsDecision {
    enum Kind {
        DROP,     // not a query: no answer
        REPLY,    // send `reply`
        FORWARD,  // ask `servers` (in order) and pass their answer on
    } kind = DROP;
    std::string reply;
    std::vector<uint32_t> servers;
    // FORWARD: the answer to send when no server answers.
    std::string failure;
};

// Names of the table are answered from it: A queries with the addresses,
// other types of a known name with no records (so a client doesn't go on to
// ask the world for it); PTR queries of an address the viewer knows with its
// name, of any other address in a user network with NXDOMAIN. Everything else
// goes to the viewer's own servers, else to `vm_servers`; an internal viewer,
// or one with no server at all, gets NXDOMAIN at once. Answers longer than
// `answer_max` bytes are cut and marked truncated (a UDP client then asks
// again over TCP).
DnsDecision decide_dns(const DnsTable& table, const std::string& viewer, std::string_view packet,
                       const std::vector<uint32_t>& vm_servers, size_t answer_max = DNS_UDP_ANSWER_MAX);

// The name servers of a resolver file ("nameserver a.b.c.d" lines), IPv4
// only, leaving out loopback addresses (the agent would ask itself).
std::vector<uint32_t> resolver_servers(std::string_view text);

}  // namespace Torka::Containers
