// Relays.cpp
// Raw relays: PROXY joins the connection to a TCP port or a Unix socket in
// the VM, UDP to a UDP port with each datagram carried as a record of a
// 2-byte big-endian length and its bytes, in both directions. The bytes on
// these connections belong to the caller, so a relay that can't reach its
// target only closes the connection; the reason goes to the console log.
//
// Each relay holds the agent thread that serves its connection, so the relays
// open at once towards one target (one address, which is one container, or
// one Unix socket) are bounded; one more is closed unanswered.
#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>

namespace Torka::Containers {
namespace {

constexpr size_t CHUNK = 65536;
constexpr int CONNECT_TIMEOUT_MS = 10000;
// Relays (PROXY and UDP together) open at once towards one target.
constexpr int RELAYS_PER_TARGET = 512;

std::mutex targets_gate;                // over open_by_target
std::map<std::string, int> open_by_target;  // relays open now, by target address or path

// One relay counted against its target while it lives.
class TargetSlot {
public:
    explicit TargetSlot(std::string target) : target_(std::move(target)) {
        std::lock_guard<std::mutex> lock(targets_gate);
        int& open = open_by_target[target_];
        taken_ = open < RELAYS_PER_TARGET;
        if (taken_) {
            open++;
            return;
        }
        // A client that loops would fill the console: one line per ten seconds at most.
        static std::chrono::steady_clock::time_point last_logged;
        auto now = std::chrono::steady_clock::now();
        if (last_logged.time_since_epoch().count() == 0 || now - last_logged >= std::chrono::seconds(10)) {
            last_logged = now;
            log_line("relays to %s: %d open already; refusing more", printable(target_).c_str(), RELAYS_PER_TARGET);
        }
    }
    ~TargetSlot() {
        if (!taken_) return;
        std::lock_guard<std::mutex> lock(targets_gate);
        auto found = open_by_target.find(target_);
        if (--found->second == 0) open_by_target.erase(found);
    }
    TargetSlot(const TargetSlot&) = delete;
    TargetSlot& operator=(const TargetSlot&) = delete;
    bool taken() const { return taken_; }

private:
    std::string target_;
    bool taken_ = false;
};

// What a relay is counted against: the Unix socket's path, else the address (every port
// of one container together).
std::string target_key(const AgentRequest& request) {
    if (!request.path.empty()) return request.path;
    return request.address.empty() ? "127.0.0.1" : request.address;
}

// The socket address of "[ADDRESS ]PORT"; the address defaults to 127.0.0.1.
bool ip_address(const AgentRequest& request, struct sockaddr_storage& storage, socklen_t& length) {
    memset(&storage, 0, sizeof storage);
    std::string address = request.address.empty() ? "127.0.0.1" : request.address;
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(request.port));
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(request.port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

std::string target_text(const AgentRequest& request) {
    if (!request.path.empty()) return request.path;
    std::string address = request.address.empty() ? "127.0.0.1" : request.address;
    return address + " port " + std::to_string(request.port);
}

}  // namespace

UniqueFd connect_with_timeout(int family, int type, const struct sockaddr* address, socklen_t length) {
    UniqueFd fd(socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    if (connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return UniqueFd();
        struct pollfd p = {fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, CONNECT_TIMEOUT_MS);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return UniqueFd();
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return UniqueFd();
        if (error != 0) {
            errno = error;
            return UniqueFd();
        }
    }
    set_nonblocking(fd.get(), false);
    return fd;
}

void relay_both_ways(int a, int b, std::string to_b) {
    // Each direction has a buffer; a direction reads only while its buffer
    // is empty, so neither side can make the relay hold more than one chunk.
    struct Direction {
        int from, to;
        std::string buffer;
        bool ended = false;  // `from` reached its end
        bool closed = false; // the end was passed on as a half close
    };
    Direction directions[2] = {{a, b, std::move(to_b)}, {b, a, {}}};
    set_nonblocking(a, true);
    set_nonblocking(b, true);
    std::string chunk(CHUNK, '\0');
    while (!(directions[0].closed && directions[1].closed)) {
        struct pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
        for (auto& d : directions) {
            struct pollfd& from = d.from == a ? fds[0] : fds[1];
            struct pollfd& to = d.to == a ? fds[0] : fds[1];
            if (!d.ended && d.buffer.empty()) from.events |= POLLIN;
            if (!d.buffer.empty()) to.events |= POLLOUT;
        }
        // A descriptor with nothing to wait for leaves the set, so its
        // hang-up can't wake the loop over and over.
        for (auto& p : fds)
            if (p.events == 0) p.fd = -1;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool failed = false;
        for (auto& d : directions) {
            if (!d.ended && d.buffer.empty()) {
                ssize_t n = recv(d.from, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n > 0) d.buffer.assign(chunk.data(), n);
                else if (n == 0) d.ended = true;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed = true;
            }
            if (!d.buffer.empty()) {
                ssize_t n = send(d.to, d.buffer.data(), d.buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) d.buffer.erase(0, n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed = true;
            }
            if (d.ended && d.buffer.empty() && !d.closed) {
                shutdown(d.to, SHUT_WR);
                d.closed = true;
            }
        }
        if (failed) break;  // a reset or a write to a closed peer ends both ways
    }
}

void relay_stream(int fd, const AgentRequest& request, std::string pending) {
    TargetSlot slot(target_key(request));
    if (!slot.taken()) return;
    UniqueFd upstream;
    if (!request.path.empty()) {
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, request.path.c_str(), request.path.size() + 1);  // checked by the parser
        upstream = connect_with_timeout(AF_UNIX, SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    } else {
        struct sockaddr_storage address;
        socklen_t length = 0;
        if (ip_address(request, address, length))
            upstream = connect_with_timeout(address.ss_family, SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&address), length);
        else
            errno = EINVAL;
        if (upstream) {
            int one = 1;
            setsockopt(upstream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    if (!upstream) {
        log_line("PROXY %s: %s", printable(target_text(request)).c_str(), error_text(errno).c_str());
        return;
    }
    relay_both_ways(fd, upstream.get(), std::move(pending));
}

void relay_datagrams(int fd, const AgentRequest& request, std::string pending) {
    TargetSlot slot(target_key(request));
    if (!slot.taken()) return;
    struct sockaddr_storage address;
    socklen_t length = 0;
    if (!ip_address(request, address, length)) return;
    UniqueFd target(socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!target || connect(target.get(), reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        log_line("UDP %s: %s", printable(target_text(request)).c_str(), error_text(errno).c_str());
        return;
    }
    DatagramDecoder decoder;
    decoder.feed(pending);
    std::string chunk(CHUNK + 1, '\0');
    auto send_datagrams = [&] {
        // A datagram the target can't take now (or refuses) is lost, as
        // datagrams may be.
        while (auto datagram = decoder.next()) send(target.get(), datagram->data(), datagram->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    send_datagrams();
    while (true) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {target.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            long n = read_some(fd, chunk.data(), CHUNK);
            if (n <= 0) return;  // the caller ended the relay
            decoder.feed(std::string_view(chunk.data(), n));
            send_datagrams();
        }
        if (fds[1].revents) {
            while (true) {
                ssize_t n = recv(target.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_TRUNC);
                if (n < 0) {
                    if (errno == EINTR || errno == ECONNREFUSED) continue;  // refusals come as errors: skip them
                    break;
                }
                size_t size = static_cast<size_t>(n) > DATAGRAM_MAX ? DATAGRAM_MAX : static_cast<size_t>(n);
                if (!write_all(fd, datagram_record(std::string_view(chunk.data(), size)))) return;
            }
        }
    }
}

}  // namespace Torka::Containers
