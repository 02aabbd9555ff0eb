// DnsService.cpp
#include "DnsService.h"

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
#include <thread>

namespace Torka::Containers {
namespace {

constexpr uint16_t DNS_PORT = 53;
constexpr size_t PACKET_MAX = 65535;
// Packets taken from one socket in a row before the others get their turn.
constexpr int BURST = 64;
// Queries being forwarded at once; more are answered SERVFAIL at once.
constexpr int FORWARDS_MAX = 64;
// How long one server may take to answer, and how many are asked.
constexpr int SERVER_WAIT_MS = 2000;
constexpr size_t SERVERS_ASKED = 3;

// One run's socket. The descriptor lives as long as the last holder: a
// forwarded query's thread may still send its answer after the run closed.
struct Service {
    UniqueFd fd;
    std::string viewer;  // under services_gate
};

std::mutex services_gate;  // over the maps, next_key and the epoll descriptor
std::map<std::string, uint64_t> keys_by_run;
std::map<uint64_t, std::shared_ptr<Service>> services;  // by the key the epoll events carry
uint64_t next_key = 1;
int epoll_fd = -1;
std::atomic<int> forwards{0};

// A UDP socket at 127.0.0.11:53 made inside the namespace, by a thread that
// enters it and ends: the agent's own threads never change namespace.
UniqueFd socket_in(int namespace_fd, std::string& failure) {
    int fd = -1;
    std::thread([&] {
        if (setns(namespace_fd, CLONE_NEWNET) != 0) {
            failure = "entering the container's network namespace: " + error_text(errno);
            return;
        }
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = "a socket for the name service: " + error_text(errno);
            return;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(DNS_PORT);
        inet_pton(AF_INET, DNS_SERVICE_ADDRESS, &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            failure = std::string("the name service at ") + DNS_SERVICE_ADDRESS + ":53: " + error_text(errno);
            close(fd);
            fd = -1;
        }
    }).join();
    return UniqueFd(fd);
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

void send_to(int fd, const std::string& packet, const sockaddr_in& client) {
    sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client), sizeof client);
}

// Asks the servers in turn and passes the first answer that belongs to the
// query on to the client; the failure answer when none does.
void forward(std::shared_ptr<Service> service, std::string query, sockaddr_in client, DnsDecision decision) {
    std::string buffer(PACKET_MAX, '\0');
    for (size_t i = 0; i < decision.servers.size() && i < SERVERS_ASKED; i++) {
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) break;
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(DNS_PORT);
        server.sin_addr.s_addr = htonl(decision.servers[i]);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
            send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
            continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVER_WAIT_MS);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready = {fd.get(), POLLIN, 0};
            int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) break;
            ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (n < 0) break;  // refused: this server isn't there
            // Only an answer to this query (same id, a response) is passed on.
            if (n >= static_cast<ssize_t>(DNS_HEADER) && buffer[0] == query[0] && buffer[1] == query[1] &&
                (static_cast<uint8_t>(buffer[2]) & 0x80)) {
                send_to(service->fd.get(), buffer.substr(0, n), client);
                forwards--;
                return;
            }
        }
    }
    send_to(service->fd.get(), decision.failure, client);
    forwards--;
}

void serve() {
    WatchedFile table_file(DNS_TABLE_PATH), resolver_file("/etc/resolv.conf");
    DnsTable table;
    std::vector<uint32_t> vm_servers;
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
        std::string text;
        if (table_file.refresh(text, DNS_TABLE_MAX_BYTES)) table = parse_dns_table(text);
        if (resolver_file.refresh(text, 64 * 1024)) vm_servers = resolver_servers(text);
        for (int e = 0; e < count; e++) {
            std::shared_ptr<Service> service;
            std::string viewer;
            {
                std::lock_guard<std::mutex> lock(services_gate);
                auto found = services.find(events[e].data.u64);
                if (found == services.end()) continue;  // closed meanwhile
                service = found->second;
                viewer = service->viewer;
            }
            for (int i = 0; i < BURST; i++) {
                sockaddr_in client = {};
                socklen_t length = sizeof client;
                ssize_t n = recvfrom(service->fd.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &length);
                if (n < 0) break;
                if (length != sizeof client || client.sin_family != AF_INET) continue;
                std::string_view packet(buffer.data(), n);
                DnsDecision decision = decide_dns(table, viewer, packet, vm_servers);
                if (decision.kind == DnsDecision::REPLY) {
                    send_to(service->fd.get(), decision.reply, client);
                } else if (decision.kind == DnsDecision::FORWARD) {
                    if (forwards.fetch_add(1) >= FORWARDS_MAX ||
                        !start_thread([service, query = std::string(packet), client, decision] {
                            forward(service, query, client, decision);
                        })) {
                        forwards--;
                        send_to(service->fd.get(), decision.failure, client);
                    }
                }
            }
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
    UniqueFd fd = socket_in(namespace_fd, failure);
    if (!fd) return false;
    auto service = std::make_shared<Service>();
    service->fd = std::move(fd);
    service->viewer = viewer;
    std::lock_guard<std::mutex> lock(services_gate);
    if (keys_by_run.count(run)) {  // opened by another request meanwhile
        services[keys_by_run[run]]->viewer = viewer;
        return true;
    }
    uint64_t key = next_key++;
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, service->fd.get(), &event) != 0) {
        failure = "the name service's epoll: " + error_text(errno);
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
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, service->second->fd.get(), nullptr);
        services.erase(service);
    }
    keys_by_run.erase(found);
}

}  // namespace Torka::Containers
