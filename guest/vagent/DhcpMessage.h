// DhcpMessage.h
#pragma once
// The VM's own DHCP client speaks the few messages it needs to lease the
// uplink's address from the host's network helper: DISCOVER and REQUEST out,
// OFFER, ACK and NAK in. It leases once at boot and never renews: the helper
// gives the same address for the life of the VM. The messages travel in
// IPv4/UDP packets the agent builds itself, because the interface has no
// address to send from yet. Replies are bounded by their length at every
// read. Pure code, unit tested and fuzzed on the host.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

inline constexpr uint8_t DHCP_DISCOVER = 1;
inline constexpr uint8_t DHCP_OFFER = 2;
inline constexpr uint8_t DHCP_REQUEST = 3;
inline constexpr uint8_t DHCP_ACK = 5;
inline constexpr uint8_t DHCP_NAK = 6;

inline constexpr uint16_t DHCP_SERVER_PORT = 67;
inline constexpr uint16_t DHCP_CLIENT_PORT = 68;

using MacAddress = std::array<uint8_t, 6>;

// What a reply offers or grants, addresses in dotted form.
struct DhcpReply {
    uint8_t type = 0;           // DHCP_OFFER, DHCP_ACK or DHCP_NAK
    std::string address;        // yiaddr
    std::string server;         // option 54, "" when missing
    std::string subnet;         // option 1, "" when missing
    std::string routers;        // option 3, space-separated
    std::string dns;            // option 6, space-separated
    std::string domain;         // option 15
    std::string search;         // option 119, names space-separated
    std::string mtu;            // option 26 in decimal, "" when missing
};

// A client message of `type` (DHCP_DISCOVER or DHCP_REQUEST) for the
// interface with `mac`. A REQUEST names the offered address and the server
// that offered it. The server is asked to broadcast its replies, which reach
// an interface without an address.
std::string dhcp_client_message(uint8_t type, uint32_t xid, const MacAddress& mac,
                                const std::string& requested = "", const std::string& server = "");

// The reply in a DHCP payload (the UDP data) when it answers transaction `xid`
// of `mac`: none for anything else or anything malformed.
std::optional<DhcpReply> parse_dhcp_reply(std::string_view payload, uint32_t xid, const MacAddress& mac);

// The names of a search list option (the DNS wire format of names, with
// compression pointers into the option's own data), space-separated; none
// when it is malformed.
std::optional<std::string> dhcp_search_list(std::string_view data);

// An IPv4/UDP packet from 0.0.0.0:68 to 255.255.255.255:67 holding `payload`.
std::string dhcp_broadcast_packet(std::string_view payload);

// The UDP data of an IPv4 packet to port 68, none for any other packet.
std::optional<std::string_view> dhcp_packet_payload(std::string_view packet);

// The lease as the network set-up reads it: ip, subnet, router, dns, mtu,
// domain and search.
std::map<std::string, std::string> dhcp_lease(const DhcpReply& reply);

}  // namespace Torka::Containers
