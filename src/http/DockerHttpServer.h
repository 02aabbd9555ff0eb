#pragma once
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
// connection a thread of its own ("Docker API connection") that runs the handler.
// Made, then started once, then stopped once; it is never restarted.
class DockerHttpServer {
public:
    DockerHttpServer(std::string path, ConnectionHandler handler);
    ~DockerHttpServer();  // stops
    DockerHttpServer(const DockerHttpServer&) = delete;
    DockerHttpServer& operator=(const DockerHttpServer&) = delete;

    // Makes the socket's folder (mode 0700), replaces any file at the path with the
    // socket (mode 0600) and starts accepting. Throws std::system_error.
    void start();
    // Stops accepting and deletes the socket file. Connections already accepted go on
    // until their handlers end.
    void stop();

    const std::string& path() const { return path_; }

    // True when something accepts a connection on the Unix socket `path` (within 1 second).
    static bool is_answering(const std::string& path);

    static constexpr int BACKLOG = 64;

private:
    void accept_connections();

    std::string path_;
    std::shared_ptr<const ConnectionHandler> handler;  // shared with every connection thread
    int listener = -1;  // blocking listening socket; -1 before start
    std::atomic<int> stopped{0};
    std::mutex lifecycle_gate;  // over listener and accept_thread across start and stop
    std::thread accept_thread;
};

}  // namespace Torka::Containers
