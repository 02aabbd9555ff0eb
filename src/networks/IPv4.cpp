/*
 * Parses and prints IPv4 addresses and subnets. Each address is held as one 32-bit host-order
 * value, so masks, containment and ordering are plain integer operations. The shared splitter
 * keeps empty pieces, so IPv4::parse rejects "1..2.3" by its empty octet. Subnet::parse drops
 * empty pieces around "/". Subnet's constructor clamps the prefix and masks the base through
 * mask_of, so the fixed pools and the default bridge also come out with their host bits cleared.
 */
#include "networks/IPv4.h"

#include <cstdio>

namespace Torka::Containers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pieces of `text` between `separator`s, empty ones kept.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> result;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // When no separator remains, the rest becomes the last piece, so "1.2." ends with an empty
        // piece and an empty text gives one empty piece, never none.
        if (end == std::string_view::npos) {
            result.push_back(text.substr(start));
            return result;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::optional<IPv4> IPv4::parse(std::string_view text) {
    auto octets = pieces(text, '.');
    if (octets.size() != 4) return std::nullopt;
    uint32_t value = 0;
    for (auto octet : octets) {
        // At most three digits keeps the number at 999 or less, so the accumulator can't overflow
        // before the 255 check.
        if (octet.empty() || octet.size() > 3) return std::nullopt;
        uint32_t number = 0;
        for (char c : octet) {
            if (!is_digit(c)) return std::nullopt;
            number = number * 10 + static_cast<uint32_t>(c - '0');
        }
        if (number > 255) return std::nullopt;
        value = (value << 8) | number;
    }
    return IPv4(value);
}

std::string IPv4::to_string() const {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                  value & 0xff);
    return text;
}

std::string IPv4::docker_mac() const {
    // 18 bytes hold the 17 characters of "02:42:xx:xx:xx:xx" plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "02:42:%02x:%02x:%02x:%02x", value >> 24, (value >> 16) & 0xff,
                  (value >> 8) & 0xff, value & 0xff);
    return text;
}

Subnet::Subnet(IPv4 base, int32_t prefix_length)
    : base_address(), prefix(prefix_length < 0 ? 0 : prefix_length > 32 ? 32 : prefix_length) {
    base_address = IPv4(base.value & mask_of(prefix));
}

uint32_t Subnet::mask_of(int32_t prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xffffffffu;
    // Prefixes 0 and 32 are answered above because shifting a 32-bit value by 32 is undefined;
    // prefix 20 shifts by 12, leaving the top 20 bits set.
    return 0xffffffffu << (32 - prefix);
}

std::optional<Subnet> Subnet::parse(std::string_view text) {
    std::vector<std::string_view> parts;
    for (auto piece : pieces(text, '/'))
        if (!piece.empty()) parts.push_back(piece);
    if (parts.size() != 2) return std::nullopt;
    auto address = IPv4::parse(parts[0]);
    if (!address) return std::nullopt;

    std::string_view digits = parts[1];
    bool negative = false;
    // parts[1] has at least one character, because empty pieces were dropped above.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Nine digits keep the int64 far from overflow; the range check then rejects "-5" and "+31"
    // but accepts "+16".
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int64_t prefix = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    if (negative) prefix = -prefix;
    if (prefix < 1 || prefix > 30) return std::nullopt;
    return Subnet(*address, static_cast<int32_t>(prefix));
}

std::vector<Subnet> Subnet::pools() {
    std::vector<Subnet> result;
    result.reserve(31);
    // Fifteen /16 pools (172.17 through 172.31) come first, then sixteen /20 pools stepping the
    // third octet by 16, 31 in all as reserved.
    for (uint32_t second = 17; second <= 31; second++) result.emplace_back(IPv4((172u << 24) | (second << 16)), 16);
    for (uint32_t third = 0; third <= 240; third += 16)
        result.emplace_back(IPv4((192u << 24) | (168u << 16) | (third << 8)), 20);
    return result;
}

Subnet Subnet::default_bridge() { return Subnet(IPv4((172u << 24) | (17u << 16)), 16); }

std::string Subnet::to_string() const { return base_address.to_string() + "/" + std::to_string(prefix); }

}  // namespace Torka::Containers
