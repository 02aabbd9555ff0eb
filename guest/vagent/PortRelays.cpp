// PortRelays.cpp
#include "PortRelays.h"

#include "AgentRequests.h"
#include "AgentServer.h"
#include "Fd.h"
#include "Log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Torka::Containers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int TCP_BACKLOG = 128;
constexpr size_t DATAGRAM_BUFFER = 65536;
// Datagrams taken from one socket in a row before the others get their turn.
constexpr int BURST = 64;
// A UDP peer without a datagram either way for this long loses its relay
// socket; the table is swept this often, and holds at most this many peers
// (a new one pushes out the one idle longest).
constexpr auto PEER_IDLE = std::chrono::seconds(90);
constexpr auto PEER_SWEEP = std::chrono::seconds(5);
constexpr size_t PEERS_MAX = 256;
// TCP connections relayed at once through one port, and through all the ports of one
// run; a connection beyond either is reset at once. Each costs a thread of the agent,
// which is also the VM's init and serves every RUN and EXEC: a container looping
// connect() must not take them all.
constexpr int PORT_CONNECTIONS_MAX = 256;
constexpr int RUN_CONNECTIONS_MAX = 512;

bool never_relayed(int port) {
    return port == 53 || port == 1236;
}

sockaddr_in ipv4_address(uint32_t host_order, int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(host_order);
    return address;
}

// The TCP connections one run relays at once, over all its ports.
struct RunConnections {
    std::atomic<int> open{0};
};

// Closes a connection with a reset, so that a refused client learns it at once.
void reset_connection(int fd) {
    linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// One published port's listener and what relays through it.
class PortRelay {
public:
    PortRelay(PlanPort port, UniqueFd listener, UniqueFd wake, std::shared_ptr<RunConnections> run_connections)
        : port_(std::move(port)), listener_(std::move(listener)), wake_(std::move(wake)),
          run_connections_(std::move(run_connections)) {
        target_ = ipv4_address(*parse_ipv4(port_.address), port_.container);
    }

    // A relay over `listener` whose thread runs; none with errno set when no
    // thread could be started. The thread ends only in stop(), which the
    // owner calls before it lets the relay go.
    static std::shared_ptr<PortRelay> start(PlanPort port, UniqueFd listener, UniqueFd wake,
                                            std::shared_ptr<RunConnections> run_connections) {
        auto relay = std::make_shared<PortRelay>(std::move(port), std::move(listener), std::move(wake),
                                                 std::move(run_connections));
        relay->self_ = relay;
        PortRelay* raw = relay.get();
        try {
            if (raw->port_.proto == "tcp")
                raw->thread_ = std::thread([raw] { raw->accept_loop(); });
            else
                raw->thread_ = std::thread([raw] { raw->datagram_loop(); });
        } catch (const std::system_error& error) {
            errno = error.code().value();
            return nullptr;
        }
        return relay;
    }

    // Ends the listener's thread and shuts every open TCP relay down; the
    // listening socket is closed when it returns.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(gate_);
            stopping_ = true;
            for (int fd : connections_) shutdown(fd, SHUT_RDWR);
        }
        uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) log_line("port relay: waking a listener: %s", error_text(errno).c_str());
        if (thread_.joinable()) thread_.join();
        listener_.reset();
    }

private:
    // Adds `fd` to the relays that stop() shuts down; false once stopping.
    bool track(int fd) {
        std::lock_guard<std::mutex> lock(gate_);
        if (stopping_) return false;
        connections_.insert(fd);
        return true;
    }

    void untrack(int fd) {
        std::lock_guard<std::mutex> lock(gate_);
        connections_.erase(fd);
    }

    // Counts a new connection against the port's limit and the run's; false (nothing
    // counted) when either is full.
    bool admit() {
        if (open_.fetch_add(1) >= PORT_CONNECTIONS_MAX) {
            open_--;
            return false;
        }
        if (run_connections_->open.fetch_add(1) >= RUN_CONNECTIONS_MAX) {
            run_connections_->open--;
            open_--;
            return false;
        }
        return true;
    }

    void release() {
        run_connections_->open--;
        open_--;
    }

    std::string describe() const {
        return port_.proto + " " + std::to_string(port_.host) + " -> " + port_.address + ":" +
               std::to_string(port_.container);
    }

    // Waits for the listener or the wake-up; false when woken to stop.
    bool wait_for_listener(int timeout_ms, bool& readable) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int ready = poll(fds, 2, timeout_ms);
        readable = ready > 0 && fds[0].revents != 0;
        return !(ready > 0 && fds[1].revents != 0);
    }

    void accept_loop() {
        while (true) {
            bool readable = false;
            if (!wait_for_listener(-1, readable)) return;
            if (!readable) continue;
            int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: wait for connections to end.
                log_line("port relay %s: accept: %s", describe().c_str(), error_text(errno).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (!admit()) {
                if (!refusing_)
                    log_line("port relay %s: refusing connections: %d relayed through the port or %d for its run already",
                             describe().c_str(), PORT_CONNECTIONS_MAX, RUN_CONNECTIONS_MAX);
                refusing_ = true;
                reset_connection(fd);
                continue;
            }
            refusing_ = false;
            std::shared_ptr<PortRelay> self = self_.lock();
            if (!start_thread([self, fd] {
                    self->relay_connection(UniqueFd(fd));
                    self->release();
                })) {
                log_line("port relay %s: no thread for a connection: %s", describe().c_str(), error_text(errno).c_str());
                release();
                close(fd);
            }
        }
    }

    // One TCP connection, relayed both ways until both directions ended or
    // the relay stops.
    void relay_connection(UniqueFd client) {
        if (!track(client.get())) return;
        UniqueFd upstream = connect_with_timeout(AF_INET, SOCK_STREAM, reinterpret_cast<const sockaddr*>(&target_),
                                                 sizeof target_);
        if (!upstream) {
            log_line("port relay %s: %s", describe().c_str(), error_text(errno).c_str());
        } else if (track(upstream.get())) {
            int one = 1;
            setsockopt(upstream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            relay_both_ways(client.get(), upstream.get(), "");
            untrack(upstream.get());
        }
        untrack(client.get());
    }

    // One UDP peer: its relay socket towards the target, and the address it
    // wrote to, from which its replies go out.
    struct Peer {
        sockaddr_in address = {};
        in_addr local = {};
        UniqueFd upstream;
        Clock::time_point last;
    };

    static uint64_t peer_key(const sockaddr_in& address) {
        return (static_cast<uint64_t>(ntohl(address.sin_addr.s_addr)) << 16) | ntohs(address.sin_port);
    }

    // Sends a reply to a peer from the address it wrote to.
    void reply(const Peer& peer, const char* data, size_t size) {
        iovec part = {const_cast<char*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message = {};
        message.msg_name = const_cast<sockaddr_in*>(&peer.address);
        message.msg_namelen = sizeof peer.address;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        info.ipi_spec_dst = peer.local;
        memcpy(CMSG_DATA(header), &info, sizeof info);
        sendmsg(listener_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);  // a reply that can't go now is lost
    }

    // The peer for a datagram from `from` to `local`, made when new; none
    // when no relay socket could be made.
    Peer* peer_for(std::map<uint64_t, Peer>& peers, const sockaddr_in& from, in_addr local) {
        uint64_t key = peer_key(from);
        auto found = peers.find(key);
        if (found != peers.end()) return &found->second;
        if (peers.size() >= PEERS_MAX) {
            auto oldest = peers.begin();
            for (auto it = peers.begin(); it != peers.end(); ++it)
                if (it->second.last < oldest->second.last) oldest = it;
            peers.erase(oldest);
        }
        UniqueFd upstream(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!upstream || connect(upstream.get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
            log_line("port relay %s: %s", describe().c_str(), error_text(errno).c_str());
            return nullptr;
        }
        Peer& peer = peers[key];
        peer.address = from;
        peer.local = local;
        peer.upstream = std::move(upstream);
        return &peer;
    }

    // Datagrams from peers go to the target through each peer's own socket.
    void take_datagrams(std::map<uint64_t, Peer>& peers, std::string& buffer) {
        for (int i = 0; i < BURST; i++) {
            sockaddr_in from = {};
            iovec part = {buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr message = {};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = recvmsg(listener_.get(), &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (message.msg_namelen != sizeof from || from.sin_family != AF_INET) continue;
            in_addr local = {};
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    memcpy(&info, CMSG_DATA(header), sizeof info);
                    local = info.ipi_spec_dst;
                }
            }
            Peer* peer = peer_for(peers, from, local);
            if (!peer) continue;
            peer->last = Clock::now();
            send(peer->upstream.get(), buffer.data(), static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }

    // The target's answers on a peer's socket go back to the peer.
    void take_replies(Peer& peer, std::string& buffer) {
        for (int i = 0; i < BURST; i++) {
            ssize_t n = recv(peer.upstream.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == ECONNREFUSED) continue;  // a refusal comes as an error: skip it
                return;
            }
            peer.last = Clock::now();
            reply(peer, buffer.data(), static_cast<size_t>(n));
        }
    }

    void datagram_loop() {
        std::map<uint64_t, Peer> peers;
        std::string buffer(DATAGRAM_BUFFER, '\0');
        auto swept = Clock::now();
        std::vector<pollfd> fds;
        std::vector<uint64_t> keys;
        while (true) {
            fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
            keys.clear();
            for (const auto& [key, peer] : peers) {
                fds.push_back({peer.upstream.get(), POLLIN, 0});
                keys.push_back(key);
            }
            // Without peers there is nothing to sweep: sleep until a datagram comes.
            int ready = poll(fds.data(), fds.size(), peers.empty() ? -1 : 1000);
            if (ready < 0 && errno != EINTR) {
                log_line("port relay %s: poll: %s", describe().c_str(), error_text(errno).c_str());
                return;
            }
            if (ready > 0) {
                if (fds[0].revents) return;
                for (size_t i = 0; i < keys.size(); i++) {
                    if (!fds[i + 2].revents) continue;
                    auto found = peers.find(keys[i]);
                    if (found != peers.end()) take_replies(found->second, buffer);
                }
                if (fds[1].revents) take_datagrams(peers, buffer);
            }
            auto now = Clock::now();
            if (now - swept >= PEER_SWEEP) {
                swept = now;
                for (auto it = peers.begin(); it != peers.end();)
                    it = now - it->second.last > PEER_IDLE ? peers.erase(it) : std::next(it);
            }
        }
    }

    PlanPort port_;
    sockaddr_in target_ = {};
    UniqueFd listener_;
    UniqueFd wake_;  // an eventfd: written once by stop()
    std::weak_ptr<PortRelay> self_;  // held by each TCP relay's thread while it runs
    std::thread thread_;
    std::mutex gate_;  // over stopping_ and connections_
    bool stopping_ = false;
    std::set<int> connections_;  // both sockets of every open TCP relay
    std::atomic<int> open_{0};   // TCP connections relayed now
    std::shared_ptr<RunConnections> run_connections_;  // shared by the run's ports
    bool refusing_ = false;      // the last connection was refused (accept thread only)
};

// The listening (TCP) or receiving (UDP) socket at 0.0.0.0:<host port>;
// invalid with errno set when it can't be had.
UniqueFd listen_at(const PlanPort& port) {
    bool tcp = port.proto == "tcp";
    UniqueFd fd(socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int one = 1;
    // TCP: a port whose earlier relays wait in TIME_WAIT can be listened on
    // again. UDP: replies go out from the address each peer wrote to.
    if (tcp ? setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one)
            : setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one))
        return UniqueFd();
    sockaddr_in any = ipv4_address(INADDR_ANY, port.host);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return UniqueFd();
    if (tcp && listen(fd.get(), TCP_BACKLOG) != 0) return UniqueFd();
    return fd;
}

struct Relayed {
    std::string run;
    std::shared_ptr<PortRelay> relay;
};

// Held through a whole open or close, so that a port closed at the end of
// one run is free before the next run binds it.
std::mutex relays_gate;                                 // over `relays` and `run_connections`
std::map<std::pair<std::string, int>, Relayed> relays;  // by protocol and host port
std::map<std::string, std::shared_ptr<RunConnections>> run_connections;  // by run, while it relays

}  // namespace

void open_port_relays(const std::string& run, const std::vector<PlanPort>& ports) {
    std::lock_guard<std::mutex> lock(relays_gate);
    for (const auto& port : ports) {
        if ((port.proto != "tcp" && port.proto != "udp") || never_relayed(port.host) || !parse_ipv4(port.address))
            continue;
        auto key = std::make_pair(port.proto, port.host);
        auto found = relays.find(key);
        if (found != relays.end()) {
            if (found->second.run != run)
                log_line("port relay %s %d stays with the run %s; the run %s doesn't get it", port.proto.c_str(),
                         port.host, found->second.run.c_str(), run.c_str());
            continue;
        }
        UniqueFd listener = listen_at(port);
        UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!listener || !wake) {
            log_line("port relay %s %d of the run %s: %s", port.proto.c_str(), port.host, run.c_str(),
                     error_text(errno).c_str());
            continue;
        }
        auto& counted = run_connections[run];
        if (!counted) counted = std::make_shared<RunConnections>();
        auto relay = PortRelay::start(port, std::move(listener), std::move(wake), counted);
        if (!relay) {
            log_line("port relay %s %d of the run %s: no thread: %s", port.proto.c_str(), port.host, run.c_str(),
                     error_text(errno).c_str());
            continue;
        }
        relays[key] = Relayed{run, std::move(relay)};
    }
}

void close_port_relays(const std::string& run) {
    std::lock_guard<std::mutex> lock(relays_gate);
    run_connections.erase(run);
    for (auto it = relays.begin(); it != relays.end();) {
        if (it->second.run == run) {
            it->second.relay->stop();
            it = relays.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Torka::Containers
