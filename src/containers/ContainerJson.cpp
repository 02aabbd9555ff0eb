// The inspect object, the list entry and the endpoint objects of a container. Each answer
// is assembled from copies: the documents under their small mutexes, the run state in one
// hold of the Monitor, the networks under the engine's gate, and nothing is locked while
// the JSON is built.
#include "containers/ContainerJson.h"

#include "base/DockerError.h"
#include "containers/ContainerFilters.h"
#include "containers/ContainerHealth.h"
#include "containers/ContainerProcess.h"
#include "containers/ContainerRegistry.h"
#include "containers/OciSpec.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"
#include "networks/NetworkRegistry.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>

namespace Torka::Containers::ContainerJson {

namespace {

constexpr const char* ZERO_TIME = "0001-01-01T00:00:00Z";

// Wall-clock time in microseconds since the Unix epoch. This is the unit of the container's
// creation, start and finish times: duration() and status_text() compare against it, and summary()
// divides created by 1,000,000.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A start or finish time that was never recorded is written as ZERO_TIME, not left out, so
// StartedAt and FinishedAt are always texts.
std::string time_text(const std::optional<int64_t>& time) { return time ? DockerTime::text(*time) : ZERO_TIME; }

// The container's image in the store, or null when it is gone.
std::shared_ptr<DockerImage> image_of(DockerContainer& container) {
    // Null comes back in three cases: the engine has no image store, the container carries no
    // image id, or the store's lookup finds nothing. Callers then pass a null image config, which
    // skips every image merge and gives no process arguments.
    const std::shared_ptr<ImageStore>& images = container.engine().images();
    if (!images || container.image_id().empty()) return nullptr;
    return images->lookup(container.image_id());
}

// Tells an explicit JSON null apart from a real value. A member set to null counts as absent here,
// so the image's value or a default can take its place.
bool is_present(const Json& object, const char* member) {
    auto found = object.find(member);
    return found != object.end() && !found->is_null();
}

// Adds the member only when its key is missing entirely; an explicit null is kept as null, unlike
// set_missing_or_null below.
void set_missing(Json& object, const char* member, const Json& value) {
    if (!object.contains(member)) object[member] = value;
}

// A command or entrypoint that neither the container nor the image sets is shown as JSON null, not
// as an empty array.
Json words_or_null(const std::optional<ContainerProcess::Words>& words) {
    return words ? JsonData::string_array(*words) : JsonData::null_node();
}

// The members of an object member of the image config, then the container's over them.
Json object_union(const Json& config, const Json* image_config, const char* member) {
    // The image is merged first and the container second, so a key in both takes the container's
    // value. For example, image {"80/tcp":{}} and container {"443/tcp":{}} join to both keys.
    // Either source may be null or lack the member.
    Json joined = Json::object();
    for (const Json* source : {image_config, &config}) {
        if (!source) continue;
        const Json* object = JsonData::object_of(*source, member);
        if (!object) continue;
        for (auto& [key, value] : object->items()) joined[key] = value;
    }
    return joined;
}

// The port keys of a document's ExposedPorts, in the document's order.
std::vector<std::string> exposed_keys(const Json* document) {
    // A null document, such as a container whose image is gone, yields no keys.
    std::vector<std::string> keys;
    if (!document) return keys;
    if (const Json* exposed = JsonData::object_of(*document, "ExposedPorts"))
        for (auto& item : exposed->items()) keys.push_back(item.key());
    return keys;
}

// "80/tcp" -> 80 and "tcp"; the number is 0 when the text before "/" is no whole number,
// the protocol "tcp" when there is no "/".
std::pair<int64_t, std::string> split_port_key(const std::string& key) {
    size_t slash = key.find('/');
    // When there is no "/", npos makes substr take the whole key as the number.
    std::string number = key.substr(0, slash);
    std::string proto = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
    int64_t value = 0;
    // At most 18 digits keeps std::stoll from overflowing, since int64 can hold 19. For example,
    // "8080/udp" gives 8080 and "udp", while "http" gives 0 and "tcp".
    bool whole = !number.empty() && number.size() <= 18 &&
                 std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (whole) value = std::stoll(number);
    return {value, proto};
}

// The network settings' members taken from the endpoint on the predefined bridge.
struct BridgeView {
    // When the container has no endpoint on "bridge", every member stays empty and the prefix
    // stays 0.
    std::string endpoint_id, gateway, address, mac;
    int prefix = 0;
};

Json network_settings(DockerContainer& container, const Json& config, const Json* image_config,
                      const RunSnapshot& snapshot) {
    // The run id and the endpoints are copied under the container's lock. networks_json, called at
    // the end, takes that same lock itself, so it runs only after this block has released it.
    std::optional<std::string> run;
    std::vector<std::shared_ptr<const Endpoint>> endpoints;
    {
        std::lock_guard held(container.condition);
        run = container.run();
        endpoints = container.current_endpoints();
    }
    BridgeView bridge;
    for (const auto& endpoint : endpoints) {
        // Only the first endpoint on the network named "bridge" fills the top-level address
        // members; endpoints on other networks appear under Networks alone.
        if (!endpoint || endpoint->network_name != "bridge") continue;
        bridge = {endpoint->id, endpoint->gateway.to_string(), endpoint->address.to_string(), endpoint->mac,
                  endpoint->subnet.prefix};
        break;
    }
    Json settings = Json::object();
    settings["Bridge"] = "";
    settings["SandboxID"] = run.value_or("");
    // The sandbox id is the run id, and SandboxKey is that id's path under /run/netns. Both are
    // empty while there is no run.
    settings["SandboxKey"] = run ? "/run/netns/" + *run : "";
    // Ports are filled only while a process exists (running or paused); otherwise the map is
    // empty.
    settings["Ports"] = port_map(config, image_config, snapshot.published, has_process(snapshot.state));
    settings["HairpinMode"] = false;
    settings["LinkLocalIPv6Address"] = "";
    settings["LinkLocalIPv6PrefixLen"] = 0;
    settings["SecondaryIPAddresses"] = nullptr;
    settings["SecondaryIPv6Addresses"] = nullptr;
    settings["EndpointID"] = bridge.endpoint_id;
    settings["Gateway"] = bridge.gateway;
    settings["GlobalIPv6Address"] = "";
    settings["GlobalIPv6PrefixLen"] = 0;
    settings["IPAddress"] = bridge.address;
    settings["IPPrefixLen"] = bridge.prefix;
    settings["IPv6Gateway"] = "";
    settings["MacAddress"] = bridge.mac;
    settings["Networks"] = networks_json(container);
    return settings;
}

}  // namespace

// ---- Snapshots and small pieces ----

bool has_process(DockerContainerState state) {
    // A paused container still has its process, so it counts here. This is why State.Running is
    // true while paused, and why ports stay listed.
    return state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED;
}

RunSnapshot run_snapshot(DockerContainer& container) {
    // A single hold of container.condition makes the state, exit code, pid, times and ports all
    // come from the same moment.
    RunSnapshot run;
    {
        std::lock_guard held(container.condition);
        run.state = container.current_state();
        run.exit_status = container.exit_code();
        run.pid = container.pid();
        run.started = container.started_at();
        run.finished = container.finished_at();
        run.failure = container.error_message();
        run.restarts = container.restart_count();
        run.exec_ids = container.exec_ids();
        run.published = container.ports();
    }
    // The health checker keeps its own state; one read gives the status and State.Health.
    if (auto health = container.health()) {
        run.health = health->json();
        if (run.health) run.health_status = JsonData::string_of(*run.health, "Status");
    }
    return run;
}

Json state_json(const RunSnapshot& run) {
    Json state = Json::object();
    state["Status"] = state_names_raw_value(run.state);
    state["Running"] = has_process(run.state);
    state["Paused"] = run.state == DockerContainerState::PAUSED;
    state["Restarting"] = run.state == DockerContainerState::RESTARTING;
    // OOMKilled is always false.
    state["OOMKilled"] = false;
    state["Dead"] = run.state == DockerContainerState::DEAD;
    state["Pid"] = run.pid;
    state["ExitCode"] = run.exit_status;
    state["Error"] = JsonData::string_node(run.failure);
    state["StartedAt"] = time_text(run.started);
    state["FinishedAt"] = time_text(run.finished);
    if (run.health) state["Health"] = *run.health;
    return state;
}

// Takes microseconds and truncates to whole units. For example, 45 s gives "45 seconds", 90 s
// gives "About a minute", 3599 s gives "59 minutes", 10800 s gives "3 hours" and 172800 s gives "2
// days". A negative difference, from a clock that stepped back, gives "Less than a second".
std::string duration(int64_t since_us, int64_t now_us) {
    int64_t d = now_us - since_us;
    if (d <= 999'999) return "Less than a second";
    long seconds = static_cast<long>(d / 1'000'000);
    char text[64];
    if (seconds == 1) return "1 second";
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%li seconds", seconds);
    } else if (seconds < 120) {
        return "About a minute";
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%li minutes", seconds / 60);
    } else if (seconds < 7200) {
        return "About an hour";
    } else if (seconds < 86400) {
        std::snprintf(text, sizeof text, "%li hours", seconds / 3600);
    } else {
        std::snprintf(text, sizeof text, "%li days", seconds / 86400);
    }
    return text;
}

std::string status_text(const RunSnapshot& run, int64_t now) {
    // A missing time is measured from now, so it reads "Less than a second" rather than failing.
    auto since = [&](const std::optional<int64_t>& time) { return duration(time.value_or(now), now); };
    switch (run.state) {
        case DockerContainerState::CREATED: return "Created";
        case DockerContainerState::RUNNING: {
            // For example, a container started 10 minutes ago with a passing check reads "Up 10
            // minutes (healthy)", while one still in its first checks reads "(health: starting)".
            // Without a check, nothing is appended.
            std::string text = "Up " + since(run.started);
            if (run.health_status == "starting")
                text += " (health: starting)";
            else if (!run.health_status.empty())
                text += " (" + run.health_status + ")";
            return text;
        }
        case DockerContainerState::PAUSED: return "Up " + since(run.started) + " (Paused)";
        case DockerContainerState::RESTARTING:
            return "Restarting (" + std::to_string(run.exit_status) + ") " + since(run.finished) + " ago";
        case DockerContainerState::REMOVING: return "Removal In Progress";
        case DockerContainerState::EXITED:
        case DockerContainerState::DEAD:
        // Any state not named above, including DEAD, reads like an exited one. For example, code 1
        // finished three hours ago reads "Exited (1) 3 hours ago".
        default: return "Exited (" + std::to_string(run.exit_status) + ") " + since(run.finished) + " ago";
    }
}

Json config_view(const Json& stored, const Json* image_config, const Labels& image_labels, const std::string& hostname,
                 const std::string& image) {
    // Works on a copy, so the stored document is never changed. Without an image config, only the
    // defaults at the end are added.
    Json config = stored.is_object() ? stored : Json::object();
    if (image_config) {
        config["Env"] = JsonData::string_array(ContainerProcess::environment(stored, image_config, hostname));
        ContainerProcess::Command merged = ContainerProcess::merged_command(stored, image_config);
        config["Cmd"] = words_or_null(merged.command);
        config["Entrypoint"] = words_or_null(merged.entrypoint);
        std::string working = ContainerProcess::working_directory(stored, image_config);
        // A merged directory of "/" is shown as the image's own WorkingDir member instead, so the
        // default does not appear as if it had been set.
        config["WorkingDir"] = working != "/" ? working : JsonData::string_of(*image_config, "WorkingDir");

        // The image's labels come first and the container's override them, matching what the
        // filters see in ContainerFacts.labels.
        Labels labels = image_labels;
        for (auto& [key, value] : JsonData::string_map(stored, "Labels")) labels[key] = value;
        config["Labels"] = JsonData::map_object(labels);

        // An empty container User does not hide the image's User. The image's value is copied as
        // it is; when neither sets one, User is "".
        std::string user = JsonData::string_of(stored, "User");
        if (!user.empty())
            config["User"] = user;
        else if (is_present(*image_config, "User"))
            config["User"] = (*image_config)["User"];
        else
            config["User"] = "";

        config["ExposedPorts"] = object_union(stored, image_config, "ExposedPorts");
        config["Volumes"] = object_union(stored, image_config, "Volumes");

        // When neither the container nor the image has a StopSignal, the member is removed rather
        // than shown as null.
        if (is_present(stored, "StopSignal"))
            ;  // the container's own stays
        else if (is_present(*image_config, "StopSignal"))
            config["StopSignal"] = (*image_config)["StopSignal"];
        else
            config.erase("StopSignal");

        // The image's Healthcheck is shown only when the container has none of its own; the
        // container's always wins.
        if (!is_present(stored, "Healthcheck") && is_present(*image_config, "Healthcheck"))
            config["Healthcheck"] = (*image_config)["Healthcheck"];
    }
    // Hostname is filled here and then always overwritten by the hostname argument on the next
    // line. Image likewise always shows the reference the container was made with.
    for (const char* member : {"Hostname", "Domainname", "User", "WorkingDir"}) set_missing(config, member, "");
    config["Hostname"] = hostname;
    for (const char* member : {"AttachStdin", "AttachStdout", "AttachStderr", "Tty", "OpenStdin", "StdinOnce"})
        set_missing(config, member, false);
    config["Image"] = image;
    return config;
}

namespace {

// The members of HostConfig that Docker always shows, with the value a container that
// didn't set them reads back: texts "", numbers 0, flags false, lists and optional
// limits null. Clients that compare an old config with a new one (recreate logic) see
// no change where nothing changed, whichever API version made the container.
const char* const EMPTY_TEXTS[] = {"ContainerIDFile", "VolumeDriver", "Cgroup",     "PidMode",   "UTSMode",
                                   "UsernsMode",      "Isolation",    "CgroupParent", "CpusetCpus", "CpusetMems"};
// These members are filled with 0 when they are missing or null.
const char* const ZERO_NUMBERS[] = {"Memory",         "MemorySwap",  "NanoCpus",          "CpuShares",
                                    "CpuQuota",       "CpuPeriod",   "CpuRealtimePeriod", "CpuRealtimeRuntime",
                                    "OomScoreAdj",    "BlkioWeight", "MemoryReservation", "CpuCount",
                                    "CpuPercent",     "IOMaximumIOps", "IOMaximumBandwidth"};
// These flags are filled with false when they are missing or null.
const char* const FALSE_FLAGS[] = {"Privileged", "PublishAllPorts", "ReadonlyRootfs", "AutoRemove"};
// These members use set_missing, not set_missing_or_null: a missing key becomes null, and a list
// or limit the client did send is kept as it is.
const char* const NULL_LISTS[] = {"Binds",        "VolumesFrom",       "CapAdd",           "CapDrop",
                                  "Dns",          "DnsOptions",        "DnsSearch",        "ExtraHosts",
                                  "GroupAdd",     "Links",             "SecurityOpt",      "BlkioWeightDevice",
                                  "BlkioDeviceReadBps", "BlkioDeviceWriteBps", "BlkioDeviceReadIOps",
                                  "BlkioDeviceWriteIOps", "Devices",   "DeviceCgroupRules", "DeviceRequests",
                                  "MemorySwappiness", "OomKillDisable", "PidsLimit",       "Ulimits"};

// A scalar member that is missing or null reads back as `value`: a null text, number
// or flag in a request is its zero value to the API.
void set_missing_or_null(Json& object, const char* member, const Json& value) {
    // For example, {"Memory": null} reads back as {"Memory": 0}, and a Memory of 512 stays 512.
    auto found = object.find(member);
    if (found == object.end() || found->is_null()) object[member] = value;
}

// The mode the engine chose when the container left it empty: a namespace of its own.
void set_chosen_mode(Json& object, const char* member, const char* chosen) {
    auto found = object.find(member);
    // An empty text counts as unset here too, so "" is shown as the chosen mode.
    if (found == object.end() || found->is_null() || (found->is_string() && found->get<std::string>().empty()))
        object[member] = chosen;
}

}  // namespace

Json host_config_view(const Json& stored) {
    // Works on a copy, so the member erased next stays in the stored document and is only hidden
    // from the answer.
    Json host_config = stored.is_object() ? stored : Json::object();
    host_config.erase("TorkaAnonymousVolumes");

    // operator[] creates LogConfig when it is missing, and a value that is not an object is
    // replaced by an empty object before its members are filled.
    Json& log_config = host_config["LogConfig"];
    if (!log_config.is_object()) log_config = Json::object();
    if (JsonData::string_of(log_config, "Type").empty()) log_config["Type"] = "json-file";
    if (!is_present(log_config, "Config")) log_config["Config"] = Json::object();

    if (JsonData::string_of(host_config, "Runtime").empty()) host_config["Runtime"] = "runc";
    // NetworkMode and RestartPolicy are added only when absent, so an explicit null given by the
    // client stays null.
    set_missing(host_config, "NetworkMode", "bridge");
    set_missing(host_config, "RestartPolicy", Json{{"Name", "no"}, {"MaximumRetryCount", 0}});
    for (const char* member : ZERO_NUMBERS) set_missing_or_null(host_config, member, 0);
    for (const char* member : FALSE_FLAGS) set_missing_or_null(host_config, member, false);
    for (const char* member : EMPTY_TEXTS) set_missing_or_null(host_config, member, "");
    for (const char* member : NULL_LISTS) set_missing(host_config, member, nullptr);
    set_missing(host_config, "PortBindings", Json::object());
    set_missing_or_null(host_config, "ConsoleSize", Json::array({0, 0}));
    // /dev/shm gets 64 MiB when no size was asked for (see the OCI spec's mounts).
    auto shm = host_config.find("ShmSize");
    // A ShmSize that is missing, not an integer, zero or negative is shown as the default size the
    // spec's /dev/shm mount uses.
    if (shm == host_config.end() || !integer_value(*shm) || *integer_value(*shm) <= 0)
        host_config["ShmSize"] = DEFAULT_SHM_SIZE;
    set_chosen_mode(host_config, "IpcMode", "private");
    set_chosen_mode(host_config, "CgroupnsMode", "private");
    // The paths the OCI spec masks and makes read-only; a privileged container gets none.
    bool privileged = JsonData::bool_of(host_config, "Privileged", false);
    set_missing_or_null(host_config, "MaskedPaths",
                        privileged ? Json(nullptr) : JsonData::string_array(masked_paths()));
    set_missing_or_null(host_config, "ReadonlyPaths",
                        privileged ? Json(nullptr) : JsonData::string_array(readonly_paths()));
    return host_config;
}

Json port_map(const Json& config, const Json* image_config, const std::map<std::string, std::vector<HostPort>>& published,
              bool running) {
    Json ports = Json::object();
    // A container without a process shows no ports at all, not even the exposed ones.
    if (!running) return ports;
    for (const Json* document : {&config, image_config})
        for (const std::string& key : exposed_keys(document)) ports[key] = nullptr;
    for (auto& [key, host_ports] : published) {
        Json entries = Json::array();
        for (const HostPort& host_port : host_ports)
            for (Json& entry : host_port.entries()) entries.push_back(std::move(entry));
        ports[key] = std::move(entries);
    }
    return ports;
}

Json port_list(const Json& config, const Json* image_config, const std::map<std::string, std::vector<HostPort>>& published,
               bool running) {
    Json ports = Json::array();
    // Published bindings are listed whatever the state, with one entry per host address of each
    // binding. Only the exposed-but-unpublished ports below depend on the container running.
    for (auto& [key, host_ports] : published) {
        auto [number, proto] = split_port_key(key);
        for (const HostPort& host_port : host_ports)
            for (const std::string& address : host_port.host_ips())
                ports.push_back(
                    Json{{"IP", address}, {"PrivatePort", number}, {"PublicPort", host_port.port}, {"Type", proto}});
    }
    if (running) {
        // The std::set removes keys that both the container and the image expose, and it orders
        // them by text. A key that is not a whole number lists PrivatePort 0.
        std::set<std::string> unpublished;
        for (const Json* document : {&config, image_config})
            for (const std::string& key : exposed_keys(document))
                if (!published.count(key)) unpublished.insert(key);
        for (const std::string& key : unpublished) {
            auto [number, proto] = split_port_key(key);
            ports.push_back(Json{{"PrivatePort", number}, {"Type", proto}});
        }
    }
    return ports;
}

Json endpoint_json(const EndpointInput& input) {
    const Json& config = input.config;
    // copied() turns a missing or null member of the endpoint config into JSON null.
    auto copied = [&](const char* member) { return is_present(config, member) ? config[member] : Json(nullptr); };
    const Endpoint* endpoint = input.endpoint;
    const DockerNetwork* network = input.network;

    Json object = Json::object();
    object["IPAMConfig"] = copied("IPAMConfig");
    object["Links"] = copied("Links");
    object["Aliases"] = input.aliases.empty() ? Json(nullptr) : JsonData::string_array(input.aliases);
    // An attached endpoint's own MAC address wins. Otherwise the MAC the client asked for is
    // shown, or "" when none was asked for.
    if (endpoint)
        object["MacAddress"] = endpoint->mac;
    else
        object["MacAddress"] = is_present(config, "MacAddress") ? config["MacAddress"] : Json("");
    object["DriverOpts"] = copied("DriverOpts");
    std::optional<int64_t> priority;
    // A GwPriority that is not an integer, or is missing, reads as 0.
    if (config.is_object() && config.contains("GwPriority")) priority = integer_value(config["GwPriority"]);
    object["GwPriority"] = priority.value_or(0);
    // When the network was not found, NetworkID falls back to the name the container was connected
    // by.
    object["NetworkID"] = network ? network->id() : input.network_name;
    object["EndpointID"] = endpoint ? endpoint->id : "";
    bool internal = network && JsonData::bool_of(network->options(), "Internal");
    // Gateway is empty both for a network whose options mark it Internal and for a network the
    // container is not attached to.
    object["Gateway"] = internal || !endpoint ? "" : endpoint->gateway.to_string();
    object["IPAddress"] = endpoint ? endpoint->address.to_string() : "";
    object["IPPrefixLen"] = endpoint ? endpoint->subnet.prefix : 0;
    object["IPv6Gateway"] = "";
    object["GlobalIPv6Address"] = "";
    object["GlobalIPv6PrefixLen"] = 0;
    Json dns_names = nullptr;
    // DNSNames is filled only on networks that are not predefined, and stays null on the others.
    // Names keep the order container name, aliases, short id, hostname, each only once; for
    // example, name "web" with aliases ["web","db"] gives "web", "db", then the short id and
    // hostname unless already present.
    if (network && !network->is_predefined()) {
        std::vector<std::string> names;
        auto add = [&](const std::string& name) {
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        };
        add(input.container_name);
        for (const std::string& alias : input.aliases) add(alias);
        add(input.short_id);
        add(input.hostname);
        if (!names.empty()) dns_names = JsonData::string_array(names);
    }
    object["DNSNames"] = dns_names;
    return object;
}

// ---- The answers ----

Json networks_json(DockerContainer& container) {
    std::map<std::string, std::vector<std::string>> networks;
    std::map<std::string, Json> configs;
    std::vector<std::shared_ptr<const Endpoint>> endpoints;
    {
        // Connections, endpoint configs and live endpoints are copied in one hold of the
        // container's lock. The network lookups below happen under the engine gate only after that
        // lock is released, so the two are never held together.
        std::lock_guard held(container.condition);
        networks = container.networks();
        configs = container.endpoint_configs();
        endpoints = container.current_endpoints();
    }
    std::string name = container.name();
    std::string hostname = container.hostname();

    // The networks by name, looked up under the engine's gate (never with the Monitor held).
    std::map<std::string, std::shared_ptr<DockerNetwork>> found;
    {
        NetworkRegistry& registry = container.registry().networks();
        std::lock_guard gate(container.engine().engine_gate());
        for (auto& [network_name, aliases] : networks) {
            try {
                found[network_name] = registry.find_network(network_name);
            } catch (const DockerError&) {
                // A network that cannot be found is kept with a null pointer, so its entry still
                // appears, built without network data.
                found[network_name] = nullptr;  // a name that reads as an ambiguous id prefix
            }
        }
    }

    Json answer = Json::object();
    for (auto& [network_name, aliases] : networks) {
        EndpointInput input;
        input.network_name = network_name;
        input.aliases = aliases;
        auto config = configs.find(network_name);
        if (config != configs.end() && config->second.is_object()) input.config = config->second;
        for (const auto& endpoint : endpoints) {
            // Only the first live endpoint on that network is used; when there is none, the entry
            // shows the values of a container that is not attached.
            if (endpoint && endpoint->network_name == network_name) {
                input.endpoint = endpoint.get();
                break;
            }
        }
        input.network = found[network_name].get();
        input.container_name = name;
        input.short_id = container.short_id();
        input.hostname = hostname;
        answer[network_name] = endpoint_json(input);
    }
    return answer;
}

Json inspect(DockerContainer& container) {
    // Without the image, image_config is an empty object but the pointer is null, so no image
    // merges happen. In that case Path is "" and Args is empty.
    std::shared_ptr<DockerImage> image = image_of(container);
    Json image_config = image ? image->config() : Json::object();
    const Json* image_config_ptr = image ? &image_config : nullptr;
    Json config = container.config();
    Json host_config = container.host_config();
    RunSnapshot run = run_snapshot(container);

    ContainerProcess::Words args;
    if (image) args = ContainerProcess::process_arguments(config, host_config, image_config_ptr);
    std::string path;
    if (!args.empty()) {
        // The first process word becomes Path and the rest become Args. For example,
        // ["sh","-c","x"] gives Path "sh" and Args ["-c","x"].
        path = args.front();
        args.erase(args.begin());
    }
    std::string folder = container.folder();

    Json answer = Json::object();
    answer["Id"] = container.id();
    answer["Created"] = DockerTime::text(container.created());
    answer["Path"] = path;
    answer["Args"] = JsonData::string_array(args);
    answer["State"] = state_json(run);
    answer["Image"] = container.image_id();
    answer["ResolvConfPath"] = folder + "/resolv.conf";
    answer["HostnamePath"] = folder + "/hostname";
    answer["HostsPath"] = folder + "/hosts";
    answer["LogPath"] = container.log_path();
    answer["Name"] = "/" + container.name();
    answer["RestartCount"] = run.restarts;
    answer["Driver"] = "overlayfs";
    answer["Platform"] = "linux";
    answer["MountLabel"] = "";
    answer["ProcessLabel"] = "";
    answer["AppArmorProfile"] = "";
    // ExecIDs is null rather than an empty array when there are no execs.
    answer["ExecIDs"] = run.exec_ids.empty() ? Json(nullptr) : JsonData::string_array(run.exec_ids);
    answer["HostConfig"] = host_config_view(host_config);
    answer["GraphDriver"] = Json{{"Data", {{"UpperDir", folder + "/upper"},
                                           {"WorkDir", folder + "/work"},
                                           {"MergedDir", container.rootfs()}}},
                                 {"Name", "overlayfs"}};
    answer["Mounts"] = container.mounts_json();
    // The image's labels are merged under the container's here; the list entry in summary() shows
    // the container's own labels only.
    answer["Config"] = config_view(config, image_config_ptr, image ? image->labels() : Labels{}, container.hostname(),
                                   container.image());
    answer["NetworkSettings"] = network_settings(container, config, image_config_ptr, run);
    return answer;
}

Json summary(DockerContainer& container) {
    std::shared_ptr<DockerImage> image = image_of(container);
    Json image_config = image ? image->config() : Json::object();
    const Json* image_config_ptr = image ? &image_config : nullptr;
    Json config = container.config();
    Json host_config = container.host_config();
    RunSnapshot run = run_snapshot(container);

    std::string command;
    if (image) {
        // The command is the process words joined by single spaces; it is empty when the image is
        // gone.
        for (const std::string& word : ContainerProcess::process_arguments(config, host_config, image_config_ptr))
            command += (command.empty() ? "" : " ") + word;
    }
    std::string network_mode = JsonData::string_of(host_config, "NetworkMode");

    Json answer = Json::object();
    answer["Id"] = container.id();
    answer["Names"] = Json::array({"/" + container.name()});
    answer["Image"] = container.image();
    answer["ImageID"] = container.image_id();
    answer["Command"] = command;
    int64_t created = container.created();
    // Rounds microseconds down to whole seconds, toward minus infinity for negative times. For
    // example, 1,500,000 gives 1, and -1 gives -1 rather than 0.
    answer["Created"] = created >= 0 ? created / 1'000'000 : -((-created + 999'999) / 1'000'000);
    answer["Ports"] = port_list(config, image_config_ptr, run.published, has_process(run.state));
    answer["Labels"] = JsonData::map_object(JsonData::string_map(config, "Labels"));
    answer["State"] = state_names_raw_value(run.state);
    answer["Status"] = status_text(run, now_us());
    // An empty or missing NetworkMode reads as "bridge", as in host_config_view.
    answer["HostConfig"] = Json{{"NetworkMode", network_mode.empty() ? "bridge" : network_mode}};
    answer["NetworkSettings"] = Json{{"Networks", networks_json(container)}};
    answer["Mounts"] = container.mounts_json();
    return answer;
}

Json list(ContainerRegistry& registry, bool all, int64_t limit, const Filters& filters) {
    // Building the matcher can raise 404 or 400 before any container is read. An ancestor filter
    // also needs no listing yet, because the lookups happen in the constructor.
    ContainerFilters matcher(filters, registry);
    bool everything = all || matcher.lists_all();
    std::vector<std::shared_ptr<DockerContainer>> containers;
    {
        // Only the copy of the container list is made under the engine gate.
        std::lock_guard gate(registry.engine().engine_gate());
        containers = registry.container_list();
    }
    // Filters read the Monitor and the image store, so they run outside the gate.
    std::vector<std::shared_ptr<DockerContainer>> listed;
    for (const auto& container : containers) {
        // When neither `all` nor a status/exited filter is given, only running containers are
        // tested.
        if (!everything && !container->is_running()) continue;
        if (matcher.matches(*container)) listed.push_back(container);
    }
    // Newest first. stable_sort keeps containers created at the same time in registry order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a->created() > b->created(); });
    // A limit below 1 means no limit. For example, a limit of 2 out of 5 matches keeps the 2
    // newest.
    if (limit >= 1 && static_cast<size_t>(limit) < listed.size()) listed.resize(static_cast<size_t>(limit));
    Json answer = Json::array();
    // Summaries are built only for the containers that are kept, after sorting and cutting to the
    // limit.
    for (const auto& container : listed) answer.push_back(summary(*container));
    return answer;
}

}  // namespace Torka::Containers::ContainerJson
