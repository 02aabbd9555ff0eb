// AgentServer.h
#pragma once
// Accepts connections and serves one request on each, one thread per
// connection so that any number of requests run at once.

#include <functional>
#include <string>

namespace Torka::Containers {

// Serves the agent protocol on a listening socket; never returns.
void serve_agent(int listener);

// Listens on vsock port `port` of any CID; -1 with errno on failure.
int listen_vsock(unsigned port);

// Listens on a Unix socket path (replacing a stale socket file) with the
// given file mode; -1 with errno on failure.
int listen_unix_path(const std::string& path, unsigned mode);

// Listens on TCP `port` of the loopback address 127.0.0.1 only; -1 with errno on
// failure (EADDRNOTAVAIL while lo has no address yet).
int listen_loopback_tcp(unsigned port);

// Relays every connection accepted on `listener` to a fresh connection made
// by `connect_upstream` (which returns -1 when it can't connect); never
// returns. Serves the VM's /run/docker.sock and the registry mirror's port.
void serve_relay(int listener, std::function<int()> connect_upstream, const char* what);

// Connects to vsock CID `cid`, port `port`; -1 with errno on failure.
int connect_vsock(unsigned cid, unsigned port);

// Connects to a Unix socket path; -1 with errno on failure.
int connect_unix_path(const std::string& path);

// Starts a detached thread with a small stack running `work`.
bool start_thread(std::function<void()> work);

}  // namespace Torka::Containers
