#pragma once
#include "base/DockerError.h"
#include "base/Subprocess.h"
#include "engine/ContainerEngineStatus.h"
#include "engine/ContainerPaths.h"
#include "engine/ContainerSettings.h"
#include "vm/GuestSocket.h"
#include "vm/VmHost.h"
#include "vm/Vsock.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Torka::Containers {

using BusyFunc = std::function<bool()>;
using SocketHandler = std::function<void(std::shared_ptr<GuestSocket>)>;
using SettingsFunc = std::function<ContainerSettings()>;
using LogFunc = std::function<void(const std::string&)>;
using BridgesFunc = std::function<std::string()>;

// Whether the VM runs, which boot it is in and when it was last used (monotonic µs).
struct VmUsage {
    bool running = false;
    int boot = 0;
    int64_t last_used = 0;
};

// What the running VM was started with; all zero when it does not run.
struct RunningResources {
    bool running = false;
    int memory_mb = 0;
    int cpus = 0;
};

// The container VM: one QEMU VM per engine that runs every container, with its helper
// processes (virtiofsd for the home folder and each extra shared folder, passt for the
// network, and torka-vsock where the kernel's vsock is missing). It starts on the first use,
// stops by itself when idle, and serves the VM's docker.sock through a vsock listener.
//
// Always owned by a std::shared_ptr: its threads keep it alive while they run.
//
// Locks: `pending_gate` before `gate`, never the other way; `errors_gate` alone. `gate` is
// never held while talking to the agent or waiting for a process.
class ContainerVM : public std::enable_shared_from_this<ContainerVM> {
public:
    static constexpr uint32_t AGENT_PORT = 1024;
    static constexpr uint32_t DOCKER_PORT = 2376;
    static constexpr int64_t DEFAULT_IDLE_TIME = 120000000;
    static constexpr int64_t DEFAULT_TRIM_INTERVAL = 3600000000;

    // The idle time comes from TORKA_VM_IDLE_SECONDS (a positive number of seconds) when set,
    // else DEFAULT_IDLE_TIME.
    ContainerVM(ContainerPaths paths, SettingsFunc settings, LogFunc log);
    ~ContainerVM();
    ContainerVM(const ContainerVM&) = delete;
    ContainerVM& operator=(const ContainerVM&) = delete;

    // Delegates; the engine core sets them right after construction.
    void set_is_busy(BusyFunc func);
    void set_on_stop(Closed func);
    // The bridges the agent makes while the VM boots (see kernel_command_line); asked at
    // each boot, without the VM's gate.
    void set_boot_bridges(BridgesFunc func);
    void set_docker_socket_handler(SocketHandler func);
    void set_socket_handler(SocketHandler func) { set_docker_socket_handler(std::move(func)); }

    const ContainerPaths& paths() const { return paths_; }
    int64_t idle_time() const;
    void set_idle_time(int64_t microseconds);
    int64_t trim_interval() const;
    void set_trim_interval(int64_t microseconds);
    // Completed starts; raised by one each time a start completes.
    int boot() const;
    bool is_running() const;
    EngineVmState current_state() const;
    // While running what the VM was started with, else the clamped current settings.
    int memory_mb() const;
    int cpu_count() const;
    // The costs of the stand-ins this host needs (software emulation, user-space vsock, ...),
    // as `docker info` warnings.
    std::vector<std::string> warnings() const;
    // The folder of the VM's sockets and pid files:
    // `<ContainerPaths::runtime_folder()>/containers-<8 hex digits of SHA-256(root)>`.
    std::string runtime() const;

    // Returns once the VM runs, starting it when stopped and waiting up to a minute.
    // Raises the start error (DockerError 500).
    void ensure_running();

    // Connections to a vsock port of the guest (the agent's is 1024).
    // Starts the VM when needed; the connection counts as use until it is closed.
    std::shared_ptr<GuestSocket> connect(uint32_t port);
    // Only when running (and in boot `only_boot` when that is 0 or more); else or on a
    // connection error, nullptr. Counts as use.
    std::shared_ptr<GuestSocket> connect_if_running(uint32_t port, int only_boot);
    // Only when running; never starts the VM, never counts as use; errors give nullptr.
    std::shared_ptr<GuestSocket> connect_quietly(uint32_t port);
    // Connects now; DockerError 500 "The container VM didn't take a connection: %s".
    std::shared_ptr<GuestSocket> connect_now(uint32_t port, uint32_t timeout_ms, bool is_use);

    // Use and idleness.
    void touch();
    // Running, no connection counts as use, and unused for longer than the idle time.
    bool is_idle() const;
    // Makes the idle checker look at once instead of at its next 15-second pass.
    void check_idle_soon();
    // Space was freed on the data disk: the idle checker's next pass trims.
    void data_freed();
    VmUsage usage() const;
    RunningResources running_resources() const;

    // Stops the VM on the thread "Container VM stop"; does nothing when stopped.
    void stop();
    // stop(), then waits until STOPPED or `timeout_us` passed.
    void stop_and_wait(int64_t timeout_us);
    // Ends QEMU (SIGTERM, SIGKILL after 5 s) and the helper processes; deletes the pid files.
    void turn_off();
    // Marks the VM stopped: closes the docker.sock listener, turns off what still runs, and
    // calls the on-stop delegate when the VM was not stopped already.
    void stopped();

    // Gives the data disk's free space back to the host ("sync; fstrim /data"), only while
    // running (in boot `only_boot` when that is 0 or more), within `timeout_ms`. Never raises.
    void trim_now(int only_boot, int64_t timeout_ms);
    // Queues a path for removal at the next start when the VM is stopped or stopping.
    bool remove_at_next_start(const std::string& path);
    // Notes a path for removal at the next start whatever the state: a removal queued while
    // the VM runs survives an engine that ends before doing it. False when it couldn't be noted.
    bool note_removal(const std::string& path);
    // A noted path was removed: it leaves the pending removals file.
    void removal_done(const std::string& path);
    // Opens the listener of the VM's docker.sock (vsock port 2376).
    void listen();

    // Helpers shared with the sandbox VMs.

    // memory_mb rounded down to even, within 512 .. 1048576; cpus within 1 .. host processors.
    static ContainerSettings clamped(const ContainerSettings& settings);
    static ContainerSettings clamped(const ContainerSettings& settings, int host_processors);
    // TORKA_ENGINE_BIN when set and not empty, else the engine executable's folder, else
    // "/usr/lib/torka/engine/bin".
    static std::string bin_folder();
    // bin_folder()/name when executable, else the first on PATH, else bin_folder()/name.
    static std::string program(const std::string& name);
    // "x86_64" on x86-64 builds (the name in qemu-system-<machine>).
    static std::string machine();
    static std::string escaped(const std::string& path);
    // Starts a process on the engine's launcher thread, so that the parent-death signal
    // (SIGTERM) is tied to a thread that lives as long as the engine. The child runs in its own
    // session; `temporary` becomes its TMPDIR. Throws std::system_error when it can't start.
    static std::shared_ptr<Subprocess> spawn_process(const std::vector<std::string>& command,
                                                     Subprocess::Stream error_stream,
                                                     const std::optional<std::string>& temporary = std::nullopt);
    // Writes the process id to runtime()/name; errors are ignored.
    void write_pid(const std::string& name, const std::shared_ptr<Subprocess>& process) const;
    // Waits up to 5 s for `path` to exist; else "The container VM's <what> didn't start."
    static void wait_for_file(const std::string& path, const std::string& what);
    // The system's temporary folder and /tmp, by real path, when they are folders outside the
    // home folder (and not "/"), without repeats or folders inside another kept one.
    static std::vector<std::string> temporary_folders();
    static std::vector<std::string> temporary_folders(const std::vector<std::string>& candidates,
                                                      const std::string& home);
    static std::string temporary_folder_in_vm(int index);
    static bool emulates_amd64() { return false; }
    static std::optional<std::string> emulator_folder() { return std::nullopt; }
    // Kills processes of an earlier engine run named by the pid files in runtime().
    void stop_leftovers();

private:
    void begin_start();
    void start_thread(int generation);
    void start_steps(int generation);
    void start_qemu(int generation, const AccelChoice& accel, const VsockChoice& vsock, PasstMode network,
                    const std::vector<std::string>& shares);
    // Keeps a process the start made in `field`, when the start is still current; else kills
    // it and gives the start up.
    // `keep` runs under gate.
    void adopt(int generation, const std::shared_ptr<Subprocess>& process, const std::function<void()>& keep);
    bool is_current(int generation) const;
    void close_docker_listener();
    void wait_for_agent(int generation);
    void remove_pending();
    void finish_start(const std::exception_ptr& error, int which);
    void idle_checker(int boot);
    void trim_pass(int boot, int64_t timeout_ms);
    void docker_listener_loop(int listener, int wake, uint32_t cid);
    void log_once(const std::string& line);
    std::string mac_address();
    void qemu_exited(const std::shared_ptr<Subprocess>& process, int generation, int status);

    const ContainerPaths paths_;
    const SettingsFunc settings_;
    const LogFunc log_;

    mutable std::mutex gate;  // guards every field below up to errors_gate
    std::condition_variable changed;  // every state change, check_idle_soon and the ends of waits
    std::mutex pending_gate;  // serialises the pending removals file; taken before gate
    std::mutex start_gate;    // one start thread at a time; taken before pending_gate and gate

    BusyFunc is_busy_func = [] { return false; };
    Closed on_stop_func = [] {};
    BridgesFunc boot_bridges_func = [] { return std::string(); };
    SocketHandler docker_socket_handler;
    int64_t idle_time_ = DEFAULT_IDLE_TIME;
    int64_t trim_interval_ = DEFAULT_TRIM_INTERVAL;
    int boot_ = 0;
    EngineVmState state = EngineVmState::STOPPED;
    std::optional<DockerError> start_error;
    int64_t last_use;
    bool trim_wanted = false;
    bool trimming = false;
    int64_t last_trim = 0;
    int running_memory_mb = 0;
    int running_cpus = 0;
    int open_connections = 0;
    int generation = 0;
    std::shared_ptr<VsockTransport> transport;  // the current start's; its CID is the guest's
    std::shared_ptr<Subprocess> qemu, virtiofsd, passt, vsock_device;
    std::vector<std::shared_ptr<Subprocess>> share_helpers;
    int docker_listener = -1;
    int docker_wake = -1;          // eventfd that ends the listener thread
    std::thread docker_thread;     // "VM docker.sock"
    bool check_soon = false;
    std::set<std::string> logged;  // choices logged already

    std::mutex errors_gate;  // guards qemu_errors
    std::string qemu_errors;
};

}  // namespace Torka::Containers
