/*
 * Builds and describes Docker networks. A new network keeps its create request as options.
 * from_record restores a network from the engine's saved state, and record writes the same fields
 * back. predefined makes the three built-in networks once. assign_addresses fills the subnet,
 * gateway and range a single time. bridge_line, json and the option readers then derive the VM's
 * bridge line and the API's inspect object from those addresses and the kept options. The UTF-8
 * scans at the end decide which names may reach the DNS table or lines sent to the VM.
 */
#include "networks/DockerNetwork.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"

#include <cstdio>

namespace Torka::Containers {

namespace {

// Keys of the driver options in options.Options, whose values are read as strings.
const char* const MTU_OPTION = "com.docker.network.driver.mtu";
const char* const MASQUERADE_OPTION = "com.docker.network.bridge.enable_ip_masquerade";

// These two drivers count as internal, put no gateway address of their own on the bridge and skip
// the uplink check in assign_addresses.
bool is_vlan_driver(const std::string& driver) { return driver == "macvlan" || driver == "ipvlan"; }

// The string member `name` of an IPAM config entry, "" when absent or not a string.
std::string entry_text(const Json& entry, const char* name) { return JsonData::string_of(entry, name); }

// The next code point of valid UTF-8 at `at` (advanced past it), or none for bytes that
// are no valid UTF-8.
std::optional<uint32_t> next_code_point(std::string_view text, size_t& at) {
    // Bytes are read as unsigned, so values from 0x80 up compare the way the hex tests below
    // expect.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        at++;
        return lead;
    }
    // Leads 0x80 to 0xc1 give length 0: continuation bytes and the over-long two-byte leads 0xc0
    // and 0xc1. Leads above 0xf4 land in the 3 branch, which is why the next test also checks lead
    // > 0xf4; a sequence cut off by the end of the text is refused there too.
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || at + length > text.size()) return std::nullopt;
    // 0x7f >> length keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t point = lead & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    // Over-long forms and surrogates are not valid UTF-8.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff)) ||
        (point >= 0xd800 && point <= 0xdfff))
        return std::nullopt;
    // at moves only on success, so the scans below stop at the first bad byte instead of looping
    // on it.
    at += length;
    return point;
}

// Wider than the test in has_control_characters: it also counts space, no-break space, the Unicode
// space and line or paragraph separators, and U+FEFF.
bool is_space_or_control(uint32_t point) {
    if (point <= 0x20 || (point >= 0x7f && point <= 0xa0)) return true;  // C0, space, DEL, C1, no-break space
    return point == 0x1680 || (point >= 0x2000 && point <= 0x200a) || point == 0x2028 || point == 0x2029 ||
           point == 0x202f || point == 0x205f || point == 0x3000 || point == 0xfeff;
}

}  // namespace

DockerNetwork::DockerNetwork(std::string name, const Json& options)
    : id_(DockerId::make()), name_(std::move(name)), driver_(JsonData::string_of(options, "Driver")),
      labels_(JsonData::string_map(options, "Labels")), created_(real_time_us()), options_(options) {
    // Same default as from_record, so a saved network reads back with the driver it was given.
    if (driver_.empty()) driver_ = "bridge";
}

DockerNetwork::DockerNetwork(std::string id, std::string name, std::string driver, Labels labels, int64_t created_us,
                             Json options, bool is_predefined)
    : id_(std::move(id)), name_(std::move(name)), driver_(std::move(driver)), labels_(std::move(labels)),
      created_(created_us), options_(std::move(options)), is_predefined_(is_predefined) {}

std::shared_ptr<DockerNetwork> DockerNetwork::from_record(const Json& record) {
    auto id = JsonData::optional_string_of(record, "Id");
    auto name = JsonData::optional_string_of(record, "Name");
    // Empty strings count as absent, so such a record is dropped rather than restored.
    if (!id || !name || id->empty() || name->empty()) return nullptr;
    std::optional<int64_t> created;
    // Without a Created text, the network takes the time it is loaded as its creation time.
    if (auto text = JsonData::optional_string_of(record, "Created")) created = DockerTime::parse(*text);
    std::string driver = JsonData::string_of(record, "Driver");
    if (driver.empty()) driver = "bridge";
    auto* options = JsonData::object_of(record, "Options");
    auto network = std::make_shared<DockerNetwork>(*id, *name, driver, JsonData::string_map(record, "Labels"),
                                                   created ? *created : real_time_us(),
                                                   options ? *options : Json::object(), false);
    // Set directly, so a restored network keeps the addresses it was saved with; assign_addresses
    // returns at once for it afterwards.
    if (auto text = JsonData::optional_string_of(record, "Subnet")) network->subnet_ = Subnet::parse(*text);
    if (auto text = JsonData::optional_string_of(record, "Gateway")) network->gateway_ = IPv4::parse(*text);
    if (auto text = JsonData::optional_string_of(record, "IPRange")) network->ip_range_ = Subnet::parse(*text);
    return network;
}

const std::vector<std::shared_ptr<DockerNetwork>>& DockerNetwork::predefined() {
    // Built once, on first use; the initialisation of a local static is thread-safe.
    static const std::vector<std::shared_ptr<DockerNetwork>> networks = [] {
        auto make = [](const std::string& name, const std::string& driver) {
            // Each id is 64 copies of the name's first letter, for example 64 'b' for bridge, so
            // bridge() gives "br-bbbbbbbbbbbb"; the creation time is 0.
            return std::make_shared<DockerNetwork>(std::string(64, name[0]), name, driver, Labels{}, 0,
                                                   Json::object(), true);
        };
        auto bridge = make("bridge", "bridge");
        bridge->subnet_ = Subnet::default_bridge();
        // The default bridge's addresses are fixed here because assign_addresses skips predefined
        // networks.
        bridge->gateway_ = bridge->subnet_->first_host();
        return std::vector<std::shared_ptr<DockerNetwork>>{bridge, make("host", "host"), make("none", "null")};
    }();
    return networks;
}

// br- plus 12 characters makes 15, which fits the length limit of Linux interface names.
std::string DockerNetwork::bridge() const { return "br-" + id_.substr(0, 12); }

bool DockerNetwork::is_internal() const {
    // Internal is read from the create request's top level, not from the driver options.
    return JsonData::bool_of(options_, "Internal", false) || is_vlan_driver(driver_);
}

int DockerNetwork::mtu() const {
    auto options = driver_options();
    auto found = options.find(MTU_OPTION);
    // A missing option becomes none, which mtu_of turns into 1500.
    return mtu_of(found == options.end() ? std::nullopt : std::optional<std::string>(found->second));
}

int DockerNetwork::mtu_of(const std::optional<std::string>& text) {
    // A lone sign would pass the digit loop with no digits left, so it is caught here.
    if (!text || text->empty() || *text == "+" || *text == "-") return 1500;
    std::string_view digits = *text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    for (char c : digits)
        if (c < '0' || c > '9') return 1500;
    auto value = parse_whole_int32(*text);
    if (!value) return 1500;
    // Example: a parsed 100 becomes 576, 1400 stays, 12000 becomes 9000.
    return *value < 576 ? 576 : *value > 9000 ? 9000 : *value;
}

bool DockerNetwork::masquerade() const {
    auto options = driver_options();
    auto found = options.find(MASQUERADE_OPTION);
    // Any other value, "0" or "False" included, leaves masquerading on, and so does a missing
    // option.
    return found == options.end() || found->second != "false";
}

std::vector<IPv4> DockerNetwork::auxiliary_addresses() const {
    std::vector<IPv4> result;
    for (auto& entry : ipam_configs()) {
        auto* addresses = JsonData::object_of(entry, "AuxiliaryAddresses");
        if (!addresses) continue;
        // Keys are ignored, and values that are not strings or don't parse as IPv4 are skipped.
        for (auto& [key, value] : addresses->items())
            if (value.is_string())
                if (auto address = IPv4::parse(value.get<std::string>())) result.push_back(*address);
    }
    return result;
}

std::optional<std::string> DockerNetwork::bridge_line() const {
    // Networks without addresses (host, none, or a user network before assign_addresses) get no
    // bridge line.
    if (!subnet_ || !gateway_) return std::nullopt;
    std::string own = is_vlan_driver(driver_) ? "192.0.0.8/32"
                                              : gateway_->to_string() + "/" + std::to_string(subnet_->prefix);
    return "bridge " + bridge() + " " + own + " " + subnet_->to_string() + " " + gateway_->docker_mac() + " " +
           (is_internal() ? "1" : "0") + " " + (masquerade() ? "1" : "0") + " " + std::to_string(mtu());
}

std::string DockerNetwork::warning() const {
    // The vlan text is checked first, so a vlan network that also asks for IPv6 gets only that
    // text.
    if (is_vlan_driver(driver_))
        return "Torka's containers can't join this PC's own network: on this " + driver_ +
               " network they reach each other only. To reach them from this PC, use a bridge network and publish "
               "ports (-p).";
    if (JsonData::bool_of(options_, "EnableIPv6", false))
        return "Torka's container networks have IPv4 only for now: this network has no IPv6 addresses.";
    return "";
}

// from_record reads these same keys back. Absent addresses are left out rather than written as
// null.
Json DockerNetwork::record() const {
    Json record = Json::object();
    record["Id"] = id_;
    record["Name"] = name_;
    record["Driver"] = driver_;
    record["Labels"] = JsonData::map_object(labels_);
    record["Created"] = DockerTime::text(created_);
    record["Options"] = options_;
    if (subnet_) record["Subnet"] = subnet_->to_string();
    if (ip_range_) record["IPRange"] = ip_range_->to_string();
    if (gateway_) record["Gateway"] = gateway_->to_string();
    return record;
}

std::vector<Json> DockerNetwork::ipam_configs() const {
    std::vector<Json> result;
    auto* ipam = JsonData::object_of(options_, "IPAM");
    // A missing IPAM object, a missing Config or a Config that is not an array all give an empty
    // list.
    auto* configs = ipam ? JsonData::array_of(*ipam, "Config") : nullptr;
    if (!configs) return result;
    for (auto& entry : *configs)
        if (entry.is_object()) result.push_back(entry);
    return result;
}

Labels DockerNetwork::driver_options() const { return JsonData::string_map(options_, "Options"); }

// Only the Subnet text is looked at: an entry without a Subnet counts as IPv4.
bool DockerNetwork::is_ipv6(const Json& entry) { return entry_text(entry, "Subnet").find(':') != std::string::npos; }

bool DockerNetwork::has(const std::vector<std::string>& list, const std::string& value) {
    for (auto& element : list)
        if (element == value) return true;
    return false;
}

void DockerNetwork::assign_addresses(const std::vector<Subnet>& taken, const std::optional<std::vector<Subnet>>& outside,
                                     const std::optional<Subnet>& uplink) {
    // Restored and built-in networks keep the addresses they already have, so a second call
    // changes nothing.
    if (subnet_ || is_predefined_) return;

    std::optional<Json> config;
    // Only the first IPv4 entry counts; later ones are neither used nor checked.
    for (auto& entry : ipam_configs())
        if (!is_ipv6(entry)) {  // IPv6 entries are passed over
            config = entry;
            break;
        }
    // An entry without a Subnet takes the automatic path, and its Gateway and IPRange are never
    // read.
    std::string given = config ? entry_text(*config, "Subnet") : "";

    Subnet subnet;
    IPv4 gateway;
    std::optional<Subnet> range;
    if (given.empty()) {
        std::vector<Subnet> used = taken;
        if (outside) used.insert(used.end(), outside->begin(), outside->end());
        std::optional<Subnet> free;
        // First fit: the first pool in Subnet::pools() order that overlaps none of the taken or
        // outside subnets wins, so a pool freed by removing a network can be chosen again.
        for (auto& pool : Subnet::pools()) {
            bool overlapping = false;
            for (auto& other : used)
                if (pool.overlaps(other)) {
                    overlapping = true;
                    break;
                }
            if (!overlapping) {
                free = pool;
                break;
            }
        }
        if (!free)
            throw DockerError(DockerError::FORBIDDEN,
                              "could not find an available, non-overlapping IPv4 address pool among the defaults to "
                              "assign to the network: remove networks you don't use (docker network prune)");
        subnet = *free;
        gateway = subnet.first_host();
    } else {
        auto parsed = Subnet::parse(given);
        if (!parsed) throw DockerError(DockerError::BAD_REQUEST, "invalid subnet " + given + ": use a.b.c.d/n, n from 1 to 30");
        subnet = *parsed;
        // A given subnet is checked only against taken. The outside subnets limit the automatic
        // choice alone, and the uplink is checked after both paths.
        for (auto& other : taken)
            if (other.overlaps(subnet))
                throw DockerError(DockerError::FORBIDDEN,
                                  "invalid pool request: Pool overlaps with other one on this address space (" +
                                      other.to_string() + ")");
        // The default gateway, replaced when the entry names one inside the subnet.
        gateway = subnet.first_host();
        std::string gateway_text = entry_text(*config, "Gateway");
        if (!gateway_text.empty()) {
            auto parsed_gateway = IPv4::parse(gateway_text);
            if (!parsed_gateway || !subnet.contains(*parsed_gateway))
                throw DockerError(DockerError::BAD_REQUEST, "no matching subnet for gateway " + gateway_text);
            gateway = *parsed_gateway;
        }
        std::string range_text = entry_text(*config, "IPRange");
        if (!range_text.empty()) {
            range = Subnet::parse(range_text);
            if (!range || range->prefix < subnet.prefix || !range->overlaps(subnet))
                throw DockerError(DockerError::BAD_REQUEST, "invalid ip range " + range_text +
                                                                ": it must be inside the subnet " + subnet.to_string());
        }
    }

    // A subnet inside the VM's own network, or one whose gateway lies in it, would cut
    // the VM off its uplink. macvlan and ipvlan networks never route through it.
    if (uplink && subnet.overlaps(*uplink) && !is_vlan_driver(driver_) &&
        (subnet.prefix >= uplink->prefix || uplink->contains(gateway)))
        throw DockerError(DockerError::FORBIDDEN, "invalid pool request: " + subnet.to_string() + " overlaps " +
                                                      uplink->to_string() +
                                                      ", the container VM's own network: choose another subnet");

    subnet_ = subnet;
    gateway_ = gateway;
    ip_range_ = range;
}

Json DockerNetwork::json(const Json& containers) const {
    Json json = Json::object();
    json["Name"] = name_;
    json["Id"] = id_;
    json["Created"] = DockerTime::text(created_);
    json["Scope"] = "local";
    json["Driver"] = driver_;
    json["EnableIPv4"] = JsonData::bool_of(options_, "EnableIPv4", true);
    json["EnableIPv6"] = JsonData::bool_of(options_, "EnableIPv6", false);

    // Stands in when the options hold no IPAM object, so the reads below need no null checks.
    static const Json EMPTY = Json::object();
    auto* ipam_options = JsonData::object_of(options_, "IPAM");
    const Json& ipam_request = ipam_options ? *ipam_options : EMPTY;
    Json ipam = Json::object();
    std::string ipam_driver = JsonData::string_of(ipam_request, "Driver");
    ipam["Driver"] = ipam_driver.empty() ? "default" : ipam_driver;
    auto* ipam_driver_options = JsonData::object_of(ipam_request, "Options");
    // A missing IPAM Options shows as null, while missing driver Options further down show as an
    // empty object.
    ipam["Options"] = ipam_driver_options ? *ipam_driver_options : Json(nullptr);
    Json ipv4 = Json::array(), ipv6 = Json::array();
    for (auto& entry : ipam_configs()) {
        // Entries without a Subnet are left out of the shown Config.
        if (entry_text(entry, "Subnet").empty()) continue;
        Json shown = Json::object();
        for (const char* name : {"Subnet", "IPRange", "Gateway"})
            if (auto text = entry_text(entry, name); !text.empty()) shown[name] = text;
        auto auxiliary = JsonData::string_map(entry, "AuxiliaryAddresses");
        if (!auxiliary.empty()) shown["AuxiliaryAddresses"] = JsonData::map_object(auxiliary);
        (is_ipv6(entry) ? ipv6 : ipv4).push_back(std::move(shown));
    }
    // Config lists the given IPv4 entries, then the IPv6 ones. The assigned subnet and gateway are
    // added only when no IPv4 entry was shown, so an automatically addressed network still shows
    // what was chosen.
    bool ipv4_given = !ipv4.empty();
    Json config = std::move(ipv4);
    for (auto& entry : ipv6) config.push_back(std::move(entry));
    if (!ipv4_given && subnet_ && gateway_)
        config.push_back(Json{{"Subnet", subnet_->to_string()}, {"Gateway", gateway_->to_string()}});
    ipam["Config"] = std::move(config);
    json["IPAM"] = std::move(ipam);

    json["Internal"] = JsonData::bool_of(options_, "Internal", false);
    json["Attachable"] = JsonData::bool_of(options_, "Attachable", false);
    json["Ingress"] = false;
    json["ConfigFrom"] = Json{{"Network", ""}};
    json["ConfigOnly"] = false;
    json["Containers"] = containers;
    auto* driver_options = JsonData::object_of(options_, "Options");
    json["Options"] = driver_options ? *driver_options : Json::object();
    json["Labels"] = JsonData::map_object(labels_);
    return json;
}

bool DockerNetwork::matches(const Filters& filters) const {
    // Every filter key must pass. For name and id one value is enough: name matches by substring,
    // id by prefix. Keys not handled here pass.
    for (auto& [key, values] : filters) {
        bool passes = true;
        if (key == "name") {
            passes = false;
            for (auto& value : values) passes = passes || name_.find(value) != std::string::npos;
        } else if (key == "id") {
            passes = false;
            for (auto& value : values) passes = passes || id_.starts_with(value);
        } else if (key == "driver") {
            passes = has(values, driver_);
        } else if (key == "type") {
            // custom drops predefined networks and builtin drops user ones, so giving both drops
            // every network.
            passes = !((has(values, "custom") && is_predefined_) || (has(values, "builtin") && !is_predefined_));
        } else if (key == "label") {
            passes = DockerLabels::match(labels_, values);
        }
        if (!passes) return false;
    }
    return true;
}

bool DockerNetwork::created_before(const std::optional<std::string>& until) const {
    return DockerTime::created(created_, until);
}

bool DockerNetwork::has_control_characters(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        // Bytes that are not valid UTF-8 count as a control character, and the scan ends at the
        // first one.
        auto point = next_code_point(text, at);
        // C0 and C1 controls, DEL and U+2028 or U+2029 are refused, while space and no-break space
        // (0xa0) pass.
        if (!point || *point < 0x20 || (*point >= 0x7f && *point < 0xa0) || *point == 0x2028 || *point == 0x2029)
            return true;
    }
    return false;
}

bool DockerNetwork::has_unsafe_characters(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        auto point = next_code_point(text, at);
        // White space counts here too, so a name like "a b" is refused here while
        // has_control_characters accepts it.
        if (!point || is_space_or_control(*point)) return true;
    }
    return false;
}

}  // namespace Torka::Containers
