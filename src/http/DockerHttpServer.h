#pragma once
#include "http/ConnectionLimit.h"
#include "http/HttpConnection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Torka::Containers {

// What serves one connection: it reads requests until it is done and closes the
// connection, or hands it over to another owner (a relay after a hijack).
using ConnectionHandler = std::function<void(std::shared_ptr<HttpConnection>)>;

// The API's listening Unix socket. An accept thread ("Docker API") gives every
// connection a thread of its own ("Docker API connection") that runs the handler,
// up to `max_connections` connections at once; one more is answered 503 and closed
// (ConnectionLimit). Made, then started once, then stopped once; it is never restarted.
class DockerHttpServer {
public:
    DockerHttpServer(std::string path, ConnectionHandler handler,
                     size_t max_connections = ConnectionLimit::API_CONNECTIONS);
    ~DockerHttpServer();  // stops
    DockerHttpServer(const DockerHttpServer&) = delete;
    DockerHttpServer& operator=(const DockerHttpServer&) = delete;

    // Makes the socket's folder (mode 0700), replaces any file at the path with the
    // socket (mode 0600) and starts accepting. The socket is bound under a temporary name
    // beside the path, given its mode, and only then renamed into place, so the path never
    // names a socket with a wider mode. Throws std::system_error.
    void start();
    // Stops accepting and deletes the socket file. Connections already accepted go on
    // until their handlers end.
    void stop();

    const std::string& path() const { return path_; }
    // Connections being served now.
    size_t connections() const { return limit.in_use(); }

    // True when something accepts a connection on the Unix socket `path` (within 1 second).
    static bool is_answering(const std::string& path);

    static constexpr int BACKLOG = 64;

private:
    void accept_connections();

    std::string path_;
    std::shared_ptr<const ConnectionHandler> handler;  // shared with every connection thread
    int listener = -1;  // blocking listening socket; -1 before start
    ConnectionLimit limit;
    bool refusing = false;  // the last connection was refused (accept thread only)
    std::atomic<int> stopped{0};
    std::mutex lifecycle_gate;  // over listener and accept_thread across start and stop
    std::thread accept_thread;
};

}  // namespace Torka::Containers
