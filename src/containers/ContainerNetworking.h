#pragma once
#include "containers/OciSpec.h"
#include "networks/Endpoint.h"
#include "networks/IPv4.h"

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

// The names by which containers reach the host and its gateway: both stand for the VM
// uplink's gateway address, which passt turns into the host's loopback.
inline constexpr const char* HOST_ALIAS = "host.docker.internal";
inline constexpr const char* GATEWAY_ALIAS = "gateway.docker.internal";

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

// "{ A; B; C; } > $d/resolv.conf" (run with d set to the container's folder): the name
// servers, the search line and the options, every given text quoted. A line that reads
// the VM's own /etc/resolv.conf first waits for the VM's network to be ready.
std::string resolv_line(const ResolvInput& input);

// [height, width] of HostConfig.ConsoleSize when both are integers from 1 to 2^31-1,
// else 24 and 80.
std::pair<int, int> console_size(const Json& host_config);

}  // namespace ContainerNetworking

}  // namespace Torka::Containers
