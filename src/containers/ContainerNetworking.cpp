// How a start networks a container: the network mode's decision, the endpoints with
// their leased addresses, and the texts of /etc/hosts and /etc/resolv.conf.
#include "containers/ContainerNetworking.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"

#include <algorithm>
#include <set>

namespace Torka::Containers {

namespace ContainerNetworking {

namespace {

// Uppercases ASCII letters only and leaves every other byte as it is, so the result never depends
// on the locale: "my-db" gives "MY-DB".
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

// Builds the hosts file as lines joined by "\n" with a final newline, in this order: six fixed
// loopback and IPv6 lines, one line per legacy link, the usable extra hosts, the uplink gateway
// line, and then the container's own names for each of its addresses.
std::string hosts_text(const HostsInput& input) {
    std::vector<std::string> lines = {"127.0.0.1\tlocalhost",        "::1\tlocalhost ip6-localhost ip6-loopback",
                                      "fe00::\tip6-localnet",        "ff00::\tip6-mcastprefix",
                                      "ff02::1\tip6-allnodes",       "ff02::2\tip6-allrouters"};
    // A link line puts the alias, the short id and the name after the address, so any of the three
    // resolves to the linked container.
    for (auto& link : input.links)
        lines.push_back(link.address.to_string() + "\t" + link.alias + " " + link.short_id + " " + link.name);
    for (auto& entry : input.extra_hosts) {
        // The split is at the first colon only, so an IPv6 address after it keeps its own colons:
        // "db:fe80::1" gives host "db" and address "fe80::1". An entry without a colon is dropped.
        auto colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string host = entry.substr(0, colon), address = entry.substr(colon + 1);
        // One entry is one line of the file: a line break or a blank would make more.
        if (host.empty() || address.empty() || DockerNetwork::has_unsafe_characters(host) ||
            DockerNetwork::has_unsafe_characters(address))
            continue;
        // "host-gateway" stands for the uplink gateway's address, the same address used on the
        // line below.
        if (address == "host-gateway") address = input.uplink_gateway.to_string();
        lines.push_back(address + "\t" + host);
    }
    lines.push_back(input.uplink_gateway.to_string() + "\t" + HOST_ALIAS + " " + GATEWAY_ALIAS);

    std::string full = input.hostname;
    if (!input.domainname.empty()) full += "." + input.domainname;
    // The short name is the text up to the first dot. Hostname "web" with domain "example.org"
    // gives full "web.example.org" and short "web", listed as "web.example.org web". A name
    // without dots is listed once.
    std::string short_name = full.substr(0, full.find('.'));
    std::string names = !short_name.empty() && short_name != full ? full + " " + short_name : full;
    // With no endpoint address, the names point to loopback so that they still resolve inside the
    // container.
    if (input.addresses.empty()) lines.push_back("127.0.0.1\t" + names);
    for (auto& address : input.addresses) lines.push_back(address.to_string() + "\t" + names);
    return join(lines, "\n") + "\n";
}

// Each output line is marked by its first character. "=" marks a line to keep as written. "?"
// marks a line with no text from the client: "?nameservers" carries the uplink gateway's address,
// and "?search" carries nothing.
std::string resolv_template(const ResolvInput& input) {
    std::string out;
    // Each line of a given text stays literal, even one a client split with a line break.
    auto literal = [&](const std::string& text) {
        // Splitting on '\n' gives each piece its own "=" mark, so an embedded line break can't
        // produce an unmarked line.
        for (auto& line : split(text, '\n')) out += "=" + line + "\n";
    };
    if (input.uses_dns) {
        literal("nameserver 127.0.0.11");
    } else if (!input.servers.empty()) {
        for (auto& server : input.servers) literal("nameserver " + server);
    } else {
        out += "?nameservers " + input.uplink_gateway.to_string() + "\n";
    }
    if (input.search.empty()) out += "?search\n";
    else literal("search " + join(input.search, " "));
    std::vector<std::string> options = input.options;
    // With the embedded DNS, ndots:0 is appended unless the client gave an ndots option. For
    // example, options ["rotate"] become "options rotate ndots:0".
    if (input.uses_dns &&
        std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("ndots:"); }))
        options.push_back("ndots:0");
    if (!options.empty()) literal("options " + join(options, " "));
    return out;
}

// Keeps the text after the last "/" of each colon-separated part and drops empty parts.
// "/db:/web/mydb" gives ("db", "mydb"), and "db" gives ("db", "db"). Parts after the second are
// ignored. The result is none when nothing is left.
std::optional<std::pair<std::string, std::string>> link_parts(const std::string& text) {
    std::vector<std::string> kept;
    for (auto& part : split(text, ':')) {
        auto slash = part.rfind('/');
        std::string last = slash == std::string::npos ? part : part.substr(slash + 1);
        if (!last.empty()) kept.push_back(last);
    }
    if (kept.empty()) return std::nullopt;
    return std::make_pair(kept[0], kept.size() > 1 ? kept[1] : kept[0]);
}

std::vector<std::string> link_variables(const std::string& own_name, const std::vector<LinkTarget>& links) {
    std::vector<std::string> result;
    for (auto& link : links) {
        // The prefix is the uppercased alias with "-" turned into "_", so the alias "my-db" gives
        // the prefix MY_DB.
        std::string prefix = upper(link.alias);
        std::replace(prefix.begin(), prefix.end(), '-', '_');
        std::string address = link.address.to_string();
        auto ports = link.ports;
        std::sort(ports.begin(), ports.end());
        ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
        for (size_t i = 0; i < ports.size(); i++) {
            auto& [number, protocol] = ports[i];
            std::string url = protocol + "://" + address + ":" + std::to_string(number);
            std::string name = prefix + "_PORT_" + std::to_string(number) + "_" + upper(protocol);
            result.push_back(name + "=" + url);
            result.push_back(name + "_ADDR=" + address);
            result.push_back(name + "_PORT=" + std::to_string(number));
            result.push_back(name + "_PROTO=" + protocol);
            if (i == 0) result.push_back(prefix + "_PORT=" + url);
        }
        // For example, "/web/db" for a container named "web" with the alias "db".
        result.push_back(prefix + "_NAME=/" + own_name + "/" + link.alias);
        for (auto& entry : link.env) {
            auto equals = entry.find('=');
            // An entry with no "=" or with an empty key is skipped, and so are HOME and PATH. Each
            // other entry becomes PREFIX_ENV_KEY=value. Repeated keys are all kept, in the order
            // link_environment gathered them.
            if (equals == std::string::npos || equals == 0) continue;
            std::string key = entry.substr(0, equals);
            if (key == "HOME" || key == "PATH") continue;
            result.push_back(prefix + "_ENV_" + key + "=" + entry.substr(equals + 1));
        }
    }
    return result;
}

// Parses an ExposedPorts key: "8080/UDP" gives (8080, "udp"), and a key without "/" is tcp.
// Allowing at most five digits keeps stoi from overflowing. "0", "70000", "80/" and "abc" all give
// none.
std::optional<std::pair<int, std::string>> exposed_port(const std::string& key) {
    auto slash = key.find('/');
    std::string number = key.substr(0, slash);
    std::string protocol = slash == std::string::npos ? "tcp" : lowercase(key.substr(slash + 1));
    if (number.empty() || number.size() > 5 || protocol.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = std::stoi(number);
    if (value < 1 || value > 65535) return std::nullopt;
    return std::make_pair(value, protocol);
}

// ConsoleSize is [height, width], and both must be integers from 1 to INT32_MAX. Otherwise the
// size is 24 rows by 80 columns.
std::pair<int, int> console_size(const Json& host_config) {
    auto* size = JsonData::array_of(host_config, "ConsoleSize");
    if (size && size->size() == 2) {
        auto height = integer_value((*size)[0]), width = integer_value((*size)[1]);
        if (height && width && *height >= 1 && *height <= INT32_MAX && *width >= 1 && *width <= INT32_MAX)
            return {static_cast<int>(*height), static_cast<int>(*width)};
    }
    return {24, 80};
}

}  // namespace ContainerNetworking

using namespace ContainerNetworking;

// Follows "container:" network modes to the container whose namespace is really used. The walk
// stops at a reference that doesn't resolve and at a repeat, returning the last container reached.
// For example, a pointing to b and b pointing back to a returns b.
std::shared_ptr<DockerContainer> DockerContainer::network_owner() {
    auto current = shared_from_this();
    std::set<DockerContainer*> seen{current.get()};
    while (true) {
        std::string mode = JsonData::string_of(current->host_config(), "NetworkMode");
        if (!mode.starts_with("container:")) return current;
        std::shared_ptr<DockerContainer> next;
        try {
            // substr(10) drops the ten characters of "container:".
            next = registry_.find_container(mode.substr(10));
        } catch (const DockerError&) {
        }
        if (!next || !seen.insert(next.get()).second) return current;
        current = next;
    }
}

// Builds one endpoint on `network` with an address leased from the fabric under this container's
// id. A network without a subnet or gateway is reported as not found. A requested
// IPAMConfig.IPv4Address that doesn't parse is a 400 error.
Endpoint DockerContainer::make_endpoint(const DockerNetwork& network, const Json& settings, int index, bool primary) {
    if (!network.subnet() || !network.gateway())
        throw DockerError(404, "network " + network.name() + " not found");
    std::optional<IPv4> requested;
    if (auto* ipam = JsonData::object_of(settings, "IPAMConfig")) {
        std::string text = JsonData::string_of(*ipam, "IPv4Address");
        if (!text.empty()) {
            requested = IPv4::parse(text);
            if (!requested) throw DockerError(400, "invalid endpoint settings: invalid IPv4 address: " + text);
        }
    }
    auto& fabric = registry_.networks().fabric();
    IPv4 address = fabric.lease(network, id_, requested);

    std::string mac = JsonData::string_of(settings, "MacAddress");
    // The MAC address comes from the endpoint setting first, then from the config's MacAddress
    // (primary endpoint only), then from the leased address. It is stored lowercased.
    if (mac.empty() && primary) mac = JsonData::string_of(config(), "MacAddress");
    if (mac.empty()) mac = address.docker_mac();
    std::string interface_name;
    if (auto* options = JsonData::object_of(settings, "DriverOpts"))
        interface_name = JsonData::string_of(*options, "com.docker.network.endpoint.ifname");
    // Without a driver option the name is "eth" plus the index, so the primary endpoint at index 0
    // is eth0.
    if (interface_name.empty()) interface_name = "eth" + std::to_string(index);

    Endpoint endpoint;
    endpoint.id = DockerId::make();
    endpoint.network_id = network.id();
    endpoint.network_name = network.name();
    endpoint.bridge = network.bridge();
    endpoint.address = address;
    endpoint.subnet = *network.subnet();
    endpoint.gateway = *network.gateway();
    endpoint.mac = lowercase(mac);
    endpoint.interface_name = interface_name;
    endpoint.host_veth = NetworkFabric::host_veth_name();
    endpoint.mtu = network.mtu();
    endpoint.is_internal = network.is_internal();
    // A GwPriority that is missing, not an integer, or outside the int range becomes 0.
    auto priority = settings.is_object() && settings.contains("GwPriority") ? integer_value(settings["GwPriority"])
                                                                             : std::nullopt;
    endpoint.gateway_priority = priority && *priority >= INT32_MIN && *priority <= INT32_MAX
                                    ? static_cast<int>(*priority)
                                    : 0;
    return endpoint;
}

// Picks the network by NetworkMode. "host" gives HOST. "container:" gives JOINED with the owner
// from network_owner, which must be running or paused and must not be this container. Any other
// mode gives OWN with a new run, and "none" returns with no endpoints.
NetworkSetup DockerContainer::set_up_network() {
    NetworkSetup setup;
    std::string mode = JsonData::string_of(host_config(), "NetworkMode");
    if (mode == "host") {
        setup.kind = SpecNetwork::HOST;
        return setup;
    }
    if (mode.starts_with("container:")) {
        std::string reference = mode.substr(10);
        // The direct reference is checked first so that a missing container is reported by the
        // name the client gave, because network_owner stops quietly at one it can't find.
        if (!registry_.find_container(reference)) throw DockerError(404, "No such container: " + reference);
        auto owner = network_owner();
        auto state = owner->current_state();
        if (owner.get() == this || (state != DockerContainerState::RUNNING && state != DockerContainerState::PAUSED))
            throw DockerError(409, "cannot join network namespace of a non running container: " + owner->id());
        setup.kind = SpecNetwork::JOINED;
        setup.owner = owner;
        return setup;
    }

    auto& networks = registry_.networks();
    auto& fabric = networks.fabric();
    setup.kind = SpecNetwork::OWN;
    setup.run = fabric.new_run(id_);
    if (mode == "none") return setup;

    // An empty mode and "default" both mean the bridge network. The name is then replaced by the
    // name of the network found for it, so it can be matched against this container's attached
    // names.
    std::string primary_name = mode.empty() || mode == "default" ? "bridge" : mode;
    {
        std::lock_guard gate(engine().engine_gate());
        if (auto primary = networks.find_network(primary_name)) primary_name = primary->name();
    }
    std::vector<std::string> order;
    auto attached = this->networks();
    auto settings = endpoint_configs();
    // The primary network comes first, taking index 0 and the config's MAC address, and the other
    // attached networks follow in the map's order.
    if (attached.count(primary_name)) order.push_back(primary_name);
    for (auto& [name, aliases] : attached)
        if (name != primary_name) order.push_back(name);

    try {
        for (size_t i = 0; i < order.size(); i++) {
            std::shared_ptr<DockerNetwork> network;
            {
                std::lock_guard gate(engine().engine_gate());
                // The gate is held only for the lookup, not while make_endpoint leases.
                network = networks.find_network(order[i]);
            }
            if (!network || !network->has_addresses()) throw DockerError(404, "network " + order[i] + " not found");
            auto found = settings.find(order[i]);
            Json endpoint_settings = found == settings.end() ? Json::object() : found->second;
            setup.endpoints.push_back(make_endpoint(*network, endpoint_settings, static_cast<int>(i), i == 0));
            // Any network that isn't predefined turns on the embedded DNS, which resolv_template
            // then uses.
            if (!network->is_predefined()) setup.uses_dns = true;
        }
    } catch (...) {
        fabric.release(id_);
        throw;
    }
    return setup;
}

// Links apply only on the default bridge: any other mode, or no endpoint on "bridge", gives an
// empty list. Each link needs a running target with an endpoint on "bridge". When `strict` is set
// a missing one is a 409 error; otherwise it is skipped.
std::vector<DockerContainer::LegacyLink> DockerContainer::legacy_links(const std::vector<Endpoint>& endpoints,
                                                                       bool strict) {
    std::vector<LegacyLink> result;
    Json host = host_config();
    std::string mode = JsonData::string_of(host, "NetworkMode");
    if (!(mode.empty() || mode == "default" || mode == "bridge")) return result;
    if (std::none_of(endpoints.begin(), endpoints.end(),
                     [](const Endpoint& endpoint) { return endpoint.network_name == "bridge"; }))
        return result;
    std::string own_name = name();
    for (auto& text : JsonData::strings_of(host, "Links")) {
        auto parts = link_parts(text);
        if (!parts) continue;
        auto& [reference, alias] = *parts;
        std::shared_ptr<DockerContainer> target;
        try {
            target = registry_.find_container(reference);
        } catch (const DockerError&) {
        }
        if (!target || !target->is_running()) {
            if (strict)
                throw DockerError(409, "Cannot link to a non running container: /" + reference + " AS /" + own_name +
                                           "/" + alias);
            continue;
        }
        std::optional<IPv4> address;
        for (auto& endpoint : target->current_endpoints())
            if (endpoint && endpoint->network_name == "bridge") {
                address = endpoint->address;
                break;
            }
        if (!address) {
            if (strict)
                throw DockerError(409, "Cannot link to /" + reference + ", as it does not belong to the default network");
            continue;
        }
        result.push_back({alias, target, *address});
    }
    return result;
}

std::vector<std::string> DockerContainer::link_environment(const std::vector<Endpoint>& endpoints) {
    std::vector<LinkTarget> targets;
    auto& images = engine().images();
    // Links are gathered with strict off, so an unusable link is skipped here instead of failing
    // the start.
    for (auto& link : legacy_links(endpoints, false)) {
        LinkTarget target;
        target.alias = link.alias;
        target.address = link.address;
        Json image_config = Json::object();
        if (images)
            if (auto image = images->lookup(link.target->image_id())) image_config = image->config();
        Json own = link.target->config();
        // The image's ExposedPorts and Env come before the container's own. A missing image store
        // or image leaves only the container's.
        for (const Json* config : {&image_config, &own}) {
            if (auto* ports = JsonData::object_of(*config, "ExposedPorts"))
                for (auto& [key, value] : ports->items())
                    if (auto port = exposed_port(key)) target.ports.push_back(*port);
            auto env = JsonData::strings_of(*config, "Env");
            target.env.insert(target.env.end(), env.begin(), env.end());
        }
        targets.push_back(std::move(target));
    }
    return link_variables(name(), targets);
}

std::string DockerContainer::hosts_file(const std::vector<Endpoint>& endpoints, bool strict_links) {
    HostsInput input;
    // strict_links decides whether an unusable link fails the file or is left out of it.
    for (auto& link : legacy_links(endpoints, strict_links))
        input.links.push_back({link.address, link.alias, link.target->short_id(), link.target->name()});
    Json host = host_config();
    input.extra_hosts = JsonData::strings_of(host, "ExtraHosts");
    input.uplink_gateway = registry_.networks().fabric().uplink().gateway;
    input.hostname = hostname();
    input.domainname = JsonData::string_of(config(), "Domainname");
    for (auto& endpoint : endpoints) input.addresses.push_back(endpoint.address);
    return hosts_text(input);
}

std::string DockerContainer::resolv_file_template(bool uses_dns) {
    Json host = host_config();
    ResolvInput input;
    input.uses_dns = uses_dns;
    input.servers = JsonData::strings_of(host, "Dns");
    input.search = JsonData::strings_of(host, "DnsSearch");
    input.options = JsonData::strings_of(host, "DnsOptions");
    // Links are not consulted here: only HostConfig's Dns, DnsSearch and DnsOptions and the uplink
    // gateway feed the template.
    input.uplink_gateway = registry_.networks().fabric().uplink().gateway;
    return resolv_template(input);
}

}  // namespace Torka::Containers
