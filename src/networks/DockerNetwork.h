#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "networks/IPv4.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// One Docker network: a predefined one (bridge, host, none) or a user network made
// by POST /networks/create. A network with addresses owns one IPv4 subnet, its
// gateway and optionally a range for automatic container addresses.
//
// Shared between API threads. The addresses are set once, by assign_addresses,
// before the network is published in the engine's table (or while the engine is
// being restored); everything else never changes, so readers need no lock.
class DockerNetwork {
public:
    // A new user network: a fresh id, the driver from options.Driver ("bridge" when
    // absent or empty), the labels from options.Labels, created now, `options` (the
    // whole create request) kept as it is. No addresses yet.
    DockerNetwork(std::string name, const Json& options);
    // A network with every field given: the predefined ones and restored records.
    DockerNetwork(std::string id, std::string name, std::string driver, Labels labels, int64_t created_us,
                  Json options, bool is_predefined);

    // A record of state.json; null when it lacks a string Id or Name.
    static std::shared_ptr<DockerNetwork> from_record(const Json& record);
    // bridge, host and none, in that order; made once per process.
    static const std::vector<std::shared_ptr<DockerNetwork>>& predefined();

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& driver() const { return driver_; }
    const Labels& labels() const { return labels_; }
    int64_t created() const { return created_; }  // wall-clock microseconds
    const Json& options() const { return options_; }
    bool is_predefined() const { return is_predefined_; }
    const std::optional<Subnet>& subnet() const { return subnet_; }
    const std::optional<IPv4>& gateway() const { return gateway_; }
    const std::optional<Subnet>& ip_range() const { return ip_range_; }

    // "br-" and the first 12 characters of the id: the network's bridge in the VM.
    std::string bridge() const;
    // options.Internal is true, or the driver is macvlan or ipvlan (they reach nothing outside).
    bool is_internal() const;
    // The driver option com.docker.network.driver.mtu read by mtu_of.
    int mtu() const;
    // False only when com.docker.network.bridge.enable_ip_masquerade is exactly "false".
    bool masquerade() const;
    // The AuxiliaryAddresses values of every IPAM config entry that read as IPv4, in order.
    std::vector<IPv4> auxiliary_addresses() const;
    // The plan's "bridge ..." line for this network; none without a subnet and gateway.
    std::optional<std::string> bridge_line() const;
    // The text answered to the client on create ("" when there is nothing to say).
    std::string warning() const;
    bool has_dns() const { return !is_predefined_; }
    bool has_addresses() const { return subnet_.has_value(); }
    // The record kept in state.json.
    Json record() const;

    // The object elements of options.IPAM.Config, in order.
    std::vector<Json> ipam_configs() const;
    // The string members of options.Options.
    Labels driver_options() const;
    // An IPAM config entry whose Subnet text holds a ":".
    static bool is_ipv6(const Json& entry);
    static bool has(const std::vector<std::string>& list, const std::string& value);

    // Chooses the subnet, gateway and range once (nothing happens when the network has
    // a subnet already or is predefined). `taken` holds the subnets of every network;
    // `outside` more subnets an automatic choice avoids (the uplink, the host's routes);
    // `uplink` the VM's own network. Raises DockerError with Docker's messages and
    // changes nothing when it fails.
    void assign_addresses(const std::vector<Subnet>& taken, const std::optional<std::vector<Subnet>>& outside,
                          const std::optional<Subnet>& uplink);

    // The inspect and list object; `containers` is the Containers member (an object
    // keyed by container id).
    Json json(const Json& containers = Json::object()) const;
    // Whether the network passes list filters (name, id, driver, type, label).
    bool matches(const Filters& filters) const;
    // Whether a prune's `until` limit lets the network go: true without a usable limit.
    bool created_before(const std::optional<std::string>& until) const;

    // The MTU of an option text: a whole C integer (base from its prefix) clamped to
    // 576 ... 9000; 1500 for none, an empty text or anything that isn't one.
    static int mtu_of(const std::optional<std::string>& text);
    // Whether a name or alias holds white space or a control character. Such names are
    // refused: they would end up in the DNS table, hosts files and shell lines in the VM.
    static bool has_unsafe_characters(std::string_view text);
    // Whether a text holds a control character or isn't UTF-8. Network names may hold
    // white space, as Docker's do ("test 01"); such names stay out of the DNS table
    // (has_unsafe_characters) and never reach a line sent to the VM, which names networks
    // by id.
    static bool has_control_characters(std::string_view text);

private:
    std::string id_;
    std::string name_;
    std::string driver_;
    Labels labels_;
    int64_t created_ = 0;
    Json options_;
    bool is_predefined_ = false;
    std::optional<Subnet> subnet_;
    std::optional<IPv4> gateway_;
    std::optional<Subnet> ip_range_;
};

}  // namespace Torka::Containers
