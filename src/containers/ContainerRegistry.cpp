/*
 * Keeps the engine's containers in a map keyed by id, with an arrival counter that orders
 * containers sharing a creation time, and resolves references by id, name or id prefix. The
 * constructor gives the network, volume and image families callbacks that report which containers
 * use their objects, and the destructor clears each one. Every map access takes the engine's gate,
 * and many methods retake it while already holding it, so the code needs a gate that can be locked
 * again by the same thread. rename, update and remove_link change memory first, then save the
 * engine's state, and undo their own change when the save throws.
 */
#include "containers/ContainerRegistry.h"

#include "base/JsonData.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "containers/DockerContainer.h"
#include "containers/PublishedPort.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "volumes/VolumeRegistry.h"

#include <algorithm>
#include <random>

namespace Torka::Containers {

ContainerRegistry::ContainerRegistry(EngineServices& engine, NetworkRegistry& networks, VolumeRegistry& volumes)
    : engine_(engine), networks_(networks), volumes_(volumes) {
    // The other families ask who uses their objects; they call with the engine's gate held.
    networks_.set_members([this](const DockerNetwork& network) {
        std::vector<NetworkRegistry::Member> members;
        for (auto& container : container_list()) {
            auto attached = container->networks();
            // A container is a member as soon as its networks() map names the network;
            // has_endpoint stays false when no current endpoint belongs to it.
            if (!attached.count(network.name())) continue;
            NetworkRegistry::Member member;
            member.container_id = container->id();
            member.name = container->name();
            for (auto& endpoint : container->current_endpoints()) {
                if (!endpoint || endpoint->network_id != network.id()) continue;
                member.endpoint_id = endpoint->id;
                member.mac_address = endpoint->mac;
                member.ipv4_address = endpoint->address.to_string() + "/" + std::to_string(endpoint->subnet.prefix);
                member.has_endpoint = true;
            }
            // Only a running or starting member marks the network as not removable.
            member.blocks_removal = container->is_running() || container->is_starting();
            members.push_back(std::move(member));
        }
        return members;
    });
    networks_.set_attachments(
        [this](const std::string& reference, const std::shared_ptr<DockerNetwork>& network, const Json& settings) {
            // The reference resolves like any client lookup, so an ambiguous id prefix throws out
            // of find_container.
            auto container = find_container(reference);
            if (!container) throw DockerError(DockerError::NOT_FOUND, "No such container: " + reference);
            return NetworkRegistry::Connected{container->id(), container->connect(*network, settings)};
        },
        [this](const std::string& reference, const std::shared_ptr<DockerNetwork>& network, bool force) {
            auto container = find_container(reference);
            if (!container) throw DockerError(DockerError::NOT_FOUND, "No such container: " + reference);
            container->disconnect(*network, force);
            return container->id();
        });
    // The DNS table's view of the containers: each read under its own lock, never with the gate.
    networks_.fabric().set_members([this] {
        std::vector<std::shared_ptr<DockerContainer>> containers;
        {
            // The gate covers only the copy of the list, so the members below are built without
            // it.
            std::lock_guard gate(engine_.engine_gate());
            containers = container_list();
        }
        std::vector<NetworkFabric::Member> members;
        for (auto& container : containers) {
            auto endpoints = container->current_endpoints();
            // A container without current endpoints is left out of the DNS table.
            if (endpoints.empty()) continue;
            NetworkFabric::Member member;
            member.id = container->id();
            member.name = container->name();
            member.hostname = container->hostname();
            for (auto& endpoint : endpoints)
                if (endpoint) member.endpoints.push_back(endpoint->copy());
            member.aliases = container->networks();
            for (auto& [network, settings] : container->endpoint_configs())
                member.links[network] = JsonData::strings_of(settings, "Links");
            member.dns = JsonData::strings_of(container->host_config(), "Dns");
            for (auto& relayed : relayed_ports(container->ports())) member.ports.emplace_back(relayed.proto, relayed.host);
            members.push_back(std::move(member));
        }
        return members;
    });
    volumes_.set_users([this](const std::string& volume) {
        std::vector<std::string> users;
        for (auto& container : container_list())
            if (container->uses(volume)) users.push_back(container->id());
        return users;
    });
    // A bind volume's folder passes the checks of a bind's source: shared with the VM and
    // not holding the engine's folders. It needn't exist yet (the start checks that).
    volumes_.set_device_check(
        [this](const std::string& device) { ContainerMounts::check_bind_source(device, engine_.paths(), false); });
    // A container uses its own image and every image it mounts (`--mount type=image`):
    // none of them may go while the container is there. The mounts name their images as
    // the client wrote them; they are looked up after the gate is let go, since the store
    // takes its own lock.
    if (auto& images = engine_.images())
        images->set_containers([this] {
            std::vector<ImageStore::ContainerUse> uses;
            std::vector<std::pair<ImageStore::ContainerUse, std::string>> mounted;  // the use and its image's name
            {
                // Only ids, running flags and mount sources are gathered under the gate; the
                // lookups in the store come after it is let go.
                std::lock_guard gate(engine_.engine_gate());
                for (auto& container : container_list()) {
                    ImageStore::ContainerUse use{container->id(), container->image_id(), container->is_running()};
                    uses.push_back(use);
                    Json host = container->host_config();
                    if (auto* mounts = JsonData::array_of(host, "Mounts"))
                        for (auto& entry : *mounts)
                            if (entry.is_object() && JsonData::string_of(entry, "Type") == "image")
                                mounted.emplace_back(use, JsonData::string_of(entry, "Source"));
                }
            }
            // Each image mount adds a use for its image, unless that container already counts for
            // that image id; a container mounting its own image appears once.
            for (auto& entry : mounted) {
                const ImageStore::ContainerUse& use = entry.first;
                const std::string& source = entry.second;
                std::shared_ptr<DockerImage> image;
                try {
                    // An empty Source is skipped without a lookup, leaving image null.
                    if (!source.empty()) image = engine_.images()->lookup(source);
                } catch (const std::exception&) {
                    // A name that no image can have: it mounts nothing.
                }
                if (!image) continue;
                bool counted = std::any_of(uses.begin(), uses.end(), [&](const ImageStore::ContainerUse& other) {
                    return other.container_id == use.container_id && other.image_id == image->id();
                });
                // The mount's use takes the running flag of the container that mounts it.
                if (!counted) uses.push_back({use.container_id, image->id(), use.running});
            }
            return uses;
        });
}

ContainerRegistry::~ContainerRegistry() {
    // Clears every callback the constructor set, since each one captures this registry; the image
    // store is touched only when it exists.
    if (auto& images = engine_.images()) images->set_containers({});
    networks_.set_members({});
    networks_.fabric().set_members({});
    networks_.set_attachments({}, {});
    volumes_.set_users({});
    volumes_.set_device_check({});
}

// ---- The map ----

void ContainerRegistry::restore(const Json& records) {
    // A non-array is ignored, and a record that DockerContainer::from_record turns into null is
    // skipped.
    if (!records.is_array()) return;
    std::lock_guard gate(engine_.engine_gate());
    for (auto& record : records) {
        auto container = DockerContainer::from_record(record, *this);
        if (!container) continue;
        // A record whose id is already present replaces the container but keeps its earlier
        // arrival number, so its place among equal creation times holds.
        if (!containers.count(container->id())) arrival[container->id()] = arrivals++;
        containers[container->id()] = container;
    }
}

Json ContainerRegistry::records() {
    Json array = Json::array();
    std::lock_guard gate(engine_.engine_gate());
    // Records come out in container_list order: by creation time, then by arrival.
    for (auto& container : container_list()) array.push_back(container->record());
    return array;
}

std::vector<std::shared_ptr<DockerContainer>> ContainerRegistry::container_list() {
    std::lock_guard gate(engine_.engine_gate());
    std::vector<std::shared_ptr<DockerContainer>> list;
    list.reserve(containers.size());
    for (auto& [id, container] : containers) list.push_back(container);
    // Ties in creation time fall back to the arrival counter, so containers created at the same
    // instant keep the order they were added in.
    std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        if (a->created() != b->created()) return a->created() < b->created();
        return arrival[a->id()] < arrival[b->id()];
    });
    return list;
}

std::shared_ptr<DockerContainer> ContainerRegistry::find_container(const std::string& reference) {
    // A leading "/" is stripped, since names are shown with one.
    std::string key = reference.starts_with("/") ? reference.substr(1) : reference;
    std::lock_guard gate(engine_.engine_gate());
    // An exact id wins over a name, and a name wins over an id prefix.
    if (auto found = containers.find(key); found != containers.end()) return found->second;
    auto list = container_list();
    for (auto& container : list)
        if (container->name() == key) return container;
    // A prefix shorter than three characters never matches: "ab" gives null unless it is an exact
    // id or a name.
    if (key.size() < 3) return nullptr;
    std::shared_ptr<DockerContainer> match;
    for (auto& container : list)
        if (container->id().starts_with(key)) {
            // Guessing between two containers would act on the wrong one.
            if (match) throw DockerError(400, "multiple IDs found with provided prefix: " + key);
            match = container;
        }
    return match;
}

std::shared_ptr<DockerContainer> ContainerRegistry::find_by_name(const std::string& name) {
    std::lock_guard gate(engine_.engine_gate());
    for (auto& container : container_list())
        if (container->name() == name) return container;
    return nullptr;
}

DockerError ContainerRegistry::name_in_use(const std::string& name, const std::string& other_id) {
    return DockerError(409, "Conflict. The container name \"/" + name + "\" is already in use by container \"" +
                                other_id +
                                "\". You have to remove (or rename) that container to be able to reuse that name.");
}

// Example: "a.b-c" passes and "_x" fails; the first character must be an ASCII letter or digit,
// and later ones may also be "_", "." or "-".
bool ContainerRegistry::valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
    }
    return true;
}

static const char* const ADJECTIVES[] = {"brave", "calm", "eager", "fancy", "gentle", "happy", "jolly",
                                         "keen",  "lively", "merry", "nice", "proud", "quiet", "sharp",
                                         "swift", "tender", "vivid", "witty", "zen", "bold"};
static const char* const SURNAMES[] = {"babbage", "bell",   "curie",  "darwin",  "dijkstra", "euler",  "faraday",
                                       "fermat",  "gauss",  "hopper", "kepler",  "knuth",    "lovelace", "maxwell",
                                       "newton",  "noether", "pascal", "ritchie", "tesla",   "turing"};

std::string ContainerRegistry::random_name() {
    // Each thread has its own generator, seeded once from random_device.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both word arrays hold 20 entries, matching the range 0 to 19, which makes 400 combinations.
    std::uniform_int_distribution<int> pick(0, 19);
    return std::string(ADJECTIVES[pick(generator)]) + "_" + SURNAMES[pick(generator)];
}

std::string ContainerRegistry::free_random_name() {
    // Holding the gate keeps names fixed during the checks, but the name can still be taken before
    // the caller stores it; store throws 409 in that case.
    std::lock_guard gate(engine_.engine_gate());
    std::string name;
    // Eight random tries come first; after that the last try gets a number: "calm_gauss_2", then
    // "calm_gauss_3", until one is free.
    for (int attempt = 0; attempt < 8; attempt++) {
        name = random_name();
        if (!find_by_name(name)) return name;
    }
    for (int number = 2;; number++) {
        std::string numbered = name + "_" + std::to_string(number);
        if (!find_by_name(numbered)) return numbered;
    }
}

void ContainerRegistry::store(const std::shared_ptr<DockerContainer>& container) {
    std::lock_guard gate(engine_.engine_gate());
    // A duplicate name throws 409 before anything is inserted.
    if (auto other = find_by_name(container->name())) throw name_in_use(container->name(), other->id());
    // A new container always takes the next arrival number, so it sorts after others of its
    // creation time.
    arrival[container->id()] = arrivals++;
    containers[container->id()] = container;
}

void ContainerRegistry::drop(const std::string& id) {
    std::lock_guard gate(engine_.engine_gate());
    // Erasing an id that isn't there does nothing.
    containers.erase(id);
    arrival.erase(id);
}

void ContainerRegistry::put_back(const std::shared_ptr<DockerContainer>& container) {
    std::lock_guard gate(engine_.engine_gate());
    // Unlike store, this makes no name check, and it gives a fresh arrival number.
    arrival[container->id()] = arrivals++;
    containers[container->id()] = container;
}

void ContainerRegistry::remove_leftovers() {
    // The list is taken once; every AutoRemove container is then removed on one background thread,
    // so this returns at once.
    std::vector<std::shared_ptr<DockerContainer>> leftovers;
    for (auto& container : container_list())
        if (JsonData::bool_of(container->host_config(), "AutoRemove", false)) leftovers.push_back(container);
    if (leftovers.empty()) return;
    detached_thread("Auto-remove leftovers", [leftovers] {
        for (auto& container : leftovers) {
            try {
                // Errors are dropped so one failing removal does not stop the rest.
                container->remove(true, true);
            } catch (const std::exception&) {
            }
        }
    });
}

// ---- Changes ----

void ContainerRegistry::rename(const std::shared_ptr<DockerContainer>& container, std::string new_name) {
    // The empty check runs before the slash is stripped, so "/" alone passes it and then fails
    // valid_name with 400.
    if (new_name.empty()) throw DockerError(400, "name is required");
    if (new_name.starts_with("/")) new_name = new_name.substr(1);
    if (!valid_name(new_name))
        throw DockerError(400, "Invalid container name (" + new_name + "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
    std::string old_name;
    {
        std::lock_guard gate(engine_.engine_gate());
        // Renaming a container to its own name is allowed.
        if (auto other = find_by_name(new_name); other && other != container) throw name_in_use(new_name, other->id());
        old_name = container->name();
        // The container's lock is taken inside the gate, in the order gate first, then container.
        std::lock_guard held(container->condition);
        container->set_name(new_name);
    }
    try {
        // The save runs after the gate is let go.
        engine_.save_state();
    } catch (...) {
        std::lock_guard gate(engine_.engine_gate());
        // A create that took the old name meanwhile keeps it.
        if (!find_by_name(old_name)) {
            std::lock_guard held(container->condition);
            container->set_name(old_name);
        }
        throw;
    }
    // DNS names are refreshed and the event sent only after the save succeeded; the event's
    // oldName carries a leading "/".
    networks_.fabric().update_names();
    Labels attributes = container->event_attributes();
    attributes["oldName"] = "/" + old_name;
    engine_.emit("container", "rename", container->id(), attributes);
}

void ContainerRegistry::update(const std::shared_ptr<DockerContainer>& container, const Json& body) {
    static const char* const LIMITS[] = {"Memory",    "MemorySwap", "NanoCpus",      "CpuShares", "CpuQuota",
                                         "CpuPeriod", "PidsLimit",  "RestartPolicy", "CpusetCpus"};
    // A body that isn't an object changes nothing.
    if (!body.is_object()) return;
    check_realtime(body);
    auto apply = [&](Json& host) {
        // Only the listed limit members are copied; any other member of the body is ignored.
        for (auto* key : LIMITS)
            if (auto found = body.find(key); found != body.end()) host[key] = *found;
    };
    // The checks run on a copy first, so a bad restart policy throws before the container changes.
    Json before = container->host_config();
    Json changed = before;
    apply(changed);
    check_restart_policy(changed);
    // The same apply then runs on the container's current HostConfig, which may differ from the
    // checked copy if another change came in.
    container->change_host_config(apply);
    try {
        engine_.save_state();
    } catch (...) {
        // Only the members this update set go back: another change meanwhile stays.
        container->change_host_config([&](Json& host) {
            for (auto* key : LIMITS) {
                if (!body.contains(key)) continue;
                // A member the body set gets its old value back, or is erased when the old
                // HostConfig had none.
                if (auto old = before.find(key); old != before.end()) host[key] = *old;
                else host.erase(key);
            }
        });
        throw;
    }
    // Live limits are applied only after the save succeeded.
    apply_limits_live(container);
}

void ContainerRegistry::apply_limits_live(const std::shared_ptr<DockerContainer>& container) {
    container->apply_limits();
}

void ContainerRegistry::remove_link(const std::shared_ptr<DockerContainer>& container, const std::string& alias) {
    bool dropped = false;
    Json before;
    container->change_host_config([&](Json& host) {
        auto links = host.find("Links");
        if (links == host.end() || !links->is_array()) return;
        before = *links;
        Json kept = Json::array();
        for (auto& entry : *links) {
            if (entry.is_string()) {
                std::string text = entry.get<std::string>();
                // The alias is the text after the last ":" and then after the last "/":
                // "/db:/web/database" gives "database".
                std::string link_alias = text.substr(text.rfind(':') == std::string::npos ? 0 : text.rfind(':') + 1);
                if (auto slash = link_alias.rfind('/'); slash != std::string::npos)
                    link_alias = link_alias.substr(slash + 1);
                if (link_alias == alias) {
                    dropped = true;
                    continue;
                }
            }
            // Non-text entries and other aliases are kept in their order.
            kept.push_back(entry);
        }
        *links = kept;
    });
    // When no entry matched, or Links was missing or not an array, nothing changed and 404 is
    // raised before any save.
    if (!dropped) throw DockerError(404, "Could not find container link " + container->name() + "/" + alias);
    try {
        engine_.save_state();
    } catch (...) {
        // On a failed save the Links array is set back to its value before this removal.
        container->change_host_config([&](Json& host) { host["Links"] = before; });
        throw;
    }
}

// ---- Engine-wide views ----

ContainerRegistry::Counts ContainerRegistry::counts() {
    Counts counts;
    std::lock_guard gate(engine_.engine_gate());
    for (auto& container : container_list()) {
        // Each container counts once in total and in at most one of running or paused, by its
        // current state.
        counts.total++;
        auto state = container->current_state();
        if (state == DockerContainerState::RUNNING) counts.running++;
        if (state == DockerContainerState::PAUSED) counts.paused++;
    }
    return counts;
}

bool ContainerRegistry::is_busy() {
    std::lock_guard gate(engine_.engine_gate());
    for (auto& container : container_list())
        if (container->is_running() || container->is_starting()) return true;
    return false;
}

void ContainerRegistry::vm_stopped() {
    // container_list takes the gate and lets it go, so each container's vm_stopped runs without
    // the gate held.
    for (auto& container : container_list()) container->vm_stopped();
}

}  // namespace Torka::Containers
