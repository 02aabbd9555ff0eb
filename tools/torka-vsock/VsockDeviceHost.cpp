// VsockDeviceHost.cpp: the host side of VsockDevice — the listening socket,
// the CONNECT handshake, connections to <uds_path>_P, writes to host sockets
// and the timers.
#include "UnixSocket.h"
#include "VsockDevice.h"
#include "Log.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

namespace Torka::Containers {

namespace {

// A peek that fills all 64 bytes without finding a newline counts as no CONNECT line at all, so a
// line of 64 bytes or more, newline included, is refused.
constexpr size_t kMaxLine = 64;          // "CONNECT 4294967294\n" is 19 bytes
// The deadline for retrying a busy listener starts at the first EAGAIN from connect and is checked
// on every later tick.
constexpr int kDialTimeoutMs = 2000;     // a guest's connect gives up after about 2 s
// Deadlines are only checked on each tick, so a timeout can fire up to about 20 ms late, and
// DIALING connections retry their connect every 20 ms.
constexpr int kTickMs = 20;

// Uses the monotonic clock so that changes to the wall clock never move deadlines; for example, 5
// s and 250000000 ns give 5250.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends all pieces in one sendmsg call. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of SIGPIPE, and MSG_DONTWAIT keeps the call from blocking the loop.
ssize_t send_pieces(int fd, const iovec* pieces, size_t count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// Example: "CONNECT 1024\r" loses its "\r", the verb matches, and "1024" gives 1024. "connect 5"
// and "CONNECT  5" fail, the second because its digits start with a space.
std::optional<uint32_t> parse_connect_line(std::string_view line) {
    constexpr std::string_view verb = "CONNECT ";
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.substr(0, verb.size()) != verb)
        return std::nullopt;
    std::string_view digits = line.substr(verb.size());
    // With at most 10 digits the value is at most 9999999999, which fits in uint64_t, so the loop
    // cannot overflow before the range check below.
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    uint64_t port = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        port = port * 10 + static_cast<uint64_t>(ch - '0');
    }
    // 0xffffffff is "any port", never a destination.
    if (port >= 0xffffffffull)
        return std::nullopt;
    return static_cast<uint32_t>(port);
}

// The timerfd is created up front but stays disarmed until arm_timer is called. If creation fails,
// the constructor throws before anything is registered with the loop.
VsockDevice::VsockDevice(EventLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    loop_.add(timer_fd_, EPOLLIN, [this](uint32_t) { on_timer(); });
}

// The ids are copied first because close_connection erases from connections_, which would break a
// loop over the map itself. The socket file is unlinked only through unlink_if_ours with the inode
// recorded when it was bound.
VsockDevice::~VsockDevice() {
    std::vector<uint64_t> ids;
    for (auto& [id, c] : connections_)
        ids.push_back(id);
    for (uint64_t id : ids)
        close_connection(id);
    if (listen_fd_ >= 0) {
        loop_.remove(listen_fd_);
        close(listen_fd_);
    }
    unlink_if_ours(bound_path_, bound_inode_);
    loop_.remove(timer_fd_);
    close(timer_fd_);
}

// Records the path and inode so that the destructor can tell its own socket file apart. A listener
// given to adopt_host_listener leaves bound_path_ empty.
void VsockDevice::listen_host() {
    ino_t inode = 0;
    int fd = listen_unix(options_.uds_path, inode);
    bound_path_ = options_.uds_path;
    bound_inode_ = inode;
    adopt_host_listener(fd);
}

void VsockDevice::adopt_host_listener(int fd) {
    listen_fd_ = fd;
    loop_.add(listen_fd_, EPOLLIN, [this](uint32_t) { on_host_listener(); });
}

// Ids count up from 1 and are never reused, so a callback that still holds the id of a closed
// connection finds nothing instead of a different connection. The unique_ptr keeps each Connection
// at a fixed address across rehashing, which the raw pointers in by_ports_ depend on.
VsockDevice::Connection& VsockDevice::add_connection(int fd) {
    uint64_t id = next_id_++;
    auto c = std::make_unique<Connection>(id, fd, options_.buf_alloc);
    Connection& ref = *c;
    connections_.emplace(id, std::move(c));
    return ref;
}

// The fd is registered edge-triggered, so events only report changes; the `readable` flag keeps
// the fact that data may still be waiting.
void VsockDevice::watch(Connection& c) {
    uint64_t id = c.id;
    loop_.add(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, [this, id](uint32_t events) {
        on_connection_event(id, events);
    });
}

// Clearing `pending` here drops any packets still owed to the guest for this pair, and frees the
// key for allocate_host_port.
void VsockDevice::unkey(Connection& c) {
    if (!c.keyed)
        return;
    by_ports_.erase(key_of(c.guest_port, c.host_port));
    c.keyed = false;
    c.pending = 0;
}

// An unknown id does nothing. After this call the Connection is destroyed, so callers holding a
// reference must look the id up again with find before using it.
void VsockDevice::close_connection(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    Connection& c = *it->second;
    unkey(c);
    if (c.fd >= 0) {
        loop_.remove(c.fd);
        close(c.fd);
    }
    connections_.erase(it);
}

// Example: the guest goes away while 100 bytes are buffered and the host still takes writes; the
// connection stays LINGERING until flush_to_host empties the buffer or the host hangs up.
void VsockDevice::finish_or_linger(Connection& c) {
    // Bytes the guest sent before it went away are still owed to the host.
    if (!c.to_host.empty() && !c.host_gone && c.state == State::ESTABLISHED) {
        c.state = State::LINGERING;
        return;
    }
    close_connection(c.id);
}

void VsockDevice::on_host_listener() {
    // Accepts until EAGAIN, because one readiness event can stand for several waiting clients;
    // ECONNABORTED only skips a client that already left.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log_line("accept: %s", std::strerror(errno));
            return;
        }
        Connection& c = add_connection(fd);
        c.state = State::HANDSHAKE;
        c.deadline_ms = now_ms() + options_.handshake_timeout_ms;
        watch(c);
        arm_timer();
        // The line may already have arrived, so it is read now rather than waiting for the next
        // event.
        read_handshake(c);
    }
}

void VsockDevice::read_handshake(Connection& c) {
    // Peek, so that stream bytes a client sends right behind its line stay
    // in the socket for the guest.
    char line[kMaxLine];
    ssize_t n = recv(c.fd, line, sizeof line, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // A return of 0 means the client closed before sending a full line; any other error also drops
    // it.
    if (n <= 0) {
        close_connection(c.id);
        return;
    }
    const char* end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(n)));
    // A peek consumes nothing, so when more of the line arrives, the next EPOLLIN calls this again
    // and the peek starts over from the beginning.
    if (!end) {
        if (static_cast<size_t>(n) == sizeof line) {
            log_debug(options_.verbose, "a host client sent no CONNECT line");
            close_connection(c.id);
        }
        return;   // the rest of the line is still coming
    }
    size_t length = static_cast<size_t>(end - line);
    char discard[kMaxLine];
    // Consumes only the line and its newline. Example: for "CONNECT 52\nabc", n is 14 and length
    // is 10, so 11 bytes are read and "abc" stays in the socket.
    if (recv(c.fd, discard, length + 1, MSG_DONTWAIT) != static_cast<ssize_t>(length + 1)) {
        close_connection(c.id);
        return;
    }
    std::optional<uint32_t> port = parse_connect_line(std::string_view(line, length));
    if (!port) {
        log_debug(options_.verbose, "a host client sent a bad line");
        close_connection(c.id);
        return;
    }
    std::optional<uint32_t> host_port = allocate_host_port(*port);
    if (!host_port) {
        close_connection(c.id);
        return;
    }
    c.guest_port = *port;
    c.host_port = *host_port;
    c.keyed = true;
    // Keying the connection lets packets from the guest for this port pair find it.
    by_ports_[key_of(c.guest_port, c.host_port)] = &c;
    c.state = State::REQUESTING;
    c.deadline_ms = now_ms() + options_.connect_timeout_ms;
    // In the example above, 14 > 11, so the connection starts readable. Otherwise it waits for the
    // next EPOLLIN.
    c.readable = static_cast<size_t>(n) > length + 1;
    c.pending |= kSendRequest;
    log_debug(options_.verbose, "host client asks for guest port %u as host port %u", c.guest_port, c.host_port);
    schedule(c);
}

// Hands out ports round-robin from 49152; after 0xfffffffe the next port is 1024, so 0xffffffff is
// never used. Only the pair must be unique, so one host port can serve different guest ports at
// once. The search gives up after 65536 taken candidates in a row.
std::optional<uint32_t> VsockDevice::allocate_host_port(uint32_t guest_port) {
    for (int tries = 0; tries < 65536; ++tries) {
        uint32_t port = next_host_port_;
        next_host_port_ = port >= 0xfffffffeu ? 1024 : port + 1;
        if (!by_ports_.count(key_of(guest_port, port)))
            return port;
    }
    return std::nullopt;
}

// On success the connection becomes ESTABLISHED, a RESPONSE is queued, and the fd is watched from
// then on. EAGAIN or EINTR leaves it for on_timer to retry, with `deadline_ms` being 0 marking the
// first attempt. Any other error, such as nothing listening on the path, resets the connection.
void VsockDevice::dial(Connection& c) {
    std::string path = options_.uds_path + "_" + std::to_string(c.host_port);
    sockaddr_un address;
    if (!unix_address(path, address)) {
        log_line("the socket path for host port %u is too long", c.host_port);
        reset_connection(c);
        return;
    }
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        c.state = State::ESTABLISHED;
        c.readable = true;
        c.pending |= kSendResponse;
        watch(c);
        schedule(c);
        return;
    }
    if (errno == EAGAIN || errno == EINTR) {
        // The listener's backlog is full: try again for a while.
        if (c.deadline_ms == 0) {
            c.deadline_ms = now_ms() + kDialTimeoutMs;
            arm_timer();
        } else if (now_ms() >= c.deadline_ms) {
            log_debug(options_.verbose, "%s stayed busy", path.c_str());
            reset_connection(c);
        }
        return;
    }
    log_debug(options_.verbose, "guest port %u -> %s: %s", c.guest_port, path.c_str(), std::strerror(errno));
    reset_connection(c);
}

// An id that has already been closed is ignored.
void VsockDevice::on_connection_event(uint64_t id, uint32_t events) {
    Connection* c = find(id);
    if (!c)
        return;
    switch (c->state) {
    case State::HANDSHAKE:
        read_handshake(*c);
        return;
    case State::REQUESTING:
        // If the REQUEST was never sent, the guest knows nothing of the connection and a plain
        // close is enough. Once it was sent, the connection goes through reset_connection instead.
        if (events & (EPOLLHUP | EPOLLERR)) {
            // The client gave up before the guest answered.
            if (c->pending & kSendRequest)
                close_connection(id);
            else
                reset_connection(*c);
            return;
        }
        // Data that arrives early only marks the connection; it stays in the socket until the
        // connection is established.
        if (events & (EPOLLIN | EPOLLRDHUP))
            c->readable = true;
        return;
    // The fd is only watched after a successful dial, so progress in this state comes from
    // on_timer.
    case State::DIALING:
        return;
    case State::ESTABLISHED:
        if (events & EPOLLERR) {
            reset_connection(*c);
            return;
        }
        // flush_to_host can close the connection, so it is looked up again before further use.
        if (events & (EPOLLOUT | EPOLLHUP)) {
            flush_to_host(*c);
            c = find(id);
            if (!c)
                return;
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
            c->readable = true;
        // The hangup is handled once; `host_hup` keeps later events from queueing the shutdown
        // again.
        if ((events & EPOLLHUP) && !c->host_hup) {
            c->host_hup = true;
            // Both directions of the host socket are closed. Once the end of
            // its data went to the guest, say it receives nothing more either.
            if (c->host_eof && !(c->shutdown_sent & Vsock::kShutdownReceive)) {
                c->shutdown_to_send |= Vsock::kShutdownReceive;
                c->pending |= kSendShutdown;
            }
        }
        schedule(*c);
        return;
    case State::LINGERING:
        // On a hangup or an error the connection is closed even if bytes remain, since the host
        // cannot take them. find runs first because the flush may already have closed it.
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            flush_to_host(*c);
        c = find(id);
        if (c && (events & (EPOLLHUP | EPOLLERR)))
            close_connection(id);
        return;
    }
}

// The ring yields at most two pieces, for the part before and after its wrap. Each byte sent
// counts as forwarded, so the credit returned to the guest matches the space freed. The guest's
// SEND shutdown becomes SHUT_WR only once the buffer is empty, so the host sees end of stream
// after all the data. A send that returns 0 is treated as a failure.
void VsockDevice::flush_to_host(Connection& c) {
    while (!c.to_host.empty()) {
        iovec pieces[2];
        int count = c.to_host.readable(pieces);
        ssize_t n = send_pieces(c.fd, pieces, static_cast<size_t>(count));
        if (n > 0) {
            c.to_host.consume(static_cast<size_t>(n));
            c.local.forwarded(static_cast<uint32_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        host_write_failed(c);
        return;
    }
    if (c.to_host.empty()) {
        if (c.state == State::LINGERING) {
            close_connection(c.id);
            return;
        }
        if ((c.guest_shutdown & Vsock::kShutdownSend) && !c.host_write_shut && !c.host_gone) {
            shutdown(c.fd, SHUT_WR);
            c.host_write_shut = true;
        }
    }
    after_forward(c);
}

// Data is sent directly only while the ring is empty. Otherwise it goes behind the buffered bytes
// to keep their order. Example: len is 1000 and the send takes 600, so the ring gets the 400 bytes
// starting at offset 600.
void VsockDevice::write_to_host(Connection& c, const std::vector<iovec>& payload, uint32_t len) {
    if (len == 0)
        return;
    if (c.host_gone) {
        c.local.forwarded(len);   // dropped: the host reads no more
        after_forward(c);
        return;
    }
    size_t done = 0;
    if (c.to_host.empty()) {
        ssize_t n = send_pieces(c.fd, payload.data(), payload.size());
        if (n > 0) {
            done = static_cast<size_t>(n);
            c.local.forwarded(static_cast<uint32_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The dropped bytes still count as forwarded, so the guest gets that credit back.
            c.local.forwarded(len);
            host_write_failed(c);
            return;
        }
    }
    if (done < len && !c.to_host.write(payload.data(), payload.size(), done, len - done)) {
        // Cannot happen while the credit check holds; never grow unbounded.
        log_line("no room for guest port %u's data; resetting", c.guest_port);
        reset_connection(c);
        return;
    }
    after_forward(c);
}

// Discarding the buffer counts its bytes as forwarded, so no credit stays tied up. Later guest
// data is dropped in write_to_host. The SHUTDOWN RECEIVE is queued only once and only while the
// guest still tracks the connection.
void VsockDevice::host_write_failed(Connection& c) {
    log_debug(options_.verbose, "the host side of guest port %u stopped reading", c.guest_port);
    c.host_gone = true;
    c.local.forwarded(static_cast<uint32_t>(c.to_host.size()));
    c.to_host.consume(c.to_host.size());
    if (c.state == State::LINGERING) {
        close_connection(c.id);
        return;
    }
    if (c.keyed && !(c.shutdown_sent & Vsock::kShutdownReceive)) {
        c.shutdown_to_send |= Vsock::kShutdownReceive;
        c.pending |= kSendShutdown;
        schedule(c);
    }
    after_forward(c);
}

// Only keyed connections, which the guest still knows, get a CREDIT_UPDATE;
// LocalCredit::update_due decides when one is owed.
void VsockDevice::after_forward(Connection& c) {
    if (c.keyed && c.local.update_due()) {
        c.pending |= kSendCreditUpdate;
        schedule(c);
    }
}

// Both the first expiry and the interval are 20 ms, so once armed the timer ticks every 20 ms
// until on_timer disarms it; a second call while armed does nothing.
void VsockDevice::arm_timer() {
    if (timer_armed_)
        return;
    itimerspec spec{};
    spec.it_interval.tv_nsec = kTickMs * 1000000L;
    spec.it_value.tv_nsec = kTickMs * 1000000L;
    timerfd_settime(timer_fd_, 0, &spec, nullptr);
    timer_armed_ = true;
}

void VsockDevice::on_timer() {
    uint64_t expirations;
    // The read clears the timerfd's readiness, which would otherwise keep reporting EPOLLIN.
    ssize_t n = read(timer_fd_, &expirations, sizeof expirations);
    (void)n;
    int64_t now = now_ms();
    std::vector<uint64_t> ids;
    bool any_timed = false;
    for (auto& [id, c] : connections_) {
        if (c->state == State::HANDSHAKE || c->state == State::REQUESTING || c->state == State::DIALING) {
            any_timed = true;
            ids.push_back(id);
        }
    }
    // The ids are collected before acting because closing or dialing can erase entries from
    // connections_.
    for (uint64_t id : ids) {
        Connection* c = find(id);
        if (!c)
            continue;
        switch (c->state) {
        case State::HANDSHAKE:
            if (now >= c->deadline_ms)
                close_connection(id);
            break;
        case State::REQUESTING:
            if (now >= c->deadline_ms) {
                log_debug(options_.verbose, "guest port %u did not answer in time", c->guest_port);
                if (c->pending & kSendRequest)
                    close_connection(id);
                else
                    reset_connection(*c);
            }
            break;
        case State::DIALING:
            dial(*c);
            break;
        default:
            break;
        }
    }
    // The timer is disarmed only when no connection was waiting on a deadline at the start of this
    // tick; clearing `timer_armed_` lets arm_timer start it again later.
    if (!any_timed) {
        itimerspec off{};
        timerfd_settime(timer_fd_, 0, &off, nullptr);
        timer_armed_ = false;
    }
}

}  // namespace Torka::Containers
