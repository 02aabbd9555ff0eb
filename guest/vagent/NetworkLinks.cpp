// NetworkLinks.cpp
#include "NetworkLinks.h"

#include "NetworkPlan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace Torka::Containers {
namespace {

// One rtnetlink request: the header, a fixed part, then attributes, each
// padded to 4 bytes. Nested attributes are opened and closed around their
// content.
class Request {
public:
    Request(uint16_t type, uint16_t flags) {
        struct nlmsghdr header = {};
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        put(header);
    }
    // Appends the raw bytes of a fixed-size struct, a header or a fixed part, then pads the
    // message to the next 4-byte boundary so the next attribute starts aligned.
    template <typename T>
    void put(const T& value) {
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
        pad();
    }
    void attribute(uint16_t type, const void* data, size_t size) {
        struct rtattr header = {};
        header.rta_type = type;
        // rta_len counts the 4-byte attribute header plus the unpadded payload, not the padding
        // added after it: a 7-byte payload gives RTA_LENGTH 11, and pad() then brings the message
        // to a multiple of 4.
        header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        bytes_.append(reinterpret_cast<const char*>(&header), sizeof header);
        bytes_.append(static_cast<const char*>(data), size);
        pad();
    }
    // The terminating NUL is sent too, so "bridge" goes out as 7 bytes.
    void text(uint16_t type, const std::string& value) { attribute(type, value.c_str(), value.size() + 1); }
    void number(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }
    // Writes an empty attribute header and returns its offset; close() later rewrites its length
    // to cover everything appended since. Nested opens must be closed innermost first.
    size_t open(uint16_t type) {
        size_t at = bytes_.size();
        attribute(type, nullptr, 0);
        return at;
    }
    void close(size_t at) {
        // The length runs from the nested header to the current end, inner padding included:
        // opening IFLA_LINKINFO and adding the kind "bridge" (4 + 7 bytes, padded to 12) gives 4 +
        // 12 = 16.
        auto length = static_cast<unsigned short>(bytes_.size() - at);
        memcpy(bytes_.data() + at + offsetof(struct rtattr, rta_len), &length, sizeof length);
    }
    // The whole message; the sender numbers it.
    std::string finish() {
        auto* header = reinterpret_cast<struct nlmsghdr*>(bytes_.data());
        header->nlmsg_len = static_cast<uint32_t>(bytes_.size());
        return bytes_;
    }

private:
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0'); }
    std::string bytes_;
};

// Always returns false, so callers can write `return exchange(...) || fail(...)` as well as
// `return fail(...)`.
bool fail(std::string& failure, const std::string& what, int error) {
    failure = what + ": " + error_text(error);
    return false;
}

// "02:42:ac:11:00:02" as six bytes (the plan's words are checked already).
std::string mac_bytes(const std::string& mac) {
    std::string bytes;
    // Reads two hex digits at offsets 0, 3, 6, 9, 12 and 15, skipping each ':', so a 17-character
    // MAC gives six bytes; the bound stops before a lone trailing digit.
    for (size_t i = 0; i + 1 < mac.size(); i += 3) bytes.push_back(static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct ifinfomsg link_header(unsigned flags = 0) {
    struct ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_flags = flags;
    // ifi_change names the flags the kernel may touch; setting it equal to ifi_flags means IFF_UP
    // sets only the up flag, and the default 0 changes no flags.
    info.ifi_change = flags;
    return info;
}

}  // namespace

std::optional<LinkSocket> LinkSocket::open(std::string& failure) {
    // Created in the calling thread's network namespace; the socket keeps acting there afterwards.
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        fail(failure, "rtnetlink socket", errno);
        return std::nullopt;
    }
    return LinkSocket(std::move(fd));
}

bool LinkSocket::exchange(std::string request, int& error, std::string* reply) {
    // Each request gets a fresh sequence number, so answers to an earlier request that returned
    // early are told apart and skipped below.
    uint32_t sequence = ++sequence_;
    auto* header = reinterpret_cast<struct nlmsghdr*>(request.data());
    header->nlmsg_seq = sequence;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // A short send fails with EIO; a failed send keeps its errno.
    if (sent != static_cast<ssize_t>(request.size())) {
        error = sent < 0 ? errno : EIO;
        return false;
    }
    std::string buffer(65536, '\0');
    // Reads until the NLMSG_ERROR answer with this sequence arrives; one datagram can hold several
    // messages, and a GET's data message comes before the acknowledgement asked for by NLM_F_ACK
    // in Request.
    while (true) {
        ssize_t n;
        do {
            n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = errno;
            return false;
        }
        size_t left = static_cast<size_t>(n);
        for (auto* message = reinterpret_cast<struct nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence) continue;  // an answer to an earlier request that gave up
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                    error = EIO;
                    return false;
                }
                auto* answer = static_cast<struct nlmsgerr*>(NLMSG_DATA(message));
                // The kernel reports a negative errno; 0 is the plain acknowledgement and means
                // success.
                error = -answer->error;
                return answer->error == 0;
            }
            // Only the first matching non-error message is kept; later ones are read and dropped.
            if (reply && reply->empty()) reply->assign(reinterpret_cast<const char*>(message), message->nlmsg_len);
        }
    }
}

bool LinkSocket::add_bridge(const std::string& name, const std::string& mac, int mtu, std::string& failure) {
    // NLM_F_EXCL makes the request fail with EEXIST when a link of this name exists, instead of
    // changing it. link_header() with no flags leaves the new bridge down.
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    request.put(link_header());
    request.text(IFLA_IFNAME, name);
    std::string address = mac_bytes(mac);
    request.attribute(IFLA_ADDRESS, address.data(), address.size());
    request.number(IFLA_MTU, static_cast<uint32_t>(mtu));
    size_t info = request.open(IFLA_LINKINFO);
    request.text(IFLA_INFO_KIND, "bridge");
    request.close(info);
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "the bridge " + name, error);
}

bool LinkSocket::add_veth(const std::string& name, const std::string& peer, const std::string& peer_mac, int mtu,
                          int peer_namespace, std::string& failure) {
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    request.put(link_header());
    request.text(IFLA_IFNAME, name);
    request.number(IFLA_MTU, static_cast<uint32_t>(mtu));
    // The peer is described inside IFLA_LINKINFO, IFLA_INFO_DATA and VETH_INFO_PEER with its own
    // ifinfomsg and attributes; the three are closed in reverse order so each outer length covers
    // the inner ones. Only the peer gets an address attribute.
    size_t info = request.open(IFLA_LINKINFO);
    request.text(IFLA_INFO_KIND, "veth");
    size_t data = request.open(IFLA_INFO_DATA);
    size_t other = request.open(VETH_INFO_PEER);
    request.put(link_header());
    request.text(IFLA_IFNAME, peer);
    std::string address = mac_bytes(peer_mac);
    request.attribute(IFLA_ADDRESS, address.data(), address.size());
    request.number(IFLA_MTU, static_cast<uint32_t>(mtu));
    // The peer is created directly in the namespace this descriptor refers to.
    request.number(IFLA_NET_NS_FD, static_cast<uint32_t>(peer_namespace));
    request.close(other);
    request.close(data);
    request.close(info);
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "the veth pair " + name + " and " + peer, error);
}

bool LinkSocket::attach_up(const std::string& name, const std::string& bridge, std::string& failure) {
    // IFLA_MASTER takes an index, not a name, so the bridge is looked up first with a request of
    // its own; a missing bridge reports ENODEV.
    auto master = index_of(bridge);
    if (!master) return fail(failure, "the bridge " + bridge, ENODEV);
    Request request(RTM_NEWLINK, 0);
    request.put(link_header(IFF_UP));
    // The link is found by IFLA_IFNAME, since ifi_index in link_header() is 0.
    request.text(IFLA_IFNAME, name);
    request.number(IFLA_MASTER, static_cast<uint32_t>(*master));
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, name + " on the bridge " + bridge, error);
}

bool LinkSocket::set_up(const std::string& name, std::string& failure) {
    Request request(RTM_NEWLINK, 0);
    request.put(link_header(IFF_UP));
    request.text(IFLA_IFNAME, name);
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "bringing " + name + " up", error);
}

bool LinkSocket::add_address(const std::string& name, const std::string& address, std::string& failure) {
    auto parsed = parse_ipv4_prefix(address);
    if (!parsed) return fail(failure, "the address " + address, EINVAL);
    auto index = index_of(name);
    if (!index) return fail(failure, "the address " + address + " on " + name, ENODEV);
    auto [value, prefix] = *parsed;
    struct ifaddrmsg header = {};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = static_cast<unsigned char>(prefix);
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = static_cast<unsigned>(*index);
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    request.put(header);
    // Addresses go out in network byte order; parse_ipv4_prefix returns them in host order.
    uint32_t local = htonl(value);
    request.attribute(IFA_LOCAL, &local, sizeof local);
    request.attribute(IFA_ADDRESS, &local, sizeof local);
    if (prefix < 31) {
        uint32_t broadcast = htonl(value | (~uint32_t(0) >> prefix));
        request.attribute(IFA_BROADCAST, &broadcast, sizeof broadcast);
    }
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "the address " + address + " on " + name, error);
}

bool LinkSocket::replace_default_route(const std::string& gateway, std::string& failure) {
    auto parsed = parse_ipv4(gateway);
    if (!parsed) return fail(failure, "the gateway " + gateway, EINVAL);
    struct rtmsg header = {};
    header.rtm_family = AF_INET;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_BOOT;
    header.rtm_scope = RT_SCOPE_UNIVERSE;
    header.rtm_type = RTN_UNICAST;
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    request.put(header);
    uint32_t via = htonl(*parsed);
    request.attribute(RTA_GATEWAY, &via, sizeof via);
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "the default route via " + gateway, error);
}

bool LinkSocket::delete_default_route(std::string& failure) {
    struct rtmsg header = {};
    header.rtm_family = AF_INET;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_scope = RT_SCOPE_NOWHERE;
    Request request(RTM_DELROUTE, 0);
    request.put(header);
    int error = 0;
    // ESRCH means no matching route and counts as success, so the call can be repeated.
    if (exchange(request.finish(), error) || error == ESRCH) return true;
    return fail(failure, "removing the default route", error);
}

bool LinkSocket::delete_link(const std::string& name, std::string& failure) {
    Request request(RTM_DELLINK, 0);
    request.put(link_header());
    request.text(IFLA_IFNAME, name);
    int error = 0;
    return exchange(request.finish(), error) || fail(failure, "removing " + name, error);
}

// Any failure, a missing interface included, returns none and drops the error number.
std::optional<int> LinkSocket::index_of(const std::string& name) {
    Request request(RTM_GETLINK, 0);
    request.put(link_header());
    request.text(IFLA_IFNAME, name);
    int error = 0;
    std::string reply;
    if (!exchange(request.finish(), error, &reply)) return std::nullopt;
    // The reply's size and type are checked before its ifinfomsg is copied out.
    if (reply.size() < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return std::nullopt;
    auto* message = reinterpret_cast<const struct nlmsghdr*>(reply.data());
    if (message->nlmsg_type != RTM_NEWLINK) return std::nullopt;
    struct ifinfomsg info;
    memcpy(&info, NLMSG_DATA(message), sizeof info);
    return info.ifi_index;
}

namespace {

const char* const NAMESPACES = "/run/netns";

// Namespaces are kept by bind mounts in one folder, itself a shared mount
// point so that the mounts reach every mount namespace made later.
bool prepare_namespace_folder(std::string& failure) {
    // The gate and flag run the setup once per process after it succeeds; a failed attempt leaves
    // ready false, so the next call tries again.
    static std::mutex gate;
    static bool ready = false;
    std::lock_guard<std::mutex> lock(gate);
    if (ready) return true;
    if (!make_folders(NAMESPACES)) return fail(failure, NAMESPACES, errno);
    // MS_SHARED fails with EINVAL when the folder is not yet a mount point; that case bind-mounts
    // the folder onto itself first.
    if (mount("", NAMESPACES, nullptr, MS_SHARED | MS_REC, nullptr) != 0) {
        if (errno != EINVAL) return fail(failure, std::string("making ") + NAMESPACES + " shared", errno);
        // Not a mount point yet: make it one, then shared.
        if (mount(NAMESPACES, NAMESPACES, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount("", NAMESPACES, nullptr, MS_SHARED | MS_REC, nullptr) != 0)
            return fail(failure, std::string("making ") + NAMESPACES + " shared", errno);
    }
    ready = true;
    return true;
}

}  // namespace

std::optional<NamedNamespace> make_namespace(const std::string& name, std::string& failure) {
    if (!prepare_namespace_folder(failure)) return std::nullopt;
    std::string path = std::string(NAMESPACES) + "/" + name;
    {
        // O_EXCL fails with EEXIST when the name is taken. The empty file is only the bind-mount
        // target and is closed at the end of this block.
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
        if (!file) {
            fail(failure, "the network namespace " + path, errno);
            return std::nullopt;
        }
    }
    // A thread of its own enters the new namespace: the agent's other
    // threads stay where they are, and the thread ends with its work.
    NamedNamespace made;
    std::string error;
    // made and error are captured by reference and read only after join(), so the thread has
    // finished with them first.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            fail(error, "a new network namespace", errno);
            return;
        }
        // Binding the thread's namespace onto the file keeps the namespace alive after the thread
        // exits.
        if (mount("/proc/thread-self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail(error, "keeping the network namespace at " + path, errno);
            return;
        }
        // Opened inside the thread, so the socket acts on the new namespace.
        made.links = LinkSocket::open(error);
    }).join();
    if (made.links) made.handle.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!made.links || !made.handle) {
        // An empty error means the thread succeeded and the open just above failed, so its errno
        // is reported.
        failure = error.empty() ? "opening " + path + ": " + error_text(errno) : error;
        std::string ignored;
        // Cleanup undoes the mount and the file; its own failure is ignored so the first error is
        // the one returned.
        remove_namespace(name, ignored);
        return std::nullopt;
    }
    return made;
}

bool remove_namespace(const std::string& name, std::string& failure) {
    std::string path = std::string(NAMESPACES) + "/" + name;
    // MNT_DETACH detaches even while the namespace is in use. EINVAL (not a mount point, as when
    // creation stopped before the mount) and ENOENT (no file) are accepted, so removal works on
    // half-made or missing namespaces.
    if (umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
        return fail(failure, "unmounting " + path, errno);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(failure, "removing " + path, errno);
    return true;
}

}  // namespace Torka::Containers
