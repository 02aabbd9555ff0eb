// DnsService.cpp
#include "DnsService.h"

#include "AgentProtocol.h"
#include "AgentServer.h"
#include "DnsTable.h"
#include "Fd.h"
#include "Log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace Torka::Containers {
namespace {

constexpr uint16_t DNS_PORT = 53;
constexpr size_t PACKET_MAX = 65535;
// Packets taken from one socket in a row before the others get their turn.
constexpr int BURST = 64;
// Queries of one run being forwarded over UDP at once; more are answered
// SERVFAIL at once. Per run, so one container's flood fails only its own.
constexpr int FORWARDS_MAX = 64;
// How long one server may take to answer, and how many are asked.
constexpr int SERVER_WAIT_MS = 2000;
constexpr size_t SERVERS_ASKED = 3;
// TCP connections of one run open at once; a connection beyond them is
// closed as soon as it is taken. Per run: a container that holds its own
// connections open can't keep another's queries out.
constexpr int STREAMS_MAX = 64;
// A TCP connection with no query for this long is closed; so is one whose
// client takes no answer for as long.
constexpr int STREAM_IDLE_MS = 10000;
constexpr int STREAM_BACKLOG = 16;

// One run's sockets. The descriptors live as long as the last holder: a
// forwarded query's thread may still send its answer after the run closed,
// and a TCP connection's thread holds its service until it ends.
struct Service {
    UniqueFd datagrams;  // UDP
    UniqueFd listener;   // TCP
    std::string viewer;  // under services_gate
    bool closed = false;   // under services_gate: the run stopped being served
    std::set<int> streams; // under services_gate: open TCP connections, shut down when the run closes
    std::atomic<int> open_streams{0};  // TCP connections with a thread, counted against STREAMS_MAX
    std::atomic<int> forwards{0};      // UDP queries being forwarded, counted against FORWARDS_MAX
};

// The epoll events carry a service's key and which of its sockets is ready.
constexpr uint64_t EVENT_LISTENER = 1;

std::mutex services_gate;  // over the maps, next_key, the services' viewer, closed and streams, and the epoll descriptor
std::map<std::string, uint64_t> keys_by_run;
std::map<uint64_t, std::shared_ptr<Service>> services;  // by the key the epoll events carry
uint64_t next_key = 1;
int epoll_fd = -1;

struct Sockets {
    UniqueFd datagrams, listener;
};

// Binds `fd` to 127.0.0.11:53; false with the reason in `failure`.
bool bind_service(int fd, const char* kind, std::string& failure) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(DNS_PORT);
    inet_pton(AF_INET, DNS_SERVICE_ADDRESS, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    failure = std::string("the name service at ") + DNS_SERVICE_ADDRESS + ":53/" + kind + ": " + error_text(errno);
    return false;
}

// The UDP socket and the TCP listener at 127.0.0.11:53, made inside the
// namespace by a thread that enters it and ends: the agent's own threads
// never change namespace. Both or neither.
Sockets sockets_in(int namespace_fd, std::string& failure) {
    Sockets made;
    std::thread([&] {
        if (setns(namespace_fd, CLONE_NEWNET) != 0) {
            failure = "entering the container's network namespace: " + error_text(errno);
            return;
        }
        UniqueFd datagrams(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!datagrams || !listener) {
            failure = "a socket for the name service: " + error_text(errno);
            return;
        }
        int one = 1;
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (!bind_service(datagrams.get(), "udp", failure) || !bind_service(listener.get(), "tcp", failure))
            return;
        if (listen(listener.get(), STREAM_BACKLOG) != 0) {
            failure = "the name service's TCP listener: " + error_text(errno);
            return;
        }
        made.datagrams = std::move(datagrams);
        made.listener = std::move(listener);
    }).join();
    return made;
}

// A file read again only when it changed (another inode after a rename, or
// another size or time).
class WatchedFile {
public:
    explicit WatchedFile(const char* path) : path_(path) {}
    // True when the text changed since the last call; `text` is then the new one
    // (empty when the file is gone).
    bool refresh(std::string& text, size_t max) {
        struct stat st;
        bool present = stat(path_, &st) == 0;
        if (present == present_ && (!present || (st.st_ino == ino_ && st.st_size == size_ &&
                                                 st.st_mtim.tv_sec == mtime_.tv_sec &&
                                                 st.st_mtim.tv_nsec == mtime_.tv_nsec)))
            return false;
        present_ = present;
        text.clear();
        if (present) {
            ino_ = st.st_ino;
            size_ = st.st_size;
            mtime_ = st.st_mtim;
            if (!read_small_file(path_, text, max)) text.clear();
        }
        return true;
    }

private:
    const char* path_;
    bool present_ = false;
    ino_t ino_ = 0;
    off_t size_ = 0;
    timespec mtime_ = {};
};

// What answers are made from: the table and the VM's own name servers.
struct Names {
    DnsTable table;
    std::vector<uint32_t> vm_servers;
};

// The current Names, read again whenever one of their files changed. Shared
// by the epoll thread and the TCP connections' threads; a holder keeps the
// Names it got even when newer ones are read meanwhile.
class NamesSource {
public:
    std::shared_ptr<const Names> get() {
        std::lock_guard<std::mutex> lock(gate_);
        std::string table_text, resolver_text;
        bool table_changed = table_file_.refresh(table_text, DNS_TABLE_MAX_BYTES);
        bool resolver_changed = resolver_file_.refresh(resolver_text, 64 * 1024);
        if (table_changed || resolver_changed || !current_) {
            auto next = current_ ? std::make_shared<Names>(*current_) : std::make_shared<Names>();
            if (table_changed) next->table = parse_dns_table(table_text);
            if (resolver_changed) next->vm_servers = resolver_servers(resolver_text);
            current_ = std::move(next);
        }
        return current_;
    }

private:
    std::mutex gate_;  // over the files and current_
    WatchedFile table_file_{DNS_TABLE_PATH}, resolver_file_{"/etc/resolv.conf"};
    std::shared_ptr<const Names> current_;
};

NamesSource names_source;

void send_to(int fd, const std::string& packet, const sockaddr_in& client) {
    sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client), sizeof client);
}

sockaddr_in server_address(uint32_t address) {
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(DNS_PORT);
    server.sin_addr.s_addr = htonl(address);
    return server;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on
// the deadline or an error.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        int left = milliseconds_until(deadline);
        if (left <= 0) return false;
        pollfd ready = {fd, events, 0};
        int polled = poll(&ready, 1, left);
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0;
    }
}

// Asks the servers in turn and passes the first answer that belongs to the
// query on to the client; the failure answer when none does.
void forward(std::shared_ptr<Service> service, std::string query, sockaddr_in client, DnsDecision decision) {
    std::string buffer(PACKET_MAX, '\0');
    for (size_t i = 0; i < decision.servers.size() && i < SERVERS_ASKED; i++) {
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) break;
        sockaddr_in server = server_address(decision.servers[i]);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
            send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
            continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVER_WAIT_MS);
        while (wait_ready(fd.get(), POLLIN, deadline)) {
            ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (n < 0) break;  // refused: this server isn't there
            // Only an answer to this query is passed on.
            if (is_answer_to(query, std::string_view(buffer.data(), n))) {
                send_to(service->datagrams.get(), buffer.substr(0, n), client);
                service->forwards--;
                return;
            }
        }
    }
    send_to(service->datagrams.get(), decision.failure, client);
    service->forwards--;
}

// Asks one server over TCP; the answer to `query`, or none when it doesn't
// give one by the deadline.
std::optional<std::string> ask_over_tcp(uint32_t address, const std::string& query) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVER_WAIT_MS);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in server = server_address(address);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS || !wait_ready(fd.get(), POLLOUT, deadline)) return std::nullopt;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
    }
    std::string record = datagram_record(query);
    for (size_t done = 0; done < record.size();) {
        ssize_t n = send(fd.get(), record.data() + done, record.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        else if (!wait_ready(fd.get(), POLLOUT, deadline)) return std::nullopt;
    }
    DatagramDecoder decoder;
    char chunk[16384];
    while (wait_ready(fd.get(), POLLIN, deadline)) {
        ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        decoder.feed(std::string_view(chunk, n));
        if (auto answer = decoder.next()) {
            if (is_answer_to(query, *answer)) return answer;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Sends all of `data` on a non-blocking connection, waiting at most the
// idle time for the client to take it.
bool send_within(int fd, const std::string& data) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_IDLE_MS);
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        else if (!wait_ready(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

// Serves one TCP connection: each message that arrives whole is answered in
// turn, from the table or by the servers over TCP, until the client ends the
// connection, stays idle too long or the run closes (which shuts it down).
void serve_stream(std::shared_ptr<Service> service, int fd) {
    DatagramDecoder decoder;
    std::string chunk(16384, '\0');
    while (true) {
        while (auto query = decoder.next()) {
            std::string viewer;
            {
                std::lock_guard<std::mutex> lock(services_gate);
                if (service->closed) return;
                viewer = service->viewer;
            }
            auto names = names_source.get();
            DnsDecision decision = decide_dns(names->table, viewer, *query, names->vm_servers, DNS_TCP_ANSWER_MAX);
            std::string answer;
            if (decision.kind == DnsDecision::REPLY) {
                answer = std::move(decision.reply);
            } else if (decision.kind == DnsDecision::FORWARD) {
                answer = decision.failure;
                for (size_t i = 0; i < decision.servers.size() && i < SERVERS_ASKED; i++) {
                    if (auto got = ask_over_tcp(decision.servers[i], *query)) {
                        answer = std::move(*got);
                        break;
                    }
                }
            } else {
                continue;  // not a query: no answer
            }
            if (!send_within(fd, datagram_record(answer))) return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_IDLE_MS);
        if (!wait_ready(fd, POLLIN, deadline)) return;
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        decoder.feed(std::string_view(chunk.data(), n));
    }
}

// Takes the TCP connections waiting on a service's listener, each to a
// thread of its own while fewer than STREAMS_MAX are open.
void accept_streams(const std::shared_ptr<Service>& service) {
    for (int i = 0; i < BURST; i++) {
        int fd = accept4(service->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        UniqueFd connection(fd);
        if (service->open_streams.fetch_add(1) >= STREAMS_MAX) {
            service->open_streams--;
            continue;  // closed unanswered: the client may try again later
        }
        {
            std::lock_guard<std::mutex> lock(services_gate);
            if (service->closed) {
                service->open_streams--;
                return;
            }
            service->streams.insert(fd);
        }
        // The thread owns the descriptor; it leaves `streams` before it is
        // closed, so a shutdown never meets a reused number.
        auto serve = [service, fd] {
            serve_stream(service, fd);
            {
                std::lock_guard<std::mutex> lock(services_gate);
                service->streams.erase(fd);
            }
            close(fd);
            service->open_streams--;
        };
        if (start_thread(serve)) {
            connection.release();
        } else {
            std::lock_guard<std::mutex> lock(services_gate);
            service->streams.erase(fd);
            service->open_streams--;
        }
    }
}

void receive_datagrams(const std::shared_ptr<Service>& service, const std::string& viewer, std::string& buffer) {
    std::shared_ptr<const Names> names;
    for (int i = 0; i < BURST; i++) {
        sockaddr_in client = {};
        socklen_t length = sizeof client;
        ssize_t n = recvfrom(service->datagrams.get(), buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&client), &length);
        if (n < 0) break;
        if (length != sizeof client || client.sin_family != AF_INET) continue;
        if (!names) names = names_source.get();
        std::string_view packet(buffer.data(), n);
        DnsDecision decision = decide_dns(names->table, viewer, packet, names->vm_servers);
        if (decision.kind == DnsDecision::REPLY) {
            send_to(service->datagrams.get(), decision.reply, client);
        } else if (decision.kind == DnsDecision::FORWARD) {
            if (service->forwards.fetch_add(1) >= FORWARDS_MAX ||
                !start_thread([service, query = std::string(packet), client, decision] {
                    forward(service, query, client, decision);
                })) {
                service->forwards--;
                send_to(service->datagrams.get(), decision.failure, client);
            }
        }
    }
}

void serve() {
    std::string buffer(PACKET_MAX, '\0');
    while (true) {
        epoll_event events[16];
        int count = epoll_wait(epoll_fd, events, 16, -1);
        if (count < 0) {
            if (errno != EINTR) {
                log_line("name service: epoll_wait: %s", error_text(errno).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        for (int e = 0; e < count; e++) {
            std::shared_ptr<Service> service;
            std::string viewer;
            {
                std::lock_guard<std::mutex> lock(services_gate);
                auto found = services.find(events[e].data.u64 >> 1);
                if (found == services.end()) continue;  // closed meanwhile
                service = found->second;
                viewer = service->viewer;
            }
            if (events[e].data.u64 & EVENT_LISTENER)
                accept_streams(service);
            else
                receive_datagrams(service, viewer, buffer);
        }
    }
}

}  // namespace

bool open_dns_service(const std::string& run, int namespace_fd, const std::string& viewer, std::string& failure) {
    {
        std::lock_guard<std::mutex> lock(services_gate);
        auto found = keys_by_run.find(run);
        if (found != keys_by_run.end()) {
            services[found->second]->viewer = viewer;
            return true;
        }
        if (epoll_fd < 0) {
            epoll_fd = epoll_create1(EPOLL_CLOEXEC);
            if (epoll_fd < 0) {
                failure = "the name service's epoll: " + error_text(errno);
                return false;
            }
            if (!start_thread(serve)) {
                failure = "the name service's thread: " + error_text(errno);
                close(epoll_fd);
                epoll_fd = -1;
                return false;
            }
        }
    }
    Sockets sockets = sockets_in(namespace_fd, failure);
    if (!sockets.datagrams) return false;
    auto service = std::make_shared<Service>();
    service->datagrams = std::move(sockets.datagrams);
    service->listener = std::move(sockets.listener);
    service->viewer = viewer;
    std::lock_guard<std::mutex> lock(services_gate);
    if (keys_by_run.count(run)) {  // opened by another request meanwhile
        services[keys_by_run[run]]->viewer = viewer;
        return true;
    }
    uint64_t key = next_key++;
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = key << 1;
    epoll_event listener_event = event;
    listener_event.data.u64 = (key << 1) | EVENT_LISTENER;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, service->datagrams.get(), &event) != 0 ||
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, service->listener.get(), &listener_event) != 0) {
        failure = "the name service's epoll: " + error_text(errno);
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, service->datagrams.get(), nullptr);
        return false;
    }
    keys_by_run[run] = key;
    services[key] = std::move(service);
    return true;
}

void close_dns_service(const std::string& run) {
    std::lock_guard<std::mutex> lock(services_gate);
    auto found = keys_by_run.find(run);
    if (found == keys_by_run.end()) return;
    auto service = services.find(found->second);
    if (service != services.end()) {
        Service& closing = *service->second;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, closing.datagrams.get(), nullptr);
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, closing.listener.get(), nullptr);
        // The connections' threads wake, see `closed` and end; the last of
        // them lets the sockets go.
        closing.closed = true;
        for (int fd : closing.streams) shutdown(fd, SHUT_RDWR);
        services.erase(service);
    }
    keys_by_run.erase(found);
}

}  // namespace Torka::Containers
