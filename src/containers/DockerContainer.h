#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "containers/ContainerMounts.h"
#include "networks/IPv4.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Torka::Containers {

class AgentStream;
struct AgentFrame;
class Attachment;
class ContainerLog;
class ContainerRegistry;
class DockerNetwork;
class EngineServices;
struct Endpoint;      // one attachment to a network (networks/Endpoint.h)
struct NetworkSetup;  // how one start is networked (containers/ContainerNetworking.h)
class ContainerHealth;  // the health checker (containers/ContainerHealth.h)
class PublishedPort;  // a host listener of a published port (containers/PublishedPort.h)

// The run state of a container; the nick is the state's name in records and answers.
enum class DockerContainerState { CREATED = 0, RUNNING = 1, PAUSED = 2, RESTARTING = 3, REMOVING = 4, EXITED = 5, DEAD = 6 };

// "created", "running", ...; any value outside 0 to 5 gives "dead".
std::string state_names_raw_value(DockerContainerState state);
// The state for exactly one of the seven names, else none.
std::optional<DockerContainerState> parse_state(std::string_view text);

// A host address and port chosen for a published port ("" for all addresses).
struct HostPort {
    std::string ip;
    int32_t port = 0;

    // [ip] when ip is set, else ["0.0.0.0", "::"].
    std::vector<std::string> host_ips() const;
    // One {"HostIp", "HostPort"} object per host address.
    std::vector<Json> entries() const;
    Json json() const;  // entries() as an array
};

// One HostConfig.Binds entry split in its parts.
struct Bind {
    std::string option, source, subpath, target;
};

// One published port asked for: the port key ("80/tcp"), the host address and the range
// of host ports to try.
struct PortBinding {
    std::string port;
    std::string host_ip;
    int32_t lower = 0, upper = 0;
};

struct LinkedPort {
    int32_t number = 0;
    std::string proto;
};

// A published port as the network fabric redirects it in the VM.
struct RelayedPort {
    std::string proto;
    int32_t host = 0;
    int32_t container = 0;
};

// One container of the engine: its identity, the Config and HostConfig documents of its
// create request, its networks, and its run state.
//
// Locks: the name, Config and HostConfig each have a small mutex of their own, so readers
// never wait for the lifecycle. The run state (from `endpoints` on in the field list) is
// read and changed only while holding `condition`, and every change is followed by
// `condition.broadcast()`. Order: the engine's gate before a container's `condition`;
// the small mutexes are leaves.
class DockerContainer : public std::enable_shared_from_this<DockerContainer> {
public:
    // A re-entrant lock with a pulse signal. `wait_until` releases every level of the
    // lock while it waits and takes them all back before it returns. Usable with
    // std::lock_guard / std::unique_lock.
    class Monitor {
    public:
        void lock();
        void unlock();
        // The caller owns the lock. Waits until a pulse or, when `end_time` (monotonic
        // microseconds) is 0 or more, until that time. True when a pulse happened.
        bool wait_until(int64_t end_time);
        void wait() { wait_until(-1); }
        // Wakes every waiter; the caller need not own the lock.
        void broadcast();

    private:
        std::mutex gate;
        std::condition_variable freed;   // the lock became free
        std::condition_variable pulsed;  // a pulse happened
        std::optional<std::thread::id> owner;
        int32_t depth = 0;
        uint64_t pulses = 0;
    };

    // A container for a create request whose body was checked (ContainerCreate.cpp).
    // Config is the body without HostConfig and NetworkingConfig; the networks come from
    // NetworkingConfig.EndpointsConfig and HostConfig.NetworkMode.
    DockerContainer(ContainerRegistry& registry, std::string id, std::string name, std::string image,
                    std::string image_id, const Json& body);
    // The container of a state.json record, or null for a record without the texts Id,
    // Name, Image and ImageID, or with a name that no create would accept. A record that
    // was running or paused comes back EXITED with exit code 255.
    static std::shared_ptr<DockerContainer> from_record(const Json& record, ContainerRegistry& registry);

    ~DockerContainer();
    DockerContainer(const DockerContainer&) = delete;
    DockerContainer& operator=(const DockerContainer&) = delete;

    Monitor condition;

    // ---- Identity and documents ----
    ContainerRegistry& registry() const { return registry_; }
    EngineServices& engine() const;
    const std::string& id() const { return id_; }
    std::string short_id() const { return id_.substr(0, 12); }
    std::string name() const;
    void set_name(const std::string& name);
    int64_t created() const { return created_; }  // wall-clock microseconds, UTC
    const std::string& image() const { return image_; }
    const std::string& image_id() const { return image_id_; }
    Json config() const;       // a copy
    Json host_config() const;  // a copy
    void set_host_config(const Json& host_config);
    // Applies `change` to HostConfig under its lock (a read-modify-write that no other
    // change interleaves with).
    void change_host_config(const std::function<void(Json&)>& change);

    // ---- Networks ----
    // Network name -> aliases asked for there, and network name -> endpoint settings.
    std::map<std::string, std::vector<std::string>> networks() const;
    std::map<std::string, Json> endpoint_configs() const;
    void set_networks(std::map<std::string, std::vector<std::string>> networks,
                      std::map<std::string, Json> endpoint_configs);
    // The live endpoints (empty while stopped); a copy, under `condition`.
    std::vector<std::shared_ptr<const Endpoint>> current_endpoints();
    // The network setup's name in the VM while running, and the VM boot it was made in.
    std::optional<std::string> run();
    int32_t run_boot();
    // "host", "none", "container:<id>" or a network name ("bridge" when unset or "default").
    std::string network_mode() const;

    // ---- Run state (read under `condition`) ----
    DockerContainerState current_state();
    int32_t exit_code();
    int32_t pid();
    int32_t process_id() { return pid(); }
    std::optional<int64_t> started_at();
    std::optional<int64_t> finished_at();
    std::optional<std::string> error_message();
    int32_t restart_count();
    int32_t exit_count();
    bool stopped_by_client();
    bool is_running();  // RUNNING, PAUSED or RESTARTING
    bool is_starting();
    bool is_removed();
    bool is_removal_claimed();
    bool is_tty() const { return tty_; }
    // Published port key -> the host ports chosen for it at the last start.
    std::map<std::string, std::vector<HostPort>> ports();
    std::shared_ptr<ContainerHealth> health() const { return health_; }
    std::vector<std::string> exec_ids();
    void add_exec(const std::string& exec_id);
    // The exec went from the engine's map (it finished a while ago): ExecIDs no longer lists it.
    void drop_exec(const std::string& exec_id);

    // ---- Derived values ----
    std::string hostname() const;  // Config.Hostname when a non-empty text, else the short id
    std::string log_name() const;  // "name (short id, image)"
    // The image's labels overlaid by Config.Labels (string values only).
    Labels labels() const;
    // The labels, then "image" and "name": the attributes of the container's events.
    Labels event_attributes() const;
    // Whether the restart policy starts the container when the engine starts.
    bool starts_with_engine();
    std::string folder() const { return "/data/containers/" + id_; }  // in the VM
    std::string rootfs() const { return folder() + "/rootfs"; }
    std::string bundle() const;    // on the host
    std::string log_path() const;  // the container's log file on the host
    // The record kept in state.json.
    Json record();

    // ---- Mounts (ContainerMounts.cpp) ----
    // Binds, Mounts, Tmpfs, then (with `volumes_from`) the mounts of VolumesFrom
    // containers, then the declared volumes; the first mount of a target wins.
    std::vector<Mount> mounts(bool volumes_from = true);
    // Gives every anonymous volume (declared volumes without a bind or mount, volume
    // mounts without a source) a name in HostConfig.TorkaAnonymousVolumes, at creation.
    void name_anonymous_volumes();
    // Makes sure every named volume of the container exists (with the labels its Mounts
    // entries give).
    void make_volumes();
    // Some mount of mounts(true) uses the volume.
    bool uses(const std::string& volume);
    // The names of the anonymous volumes (TorkaAnonymousVolumes' values).
    std::vector<std::string> anonymous_volumes() const;
    Json mounts_json() { return ContainerMounts::mounts_json(mounts(true)); }

    // The VM path of a host path (links resolved on the host), none when no share of
    // the VM holds it.
    static std::optional<std::string> vm_path(const std::string& path);
    // A host path in its lexical form ("." and ".." taken out, as Docker cleans bind
    // sources) with its links resolved on the host: what the checks look at and what
    // the VM mounts.
    static std::string host_real_path(const std::string& path);
    // "/run/docker.sock" for the engine's own socket, else vm_path, else the real path.
    static std::string bind_source(const std::string& path);
    // vm_path, or 400 "Mounts denied: ...".
    static std::string shared_bind_source(const std::string& path);
    static std::string anonymous_volume_name(const Json& host_config, const std::string& key);

    // ---- Removal ----
    // Refuses (409) while claimed, and while running unless forced: a forced removal
    // cancels a start in progress and kills the process first. Ends the attachments,
    // deletes the container's folder in the VM (queued while the VM is off), its bundle
    // and log, releases its addresses, drops it from the registry, and with
    // `volumes` removes its anonymous volumes that no other container uses. Saves and
    // emits "destroy".
    void remove(bool force, bool volumes);

    // ---- Lifecycle (ContainerLifecycle.cpp) ----
    // Raises on failure (304 when already started); returns when the process runs.
    void start();
    // The body of a start, also run by the restart policy.
    void launch();
    // False when the container was not running, paused or restarting.
    bool stop(std::optional<int64_t> timeout, std::optional<std::string> signal_name);
    void kill(const std::string& signal_name);
    void pause();
    void resume();
    void restart(std::optional<int64_t> timeout, std::optional<std::string> signal_name);
    // Blocks until the condition ("not-running", "next-exit", "removed") holds; none when
    // `waiting` says the client left.
    std::optional<int32_t> wait(const std::string& condition_name, std::optional<int32_t> since,
                                const std::function<bool()>& waiting);
    bool wait_for_exit(double seconds);
    void rename(const std::string& new_name);
    // The VM stopped: the stream closes, which ends the watcher.
    void vm_stopped();
    // Caller holds `condition`: cancels a start in progress and waits for it to end.
    void end_start();
    // Standard input of the main process for a client attached at exit count `attached_at`.
    bool write_stdin(std::string_view data, int32_t attached_at);
    void close_stdin(int32_t attached_at);
    // Applies HostConfig's limits to the running process (`crun update` in the VM);
    // nothing when it doesn't run. Raises 500 when the runtime refuses them.
    void apply_limits();

    // ---- Networking (ContainerNetworking.cpp) ----
    // The network of one start, by HostConfig.NetworkMode: the VM's ("host"), another
    // container's ("container:<ref>", which must run), or a namespace of its own with one
    // endpoint per attached network (none for "none"). The endpoints' addresses are
    // leased; on failure every lease of the container is released.
    NetworkSetup set_up_network();
    // Follows "container:<ref>" modes from this container to the one that owns the
    // namespace (a missing reference or a loop stops at the last container reached).
    std::shared_ptr<DockerContainer> network_owner();
    // An endpoint on `network` with a leased address (the settings' IPAMConfig address
    // when given), its MAC and interface name ("eth<index>" unless the settings name one).
    Endpoint make_endpoint(const DockerNetwork& network, const Json& settings, int index, bool primary);
    // A legacy link of a container on the default bridge: its alias, the target and the
    // target's address there.
    struct LegacyLink {
        std::string alias;
        std::shared_ptr<DockerContainer> target;
        IPv4 address;
    };
    // HostConfig.Links of a container in the default network mode with an endpoint on
    // "bridge" (none otherwise). A target that is missing, doesn't run or isn't on
    // "bridge" raises Docker's 409 when `strict`, else is skipped.
    std::vector<LegacyLink> legacy_links(const std::vector<Endpoint>& endpoints, bool strict);
    // The link variables of the process's environment.
    std::vector<std::string> link_environment(const std::vector<Endpoint>& endpoints);
    // The container's /etc/hosts for these endpoints, with its links' lines.
    std::string hosts_file(const std::vector<Endpoint>& endpoints, bool strict_links);
    // The template of the container's resolver file (resolv_template).
    std::string resolv_file_template(bool uses_dns);

    // ---- Connect and disconnect (ContainerConnect.cpp) ----
    // Joins `network` with the endpoint settings (refused by network mode with Docker's
    // messages). A stopped container only has its record changed and gives false; a
    // running one also gets the endpoint in the VM and gives true.
    bool connect(const DockerNetwork& network, const Json& settings);
    // Leaves `network` (403 when not on it); a running container's endpoint is taken away
    // in the VM. `force` changes nothing.
    void disconnect(const DockerNetwork& network, bool force);
    // Rewrites the running container's hosts file in the VM from its current endpoints,
    // and with `resolver` its resolver file for the engine's DNS.
    void rewrite_hosts(bool resolver);

    // ---- Output and attachments (ContainerOutput.cpp) ----
    // Output frames go to the log and the attachments; EXITED gives the status. Never
    // called holding `condition` (output takes `output_gate`, which comes first).
    void handle_frame(const AgentFrame& frame, int32_t& status, bool& has_status);
    void output(std::string_view data, uint8_t stream);
    // Replays the log when asked, then adds the attachment unless the run it attached to
    // ended; false when it was not added (and was ended).
    bool attach(const std::shared_ptr<Attachment>& attachment, bool logs, int32_t attached_at);
    // Caller holds `condition`: the attachments, replaced by none.
    std::vector<std::shared_ptr<Attachment>> take_attachments();
    ContainerLog& log();
    // False for the log driver "none": the output goes to attached clients only.
    bool keeps_log() const { return keeps_log_; }

private:
    DockerContainer(ContainerRegistry& registry, std::string id, std::string name, int64_t created,
                    std::string image, std::string image_id, Json config, Json host_config);
    std::string network_named(const std::string& key) const;

    // The body of a start (ContainerStart.cpp). `announce` runs once the process runs,
    // before its watcher starts, so the start's event always comes before its "die".
    void launch_process(const std::function<void()>& announce);
    // The watcher thread "container <short id>" of one run (ContainerLifecycle.cpp).
    void watch(std::shared_ptr<AgentStream> stream, std::vector<AgentFrame> kept);
    void watch_run(const std::shared_ptr<AgentStream>& stream, const std::vector<AgentFrame>& kept);
    // The thread "container restart": waits `delay` microseconds, then starts again
    // unless the container was stopped, removed or started meanwhile.
    void restart_later(int64_t delay);

    ContainerRegistry& registry_;
    std::string id_;
    mutable std::mutex name_gate;
    std::string stored_name;
    int64_t created_;
    std::string image_;
    std::string image_id_;
    mutable std::mutex config_gate;
    Json stored_config;
    mutable std::mutex host_config_gate;
    Json stored_host_config;
    mutable std::mutex networks_gate;  // guards networks_ and endpoint_configs_
    std::map<std::string, std::vector<std::string>> networks_;
    std::map<std::string, Json> endpoint_configs_;

    // ---- Under `condition` ----
    std::optional<std::string> run_;
    int32_t run_boot_ = 0;
    std::vector<std::shared_ptr<const Endpoint>> endpoints;
    bool starting = false;
    bool cancel_start = false;
    bool has_before_start = false;
    DockerContainerState before_state = DockerContainerState::CREATED;
    int32_t before_exit_code = 0;
    std::optional<int64_t> before_finished_at;
    std::optional<std::string> before_error_message;
    DockerContainerState state = DockerContainerState::CREATED;
    int32_t exit_status = 0;
    int32_t run_pid = 0;
    std::optional<int64_t> started;
    std::optional<int64_t> finished;
    std::optional<std::string> failure;
    int32_t restarts = 0;
    int32_t exits = 0;
    // A run ended and its network names and published ports' redirections in the VM are
    // being taken away: stop and remove wait for that, as a user may reuse a port at once.
    bool run_ending = false;
    bool removed = false;
    bool stopped_by_client_ = false;
    int32_t backoff = 0;
    bool restarting_by_client = false;
    bool removal_claimed = false;
    DockerContainerState state_before_removal = DockerContainerState::CREATED;  // for a removal taken back
    bool stdin_ended = false;
    std::map<std::string, std::vector<HostPort>> assigned;
    std::vector<std::shared_ptr<PublishedPort>> listeners;  // open while a run lasts
    std::vector<std::string> exec_ids_;

    // The framed output of the running main process (under `condition`).
    std::shared_ptr<AgentStream> stream_;
    std::vector<std::shared_ptr<Attachment>> attachments;  // under `condition`
    // Serialises output (log append and fan-out) against an attach's catch-up and
    // registration, so an attaching client sees every record exactly once. Taken before
    // `condition`, never while holding it.
    std::mutex output_gate;
    std::unique_ptr<ContainerLog> log_;  // made with the container, never replaced

    bool tty_ = false;
    bool keeps_log_ = true;
    std::shared_ptr<ContainerHealth> health_;  // made with the container, never replaced; none without a maker
};

// Integers in records and requests: a JSON integer, or a floating number without a
// fractional part whose absolute value is below 9.2e18; anything else is missing.
std::optional<int64_t> integer_value(const Json& node);

}  // namespace Torka::Containers
