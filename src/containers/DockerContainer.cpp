/*
 * Keeps a container's stored settings, run state and persistence, and removes containers. The
 * name, config, host config and networks each have their own mutex. The run fields sit under
 * `condition`, a monitor that one thread may enter again, whose timed wait gives up ownership
 * until a broadcast. record() writes the JSON that from_record reads back. remove() claims the
 * removal, stops a live process when forced, waits for a run that is ending, and drops the
 * container from the saved records before any of its files are deleted.
 */
#include "containers/DockerContainer.h"

#include "base/Time.h"
#include "containers/Attachment.h"
#include "containers/ContainerLog.h"
#include "containers/ContainerRegistry.h"
#include "engine/Paths.h"
#include "images/ImageStore.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "volumes/VolumeRegistry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace Torka::Containers {

// Both functions below index this table by the enum's integer value, so its order must match
// DockerContainerState.
static const char* const STATE_NAMES[] = {"created", "running", "paused", "restarting", "removing", "exited", "dead"};

std::string state_names_raw_value(DockerContainerState state) {
    int value = static_cast<int>(state);
    // Any value above 5, and 6 itself, gives "dead", which is the table's last entry anyway.
    if (value < 0 || value > 5) return "dead";
    return STATE_NAMES[value];
}

std::optional<DockerContainerState> parse_state(std::string_view text) {
    for (int i = 0; i < 7; i++)
        if (text == STATE_NAMES[i]) return static_cast<DockerContainerState>(i);
    return std::nullopt;
}

// Accepts a JSON integer, or a float with no fraction. For example 3.0 gives 3, while 3.5, NaN and
// an unsigned value above INT64_MAX give none.
std::optional<int64_t> integer_value(const Json& node) {
    if (node.is_number_integer()) {
        if (node.is_number_unsigned() && node.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return node.get<int64_t>();
    }
    if (node.is_number_float()) {
        double value = node.get<double>();
        // The 9.2e18 bound keeps the value under INT64_MAX (about 9.22e18), so the cast is
        // defined.
        if (!std::isfinite(value) || std::floor(value) != value || std::fabs(value) >= 9.2e18) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    return std::nullopt;
}

// ---- HostPort ----

std::vector<std::string> HostPort::host_ips() const {
    // An empty ip stands for both wildcards, so one binding yields two entries, an IPv4 one and an
    // IPv6 one.
    if (!ip.empty()) return {ip};
    return {"0.0.0.0", "::"};
}

std::vector<Json> HostPort::entries() const {
    std::vector<Json> result;
    // The port is written as a string, the form the HostPort field takes in Docker's API.
    for (auto& address : host_ips()) result.push_back(Json{{"HostIp", address}, {"HostPort", std::to_string(port)}});
    return result;
}

Json HostPort::json() const {
    Json array = Json::array();
    for (auto& entry : entries()) array.push_back(entry);
    return array;
}

// ---- Monitor ----

void DockerContainer::Monitor::lock() {
    // The monitor can be entered again: the owning thread only raises depth. Any other thread
    // waits on `freed` until no one owns it.
    std::unique_lock held(gate);
    auto self = std::this_thread::get_id();
    if (owner == self) {
        depth++;
        return;
    }
    freed.wait(held, [&] { return !owner.has_value(); });
    owner = self;
    depth = 1;
}

void DockerContainer::Monitor::unlock() {
    std::lock_guard held(gate);
    // Only the outermost unlock gives up ownership and wakes the threads waiting to lock.
    if (depth >= 2) {
        depth--;
        return;
    }
    owner.reset();
    depth = 0;
    freed.notify_all();
}

bool DockerContainer::Monitor::wait_until(int64_t end_time) {
    std::unique_lock held(gate);
    // Ownership is released completely, even when nested, and depth is restored once the monitor
    // is held again. `seen` records the pulse count, so only a broadcast made after this point
    // ends the wait, and spurious wakes are filtered out. A negative end_time waits without a
    // deadline.
    int32_t saved = depth;
    uint64_t seen = pulses;
    owner.reset();
    depth = 0;
    freed.notify_all();
    if (end_time < 0) {
        pulsed.wait(held, [&] { return pulses != seen; });
    } else {
        while (pulses == seen) {
            // The time left is worked out again after every wake, so early wakes don't stretch the
            // deadline.
            int64_t left = end_time - monotonic_us();
            if (left <= 0) break;
            pulsed.wait_for(held, std::chrono::microseconds(left));
        }
    }
    bool pulse = pulses != seen;
    // Ownership is taken back on a timeout too. The result tells the caller whether a broadcast
    // arrived.
    freed.wait(held, [&] { return !owner.has_value(); });
    owner = std::this_thread::get_id();
    depth = saved;
    return pulse;
}

void DockerContainer::Monitor::broadcast() {
    std::lock_guard held(gate);
    // A counter rather than a flag: every waiter that saw an older count wakes, however many
    // broadcasts come in between.
    pulses++;
    pulsed.notify_all();
}

// ---- Making ----

DockerContainer::DockerContainer(ContainerRegistry& registry, std::string id, std::string name, int64_t created,
                                 std::string image, std::string image_id, Json config, Json host_config)
    : registry_(registry),
      id_(std::move(id)),
      stored_name(std::move(name)),
      created_(created),
      image_(std::move(image)),
      image_id_(std::move(image_id)),
      stored_config(std::move(config)),
      stored_host_config(std::move(host_config)) {
    auto tty = stored_config.find("Tty");
    // Tty is on only when the member is the boolean true. Truthy strings or numbers don't count.
    tty_ = tty != stored_config.end() && tty->is_boolean() && tty->get<bool>();
    // --log-opt max-size and max-file: a size limit rotates the log, keeping max-file files.
    int64_t max_size = -1;
    int max_files = 1;
    if (auto* log_config = JsonData::object_of(stored_host_config, "LogConfig")) {
        // Only a log Type of "none" turns keeping off. Without a LogConfig, keeps_log_ keeps its
        // default.
        keeps_log_ = JsonData::string_of(*log_config, "Type") != "none";
        if (auto* options = JsonData::object_of(*log_config, "Config")) {
            if (auto size = ContainerLog::parse_size(JsonData::string_of(*options, "max-size")))
                max_size = *size;
            std::string files = JsonData::string_of(*options, "max-file");
            // max-file is read only as one to three digits, so "5" gives 5 files, "0" gives 1, and
            // "1000" or "x" leaves 1.
            if (!files.empty() && files.size() < 4 && std::all_of(files.begin(), files.end(), ::isdigit))
                max_files = std::max(1, std::stoi(files));
        }
    }
    log_ = std::make_unique<ContainerLog>(log_path(), max_size, max_files);
    health_ = registry_.make_health();
}

DockerContainer::~DockerContainer() = default;

ContainerLog& DockerContainer::log() { return *log_; }

static Json object_member(const Json& object, const char* name) {
    auto* member = JsonData::object_of(object, name);
    return member ? *member : Json::object();
}

DockerContainer::DockerContainer(ContainerRegistry& registry, std::string id, std::string name, std::string image,
                                 std::string image_id, const Json& body)
    : DockerContainer(registry, std::move(id), std::move(name), real_time_us(), std::move(image),
                      std::move(image_id), Json::object(), object_member(body, "HostConfig")) {
    // Every member of the create body except HostConfig and NetworkingConfig becomes the stored
    // config.
    if (body.is_object())
        for (auto& [key, value] : body.items())
            if (key != "HostConfig" && key != "NetworkingConfig") stored_config[key] = value;
    // Worked out again here, because the delegated constructor saw an empty config.
    auto tty = stored_config.find("Tty");
    tty_ = tty != stored_config.end() && tty->is_boolean() && tty->get<bool>();

    if (auto* networking = JsonData::object_of(body, "NetworkingConfig"))
        if (auto* endpoints = JsonData::object_of(*networking, "EndpointsConfig"))
            for (auto& [key, value] : endpoints->items()) {
                // Endpoint keys are resolved through network_named, so "default" becomes "bridge".
                std::string network = network_named(key);
                networks_[network] = JsonData::strings_of(value, "Aliases");
                endpoint_configs_[network] = value.is_object() ? value : Json::object();
            }

    std::string mode = network_mode();
    // Host and none modes replace any endpoint networks with a single entry. A "container:" mode
    // joins no network of its own. Any other mode adds its network without aliases when
    // EndpointsConfig didn't name it.
    if (mode == "host" || mode == "none") {
        networks_.clear();
        networks_[mode] = {};
    } else if (!mode.starts_with("container:")) {
        std::string network = network_named(mode);
        if (!networks_.count(network)) networks_[network] = {};
    }
}

std::shared_ptr<DockerContainer> DockerContainer::from_record(const Json& record, ContainerRegistry& registry) {
    // Gives null for a non-object record, a record missing a string Id, Name, Image or ImageID, or
    // one with an invalid name.
    if (!record.is_object()) return nullptr;
    for (auto* key : {"Id", "Name", "Image", "ImageID"}) {
        auto member = record.find(key);
        if (member == record.end() || !member->is_string()) return nullptr;
    }
    std::string name = record["Name"].get<std::string>();
    // Names reach hosts files and the DNS table: a record can't bring one that no
    // create or rename would accept.
    if (!ContainerRegistry::valid_name(name)) return nullptr;
    auto created = DockerTime::parse(JsonData::string_of(record, "Created"));
    std::shared_ptr<DockerContainer> container(
        new DockerContainer(registry, record["Id"].get<std::string>(), name, created ? *created : real_time_us(),
                            record["Image"].get<std::string>(), record["ImageID"].get<std::string>(),
                            object_member(record, "Config"), object_member(record, "HostConfig")));
    if (auto* networks = JsonData::object_of(record, "Networks"))
        for (auto& [key, value] : networks->items()) container->networks_[key] = JsonData::strings(value);
    if (auto* endpoints = JsonData::object_of(record, "Endpoints"))
        for (auto& [key, value] : endpoints->items())
            if (value.is_object()) container->endpoint_configs_[key] = value;

    auto exit_code = [&] {
        auto member = record.find("ExitCode");
        auto value = member == record.end() ? std::nullopt : integer_value(*member);
        // A missing, non-integer or out-of-range exit code becomes 0.
        return value && *value >= INT32_MIN && *value <= INT32_MAX ? static_cast<int32_t>(*value) : 0;
    };
    auto state = parse_state(JsonData::string_of(record, "State"));
    if (state == DockerContainerState::CREATED) {
        container->state = DockerContainerState::CREATED;
        container->exit_status = exit_code();
    } else if (state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED) {
        container->state = DockerContainerState::EXITED;  // the process did not outlive the engine
        container->exit_status = 255;
    } else {
        container->state = DockerContainerState::EXITED;
        container->exit_status = exit_code();
    }
    auto time_of = [&](const char* key) -> std::optional<int64_t> {
        auto member = record.find(key);
        if (member == record.end() || !member->is_string()) return std::nullopt;
        return DockerTime::parse(member->get<std::string>());
    };
    container->started = time_of("StartedAt");
    container->finished = time_of("FinishedAt");
    auto restarts = record.find("RestartCount");
    if (restarts != record.end())
        if (auto value = integer_value(*restarts); value && *value >= 0 && *value <= INT32_MAX)
            container->restarts = static_cast<int32_t>(*value);
    container->stopped_by_client_ = JsonData::bool_of(record, "StoppedByClient", false);
    return container;
}

std::string DockerContainer::network_named(const std::string& key) const {
    if (key == "default") return "bridge";
    return registry_.networks().network_named(key);
}

// ---- Properties ----

EngineServices& DockerContainer::engine() const { return registry_.engine(); }

std::string DockerContainer::name() const {
    std::lock_guard held(name_gate);
    return stored_name;
}

void DockerContainer::set_name(const std::string& name) {
    std::lock_guard held(name_gate);
    stored_name = name;
}

Json DockerContainer::config() const {
    std::lock_guard held(config_gate);
    return stored_config;
}

Json DockerContainer::host_config() const {
    std::lock_guard held(host_config_gate);
    return stored_host_config;
}

void DockerContainer::set_host_config(const Json& host_config) {
    std::lock_guard held(host_config_gate);
    stored_host_config = host_config.is_object() ? host_config : Json::object();
}

void DockerContainer::change_host_config(const std::function<void(Json&)>& change) {
    // change runs while host_config_gate is held, on a copy. A result that isn't an object is
    // stored as an empty object.
    std::lock_guard held(host_config_gate);
    Json copy = stored_host_config;
    change(copy);
    stored_host_config = copy.is_object() ? std::move(copy) : Json::object();
}

std::map<std::string, std::vector<std::string>> DockerContainer::networks() const {
    std::lock_guard held(networks_gate);
    return networks_;
}

std::map<std::string, Json> DockerContainer::endpoint_configs() const {
    std::lock_guard held(networks_gate);
    return endpoint_configs_;
}

void DockerContainer::set_networks(std::map<std::string, std::vector<std::string>> networks,
                                   std::map<std::string, Json> endpoint_configs) {
    std::lock_guard held(networks_gate);
    networks_ = std::move(networks);
    endpoint_configs_ = std::move(endpoint_configs);
}

std::string DockerContainer::network_mode() const {
    std::string mode = JsonData::string_of(host_config(), "NetworkMode");
    // An empty mode and "default" both mean the bridge network.
    return mode.empty() || mode == "default" ? "bridge" : mode;
}

std::vector<std::shared_ptr<const Endpoint>> DockerContainer::current_endpoints() {
    std::lock_guard held(condition);
    return endpoints;
}

std::optional<std::string> DockerContainer::run() {
    std::lock_guard held(condition);
    return run_;
}

int32_t DockerContainer::run_boot() {
    std::lock_guard held(condition);
    return run_boot_;
}

// Each getter copies its field while holding `condition`, so a reader never sees a half-written
// value.
#define UNDER_CONDITION(type, getter, field)     \
    type DockerContainer::getter() {             \
        std::lock_guard held(condition);         \
        return field;                            \
    }

UNDER_CONDITION(DockerContainerState, current_state, state)
UNDER_CONDITION(int32_t, exit_code, exit_status)
UNDER_CONDITION(int32_t, pid, run_pid)
UNDER_CONDITION(std::optional<int64_t>, started_at, started)
UNDER_CONDITION(std::optional<int64_t>, finished_at, finished)
UNDER_CONDITION(std::optional<std::string>, error_message, failure)
UNDER_CONDITION(int32_t, restart_count, restarts)
UNDER_CONDITION(int32_t, exit_count, exits)
UNDER_CONDITION(bool, stopped_by_client, stopped_by_client_)
UNDER_CONDITION(bool, is_starting, starting)
UNDER_CONDITION(bool, is_removed, removed)
UNDER_CONDITION(bool, is_removal_claimed, removal_claimed)
UNDER_CONDITION(std::vector<std::string>, exec_ids, exec_ids_)
#undef UNDER_CONDITION

std::map<std::string, std::vector<HostPort>> DockerContainer::ports() {
    std::lock_guard held(condition);
    return assigned;
}

bool DockerContainer::is_running() {
    std::lock_guard held(condition);
    return state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED ||
           state == DockerContainerState::RESTARTING;
}

void DockerContainer::add_exec(const std::string& exec_id) {
    std::lock_guard held(condition);
    exec_ids_.push_back(exec_id);
}

void DockerContainer::drop_exec(const std::string& exec_id) {
    std::lock_guard held(condition);
    std::erase(exec_ids_, exec_id);
}

std::string DockerContainer::hostname() const {
    std::string hostname = JsonData::string_of(config(), "Hostname");
    // Without a configured Hostname, the short id stands in.
    return hostname.empty() ? short_id() : hostname;
}

std::string DockerContainer::log_name() const { return name() + " (" + short_id() + ", " + image_ + ")"; }

Labels DockerContainer::labels() const {
    Labels labels;
    // The image's labels come first, and the container's own Labels replace any with the same key.
    if (auto& images = engine().images())
        if (auto found = images->lookup(image_id_)) labels = found->labels();
    for (auto& [key, value] : JsonData::string_map(config(), "Labels")) labels[key] = value;
    return labels;
}

Labels DockerContainer::event_attributes() const {
    Labels attributes = labels();
    // "image" and "name" replace any labels with those keys.
    attributes["image"] = image_;
    attributes["name"] = name();
    return attributes;
}

bool DockerContainer::starts_with_engine() {
    // The policy is read before `condition` is taken, since host_config() takes its own mutex.
    Json policy = object_member(host_config(), "RestartPolicy");
    std::string name = JsonData::string_of(policy, "Name");
    std::lock_guard held(condition);
    // Only an exited container that is neither removed, claimed for removal nor starting is
    // started.
    if (state != DockerContainerState::EXITED || removed || removal_claimed || starting) return false;
    if (name == "always") return true;
    if (name == "unless-stopped") return !stopped_by_client_;
    if (name == "on-failure") {
        if (exit_status == 0 || stopped_by_client_) return false;
        auto member = policy.find("MaximumRetryCount");
        auto most = member == policy.end() ? std::nullopt : integer_value(*member);
        // A missing or zero MaximumRetryCount means no limit. With a limit of 3, restart counts 0
        // to 2 start and 3 does not.
        return !most || *most == 0 || restarts < *most;
    }
    return false;
}

std::string DockerContainer::bundle() const { return join_path(engine().paths().bundles(), id_); }

std::string DockerContainer::log_path() const { return join_path(engine().paths().logs(), id_ + ".log"); }

Json DockerContainer::record() {
    Json record = Json::object();
    record["Id"] = id_;
    record["Name"] = name();
    record["Image"] = image_;
    record["ImageID"] = image_id_;
    record["Created"] = DockerTime::text(created_);
    // The config, host config and networks are read under their own mutexes. The state fields
    // below are then read together under `condition`, so they form one snapshot.
    record["Config"] = config();
    record["HostConfig"] = host_config();
    Json networks = Json::object(), endpoints = Json::object();
    for (auto& [network, aliases] : this->networks()) networks[network] = JsonData::string_array(aliases);
    for (auto& [network, settings] : endpoint_configs()) endpoints[network] = settings;
    record["Networks"] = networks;
    record["Endpoints"] = endpoints;
    std::lock_guard held(condition);
    record["State"] = state_names_raw_value(state);
    record["ExitCode"] = exit_status;
    record["RestartCount"] = restarts;
    record["StoppedByClient"] = stopped_by_client_;
    if (started) record["StartedAt"] = DockerTime::text(*started);
    if (finished) record["FinishedAt"] = DockerTime::text(*finished);
    return record;
}

}  // namespace Torka::Containers

// ---- Removal ----

namespace Torka::Containers {

// A forced removal claims at once and notes whether a live process must be killed. A plain one
// waits for any start to end and refuses a live container. Both refuse with 409 while another
// removal holds the claim, and return quietly once removed.
void DockerContainer::remove(bool force, bool volumes) {
    std::string name = this->name();
    auto in_use = [&] {
        return DockerError(409, "cannot remove container \"/" + name +
                                    "\": container is running: stop the container before removing or force remove");
    };
    bool stop_first = false;
    {
        std::lock_guard held(condition);
        if (force) {
            if (removed) return;
            if (removal_claimed) throw DockerError(409, "removal of container " + id_ + " is already in progress");
            removal_claimed = true;
            end_start();
            stop_first = state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED ||
                         state == DockerContainerState::RESTARTING;
        } else {
            while (starting) condition.wait();
            if (removed) return;
            if (removal_claimed) throw DockerError(409, "removal of container " + id_ + " is already in progress");
            if (state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED ||
                state == DockerContainerState::RESTARTING)
                throw in_use();
            removal_claimed = true;
        }
    }
    if (stop_first) {
        try {
            // A failing kill is ignored: the state check below decides whether removal goes on.
            stop(0, "KILL");
        } catch (const std::exception&) {
        }
    }
    std::vector<std::shared_ptr<Attachment>> taken;
    {
        std::lock_guard held(condition);
        // A run that just ended takes its names and port redirections away first.
        int64_t end = monotonic_us() + 30000000;
        // Waits up to 30 seconds for run_ending to clear. wait_until returning false on the
        // deadline ends the loop.
        while (run_ending && condition.wait_until(end)) {
        }
        // Checked again because the kill may have failed, or a start may have begun meanwhile. The
        // claim is released so a later removal can try again.
        if (starting || state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED ||
            state == DockerContainerState::RESTARTING) {
            removal_claimed = false;
            throw in_use();
        }
        // Kept so a failed save can restore the state.
        state_before_removal = state;
        state = DockerContainerState::REMOVING;
        taken = take_attachments();
    }
    condition.broadcast();
    // Attachments are ended after `condition` is released, and waiters are woken first to see
    // REMOVING.
    for (auto& attachment : taken) attachment->end();

    std::vector<std::string> anonymous;
    {
        // The anonymous volumes are found while the container's mounts are still known, before
        // anything is deleted.
        auto names = anonymous_volumes();
        for (auto& mount : mounts(true))
            if (mount.kind == "volume" && mount.name &&
                std::find(names.begin(), names.end(), *mount.name) != names.end())
                anonymous.push_back(*mount.name);
    }

    // The records lose the container before any of its files go: a save that fails leaves
    // it whole and listed, and an engine that ends after the save never lists a container
    // whose files are half deleted.
    registry_.drop(id_);
    try {
        engine().save_state();
    } catch (...) {
        // On a failed save, the container goes back into the registry, regains its state and loses
        // the claim, and the error is passed on.
        registry_.put_back(shared_from_this());
        {
            std::lock_guard held(condition);
            state = state_before_removal;
            removal_claimed = false;
        }
        condition.broadcast();
        throw;
    }

    if (auto& agent = engine().agent()) {
        std::string quoted_id = ContainerAgent::quote(id_);
        // A run that ended took its runtime state with it: `crun` (a costly start in a VM
        // without hardware acceleration) runs only for one that didn't.
        agent->remove_in_vm_soon(folder(), "[ ! -d /run/crun/" + quoted_id + " ] || crun delete -f " + quoted_id +
                                          " 2>/dev/null; umount " +
                                          ContainerAgent::quote(rootfs()) + " 2>/dev/null; rm -rf " +
                                          ContainerAgent::quote(folder()));
    }
    std::error_code ignored;
    // Errors are ignored: a bundle that is already gone doesn't stop the removal.
    std::filesystem::remove_all(bundle(), ignored);
    log_->remove();
    registry_.networks().fabric().release(id_);

    if (volumes)
        for (auto& volume : anonymous) {
            // A volume whose removal couldn't be saved stays, unused, for a later prune.
            try {
                registry_.volumes().remove_if_unused(volume);
            } catch (const std::exception&) {
            }
        }

    {
        std::lock_guard held(condition);
        // removed is set only after every file and volume step, so waiters who see it know the
        // removal is finished.
        removed = true;
    }
    condition.broadcast();
    engine().emit("container", "destroy", id_, event_attributes());
}

}  // namespace Torka::Containers
