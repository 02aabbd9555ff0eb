// VolumeRegistry: the map of volumes, its records, making and removing volumes,
// and the deletion of a removed volume's folder in the VM.
#include "volumes/VolumeRegistry.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "engine/ContainerEngineStatus.h"
#include "engine/EngineLog.h"
#include "volumes/DockerVolume.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

const std::map<std::string, std::string> LOCAL_DRIVER = {{"driver", "local"}};

// Oldest first; names break ties so the order is the same on every call.
void sort_by_created(std::vector<std::shared_ptr<DockerVolume>>& volumes) {
    std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) {
        if (a->created() != b->created()) return a->created() < b->created();
        return a->name() < b->name();
    });
}

// How long a removal waits for a VM start in progress before it gives up on the folder.
constexpr int64_t START_WAIT_US = 120LL * 1000000;
constexpr int64_t START_POLL_US = 100000;

}  // namespace

VolumeRegistry::VolumeRegistry(EngineServices& engine) : engine(engine) {
    remove_folder_ = [this](const std::string& folder) { remove_folder_in_vm(folder); };
}

VolumeRegistry::~VolumeRegistry() = default;

void VolumeRegistry::restore(const Json& records) {
    if (!records.is_array()) return;
    std::lock_guard lock(engine.engine_gate());
    for (auto& record : records) {
        if (!record.is_object()) continue;
        auto volume = DockerVolume::from_record(record);
        if (!volume) continue;
        volumes_.emplace(volume->name(), volume);  // a repeated name keeps the first record
    }
}

Json VolumeRegistry::records() {
    std::vector<std::shared_ptr<DockerVolume>> all;
    {
        std::lock_guard lock(engine.engine_gate());
        all = volume_list();
        // A volume whose folder is still being deleted stays saved: should the engine end
        // before the folder is gone, the volume comes back rather than its data lingering
        // under a name that a new volume could take.
        for (auto& [name, volume] : deleting_) all.push_back(volume);
    }
    sort_by_created(all);
    Json array = Json::array();
    for (auto& volume : all) array.push_back(volume->record());
    return array;
}

std::vector<std::shared_ptr<DockerVolume>> VolumeRegistry::volume_list() {
    std::lock_guard lock(engine.engine_gate());
    std::vector<std::shared_ptr<DockerVolume>> list;
    list.reserve(volumes_.size());
    for (auto& [name, volume] : volumes_) list.push_back(volume);
    sort_by_created(list);
    return list;
}

std::shared_ptr<DockerVolume> VolumeRegistry::find(const std::string& name) {
    std::lock_guard lock(engine.engine_gate());
    auto found = volumes_.find(name);
    return found == volumes_.end() ? nullptr : found->second;
}

std::shared_ptr<DockerVolume> VolumeRegistry::volume(const std::string& name, const Labels& labels, bool anonymous) {
    bool made = false;
    return volume(name, labels, anonymous, made);
}

std::shared_ptr<DockerVolume> VolumeRegistry::volume(const std::string& name, const Labels& labels, bool anonymous,
                                                     bool& made) {
    return volume(name, labels, anonymous, Labels{}, made);
}

std::shared_ptr<DockerVolume> VolumeRegistry::volume(const std::string& name, const Labels& labels, bool anonymous,
                                                     const Labels& options, bool& made) {
    // Every way of making a volume passes here, so no name with whitespace, control
    // characters or a path in it ever becomes a folder or a shell word in the guest.
    DockerVolume::check(name);
    DockerVolume::check_options(options);
    // The folder matters only to a volume this call makes (one that exists keeps its own
    // options); should one of that name go meanwhile, the start still checks the folder.
    if (auto device = DockerVolume::bind_device_of(options); device && check_device_ && !find(name))
        check_device_(*device);
    made = false;
    std::shared_ptr<DockerVolume> result;
    {
        // Holding `deleted_gate` from the check to the wait means a deletion that ends in
        // between can't signal before this thread waits.
        std::unique_lock waiting(deleted_gate);
        while (true) {
            {
                std::lock_guard lock(engine.engine_gate());
                if (!reserved_.count(name)) {
                    auto found = volumes_.find(name);
                    if (found != volumes_.end()) {
                        result = found->second;
                    } else {
                        result = std::make_shared<DockerVolume>(name, labels, anonymous, real_time_us(), options);
                        volumes_.emplace(name, result);
                        made = true;
                    }
                    break;
                }
            }
            deleted_.wait(waiting);
        }
    }
    if (made) {
        try {
            engine.save_state();
        } catch (...) {
            std::lock_guard lock(engine.engine_gate());
            if (auto found = volumes_.find(name); found != volumes_.end() && found->second == result)
                volumes_.erase(found);
            throw;
        }
        engine.emit("volume", "create", name, LOCAL_DRIVER);
    }
    return result;
}

std::vector<std::string> VolumeRegistry::users_of(const std::string& name) {
    if (!users_) return {};
    std::lock_guard lock(engine.engine_gate());
    auto ids = users_(name);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void VolumeRegistry::drop(const std::shared_ptr<DockerVolume>& volume) {
    volumes_.erase(volume->name());
    deleting_[volume->name()] = volume;
    reserved_.insert(volume->name());
}

std::shared_ptr<DockerVolume> VolumeRegistry::take_unused(const std::string& name) {
    std::lock_guard lock(engine.engine_gate());
    auto volume = find(name);
    if (!volume) return nullptr;
    auto users = users_of(name);
    if (!users.empty())
        throw DockerError(DockerError::CONFLICT, "remove " + name + ": volume is in use - [" + join(users, " ") + "]");
    drop(volume);
    return volume;
}

bool VolumeRegistry::remove_if_unused(const std::string& name) {
    std::shared_ptr<DockerVolume> volume;
    {
        std::lock_guard lock(engine.engine_gate());
        volume = find(name);
        if (!volume || !users_of(name).empty()) return false;
        drop(volume);
    }
    finish_removal(volume);
    return true;
}

void VolumeRegistry::remove_volume(const std::shared_ptr<DockerVolume>& volume) {
    {
        std::lock_guard lock(engine.engine_gate());
        auto found = volumes_.find(volume->name());
        // Gone already: another removal owns the deletion.
        if (found == volumes_.end() || found->second != volume) return;
        drop(volume);
    }
    finish_removal(volume);
}

void VolumeRegistry::finish_removal(const std::shared_ptr<DockerVolume>& volume) {
    const std::string& name = volume->name();
    if (remove_folder_) remove_folder_(volume->folder());
    // The disk-usage meter forgets the volume's measured size here once it exists.
    {
        std::lock_guard lock(engine.engine_gate());
        deleting_.erase(name);
    }
    try {
        engine.save_state();
    } catch (...) {
        // The saved records still hold the volume, so it stays (empty now), as it would
        // come back after a restart, and the removal is answered as failed.
        {
            std::lock_guard lock(engine.engine_gate());
            volumes_.emplace(name, volume);
            reserved_.erase(name);
        }
        {
            std::lock_guard lock(deleted_gate);
            deleted_.notify_all();
        }
        throw;
    }
    engine.emit("volume", "destroy", name, LOCAL_DRIVER);
    // Only now free the name, so a waiting volume() of it saves and emits "create" after
    // this "destroy".
    {
        std::lock_guard lock(engine.engine_gate());
        reserved_.erase(name);
    }
    {
        std::lock_guard lock(deleted_gate);
        deleted_.notify_all();
    }
}

void VolumeRegistry::remove_folder_in_vm(const std::string& folder) {
    auto& vm = engine.vm();
    auto& agent = engine.agent();
    if (!vm || !agent) return;
    const std::string command = "rm -rf " + ContainerAgent::quote(folder);
    int64_t deadline = monotonic_us() + START_WAIT_US;
    // The VM may change state between any two steps; each pass looks again. The VM is
    // never started for this: a stopped VM removes the folder first thing at its next
    // start, before any container could use the name again.
    while (true) {
        if (vm->remove_at_next_start(folder)) return;
        EngineVmState state = vm->current_state();
        if (state == EngineVmState::STOPPED) break;  // the queue file couldn't be written
        if (state == EngineVmState::RUNNING) {
            if (auto answer = agent->shell_if_running(command, -1)) {
                if (answer->status == 0) {
                    vm->data_freed();
                    return;
                }
                break;
            }
            // Stopped meanwhile, or the agent didn't answer: look again.
        }
        if (monotonic_us() >= deadline) break;
        sleep_us(START_POLL_US);
    }
    EngineLog::write("Torka's container engine: the folder " + folder +
                     " of a removed volume couldn't be deleted in the container VM");
}

}  // namespace Torka::Containers
