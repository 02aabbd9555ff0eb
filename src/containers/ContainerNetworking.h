#pragma once
#include "containers/OciSpec.h"
#include "networks/Endpoint.h"
#include "networks/IPv4.h"
#include "networks/NetworkFabric.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerContainer;

// How one start of a container is networked:
//   OWN     a network namespace of its own named `run`, with one endpoint per attached
//           network ("none": no endpoints);
//   HOST    the VM's own namespace (no run, no endpoints);
//   JOINED  the namespace of `owner`, another container that runs.
struct NetworkSetup {
    SpecNetwork kind = SpecNetwork::OWN;
    std::optional<std::string> run;
    std::vector<Endpoint> endpoints;
    std::shared_ptr<DockerContainer> owner;  // JOINED only
    bool uses_dns = false;                   // some endpoint is on a user network
};

// The files a container gets for its names: /etc/hosts and the line that writes
// /etc/resolv.conf. Pure text builders; DockerContainer fills them from its documents.
namespace ContainerNetworking {

// The names by which containers reach the host and its gateway (the DNS table gives
// them too).
inline constexpr const char* HOST_ALIAS = NetworkFabric::HOST_ALIAS;
inline constexpr const char* GATEWAY_ALIAS = NetworkFabric::GATEWAY_ALIAS;

// One legacy link as the hosts file lists it.
struct HostsLink {
    IPv4 address;
    std::string alias, short_id, name;
};

struct HostsInput {
    std::vector<HostsLink> links;
    std::vector<std::string> extra_hosts;  // HostConfig.ExtraHosts: "host:address"
    IPv4 uplink_gateway;
    std::string hostname;
    std::string domainname;        // Config.Domainname
    std::vector<IPv4> addresses;   // one per endpoint, in endpoint order
};

// The hosts file: the loopback and IPv6 lines, the links, the extra hosts ("host-gateway"
// is the uplink's gateway; entries without both parts, or with white space or control
// characters, are skipped), the host alias line, then the container's own names at each
// endpoint address (127.0.0.1 without endpoints). Every line ends with "\n".
std::string hosts_text(const HostsInput& input);

struct ResolvInput {
    bool uses_dns = false;                // the engine's DNS at 127.0.0.11
    std::vector<std::string> servers;     // HostConfig.Dns
    std::vector<std::string> search;      // HostConfig.DnsSearch
    std::vector<std::string> options;     // HostConfig.DnsOptions
    IPv4 uplink_gateway;
};

// The template of the container's resolver file that the agent fills in the VM at the
// start: "=<line>" for each line of given text, "?nameservers <gateway>" for the VM's
// own servers (the uplink's gateway when it has none) and "?search" for the VM's first
// search line, each where nothing was given instead. The engine's DNS adds ndots:0
// unless an ndots option was given.
std::string resolv_template(const ResolvInput& input);

// A legacy link's text ("db:alias", "/db:/web/alias", "db"): the target reference and the
// alias (the target reference again when alone); none when nothing is left.
std::optional<std::pair<std::string, std::string>> link_parts(const std::string& text);

// An exposed port key ("80/tcp", "53/udp", "80"): its number and protocol.
std::optional<std::pair<int, std::string>> exposed_port(const std::string& key);

// What the variables of one legacy link are made of.
struct LinkTarget {
    std::string alias;
    IPv4 address;
    std::vector<std::pair<int, std::string>> ports;  // the target's exposed ports
    std::vector<std::string> env;                    // the target's image's Env, then its own
};
// The variables Docker gives a container (named `own_name`) for its legacy links, with
// P the alias upper-cased and "-" made "_": per port, lowest first, P_PORT_<n>_<PROTO>
// with its _ADDR, _PORT and _PROTO, and P_PORT for the lowest; P_NAME; P_ENV_<key> for
// the target's environment other than HOME and PATH.
std::vector<std::string> link_variables(const std::string& own_name, const std::vector<LinkTarget>& links);

// [height, width] of HostConfig.ConsoleSize when both are integers from 1 to 2^31-1,
// else 24 and 80.
std::pair<int, int> console_size(const Json& host_config);

}  // namespace ContainerNetworking

}  // namespace Torka::Containers
