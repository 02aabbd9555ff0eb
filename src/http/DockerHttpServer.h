#pragma once
#include "http/ConnectionLimit.h"
#include "http/HeadWaiter.h"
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

// The API's listening Unix socket. An accept thread ("Docker API") takes each connection
// and leaves it with the head waiter ("Docker API head") until a whole request head came;
// then the connection gets a thread of its own ("Docker API connection") that runs the
// handler, up to `max_connections` requests at once (one more is answered 503 and closed,
// ConnectionLimit). A connection that sends no whole head within the head time is closed.
//
// Between requests a connection holds no thread: when the handler asks for the next request
// and none is under way, the connection is parked (HttpConnection::read_request) and goes
// back to the waiter, which hands it to a new thread when its next head came, or closes it
// after the idle time. So an idle client costs a descriptor and a small record, nothing more.
// Made, then started once, then stopped once; it is never restarted.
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
    // until their handlers end; those without a request under way are closed.
    void stop();

    const std::string& path() const { return path_; }
    // Connections with a request in progress now.
    size_t connections() const { return limit.in_use(); }
    // Connections waiting for a whole request head (new ones and parked ones).
    size_t waiting() const;
    // Changes how long a client may take for a head and between requests (before start()).
    void set_timeouts(int64_t head_us, int64_t idle_us);
    // Hands each connection to the handler as soon as it is accepted, without waiting for a
    // request head: for a socket whose clients don't speak HTTP/1 (before start()). Such a
    // connection holds its slot and its thread for its whole life.
    void serve_without_heads() { without_heads = true; }

    // True when something accepts a connection on the Unix socket `path` (within 1 second).
    static bool is_answering(const std::string& path);

    static constexpr int BACKLOG = 64;

private:
    // What connection threads and the waiter's callbacks share; it outlives the server when
    // connections do.
    struct Core;
    void accept_connections();

    std::string path_;
    ConnectionLimit limit;
    std::shared_ptr<Core> core;
    int listener = -1;  // blocking listening socket; -1 before start
    bool without_heads = false;  // set before start, then read only
    std::atomic<int> stopped{0};
    std::mutex lifecycle_gate;  // over listener and accept_thread across start and stop
    std::thread accept_thread;
};

}  // namespace Torka::Containers
