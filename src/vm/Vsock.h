#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The four plain vsock functions. Results of 0 or more are descriptors (or success);
// a negative result is the negated errno.
extern "C" {
// A non-blocking, close-on-exec AF_VSOCK stream listener on `port` of any CID (backlog 16).
int torka_vsock_listen(uint32_t port);
// accept4 (non-blocking, close-on-exec); stores the peer's CID in `cid`.
int torka_vsock_accept(int listener, uint32_t* cid);
// A connection to `cid`:`port` with a connect time-out; the descriptor is returned non-blocking.
int torka_vsock_connect(uint32_t cid, uint32_t port, uint32_t timeout_ms);
// Relays standard input and output to `cid`:`port` until the socket's end. Returns 0, or the
// positive errno when the connection could not be made.
int torka_vsock_relay(uint32_t cid, uint32_t port);
}

namespace Torka::Containers {

// How the engine reaches the vsock ports of one VM. The kernel's transport uses AF_VSOCK
// sockets; the user-space device (torka-vsock) is reached through Unix sockets: a connection
// to the device's socket that writes "CONNECT <port>\n" and reads "OK <n>\n" becomes a stream
// to the guest's port, and a guest's connection to host port P arrives on the Unix socket
// "<socket>_P". Callers never see which one a VM uses.
class VsockTransport {
public:
    virtual ~VsockTransport() = default;

    // The guest's CID.
    virtual uint32_t cid() const = 0;
    // A connected, close-on-exec, non-blocking stream to the guest's `port`, or -errno.
    // `timeout_ms` bounds the whole connect.
    virtual int connect(uint32_t port, uint32_t timeout_ms) const = 0;
    // A non-blocking listener for the guest's connections to host `port`, or -errno.
    virtual int listen(uint32_t port) const = 0;
    // Accepts one connection from `listener` (non-blocking, close-on-exec) and stores the
    // peer's CID; -errno on failure.
    virtual int accept(int listener, uint32_t* cid) const = 0;
    // Removes what listen() left behind once its descriptor was closed.
    virtual void forget_listener(uint32_t port) const = 0;
    // "the kernel's vsock" or "torka-vsock", for the log.
    virtual std::string describe() const = 0;
};

// The kernel's vhost-vsock transport over AF_VSOCK sockets.
std::shared_ptr<VsockTransport> kernel_vsock(uint32_t cid);

// The user-space device's transport: `socket` is the Unix socket it serves for the host
// (its --uds-path), `cid` the guest CID it was started with.
std::shared_ptr<VsockTransport> hybrid_vsock(uint32_t cid, std::string socket);

// Connects to the hybrid device's `socket` and asks for the guest's `port` within
// `timeout_ms`. The result is a non-blocking, close-on-exec descriptor, or -errno:
// -ECONNREFUSED when the device closes or answers something other than "OK ...",
// -ETIMEDOUT when nothing came in time. Exposed for tests.
int hybrid_vsock_connect(const std::string& socket, uint32_t port, uint32_t timeout_ms);

}  // namespace Torka::Containers
