#pragma once
#include "base/DockerError.h"
#include "base/JsonData.h"
#include "engine/EngineServices.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerContainer;
class HttpBody;
class NetworkRegistry;
class VolumeRegistry;

// The engine's containers: the map from id to container (under the engine's
// gate), their records in state.json, and the container routes (/containers/...
// and POST /commit).
class ContainerRegistry {
public:
    ContainerRegistry(EngineServices& engine, NetworkRegistry& networks, VolumeRegistry& volumes);
    ~ContainerRegistry();

    // Start-up: the records of state.json's "containers" array.
    void restore(const Json& records);
    Json records();  // oldest first; takes the gate
    // Removes the containers left with AutoRemove by the previous run, on a thread.
    void remove_leftovers();

    // All containers, oldest first. Caller holds the gate.
    std::vector<std::shared_ptr<DockerContainer>> container_list();
    // By exact id, then exact name (a leading "/" is dropped), then an id prefix of
    // at least 3 characters. A prefix that fits several containers raises 400
    // naming the ambiguity. Takes the gate.
    std::shared_ptr<DockerContainer> find_container(const std::string& reference);
    static DockerError name_in_use(const std::string& name, const std::string& other_id);

    Outcome route_containers(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection);

    // How many containers there are, and how many of them run or are paused
    // (for info and the engine status). Takes the gate.
    struct Counts {
        int64_t total = 0;
        int64_t running = 0;
        int64_t paused = 0;
    };
    Counts counts();

    // A container runs or starts (keeps the VM from its idle stop).
    bool is_busy();
    // The VM stopped under the running containers.
    void vm_stopped();

private:
    EngineServices& engine;
    NetworkRegistry& networks;
    VolumeRegistry& volumes;
};

}  // namespace Torka::Containers
