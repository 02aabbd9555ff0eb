// Starting buildkitd in the container VM, and its configuration file: the registry
// mirrors that send BuildKit's pulls to the engine's local registry service first and,
// for the default registry, to the engine's own Docker Hub mirror.
#include "images/BuildKitRelay.h"

#include "images/ImageName.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <cstdlib>
#include <mutex>
#include <regex>

namespace Torka::Containers {

namespace {

// Serialises every start of the daemon in this engine.
std::mutex daemon_gate;
// The VM boot in which the daemon was last seen answering (under daemon_gate): checking
// costs a few process starts in the VM, close to a second without hardware acceleration,
// on every build. A VM stop ends the daemon, and the next boot checks again.
int answering_boot = 0;

bool is_registry_host(const std::string& host) {
    static const std::regex pattern("^[A-Za-z0-9.-]+(:[0-9]+)?$");
    return host.size() <= 255 && std::regex_match(host, pattern);
}

// Stands for the VM uplink's gateway in the configuration's lines; the start command puts
// the address in its place once the VM's network is up.
constexpr const char* GATEWAY_MARK = "@gateway@";

// The pull-through cache BuildKit asks for the default registry: TORKA_BUILDKIT_MIRROR, or
// else the engine's own Docker Hub mirror (TORKA_DOCKERHUB_MIRROR). A loopback host means
// the host's loopback, which the VM reaches through its uplink's gateway.
std::string cache_mirror(const std::string& ours) {
    for (const char* name : {"TORKA_BUILDKIT_MIRROR", "TORKA_DOCKERHUB_MIRROR"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string host = value;
        if (!is_registry_host(host) || host == ours) continue;
        std::string name_part = host.substr(0, host.find(':'));
        std::string port_part = host.find(':') == std::string::npos ? "" : host.substr(host.find(':'));
        if (name_part == "localhost" || name_part.rfind("127.", 0) == 0) return GATEWAY_MARK + port_part;
        return host;
    }
    return "";
}

}  // namespace

std::string BuildKitRelay::daemon_config(bool mirror, const std::string& ours, const std::string& cache,
                                         const std::vector<std::string>& registries) {
    std::vector<std::string> lines;
    std::vector<std::string> mirrors;
    if (mirror) mirrors.push_back("\"" + ours + "\"");
    if (!cache.empty()) mirrors.push_back("\"" + cache + "\"");
    if (!mirrors.empty()) {
        lines.push_back(std::string("[registry.\"") + ImageName::DEFAULT_DOMAIN + "\"]");
        std::string joined;
        for (size_t i = 0; i < mirrors.size(); i++) joined += (i ? ", " : "") + mirrors[i];
        lines.push_back("  mirrors = [" + joined + "]");
    }
    if (mirror) {
        for (const auto& host : registries) {
            if (!is_registry_host(host) || host == ours || host == cache || host == ImageName::DEFAULT_DOMAIN)
                continue;
            lines.push_back("[registry.\"" + host + "\"]");
            lines.push_back("  mirrors = [\"" + ours + "\"]");
        }
    }
    for (const auto& host : {mirror ? ours : std::string(), cache}) {
        if (host.empty()) continue;
        lines.push_back("[registry.\"" + host + "\"]");
        lines.push_back("  http = true");
    }
    std::string command = "printf '%s\\n'";
    if (lines.empty()) command += " ''";
    for (const auto& line : lines) command += " " + ContainerAgent::quote(line);
    return command + " >/data/buildkitd.toml";
}

void BuildKitRelay::forget_daemon() {
    std::lock_guard lock(daemon_gate);
    answering_boot = 0;
}

void BuildKitRelay::start_daemon(ContainerAgent& agent, const std::vector<std::string>& registries, bool bridge) {
    std::lock_guard lock(daemon_gate);
    int boot = agent.vm() ? agent.vm()->boot() : 0;
    if (!bridge && boot > 0 && boot == answering_boot) return;
    const std::string ours = "127.0.0.1:" + std::to_string(REGISTRY_PORT);
    const std::string socket = std::string("unix://") + DAEMON_SOCKET;
    std::string command =
        "own() { for p in $(pidof $1); do [ \"$(readlink /proc/$p/ns/mnt)\" = \"$(readlink /proc/1/ns/mnt)\" ] "
        "&& return 0; done; return 1; }; "
        "mkdir -p -m 0700 /run/buildkit; ";
    if (bridge) {
        // This guest image has no build bridge for the docker CLI's own build sessions.
        command += "if ! command -v buildbridge >/dev/null 2>&1; then echo 'this Linux kernel and its tools predate "
                   "Docker build sessions: update Torka, which downloads newer ones'; exit 1; fi; ";
    }
    // The daemon keeps its state on the data disk, so its cache outlives the VM.
    command +=
        "own buildkitd || ( "
        "i=0; while [ ! -e /run/torka/net.ready ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
        "gateway=$(ip route show default | awk 'NR==1 { print $3 }'); " +
        daemon_config(true, ours, cache_mirror(ours), registries) +
        "; sed -i \"s/" + GATEWAY_MARK + "/$gateway/g\" /data/buildkitd.toml; "
        "platforms=; [ -e /proc/sys/fs/binfmt_misc/rosetta ] && platforms='--oci-worker-platform linux/arm64 "
        "--oci-worker-platform linux/amd64'; "
        "setsid buildkitd --addr " + socket + " --root /data/buildkit "
        "--oci-worker=true --oci-worker-binary=buildkit-crun --containerd-worker=false "
        "--allow-insecure-entitlement security.insecure "
        "--allow-insecure-entitlement network.host${gateway:+ --oci-worker-labels "
        "org.mobyproject.buildkit.worker.moby.host-gateway-ip=$gateway} "
        "$platforms --config /data/buildkitd.toml >/data/buildkitd.log 2>&1 </dev/null & ); "
        // Without hardware acceleration the daemon takes a few seconds to answer.
        "i=0; while [ $i -lt 600 ]; do timeout 2 buildctl --addr " + socket +
        " debug workers >/dev/null 2>&1 && exit 0; i=$((i+1)); "
        "if [ $i -ge 10 ] && ! pidof buildkitd >/dev/null; then break; fi; sleep 0.05; done; "
        "echo 'buildkitd did not start (its log is /data/buildkitd.log in the VM)'; tail -c 300 /data/buildkitd.log; "
        "exit 1";
    agent.run(command, bridge ? "Docker's build path couldn't start in the container VM"
                              : "BuildKit didn't start in the container VM");
    if (!bridge && agent.vm() && agent.vm()->boot() == boot) answering_boot = boot;
}

}  // namespace Torka::Containers
