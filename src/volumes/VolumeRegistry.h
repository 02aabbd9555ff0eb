#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "engine/EngineServices.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerVolume;
class HttpBody;

// The engine's volumes: the map from name to volume (under the engine's gate),
// their records in state.json, and the /volumes routes. A volume's folder lives
// in the VM's data disk and is deleted there through the agent.
class VolumeRegistry {
public:
    // The ids of the containers that use the named volume; called with the
    // engine's gate held. The container family supplies it.
    using UsersFunc = std::function<std::vector<std::string>(const std::string& volume)>;

    explicit VolumeRegistry(EngineServices& engine);
    ~VolumeRegistry();

    void restore(const Json& records);
    Json records();  // oldest first; takes the gate

    // All volumes, oldest first. Caller holds the gate.
    std::vector<std::shared_ptr<DockerVolume>> volume_list();
    std::shared_ptr<DockerVolume> find(const std::string& name);  // caller holds the gate
    // The named volume, made (saved, "create" event) when it doesn't exist yet.
    std::shared_ptr<DockerVolume> volume(const std::string& name, const Labels& labels, bool anonymous);
    // Deletes the volume's folder in the VM (queued when the VM is off), drops it
    // from the map, saves and emits "destroy". The caller has checked that no
    // container uses it, under the same hold of the gate that dropped it (see
    // take_unused).
    void remove_volume(const std::shared_ptr<DockerVolume>& volume);

    // Removes the named volume when it exists and no container uses it (the check
    // and the removal from the map under one hold of the gate); false otherwise.
    // A container removed with its anonymous volumes uses this.
    bool remove_if_unused(const std::string& name);

    // The /volumes routes; every path whose first segment is "volumes".
    void route_volumes(HttpRequest& request, HttpBody& body, HttpConnection& connection);

    void set_users(UsersFunc users) { users_ = std::move(users); }

private:
    EngineServices& engine;
    UsersFunc users_;
};

}  // namespace Torka::Containers
