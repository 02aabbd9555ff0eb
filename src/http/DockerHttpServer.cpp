#include "http/DockerHttpServer.h"

#include "base/PathText.h"
#include "base/Threads.h"
#include "base/Time.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

struct DockerHttpServer::Core : std::enable_shared_from_this<Core> {
    Core(ConnectionHandler handler_, ConnectionLimit limit_)
        : handler(std::move(handler_)), limit(std::move(limit_)), waiter("Docker API head") {}

    const ConnectionHandler handler;
    ConnectionLimit limit;  // shares its slots with the server's
    HeadWaiter waiter;
    int64_t head_us = HttpConnection::HEAD_TIMEOUT_US;  // set before start, then read only
    int64_t idle_us = HttpConnection::IDLE_TIMEOUT_US;
    std::atomic<bool> refusing{false};  // the last request that came was refused

    // Leaves `connection` with the waiter until its next head came; `first_byte_us` is how
    // long its first byte may take.
    void wait_for_head(const std::shared_ptr<HttpConnection>& connection, int64_t first_byte_us) {
        std::weak_ptr<Core> weak = shared_from_this();
        waiter.watch(
            connection->fd(), {monotonic_us() + first_byte_us, head_us},
            [weak, connection] {
                if (auto self = weak.lock()) self->dispatch(connection);
                else end(connection);
            },
            [connection] { end(connection); });
    }

    static void end(const std::shared_ptr<HttpConnection>& connection) {
        connection->unpark();
        connection->close();
    }

    // A whole head came: the connection gets a request slot and a thread, or the refusal.
    void dispatch(const std::shared_ptr<HttpConnection>& connection) {
        auto slot = limit.try_take();
        if (!slot) {
            if (!refusing.exchange(true))
                HttpConnection::log_internal_error("The API socket refuses requests: " +
                                                   std::to_string(limit.capacity()) +
                                                   " are being served, as many as it serves at once.");
            limit.answer_refusal(connection->fd());
            end(connection);
            return;
        }
        refusing.store(false);
        connection->unpark(std::move(slot));
        try {
            // The thread owns the connection and a share of the core, so both outlive the
            // server when the server stops first.
            detached_thread("Docker API connection", [self = shared_from_this(), connection] {
                try {
                    self->handler(connection);
                } catch (const std::exception& error) {
                    HttpConnection::log_internal_error(std::string("Internal error: an API connection failed: ") +
                                                       error.what());
                }
                if (connection->is_parked()) self->wait_for_head(connection, self->idle_us);
            });
        } catch (const std::system_error& error) {
            // No thread for it: the client sees its connection end instead of hanging.
            HttpConnection::log_internal_error(std::string("Internal error: no thread for an API connection: ") +
                                               error.what());
            connection->close();
        }
    }
};

DockerHttpServer::DockerHttpServer(std::string path, ConnectionHandler handler, size_t max_connections)
    : path_(std::move(path)), limit(max_connections), core(std::make_shared<Core>(std::move(handler), limit)) {}

DockerHttpServer::~DockerHttpServer() { stop(); }

size_t DockerHttpServer::waiting() const { return core->waiter.waiting(); }

void DockerHttpServer::set_timeouts(int64_t head_us, int64_t idle_us) {
    core->head_us = head_us;
    core->idle_us = idle_us;
}

static bool fill_address(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Makes `folder` and its missing parents with mode 0700; true when `folder` itself was made.
static bool make_private_folders(const std::string& folder) {
    if (folder.empty() || folder == "/" || folder == ".") return false;
    struct stat status;
    if (::stat(folder.c_str(), &status) == 0) return false;
    make_private_folders(folder_of(folder));
    return ::mkdir(folder.c_str(), 0700) == 0;
}

// The socket's folder is made private, but a folder that others share is never
// narrowed: a socket path given as /tmp/x.sock or /run/x.sock must not lock
// every other user and service out of /tmp or /run. Shared folders are those
// with the sticky bit, those of another owner, and the top-level folders.
static void make_folder_private(const std::string& folder, bool made_now) {
    if (!made_now) {
        struct stat status;
        if (::stat(folder.c_str(), &status) != 0) return;
        if (status.st_uid != ::geteuid() || (status.st_mode & S_ISVTX)) return;
        char* real = ::realpath(folder.c_str(), nullptr);
        if (!real) return;
        std::string canonical(real);
        ::free(real);
        if (canonical == "/" || canonical.find('/', 1) == std::string::npos) return;
    }
    ::chmod(folder.c_str(), 0700);
}

// A name beside `path` for binding before the rename; empty when none fits a socket address.
static std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> made{0};
    std::string name = folder_of(path) + "/.api-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".sock";
    return name.size() < sizeof(sockaddr_un::sun_path) ? name : std::string();
}

void DockerHttpServer::start() {
    std::lock_guard lock(lifecycle_gate);
    if (listener >= 0 || stopped.load()) return;

    std::string folder = folder_of(path_);
    make_folder_private(folder, make_private_folders(folder));

    sockaddr_un address;
    if (!fill_address(address, path_))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "binding the API socket " + path_);
    // Bound under a temporary name, given its mode, made to listen and then renamed over
    // whatever is at the path: the path never names a socket of a wider mode, and never
    // one that refuses connections. A path too long for a temporary name beside it is bound
    // in place: then nothing listens before the mode is set.
    std::string temporary = temporary_name(path_);
    const std::string& bound = temporary.empty() ? path_ : temporary;
    fill_address(address, bound);
    ::unlink(bound.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "making the API socket");
    auto fail = [&](const char* what, bool made) {
        int saved = errno;
        ::close(fd);
        if (made) ::unlink(bound.c_str());
        throw std::system_error(saved, std::generic_category(), what + path_);
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("binding the API socket ", false);
    if (::chmod(bound.c_str(), 0600) != 0) fail("setting the mode of the API socket ", true);
    if (::listen(fd, BACKLOG) != 0) fail("listening on the API socket ", true);
    if (!temporary.empty() && ::rename(temporary.c_str(), path_.c_str()) != 0) fail("placing the API socket ", true);
    listener = fd;
    accept_thread = named_thread("Docker API", [this] { accept_connections(); });
}

void DockerHttpServer::accept_connections() {
    while (!stopped.load()) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopped.load()) break;
            if (errno != EINTR && errno != ECONNABORTED) sleep_us(50000);  // e.g. out of descriptors
            continue;
        }
        auto connection = std::make_shared<HttpConnection>(fd);
        HttpConnection::Rules rules;
        rules.requests = limit;
        rules.parks = true;
        rules.head_us = core->head_us;
        rules.idle_us = core->idle_us;
        connection->set_rules(std::move(rules));
        if (without_heads) core->dispatch(connection);
        // A new connection has the head time for its first byte and its whole head.
        else core->wait_for_head(connection, core->head_us);
    }
}

void DockerHttpServer::stop() {
    std::lock_guard lock(lifecycle_gate);
    if (stopped.exchange(1) != 0) return;
    if (listener < 0) return;  // never started: the file at the path is not ours
    // Shutting the listener down makes the blocked accept fail; the descriptor is closed
    // only after the accept thread ended, so it never accepts on a reused number.
    ::shutdown(listener, SHUT_RDWR);
    if (accept_thread.joinable()) {
        if (accept_thread.get_id() == std::this_thread::get_id()) accept_thread.detach();
        else accept_thread.join();
    }
    ::close(listener);
    listener = -1;
    ::unlink(path_.c_str());
    // Connections without a request under way end; those being served go on.
    core->waiter.stop();
}

bool DockerHttpServer::is_answering(const std::string& path) {
    sockaddr_un address;
    if (!fill_address(address, path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

}  // namespace Torka::Containers
