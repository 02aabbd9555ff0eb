// fuzz_dhcp_reply.cpp
// Feeds arbitrary bytes to the agent's DHCP client as an IPv4 packet and as a
// DHCP payload. Besides crashes it checks that whatever a reply grants reads as
// the lease the network set-up expects: dotted addresses and plain names.
#include "DhcpMessage.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Only characters a resolver or address file may hold: no newline can split a line.
void check_plain(const std::string& text) {
    for (unsigned char c : text) check(c >= 0x20 && c < 0x7f);
}

void check_reply(std::string_view payload) {
    // The transaction and client of the seeds: the fuzzer finds them there.
    const MacAddress mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    auto reply = parse_dhcp_reply(payload, 0xdeadbeef, mac);
    if (!reply) return;
    check(reply->type == DHCP_OFFER || reply->type == DHCP_ACK || reply->type == DHCP_NAK);
    for (auto& [key, value] : dhcp_lease(*reply)) {
        check(!key.empty());
        check_plain(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto payload = dhcp_packet_payload(bytes)) {
        check(payload->data() >= bytes.data() && payload->data() + payload->size() <= bytes.data() + bytes.size());
        check_reply(*payload);
    }
    check_reply(bytes);
    if (auto names = dhcp_search_list(bytes)) check_plain(*names);
    return 0;
}
