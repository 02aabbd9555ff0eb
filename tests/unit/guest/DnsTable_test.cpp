// DnsTable_test.cpp
#include "DnsMessage.h"
#include "DnsTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

// The viewers passed to decide_dns: WEB owns most of TABLE's lines, LONER only an "up" line
// listing its own servers, and SHUT only an "internal" line.
const std::string WEB = "3f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a";
const std::string LONER = "9999999999995f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a";
const std::string SHUT = "7777777777775f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a9b01c7de5f2a";

// Packs four octets into a host-order word, first octet highest: address(172, 18, 0, 3) is
// 0xAC120003.
constexpr uint32_t address(int a, int b, int c, int d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// The table as the engine writes it: web sees db (and its alias) on the
// network "backend"; the loner sees only itself; shut is on an internal network.
const std::string TABLE = "subnet 172.18.0.0/16\n"
                          "a " + WEB + " db 172.18.0.3\n"
                          "a " + WEB + " db.backend 172.18.0.3\n"
                          "a " + WEB + " store 172.18.0.3\n"
                          "a " + WEB + " store 172.18.0.4\n"
                          "a " + WEB + " Mixed.Case 172.18.0.5\n"
                          "ptr " + WEB + " 172.18.0.3 db.backend\n"
                          "a " + WEB + " host.docker.internal 10.0.2.2\n"
                          "up " + LONER + " 10.9.9.9 nonsense 10.9.9.8\n"
                          "internal " + SHUT + "\n"
                          "a " + WEB + " broken\n"            // too few words: skipped
                          "a " + WEB + " x 300.1.1.1\n"        // not an address: skipped
                          "a " + WEB + " bell\a 172.18.0.9\n"  // a control byte: skipped
                          "ptr " + WEB + " 172.18.0.9 bad\x01name\n";

// A query as a client writes it: id 0x1234, recursion desired, one question.
std::string query(const std::string& name, uint16_t type, uint16_t flags = 0x0100) {
    // The 12-byte header: id 0x1234, the two flag bytes (0x0100 sets only recursion desired), one
    // question, and no answer, authority or additional records.
    std::string packet = {0x12, 0x34, char(flags >> 8), char(flags & 0xff), 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Length-prefixed labels: for "db.backend" the dot at 2 gives 2 "db" and start 3, then no dot
    // gives 7 "backend" and start 11, past the end. The emptiness check keeps "" to the root byte
    // alone.
    while (start <= name.size() && !name.empty()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        packet += char(dot - start);
        packet += name.substr(start, dot - start);
        start = dot + 1;
    }
    // The root byte ends the name, then come the type in network order and class 1, the Internet
    // class.
    packet += '\0';
    packet += char(type >> 8);
    packet += char(type & 0xff);
    packet += '\0';
    packet += '\1';
    return packet;
}

uint16_t word_at(const std::string& packet, size_t at) {
    return uint16_t((uint8_t(packet[at]) << 8) | uint8_t(packet[at + 1]));
}

// The response code is the low four bits of the second flag byte; the answer count is the word at
// offset 6.
int rcode_of(const std::string& reply) { return reply[3] & 0x0f; }
int answers_of(const std::string& reply) { return word_at(reply, 6); }

// The A addresses of a reply to a query of `question_size` bytes after the header.
std::vector<uint32_t> addresses_of(const std::string& reply, size_t question_size) {
    std::vector<uint32_t> result;
    // Answers follow the echoed question, each taken as 16 bytes: the pointer 0xc00c to the
    // question's name at offset 12, type, class, a four-byte TTL, length 4 at +10 and the address
    // at +12.
    size_t at = DNS_HEADER + question_size;
    for (int i = 0; i < answers_of(reply); i++) {
        EXPECT_EQ(word_at(reply, at), 0xc00c);
        EXPECT_EQ(word_at(reply, at + 2), DNS_TYPE_A);
        EXPECT_EQ(word_at(reply, at + 10), 4);
        result.push_back((uint32_t(word_at(reply, at + 12)) << 16) | word_at(reply, at + 14));
        at += 16;
    }
    return result;
}

// Lookups ignore case both ways ("DB" finds db, "mixed.case" finds Mixed.Case), and "store"
// returns both of its lines in table order.
TEST(DnsTable, AnswersTheViewersNames) {
    DnsTable table = parse_dns_table(TABLE);
    std::vector<uint32_t> vm = {address(10, 0, 2, 3)};
    struct Case {
        std::string name;
        std::vector<uint32_t> addresses;
    } cases[] = {
        {"db", {address(172, 18, 0, 3)}},
        {"DB", {address(172, 18, 0, 3)}},  // any case
        {"db.backend", {address(172, 18, 0, 3)}},
        {"store", {address(172, 18, 0, 3), address(172, 18, 0, 4)}},
        {"mixed.case", {address(172, 18, 0, 5)}},
        {"host.docker.internal", {address(10, 0, 2, 2)}},
    };
    for (const auto& c : cases) {
        std::string packet = query(c.name, DNS_TYPE_A);
        DnsDecision decision = decide_dns(table, WEB, packet, vm);
        ASSERT_EQ(decision.kind, DnsDecision::REPLY) << c.name;
        // The reply keeps the id, sets the response bit 0x8000 and copies recursion desired 0x0100
        // from the query.
        EXPECT_EQ(word_at(decision.reply, 0), 0x1234);
        EXPECT_EQ(word_at(decision.reply, 2) & 0x8000, 0x8000) << "a response";
        EXPECT_EQ(word_at(decision.reply, 2) & 0x0100, 0x0100) << "recursion desired is echoed";
        EXPECT_EQ(rcode_of(decision.reply), DNS_NOERROR);
        EXPECT_EQ(addresses_of(decision.reply, packet.size() - DNS_HEADER), c.addresses) << c.name;
    }
}

// A table name asked for with another type is answered here with NOERROR and no records rather
// than forwarded, so outside servers never see it.
TEST(DnsTable, OtherTypesOfAKnownNameHaveNoRecordsAndStayHere) {
    DnsTable table = parse_dns_table(TABLE);
    DnsDecision decision = decide_dns(table, WEB, query("db", DNS_TYPE_AAAA), {address(10, 0, 2, 3)});
    ASSERT_EQ(decision.kind, DnsDecision::REPLY);
    EXPECT_EQ(rcode_of(decision.reply), DNS_NOERROR);
    EXPECT_EQ(answers_of(decision.reply), 0);
}

TEST(DnsTable, UnknownNamesGoToTheViewersServersOrTheVms) {
    DnsTable table = parse_dns_table(TABLE);
    std::vector<uint32_t> vm = {address(10, 0, 2, 3)};
    struct Case {
        std::string viewer, name;
        std::vector<uint32_t> vm_servers;
        DnsDecision::Kind kind;
        std::vector<uint32_t> servers;
    } cases[] = {
        {WEB, "example.org", vm, DnsDecision::FORWARD, vm},
        {LONER, "example.org", vm, DnsDecision::FORWARD, {address(10, 9, 9, 9), address(10, 9, 9, 8)}},
        {LONER, "db", vm, DnsDecision::FORWARD, {address(10, 9, 9, 9), address(10, 9, 9, 8)}},  // not its name
        {"someone-else", "db", vm, DnsDecision::FORWARD, vm},
        {WEB, "example.org", {}, DnsDecision::REPLY, {}},   // no server at all: NXDOMAIN
        {SHUT, "example.org", vm, DnsDecision::REPLY, {}},  // internal: NXDOMAIN
        {WEB, "bell\a", vm, DnsDecision::FORWARD, vm},      // never a name of the table
    };
    for (const auto& c : cases) {
        DnsDecision decision = decide_dns(table, c.viewer, query(c.name, DNS_TYPE_A), c.vm_servers);
        ASSERT_EQ(decision.kind, c.kind) << c.viewer << " " << c.name;
        if (c.kind == DnsDecision::FORWARD) {
            EXPECT_EQ(decision.servers, c.servers);
            // A forward also carries a ready SERVFAIL reply in `failure`.
            EXPECT_EQ(rcode_of(decision.failure), DNS_SERVFAIL);
        } else {
            EXPECT_EQ(rcode_of(decision.reply), DNS_NXDOMAIN);
            EXPECT_EQ(answers_of(decision.reply), 0);
        }
    }
}

TEST(DnsTable, ReverseLookups) {
    DnsTable table = parse_dns_table(TABLE);
    std::vector<uint32_t> vm = {address(10, 0, 2, 3)};

    std::string packet = query("3.0.18.172.in-addr.arpa", DNS_TYPE_PTR);
    DnsDecision known = decide_dns(table, WEB, packet, vm);
    ASSERT_EQ(known.kind, DnsDecision::REPLY);
    ASSERT_EQ(answers_of(known.reply), 1);
    // db.backend in wire form, which must close the reply as the data of its one answer.
    std::string name = {2, 'd', 'b', 7, 'b', 'a', 'c', 'k', 'e', 'n', 'd', 0};
    EXPECT_EQ(known.reply.substr(known.reply.size() - name.size()), name);

    // In a user network but nobody's (the bad name's line was skipped): ours to deny.
    DnsDecision unknown = decide_dns(table, WEB, query("9.0.18.172.in-addr.arpa", DNS_TYPE_PTR), vm);
    ASSERT_EQ(unknown.kind, DnsDecision::REPLY);
    EXPECT_EQ(rcode_of(unknown.reply), DNS_NXDOMAIN);

    // Another viewer doesn't see web's names.
    EXPECT_EQ(decide_dns(table, LONER, packet, vm).kind, DnsDecision::REPLY);
    // The loner has no names there, so the same address is NXDOMAIN for it too.
    EXPECT_EQ(rcode_of(decide_dns(table, LONER, packet, vm).reply), DNS_NXDOMAIN);

    EXPECT_EQ(decide_dns(table, WEB, query("8.8.8.8.in-addr.arpa", DNS_TYPE_PTR), vm).kind, DnsDecision::FORWARD);
}

// Anything short of a header, or already a response, is dropped unanswered; a readable header with
// an unusable question gets a header-only reply carrying the error code.
TEST(DnsTable, PacketsThatArentQueries) {
    DnsTable table = parse_dns_table(TABLE);
    std::string good = query("db", DNS_TYPE_A);
    std::string two_questions = good;
    two_questions[5] = 2;
    // The name is replaced by the compression pointer 0xc0 0x0c, followed by the last four bytes:
    // type and class.
    std::string pointer = good.substr(0, DNS_HEADER) + "\xc0\x0c" + good.substr(good.size() - 4);
    // A label of length 64, then the good query's last five bytes: root, type and class.
    std::string long_label = good.substr(0, DNS_HEADER) + char(64) + std::string(64, 'a') + good.substr(good.size() - 5);
    struct Case {
        const char* what;
        std::string packet;
        DnsDecision::Kind kind;
        int rcode;
    } cases[] = {
        {"empty", "", DnsDecision::DROP, 0},
        {"short of a header", good.substr(0, 11), DnsDecision::DROP, 0},
        {"a response", query("db", DNS_TYPE_A, 0x8100), DnsDecision::DROP, 0},
        {"another opcode", query("db", DNS_TYPE_A, 0x2900), DnsDecision::REPLY, DNS_NOTIMP},
        {"two questions", two_questions, DnsDecision::REPLY, DNS_FORMERR},
        {"cut in the name", good.substr(0, DNS_HEADER + 2), DnsDecision::REPLY, DNS_FORMERR},
        {"cut in the type", good.substr(0, good.size() - 3), DnsDecision::REPLY, DNS_FORMERR},
        {"a compression pointer", pointer, DnsDecision::REPLY, DNS_FORMERR},
        {"a label over 63 bytes", long_label, DnsDecision::REPLY, DNS_FORMERR},
    };
    // 0x2900 has the response bit clear, opcode 5 and recursion desired, hence NOTIMP; "cut in the
    // name" stops after the length byte 2 and one of its two letters.
    for (const auto& c : cases) {
        DnsDecision decision = decide_dns(table, WEB, c.packet, {});
        ASSERT_EQ(decision.kind, c.kind) << c.what;
        if (c.kind == DnsDecision::REPLY) {
            EXPECT_EQ(decision.reply.size(), DNS_HEADER) << c.what;
            EXPECT_EQ(rcode_of(decision.reply), c.rcode) << c.what;
        }
    }
}

TEST(DnsTable, ManyAddressesAreCutOverUdpAndWholeOverTcp) {
    std::string text;
    for (int i = 1; i <= 200; i++) text += "a v many 10.0." + std::to_string(i / 250) + "." + std::to_string(i) + "\n";
    DnsTable table = parse_dns_table(text);
    struct Case {
        const char* what;
        size_t max;
        bool truncated;
        int answers;  // 0: some, but not all
    } cases[] = {
        {"udp", DNS_UDP_ANSWER_MAX, true, 0},
        {"tcp", DNS_TCP_ANSWER_MAX, false, 200},
    };
    for (const auto& c : cases) {
        DnsDecision decision = decide_dns(table, "v", query("many", DNS_TYPE_A), {}, c.max);
        ASSERT_EQ(decision.kind, DnsDecision::REPLY) << c.what;
        EXPECT_LE(decision.reply.size(), c.max) << c.what;
        EXPECT_EQ((word_at(decision.reply, 2) & 0x0200) != 0, c.truncated) << c.what;
        if (c.answers) {
            EXPECT_EQ(answers_of(decision.reply), c.answers) << c.what;
            EXPECT_EQ(addresses_of(decision.reply, query("many", DNS_TYPE_A).size() - DNS_HEADER).back(),
                      address(10, 0, 0, 200)) << c.what;
        } else {
            EXPECT_GT(answers_of(decision.reply), 20) << c.what;
            EXPECT_LT(answers_of(decision.reply), 200) << c.what;
        }
    }
}

TEST(DnsMessage, AnswersBelongToTheirQuery) {
    std::string asked = query("db", DNS_TYPE_A);
    std::string answer = decide_dns(parse_dns_table(TABLE), WEB, asked, {}).reply;
    std::string other_id = answer;
    // Byte 1 is the id's low byte, so 0x34 becomes 0x35.
    other_id[1] = 0x35;
    struct Case {
        const char* what;
        std::string answer;
        bool belongs;
    } cases[] = {
        {"the answer", answer, true},
        {"another id", other_id, false},
        {"the query itself", asked, false},
        {"short of a header", answer.substr(0, DNS_HEADER - 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_answer_to(asked, c.answer), c.belongs) << c.what;
    // A query cut to four bytes matches nothing, not even the reply to its full form.
    EXPECT_FALSE(is_answer_to(asked.substr(0, 4), answer)) << "a query short of a header";
}

TEST(DnsMessage, ReverseAddresses) {
    struct Case {
        const char* name;
        std::optional<uint32_t> address;
    } cases[] = {
        {"4.3.2.1.in-addr.arpa", address(1, 2, 3, 4)},
        {"4.3.2.1.IN-ADDR.ARPA", address(1, 2, 3, 4)},
        {"3.2.1.in-addr.arpa", std::nullopt},
        {"5.4.3.2.1.in-addr.arpa", std::nullopt},
        {"256.3.2.1.in-addr.arpa", std::nullopt},
        {"04.3.2.1.in-addr.arpa", std::nullopt},
        {"in-addr.arpa", std::nullopt},
        {"4.3.2.1.example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reverse_address(c.name), c.address) << c.name;
}

TEST(DnsMessage, Labels) {
    // The root byte is appended as a char because a literal's terminator never enters a
    // std::string; "" yields that byte alone, and empty or 64-byte labels give nothing.
    EXPECT_EQ(dns_labels("db.backend"), std::string("\x02" "db" "\x07" "backend", 11) + '\0');
    EXPECT_EQ(dns_labels(""), std::string(1, '\0'));
    EXPECT_FALSE(dns_labels("a..b"));
    EXPECT_FALSE(dns_labels("a."));
    EXPECT_FALSE(dns_labels(std::string(64, 'a')));
}

TEST(DnsTable, ResolverServers) {
    EXPECT_EQ(resolver_servers("# comment\nnameserver 10.0.2.3\nnameserver 127.0.0.53\nnameserver ::1\n"
                               "nameserver\t10.0.2.4\nsearch example\nnameserver 10.0.2.3\n"),
              (std::vector<uint32_t>{address(10, 0, 2, 3), address(10, 0, 2, 4)}));
    EXPECT_TRUE(resolver_servers("").empty());
}

}  // namespace
}  // namespace Torka::Containers
