/*
 * Reaches a VM's vsock ports in two ways behind VsockTransport. C-callable wrappers handle
 * AF_VSOCK sockets: listen, accept, connect with a time-out, and a relay between standard input
 * and output. A Unix-socket transport serves the user-space torka-vsock device. KernelVsock
 * forwards straight to the C functions. HybridVsock maps host ports to Unix socket files and opens
 * guest streams through hybrid_vsock_connect's CONNECT handshake. Apart from the relay, failures
 * come back as a negated errno.
 */
#include "vm/Vsock.h"

#include "base/Files.h"
#include "base/Time.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW
// Lets the option name compile against headers that do not define it.
#define SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW 8
#endif

namespace {

// errno is saved before close, which may change it, so each failing step ends in a single return.
int fail_closing(int fd) {
    int code = errno;
    ::close(fd);
    return -code;
}

}  // namespace

extern "C" int torka_vsock_listen(uint32_t port) {
    int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = VMADDR_CID_ANY;
    address.svm_port = port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail_closing(fd);
    if (::listen(fd, 16) != 0) return fail_closing(fd);
    return fd;
}

extern "C" int torka_vsock_accept(int listener, uint32_t* cid) {
    sockaddr_vm address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -errno;
    if (cid) *cid = address.svm_cid;
    return fd;
}

// The socket stays blocking during connect so that the connect time-out applies; O_NONBLOCK is set
// only afterwards. Example: timeout_ms 2500 gives 2 seconds and 500000 microseconds.
extern "C" int torka_vsock_connect(uint32_t cid, uint32_t port, uint32_t timeout_ms) {
    int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // The option takes a pair of 64-bit seconds and microseconds, whatever the platform's timeval
    // looks like.
    struct {
        int64_t seconds;
        int64_t microseconds;
    } timeout{timeout_ms / 1000, static_cast<int64_t>(timeout_ms % 1000) * 1000};
    if (::setsockopt(fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, &timeout, sizeof timeout) != 0)
        return fail_closing(fd);
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = cid;
    address.svm_port = port;
    int result;
    do result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) return fail_closing(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_closing(fd);
    return fd;
}

// Connects with a 5000 ms limit and then clears O_NONBLOCK, so the reads and writes below wait
// instead of failing with EAGAIN; a failed connect returns its errno made positive again.
extern "C" int torka_vsock_relay(uint32_t cid, uint32_t port) {
    int fd = torka_vsock_connect(cid, port, 5000);
    if (fd < 0) return -fd;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    // Static keeps the 64 KiB buffer off the stack. One buffer serves both directions, because
    // each chunk is fully written before the next read.
    static char buffer[65536];
    bool input_open = true;
    while (true) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // The socket is the first entry, so a count of 1 drops standard input once it has ended;
        // -1 waits without limit.
        int ready = ::poll(watched, input_open ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (input_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // End of input, or a read error, half-closes the socket for writing: the guest sees
            // the end of stream while its reply can still arrive.
            if (got <= 0) {
                ::shutdown(fd, SHUT_WR);
                input_open = false;
            } else if (!Torka::Containers::write_all(fd, std::string_view(buffer, static_cast<size_t>(got)))) {
                ::close(fd);
                return 0;
            }
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            // The socket's end or a read error ends the relay; a failed write on either side
            // returns 0 at once.
            if (got <= 0) break;
            if (!Torka::Containers::write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<size_t>(got)))) {
                ::close(fd);
                return 0;
            }
        }
    }
    ::close(fd);
    return 0;
}

namespace Torka::Containers {

namespace {

// listen ignores cid_ because the listener binds any CID, and forget_listener does nothing because
// an AF_VSOCK listener leaves no file behind.
class KernelVsock final : public VsockTransport {
public:
    explicit KernelVsock(uint32_t cid) : cid_(cid) {}
    uint32_t cid() const override { return cid_; }
    int connect(uint32_t port, uint32_t timeout_ms) const override {
        return torka_vsock_connect(cid_, port, timeout_ms);
    }
    int listen(uint32_t port) const override { return torka_vsock_listen(port); }
    int accept(int listener, uint32_t* cid) const override { return torka_vsock_accept(listener, cid); }
    void forget_listener(uint32_t) const override {}
    std::string describe() const override { return "the kernel's vsock"; }

private:
    uint32_t cid_;
};

// Fills a Unix socket address; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un& address) {
    // Zeroing first keeps the copied path NUL-terminated. An empty path, or one as long as
    // sun_path or longer, is refused rather than truncated.
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Each host port P becomes the socket file socket_ + "_" + P, where the device hands over guest
// connections; outgoing connects go to socket_ itself. Example: "/run/t/vsock" and port 1024 give
// "/run/t/vsock_1024".
class HybridVsock final : public VsockTransport {
public:
    HybridVsock(uint32_t cid, std::string socket) : cid_(cid), socket_(std::move(socket)) {}
    uint32_t cid() const override { return cid_; }
    int connect(uint32_t port, uint32_t timeout_ms) const override {
        return hybrid_vsock_connect(socket_, port, timeout_ms);
    }
    int listen(uint32_t port) const override {
        sockaddr_un address;
        std::string path = listener_path(port);
        if (!unix_address(path, address)) return -ENAMETOOLONG;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        ::unlink(path.c_str());  // a socket file left by an earlier start
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail_closing(fd);
        // A failed listen also unlinks the file that bind just created, since the closed
        // descriptor can no longer serve it.
        if (::listen(fd, 16) != 0) {
            int code = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return -code;
        }
        return fd;
    }
    int accept(int listener, uint32_t* cid) const override {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return -errno;
        // Only the device can reach this socket (it lies in the engine's private runtime
        // folder), and the device serves one guest.
        if (cid) *cid = cid_;
        return fd;
    }
    // Closing a Unix listener leaves its socket file in place; this removes it.
    void forget_listener(uint32_t port) const override { ::unlink(listener_path(port).c_str()); }
    std::string describe() const override { return "torka-vsock"; }

private:
    std::string listener_path(uint32_t port) const { return socket_ + "_" + std::to_string(port); }
    uint32_t cid_;
    std::string socket_;
};

}  // namespace

std::shared_ptr<VsockTransport> kernel_vsock(uint32_t cid) { return std::make_shared<KernelVsock>(cid); }

std::shared_ptr<VsockTransport> hybrid_vsock(uint32_t cid, std::string socket) {
    return std::make_shared<HybridVsock>(cid, std::move(socket));
}

// The deadline is fixed before connecting, so the connect and the answer loop share one budget.
// Example: timeout_ms 3000 with a connect that takes 1 s leaves about 2000 ms for the answer.
int hybrid_vsock_connect(const std::string& socket, uint32_t port, uint32_t timeout_ms) {
    int64_t deadline = monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000;
    sockaddr_un address;
    if (!unix_address(socket, address)) return -ENAMETOOLONG;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // A Unix connect waits only while the listener's backlog is full; the send time-out bounds that.
    timeval limit{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result;
    do result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // A Unix connect stopped by the send time-out fails with EAGAIN; it is reported as
        // ETIMEDOUT, the same code the answer loop gives when time runs out.
        if (errno == EAGAIN) errno = ETIMEDOUT;
        return fail_closing(fd);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_closing(fd);

    std::string request = "CONNECT " + std::to_string(port) + "\n";
    // MSG_NOSIGNAL keeps a closed device from raising SIGPIPE; a short or failed send counts as a
    // refusal.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -ECONNREFUSED;
    }
    // The answer line is read one byte at a time: the guest's stream follows it at once and
    // belongs to the caller.
    std::string answer;
    while (true) {
        int64_t left = deadline - monotonic_us();
        if (left <= 0) {
            ::close(fd);
            return -ETIMEDOUT;
        }
        pollfd watched{fd, POLLIN, 0};
        // The wait is rounded up to whole milliseconds so that a remainder under 1 ms still waits
        // instead of spinning. Example: 1500 µs left gives 2 ms.
        int ready = ::poll(&watched, 1, static_cast<int>((left + 999) / 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail_closing(fd);
        if (ready == 0) continue;
        char byte;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            ::close(fd);
            return -ECONNREFUSED;
        }
        if (byte == '\n') break;
        answer.push_back(byte);
        // A line longer than 64 bytes is refused, which bounds the loop when the device never
        // sends a newline.
        if (answer.size() > 64) {
            ::close(fd);
            return -ECONNREFUSED;
        }
    }
    // Only the "OK " prefix is checked. The descriptor now sits right after the newline, so the
    // caller's first read gets guest data.
    if (answer.rfind("OK ", 0) != 0) {
        ::close(fd);
        return -ECONNREFUSED;
    }
    return fd;
}

}  // namespace Torka::Containers
