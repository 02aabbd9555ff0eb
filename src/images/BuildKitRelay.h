#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Torka::Containers {

class ContainerAgent;
class DockerHttpServer;
class HttpConnection;
class ImageStore;

// BuildKit's API for clients other than the classic `docker build`: a Unix socket of its
// own beside the API socket whose every connection is piped to buildkitd's socket in the
// VM (the endpoint of buildx's "remote" builder). Also the one place that starts buildkitd.
//
// Made at engine start (listening at once), started when the engine serves (connections
// that arrive earlier wait), stopped when it quits (waiting connections are closed).
class BuildKitRelay {
public:
    // buildkitd's socket in the VM.
    static constexpr const char* DAEMON_SOCKET = "/run/buildkit/buildkitd.sock";
    // The guest-side address of the engine's local registry service, BuildKit's mirror.
    static constexpr int REGISTRY_PORT = 1236;

    // Listens on `path` (owner-only, bound under a temporary name and renamed into place);
    // DockerError 500 "Can't listen on %s." when it can't.
    BuildKitRelay(std::string path, std::shared_ptr<ContainerAgent> agent, std::shared_ptr<ImageStore> images);
    ~BuildKitRelay();
    BuildKitRelay(const BuildKitRelay&) = delete;
    BuildKitRelay& operator=(const BuildKitRelay&) = delete;

    const std::string& path() const { return path_; }
    std::string host() const { return "unix://" + path_; }
    // Lets connections through.
    void start();
    // Closes the listener and every connection still waiting for start().
    void stop();

    // Makes sure buildkitd runs in the VM (starting the VM when needed), under one gate for
    // the whole engine. `registries` are the registry hosts whose pulls BuildKit sends to the
    // local registry service first. Raises the agent's run error, "BuildKit didn't start in
    // the container VM: ...". `bridge` asks for the guest's build bridge too, which this
    // guest image doesn't have: it then fails with a text that says so.
    // Once the daemon answered in a VM boot, later calls in that boot return at once.
    static void start_daemon(ContainerAgent& agent, const std::vector<std::string>& registries, bool bridge);
    // Makes the next start_daemon check the daemon again (a build couldn't reach it).
    static void forget_daemon();
    // The shell command that writes /data/buildkitd.toml: the mirrors of the default
    // registry (the local registry service when `mirror`, then `cache`), the local registry
    // service as the mirror of every host of `registries` when `mirror`, and plain HTTP for
    // both mirrors.
    static std::string daemon_config(bool mirror, const std::string& ours, const std::string& cache,
                                     const std::vector<std::string>& registries);

private:
    // What the server's connection threads hold of the relay: a thread may start after the
    // relay is gone, so it looks here first. `relay` is null once the relay is destroyed;
    // `inside` counts the connections still waiting in serve() for start(), which the
    // destructor waits out.
    struct Lifeline;

    void serve(std::shared_ptr<HttpConnection> connection);

    std::string path_;
    std::shared_ptr<ContainerAgent> agent;
    std::shared_ptr<ImageStore> images;
    std::shared_ptr<DockerHttpServer> server;
    std::mutex gate;  // over is_accepting
    std::condition_variable opened;
    bool is_accepting = false;
    std::atomic<int> stopped{0};
    std::shared_ptr<Lifeline> lifeline;
};

}  // namespace Torka::Containers
