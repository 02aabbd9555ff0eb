/*
 * Records each parsed request and replies with whatever string the handler returns, so client
 * tests can script answers and inspect what was sent. The constructor binds a free loopback port
 * and starts the serving thread. port() gives the number to connect to and requests() a copy of
 * the requests seen so far. serve polls the listener. answer reads a request head, parses it,
 * stores it under the mutex, runs the handler and writes the reply. The destructor stops the loop
 * and joins the thread before closing the listener.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the registry client's tests: one thread, one
// request per connection, every answer made by the test's handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Torka::Containers {

class LoopbackServer {
public:
    // Only the request head is parsed and kept; header returns "" for a missing name, so absent
    // and empty values look the same.
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string header(const std::string& name) const {
            auto found = headers.find(name);
            return found == headers.end() ? "" : found->second;
        }
    };
    using Handler = std::function<std::string(const Request&)>;

    // The address leaves the port at zero, so bind takes any free port and getsockname reads back
    // the one chosen; the thread starts only after port_ is set.
    explicit LoopbackServer(Handler handler) : handler(std::move(handler)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // Setting stopping lets serve leave its loop within one 50 ms poll; the listener is closed
    // only after the join, so serve never polls a closed descriptor.
    ~LoopbackServer() {
        stopping = true;
        thread.join();
        ::close(listener);
    }

    int port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard lock(gate);
        return seen;
    }

    // A whole answer with Content-Length and "Connection: close".
    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // The reason phrase is always X; tests can pass extra headers, which follow the fixed
        // ones.
        std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n";
        for (auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        return text + "\r\n" + body;
    }

private:
    void serve() {
        while (!stopping) {
            pollfd ready{listener, POLLIN, 0};
            // The 50 ms timeout lets the loop check stopping even when no client arrives.
            if (::poll(&ready, 1, 50) <= 0) continue;
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        timeval limit{5, 0};  // a client that never finishes can't hold the server
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string data;
        char buffer[4096];
        size_t head_end;
        // Reads until the blank line ending the head; an error, timeout or closed peer before that
        // drops the connection without calling the handler or recording anything.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) return;
            data.append(buffer, static_cast<size_t>(count));
        }
        Request request;
        size_t line_end = data.find("\r\n");
        std::string line = data.substr(0, line_end);
        // Method and target lie between the first and last space of the request line, e.g. "GET
        // /v2/ HTTP/1.1" gives GET and /v2/.
        auto first = line.find(' '), second = line.rfind(' ');
        request.method = line.substr(0, first);
        request.target = line.substr(first + 1, second - first - 1);
        size_t at = line_end + 2;
        while (at < head_end) {
            size_t end = data.find("\r\n", at);
            std::string header = data.substr(at, end - at);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                // Leading spaces of a value are skipped, so "Accept:  x" stores x under accept.
                size_t value = header.find_first_not_of(' ', colon + 1);
                request.headers[name] = value == std::string::npos ? "" : header.substr(value);
            }
            at = end + 2;
        }
        {
            std::lock_guard lock(gate);
            seen.push_back(request);
        }
        // The handler runs on the server thread, one request at a time, after the request is
        // already visible through requests().
        std::string reply = handler(request);
        size_t sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE.
            ssize_t count = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<size_t>(count);
        }
        ::shutdown(client, SHUT_WR);
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
    }

    Handler handler;
    int listener = -1;
    int port_ = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex gate;  // over seen
    std::vector<Request> seen;
    std::thread thread;
};

}  // namespace Torka::Containers
