#pragma once
#include "base/JsonData.h"
#include "containers/DockerContainer.h"
#include "http/ConnectionLimit.h"
#include "networks/Endpoint.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

class ContainerAgent;
class Duplex;

// The VM address a published port relays to, asked at each TCP connection and each new
// UDP peer; none drops the connection or datagram (the container has no address now).
using TargetFunc = std::function<std::optional<std::string>()>;

// A port key ("80", "80/tcp", "53/udp") read as a port: the number and whether it is UDP.
struct PortKey {
    int32_t number = 0;
    bool udp = false;
};

// The key split at "/" (empty pieces dropped) when its first piece is a whole number and
// the second, if any, is "tcp" or "udp"; none for any other key ("53/sctp", "http").
std::optional<PortKey> parse_port(std::string_view key);

// The host port range of a "HostPort" text: trimmed, split at "-" into at most two
// non-empty pieces, each a whole number (0 when it is not one). No piece gives 0-0, one
// piece N gives N-N, two give the first to the larger of the two when the first is above
// 0, else 0-0.
std::pair<int32_t, int32_t> host_port_range(std::string_view text);

// The bindings of HostConfig.PortBindings in member order (a value that is not a list is
// one empty object), then, with PublishAllPorts true, one (key, "", 0, 0) binding for each
// exposed key of `config` and `image_config` (byte order) that no binding has.
std::vector<PortBinding> port_bindings(const Json& host_config, const Json& config, const Json& image_config);

// The distinct ExposedPorts keys of the container's config and its image's, in byte order.
std::vector<std::string> exposed_keys(const Json& config, const Json& image_config);

// The addresses one binding listens on, and whether each was asked for by name: the
// empty text, "127.0.0.1" and "localhost" give 127.0.0.1 and ::1; "0.0.0.0" gives 0.0.0.0
// and ::; any other text gives itself. An IPv6 address that was not named is dropped
// quietly when the host has no IPv6; a named one fails.
struct ListenAddress {
    std::string address;
    bool named = true;
};
std::vector<ListenAddress> listen_addresses(std::string_view host_ip);

// For each port key in sorted order and each host port assigned to it, one entry
// (protocol, host port, container port), a host port never twice within a key; a "tcp"
// host port 1236 (the guest-side port of the registry mirror) is left out.
std::vector<RelayedPort> relayed_ports(const std::map<std::string, std::vector<HostPort>>& assigned);

// The network plan's "port" entries of a start: each relayed port at the container's
// address on its gateway endpoint (the first endpoint when none is the gateway); none
// without endpoints.
std::vector<PlanPort> plan_ports(const std::map<std::string, std::vector<HostPort>>& assigned,
                                 const std::vector<Endpoint>& endpoints);

// One host listener of a published port: TCP connections, or each UDP peer's datagrams,
// are relayed into the VM through the agent (PROXY and UDP requests) to `target()` at
// `container_port`. Threads: one "published port" per TCP socket, one "published port
// connection" per TCP connection, one "published port udp" per UDP socket and one
// "published port replies" per UDP peer; each holds the port alive until it ends.
//
// A TCP connection holds a slot of the port's own limit and one of its container's (shared
// by all the ports of one start) while it is relayed; one that finds either full is reset
// at once, so a client looping connect() can't take every thread of the engine and every
// relay of the agent.
class PublishedPort : public std::enable_shared_from_this<PublishedPort> {
public:
    // TCP connections relayed at once through one published port, and through all the
    // ports of one container.
    static constexpr size_t PORT_CONNECTIONS = 256;
    static constexpr size_t CONTAINER_CONNECTIONS = 512;

    // Binds every address of `host_ip` to `port` (0: a free port, shared by all addresses)
    // and starts the threads. `container_connections` is the container's limit (none: only
    // the port's own, `port_connections`). Raises DockerError 500 naming the address and port
    // on failure.
    static std::shared_ptr<PublishedPort> open(const std::string& host_ip, int32_t port, bool udp,
                                               std::shared_ptr<ContainerAgent> agent, int32_t container_port,
                                               TargetFunc target,
                                               std::optional<ConnectionLimit> container_connections = std::nullopt,
                                               size_t port_connections = PORT_CONNECTIONS);
    ~PublishedPort();
    PublishedPort(const PublishedPort&) = delete;
    PublishedPort& operator=(const PublishedPort&) = delete;

    int32_t port() const { return port_; }
    bool udp() const { return udp_; }

    // False when already closed; else marks the port closed, shuts the TCP listeners down
    // and closes every open relay.
    bool begin_close();
    // UDP only: waits until every receive thread ended.
    void wait_closed();
    void close();
    // Begins closing every port before waiting for any, so the UDP loops end together.
    static void close_all(const std::vector<std::shared_ptr<PublishedPort>>& ports);

private:
    PublishedPort(bool udp, std::shared_ptr<ContainerAgent> agent, int32_t container_port, TargetFunc target);
    void bind_all(const std::string& host_ip, int32_t port);
    void start_threads();
    void accept_loop(int fd);
    void relay_connection(int client, std::shared_ptr<void> port_slot, std::shared_ptr<void> container_slot);
    void receive_loop(int fd);
    bool is_closed();

    int32_t port_ = 0;
    std::vector<int> sockets;  // owned by the threads once they run
    bool udp_;
    std::shared_ptr<ContainerAgent> agent;
    int32_t container_port;
    TargetFunc target;

    ConnectionLimit port_connections{PORT_CONNECTIONS};
    std::optional<ConnectionLimit> container_connections;
    std::atomic<bool> refusing{false};  // the last connection was refused (logged once per run of them)

    std::mutex gate;  // guards closed, relays, udp_relays and the listening sockets' shutdown
    bool closed = false;
    std::vector<std::shared_ptr<Duplex>> relays;
    int32_t udp_relays = 0;
    std::condition_variable udp_ended;
};

// The listeners of one start and the host ports chosen per port key.
struct OpenedPorts {
    std::vector<std::shared_ptr<PublishedPort>> listeners;
    std::map<std::string, std::vector<HostPort>> assigned;
};

// Opens one listener (host address, host port, udp, container port).
using PortOpener = std::function<std::shared_ptr<PublishedPort>(const std::string&, int32_t, bool, int32_t)>;

// Opens the bindings whose key is a port: each tries its host ports from lower to upper
// (0: any free port) and keeps the first that opens. A binding that opens none fails
// with the range message ("Bind for %s:%d-%d failed: port is already allocated"), else
// the last error; every listener opened so far is then closed.
OpenedPorts open_bindings(const std::vector<PortBinding>& bindings, const PortOpener& opener);

// Closes the listeners of a start that failed; a start that succeeded sets `kept`.
struct ListenersGuard {
    OpenedPorts ports;
    bool kept = false;
    ~ListenersGuard() {
        if (!kept) PublishedPort::close_all(ports.listeners);
    }
};

// The container's published ports at a start (none in network mode "none"); in "host"
// mode the exposed ports also listen at their own numbers when they can.
OpenedPorts open_ports(DockerContainer& container, const Json& image_config);

// True when every attached network is macvlan or ipvlan (their containers are reached
// directly), so nothing is published.
bool publishes_nothing(DockerContainer& container);

// The VM address published ports relay to: 127.0.0.1 in "host" mode, the owner's in
// "container:" mode, else the gateway endpoint's address (or the first endpoint's unless
// it is on a macvlan or ipvlan network); none without one.
std::optional<std::string> port_target(DockerContainer& container);

}  // namespace Torka::Containers
