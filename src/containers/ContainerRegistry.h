#pragma once
#include "base/DockerError.h"
#include "base/JsonData.h"
#include "containers/ContainerHealth.h"
#include "engine/EngineServices.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    EngineServices& engine() const { return engine_; }
    NetworkRegistry& networks() const { return networks_; }
    VolumeRegistry& volumes() const { return volumes_; }

    // Start-up: the records of state.json's "containers" array (non-objects and
    // records that give no container are skipped).
    void restore(const Json& records);
    Json records();  // oldest first; takes the gate
    // Removes the containers left with AutoRemove by the previous run, on a thread.
    void remove_leftovers();

    // All containers, oldest first. Caller holds the gate (it is taken again anyway).
    std::vector<std::shared_ptr<DockerContainer>> container_list();
    // By exact id, then exact name (a leading "/" is dropped), then an id prefix of
    // at least 3 characters. A prefix that fits several containers raises 400
    // naming the ambiguity. Takes the gate.
    std::shared_ptr<DockerContainer> find_container(const std::string& reference);
    // The container with exactly this name (no leading "/"), or none. Takes the gate.
    std::shared_ptr<DockerContainer> find_by_name(const std::string& name);
    static DockerError name_in_use(const std::string& name, const std::string& other_id);

    // Container names: [a-zA-Z0-9][a-zA-Z0-9_.-]* (so never white space or control
    // characters), checked by a plain loop over the characters.
    static bool valid_name(std::string_view name);
    // An adjective and a surname joined by "_".
    static std::string random_name();
    // A generated name that no container has: drawn again a few times, then numbered
    // ("calm_turing_2", ...). Caller holds the gate, so the name stays free until the
    // container that takes it is stored under the same hold.
    std::string free_random_name();

    // Stores a new container under the gate unless another container has its name
    // (409 name_in_use, so of two creates with one name only the first is stored).
    void store(const std::shared_ptr<DockerContainer>& container);
    // Drops the container from the map (takes the gate).
    void drop(const std::string& id);
    // Puts back a container dropped by a removal that couldn't be saved (takes the gate).
    void put_back(const std::shared_ptr<DockerContainer>& container);

    // POST /containers/create: checks the body, makes, stores and saves the container,
    // and returns {"Id", "Warnings"}. `name` and `platform` are the query values.
    // Raises DockerError with Docker's messages (ContainerCreate.cpp).
    Json create_container(Json body, const std::optional<std::string>& name,
                          const std::optional<std::string>& platform);
    // Renames the container: the name rule, no other container with that name
    // (checked again under the gate), saved and announced ("rename").
    void rename(const std::shared_ptr<DockerContainer>& container, std::string new_name);
    // POST /containers/{id}/update: stores the limits and restart policy.
    void update(const std::shared_ptr<DockerContainer>& container, const Json& body);
    // DELETE /containers/{id}/{alias}?link=1
    void remove_link(const std::shared_ptr<DockerContainer>& container, const std::string& alias);

    // Refuses (400, Docker's messages) an unknown restart policy, a retry count where it
    // doesn't belong or below 0, and AutoRemove with a restart policy.
    static void check_restart_policy(const Json& host_config);
    // Refuses (400 "invalid isolation (<value>): linux only supports 'default'") any
    // Isolation but an empty one and "default" (in any case).
    static void check_isolation(const Json& host_config);
    // Refuses (400, Docker's messages for a kernel without real-time group scheduling) a
    // CpuRealtimePeriod or CpuRealtimeRuntime above 0: the VM can't apply either.
    static void check_realtime(const Json& host_config);
    // For a `--mount type=volume` entry: the check of its driver options and, for a bind
    // volume this create makes, of its host folder (400 each).
    void check_volume_options(const Json& mount_entry);

    Outcome route_containers(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection);

    // The maker of every new container's health checker, given by the engine before any
    // container is made or restored; without one a container has no checker.
    void set_health_maker(HealthMaker maker) { health_maker = std::move(maker); }
    std::shared_ptr<ContainerHealth> make_health() const { return health_maker ? health_maker() : nullptr; }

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
    // The VM stopped under the running containers: their streams end, so their watchers
    // record status 255 and don't restart them.
    void vm_stopped();
    // At engine start: on the thread "Restart policies", starts the containers whose
    // restart policy asks for it (oldest first, those joining another container's
    // network last), while the engine isn't shutting down (ContainerLifecycle.cpp).
    void start_policy_containers();
    // At quit: stops every running container on a thread "Stop at quit" each (grace:
    // Config.StopTimeout, at most 10 s) and waits for them at most `limit_us`.
    void stop_running(int64_t limit_us);

private:
    // POST /containers/prune: {"ContainersDeleted", "SpaceReclaimed"}.
    Json prune(HttpRequest& request, HttpConnection& connection);
    // Applies the stored limits to a running container (`crun update`); raises when the
    // runtime refuses them.
    void apply_limits_live(const std::shared_ptr<DockerContainer>& container);

    EngineServices& engine_;
    NetworkRegistry& networks_;
    VolumeRegistry& volumes_;
    // Under the engine's gate: id -> container, and the order in which they came.
    std::map<std::string, std::shared_ptr<DockerContainer>> containers;
    std::map<std::string, uint64_t> arrival;
    uint64_t arrivals = 0;
    HealthMaker health_maker;  // set once at engine start
};

}  // namespace Torka::Containers
