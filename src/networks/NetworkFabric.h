#pragma once
#include "networks/Endpoint.h"
#include "networks/IPv4.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

class DockerNetwork;
class EngineServices;
class NetworkRegistry;

// Everything network-related that lives in the container VM or depends on it: the
// address leases of containers on each network, the network plan a starting
// container's set-up reads in the VM, the removal of a network's bridge, and the VM's
// own uplink network. The fabric never configures anything itself: it describes the
// wanted state as text lines that the guest's agent applies.
//
// Its tables (leases, cursors, the run counter, the uplink cache) are guarded by the
// engine's gate; no agent request is sent while the gate is held.
class NetworkFabric {
public:
    // One row of the kernel's IPv4 routing table. Addresses are in host order.
    struct Route {
        std::string iface;
        uint32_t destination = 0;
        uint32_t gateway = 0;
        uint32_t flags = 0;
        int64_t metric = 0;
        int prefix = 0;  // set bits of the mask
    };
    // The VM's own network and its default gateway.
    struct Uplink {
        Subnet subnet;
        IPv4 gateway;
    };

    // A container as the DNS table sees it (one with at least one endpoint).
    struct Member {
        std::string id;
        std::string name;
        std::string hostname;
        std::vector<Endpoint> endpoints;
        std::map<std::string, std::vector<std::string>> aliases;  // network name -> its aliases there
        std::map<std::string, std::vector<std::string>> links;    // network name -> Links of its endpoint settings
        std::vector<std::string> dns;                             // HostConfig.Dns
        std::vector<std::pair<std::string, int32_t>> ports;       // relayed ports: protocol, host port
    };
    // The containers that have endpoints, each read under its own lock; supplied by the
    // container family and called without the engine's gate.
    using MembersFunc = std::function<std::vector<Member>()>;

    static constexpr const char* ROUTE_FILE = "/proc/net/route";
    // Where the agent's name service reads the DNS table in the VM.
    static constexpr const char* DNS_TABLE_PATH = "/run/torka/dns";
    // The names by which containers reach the host and its gateway: both stand for the
    // VM uplink's gateway address, which passt turns into the host's loopback.
    static constexpr const char* HOST_ALIAS = "host.docker.internal";
    static constexpr const char* GATEWAY_ALIAS = "gateway.docker.internal";
    static constexpr uint32_t FLAG_UP = 0x1;
    static constexpr uint32_t FLAG_GATEWAY = 0x2;

    NetworkFabric(EngineServices& engine, NetworkRegistry& networks);

    // The routing table read by routes(); tests point it at a fixture. Set it before use.
    void set_route_file(std::string path) { route_file_ = std::move(path); }

    // Leases an address on `network` to the container: `requested` when given (it must
    // lie in the subnet and not be reserved; the container's own lease is given again),
    // else the next free address of the range, round-robin from where the last search
    // stopped. The subnet's base, the gateway, the broadcast address and the network's
    // auxiliary addresses are never handed out. Raises DockerError with Docker's messages.
    IPv4 lease(const DockerNetwork& network, const std::string& container_id, const std::optional<IPv4>& requested);
    // Drops every lease of the container, on every network.
    void release(const std::string& container_id);
    // Drops one lease when that container holds it.
    void release_address(const std::string& container_id, const std::string& network_id, IPv4 address);
    bool has_leases(const std::string& network_id);
    // The VM stopped: every container's network went with it, so every lease and the
    // cached uplink are forgotten. Cursors stay, so addresses keep going round.
    void vm_stopped();

    // "c<first 12 of the id>-<counter in hex>": one network set-up of one container start.
    std::string new_run(const std::string& container_id);
    // "vh" and 13 characters of a fresh id: 15 characters, the kernel's limit for interface names.
    static std::string host_veth_name();

    // The plan file of a starting container: "run <run>", the bridge lines of its
    // endpoints, each endpoint's plan line, "route <gateway>" of Endpoint::gateway_of,
    // "dns <dns>" when given, and one "port <proto> <host> <address> <container>" line
    // per published port; every line ends with "\n".
    std::string plan(const std::string& run, const std::vector<Endpoint>& endpoints,
                     const std::optional<std::string>& dns, const std::vector<PlanPort>& ports);
    // The "bridge ..." line of the default bridge network, which the agent makes at boot;
    // empty when it has no addresses. Takes the gate.
    std::string boot_bridges();
    // The "bridge ..." lines of the endpoints' networks, each bridge once, in endpoint
    // order; networks that are gone or have no addresses add nothing. Takes the gate.
    std::vector<std::string> bridge_lines(const std::vector<Endpoint>& endpoints);

    // Changes the network of a running container's run in VM boot `boot` (a NET request):
    // adds the `adding` endpoints (with their networks' bridges), takes the `removing`
    // ones away, points the default route at `gateway` (or removes it when none) and
    // sets the DNS key when given. Raises 409 when that VM boot is gone, 500 with the
    // tail of the agent's answer when the agent refuses or fails.
    void change(const std::string& run, int boot, const std::vector<Endpoint>& adding,
                const std::vector<Endpoint>& removing, const std::optional<IPv4>& gateway,
                const std::optional<std::string>& dns);
    // The input of that NET request from the bridge lines of the adding endpoints: one
    // line each, every line ending with "\n".
    static std::string change_text(const std::vector<std::string>& bridge_lines, const std::vector<Endpoint>& adding,
                                   const std::vector<Endpoint>& removing, const std::optional<IPv4>& gateway,
                                   const std::optional<std::string>& dns);
    // The failure message of a refused change from the agent's output: its last 300
    // bytes, as valid UTF-8.
    static std::string change_failure(std::string_view output);

    // Deletes the network's bridge in the VM (NETDEL) when the VM runs. Never raises.
    void remove_bridge(const DockerNetwork& network);

    // The VM's own network: read in the VM (/run/torka/uplink) while it runs, cached for
    // that boot; otherwise the standalone uplink from the host's routes, which is what the
    // VM's network copies. Never starts the VM. A VM whose network isn't up yet (the first
    // start of a boot comes before it) isn't asked again for a second: each ask is a shell
    // round trip in the VM.
    Uplink uplink();
    // The host's routing table (empty when it can't be read).
    std::vector<Route> routes() const;
    // The host's routed subnets (prefix 1 to 31, not 127.*), in table order.
    std::vector<Subnet> host_subnets() const;

    void set_members(MembersFunc members) { members_ = std::move(members); }
    // Rewrites the DNS table in the VM from every container's names and endpoints (when
    // the VM runs). Callers at the same time share writes: each returns once a table
    // that includes its change was written. Never raises.
    void update_names();
    // How many update_names calls have asked for a table so far.
    uint64_t names_asked();
    // Loads the TORKA-HOST rules in the VM when they changed in this boot: a container
    // that connects to the host alias at a published host port is redirected to that
    // port of the VM, where the agent relays it to the publishing container, instead of
    // going out to the host's listener and back. Failures are logged, never raised.
    void update_host_ports(const std::vector<Member>& members);

    // Pure parts, exposed for tests.

    // The DNS table: "subnet" lines of the user networks (id and subnet), then for each
    // member on a user network (the viewer) the "a <viewer> <name> <address>" lines of
    // every member on the same networks (name, short id, aliases, hostname, each also
    // with "." and the network's name), their "ptr" lines, its links' aliases, the host
    // alias names at `gateway`, its own name servers ("up") and "internal" when all its
    // networks are. A name or alias with white space or a control character is left out,
    // so no text can add words or lines of its own. Each line ends with "\n".
    static std::string names_table(const std::vector<Member>& members,
                                   const std::vector<std::pair<std::string, Subnet>>& user_networks, IPv4 gateway);

    // The sorted, distinct "-A TORKA-HOST ..." REDIRECT rules of the members' relayed
    // ports (host port 53, the VM's own name service, is never redirected).
    static std::vector<std::string> host_port_rules(const std::vector<Member>& members);
    // The shell line that loads `rules` into the TORKA-HOST chain of the nat table (which
    // it empties first) and jumps there once from PREROUTING for traffic to `gateway`.
    static std::string host_port_line(const std::vector<std::string>& rules, IPv4 gateway);

    // The rows of a /proc/net/route text; rows with a field that doesn't read are skipped.
    static std::vector<Route> parse_routes(std::string_view table);
    static std::vector<Subnet> subnets_of(const std::vector<Route>& routes);
    // The uplink a VM would get on this host: the subnet of the interface route holding
    // the lowest-metric default gateway; 169.254.2.0/24 via 169.254.2.2 without one.
    static Uplink standalone_uplink(const std::vector<Route>& routes);
    // The VM's uplink file ("eth0 inet 10.0.2.15/24 ...", "default via 10.0.2.2 ..."):
    // none unless both the subnet and the gateway are found.
    static std::optional<Uplink> parse_uplink(std::string_view text);

private:
    EngineServices& engine;
    NetworkRegistry& networks;
    std::string route_file_ = ROUTE_FILE;
    MembersFunc members_;

    // Reads the members, writes their table (errors ignored) and updates the host port rules.
    void write_table();
    // Builds the table and writes it into the VM; raises on a failed write.
    void write_names(const std::vector<Member>& members);

    // DNS table writes, one at a time (table_gate guards the three fields below).
    std::mutex table_gate;
    std::condition_variable table_changed;
    uint64_t table_wanted = 0;   // the newest ticket handed out
    uint64_t table_written = 0;  // every change up to this ticket is in the VM's table
    bool table_writing = false;

    // Under the engine's gate:
    std::map<std::string, std::map<uint32_t, std::string>> leases;  // network id -> address -> container id
    std::map<std::string, uint32_t> cursors;  // network id -> where the next search starts
    uint32_t runs = 0;
    bool has_uplink = false;
    int uplink_boot = 0;
    Uplink uplink_cached;
    int uplink_missing_boot = 0;        // the boot whose uplink wasn't there yet...
    int64_t uplink_missing_until = 0;   // ...and when it is asked for again (monotonic µs)
    bool has_host_port_rules = false;
    int host_port_boot = 0;
    std::vector<std::string> host_port_rules_loaded;
};

}  // namespace Torka::Containers
