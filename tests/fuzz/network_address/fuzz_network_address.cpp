// Feeds arbitrary bytes to every reader of address texts in the network family: IPv4
// and subnet texts (whole, and as two halves for the overlap rules), the host's
// routing table, the VM's uplink file, MTU and MAC options and the name check. What
// parses must print back to a text that parses to the same value, subnets must keep
// their base aligned, and overlap must be symmetric.
#include "base/DockerError.h"
#include "networks/DockerNetwork.h"
#include "networks/IPv4.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_subnet(const Subnet& subnet) {
    check((subnet.base_address.value & ~subnet.mask()) == 0);
    check(subnet.prefix >= 0 && subnet.prefix <= 32);
    check(subnet.contains(subnet.base_address) && subnet.contains(subnet.broadcast()));
}

void addresses(std::string_view text) {
    if (auto address = IPv4::parse(text)) {
        auto printed = address->to_string();
        check(IPv4::parse(printed) == address);
        check(address->docker_mac().size() == 17);
    }
    if (auto subnet = Subnet::parse(text)) {
        check_subnet(*subnet);
        check(subnet->prefix >= 1 && subnet->prefix <= 30);
        check(Subnet::parse(subnet->to_string()) == subnet);
        check(subnet->first_host().value <= subnet->last_host().value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    addresses(text);
    size_t cut = text.find('\n');
    if (cut != std::string_view::npos) {
        auto first = text.substr(0, cut), second = text.substr(cut + 1);
        addresses(first);
        addresses(second);
        auto a = Subnet::parse(first), b = Subnet::parse(second);
        if (a && b) check(a->overlaps(*b) == b->overlaps(*a));
    }

    auto routes = NetworkFabric::parse_routes(text);
    for (auto& route : routes) check(route.prefix >= 0 && route.prefix <= 32);
    for (auto& subnet : NetworkFabric::subnets_of(routes)) {
        check_subnet(subnet);
        check(subnet.prefix >= 1 && subnet.prefix <= 31 && (subnet.base_address.value >> 24) != 127);
    }
    auto uplink = NetworkFabric::standalone_uplink(routes);
    check_subnet(uplink.subnet);
    check(uplink.subnet.contains(uplink.gateway));
    if (auto vm_uplink = NetworkFabric::parse_uplink(text)) check_subnet(vm_uplink->subnet);

    int mtu = DockerNetwork::mtu_of(std::string(text));
    check(mtu >= 576 && mtu <= 9000);
    try {
        NetworkRegistry::check_mac(std::string(text));
    } catch (const DockerError& error) {
        check(error.status() == 400);
    }
    bool unsafe = DockerNetwork::has_unsafe_characters(text);
    if (text.find(' ') != std::string_view::npos || text.find('\n') != std::string_view::npos) check(unsafe);
    return 0;
}
