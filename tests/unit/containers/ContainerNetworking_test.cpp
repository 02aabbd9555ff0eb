/*
 * Tests the container networking helpers: hosts-file text, resolver templates, console size from a
 * host config, link name parts, exposed port keys and link environment variables. Each test builds
 * its input with the small helpers below and compares the result with exact expected text or
 * values, so any change in order, spacing or filtering fails a test. The tests share no state.
 * HEAD is the fixed loopback block that every hosts text is expected to begin with.
 */
#include "containers/ContainerNetworking.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Torka::Containers;
using namespace Torka::Containers::ContainerNetworking;

namespace {

const std::string HEAD =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost ip6-loopback\n"
    "fe00::\tip6-localnet\n"
    "ff00::\tip6-mcastprefix\n"
    "ff02::1\tip6-allnodes\n"
    "ff02::2\tip6-allrouters\n";

// Dereferences the parse result without a check, so it is only given literals that parse.
IPv4 ip(const char* text) { return *IPv4::parse(text); }

// A minimal input with an uplink gateway and a twelve-character hostname; each test overrides only
// the fields it varies.
HostsInput base_input() {
    HostsInput input;
    input.uplink_gateway = ip("192.0.2.1");
    input.hostname = "0123456789ab";
    return input;
}

TEST(ContainerNetworking, HostsFileOfABridgeContainer) {
    auto input = base_input();
    input.addresses = {ip("172.17.0.2")};
    // The gateway names come after HEAD and before the container's own address line. Without a
    // domain, that line gives the bare hostname.
    EXPECT_EQ(hosts_text(input), HEAD +
                                     "192.0.2.1\thost.docker.internal gateway.docker.internal\n"
                                     "172.17.0.2\t0123456789ab\n");
}

TEST(ContainerNetworking, HostsFileNamesWithADomainOnEveryEndpoint) {
    auto input = base_input();
    input.hostname = "web";
    input.domainname = "example";
    input.addresses = {ip("172.18.0.5"), ip("10.1.0.3")};
    std::string text = hosts_text(input);
    // With a domain, each endpoint line lists the full name before the short one, and every
    // address gets the same names.
    EXPECT_NE(text.find("\n172.18.0.5\tweb.example web\n10.1.0.3\tweb.example web\n"), std::string::npos) << text;
}

TEST(ContainerNetworking, HostsFileWithoutEndpointsNamesTheLoopback) {
    auto input = base_input();
    input.hostname = "h.local";  // a dotted hostname gives its short name too
    std::string text = hosts_text(input);
    EXPECT_TRUE(text.ends_with("\n127.0.0.1\th.local h\n")) << text;
}

TEST(ContainerNetworking, ExtraHostsAndLinks) {
    auto input = base_input();
    input.links = {{ip("172.17.0.9"), "db", "aaaaaaaaaaaa", "database"}};
    // Only well-formed entries survive: no colon, an empty name or address, a space in the name,
    // or a line break anywhere drops the entry. "host-gateway" becomes the uplink gateway. The
    // text after the first colon may hold more colons, as in "v6:::1", which gives "::1".
    input.extra_hosts = {"db:10.0.0.5",     "gw:host-gateway", "nocolon",       ":10.0.0.1",
                         "empty:",          "v6:::1",          "two words:1.2.3.4", "line\nbreak:1.2.3.4",
                         "ok:1.2.3.4\nevil"};
    std::string text = hosts_text(input);
    // Expected order: the link line (its address, then the three link strings in the given order),
    // then the kept extra hosts in input order, then the gateway names, then the loopback line,
    // since no addresses were given.
    std::string expected = HEAD +
                           "172.17.0.9\tdb aaaaaaaaaaaa database\n"
                           "10.0.0.5\tdb\n"
                           "192.0.2.1\tgw\n"
                           "::1\tv6\n"
                           "192.0.2.1\thost.docker.internal gateway.docker.internal\n"
                           "127.0.0.1\t0123456789ab\n";
    EXPECT_EQ(text, expected);
}

TEST(ContainerNetworking, ResolverTemplates) {
    struct Row {
        ResolvInput input;
        std::string template_text;
    } rows[] = {
        // Nothing given: the VM's own servers (the gateway without them) and its first search line.
        {{false, {}, {}, {}, ip("192.0.2.1")}, "?nameservers 192.0.2.1\n?search\n"},
        // The engine's DNS adds ndots:0; the VM's search line is still read.
        {{true, {}, {}, {}, ip("192.0.2.1")}, "=nameserver 127.0.0.11\n?search\n=options ndots:0\n"},
        // A client ndots option stays alone.
        {{true, {}, {"corp"}, {"ndots:2", "timeout:1"}, ip("192.0.2.1")},
         "=nameserver 127.0.0.11\n=search corp\n=options ndots:2 timeout:1\n"},
        // Servers and search domains given: nothing of the VM's is read, every text kept as
        // given, a line break in one as two literal lines.
        {{false, {"10.0.0.2", "1.1.1.1"}, {"a.test", "b'c $(x)\n?search"}, {}, ip("192.0.2.1")},
         "=nameserver 10.0.0.2\n=nameserver 1.1.1.1\n=search a.test b'c $(x)\n=?search\n"},
    };
    for (auto& row : rows) EXPECT_EQ(resolv_template(row.input), row.template_text);
}

TEST(ContainerNetworking, ConsoleSize) {
    struct Row {
        const char* host_config;
        std::pair<int, int> size;
    } rows[] = {
        {R"({})", {24, 80}},
        {R"({"ConsoleSize": [50, 200]})", {50, 200}},
        {R"({"ConsoleSize": [0, 200]})", {24, 80}},
        {R"({"ConsoleSize": [50]})", {24, 80}},
        {R"({"ConsoleSize": [50, 2147483648]})", {24, 80}},
        {R"({"ConsoleSize": ["50", 80]})", {24, 80}},
    };
    for (auto& row : rows) EXPECT_EQ(console_size(Json::parse(row.host_config)), row.size) << row.host_config;
}

}  // namespace

namespace {

TEST(ContainerNetworking, LinkParts) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> parts;
    } cases[] = {
        {"db:alias", std::make_pair("db", "alias")},
        {"/db:/web/alias", std::make_pair("db", "alias")},
        {"db", std::make_pair("db", "db")},
        {"/db/", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    // A leading slash is stripped, and an alias's path prefix is dropped, so "/web/alias" gives
    // "alias". A lone name is also its alias. Empty text, a bare colon or a name ending in a slash
    // give no parts.
    for (auto& c : cases) EXPECT_EQ(link_parts(c.text), c.parts) << c.text;
}

TEST(ContainerNetworking, ExposedPortKeys) {
    // The protocol is lowercased and defaults to tcp when absent. The port must be all digits
    // within 1 to 65535, and a slash needs a protocol after it.
    EXPECT_EQ(exposed_port("80/tcp"), std::make_pair(80, std::string("tcp")));
    EXPECT_EQ(exposed_port("53/UDP"), std::make_pair(53, std::string("udp")));
    EXPECT_EQ(exposed_port("8080"), std::make_pair(8080, std::string("tcp")));
    for (const char* bad : {"", "/tcp", "0/tcp", "65536/tcp", "80/", "8o/tcp", "123456/tcp"})
        EXPECT_FALSE(exposed_port(bad)) << bad;
}

TEST(ContainerNetworking, LinkVariablesAsDockerSetsThem) {
    LinkTarget db;
    db.alias = "my-db";
    db.address = ip("172.17.0.3");
    db.ports = {{5432, "tcp"}, {53, "udp"}, {5432, "tcp"}};
    db.env = {"PATH=/usr/bin", "HOME=/root", "POSTGRES_DB=shop", "EMPTY=", "NOEQUALS", "POSTGRES_DB=override"};
    LinkTarget bare;
    bare.alias = "cache";
    bare.address = ip("172.17.0.4");
    // Ports are sorted and duplicates merged, and the bare PORT variable takes the first one,
    // 53/udp. The alias is uppercased with "-" as "_", and NAME is "/<container>/<alias>". PATH,
    // HOME and entries without "=" are skipped, while empty values and repeated keys keep their
    // order. A target with no ports or env gives only NAME.
    EXPECT_EQ(link_variables("web", {db, bare}), (std::vector<std::string>{
                                                      "MY_DB_PORT_53_UDP=udp://172.17.0.3:53",
                                                      "MY_DB_PORT_53_UDP_ADDR=172.17.0.3",
                                                      "MY_DB_PORT_53_UDP_PORT=53",
                                                      "MY_DB_PORT_53_UDP_PROTO=udp",
                                                      "MY_DB_PORT=udp://172.17.0.3:53",
                                                      "MY_DB_PORT_5432_TCP=tcp://172.17.0.3:5432",
                                                      "MY_DB_PORT_5432_TCP_ADDR=172.17.0.3",
                                                      "MY_DB_PORT_5432_TCP_PORT=5432",
                                                      "MY_DB_PORT_5432_TCP_PROTO=tcp",
                                                      "MY_DB_NAME=/web/my-db",
                                                      "MY_DB_ENV_POSTGRES_DB=shop",
                                                      "MY_DB_ENV_EMPTY=",
                                                      "MY_DB_ENV_POSTGRES_DB=override",
                                                      "CACHE_NAME=/web/cache",
                                                  }));
}

}  // namespace
