#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "engine/EngineServices.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerVolume;
class HttpBody;

// The engine's volumes: the map from name to volume (under the engine's gate),
// their records in state.json, and the /volumes routes. A volume's folder lives
// in the VM's data disk and is deleted there through the agent.
//
// Removal happens in two steps. First, under ONE hold of the gate, the check that
// no container uses the volume and its removal from the map: a container made in
// between would otherwise lose its data. Then, with the gate released, the folder
// is deleted in the VM (or queued for the next start when the VM is off), the
// state saved and "destroy" emitted. While the
// folder is being deleted the name stays reserved: volume() of that name waits,
// so a new volume never shares a folder with the removed one, and the record stays
// in state.json until the folder is gone.
class VolumeRegistry {
public:
    // The ids of the containers that use the named volume; called with the
    // engine's gate held. The container family supplies it.
    using UsersFunc = std::function<std::vector<std::string>(const std::string& volume)>;
    // The measured sizes in bytes of the named volumes, for prune's SpaceReclaimed;
    // volumes without a measured size are left out. Called without the gate. The
    // disk-usage meter supplies it; until then nothing is measured.
    using SizesFunc = std::function<std::map<std::string, int64_t>(const std::vector<std::string>& names)>;
    // Deletes a volume's folder ("/data/volumes/<name>") in the VM; never raises and
    // never starts the VM. Replaceable for tests.
    using FolderRemover = std::function<void(const std::string& folder)>;
    // Checks the host folder of a bind volume (driver options type=none, o=bind) before
    // the volume is made; raises a DockerError (400) when the VM can't reach it. The
    // container family supplies it, as it owns the mapping of host paths into the VM.
    using DeviceCheck = std::function<void(const std::string& device)>;

    explicit VolumeRegistry(EngineServices& engine);
    ~VolumeRegistry();

    // Start-up: the records of state.json's "volumes" array (non-objects and records
    // without a valid name are skipped).
    void restore(const Json& records);
    // Records of the volumes, oldest first, counting those whose folder is still being
    // deleted. Takes the gate.
    Json records();

    // All volumes, oldest first. Caller holds the gate.
    std::vector<std::shared_ptr<DockerVolume>> volume_list();
    std::shared_ptr<DockerVolume> find(const std::string& name);  // caller holds the gate
    // The named volume, made (saved, "create" event) when it doesn't exist yet; a volume
    // that exists is returned unchanged (the labels are ignored). Raises 400 for a name
    // that isn't a valid volume name. Waits while a removed volume of that name still has
    // its folder deleted. Call it without holding the gate (it saves the state).
    std::shared_ptr<DockerVolume> volume(const std::string& name, const Labels& labels, bool anonymous);
    // The same; `made` tells whether this call made the volume.
    std::shared_ptr<DockerVolume> volume(const std::string& name, const Labels& labels, bool anonymous, bool& made);
    // The same with driver options for a volume this call makes; 400 for options that
    // DockerVolume::check_options refuses, and, when the volume doesn't exist yet, for a
    // bind folder the device check refuses, before anything is made. A volume that
    // exists is returned unchanged.
    std::shared_ptr<DockerVolume> volume(const std::string& name, const Labels& labels, bool anonymous,
                                         const Labels& options, bool& made);

    // Drops the volume from the map when it is still there (it doesn't check users: use
    // remove_if_unused for that), deletes its folder in the VM (queued when the VM is off),
    // saves the state and emits "destroy". Does nothing when the volume left the map
    // already. Call it without the gate.
    void remove_volume(const std::shared_ptr<DockerVolume>& volume);

    // Removes the named volume when it exists and no container uses it (the check and the
    // removal from the map under one hold of the gate); false otherwise. A container
    // removed with its anonymous volumes uses this, once it no longer counts as a user.
    bool remove_if_unused(const std::string& name);

    // The ids of the containers that use the named volume, sorted. Caller holds the gate.
    std::vector<std::string> users_of(const std::string& name);

    // The /volumes routes; every path whose first segment is "volumes".
    void route_volumes(HttpRequest& request, HttpBody& body, HttpConnection& connection);

    void set_users(UsersFunc users) { users_ = std::move(users); }
    void set_sizes(SizesFunc sizes) { sizes_ = std::move(sizes); }
    void set_folder_remover(FolderRemover remover) { remove_folder_ = std::move(remover); }
    void set_device_check(DeviceCheck check) { check_device_ = std::move(check); }

private:
    void list(HttpRequest& request, HttpConnection& connection);
    void create(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    void inspect(HttpRequest& request, const std::string& name, HttpConnection& connection);
    void remove(HttpRequest& request, const std::string& name, HttpConnection& connection);
    void prune(HttpRequest& request, HttpConnection& connection);

    // The named volume taken out of the map when no container uses it: the check and the
    // removal under one hold of the gate. None when there is no such volume; 409 "remove
    // <name>: volume is in use - [<ids>]" when containers use it. The caller then owns the
    // removal and ends it with finish_removal.
    std::shared_ptr<DockerVolume> take_unused(const std::string& name);
    // Takes the volume out of the map and reserves its name until its folder is gone.
    // Caller holds the gate.
    void drop(const std::shared_ptr<DockerVolume>& volume);
    // After drop: deletes the folder in the VM, frees the name, saves, emits "destroy".
    // Without the gate.
    void finish_removal(const std::shared_ptr<DockerVolume>& volume);
    // Deletes the folder of a volume through the agent: now while the VM runs, queued for
    // the next start while it is off or stopping; waits out a start in progress.
    void remove_folder_in_vm(const std::string& folder);

    EngineServices& engine;
    UsersFunc users_;
    SizesFunc sizes_;
    FolderRemover remove_folder_;
    DeviceCheck check_device_;
    // Volumes by name. Under the engine's gate.
    std::map<std::string, std::shared_ptr<DockerVolume>> volumes_;
    // Volumes out of the map whose folder is being deleted, by name; they stay in the
    // records until the folder is gone. Under the engine's gate.
    std::map<std::string, std::shared_ptr<DockerVolume>> deleting_;
    // Names of removals not yet finished (folder, save, event); volume() waits for them.
    // Under the engine's gate.
    std::set<std::string> reserved_;
    // Wakes volume() calls that wait for a folder's deletion to end. `deleted_gate` is
    // taken before the engine's gate by the waiter; the deleter never holds both.
    std::mutex deleted_gate;
    std::condition_variable deleted_;
};

}  // namespace Torka::Containers
