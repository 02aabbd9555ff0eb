// DnsService.h
#pragma once
// The name service of the containers on user networks: a UDP socket and a TCP
// listener at 127.0.0.11:53 inside each such run's network namespace, all
// served by one thread of the agent. Answers come from the table the engine
// writes to DNS_TABLE_PATH (read again whenever the file changed), other names
// go to the container's own name servers or the VM's (the answers of those are
// passed on by a short-lived thread per query, so a slow server holds up no
// one). Each TCP connection has a thread of its own that answers its queries
// in turn (each a 2-byte length and the message), asks the servers over TCP
// too, and ends when the client is idle for a while. The TCP connections and
// the forwarded queries are bounded per run, so a container that floods its
// name service slows only itself.

#include <string>

namespace Torka::Containers {

inline constexpr const char* DNS_TABLE_PATH = "/run/torka/dns";
inline constexpr const char* DNS_SERVICE_ADDRESS = "127.0.0.11";

// Starts serving `viewer` in the network namespace `namespace_fd` of `run`
// (whose loopback interface is up). A run that is served already keeps its
// sockets and is served as `viewer` from then on. False with the reason in
// `failure` when the sockets couldn't be made.
bool open_dns_service(const std::string& run, int namespace_fd, const std::string& viewer, std::string& failure);

// Stops serving `run`, ending its TCP connections; nothing when it isn't served.
void close_dns_service(const std::string& run);

}  // namespace Torka::Containers
