/*
 * Tests the static builders that turn container members into the text the VM applies. names_table
 * writes each viewer's name lines, and host_port_rules with host_port_line make iptables-restore
 * input for the ports published through the host alias. Each Member carries an id, name, hostname,
 * endpoints, per-network aliases and links, DNS servers and ports. The last test checks that
 * concurrent calls to update_names, through a members callback, share table builds.
 */
#include "networks/NetworkFabric.h"

#include "FakeEngine.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Torka::Containers {
namespace {

// Dereferences without a check, so it only takes address literals that parse.
IPv4 ip(const char* text) { return *IPv4::parse(text); }

// Four 64-character ids whose 12-character short ids differ, since those short ids appear as
// names.
const std::string WEB_ID = "aaaaaaaaaaaa1111111111111111111111111111111111111111111111111111";
const std::string DB_ID = "bbbbbbbbbbbb2222222222222222222222222222222222222222222222222222";
const std::string OLD_ID = "cccccccccccc3333333333333333333333333333333333333333333333333333";
const std::string VAULT_ID = "dddddddddddd4444444444444444444444444444444444444444444444444444";

// Fills only the network, the address and the internal flag; every other Endpoint field keeps its
// default.
Endpoint endpoint_on(const std::string& network_id, const std::string& network_name, const char* address,
                     bool internal = false) {
    Endpoint endpoint;
    endpoint.network_id = network_id;
    endpoint.network_name = network_name;
    endpoint.address = ip(address);
    endpoint.is_internal = internal;
    return endpoint;
}

NetworkFabric::Member member(const std::string& id, const std::string& name, std::vector<Endpoint> endpoints) {
    NetworkFabric::Member m;
    m.id = id;
    m.name = name;
    // The hostname defaults to the short id, which is why db's hostname lines collapse into its
    // short-id lines below.
    m.hostname = id.substr(0, 12);
    m.endpoints = std::move(endpoints);
    return m;
}

// Only these networks count as user networks: each gets a "subnet" line, and a member counts as a
// viewer only through them.
const std::vector<std::pair<std::string, Subnet>> USER_NETWORKS = {
    {"n1", Subnet(ip("172.18.0.0"), 16)},
    {"n2", Subnet(ip("172.19.0.0"), 16)},
};

TEST(NetworkNames, EachViewerSeesTheNamesOfItsNetworks) {
    auto web = member(WEB_ID, "web", {endpoint_on("n1", "Back", "172.18.0.2")});
    web.hostname = "www";
    // "/db:/web/store" gives web the name "store" for db, in web's view only. "db:" has an empty
    // alias and ghost is no member, so neither adds a line.
    web.links["Back"] = {"/db:/web/store", "db:", "ghost:spook"};
    // A server becomes an "up" line only if it reads as an address.
    web.dns = {"10.9.9.9", "not-an-address"};
    auto db = member(DB_ID, "db", {endpoint_on("n1", "Back", "172.18.0.3")});
    db.aliases["Back"] = {"Data"};
    // Only on the default bridge: in no line at all.
    auto old = member(OLD_ID, "old", {endpoint_on("bridge-id", "bridge", "172.17.0.2")});
    // Alone on an internal network.
    auto vault = member(VAULT_ID, "vault", {endpoint_on("n2", "safe", "172.19.0.2", true)});

    std::string v = WEB_ID, d = DB_ID, s = VAULT_ID;
    // Viewers and the peers within each view follow member order. Each peer lists its name, short
    // id, hostname and aliases, each also qualified with the lowercased network name, then a ptr
    // line with the network's own case. old is only on the unlisted bridge, so it gets no view.
    // vault, internal only, sees itself and gets an "internal" line.
    EXPECT_EQ(NetworkFabric::names_table({web, db, old, vault}, USER_NETWORKS, ip("192.0.2.1")),
              "subnet 172.18.0.0/16\n"
              "subnet 172.19.0.0/16\n"
              // web's view
              "a " + v + " web 172.18.0.2\n"
              "a " + v + " web.back 172.18.0.2\n"
              "a " + v + " aaaaaaaaaaaa 172.18.0.2\n"
              "a " + v + " aaaaaaaaaaaa.back 172.18.0.2\n"
              "a " + v + " www 172.18.0.2\n"
              "a " + v + " www.back 172.18.0.2\n"
              "ptr " + v + " 172.18.0.2 web.Back\n"
              "a " + v + " db 172.18.0.3\n"
              "a " + v + " db.back 172.18.0.3\n"
              "a " + v + " bbbbbbbbbbbb 172.18.0.3\n"
              "a " + v + " bbbbbbbbbbbb.back 172.18.0.3\n"
              "a " + v + " data 172.18.0.3\n"
              "a " + v + " data.back 172.18.0.3\n"
              "ptr " + v + " 172.18.0.3 db.Back\n"
              "a " + v + " store 172.18.0.3\n"
              "a " + v + " host.docker.internal 192.0.2.1\n"
              "a " + v + " gateway.docker.internal 192.0.2.1\n"
              "up " + v + " 10.9.9.9\n"
              // db's view
              "a " + d + " web 172.18.0.2\n"
              "a " + d + " web.back 172.18.0.2\n"
              "a " + d + " aaaaaaaaaaaa 172.18.0.2\n"
              "a " + d + " aaaaaaaaaaaa.back 172.18.0.2\n"
              "a " + d + " www 172.18.0.2\n"
              "a " + d + " www.back 172.18.0.2\n"
              "ptr " + d + " 172.18.0.2 web.Back\n"
              "a " + d + " db 172.18.0.3\n"
              "a " + d + " db.back 172.18.0.3\n"
              "a " + d + " bbbbbbbbbbbb 172.18.0.3\n"
              "a " + d + " bbbbbbbbbbbb.back 172.18.0.3\n"
              "a " + d + " data 172.18.0.3\n"
              "a " + d + " data.back 172.18.0.3\n"
              "ptr " + d + " 172.18.0.3 db.Back\n"
              "a " + d + " host.docker.internal 192.0.2.1\n"
              "a " + d + " gateway.docker.internal 192.0.2.1\n"
              // vault's view: itself, and no way out
              "a " + s + " vault 172.19.0.2\n"
              "a " + s + " vault.safe 172.19.0.2\n"
              "a " + s + " dddddddddddd 172.19.0.2\n"
              "a " + s + " dddddddddddd.safe 172.19.0.2\n"
              "ptr " + s + " 172.19.0.2 vault.safe\n"
              "a " + s + " host.docker.internal 192.0.2.1\n"
              "a " + s + " gateway.docker.internal 192.0.2.1\n"
              "internal " + s + "\n");
}

// A name, alias, hostname or network name that holds white space or a control character
// would add words or lines of its own (and so answer for another container's name): it is
// left out, also from the reverse lines.
// A member of a network whose name holds white space keeps its plain names; the names
// qualified with the network's are left out.
TEST(NetworkNames, ANetworkNameWithWhiteSpaceQualifiesNoName) {
    // A network name with a space would split the qualified names and the ptr line, so only the
    // plain names remain.
    auto web = member(WEB_ID, "web", {endpoint_on("n1", "test 01", "172.18.0.2")});
    std::string table = NetworkFabric::names_table({web}, USER_NETWORKS, ip("192.0.2.1"));
    EXPECT_NE(table.find(" web 172.18.0.2\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("test 01"), std::string::npos) << table;
    EXPECT_EQ(table.find("ptr "), std::string::npos) << table;
}

TEST(NetworkNames, TextsThatWouldAddWordsOrLinesAreLeftOut) {
    // Each text would add a line, a word, or a control or NUL byte, and each one is used in turn
    // as web's hostname, alias and link alias, and as db's name.
    const std::vector<std::string> unsafe = {"evil\na " + DB_ID + " db 6.6.6.6", "two words", "tab\there",
                                             "bell\a", std::string("nul\0x", 5), ""};
    for (auto& text : unsafe) {
        auto web = member(WEB_ID, "web", {endpoint_on("n1", "back", "172.18.0.2")});
        web.hostname = text;
        web.aliases["back"] = {text, "fine"};
        web.links["back"] = {"web:" + text};
        auto bad_name = member(DB_ID, text, {endpoint_on("n1", "back", "172.18.0.3")});
        std::string table = NetworkFabric::names_table({web, bad_name}, USER_NETWORKS, ip("192.0.2.1"));
        // Every line has exactly the words of its kind.
        size_t start = 0;
        // The table is split at newlines, and a line's word count is its spaces plus one.
        while (start < table.size()) {
            size_t end = table.find('\n', start);
            std::string line = table.substr(start, end - start);
            start = end + 1;
            size_t words = 1 + std::count(line.begin(), line.end(), ' ');
            if (line.starts_with("a ") || line.starts_with("ptr ")) {
                // "a" and "ptr" lines are always kind, viewer, name and address, so a fifth word
                // would mean text from a name had escaped.
                EXPECT_EQ(words, 4u) << line;
            }
            for (char c : line) {
                EXPECT_TRUE(c > 0x20 || c == ' ') << line;
            }
        }
        EXPECT_NE(table.find(" fine 172.18.0.2\n"), std::string::npos);
        // Even with a bad container name, db still answers to its short id.
        EXPECT_NE(table.find(" bbbbbbbbbbbb 172.18.0.3\n"), std::string::npos) << "the short id stays";
        EXPECT_EQ(table.find("6.6.6.6"), std::string::npos);
        EXPECT_EQ(table.find("ptr " + WEB_ID + " 172.18.0.3"), std::string::npos) << "no reverse name of a bad name";
    }
}

TEST(NetworkNames, NetworksWithWhiteSpaceInTheirNameGiveOnlyPlainNames) {
    auto web = member(WEB_ID, "web", {endpoint_on("n1", "my net", "172.18.0.2")});
    std::string table = NetworkFabric::names_table({web}, USER_NETWORKS, ip("192.0.2.1"));
    EXPECT_NE(table.find("a " + WEB_ID + " web 172.18.0.2\n"), std::string::npos);
    EXPECT_EQ(table.find("my net"), std::string::npos);
}

TEST(NetworkNames, NoUserNetworksNoLines) {
    auto old = member(OLD_ID, "old", {endpoint_on("bridge-id", "bridge", "172.17.0.2")});
    // With no user networks there are no viewers and no subnet lines, so the whole table is empty.
    EXPECT_EQ(NetworkFabric::names_table({old}, {}, ip("192.0.2.1")), "");
}

}  // namespace
}  // namespace Torka::Containers

namespace Torka::Containers {
namespace {

// The redirections of the host alias's published ports: one per protocol and host port
// of every member with endpoints, sorted, none for port 53 or a member without endpoints.
TEST(NetworkNames, HostPortRules) {
    auto web = member(WEB_ID, "web", {endpoint_on("bridge-id", "bridge", "172.17.0.2")});
    web.ports = {{"tcp", 8080}, {"udp", 53}, {"tcp", 53}, {"udp", 9000}};
    auto db = member(DB_ID, "db", {endpoint_on("n1", "Back", "172.18.0.3")});
    db.ports = {{"tcp", 8080}, {"tcp", 443}};
    auto host_mode = member(OLD_ID, "host-mode", {});
    host_mode.ports = {{"tcp", 7000}};
    // tcp 8080 from web and db yields a single rule. Port 53 is skipped for both protocols.
    // Sorting the rules as strings puts 443 before 8080 and tcp before udp, and host-mode, with no
    // endpoints, adds nothing.
    EXPECT_EQ(NetworkFabric::host_port_rules({web, db, host_mode}),
              (std::vector<std::string>{
                  "-A TORKA-HOST -p tcp -m tcp --dport 443 -j REDIRECT --to-ports 443",
                  "-A TORKA-HOST -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 8080",
                  "-A TORKA-HOST -p udp -m udp --dport 9000 -j REDIRECT --to-ports 9000",
              }));
    EXPECT_TRUE(NetworkFabric::host_port_rules({host_mode}).empty());
}

// The shell line feeds iptables-restore one word per line; run here with `cat` in its
// place, its printf gives exactly the restore input.
TEST(NetworkNames, HostPortLineFeedsOneRulePerLine) {
    std::vector<std::string> rules = {"-A TORKA-HOST -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 80"};
    std::string line = NetworkFabric::host_port_line(rules, ip("192.0.2.1"));
    // The line pipes its printf part into iptables-restore, then adds the PREROUTING jump for the
    // host address /32 only if -C doesn't already find it.
    auto pipe_at = line.find(" | iptables-restore --noflush && { iptables -t nat -C "
                             "PREROUTING -d 192.0.2.1/32 -j TORKA-HOST 2>/dev/null || "
                             "iptables -t nat -A PREROUTING -d 192.0.2.1/32 -j TORKA-HOST; }");
    ASSERT_NE(pipe_at, std::string::npos) << line;
    std::string printing = line.substr(0, pipe_at);
    // Only the part before the pipe runs, quoted for /bin/sh, so the test needs neither iptables
    // nor root.
    FILE* shell = popen(("/bin/sh -c " + ContainerAgent::quote(printing)).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string output;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, shell)) output.append(buffer, n);
    // pclose returning 0 means the shell exited with status 0.
    EXPECT_EQ(pclose(shell), 0);
    EXPECT_EQ(output, "*nat\n:TORKA-HOST - [0:0]\n" + rules[0] + "\nCOMMIT\n");
}

// Callers at the same time share writes: while one table is being built, every other
// caller waits, and one more build serves them all.
TEST(NetworkNames, ConcurrentUpdatesShareWrites) {
    constexpr int CALLERS = 10;
    FakeEngine engine;
    NetworkRegistry registry(engine);
    auto& fabric = registry.fabric();
    TemporaryFile no_routes("");
    fabric.set_route_file(no_routes.path());
    std::atomic<int> builds{0};
    // The callback stands in for the member list, so counting its calls counts table builds.
    fabric.set_members([&] {
        // The first build goes on only once every caller has asked.
        if (builds.fetch_add(1) == 0)
            while (fabric.names_asked() < CALLERS) std::this_thread::yield();
        return std::vector<NetworkFabric::Member>{};
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; i++) callers.emplace_back([&] { fabric.update_names(); });
    for (auto& caller : callers) caller.join();
    // 2 builds: the held one, plus one that serves all nine callers that waited behind it.
    EXPECT_EQ(builds.load(), 2);

    fabric.update_names();
    EXPECT_EQ(builds.load(), 3) << "a later change is written again";
    // Drops the callback, which captures builds and fabric from this test.
    fabric.set_members({});
}

}  // namespace
}  // namespace Torka::Containers
