// RegistryMirror.cpp
#include "RegistryMirror.h"

#include "AgentServer.h"
#include "Fd.h"
#include "Log.h"

#include <atomic>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// A request head longer than this is no registry client's.
constexpr size_t HEAD_LIMIT = 16 * 1024;
// Mirror connections served at once; more wait in the listen queue.
constexpr int CONNECTION_LIMIT = 64;

std::atomic<int> serving{0};

// Reads one request head from `client` into `head` (what follows it stays in `rest`).
// False at the end of the stream, on an error, or when the head grows too long.
bool read_head(int client, std::string& rest, std::string& head) {
    while (true) {
        size_t end = rest.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = rest.substr(0, end + 4);
            rest.erase(0, end + 4);
            return true;
        }
        if (rest.size() > HEAD_LIMIT) return false;
        char buffer[4096];
        long got = read_some(client, buffer, sizeof buffer);
        if (got <= 0) return false;
        rest.append(buffer, static_cast<size_t>(got));
    }
}

void serve_client(int client, const std::function<int()>& connect_upstream) {
    UniqueFd owned(client);
    // A client that stops talking in the middle of a head doesn't hold the thread for long.
    struct timeval timeout = {60, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string rest, head;
    while (read_head(client, rest, head)) {
        std::string request = mirror_request(head);
        if (request.empty()) {
            write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        UniqueFd upstream(connect_upstream());
        if (!upstream) {
            write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!write_all(upstream.get(), request)) return;
        // The engine closes the connection after its answer: everything until then is it.
        char buffer[65536];
        while (true) {
            long got = read_some(upstream.get(), buffer, sizeof buffer);
            if (got < 0) return;
            if (got == 0) break;
            if (!write_all(client, std::string_view(buffer, static_cast<size_t>(got)))) return;
        }
    }
}

}  // namespace

void serve_registry_mirror(int listener, std::function<int()> connect_upstream) {
    while (true) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            log_line("the registry mirror stopped accepting: %s", error_text(errno).c_str());
            return;
        }
        if (serving.load() >= CONNECTION_LIMIT) {
            close(client);
            continue;
        }
        serving++;
        if (!start_thread([client, connect_upstream] {
                serve_client(client, connect_upstream);
                serving--;
            })) {
            serving--;
            close(client);
        }
    }
}

}  // namespace Torka::Containers
