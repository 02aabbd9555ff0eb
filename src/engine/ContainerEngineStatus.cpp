/*
 * Converts the engine's status report to and from JSON and maps the VM state to its names in the
 * report. to_json leaves out memoryMB and cpus when they are not positive, and footprint when it
 * is negative. from_json reads each missing one back as 0, 0 and -1, so those unset values come
 * back the same way they went out.
 */
#include "engine/ContainerEngineStatus.h"

#include <climits>

namespace Torka::Containers {

const char* to_name(EngineVmState state) {
    switch (state) {
        case EngineVmState::STARTING: return "starting";
        case EngineVmState::RUNNING: return "running";
        case EngineVmState::STOPPING: return "stopping";
        // STOPPED breaks out of the switch, so it and any value outside the enum share the
        // "stopped" return.
        case EngineVmState::STOPPED: break;
    }
    return "stopped";
}

EngineVmState vm_state_from_name(std::optional<std::string_view> name) {
    if (!name) return EngineVmState::STOPPED;
    // STOPPED is not listed because "stopped" and any unknown text both fall through to the
    // STOPPED return.
    for (auto state : {EngineVmState::STARTING, EngineVmState::RUNNING, EngineVmState::STOPPING})
        if (*name == to_name(state)) return state;
    return EngineVmState::STOPPED;
}

Json ContainerEngineStatus::to_json() const {
    Json node = Json::object();
    node["build"] = build;
    node["executable"] = executable;
    node["pid"] = pid;
    node["vm"] = to_name(vm);
    node["vmFiles"] = vm_files;
    if (memory_mb > 0) node["memoryMB"] = memory_mb;
    if (cpus > 0) node["cpus"] = cpus;
    node["containersRunning"] = containers_running;
    if (footprint >= 0) node["footprint"] = footprint;
    node["restartPending"] = restart_pending;
    return node;
}

// An int member; values outside the int range read as the default.
static int int_member(const Json& object, const std::string& name, int fallback) {
    int64_t value = JsonData::int_of(object, name, fallback);
    // Example: "pid": 5000000000 reads as the fallback 0 rather than being truncated to some other
    // int.
    return value < INT_MIN || value > INT_MAX ? fallback : static_cast<int>(value);
}

ContainerEngineStatus ContainerEngineStatus::from_json(const Json& object) {
    ContainerEngineStatus status;
    status.build = JsonData::string_of(object, "build");
    status.executable = JsonData::string_of(object, "executable");
    status.pid = int_member(object, "pid", 0);
    auto vm = JsonData::optional_string_of(object, "vm");
    // A missing "vm" member gives STOPPED, the same result as an unknown name.
    status.vm = vm ? vm_state_from_name(*vm) : EngineVmState::STOPPED;
    status.vm_files = int_member(object, "vmFiles", 0);
    status.memory_mb = int_member(object, "memoryMB", 0);
    status.cpus = int_member(object, "cpus", 0);
    status.containers_running = int_member(object, "containersRunning", 0);
    // footprint is int64_t, so it needs no int range check. A missing value stays -1, and to_json
    // leaves it out again.
    status.footprint = JsonData::int_of(object, "footprint", -1);
    status.restart_pending = JsonData::bool_of(object, "restartPending", false);
    return status;
}

}  // namespace Torka::Containers
