// Feeds arbitrary bytes as the JSON body of POST /networks/create and checks what
// the engine makes of it: address assignment from the IPAM config (with the bridge
// network, a host route and an uplink in the way), the inspect JSON, the record and
// its round trip through state.json, the plan's bridge line, endpoint validation, and
// leases on the network. Beyond not crashing, the results must keep their invariants:
// an assigned subnet holds its gateway and range and overlaps nothing it must avoid,
// a restored record equals the saved one, leased addresses are distinct hosts of the
// subnet that are never the gateway.
#include "base/DockerError.h"
#include "engine/EngineServices.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using namespace Torka::Containers;

namespace {

// The engine as the network family sees it, with no VM: nothing may reach a guest.
class QuietEngine : public EngineServices {
public:
    std::recursive_mutex& engine_gate() override { return gate; }
    void save_state() override {}
    void emit(const std::string&, const std::string&, const std::string&,
              const std::map<std::string, std::string>&) override {}
    void log_change(const std::string&, const HttpRequest&, HttpConnection&) override {}
    void not_found(const HttpRequest&, HttpConnection&) override {}
    bool is_shutting_down() const override { return false; }
    const ContainerPaths& paths() const override { return paths_; }
    const std::shared_ptr<ContainerVM>& vm() const override { return vm_; }
    const std::shared_ptr<ContainerAgent>& agent() const override { return agent_; }
    const std::shared_ptr<ImageStore>& images() const override { return images_; }

private:
    std::recursive_mutex gate;
    ContainerPaths paths_{"/tmp/torka-fuzz-networks"};
    std::shared_ptr<ContainerVM> vm_;
    std::shared_ptr<ContainerAgent> agent_;
    std::shared_ptr<ImageStore> images_;
};

void check(bool condition) {
    if (!condition) std::abort();
}

void lease_some(const std::shared_ptr<DockerNetwork>& network) {
    QuietEngine engine;
    NetworkRegistry registry(engine);
    registry.fabric().set_route_file("/nonexistent");
    registry.restore(Json::array({network->record()}));
    std::shared_ptr<DockerNetwork> restored;
    {
        std::lock_guard lock(engine.engine_gate());
        restored = registry.network_by_id(network->id());
    }
    check(restored != nullptr);
    if (!restored->subnet() || !restored->gateway()) return;
    std::set<uint32_t> given;
    for (int i = 0; i < 4; i++) {
        try {
            IPv4 address = registry.fabric().lease(*restored, "c" + std::to_string(i), std::nullopt);
            check(restored->subnet()->contains(address));
            check(address != *restored->gateway());
            check(address != restored->subnet()->base_address && address != restored->subnet()->broadcast());
            check(given.insert(address.value).second);
        } catch (const DockerError& error) {
            check(error.status() == 503);
        }
    }
    check(registry.fabric().has_leases(restored->id()) == !given.empty());
    registry.fabric().release("c0");
    registry.vm_stopped();
    check(!registry.fabric().has_leases(restored->id()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    auto body = JsonData::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!body || !body->is_object()) return 0;

    // A fixed id keeps runs reproducible (a fresh one would read the kernel's pool).
    std::string driver = JsonData::string_of(*body, "Driver");
    auto network = std::make_shared<DockerNetwork>(std::string(64, 'f'), "fuzz", driver.empty() ? "bridge" : driver,
                                                   JsonData::string_map(*body, "Labels"), 0, *body, false);
    const Subnet bridge = Subnet::default_bridge();
    const Subnet host_route = *Subnet::parse("192.168.0.0/24");
    const Subnet uplink = *Subnet::parse("10.0.2.0/24");
    bool automatic = true;
    for (auto& entry : network->ipam_configs())
        if (!DockerNetwork::is_ipv6(entry)) {
            automatic = JsonData::string_of(entry, "Subnet").empty();
            break;
        }
    try {
        network->assign_addresses({bridge}, std::vector<Subnet>{uplink, host_route}, uplink);
        auto subnet = network->subnet();
        check(subnet && network->gateway() && subnet->contains(*network->gateway()));
        check(subnet->prefix >= 1 && subnet->prefix <= 30);
        check(!subnet->overlaps(bridge));
        if (automatic) check(!subnet->overlaps(host_route) && !subnet->overlaps(uplink));
        if (auto range = network->ip_range()) check(range->prefix >= subnet->prefix && subnet->contains(range->base_address));
    } catch (const DockerError& error) {
        check(!network->subnet() && !network->gateway() && !network->ip_range());
        check(error.status() == 400 || error.status() == 403);
    }

    Json json = network->json();
    check(json["IPAM"]["Config"].is_array());
    Json record = network->record();
    auto restored = DockerNetwork::from_record(Json::parse(record.dump()));
    check(restored && restored->record() == record && restored->json() == json);
    if (auto line = network->bridge_line()) check(line->starts_with("bridge br-ffffffffffff "));
    int mtu = network->mtu();
    check(mtu >= 576 && mtu <= 9000);
    (void)network->auxiliary_addresses();
    (void)network->warning();
    (void)network->matches({{"name", {"fu"}}, {"label", {"a=b"}}, {"type", {"custom"}}});
    (void)network->created_before(JsonData::string_of(*body, "Name"));

    // The body also stands in for an endpoint configuration on this network.
    try {
        NetworkRegistry::validate_endpoint(*body, *network);
    } catch (const DockerError& error) {
        check(error.status() == 400);
    }
    lease_some(network);
    return 0;
}
