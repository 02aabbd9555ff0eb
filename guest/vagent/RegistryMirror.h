// RegistryMirror.h
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// BuildKit's registry mirror in the VM (127.0.0.1:1236): the engine's local registry
// service, reached through the engine's API port. The VM's own network namespace is also
// that of every --network host container, so the mirror passes on only what a registry
// client asks of a mirror, GET and HEAD of /v2/ paths without a body, each on a fresh
// upstream connection that closes after its answer; anything else is answered 403 and the
// connection closed. So the port never lends a container the engine's whole API.

// The request head to send upstream for the head `head` (up to and including the empty
// line), or "" when the mirror refuses it: the request line and headers as they came, less
// any Connection header, plus "Connection: close".
std::string mirror_request(std::string_view head);

// Serves the listening socket (never returns); `connect_upstream` opens a connection to the
// engine's API (-1 when it can't).
void serve_registry_mirror(int listener, std::function<int()> connect_upstream);

}  // namespace Torka::Containers
