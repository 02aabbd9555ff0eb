#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// One IPv4 address: `value` in host order, the first dotted octet in the most
// significant byte. A plain value; only IPv4 exists in the engine's networks.
class IPv4 {
public:
    constexpr IPv4() = default;
    constexpr explicit IPv4(uint32_t value) : value(value) {}

    // Dotted decimal: exactly four pieces of 1 to 3 ASCII digits, each at most 255
    // (leading zeros accepted: 010 is 10). None for anything else, white space and
    // signs included.
    static std::optional<IPv4> parse(std::string_view text);

    std::string to_string() const;  // "%u.%u.%u.%u"
    int compare_to(const IPv4& other) const { return value < other.value ? -1 : value > other.value ? 1 : 0; }
    bool equals(const IPv4& other) const { return value == other.value; }
    // The MAC address Docker derives from an address: "02:42:" and the four octets in
    // lower-case hex (172.18.0.2 gives 02:42:ac:12:00:02).
    std::string docker_mac() const;

    friend constexpr auto operator<=>(const IPv4&, const IPv4&) = default;

    uint32_t value = 0;
};

// An IPv4 subnet. Invariant: `base_address` has no bit set outside the mask of
// `prefix` (every constructor clears the host bits) and `prefix` lies in 0 ... 32.
class Subnet {
public:
    constexpr Subnet() = default;
    // `prefix` is clamped to 0 ... 32; the host bits of `base_address` are cleared.
    Subnet(IPv4 base_address, int32_t prefix);

    // "a.b.c.d/n": the text split at "/" with empty pieces dropped must give exactly an
    // address (IPv4::parse) and a prefix (an optional single sign, 1 to 9 digits) from
    // 1 to 30. Host bits are cleared without complaint (10.1.2.3/16 is 10.1.0.0/16).
    static std::optional<Subnet> parse(std::string_view text);
    // All bits set from the top down to `prefix` bits; 0 for prefix 0.
    static uint32_t mask_of(int32_t prefix);

    // The 31 default address pools, in the order automatic assignment tries them:
    // 172.17.0.0/16 ... 172.31.0.0/16, then 192.168.0.0/20 ... 192.168.240.0/20.
    static std::vector<Subnet> pools();
    // 172.17.0.0/16, the subnet of the predefined bridge network.
    static Subnet default_bridge();

    std::string to_string() const;  // "10.1.0.0/16"
    bool contains(IPv4 address) const { return (address.value & mask()) == base_address.value; }
    // Both bases are aligned, so one subnet holding the other's base means they share addresses.
    bool overlaps(const Subnet& other) const {
        return (other.base_address.value & mask()) == base_address.value ||
               (base_address.value & other.mask()) == other.base_address.value;
    }
    bool equals(const Subnet& other) const { return base_address == other.base_address && prefix == other.prefix; }

    uint32_t mask() const { return mask_of(prefix); }
    IPv4 broadcast() const { return IPv4(base_address.value | ~mask()); }
    IPv4 first_host() const { return IPv4(base_address.value + 1); }
    IPv4 last_host() const { return IPv4(broadcast().value - 1); }

    friend bool operator==(const Subnet&, const Subnet&) = default;

    IPv4 base_address;
    int32_t prefix = 0;
};

}  // namespace Torka::Containers
