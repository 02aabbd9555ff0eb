// GuestNetwork.cpp
#include "GuestNetwork.h"

#include "AgentServer.h"
#include "DhcpMessage.h"
#include "Fd.h"
#include "Log.h"
#include "Processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace Torka::Containers {
namespace {

// The DHCP client is BusyBox's udhcpc. Its script only hands the lease over
// as a file (LEASE below); the agent configures the interface itself.
const char* const DHCP_SCRIPT =
    "#!/bin/sh\n"
    "# Called by udhcpc: hands the lease to the agent, which sets up the interface.\n"
    "case \"$1\" in\n"
    "bound|renew)\n"
    "  printf 'ip=%s\\nsubnet=%s\\nrouter=%s\\ndns=%s\\nmtu=%s\\ndomain=%s\\nsearch=%s\\n' \\\n"
    "    \"$ip\" \"$subnet\" \"$router\" \"$dns\" \"$mtu\" \"$domain\" \"$search\" > 'LEASE.tmp' && mv 'LEASE.tmp' 'LEASE'\n"
    "  ;;\n"
    "esac\n"
    "exit 0\n";

// Every LEASE in the template becomes `lease_file`, the temporary name too. With /r/dhcp.lease the
// script writes /r/dhcp.lease.tmp and moves it over /r/dhcp.lease, so the agent never reads half a
// lease.
std::string dhcp_script(const std::string& lease_file) {
    std::string script = DHCP_SCRIPT;
    for (size_t at; (at = script.find("LEASE")) != std::string::npos;) script.replace(at, 5, lease_file);
    return script;
}

// Reads the current flags and adds IFF_UP, so flags already set stay. The name is cut to IFNAMSIZ
// - 1 bytes, leaving the zeroed request's last byte as its terminator.
bool set_flags_up(int sock, const std::string& name) {
    struct ifreq request = {};
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP;
    return ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

// `request_code` picks what is set: the address (SIOCSIFADDR) or the netmask (SIOCSIFNETMASK).
// Text that isn't a dotted IPv4 address gives false before any ioctl.
bool set_address(int sock, const std::string& name, unsigned long request_code, const std::string& text) {
    struct ifreq request = {};
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* address = reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &address->sin_addr) != 1) return false;
    return ioctl(sock, request_code, &request) == 0;
}

// The first Ethernet interface, eth0 when it exists.
std::string find_uplink() {
    std::vector<std::string> names;
    if (DIR* folder = opendir("/sys/class/net")) {
        while (struct dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "lo") continue;
            std::string type;
            // Only a type file that reads exactly "1" (ARPHRD_ETHER) counts: "1\n" passes, "10"
            // doesn't.
            if (read_small_file("/sys/class/net/" + name + "/type", type) && type.rfind("1", 0) == 0 &&
                (type.size() == 1 || type[1] == '\n'))
                names.push_back(name);
        }
        closedir(folder);
    }
    if (std::find(names.begin(), names.end(), "eth0") != names.end()) return "eth0";
    // readdir's order is arbitrary, so the names are sorted to make the choice the same on every
    // boot when there is no eth0.
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names.front();
}

std::optional<std::string> find_dhcp_client() {
    for (const char* candidate : {"/bin/busybox.static", "/usr/bin/busybox.static", "/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"})
        if (access(candidate, X_OK) == 0) return std::string(candidate);
    return std::nullopt;
}

std::map<std::string, std::string> read_lease(const std::string& path) {
    std::map<std::string, std::string> lease;
    std::string text;
    if (!read_small_file(path, text)) return lease;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        // Splits at the first '=', so a value may hold '=' itself. Lines without one are skipped,
        // and a repeated key keeps its last value. An unreadable file gives an empty map, which
        // bring_up takes as no lease.
        if (equals != std::string::npos) lease[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return lease;
}

// udhcpc hands lists, such as several routers or name servers, as one text with spaces; this
// splits it on any white space.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

int prefix_of(const std::string& mask) {
    struct in_addr address;
    if (inet_pton(AF_INET, mask.c_str(), &address) != 1) return 24;
    return __builtin_popcount(ntohl(address.s_addr));
}

// Configures the interface from the lease; an empty text on success.
std::string apply_lease(int sock, const std::string& name, const std::map<std::string, std::string>& lease,
                        std::string& gateway) {
    auto value = [&](const char* key) {
        auto found = lease.find(key);
        return found == lease.end() ? std::string() : found->second;
    };
    std::string ip = value("ip");
    std::string subnet = value("subnet").empty() ? "255.255.255.0" : value("subnet");
    if (ip.empty()) return "the lease has no address";
    if (!set_address(sock, name, SIOCSIFADDR, ip)) return "address " + ip + ": " + error_text(errno);
    if (!set_address(sock, name, SIOCSIFNETMASK, subnet)) return "netmask " + subnet + ": " + error_text(errno);
    std::string mtu = value("mtu");
    if (!mtu.empty()) {
        struct ifreq request = {};
        strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        request.ifr_mtu = atoi(mtu.c_str());
        // Only MTUs of 576 and more are set. atoi turns text that isn't a number into 0, which is
        // skipped without a message; the uplink text below carries the lease's mtu either way.
        if (request.ifr_mtu >= 576 && ioctl(sock, SIOCSIFMTU, &request) != 0)
            log_line("the uplink's MTU %s couldn't be set: %s", mtu.c_str(), error_text(errno).c_str());
    }
    set_flags_up(sock, name);
    auto routers = words(value("router"));
    if (!routers.empty()) {
        // Only the first router becomes the gateway.
        gateway = routers.front();
        struct rtentry route = {};
        auto* destination = reinterpret_cast<struct sockaddr_in*>(&route.rt_dst);
        auto* mask = reinterpret_cast<struct sockaddr_in*>(&route.rt_genmask);
        auto* via = reinterpret_cast<struct sockaddr_in*>(&route.rt_gateway);
        destination->sin_family = mask->sin_family = via->sin_family = AF_INET;
        if (inet_pton(AF_INET, gateway.c_str(), &via->sin_addr) != 1) return "gateway " + gateway + " isn't an address";
        route.rt_flags = RTF_UP | RTF_GATEWAY;
        route.rt_dev = const_cast<char*>(name.c_str());
        if (ioctl(sock, SIOCADDRT, &route) != 0 && errno != EEXIST) return "default route: " + error_text(errno);
    }
    std::string resolv;
    // The resolver file is written only when the lease names a server or a search list; search
    // falls back to the lease's domain.
    for (const auto& server : words(value("dns"))) resolv += "nameserver " + server + "\n";
    std::string search = value("search").empty() ? value("domain") : value("search");
    if (!search.empty()) resolv += "search " + search + "\n";
    if (!resolv.empty()) {
        std::string failure = write_file_atomically("/etc/resolv.conf", resolv, 0644);
        if (!failure.empty()) log_line("the VM's resolver file couldn't be written: %s", failure.c_str());
    }
    std::string uplink = name + " inet " + ip + "/" + std::to_string(prefix_of(subnet));
    if (!mtu.empty()) uplink += " mtu " + mtu;
    uplink += "\n";
    if (!gateway.empty()) uplink += "default via " + gateway + " dev " + name + "\n";
    return uplink;  // the caller writes it (non-empty means success)
}

// One DHCP exchange: `message` sent up to three times, each time waiting longer
// for a reply of type `wanted` (or a NAK) to transaction `xid`.
std::optional<DhcpReply> dhcp_exchange(int fd, const sockaddr_ll& broadcast, const std::string& message,
                                       uint8_t wanted, uint32_t xid, const MacAddress& mac) {
    std::string packet = dhcp_broadcast_packet(message);
    std::string buffer(2048, '\0');
    for (int attempt = 1; attempt <= 3; attempt++) {
        // A failed send ends the exchange at once rather than trying again.
        if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&broadcast),
                   sizeof broadcast) < 0) {
            log_line("DHCP: sending failed: %s", error_text(errno).c_str());
            return std::nullopt;
        }
        // Try n waits 250·n ms (250, 500, then 750), so an exchange gives up after about 1.5 s.
        // The message is sent afresh at the start of each try.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250 * attempt);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready = {fd, POLLIN, 0};
            int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) break;
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            // Empty reads, packets that dhcp_packet_payload or parse_dhcp_reply refuse, and
            // replies of another type are passed over until the try's time is up.
            if (n <= 0) continue;
            auto payload = dhcp_packet_payload(std::string_view(buffer.data(), static_cast<size_t>(n)));
            if (!payload) continue;
            auto reply = parse_dhcp_reply(*payload, xid, mac);
            // A NAK is returned too, so the caller stops at once instead of waiting out all three
            // tries.
            if (reply && (reply->type == wanted || reply->type == DHCP_NAK)) return reply;
        }
    }
    return std::nullopt;
}

// The uplink's lease from the agent's own DHCP client, over a packet socket on
// the interface, which has no address to send from yet. It takes a few
// milliseconds where BusyBox's udhcpc and its script take hundreds in a VM
// without hardware acceleration, and containers that start right after the
// boot wait for the VM's resolver. None when no server answered; the caller
// then asks udhcpc.
std::optional<std::map<std::string, std::string>> lease_natively(int sock, const std::string& name) {
    struct ifreq request = {};
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFHWADDR, &request) != 0) {
        log_line("DHCP: %s has no hardware address: %s", name.c_str(), error_text(errno).c_str());
        return std::nullopt;
    }
    MacAddress mac;
    for (size_t i = 0; i < mac.size(); i++) mac[i] = static_cast<uint8_t>(request.ifr_hwaddr.sa_data[i]);
    // With a SOCK_DGRAM packet socket the kernel adds and strips the Ethernet header. ETH_P_IP and
    // the bind below limit it to IPv4 frames of this interface, which works before the interface
    // has an address.
    UniqueFd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    if (!fd) {
        log_line("DHCP: no packet socket: %s", error_text(errno).c_str());
        return std::nullopt;
    }
    sockaddr_ll link = {};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (link.sll_ifindex == 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
        log_line("DHCP: the packet socket couldn't be bound to %s: %s", name.c_str(), error_text(errno).c_str());
        return std::nullopt;
    }
    sockaddr_ll broadcast = link;
    broadcast.sll_halen = ETH_ALEN;
    // Frames go to the all-ones Ethernet broadcast address, since no server is known yet.
    memset(broadcast.sll_addr, 0xff, ETH_ALEN);
    uint32_t xid = 0;
    // The transaction id is random. When getrandom doesn't fill it, one is made from the process
    // id instead.
    if (getrandom(&xid, sizeof xid, 0) != sizeof xid) xid = static_cast<uint32_t>(getpid()) ^ 0x5eed1e55u;

    auto offer = dhcp_exchange(fd.get(), broadcast, dhcp_client_message(DHCP_DISCOVER, xid, mac), DHCP_OFFER, xid, mac);
    // No offer, or a NAK to the discover, means no lease. The request then names the offered
    // address and the offering server.
    if (!offer || offer->type != DHCP_OFFER) return std::nullopt;
    auto ack = dhcp_exchange(fd.get(), broadcast,
                             dhcp_client_message(DHCP_REQUEST, xid, mac, offer->address, offer->server), DHCP_ACK,
                             xid, mac);
    if (!ack || ack->type != DHCP_ACK || ack->address == "0.0.0.0") return std::nullopt;
    // What the acknowledgement leaves out, the offer told.
    for (auto [field, offered] : {std::pair{&ack->subnet, &offer->subnet}, {&ack->routers, &offer->routers},
                                  {&ack->dns, &offer->dns}, {&ack->domain, &offer->domain},
                                  {&ack->search, &offer->search}, {&ack->mtu, &offer->mtu}})
        if (field->empty()) *field = *offered;
    // dhcp_lease turns the reply into the key map that configure takes, as read_lease does for
    // udhcpc's file.
    return dhcp_lease(*ack);
}

void bring_up(const std::string& run_folder) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log_line("no socket for the network set-up: %s", error_text(errno).c_str());
        return;
    }
    // Owned from here on, so every return below closes the socket.
    UniqueFd owner(sock);
    if (!set_flags_up(sock, "lo")) log_line("lo couldn't be brought up: %s", error_text(errno).c_str());
    set_address(sock, "lo", SIOCSIFADDR, "127.0.0.1");

    std::string uplink;
    // Up to 500 looks, 10 ms apart (about five seconds), for the driver to make the interface.
    for (int i = 0; i < 500 && uplink.empty(); i++) {  // the driver may still be probing
        uplink = find_uplink();
        if (uplink.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (uplink.empty()) {
        log_line("the VM has no network interface besides lo");
        return;
    }
    if (!set_flags_up(sock, uplink)) log_line("%s couldn't be brought up: %s", uplink.c_str(), error_text(errno).c_str());

    // The lease applied: the uplink file for the engine, then the flag its waiters watch.
    auto configure = [&](const std::map<std::string, std::string>& lease) {
        std::string gateway;
        std::string result = apply_lease(sock, uplink, lease, gateway);
        if (result.find(" inet ") == std::string::npos) {
            log_line("the DHCP lease couldn't be applied to %s: %s", uplink.c_str(), result.c_str());
            return false;
        }
        // The uplink file is written before net.ready, which holds the interface's name. A waiter
        // that sees net.ready therefore finds the uplink write already done.
        std::string failure = write_file_atomically(run_folder + "/uplink", result, 0644);
        if (!failure.empty()) log_line("the uplink file couldn't be written: %s", failure.c_str());
        log_line("network: %s", result.substr(0, result.find('\n')).c_str());
        write_file_atomically(run_folder + "/net.ready", uplink + "\n", 0644);
        return true;
    };
    // The agent's own client runs once. If its lease couldn't be applied, udhcpc is asked as well.
    if (auto lease = lease_natively(sock, uplink)) {
        if (configure(*lease)) return;
    } else {
        log_line("DHCP: no answer to the agent's own client on %s: asking udhcpc", uplink.c_str());
    }

    auto client = find_dhcp_client();
    if (!client) {
        log_line("no DHCP client (BusyBox udhcpc) in the VM: %s stays without an address", uplink.c_str());
        return;
    }
    std::string script = run_folder + "/udhcpc.script";
    std::string lease_file = run_folder + "/dhcp.lease";
    std::string failure = write_file_atomically(script, dhcp_script(lease_file), 0755);
    if (!failure.empty()) {
        log_line("the DHCP script couldn't be written: %s", failure.c_str());
        return;
    }
    // Up to three runs of udhcpc. The old lease file is removed before each, so a lease from an
    // earlier run isn't read as this one's.
    for (int attempt = 1; attempt <= 3; attempt++) {
        unlink(lease_file.c_str());
        std::string error;
        // -f stays in the foreground and -q quits once leased, so run_quietly returns after the
        // script wrote the lease. -n gives up after -t 10 tries, -T 1 second apart, and -O mtu
        // asks for the MTU.
        int status = run_quietly({*client, "udhcpc", "-i", uplink, "-f", "-q", "-n", "-t", "10", "-T", "1",
                                  "-s", script, "-O", "mtu"}, error);
        auto lease = read_lease(lease_file);
        if (!lease.empty()) {
            if (configure(lease)) return;
        } else {
            log_line("DHCP on %s failed (status %d%s%s)", uplink.c_str(), status, error.empty() ? "" : ": ", error.c_str());
        }
    }
}

}  // namespace

void start_network(const std::string& run_folder) {
    // The set-up runs on a thread of its own, so run_init goes on mounting and serving while DHCP
    // waits.
    start_thread([run_folder] {
        bring_up(run_folder);
        // Waiters for the network give up at once instead of at their time limit.
        struct stat st;
        // Only whether net.ready exists matters here. bring_up writes it only after a lease it
        // applied, and then it already names the interface.
        if (stat((run_folder + "/net.ready").c_str(), &st) != 0)
            write_file_atomically(run_folder + "/net.ready", "none\n", 0644);
    });
}

}  // namespace Torka::Containers
