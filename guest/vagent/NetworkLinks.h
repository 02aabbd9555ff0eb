// NetworkLinks.h
#pragma once
// Interfaces, addresses, routes and named network namespaces, set up with
// rtnetlink directly. Starting a container is on the path of every
// `docker run`, and under software emulation each run of a program such as
// `ip` costs close to a tenth of a second, so the agent speaks to the kernel
// itself.
//
// Every method returns false with a message in `failure` ("what: why") when
// the kernel refused.

#include "Fd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Torka::Containers {

// A rtnetlink socket. It acts on the network namespace it was made in,
// whatever thread uses it later.
class LinkSocket {
public:
    // A socket in the calling thread's namespace.
    static std::optional<LinkSocket> open(std::string& failure);

    // A bridge with its MAC and MTU, down.
    bool add_bridge(const std::string& name, const std::string& mac, int mtu, std::string& failure);
    // A veth pair: `name` here, `peer` made directly in the namespace of
    // `peer_namespace` (a descriptor of it) with its MAC; both with `mtu`.
    bool add_veth(const std::string& name, const std::string& peer, const std::string& peer_mac, int mtu,
                  int peer_namespace, std::string& failure);
    // Joins the interface to a bridge (of this namespace) and brings it up.
    bool attach_up(const std::string& name, const std::string& bridge, std::string& failure);
    bool set_up(const std::string& name, std::string& failure);
    // "a.b.c.d/p" on the interface, with the broadcast address of the prefix.
    bool add_address(const std::string& name, const std::string& address, std::string& failure);
    // The default route through `gateway`, replacing any other.
    bool replace_default_route(const std::string& gateway, std::string& failure);
    // Removes the default route; true when there was none either.
    bool delete_default_route(std::string& failure);
    bool delete_link(const std::string& name, std::string& failure);
    // The interface's index, or none.
    std::optional<int> index_of(const std::string& name);

private:
    explicit LinkSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    // Sends one request and reads the kernel's answer: true on success, else
    // the error number in `error`. `reply`, when given, gets the first
    // message of a GET request's answer.
    bool exchange(std::string request, int& error, std::string* reply = nullptr);

    UniqueFd fd_;
    uint32_t sequence_ = 0;
};

// /run/netns/<name>: a new network namespace kept by a bind mount, as
// `ip netns` makes them, with a socket inside it (lo is still down). Fails
// when the name is taken.
struct NamedNamespace {
    UniqueFd handle;  // the namespace itself, for moving interfaces into it
    std::optional<LinkSocket> links;
};
std::optional<NamedNamespace> make_namespace(const std::string& name, std::string& failure);
// Unmounts and removes /run/netns/<name>; the namespace ends with its last user.
bool remove_namespace(const std::string& name, std::string& failure);

}  // namespace Torka::Containers
