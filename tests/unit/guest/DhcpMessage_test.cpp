// DhcpMessage_test.cpp
#include "DhcpMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torka::Containers;

namespace {

// Every reply must carry both this MAC and this transaction id to be accepted.
const MacAddress MAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint32_t XID = 0xdeadbeef;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

std::string option(int code, const std::string& data) {
    // An option is its code byte, a one-byte length and the data.
    return bytes({code, static_cast<int>(data.size())}) + data;
}

// A server's reply as a helper on the host sends it: the fixed part, the cookie and
// `options` (an end option is added).
std::string reply(int type, const std::string& options, uint32_t xid = XID, const MacAddress& mac = MAC) {
    // The fixed part is 236 bytes and the four-byte magic cookie follows it, so options start at
    // 240. Byte 0 is 2 for a reply, bytes 1 and 2 give hardware type 1 and address length 6, the
    // xid goes big-endian at 4, the offered address at 16 and the client MAC at 28. The
    // message-type option comes first.
    std::string out(240, '\0');
    out[0] = 2;
    out[1] = 1;
    out[2] = 6;
    for (int i = 0; i < 4; i++) out[4 + i] = static_cast<char>(xid >> (24 - 8 * i));
    std::string offered = bytes({192, 0, 2, 2});
    out.replace(16, 4, offered);
    for (size_t i = 0; i < mac.size(); i++) out[28 + i] = static_cast<char>(mac[i]);
    out.replace(236, 4, bytes({99, 130, 83, 99}));
    return out + option(53, bytes({type})) + options + bytes({255});
}

uint16_t word(const std::string& data, size_t at) {
    // Reads a big-endian 16-bit word at `at`.
    return static_cast<uint16_t>((static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]));
}

// The ones' complement sum over `data` plus `start`, folded: 0xffff for a valid checksum.
uint16_t folded_sum(const std::string& data, uint32_t start = 0) {
    uint32_t sum = start;
    for (size_t at = 0; at + 1 < data.size(); at += 2) sum += word(data, at);
    // An odd trailing byte counts as the high byte of a zero-padded word, and carries are folded
    // back until the sum fits in 16 bits.
    if (data.size() % 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(data.back())) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The options of a client message as code -> data.
std::map<int, std::string> options_of(const std::string& message) {
    std::map<int, std::string> found;
    // Walks the options from offset 240 until the end option 255, skipping pad bytes of 0. A
    // repeated code keeps its last data.
    for (size_t at = 240; at < message.size() && static_cast<uint8_t>(message[at]) != 255;) {
        if (message[at] == 0) {
            at++;
            continue;
        }
        size_t length = static_cast<uint8_t>(message[at + 1]);
        found[static_cast<uint8_t>(message[at])] = message.substr(at + 2, length);
        at += 2 + length;
    }
    return found;
}

}  // namespace

TEST(DhcpMessage, ClientMessagesAskForBroadcastRepliesAndNameTheOffer) {
    std::string discover = dhcp_client_message(DHCP_DISCOVER, XID, MAC);
    // A client message is padded to at least 300 bytes. Byte 0 is 1 for a request, the xid sits
    // big-endian at 4 and the broadcast flag 0x8000 at 10.
    ASSERT_GE(discover.size(), 300u);
    EXPECT_EQ(discover[0], 1);
    EXPECT_EQ(word(discover, 4), 0xdead);
    EXPECT_EQ(word(discover, 6), 0xbeef);
    EXPECT_EQ(word(discover, 10), 0x8000);
    EXPECT_EQ(discover.substr(28, 6), std::string(MAC.begin(), MAC.end()));
    auto options = options_of(discover);
    EXPECT_EQ(options[53], bytes({DHCP_DISCOVER}));
    // A discover names no address in option 50, and its parameter request list in option 55 asks
    // for option 119.
    EXPECT_FALSE(options.contains(50));
    EXPECT_NE(options[55].find(static_cast<char>(119)), std::string::npos);

    // A request turns its dotted-text address and server into four bytes each, in options 50 and
    // 54.
    auto request = options_of(dhcp_client_message(DHCP_REQUEST, XID, MAC, "192.0.2.2", "192.0.2.1"));
    EXPECT_EQ(request[53], bytes({DHCP_REQUEST}));
    EXPECT_EQ(request[50], bytes({192, 0, 2, 2}));
    EXPECT_EQ(request[54], bytes({192, 0, 2, 1}));
}

TEST(DhcpMessage, ReadsWhatAnAcknowledgementGrants) {
    // Options 3 and 6 are runs of four-byte addresses, reported joined by spaces. Option 26 is a
    // big-endian 16-bit MTU, so 0xfff0 gives 65520. In option 119, the pointer 0xc0 0 refers back
    // to offset 0.
    std::string options = option(54, bytes({192, 0, 2, 1})) + option(1, bytes({255, 255, 255, 0})) +
                          option(3, bytes({192, 0, 2, 1, 192, 0, 2, 9})) +
                          option(6, bytes({10, 255, 255, 53, 1, 1, 1, 1})) + option(15, "example.test") +
                          option(26, bytes({0xff, 0xf0})) +
                          // "a.test", then "b.a.test" with a pointer to "a.test".
                          option(119, bytes({1, 'a', 4, 't', 'e', 's', 't', 0, 1, 'b', 0xc0, 0}));
    auto parsed = parse_dhcp_reply(reply(DHCP_ACK, options), XID, MAC);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, DHCP_ACK);
    EXPECT_EQ(parsed->address, "192.0.2.2");
    EXPECT_EQ(parsed->server, "192.0.2.1");
    EXPECT_EQ(parsed->subnet, "255.255.255.0");
    EXPECT_EQ(parsed->routers, "192.0.2.1 192.0.2.9");
    EXPECT_EQ(parsed->dns, "10.255.255.53 1.1.1.1");
    EXPECT_EQ(parsed->domain, "example.test");
    EXPECT_EQ(parsed->mtu, "65520");
    EXPECT_EQ(parsed->search, "a.test b.a.test");

    // dhcp_lease maps the parsed fields to keys, and router holds the whole router list.
    auto lease = dhcp_lease(*parsed);
    EXPECT_EQ(lease["ip"], "192.0.2.2");
    EXPECT_EQ(lease["router"], "192.0.2.1 192.0.2.9");
    EXPECT_EQ(lease["search"], "a.test b.a.test");
}

TEST(DhcpMessage, AnOptionInPiecesIsJoinedAndBrokenOptionsAreLeftOut) {
    // The two pieces of option 6 are joined before parsing, giving 10.0.0.1. A 3-byte router
    // option, a domain with a space and a one-byte MTU are each dropped, and with no option 54 the
    // server is empty.
    std::string options = option(6, bytes({10, 0, 0})) + option(6, bytes({1})) +  // 10.0.0.1 in two pieces
                          option(3, bytes({1, 2, 3})) +                          // not whole addresses
                          option(15, "bad name") + option(26, bytes({1}));
    auto parsed = parse_dhcp_reply(reply(DHCP_OFFER, options), XID, MAC);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dns, "10.0.0.1");
    EXPECT_EQ(parsed->routers, "");
    EXPECT_EQ(parsed->domain, "");
    EXPECT_EQ(parsed->mtu, "");
    EXPECT_EQ(parsed->server, "");
    // An empty router field leaves no router key in the lease.
    EXPECT_EQ(dhcp_lease(*parsed).count("router"), 0u);
}

TEST(DhcpMessage, IgnoresRepliesThatArentOurs) {
    MacAddress other = MAC;
    other[5] ^= 1;
    std::string good = reply(DHCP_OFFER, "");
    std::string request_op = good;
    request_op[0] = 1;
    std::string bad_cookie = good;
    // Byte 239 is the last byte of the cookie.
    bad_cookie[239] = 0;
    std::string no_type = good.substr(0, 240) + bytes({255});
    // The trailing option claims 8 bytes, but only 2 follow.
    std::string cut_option = good.substr(0, 240) + option(53, bytes({DHCP_OFFER})) + bytes({6, 8, 1, 2});
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"another transaction", reply(DHCP_OFFER, "", XID + 1)},
        {"another client", reply(DHCP_OFFER, "", XID, other)},
        {"a request", request_op},
        {"no cookie", bad_cookie},
        {"no message type", no_type},
        {"a client's type", reply(DHCP_DISCOVER, "")},
        {"an option past the end", cut_option},
        {"shorter than the fixed part", good.substr(0, 200)},
        {"empty", ""},
    };
    ASSERT_TRUE(parse_dhcp_reply(good, XID, MAC));
    for (auto& c : cases) EXPECT_FALSE(parse_dhcp_reply(c.payload, XID, MAC)) << c.what;
    // A NAK is still parsed, with its type reported.
    auto nak = parse_dhcp_reply(reply(DHCP_NAK, ""), XID, MAC);
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->type, DHCP_NAK);
}

TEST(DhcpMessage, SearchListsFollowOnlyBackwardPointers) {
    struct Case {
        std::string data;
        std::optional<std::string> names;
    } cases[] = {
        {"", ""},
        {bytes({3, 'l', 'a', 'n', 0}), "lan"},
        {bytes({0}), ""},
        {bytes({1, 'a', 0, 1, 'b', 0xc0, 0, 1, 'c', 0xc0, 3}), "a b.a c.b.a"},
        {bytes({1, 'a', 0xc0, 0}), std::nullopt},          // a pointer to its own name
        {bytes({1, 'a', 0xc0, 5, 0, 0}), std::nullopt},    // a pointer forwards
        {bytes({3, 'l', 'a'}), std::nullopt},              // a label past the end
        {bytes({1, 'a'}), std::nullopt},                   // no final zero
        {bytes({1, 'a', 0xc0}), std::nullopt},             // half a pointer
        {bytes({1, ' ', 0}), std::nullopt},                // a space in a label
        {bytes({0x40, 'a', 0}), std::nullopt},             // a reserved label kind
    };
    // A name is a run of length-prefixed labels ending in 0. A two-byte pointer 0xc0 n continues
    // it at offset n, but only when n lies before the name using it, so c.b.a follows 3 and then
    // 0. Pointers to the name itself or forwards, cut labels or pointers, a missing end, a space
    // in a label and a label length with bit 0x40 all make the list invalid.
    for (auto& c : cases) EXPECT_EQ(dhcp_search_list(c.data), c.names) << testing::PrintToString(c.data);
}

TEST(DhcpMessage, BroadcastPacketsCarryValidChecksums) {
    std::string payload = dhcp_client_message(DHCP_DISCOVER, XID, MAC);
    std::string packet = dhcp_broadcast_packet(payload);
    ASSERT_EQ(packet.size(), 20 + 8 + payload.size());
    EXPECT_EQ(folded_sum(packet.substr(0, 20)), 0xffff);
    EXPECT_EQ(packet.substr(12, 8), bytes({0, 0, 0, 0, 255, 255, 255, 255}));
    std::string udp = packet.substr(20);
    EXPECT_EQ(word(udp, 0), DHCP_CLIENT_PORT);
    EXPECT_EQ(word(udp, 2), DHCP_SERVER_PORT);
    // The UDP pseudo header adds the zero source, the destination's two 0xffff words, protocol 17
    // and the UDP length. With the checksum in place, the total folds to 0xffff.
    uint32_t pseudo = 0xffff + 0xffff + 17 + static_cast<uint32_t>(udp.size());
    EXPECT_EQ(folded_sum(udp, pseudo), 0xffff);
    EXPECT_EQ(udp.substr(8), payload);
}

TEST(DhcpMessage, TakesTheUdpDataOfPacketsToTheClientPortOnly) {
    // A server's answer: the client's own packet with the ports swapped.
    std::string answer = dhcp_broadcast_packet("hello");
    // Bytes 20 to 23 are the UDP ports, set here to source 67 and destination 68.
    answer[20] = 0;
    answer[21] = 67;
    answer[22] = 0;
    answer[23] = 68;
    EXPECT_EQ(dhcp_packet_payload(answer), std::optional<std::string_view>("hello"));
    // The UDP length bounds the data, so bytes past it are ignored.
    EXPECT_EQ(dhcp_packet_payload(answer + "trailing padding"), std::optional<std::string_view>("hello"));

    std::string to_server = dhcp_broadcast_packet("hello");
    std::string fragment = answer;
    // Byte 6 is the high byte of the flags and fragment offset field.
    fragment[6] = 0x20;  // more fragments follow
    std::string tcp = answer;
    // Byte 9 is the IP protocol, and 6 is TCP.
    tcp[9] = 6;
    std::string long_udp = answer;
    // Byte 25 is the low byte of the UDP length.
    long_udp[25] = 100;  // a UDP length past the packet
    // Also refused are the client's own packet, which goes to port 67, a packet cut inside the UDP
    // header at 26 bytes, and a single byte.
    for (const std::string& packet : {to_server, fragment, tcp, long_udp, answer.substr(0, 26), std::string("x")})
        EXPECT_FALSE(dhcp_packet_payload(packet));
}
