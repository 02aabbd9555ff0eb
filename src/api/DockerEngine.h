#pragma once
#include "base/DockerError.h"
#include "base/DockerEvents.h"
#include "base/JsonData.h"
#include "base/MainLoop.h"
#include "engine/ContainerPaths.h"
#include "engine/ContainerEngineStatus.h"
#include "engine/EngineServices.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

class BuildKitRelay;
class ContainerVM;
class ContainerAgent;
class DockerHttpServer;
class HttpConnection;
class HttpRequest;
class HttpBody;
class ImageStore;
class ContainerRegistry;
class ExecRegistry;
class NetworkRegistry;
class VolumeRegistry;

// The heart of the process: it owns the VM's agent, the event bus and the saved
// state, serves every API connection (serve) and routes each request to its
// handler family (route). Handlers of other families reach it through the few
// public members below.
class DockerEngine : public std::enable_shared_from_this<DockerEngine>, public EngineServices {
public:
    using Outcome = Torka::Containers::Outcome;

    // Waits for a number of parallel jobs to finish.
    class Countdown {
    public:
        explicit Countdown(int left) : left_(left) {}
        void finish();
        void wait(int64_t timeout_us);

    private:
        int left_;
        std::mutex mutex;
        std::condition_variable condition;
    };

    DockerEngine(const ContainerPaths& paths, std::shared_ptr<ContainerVM> vm);
    ~DockerEngine();

    // The engine run of the process: start-up checks, listening, the main loop.
    // Returns the process exit code.
    static int run(const ContainerPaths& paths, const std::optional<std::string>& given_socket, int memory, int cpus,
                   bool as_service);

    // The connection handler of the API server.
    void serve(std::shared_ptr<HttpConnection> connection);
    Outcome route(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection);

    void emit(const std::string& type, const std::string& action, const std::string& id,
              const std::map<std::string, std::string>& attributes = {}) override;
    void log_change(const std::string& change, const HttpRequest& request, HttpConnection& connection) override;
    void save_state() override;
    void unsupported(const HttpRequest& request);
    void not_found(const HttpRequest& request, HttpConnection& connection) override;
    std::recursive_mutex& engine_gate() override { return gate; }
    void check_restart_later();
    void quit(int code);
    ContainerEngineStatus engine_status();

    bool is_shutting_down() const override { return shutting_down_.load() != 0; }
    bool is_busy();
    bool starts_containers() const { return starts_containers_; }
    std::string builder_hint() const;
    const ContainerPaths& paths() const override { return paths_; }
    const std::shared_ptr<ContainerVM>& vm() const override { return vm_; }
    const std::shared_ptr<ContainerAgent>& agent() const override { return agent_; }
    const std::shared_ptr<ImageStore>& images() const override { return images_; }
    NetworkRegistry& networks() { return *networks_; }
    VolumeRegistry& volumes() { return *volumes_; }
    ContainerRegistry& containers() { return *containers_; }
    ExecRegistry& execs() { return *execs_; }
    int quit_code() const { return quit_code_; }

    EventBus events;
    // Over the maps of containers, networks, volumes and execs and the request counters.
    std::recursive_mutex gate;
    int64_t started;  // wall-clock microseconds of construction

    std::shared_ptr<DockerHttpServer> server;
    std::shared_ptr<BuildKitRelay> build_kit;  // made and started with the server, stopped at quit
    std::string build_kit_socket;
    MainLoop* loop = nullptr;

private:
    void restart_request(HttpConnection& connection);
    void answer_ping(HttpConnection& connection);
    void answer_version(HttpConnection& connection);
    void answer_info(HttpConnection& connection);
    void answer_events(HttpRequest& request, HttpConnection& connection);
    void answer_disk_usage(HttpRequest& request, HttpConnection& connection);
    void answer_swarm(HttpRequest& request);
    void vm_stopped();

    ContainerPaths paths_;
    std::shared_ptr<ContainerVM> vm_;
    std::shared_ptr<ContainerAgent> agent_;
    std::shared_ptr<ImageStore> images_;
    // The object families, each with its map, records and routes. Made in this
    // order (containers stand on networks and volumes) and destroyed in reverse.
    std::unique_ptr<NetworkRegistry> networks_;
    std::unique_ptr<VolumeRegistry> volumes_;
    std::unique_ptr<ContainerRegistry> containers_;
    std::unique_ptr<ExecRegistry> execs_;  // exec instances, which stand on containers

    bool restart_pending = false;
    std::atomic<int> shutting_down_{0};
    bool quits_for_restart = false;
    bool starts_containers_ = true;
    int active_requests = 0;
    int64_t last_request;  // monotonic
    std::mutex save_gate;  // serialises save_state; taken before gate
    int quit_code_ = 0;
};

}  // namespace Torka::Containers
