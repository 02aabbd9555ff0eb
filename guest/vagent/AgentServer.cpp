// AgentServer.cpp
#include "AgentServer.h"

#include "AgentProtocol.h"
#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"
#include "NetworkRuns.h"

#include <errno.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace Torka::Containers {
namespace {

// How long a connection may take to send its request line.
constexpr int LINE_TIMEOUT_MS = 60000;

// Takes back the heap function start_thread made and deletes it once the work returns.
void* run_thread(void* argument) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
    (*work)();
    return nullptr;
}

// Reads the request line. Returns LINE with the line and the bytes after it,
// TOO_LONG, or NEED_MORE when the connection ended or timed out first (a
// partial line that the peer ended by closing counts as a line).
LineScan::Kind read_request_line(int fd, std::string& line, std::string& rest) {
    // Bytes past the line go back in `rest`, so a handler sees body bytes that arrived in the same
    // read as the line.
    std::string buffered;
    char chunk[8192];
    // One deadline covers the whole line, not each read, so a peer sending a byte at a time is
    // still cut off after 60 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINE_TIMEOUT_MS);
    while (true) {
        LineScan scan = scan_request_line(buffered);
        if (scan.kind == LineScan::LINE) {
            line = buffered.substr(0, scan.length);
            rest = buffered.substr(scan.length + 1);
            return LineScan::LINE;
        }
        if (scan.kind == LineScan::TOO_LONG) return LineScan::TOO_LONG;
        // The time left is recomputed each pass, and poll waits only that long.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return LineScan::NEED_MORE;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        // An interrupted poll is retried against the same deadline.
        if (ready < 0 && errno == EINTR) continue;
        // 0 means the deadline passed; other poll errors also end without a line.
        if (ready <= 0) return LineScan::NEED_MORE;
        long n = read_some(fd, chunk, sizeof chunk);
        if (n <= 0) {
            // The peer ended the stream: whatever came counts as the line with no rest. A buffer
            // over the limit would already have returned TOO_LONG.
            if (buffered.empty()) return LineScan::NEED_MORE;
            line = buffered;
            rest.clear();
            return LineScan::LINE;
        }
        buffered.append(chunk, n);
    }
}

void serve_connection(int raw_fd) {
    // The descriptor is owned here, so each return below closes the connection.
    UniqueFd connection(raw_fd);
    int fd = connection.get();
    std::string line, rest;
    LineScan::Kind kind = read_request_line(fd, line, rest);
    // Nothing is answered when no line came: the peer closed before sending or the deadline
    // passed.
    if (kind == LineScan::NEED_MORE) return;
    if (kind == LineScan::TOO_LONG) {
        // The verb is unknown at this point, so the answer is always plain, even for a RUN line.
        write_all(fd, failure_answer("request line longer than " + std::to_string(AGENT_MAX_LINE) + " bytes", AGENT_BAD_REQUEST));
        finish_connection(fd);
        return;
    }
    AgentParse parse = parse_request_line(line);
    if (!parse.request) {
        log_line("refused request %s: %s", printable(line, 80).c_str(), parse.error.c_str());
        // RUN and EXEC clients read frames, so the error goes as a standard error frame ending in
        // a newline, then an exit frame with 127.
        if (parse.framed) {
            write_all(fd, frame(FRAME_STDERR, parse.error + "\n"));
            write_all(fd, number_frame(FRAME_EXITED, AGENT_BAD_REQUEST));
        } else {
            write_all(fd, failure_answer(parse.error, AGENT_BAD_REQUEST));
        }
        finish_connection(fd);
        return;
    }
    const AgentRequest& request = *parse.request;
    switch (request.verb) {
        case AgentVerb::PING:
            write_all(fd, "PONG\n");
            break;
        case AgentVerb::SH:
            answer_shell(fd, request.command);
            break;
        case AgentVerb::RUN:
        case AgentVerb::EXEC:
            // `rest` is moved: the bytes after the line belong to the handler, such as a file's
            // contents for WRITE.
            answer_process(fd, request, std::move(rest));
            break;
        case AgentVerb::RESIZE:
            answer_resize(fd, request);
            break;
        case AgentVerb::PREPARE: {
            std::string failure;
            // Success is just the marker with status 0; failure is the message with status 1.
            if (apply_preparation(request.preparation, failure)) write_all(fd, exit_marker(0));
            else write_all(fd, failure_answer(failure, 1));
            break;
        }
        case AgentVerb::WRITE:
            answer_write(fd, request.path, std::move(rest));
            break;
        case AgentVerb::READ:
            answer_read(fd, request.path);
            break;
        case AgentVerb::NET:
            answer_network_change(fd, request.name, std::move(rest));
            break;
        case AgentVerb::NETDEL:
            answer_bridge_removal(fd, request.name);
            break;
        case AgentVerb::PROXY:
            relay_stream(fd, request, std::move(rest));
            return;  // a relay ends with both directions: nothing left to finish
        case AgentVerb::UDP:
            relay_datagrams(fd, request, std::move(rest));
            return;
    }
    // Relays return before this point; every other verb ends here.
    finish_connection(fd);
}

}  // namespace

// Threads are detached, so none is ever joined, and get a 512 KiB stack because each connection
// holds one. pthread_create returns its error rather than setting errno, so the code is copied
// into errno and the heap copy of `work` is freed here.
bool start_thread(std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* argument = new std::function<void()>(std::move(work));
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_thread, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        errno = error;
        return false;
    }
    return true;
}

int listen_vsock(unsigned port) {
    int fd = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_vm address = {};
    address.svm_family = AF_VSOCK;
    address.svm_cid = VMADDR_CID_ANY;
    address.svm_port = port;
    // Any CID lets connections to any of the VM's addresses through.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
        // errno is saved because close may change it, so callers see the error of bind or listen.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The address of a Unix socket path; false (ENAMETOOLONG) when the path doesn't fit.
static bool unix_address(const std::string& path, struct sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which memcpy copies along.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int listen_unix_path(const std::string& path, unsigned mode) {
    struct sockaddr_un address;
    if (!unix_address(path, address)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Removes a stale socket file so bind can create it anew; a failed unlink is ignored.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), mode) != 0 || listen(fd, 128) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int listen_loopback_tcp(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a restarted agent bind the port while old connections linger; its result is not
    // checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int connect_vsock(unsigned cid, unsigned port) {
    int fd = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_vm address = {};
    address.svm_family = AF_VSOCK;
    address.svm_cid = cid;
    address.svm_port = port;
    // A blocking connect with no time limit of its own.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int connect_unix_path(const std::string& path) {
    struct sockaddr_un address;
    if (!unix_address(path, address)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {
// Accepts forever, handing each connection to `handle` on a thread of its own.
void accept_loop(int listener, const char* what, std::function<void(int)> handle) {
    while (true) {
        // SOCK_CLOEXEC keeps connection descriptors from being inherited by programs the agent
        // executes.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: wait for connections to end.
            log_line("%s: accept: %s", what, error_text(errno).c_str());
            // The pause keeps a persistent accept failure from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Each thread gets its own copy of `handle` and owns `fd`; when no thread can start, the
        // connection is closed here.
        if (!start_thread([fd, handle] { handle(fd); })) {
            log_line("%s: no thread for a connection: %s", what, error_text(errno).c_str());
            close(fd);
        }
    }
}
}  // namespace

void serve_agent(int listener) {
    accept_loop(listener, "agent", serve_connection);
}

void serve_relay(int listener, std::function<int()> connect_upstream, const char* what) {
    // Each relayed connection holds a thread of the agent and two descriptors: a container
    // that loops connect() on the socket must not use them up for RUN and EXEC. The engine
    // behind it has its own limit on requests; beyond this one a connection closes unanswered.
    constexpr int MOST_RELAYED = 256;
    // Shared so the counter lives as long as any copy of the closure, including those on running
    // threads.
    auto open_now = std::make_shared<std::atomic<int>>(0);
    accept_loop(listener, what, [connect_upstream, what, open_now](int raw_fd) {
        UniqueFd client(raw_fd);
        // fetch_add returns the count before this connection: with 256 open, the next one sees
        // 256, backs out, and its client descriptor is closed unanswered when `client` goes out of
        // scope.
        if (open_now->fetch_add(1) >= MOST_RELAYED) {
            open_now->fetch_sub(1);
            return;
        }
        // Decrements the count on every return from here on, the early one included.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { count.fetch_sub(1); }
        } leave{*open_now};
        // The upstream connect runs on the connection's own thread, so a slow host holds up only
        // this connection.
        UniqueFd upstream(connect_upstream());
        if (!upstream) {
            log_line("%s: no connection to the host: %s", what, error_text(errno).c_str());
            return;
        }
        // Nothing is queued for upstream first; relay_both_ways closes neither descriptor, and
        // both UniqueFds close them when the closure returns.
        relay_both_ways(client.get(), upstream.get(), "");
    });
}

}  // namespace Torka::Containers
