// The answers the router gives itself: ping, version, info, events, disk usage,
// the swarm refusals and the engine status.
#include "api/DockerEngine.h"

#include "base/Text.h"
#include "base/Time.h"
#include "base/Versions.h"
#include "containers/ContainerRegistry.h"
#include "http/DockerHttp.h"
#include "images/ImageStore.h"
#include "vm/ContainerVM.h"

#include <climits>
#include <unistd.h>

namespace Torka::Containers {

namespace {
// Reported as the kernel version in both the version and info answers.
constexpr const char* KERNEL_VERSION = "7.3.1-torka";
// Reported as the build in engine_status.
constexpr const char* BUILD_NUMBER = "15";
}  // namespace

// The headers tell clients builder version 2 and an inactive swarm, and forbid caching the ping.
void DockerEngine::answer_ping(HttpConnection& connection) {
    // A HEAD ping carries no body and says so: its length is 0.
    connection.respond(200, connection.is_head() ? "" : "OK", "text/plain; charset=utf-8",
                       {"Builder-Version: 2", "Cache-Control: no-cache, no-store, must-revalidate", "Pragma: no-cache",
                        "Swarm: inactive"});
}

// The same fields appear at the top level and in the single Engine component. BuildTime is the
// engine's construction time in API format.
void DockerEngine::answer_version(HttpConnection& connection) {
    Json details = Json::object();
    details["ApiVersion"] = API_VERSION;
    details["MinAPIVersion"] = MIN_API_VERSION;
    details["Os"] = "linux";
    details["Arch"] = "amd64";
    details["KernelVersion"] = KERNEL_VERSION;
    details["Experimental"] = "false";
    Json engine = Json::object();
    engine["Name"] = "Engine";
    engine["Version"] = SERVER_VERSION;
    engine["Details"] = details;

    Json answer = Json::object();
    answer["Platform"] = Json{{"Name", "Torka"}};
    answer["Components"] = Json::array({engine});
    answer["Version"] = SERVER_VERSION;
    answer["ApiVersion"] = API_VERSION;
    answer["MinAPIVersion"] = MIN_API_VERSION;
    answer["GitCommit"] = "torka";
    answer["GoVersion"] = "n/a (C++)";
    answer["Os"] = "linux";
    answer["Arch"] = "amd64";
    answer["KernelVersion"] = KERNEL_VERSION;
    answer["BuildTime"] = api_time(started);
    answer["Experimental"] = false;
    connection.respond_json(200, answer);
}

void DockerEngine::answer_info(HttpConnection& connection) {
    auto counts = containers_->counts();
    int64_t containers = counts.total, running = counts.running, paused = counts.paused;
    Json answer = Json::object();
    answer["ID"] = "torka";
    answer["Name"] = "torka";
    answer["Containers"] = containers;
    answer["ContainersRunning"] = running;
    answer["ContainersPaused"] = paused;
    // Stopped is whatever remains: 5 total, 2 running and 1 paused report 2 stopped.
    answer["ContainersStopped"] = containers - running - paused;
    answer["Images"] = static_cast<int64_t>(images_->count());
    answer["Driver"] = "overlayfs";
    answer["DriverStatus"] = Json::array();
    Json plugins = Json::object();
    plugins["Volume"] = Json::array({"local"});
    plugins["Network"] = Json::array({"bridge", "host", "null"});
    plugins["Authorization"] = nullptr;
    plugins["Log"] = Json::array({"json-file"});
    answer["DockerRootDir"] = "/data";
    answer["Plugins"] = plugins;
    // Each listed resource feature is reported as supported.
    for (auto* flag : {"MemoryLimit", "SwapLimit", "CpuCfsPeriod", "CpuCfsQuota", "CPUShares", "CPUSet", "PidsLimit",
                       "IPv4Forwarding"})
        answer[flag] = true;
    answer["Debug"] = false;
    answer["NFd"] = 0;
    answer["NGoroutines"] = 0;
    answer["SystemTime"] = api_time(real_time_us());
    answer["LoggingDriver"] = "json-file";
    answer["CgroupDriver"] = "cgroupfs";
    answer["CgroupVersion"] = "2";
    // Counts the event streams attached to the bus right now.
    answer["NEventsListener"] = events.listener_count();
    answer["KernelVersion"] = KERNEL_VERSION;
    answer["OperatingSystem"] = "Torka";
    answer["OSVersion"] = "1";
    answer["OSType"] = "linux";
    answer["Architecture"] = "x86_64";
    answer["IndexServerAddress"] = "https://index.docker.io/v1/";
    Json registry = Json::object();
    registry["IndexConfigs"] = Json::object();
    registry["InsecureRegistryCIDRs"] = Json::array({"127.0.0.0/8"});
    registry["Mirrors"] = Json::array();
    answer["RegistryConfig"] = registry;
    answer["NCPU"] = vm_->cpu_count();
    // Megabytes to bytes: 2048 MB reports 2147483648.
    answer["MemTotal"] = static_cast<int64_t>(vm_->memory_mb()) * 1048576;
    answer["HttpProxy"] = "";
    answer["HttpsProxy"] = "";
    answer["NoProxy"] = "";
    answer["Labels"] = Json::array();
    answer["ExperimentalBuild"] = false;
    answer["ServerVersion"] = SERVER_VERSION;
    Json runtimes = Json::object();
    // Both runtime names point at crun, and runc is the default.
    runtimes["runc"] = Json{{"path", "crun"}};
    runtimes["crun"] = Json{{"path", "crun"}};
    answer["Runtimes"] = runtimes;
    answer["DefaultRuntime"] = "runc";
    Json swarm = Json::object();
    swarm["NodeID"] = "";
    swarm["NodeAddr"] = "";
    swarm["LocalNodeState"] = "inactive";
    swarm["ControlAvailable"] = false;
    swarm["Error"] = "";
    swarm["RemoteManagers"] = nullptr;
    answer["Swarm"] = swarm;
    answer["LiveRestoreEnabled"] = false;
    answer["Isolation"] = "";
    answer["InitBinary"] = "";
    answer["SecurityOptions"] = Json::array({"name=seccomp,profile=builtin", "name=cgroupns"});
    // The VM's own warnings are passed through to the client.
    answer["Warnings"] = JsonData::string_array(vm_->warnings());
    connection.respond_json(200, answer);
}

void DockerEngine::answer_events(HttpRequest& request, HttpConnection& connection) {
    std::optional<int64_t> since, until;
    // An absent since or until leaves that bound open.
    if (auto value = request.value("since")) since = DockerTime::parse(*value);
    if (auto value = request.value("until")) until = DockerTime::parse(*value);
    auto filters = request.filters();
    // The 200 header goes out before any event, so the client sees the stream open at once.
    connection.start_chunked(200, "application/json");
    events.stream(
        since, until, [&] { return connection.is_peer_gone(); },
        [&](const DockerEvent& event) {
            // Returns true to skip an event that fails the filters. Otherwise it returns the
            // result of writing the event, which decides whether streaming goes on.
            if (!event.matches(filters)) return true;
            return connection.chunk_json(event.json());
        });
    connection.end_chunks();
}

void DockerEngine::answer_disk_usage(HttpRequest& request, HttpConnection& connection) {
    // The figures that exist so far: images; no containers, volumes or build cache are measured yet.
    auto images = images_->disk_usage({});
    // The request isn't consulted, so filters have no effect on this answer.
    Json answer = Json::object();
    answer["LayersSize"] = images.layers_size;
    answer["Images"] = images.items;
    answer["Containers"] = Json::array();
    answer["Volumes"] = Json::array();
    answer["BuildCache"] = Json::array();
    (void)request;
    connection.respond_json(200, answer);
}

void DockerEngine::answer_swarm(HttpRequest& request) {
    auto& parts = request.components;
    // Always throws: leave gets "not part of a swarm" and every other swarm path gets the manager
    // refusal, both as 503s that serve turns into the reply.
    if (parts.size() >= 2 && parts[1] == "leave") throw DockerError(503, "This node is not part of a swarm");
    throw DockerError(503,
                      "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to "
                      "connect this node to swarm and try again.");
}

ContainerEngineStatus DockerEngine::engine_status() {
    ContainerEngineStatus status;
    status.build = BUILD_NUMBER;
    char target[PATH_MAX];
    // readlink doesn't NUL-terminate, so the string is built from the returned length. A failure
    // falls back to a fixed name.
    ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    status.executable = length > 0 ? std::string(target, static_cast<size_t>(length)) : "torka-containers";
    status.pid = static_cast<int>(::getpid());
    status.vm = vm_->current_state();
    status.vm_files = paths_.vm_files_version();
    auto resources = vm_->running_resources();
    status.memory_mb = resources.memory_mb;
    status.cpus = resources.cpus;
    status.footprint = -1;
    {
        // The running count and the restart flag are read together under gate.
        std::lock_guard lock(gate);
        status.containers_running = static_cast<int>(containers_->counts().running);
        status.restart_pending = restart_pending;
    }
    return status;
}

}  // namespace Torka::Containers
