/*
 * Exercises the published-port helpers. It covers parsing container port keys and host port
 * ranges, building bindings from a host config, config and image, choosing listen addresses, and
 * choosing relayed and planned ports from assigned host ports. The socket tests open real
 * listeners through PublishedPort::open and probe them with loopback connects. open_bindings is
 * driven through a PortOpener callback that can fake taken ports. Each test that opens a port
 * closes it before it ends, so the same port number can be reopened later.
 */
#include "containers/PublishedPort.h"

#include "base/DockerError.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

// Each row pairs a key with the expected parse; an empty number means parse_port must return
// nothing. The table expects stray slashes to be tolerated ("/53//udp/" still gives 53 over udp)
// and only tcp and udp suffixes to be accepted. It also expects 99999 and -1 to be refused while
// 65535 is accepted.
TEST(PublishedPortTest, PortKeys) {
    struct Row {
        const char* key;
        std::optional<int32_t> number;
        bool udp;
    };
    const Row rows[] = {
        {"80", 80, false},        {"80/tcp", 80, false},   {"53/udp", 53, true},     {"/53//udp/", 53, true},
        {"53/sctp", {}, false},   {"http", {}, false},     {"80/tcp/x", {}, false},  {"", {}, false},
        {"99999/tcp", {}, false}, {"-1/tcp", {}, false},   {"65535/udp", 65535, true},
    };
    for (auto& row : rows) {
        auto parsed = parse_port(row.key);
        // ASSERT rather than EXPECT, because the dereference of row.number below is only valid
        // once both sides agree that a number exists.
        ASSERT_EQ(parsed.has_value(), row.number.has_value()) << row.key;
        if (!parsed) continue;
        EXPECT_EQ(parsed->number, *row.number) << row.key;
        EXPECT_EQ(parsed->udp, row.udp) << row.key;
    }
}

// The table expects {0,0} for empty, unparsable or three-part text, and one port to give both
// ends. Surrounding spaces are trimmed. "8002-8000" collapses to 8002..8002, "0-8000" gives 0..0,
// and "-8000" is read as 8000..8000.
TEST(PublishedPortTest, HostPortRanges) {
    struct Row {
        const char* text;
        int32_t lower, upper;
    };
    const Row rows[] = {
        {"", 0, 0},          {"8080", 8080, 8080},   {" 8080 ", 8080, 8080}, {"8000-8002", 8000, 8002},
        {"8002-8000", 8002, 8002}, {"0-8000", 0, 0}, {"x", 0, 0},           {"-8000", 8000, 8000},
        {"1-2-3", 0, 0},
    };
    for (auto& row : rows) {
        auto [lower, upper] = host_port_range(row.text);
        EXPECT_EQ(lower, row.lower) << row.text;
        EXPECT_EQ(upper, row.upper) << row.text;
    }
}

// The PortBindings entries come first: each list item becomes one binding with its HostIp and
// HostPort range, and 53/udp's null becomes one binding with no host port. PublishAllPorts then
// adds the exposed ports of config and image without repeats, skipping 80/tcp because it is
// already bound. That gives 2 + 1 + 2 = 5 bindings.
TEST(PublishedPortTest, BindingsFromHostConfigAndPublishAll) {
    Json host = Json::parse(R"({"PortBindings": {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8080"},
                                                            {"HostPort": "9000-9002"}],
                                                 "53/udp": null},
                                "PublishAllPorts": true})");
    Json config = Json::parse(R"({"ExposedPorts": {"80/tcp": {}, "7000/tcp": {}}})");
    Json image = Json::parse(R"({"ExposedPorts": {"6000/udp": {}, "7000/tcp": {}}})");
    auto bindings = port_bindings(host, config, image);
    ASSERT_EQ(bindings.size(), 5u);
    EXPECT_EQ(bindings[0].port, "80/tcp");
    EXPECT_EQ(bindings[0].host_ip, "127.0.0.1");
    EXPECT_EQ(bindings[0].lower, 8080);
    EXPECT_EQ(bindings[1].lower, 9000);
    EXPECT_EQ(bindings[1].upper, 9002);
    EXPECT_EQ(bindings[2].port, "53/udp");  // a value that is not a list: one empty binding
    EXPECT_EQ(bindings[2].lower, 0);
    EXPECT_EQ(bindings[3].port, "6000/udp");  // exposed keys in byte order, bound ones skipped
    EXPECT_EQ(bindings[4].port, "7000/tcp");

    host["PublishAllPorts"] = "true";  // only the boolean counts
    // 3 = the two 80/tcp items plus the empty 53/udp binding; no exposed ports are added once the
    // flag isn't a boolean.
    EXPECT_EQ(port_bindings(host, config, image).size(), 3u);
}

TEST(PublishedPortTest, ListenAddresses) {
    auto loopback = listen_addresses("");
    ASSERT_EQ(loopback.size(), 2u);
    EXPECT_EQ(loopback[0].address, "127.0.0.1");
    EXPECT_EQ(loopback[1].address, "::1");
    EXPECT_FALSE(loopback[1].named);  // IPv6 that wasn't asked for may be missing
    auto all = listen_addresses("0.0.0.0");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].address, "::");
    EXPECT_FALSE(all[1].named);
    auto v6 = listen_addresses("::1");
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_TRUE(v6[0].named);
}

// assigned maps container port keys to the host ports opened for them. The expected result follows
// the std::map key order ("443/tcp" < "53/udp" < "80"). It keeps one relay for port 80 although
// two IPs share host 8080, keeps 8443 but not 1236 for 443/tcp, and has none for the sctp key.
TEST(PublishedPortTest, RelayedPortsSkipRepeatsAndTheMirrorPort) {
    std::map<std::string, std::vector<HostPort>> assigned = {
        {"80", {{"", 8080}, {"127.0.0.1", 8080}}},
        {"53/udp", {{"", 1236}}},
        {"443/tcp", {{"", 1236}, {"", 8443}}},
        {"9/sctp", {{"", 9}}},
    };
    auto relayed = relayed_ports(assigned);
    ASSERT_EQ(relayed.size(), 3u);
    EXPECT_EQ(relayed[0].proto, "tcp");
    EXPECT_EQ(relayed[0].host, 8443);
    EXPECT_EQ(relayed[0].container, 443);
    EXPECT_EQ(relayed[1].proto, "udp");
    EXPECT_EQ(relayed[1].host, 1236);
    EXPECT_EQ(relayed[2].host, 8080);
    EXPECT_EQ(relayed[2].container, 80);
}

// A TCP socket holding a loopback port, as another program would.
struct Holder {
    int fd = -1;
    int port = 0;
    // Port 0 lets the kernel choose any free loopback port; getsockname then reads back the chosen
    // number, and listen keeps it occupied for later binds.
    Holder() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // sin_port is in network byte order, so it is converted before tests compare it with
        // port().
        port = ntohs(address.sin_port);
    }
    // Closing in the destructor frees the port when the test's scope ends.
    ~Holder() { ::close(fd); }
};

bool can_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A TCP port with container port 80 and a target function that always yields no target.
std::shared_ptr<PublishedPort> open_tcp(const std::string& ip, int port) {
    return PublishedPort::open(ip, port, false, nullptr, 80, [] { return std::optional<std::string>(); });
}

// Port 0 yields a free port that port() reports. After close() connects are refused, and
// begin_close() returning false shows the port is closed already.
TEST(PublishedPortTest, AFreePortListensUntilClosed) {
    auto port = open_tcp("127.0.0.1", 0);
    ASSERT_GT(port->port(), 0);
    EXPECT_TRUE(can_connect(port->port()));
    port->close();
    EXPECT_FALSE(can_connect(port->port()));
    EXPECT_FALSE(port->begin_close());
}

TEST(PublishedPortTest, ATakenPortNamesTheAddress) {
    Holder held;
    try {
        open_tcp("127.0.0.1", held.port);
        FAIL() << "the port was taken";
    } catch (const DockerError& error) {
        std::string expected = "Bind for 127.0.0.1:" + std::to_string(held.port) + " failed: port is already allocated";
        // Only the message's prefix is compared, so extra text after it does not fail the test.
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected) << error.what();
    }
}

// tried records, in order, each host port that open_bindings hands the opener. The sctp binding
// causes no call. For the range 8000-8002, 8000 and 8001 throw and 8002 succeeds, so one listener
// opens and the search stops there.
TEST(PublishedPortTest, RangesTryEachPortAndFailWithTheRange) {
    std::vector<int32_t> tried;
    // Ports 8000 and 8001 are taken; any other port opens a real free listener.
    PortOpener opener = [&](const std::string& ip, int32_t port, bool udp, int32_t container_port) {
        tried.push_back(port);
        if (port == 8000 || port == 8001) throw DockerError(500, "taken " + std::to_string(port));
        // The real listener opens on port 0, so the test does not need 8002 or 9000 to be free;
        // its actual number therefore differs from the one asked for.
        return PublishedPort::open(ip, 0, udp, nullptr, container_port, [] { return std::optional<std::string>(); });
    };
    auto opened = open_bindings({PortBinding{"53/sctp", "", 1, 1}, PortBinding{"80/tcp", "127.0.0.1", 8000, 8002}},
                                opener);
    EXPECT_EQ(tried, (std::vector<int32_t>{8000, 8001, 8002}));  // the sctp key opens nothing
    ASSERT_EQ(opened.listeners.size(), 1u);
    ASSERT_EQ(opened.assigned["80/tcp"].size(), 1u);
    EXPECT_EQ(opened.assigned["80/tcp"][0].ip, "127.0.0.1");
    // assigned records the listener's actual port, not the 8002 that was requested.
    EXPECT_EQ(opened.assigned["80/tcp"][0].port, opened.listeners[0]->port());
    PublishedPort::close_all(opened.listeners);

    // A later binding that can't open closes the listeners opened before it.
    std::shared_ptr<PublishedPort> first;
    // Wraps opener to remember the last listener it opened, so the test can check that the
    // listener was closed after a later binding failed.
    PortOpener keeping = [&](const std::string& ip, int32_t port, bool udp, int32_t container_port) {
        auto port_opened = opener(ip, port, udp, container_port);
        first = port_opened;
        return port_opened;
    };
    struct Row {
        PortBinding failing;
        std::string message;
    };
    const Row rows[] = {
        {{"81/tcp", "", 8000, 8001}, "Bind for 0.0.0.0:8000-8001 failed: port is already allocated"},
        {{"81/tcp", "127.0.0.1", 8001, 8001}, "taken 8001"},
    };
    for (auto& row : rows) {
        try {
            open_bindings({PortBinding{"80/tcp", "127.0.0.1", 9000, 9000}, row.failing}, keeping);
            FAIL() << row.message;
        } catch (const DockerError& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
        // first is the 9000 listener opened before the failing binding; it must already refuse
        // connects and report itself closed.
        ASSERT_TRUE(first);
        EXPECT_FALSE(can_connect(first->port()));
        EXPECT_FALSE(first->begin_close());  // closed already
    }
}

// An empty IP listens on IPv4 loopback and, where the host supports it, on ::1 with the same port
// number. ECONNREFUSED would mean ::1 exists but nothing listens on it, so only that error fails
// the test.
TEST(PublishedPortTest, LoopbackWithoutAddressSharesOnePortOnBothFamilies) {
    auto port = open_tcp("", 0);
    EXPECT_TRUE(can_connect(port->port()));
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port->port()));
        int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // With IPv6 on the host, ::1 listens on the same port; without it only IPv4 does.
        if (result != 0) {
            EXPECT_NE(errno, ECONNREFUSED);
        }
        ::close(fd);
    }
    port->close();
}

// A UDP port runs receive threads. Reopening the same port number straight after close() shows the
// socket was released.
TEST(PublishedPortTest, UdpPortClosesItsReceiveLoop) {
    auto port = PublishedPort::open("127.0.0.1", 0, true, nullptr, 53, [] { return std::optional<std::string>(); });
    ASSERT_GT(port->port(), 0);
    // A datagram without a target is dropped; the loop keeps going until closed.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port->port()));
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
    ::close(fd);
    port->close();  // returns once every receive thread ended
    // The port is free again.
    auto again = PublishedPort::open("127.0.0.1", port->port(), true, nullptr, 53,
                                     [] { return std::optional<std::string>(); });
    // Equal numbers prove the earlier socket no longer held the port.
    EXPECT_EQ(again->port(), port->port());
    again->close();
}

// plan_ports uses one endpoint address for every port line. The table expects the non-internal
// endpoint of network "a" over "b", the first endpoint when all are internal, and no lines without
// endpoints. The key "0/tcp" yields no line, and lines follow map key order, so 53/udp precedes
// 80/tcp.
TEST(PublishedPortTest, PlanPortsUseTheGatewayEndpointsAddress) {
    auto endpoint = [](const char* network, const char* address, bool internal) {
        Endpoint made;
        made.network_name = network;
        // The literals are valid addresses, so the optional returned by IPv4::parse is
        // dereferenced directly.
        made.address = *IPv4::parse(address);
        made.is_internal = internal;
        return made;
    };
    std::map<std::string, std::vector<HostPort>> assigned = {{"80/tcp", {{"127.0.0.1", 8080}}},
                                                             {"53/udp", {{"", 5353}}},
                                                             {"0/tcp", {{"", 8081}}}};
    struct Row {
        std::vector<Endpoint> endpoints;
        const char* address;  // none: no port lines
    };
    const Row rows[] = {
        {{endpoint("b", "172.18.0.2", false), endpoint("a", "172.19.0.2", false)}, "172.19.0.2"},
        {{endpoint("a", "172.19.0.2", true), endpoint("b", "172.18.0.2", false)}, "172.18.0.2"},
        {{endpoint("a", "172.19.0.3", true)}, "172.19.0.3"},  // all internal: the first endpoint
        {{}, nullptr},
    };
    for (auto& row : rows) {
        auto ports = plan_ports(assigned, row.endpoints);
        if (!row.address) {
            EXPECT_TRUE(ports.empty());
            continue;
        }
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[0].proto, "udp");
        EXPECT_EQ(ports[0].host, 5353);
        EXPECT_EQ(ports[0].container, 53);
        EXPECT_EQ(ports[1].proto, "tcp");
        EXPECT_EQ(ports[1].host, 8080);
        EXPECT_EQ(ports[1].container, 80);
        for (auto& port : ports) EXPECT_EQ(port.address.to_string(), row.address);
    }
}

// Whether this host can listen on ::1 at all.
bool host_has_ipv6() {
    // Binding ::1, rather than only creating the socket, also checks that the loopback address
    // itself is configured.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A host without IPv6 publishes a port without an address, or with an IPv4 address, on
// IPv4 alone; only an IPv6 address asked for by name fails. With IPv6, all of them open.
TEST(PublishedPortTest, OnlyANamedIPv6AddressNeedsIPv6) {
    bool ipv6 = host_has_ipv6();
    struct Row {
        const char* host_ip;
        bool needs_ipv6;
    };
    // "localhost" is expected to behave like the IPv4 rows, opening without IPv6.
    const Row rows[] = {{"", false}, {"127.0.0.1", false}, {"localhost", false}, {"::1", true}};
    for (auto& row : rows) {
        for (bool udp : {false, true}) {
            try {
                // Each address is tried for TCP and UDP. Success is wrong only when the address
                // needs IPv6 and the host lacks it; failure is accepted only in that case, with
                // the exact message.
                auto port = PublishedPort::open(row.host_ip, 0, udp, nullptr, 80,
                                                [] { return std::optional<std::string>(); });
                EXPECT_TRUE(ipv6 || !row.needs_ipv6) << row.host_ip;
                if (!row.needs_ipv6) {
                    // UDP can't be probed with a connect, so only TCP listeners are checked for
                    // reachability.
                    EXPECT_TRUE(udp || can_connect(port->port())) << row.host_ip;
                }
                port->close();
            } catch (const DockerError& error) {
                EXPECT_TRUE(!ipv6 && row.needs_ipv6) << row.host_ip << ": " << error.what();
                EXPECT_EQ(std::string(error.what()), "IPv6 isn't available for ::1");
            }
        }
    }
}


// A target that holds every relay's thread until released, so connections stay counted.
struct HeldTarget {
    // Guards waiting and released; changed wakes both the blocked relays and wait_for.
    std::mutex gate;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
    // Each relay that calls the target counts itself in waiting, wakes wait_for, and then blocks
    // until release(). It then returns no target, so the relay ends and its connection closes.
    TargetFunc func() {
        return [this]() -> std::optional<std::string> {
            std::unique_lock lock(gate);
            waiting++;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return std::nullopt;
        };
    }
    // Waits up to 30 s until count relays are blocked; it returns false on timeout so an ASSERT
    // fails instead of the test hanging.
    bool wait_for(int count) {
        std::unique_lock lock(gate);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= count; });
    }
    // Setting released under the lock before notify_all ensures no relay misses the wake-up.
    void release() {
        std::lock_guard lock(gate);
        released = true;
        changed.notify_all();
    }
};

// Unlike can_connect, it keeps the socket open and returns it; a failed connect is recorded as a
// test failure.
int connect_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// How a connection ended within `most_ms`: "reset", "closed", or "open" when it didn't.
std::string ending(int fd, int most_ms = 10000) {
    // poll reports readable both at end of stream and after a reset. recv with MSG_DONTWAIT tells
    // them apart: 0 bytes means an orderly close, ECONNRESET means a reset, and anything else
    // counts as data.
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, most_ms) <= 0) return "open";
    char byte;
    ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0) return "closed";
    return got < 0 && errno == ECONNRESET ? "reset" : "data";
}

// Two ports share one ConnectionLimit of 3, and each port allows 2 connections. Two connections on
// first fill its own limit, so a third is reset. One on second brings the container to 3, so
// another on second is reset although second holds only 1.
TEST(PublishedPortTest, ConnectionsBeyondThePortsAndTheContainersLimitsAreReset) {
    HeldTarget target;
    ConnectionLimit container(3);
    auto first = PublishedPort::open("127.0.0.1", 0, false, nullptr, 80, target.func(), container, 2);
    auto second = PublishedPort::open("127.0.0.1", 0, false, nullptr, 81, target.func(), container, 2);
    std::vector<int> held = {connect_tcp(first->port()), connect_tcp(first->port())};
    // Waiting until both relays sit in the target ensures they are counted before the over-limit
    // connect.
    ASSERT_TRUE(target.wait_for(2));
    // The port's own limit: its third connection is reset at once.
    int over_port = connect_tcp(first->port());
    EXPECT_EQ(ending(over_port), "reset");
    // The other port still has room of its own, but the container only for one more.
    held.push_back(connect_tcp(second->port()));
    ASSERT_TRUE(target.wait_for(3));
    int over_container = connect_tcp(second->port());
    EXPECT_EQ(ending(over_container), "reset");
    // 100 ms is enough here: held connections must stay quiet while the target blocks.
    for (int fd : held) EXPECT_EQ(ending(fd, 100), "open");

    // Relays that end give their slots back.
    target.release();
    for (int fd : held) EXPECT_EQ(ending(fd), "closed");
    // The released relays have returned their slots, so this connection is accepted and then
    // closed for want of a target.
    int after = connect_tcp(first->port());
    EXPECT_EQ(ending(after), "closed");  // relayed (and closed for want of a target), not reset
    for (int fd : held) ::close(fd);
    for (int fd : {over_port, over_container, after}) ::close(fd);
    PublishedPort::close_all({first, second});
}

}  // namespace
}  // namespace Torka::Containers
