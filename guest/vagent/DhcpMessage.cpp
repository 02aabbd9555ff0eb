// DhcpMessage.cpp
#include "DhcpMessage.h"

#include <vector>

namespace Torka::Containers {
namespace {

// The fixed part of a BOOTP message, then the magic cookie; options follow.
constexpr size_t XID_AT = 4;
// Byte offsets in the fixed BOOTP part: the flags word, the offered address (yiaddr), the client
// hardware address, the magic cookie and the first option.
constexpr size_t FLAGS_AT = 10;
constexpr size_t YIADDR_AT = 16;
constexpr size_t CHADDR_AT = 28;
constexpr size_t COOKIE_AT = 236;
constexpr size_t OPTIONS_AT = 240;
constexpr uint8_t COOKIE[4] = {99, 130, 83, 99};
// Servers may ignore messages shorter than a BOOTP message of old.
constexpr size_t MIN_MESSAGE = 300;

// PAD and END are single bytes with no length; every other option is a code byte, a length byte
// and that many data bytes.
constexpr uint8_t OPTION_PAD = 0;
constexpr uint8_t OPTION_SUBNET = 1;
constexpr uint8_t OPTION_ROUTER = 3;
constexpr uint8_t OPTION_DNS = 6;
constexpr uint8_t OPTION_DOMAIN = 15;
constexpr uint8_t OPTION_MTU = 26;
constexpr uint8_t OPTION_REQUESTED = 50;
constexpr uint8_t OPTION_TYPE = 53;
constexpr uint8_t OPTION_SERVER = 54;
constexpr uint8_t OPTION_PARAMETERS = 55;
constexpr uint8_t OPTION_SEARCH = 119;
constexpr uint8_t OPTION_END = 255;

// An IPv4 header without options, and the UDP header.
constexpr size_t IP_HEADER = 20;
constexpr size_t UDP_HEADER = 8;

// Big-endian (network order): 0x1234 becomes the bytes 0x12 then 0x34.
void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// Reads a big-endian 16-bit value; the caller must make sure at + 1 is inside data.
uint16_t get16(std::string_view data, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]));
}

uint32_t get32(std::string_view data, size_t at) {
    return (static_cast<uint32_t>(get16(data, at)) << 16) | get16(data, at + 2);
}

std::optional<uint32_t> parse_dotted(const std::string& text) {
    uint32_t value = 0;
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
        if (end == at || end - at > 3) return std::nullopt;
        unsigned part = static_cast<unsigned>(std::stoul(text.substr(at, end - at)));
        if (part > 255) return std::nullopt;
        value = (value << 8) | part;
        parts++;
        if (parts < 4) {
            if (end >= text.size() || text[end] != '.') return std::nullopt;
            at = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return value;
}

// Formats the four bytes at `at` in dotted decimal; the caller guarantees all four are there.
std::string dotted(std::string_view data, size_t at) {
    std::string text;
    for (size_t i = 0; i < 4; i++) {
        if (i) text += '.';
        text += std::to_string(static_cast<uint8_t>(data[at + i]));
    }
    return text;
}

// Every address of an option whose data is a list of them; none when its length
// isn't a whole number of addresses.
std::optional<std::string> address_list(std::string_view data) {
    if (data.empty() || data.size() % 4 != 0) return std::nullopt;
    std::string list;
    for (size_t at = 0; at < data.size(); at += 4) {
        if (!list.empty()) list += ' ';
        list += dotted(data, at);
    }
    return list;
}

// The length is stored in one byte, so data must stay under 256 bytes. That holds for every call
// here: one type byte, four-byte addresses and six parameter codes.
void put_option(std::string& out, uint8_t code, std::string_view data) {
    out += static_cast<char>(code);
    out += static_cast<char>(data.size());
    out.append(data);
}

// The inverse of get32: four bytes in network order.
std::string address_bytes(uint32_t value) {
    std::string out;
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xffff));
    return out;
}

// The ones' complement sum of 16-bit words, as IP and UDP checksums use it.
uint32_t sum_words(std::string_view data, uint32_t sum = 0) {
    // An odd last byte counts as the high half of a word padded with zero. The sum is left
    // unfolded, so a caller can start from a pseudo-header sum and fold once at the end.
    for (size_t at = 0; at + 1 < data.size(); at += 2) sum += get16(data, at);
    if (data.size() % 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(data.back())) << 8;
    return sum;
}

// Adds the carries back into the low 16 bits until none remain, then complements. Example: 0x1FFFE
// folds to 0xFFFE + 1 = 0xFFFF, and the checksum is 0x0000.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// A domain name of the search option at `at`, labels joined by dots. Pointers
// lead only backwards, so a name can't loop.
std::optional<std::string> search_name(std::string_view data, size_t& at) {
    std::string name;
    size_t position = at;
    bool jumped = false;
    size_t limit = position;  // a pointer must point before where the name started
    while (true) {
        // Running off the data, by labels or by a pointer, means the name has no terminating zero,
        // so it is malformed.
        if (position >= data.size()) return std::nullopt;
        uint8_t length = static_cast<uint8_t>(data[position]);
        if (length == 0) {
            // `at` moves past the terminator only when no pointer was followed. After a jump it
            // stays just after the first pointer's two bytes, where the next name of the list
            // begins.
            if (!jumped) at = position + 1;
            return name;
        }
        // Both top bits set mark a compression pointer, a 14-bit offset into the option's data;
        // the bytes 0xC0 0x05 point at offset 5. Each jump must land before the previous limit, so
        // targets strictly fall and the walk always ends.
        if ((length & 0xc0) == 0xc0) {
            if (position + 1 >= data.size()) return std::nullopt;
            size_t target = ((length & 0x3f) << 8) | static_cast<uint8_t>(data[position + 1]);
            if (target >= limit) return std::nullopt;
            if (!jumped) at = position + 2;
            jumped = true;
            limit = target;
            position = target;
            continue;
        }
        // A length with only one of its top two bits set is a reserved label type and is rejected,
        // as is a label running past the data.
        if ((length & 0xc0) != 0 || position + 1 + length > data.size()) return std::nullopt;
        std::string_view label = data.substr(position + 1, length);
        // A dot would merge with the label separators and a space with the list's separators, so
        // both are refused, along with control and non-ASCII bytes.
        for (unsigned char c : label)
            if (c <= 0x20 || c >= 0x7f || c == '.') return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(label);
        // 253 characters is the longest dotted domain name DNS allows.
        if (name.size() > 253) return std::nullopt;
        position += 1 + length;
    }
}

}  // namespace

// Starts from OPTIONS_AT zero bytes, so every fixed field not set below is zero. Then it fills op,
// htype, hlen, the xid, the broadcast flag, the MAC and the cookie, and appends the options.
std::string dhcp_client_message(uint8_t type, uint32_t xid, const MacAddress& mac, const std::string& requested,
                                const std::string& server) {
    std::string out(OPTIONS_AT, '\0');
    out[0] = 1;  // a request
    out[1] = 1;  // Ethernet
    out[2] = 6;  // its address length
    // i = 0 takes the top byte (shift 24), so xid 0x01020304 is written as 01 02 03 04, the order
    // get32 reads back.
    for (int i = 0; i < 4; i++) out[XID_AT + i] = static_cast<char>(xid >> (24 - 8 * i));
    out[FLAGS_AT] = static_cast<char>(0x80);  // broadcast the replies
    for (size_t i = 0; i < mac.size(); i++) out[CHADDR_AT + i] = static_cast<char>(mac[i]);
    for (size_t i = 0; i < 4; i++) out[COOKIE_AT + i] = static_cast<char>(COOKIE[i]);
    put_option(out, OPTION_TYPE, std::string(1, static_cast<char>(type)));
    // Both options are added only when their text parses, so a DISCOVER made with the defaults has
    // neither.
    if (auto address = parse_dotted(requested)) put_option(out, OPTION_REQUESTED, address_bytes(*address));
    if (auto address = parse_dotted(server)) put_option(out, OPTION_SERVER, address_bytes(*address));
    const char parameters[] = {OPTION_SUBNET, OPTION_ROUTER, OPTION_DNS, OPTION_DOMAIN, OPTION_MTU,
                               static_cast<char>(OPTION_SEARCH)};
    put_option(out, OPTION_PARAMETERS, std::string_view(parameters, sizeof parameters));
    out += static_cast<char>(OPTION_END);
    // Before padding the message is 252 bytes: 240 fixed, 3 for the type, 8 for the parameters and
    // 1 for END. It is 264 bytes with both addresses. So it is always padded with zeros after END
    // to MIN_MESSAGE.
    if (out.size() < MIN_MESSAGE) out.resize(MIN_MESSAGE, '\0');
    return out;
}

// Checks, in order, that the payload holds the fixed part and the cookie, that op is 2 (a reply),
// and that the xid, the MAC in chaddr and the cookie match. Any mismatch means the payload answers
// some other transaction or isn't DHCP.
std::optional<DhcpReply> parse_dhcp_reply(std::string_view payload, uint32_t xid, const MacAddress& mac) {
    if (payload.size() < OPTIONS_AT || payload[0] != 2 || get32(payload, XID_AT) != xid) return std::nullopt;
    for (size_t i = 0; i < mac.size(); i++)
        if (static_cast<uint8_t>(payload[CHADDR_AT + i]) != mac[i]) return std::nullopt;
    for (size_t i = 0; i < 4; i++)
        if (static_cast<uint8_t>(payload[COOKIE_AT + i]) != COOKIE[i]) return std::nullopt;

    // An option that comes more than once is the concatenation of its pieces.
    std::map<uint8_t, std::string> options;
    size_t at = OPTIONS_AT;
    // Walks the options up to END or the end of the payload, so a missing END is accepted. An
    // option whose length runs past the payload rejects the whole reply.
    while (at < payload.size()) {
        uint8_t code = static_cast<uint8_t>(payload[at]);
        if (code == OPTION_END) break;
        if (code == OPTION_PAD) {
            at++;
            continue;
        }
        if (at + 1 >= payload.size()) return std::nullopt;
        size_t length = static_cast<uint8_t>(payload[at + 1]);
        if (at + 2 + length > payload.size()) return std::nullopt;
        // Appending merges repeats, so two router options of 4 bytes each become one 8-byte list
        // of two routers.
        options[code].append(payload.substr(at + 2, length));
        at += 2 + length;
    }

    DhcpReply reply;
    auto type = options.find(OPTION_TYPE);
    // The type option must be exactly one byte and one of OFFER, ACK or NAK; anything else is
    // dropped, a client message included.
    if (type == options.end() || type->second.size() != 1) return std::nullopt;
    reply.type = static_cast<uint8_t>(type->second[0]);
    if (reply.type != DHCP_OFFER && reply.type != DHCP_ACK && reply.type != DHCP_NAK) return std::nullopt;
    // yiaddr comes from the fixed part, which the length check above guarantees, for every reply
    // type.
    reply.address = dotted(payload, YIADDR_AT);
    auto option = [&](uint8_t code) -> const std::string* {
        auto found = options.find(code);
        return found == options.end() ? nullptr : &found->second;
    };
    // An option of the wrong size, or a list that isn't whole addresses, leaves its field empty
    // instead of failing the reply.
    if (auto* data = option(OPTION_SERVER); data && data->size() == 4) reply.server = dotted(*data, 0);
    if (auto* data = option(OPTION_SUBNET); data && data->size() == 4) reply.subnet = dotted(*data, 0);
    if (auto* data = option(OPTION_ROUTER)) reply.routers = address_list(*data).value_or("");
    if (auto* data = option(OPTION_DNS)) reply.dns = address_list(*data).value_or("");
    // The domain is kept only when it is non-empty and every byte is printable ASCII other than
    // the space.
    if (auto* data = option(OPTION_DOMAIN)) {
        bool plain = !data->empty();
        for (unsigned char c : *data)
            if (c <= 0x20 || c >= 0x7f) plain = false;
        if (plain) reply.domain = *data;
    }
    // Two big-endian bytes shown in decimal: 0x05 0xDC gives "1500".
    if (auto* data = option(OPTION_MTU); data && data->size() == 2) reply.mtu = std::to_string(get16(*data, 0));
    if (auto* data = option(OPTION_SEARCH)) reply.search = dhcp_search_list(*data).value_or("");
    return reply;
}

// Names follow one another until the data ends. An empty name (a lone zero byte) adds nothing, and
// one malformed name fails the whole list. search_name counts pointer offsets within this same
// data, so a later name may point back into an earlier one.
std::optional<std::string> dhcp_search_list(std::string_view data) {
    std::string list;
    size_t at = 0;
    while (at < data.size()) {
        auto name = search_name(data, at);
        if (!name) return std::nullopt;
        if (name->empty()) continue;
        if (!list.empty()) list += ' ';
        list += *name;
    }
    return list;
}

// Builds the UDP header with a zero checksum, computes that checksum over the pseudo header and
// the UDP bytes, then puts the IPv4 header in front. The IPv4 checksum covers only its own 20
// bytes.
std::string dhcp_broadcast_packet(std::string_view payload) {
    std::string udp;
    put16(udp, DHCP_CLIENT_PORT);
    put16(udp, DHCP_SERVER_PORT);
    put16(udp, static_cast<uint16_t>(UDP_HEADER + payload.size()));
    put16(udp, 0);
    udp.append(payload);
    // The pseudo header: source 0.0.0.0, destination 255.255.255.255, UDP, length.
    uint32_t pseudo = 0xffff + 0xffff + 17 + static_cast<uint32_t>(udp.size());
    uint16_t udp_sum = fold(sum_words(udp, pseudo));
    // In the UDP checksum field zero means no checksum was computed, so a computed zero is sent as
    // 0xffff.
    if (udp_sum == 0) udp_sum = 0xffff;
    udp[6] = static_cast<char>(udp_sum >> 8);
    udp[7] = static_cast<char>(udp_sum & 0xff);

    std::string ip;
    ip += static_cast<char>(0x45);  // version 4, five words of header
    ip += '\0';
    put16(ip, static_cast<uint16_t>(IP_HEADER + udp.size()));
    put16(ip, 0);  // identification
    put16(ip, 0);  // no fragments
    ip += static_cast<char>(64);  // time to live
    ip += static_cast<char>(17);  // UDP
    put16(ip, 0);                 // the checksum, below
    ip.append(4, '\0');
    ip.append(4, static_cast<char>(0xff));
    uint16_t ip_sum = fold(sum_words(ip));
    ip[10] = static_cast<char>(ip_sum >> 8);
    ip[11] = static_cast<char>(ip_sum & 0xff);
    return ip + udp;
}

// Checks version 4, a header length (IHL in words) between 20 bytes and the packet size, a total
// length that fits, no fragment, protocol UDP and destination port 68. The data is then bounded by
// the UDP length field. Example: a first byte of 0x46 means a 24-byte header.
std::optional<std::string_view> dhcp_packet_payload(std::string_view packet) {
    if (packet.size() < IP_HEADER) return std::nullopt;
    uint8_t first = static_cast<uint8_t>(packet[0]);
    size_t header = (first & 0x0f) * 4u;
    if ((first >> 4) != 4 || header < IP_HEADER || header > packet.size()) return std::nullopt;
    size_t total = get16(packet, 2);
    if (total < header + UDP_HEADER || total > packet.size()) return std::nullopt;
    if ((get16(packet, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    if (static_cast<uint8_t>(packet[9]) != 17) return std::nullopt;
    std::string_view udp = packet.substr(header, total - header);
    // The total-length check guarantees the UDP header's 8 bytes are there. Only the destination
    // port is checked, not the source port or the checksum.
    if (get16(udp, 2) != DHCP_CLIENT_PORT) return std::nullopt;
    size_t length = get16(udp, 4);
    if (length < UDP_HEADER || length > udp.size()) return std::nullopt;
    return udp.substr(UDP_HEADER, length - UDP_HEADER);
}

// "ip" is always set, even when the address is empty. Every other key appears only when its field
// is non-empty, so the reader can test for presence.
std::map<std::string, std::string> dhcp_lease(const DhcpReply& reply) {
    std::map<std::string, std::string> lease;
    lease["ip"] = reply.address;
    if (!reply.subnet.empty()) lease["subnet"] = reply.subnet;
    if (!reply.routers.empty()) lease["router"] = reply.routers;
    if (!reply.dns.empty()) lease["dns"] = reply.dns;
    if (!reply.mtu.empty()) lease["mtu"] = reply.mtu;
    if (!reply.domain.empty()) lease["domain"] = reply.domain;
    if (!reply.search.empty()) lease["search"] = reply.search;
    return lease;
}

}  // namespace Torka::Containers
