// Host listeners of published ports and their relays into the VM.
#include "containers/PublishedPort.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "containers/ContainerRegistry.h"
#include "engine/EngineLog.h"
#include "engine/EngineServices.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/GuestSocket.h"
#include "vm/Relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// The receive buffer's size, enough for any UDP payload; the reply threads also read at most this
// many bytes from the guest socket at a time.
constexpr size_t DATAGRAM_LIMIT = 65536;
// A UDP peer with no traffic in either direction for 90 seconds is ended by the sweep in
// receive_loop.
constexpr int64_t PEER_IDLE_US = 90'000'000;
// How often (5 s) receive_loop sweeps idle peers; the sweep runs only between polls, which wake at
// least every 100 ms.
constexpr int64_t SWEEP_US = 5'000'000;
// The new-peer check is "more than", so eviction starts once the map already holds 256 peers, and
// adding one keeps it at 256.
constexpr size_t PEER_LIMIT = 255;
// Tries of a free port shared by IPv4 and IPv6 addresses before giving up.
constexpr int FREE_PORT_TRIES = 8;

// Negative descriptors are ignored, so callers can pass -1 from a failed socket().
void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Closes a connection with a reset, so a refused client learns it at once.
void reset_quietly(int fd) {
    // Linger on with a zero timeout makes close() send a reset instead of a normal shutdown and
    // discard unsent data.
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// Reads the lowest port the kernel lets an unprivileged process bind; a missing file or unparsable
// text falls back to 1024. Only the wording of the permission-denied bind error uses it.
int lowest_unprivileged_port() {
    auto text = read_text_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    if (!text) return 1024;
    auto value = parse_whole_int32(strip(*text));
    return value ? *value : 1024;
}

// "%s:%d", IPv6 addresses in brackets.
std::string address_text(const std::string& address, int32_t port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// Counts the reply threads of one UDP receive loop, plus the loop itself.
class Countdown {
public:
    void add() {
        std::lock_guard held(gate);
        count += 1;
    }
    // Only the signal that brings the count to zero wakes the waiters in wait_all.
    void signal_done() {
        std::lock_guard held(gate);
        count -= 1;
        if (count <= 0) done.notify_all();
    }
    void wait_all() {
        std::unique_lock held(gate);
        done.wait(held, [&] { return count <= 0; });
    }

private:
    std::mutex gate;
    std::condition_variable done;
    // Starts at 1 for the receive loop itself; each reply thread adds one, and wait_all returns
    // only after the loop and every reply thread have signalled.
    int32_t count = 1;
};

// One UDP client of one socket and its connection into the VM.
struct DatagramPeer {
    // The guest-side datagram stream for this client, from agent->datagrams; end() closes it.
    std::shared_ptr<GuestSocket> socket;
    // The client's address, used as the sendto target for every reply record.
    sockaddr_storage address{};
    socklen_t address_length = 0;
    std::mutex gate;  // guards last
    // `last` is written by the reply thread and by the receive loop, and read by the sweep, so
    // every access takes the mutex.
    int64_t last = monotonic_us();

    void touch() {
        std::lock_guard held(gate);
        last = monotonic_us();
    }
    int64_t idle() {
        std::lock_guard held(gate);
        return monotonic_us() - last;
    }
    void end() { socket->close(); }
};

std::string peer_key(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + "|" + std::to_string(ntohs(v4->sin_port)) + "|0";
    }
    if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string(text) + "|" + std::to_string(ntohs(v6->sin6_port)) + "|" + std::to_string(v6->sin6_scope_id);
    }
    return "|0|0";
}

// Sends every whole record (2-byte big-endian length, then the bytes) of `buffer` to the
// peer as one datagram each, and drops them from the buffer.
void send_records(int fd, DatagramPeer& peer, std::string& buffer) {
    // `at` is the start of the next unsent record; only whole records are sent, and a partial tail
    // waits for more bytes from the guest.
    size_t at = 0;
    while (buffer.size() - at >= 2) {
        // Big-endian: bytes 0x01 0x02 give a length of 258.
        size_t length = (static_cast<uint8_t>(buffer[at]) << 8) | static_cast<uint8_t>(buffer[at + 1]);
        // The record's body hasn't fully arrived: stop and keep it in the buffer.
        if (buffer.size() - at - 2 < length) break;
        ::sendto(fd, buffer.data() + at + 2, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer.address),
                 peer.address_length);
        at += 2 + length;
    }
    // Sent records are removed in one erase, leaving only the partial tail at the front.
    buffer.erase(0, at);
}

}  // namespace

// ---- keys, ranges and bindings ----

std::optional<PortKey> parse_port(std::string_view key) {
    // Empty pieces are dropped, so "80/" and "/80" parse like "80".
    std::vector<std::string> pieces;
    for (auto& piece : split(key, '/'))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty() || pieces.size() > 2) return std::nullopt;
    auto number = parse_whole_int32(pieces[0]);
    if (!number || *number < 0 || *number > 65535) return std::nullopt;
    if (pieces.size() == 2 && pieces[1] != "tcp" && pieces[1] != "udp") return std::nullopt;
    // A missing protocol means TCP: "8080/tcp" and "8080" give {8080, tcp}, "53/udp" gives {53,
    // udp}, while "80/sctp" or "80/tcp/x" give nothing.
    return PortKey{*number, pieces.size() == 2 && pieces[1] == "udp"};
}

// Turns HostPort text into an inclusive range; empty or unparsable text gives {0,0}, which asks
// for any free port. "8000" gives {8000,8000}, "8000-8010" gives {8000,8010}, and "8010-8000"
// gives {8010,8010} because the upper end is raised to the lower.
std::pair<int32_t, int32_t> host_port_range(std::string_view text) {
    std::vector<std::string> pieces;
    for (auto& piece : split(strip(text), '-'))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty() || pieces.size() > 2) return {0, 0};
    auto number = [](const std::string& piece) { return parse_whole_int32(piece).value_or(0); };
    int32_t first = number(pieces[0]);
    if (pieces.size() == 1) return {first, first};
    // A range whose start is zero or unparsable is treated as "any port".
    if (first <= 0) return {0, 0};
    return {first, std::max(first, number(pieces[1]))};
}

// The union of both ExposedPorts objects; the set removes duplicates and returns the keys sorted.
std::vector<std::string> exposed_keys(const Json& config, const Json& image_config) {
    std::set<std::string> keys;
    for (const Json* document : {&config, &image_config})
        if (const Json* exposed = JsonData::object_of(*document, "ExposedPorts"))
            for (auto& [key, value] : exposed->items()) keys.insert(key);
    return {keys.begin(), keys.end()};
}

// Each PortBindings key gets one binding per entry of its array; a non-array value stands for one
// empty entry, and non-object entries also bind to any address at any free port.
std::vector<PortBinding> port_bindings(const Json& host_config, const Json& config, const Json& image_config) {
    std::vector<PortBinding> bindings;
    std::set<std::string> bound;
    if (const Json* published = JsonData::object_of(host_config, "PortBindings")) {
        for (auto& [key, value] : published->items()) {
            // Recorded so that PublishAllPorts doesn't bind the key a second time.
            bound.insert(key);
            Json list = value.is_array() ? value : Json::array({Json::object()});
            for (auto& entry : list) {
                PortBinding binding;
                binding.port = key;
                if (entry.is_object()) {
                    binding.host_ip = JsonData::string_of(entry, "HostIp");
                    std::tie(binding.lower, binding.upper) = host_port_range(JsonData::string_of(entry, "HostPort"));
                }
                bindings.push_back(binding);
            }
        }
    }
    // PublishAllPorts must be the JSON boolean true; each exposed key not already bound then gets
    // a binding to any address at any free port.
    auto all = host_config.is_object() ? host_config.find("PublishAllPorts") : host_config.end();
    if (host_config.is_object() && all != host_config.end() && all->is_boolean() && all->get<bool>())
        for (auto& key : exposed_keys(config, image_config))
            if (!bound.contains(key)) bindings.push_back(PortBinding{key, "", 0, 0});
    return bindings;
}

std::vector<ListenAddress> listen_addresses(std::string_view host_ip) {
    if (host_ip.empty() || host_ip == "127.0.0.1" || host_ip == "localhost")
        return {{"127.0.0.1", host_ip == "127.0.0.1"}, {"::1", false}};
    if (host_ip == "0.0.0.0") return {{"0.0.0.0", true}, {"::", false}};
    return {{std::string(host_ip), true}};
}

// Flattens assigned host ports into relay entries; unparsable keys are skipped, and a host port
// listed twice under one key (both loopbacks share it) is relayed once.
std::vector<RelayedPort> relayed_ports(const std::map<std::string, std::vector<HostPort>>& assigned) {
    std::vector<RelayedPort> result;
    for (auto& [key, host_ports] : assigned) {
        auto parsed = parse_port(key);
        if (!parsed) continue;
        std::string proto = parsed->udp ? "udp" : "tcp";
        std::set<int32_t> seen;
        for (auto& host : host_ports) {
            if (!seen.insert(host.port).second) continue;
            if (proto == "tcp" && host.port == 1236) continue;
            result.push_back(RelayedPort{proto, host.port, parsed->number});
        }
    }
    return result;
}

std::vector<PlanPort> plan_ports(const std::map<std::string, std::vector<HostPort>>& assigned,
                                 const std::vector<Endpoint>& endpoints) {
    // Without an endpoint there is no container address to relay to, so there is no plan.
    if (endpoints.empty()) return {};
    auto gateway = Endpoint::gateway_of(endpoints);
    // The endpoint that gateway_of picks is preferred; otherwise the first endpoint's address is
    // used.
    IPv4 address = gateway ? gateway->address : endpoints.front().address;
    std::vector<PlanPort> result;
    // Container port 0 can't be reached; the guest refuses a plan that names it.
    for (auto& relayed : relayed_ports(assigned))
        if (relayed.container > 0) result.push_back(PlanPort{relayed.proto, relayed.host, address, relayed.container});
    return result;
}

// ---- the listener ----

PublishedPort::PublishedPort(bool udp, std::shared_ptr<ContainerAgent> agent, int32_t container_port, TargetFunc target)
    : udp_(udp), agent(std::move(agent)), container_port(container_port), target(std::move(target)) {}

PublishedPort::~PublishedPort() {
    // Only a port whose threads never started still owns its sockets.
    for (int fd : sockets) close_quietly(fd);
}

// Opens the listeners of one published port, then starts their threads; port 0 asks for any free
// port, and the same number is used for every listen address.
std::shared_ptr<PublishedPort> PublishedPort::open(const std::string& host_ip, int32_t port, bool udp,
                                                   std::shared_ptr<ContainerAgent> agent, int32_t container_port,
                                                   TargetFunc target, std::optional<ConnectionLimit> container_connections,
                                                   size_t port_connections) {
    // Checked before any socket is made, so an out-of-range port creates nothing.
    if (port < 0 || port > 65535) throw DockerError(500, "Invalid port: " + std::to_string(port));
    std::shared_ptr<PublishedPort> published(new PublishedPort(udp, std::move(agent), container_port, std::move(target)));
    published->port_connections = ConnectionLimit(port_connections);
    published->container_connections = std::move(container_connections);
    // `attempt` counts from 1, so a request for port 0 binds at most FREE_PORT_TRIES times; a
    // fixed port fails on its first DockerError.
    for (int attempt = 1;; attempt++) {
        try {
            published->bind_all(host_ip, port);
            break;
        } catch (const DockerError&) {
            // A free port of the first address may be taken on the second: pick again.
            if (port != 0 || attempt >= FREE_PORT_TRIES) throw;
        }
    }
    // Threads start only after every socket is bound, so a failed bind never leaves a running
    // thread; from here the sockets belong to the threads.
    published->start_threads();
    return published;
}

// Binds one socket per listen address, all on one port number. Any error closes every socket made
// so far through `fail` and throws DockerError 500; on success the sockets go into `sockets` and
// the number into port_.
void PublishedPort::bind_all(const std::string& host_ip, int32_t requested) {
    std::vector<int> made;
    auto fail = [&](const std::string& message) {
        for (int fd : made) close_quietly(fd);
        throw DockerError(500, message);
    };
    int32_t port = requested;
    for (auto& listen : listen_addresses(host_ip)) {
        // Plain references, not a structured binding: the lambdas below capture them.
        const std::string& address = listen.address;
        const bool named = listen.named;
        // A colon in the address selects IPv6.
        bool v6 = address.find(':') != std::string::npos;
        // An IPv6 address the client didn't name is skipped when the host lacks IPv6.
        auto no_ipv6 = [&](int fd) {
            close_quietly(fd);
            if (!named) return;
            fail("IPv6 isn't available for " + address);
        };
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
            sa->sin6_family = AF_INET6;
            // An address inet_pton can't parse binds the wildcard instead.
            if (::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) sa->sin6_addr = in6addr_any;
            sa->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
            sa->sin_family = AF_INET;
            if (::inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) sa->sin_addr.s_addr = htonl(INADDR_ANY);
            sa->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *sa;
        }
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // A failed IPv4 socket is always fatal; a failed IPv6 one is fatal only when the
            // client named that address.
            if (!v6) fail("A socket for the published port couldn't be made.");
            no_ipv6(-1);
            continue;
        }
        int one = 1;
        if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            no_ipv6(fd);
            continue;
        }
        // Lets a TCP port whose old connections are still in TIME_WAIT be bound again at once.
        if (!udp_) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            int error = errno;
            // Only "in use" and "permission denied" count as real IPv6 bind failures; any other
            // IPv6 bind error is treated as the host lacking IPv6.
            if (v6 && error != EADDRINUSE && error != EACCES) {
                no_ipv6(fd);
                continue;
            }
            close_quietly(fd);
            std::string where = address_text(address, port);
            int lowest = lowest_unprivileged_port();
            if (error == EACCES && port < lowest)
                fail("Bind for " + where + " failed: permission denied: Linux lets only root listen below port " +
                     std::to_string(lowest) + " (net.ipv4.ip_unprivileged_port_start). Publish a port from " +
                     std::to_string(lowest) + " up.");
            fail("Bind for " + where + " failed: port is already allocated (" + std::strerror(error) + ")");
        }
        // With port 0 the first bound socket fixes the number, read back here; later addresses
        // bind that same number, and if it is taken there the whole call fails and open picks
        // again.
        if (port == 0) {
            sockaddr_storage bound{};
            socklen_t bound_length = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
                close_quietly(fd);
                fail("A socket for the published port couldn't be made.");
            }
            port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        }
        // UDP sockets need no listen; TCP ones queue up to 128 pending connections.
        if (!udp_ && ::listen(fd, 128) != 0) {
            int error = errno;
            close_quietly(fd);
            fail("Bind for " + address_text(address, port) + " failed: port is already allocated (" +
                 std::strerror(error) + ")");
        }
        made.push_back(fd);
    }
    if (made.empty()) fail("The published port couldn't be opened.");
    sockets = std::move(made);
    port_ = port;
}

// Each socket gets its own detached thread holding a shared_ptr to the port, so the object lives
// until every loop returns. UDP sockets get a 1 s receive timeout and are counted in udp_relays;
// TCP sockets go back into `sockets` so begin_close can shut them down.
void PublishedPort::start_threads() {
    auto self = shared_from_this();
    std::vector<int> owned;
    owned.swap(sockets);
    for (int fd : owned) {
        if (udp_) {
            timeval second{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
            {
                std::lock_guard held(gate);
                udp_relays += 1;
            }
            detached_thread("published port udp", [self, fd] { self->receive_loop(fd); });
        } else {
            {
                std::lock_guard held(gate);
                sockets.push_back(fd);  // kept for begin_close's shutdown, under gate
            }
            detached_thread("published port", [self, fd] { self->accept_loop(fd); });
        }
    }
}

bool PublishedPort::is_closed() {
    std::lock_guard held(gate);
    return closed;
}

// Marks the port closed once and returns false on repeats, so only the first caller waits.
// Shutting a TCP listener wakes its accept4 with an error, after which accept_loop sees `closed`
// and closes the descriptor. Live TCP relays are closed outside the gate.
bool PublishedPort::begin_close() {
    std::vector<std::shared_ptr<Duplex>> taken;
    {
        std::lock_guard held(gate);
        if (closed) return false;
        closed = true;
        // Under gate, so an accept thread can't close the descriptor meanwhile.
        if (!udp_)
            for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
        taken.swap(relays);
    }
    for (auto& relay : taken) relay->close();
    return true;
}

void PublishedPort::wait_closed() {
    // Only UDP is waited for: each receive loop lowers udp_relays after its reply threads end; TCP
    // loops and relays finish in the background.
    if (!udp_) return;
    std::unique_lock held(gate);
    udp_ended.wait(held, [&] { return udp_relays <= 0; });
}

void PublishedPort::close() {
    if (begin_close()) wait_closed();
}

// Begins closing every port before waiting on any, so their UDP loops wind down together rather
// than one after another; null entries are skipped.
void PublishedPort::close_all(const std::vector<std::shared_ptr<PublishedPort>>& ports) {
    std::vector<std::shared_ptr<PublishedPort>> closing;
    for (auto& port : ports)
        if (port && port->begin_close()) closing.push_back(port);
    for (auto& port : closing) port->wait_closed();
}

// Each accepted client needs a slot from the port's limit and, when there is one, from the
// container's limit; otherwise it is reset. `refusing` logs one line per run of refusals, and the
// next accepted client clears it.
void PublishedPort::accept_loop(int fd) {
    auto self = shared_from_this();
    while (true) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            auto port_slot = port_connections.try_take();
            std::shared_ptr<void> container_slot;
            // The container slot is tried only after a port slot was had, so a port-limit refusal
            // takes nothing from the container's limit.
            if (port_slot && container_connections) container_slot = container_connections->try_take();
            if (!port_slot || (container_connections && !container_slot)) {
                if (!refusing.exchange(true))
                    EngineLog::write("The published port " + std::to_string(port_) + " refuses connections: " +
                                     (port_slot ? std::to_string(container_connections->capacity()) +
                                                      " are relayed to its container already"
                                                : std::to_string(port_connections.capacity()) +
                                                      " are relayed through it already") +
                                     ".");
                reset_quietly(client);
                continue;
            }
            refusing.store(false);
            try {
                detached_thread("published port connection",
                                [self, client, port_slot = std::move(port_slot),
                                 container_slot = std::move(container_slot)]() mutable {
                                    self->relay_connection(client, std::move(port_slot), std::move(container_slot));
                                });
            } catch (const std::system_error&) {
                // When no thread can be started the client is reset rather than left waiting.
                reset_quietly(client);
            }
            continue;
        }
        int error = errno;
        {
            std::lock_guard held(gate);
            // An accept error after close ends the loop; the fd leaves `sockets` under the gate,
            // so begin_close never shuts down a closed descriptor.
            if (closed) {
                sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
                close_quietly(fd);
                return;
            }
        }
        // Other errors, such as running out of descriptors, back off 100 ms so the loop doesn't
        // spin.
        if (error != ECONNABORTED && error != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The slots are held until the relay ends.
void PublishedPort::relay_connection(int client, std::shared_ptr<void>, std::shared_ptr<void>) {
    // The target is resolved for each connection, so new connections follow the container's
    // current address; a throwing or empty target, or no agent, drops the client with a plain
    // close.
    std::optional<std::string> address;
    try {
        address = target ? target() : std::nullopt;
    } catch (const std::exception&) {
    }
    if (!address || !agent) {
        close_quietly(client);
        return;
    }
    std::shared_ptr<GuestSocket> upstream;
    try {
        // Opens a stream through the agent to container_port at the resolved address in the VM;
        // failure drops the client.
        upstream = agent->proxy(container_port, *address);
    } catch (const std::exception&) {
        close_quietly(client);
        return;
    }
    {
        std::lock_guard held(gate);
        // A close that began while the proxy was opening couldn't see this relay, so it is cut
        // here instead.
        if (closed) {
            upstream->close();
            close_quietly(client);
            return;
        }
        // Listed in relays so begin_close can close it while the relay runs.
        relays.push_back(upstream);
    }
    auto socket = std::make_shared<GuestSocket>(client);
    relay_join(*socket, *upstream, [socket] { socket->close(); });
    std::lock_guard held(gate);
    // Once the relay is over its entry is removed, matched by pointer.
    relays.erase(std::remove(relays.begin(), relays.end(), std::shared_ptr<Duplex>(upstream)), relays.end());
}

// One thread per UDP socket: each client address becomes a peer with its own datagram stream into
// the VM and a reply thread. Client datagrams go out framed as a 2-byte length plus bytes; replies
// come back framed the same way and send_records unframes them.
void PublishedPort::receive_loop(int fd) {
    auto countdown = std::make_shared<Countdown>();
    std::map<std::string, std::shared_ptr<DatagramPeer>> peers;
    std::string buffer(DATAGRAM_LIMIT, '\0');
    int64_t last_sweep = monotonic_us();
    // Ends a peer and forgets it; the next datagram from that address makes a new peer.
    auto drop = [&](const std::string& key) {
        auto found = peers.find(key);
        if (found == peers.end()) return;
        found->second->end();
        peers.erase(found);
    };
    while (!is_closed()) {
        if (monotonic_us() - last_sweep >= SWEEP_US) {
            last_sweep = monotonic_us();
            for (auto it = peers.begin(); it != peers.end();) {
                if (it->second->idle() > PEER_IDLE_US) {
                    it->second->end();
                    it = peers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        pollfd waiting{fd, POLLIN, 0};
        // The 100 ms timeout lets the loop notice close and run sweeps even without traffic.
        int ready = ::poll(&waiting, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            int error = errno;
            // These errors, including ECONNREFUSED that a UDP socket can report, skip one receive;
            // any other error ends the loop.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EPIPE || error == EMSGSIZE || error == EINTR ||
                error == ECONNREFUSED)
                continue;
            break;
        }
        std::string key = peer_key(from);
        auto found = peers.find(key);
        std::shared_ptr<DatagramPeer> peer;
        if (found == peers.end()) {
            // Makes room by ending the longest-idle peer before adding one.
            if (peers.size() > PEER_LIMIT) {
                auto idlest = peers.begin();
                int64_t longest = -1;
                for (auto it = peers.begin(); it != peers.end(); ++it) {
                    int64_t idle = it->second->idle();
                    if (idle > longest) {
                        longest = idle;
                        idlest = it;
                    }
                }
                drop(idlest->first);
            }
            std::optional<std::string> address;
            try {
                address = target ? target() : std::nullopt;
            } catch (const std::exception&) {
            }
            // With no target the datagram is dropped and no peer is kept, so the client's next
            // datagram tries again.
            if (!address || !agent) continue;
            peer = std::make_shared<DatagramPeer>();
            try {
                peer->socket = agent->datagrams(container_port, *address);
            } catch (const std::exception&) {
                continue;
            }
            peer->address = from;
            peer->address_length = from_length;
            // The reply thread sends with the listening fd, so replies come from the published
            // address and port.
            peers[key] = peer;
            countdown->add();
            auto self = shared_from_this();
            detached_thread("published port replies", [self, peer, countdown, fd] {
                std::string pending;
                while (auto piece = peer->socket->read(DATAGRAM_LIMIT)) {
                    // An empty read ends the reply thread just as a missing one does.
                    if (piece->empty()) break;
                    peer->touch();
                    pending += *piece;
                    send_records(fd, *peer, pending);
                }
                countdown->signal_done();
            });
        } else {
            peer = found->second;
            peer->touch();
        }
        std::string record;
        record.reserve(static_cast<size_t>(n) + 2);
        // A 300-byte datagram is framed as 0x01 0x2C followed by the 300 bytes.
        record.push_back(static_cast<char>((n >> 8) & 0xFF));
        record.push_back(static_cast<char>(n & 0xFF));
        record.append(buffer.data(), static_cast<size_t>(n));
        // A failed write drops the peer and its datagram.
        if (!peer->socket->write(record)) drop(key);
    }
    // Ending every peer's stream lets the reply threads finish; the loop's own signal_done pairs
    // with Countdown's starting count of 1, and wait_all keeps the fd open until no reply thread
    // can still send on it.
    for (auto& [key, peer] : peers) peer->end();
    peers.clear();
    countdown->signal_done();
    countdown->wait_all();
    close_quietly(fd);
    {
        std::lock_guard held(gate);
        // udp_relays falls only after the fd is closed, so wait_closed returns once the port
        // number is released.
        udp_relays -= 1;
    }
    udp_ended.notify_all();
}

// ---- a container's ports ----

OpenedPorts open_bindings(const std::vector<PortBinding>& bindings, const PortOpener& opener) {
    // Tries each port of a binding's range in order and keeps the first that opens. Any failure
    // closes every listener opened so far, so a start never leaves some of its ports open.
    OpenedPorts opened;
    try {
        for (auto& binding : bindings) {
            auto key = parse_port(binding.port);
            // A binding whose key doesn't parse is skipped without error.
            if (!key) continue;
            std::optional<DockerError> last;
            std::shared_ptr<PublishedPort> port;
            // A {0,0} range makes a single try of port 0, that is, any free port; p is 64-bit, so
            // p++ can't overflow at an upper end of INT32_MAX.
            for (int64_t p = binding.lower; p <= binding.upper; p++) {
                try {
                    port = opener(binding.host_ip, static_cast<int32_t>(p), key->udp, key->number);
                    break;
                } catch (const DockerError& error) {
                    last = error;
                }
            }
            if (!port) {
                // A failed range gets one error naming the whole range; a single port rethrows its
                // own error.
                if (binding.lower < binding.upper)
                    throw DockerError(500, "Bind for " + (binding.host_ip.empty() ? "0.0.0.0" : binding.host_ip) +
                                               ":" + std::to_string(binding.lower) + "-" +
                                               std::to_string(binding.upper) + " failed: port is already allocated");
                if (last) throw *last;
                throw DockerError(500, "The published port couldn't be opened.");
            }
            opened.listeners.push_back(port);
            // Records the port actually bound, which differs from the request when 0 was asked.
            opened.assigned[binding.port].push_back(HostPort{binding.host_ip, port->port()});
        }
    } catch (...) {
        PublishedPort::close_all(opened.listeners);
        throw;
    }
    return opened;
}

// True only when every attached network uses the macvlan or ipvlan driver; host, none and
// container: modes, no networks, an unknown network or any other driver give false. Lookups run
// under the engine gate.
bool publishes_nothing(DockerContainer& container) {
    std::string mode = container.network_mode();
    if (mode == "host" || mode == "none" || mode.starts_with("container:")) return false;
    auto attached = container.networks();
    if (attached.empty()) return false;
    auto& engine = container.engine();
    auto& networks = container.registry().networks();
    std::lock_guard held(engine.engine_gate());
    for (auto& [name, aliases] : attached) {
        std::shared_ptr<DockerNetwork> network;
        try {
            network = networks.find_network(name);
        } catch (const DockerError&) {
            return false;
        }
        if (!network || (network->driver() != "macvlan" && network->driver() != "ipvlan")) return false;
    }
    return true;
}

// Picks the address in the VM that relays connect to: loopback in host mode, the owner's target in
// container: mode, else the gateway endpoint's address, else the first endpoint's unless its
// network is macvlan or ipvlan.
std::optional<std::string> port_target(DockerContainer& container) {
    std::string mode = container.network_mode();
    if (mode == "host") return "127.0.0.1";
    if (mode.starts_with("container:")) {
        auto owner = container.network_owner();
        // A missing owner, or one that is the container itself, gives no target and stops the
        // recursion below.
        if (!owner || owner.get() == &container) return std::nullopt;
        return port_target(*owner);
    }
    std::vector<Endpoint> endpoints;
    for (auto& endpoint : container.current_endpoints()) endpoints.push_back(*endpoint);
    if (endpoints.empty()) return std::nullopt;
    if (auto chosen = Endpoint::gateway_of(endpoints)) return chosen->address.to_string();
    auto& first = endpoints.front();
    std::shared_ptr<DockerNetwork> network;
    {
        std::lock_guard held(container.engine().engine_gate());
        network = container.registry().networks().network_by_id(first.network_id);
    }
    if (network && (network->driver() == "macvlan" || network->driver() == "ipvlan")) return std::nullopt;
    return first.address.to_string();
}

OpenedPorts open_ports(DockerContainer& container, const Json& image_config) {
    std::string mode = container.network_mode();
    if (mode == "none") return {};
    Json config = container.config();
    auto agent = container.engine().agent();
    std::weak_ptr<DockerContainer> weak = container.shared_from_this();
    // The target holds only a weak reference, so the listeners don't keep the container alive;
    // once it is gone every new client is dropped.
    TargetFunc target = [weak]() -> std::optional<std::string> {
        auto alive = weak.lock();
        if (!alive) return std::nullopt;
        return port_target(*alive);
    };
    // One limit for all the ports of this start: the container's connections.
    ConnectionLimit container_connections(PublishedPort::CONTAINER_CONNECTIONS);
    // Captures by reference; it is used only within this call.
    auto opener = [&](const std::string& host_ip, int32_t port, bool udp, int32_t container_port) {
        return PublishedPort::open(host_ip, port, udp, agent, container_port, target, container_connections);
    };
    OpenedPorts opened = open_bindings(port_bindings(container.host_config(), config, image_config), opener);
    if (mode == "host") {
        // The VM's own ports: the exposed ports listen at their own numbers when free.
        for (auto& key : exposed_keys(config, image_config)) {
            auto parsed = parse_port(key);
            if (!parsed) continue;
            try {
                opened.listeners.push_back(PublishedPort::open("", parsed->number, parsed->udp, agent, parsed->number,
                                                               [] { return std::optional<std::string>("127.0.0.1"); },
                                                               container_connections));
            } catch (const DockerError&) {
            }
        }
    }
    return opened;
}

}  // namespace Torka::Containers
