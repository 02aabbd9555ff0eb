#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonData.h"

namespace Torka::Containers {

// Where the container VM is in its life.
enum class EngineVmState : int { STOPPED = 0, STARTING = 1, RUNNING = 2, STOPPING = 3 };

// "stopped", "starting", "running", "stopping".
const char* to_name(EngineVmState state);
// The state of a name; STOPPED for none or any other text.
EngineVmState vm_state_from_name(std::optional<std::string_view> name);

// What the engine tells the desktop application about itself. The JSON keys keep this order:
// build, executable, pid, vm, vmFiles, memoryMB (only > 0), cpus (only > 0),
// containersRunning, footprint (only >= 0), restartPending.
struct ContainerEngineStatus {
    std::string build;
    std::string executable;
    int pid = 0;
    EngineVmState vm = EngineVmState::STOPPED;
    int vm_files = 0;
    int memory_mb = 0;
    int cpus = 0;
    int containers_running = 0;
    int64_t footprint = -1;  // bytes; -1 when unknown
    bool restart_pending = false;

    Json to_json() const;
    // Missing or mistyped members read as their defaults; a non-object gives all defaults.
    static ContainerEngineStatus from_json(const Json& object);
};

}  // namespace Torka::Containers
