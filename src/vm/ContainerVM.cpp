// ContainerVM: construction, properties, waiting for a running VM, and the helpers shared
// with the sandbox VMs (program lookup, launching, pid files, shared folders).
#include "vm/ContainerVM.h"

#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/Paths.h"
#include "vm/VmCommandLine.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Resolves links and "." or ".." parts into an absolute path. When realpath fails, as for a
// missing path or a denied permission, the result is the empty string, which temporary_folders
// treats as no candidate.
std::string real_path_of(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return "";
    return resolved;
}

bool is_folder(const std::string& path) {
    struct stat info;
    // The empty check lets a failed real_path_of count as not a folder. stat follows links, so a
    // link to a folder counts as one.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool lies_in(const std::string& path, const std::string& folder) {
    // True only for a strict descendant, because the character after the prefix must be '/'. So
    // "/tmp/a" lies in "/tmp", while "/tmpx" and "/tmp" itself do not.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The idle time of TORKA_VM_IDLE_SECONDS, or none when unset; `invalid` when set but unusable.
std::optional<int64_t> idle_time_setting(bool& invalid) {
    invalid = false;
    const char* value = ::getenv("TORKA_VM_IDLE_SECONDS");
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    double seconds = std::strtod(value, &end);
    // Rejects text that doesn't parse, trailing text such as "10s", NaN, infinity, zero, negatives
    // and anything above 1e9 seconds. The cap keeps the microsecond product inside int64_t, and
    // "1.5" gives 1500000.
    if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
        invalid = true;
        return std::nullopt;
    }
    return static_cast<int64_t>(std::llround(seconds * 1e6));
}

}  // namespace

// last_use starts at construction, so is_idle subtracts a real monotonic time rather than zero.
ContainerVM::ContainerVM(ContainerPaths paths, SettingsFunc settings, LogFunc log)
    : paths_(std::move(paths)), settings_(std::move(settings)), log_(std::move(log)), last_use(monotonic_us()) {
    bool invalid = false;
    if (auto idle = idle_time_setting(invalid)) idle_time_ = *idle;
    // The default is reported in whole seconds: 120000000 / 1000000 gives 120.
    if (invalid && log_)
        log_("Torka's container engine: TORKA_VM_IDLE_SECONDS isn't a positive number of seconds; the container VM "
             "stops after " + std::to_string(DEFAULT_IDLE_TIME / 1000000) + " s without use");
}

ContainerVM::~ContainerVM() {
    // Only reached when no thread of the VM runs any more (they hold a reference), so
    // nothing but the processes and the listener can be left.
    if (docker_listener >= 0) close_docker_listener();
    // Any process or share helper still kept is ended, which also deletes the pid files in
    // runtime().
    if (qemu || virtiofsd || passt || vsock_device || !share_helpers.empty()) turn_off();
}

void ContainerVM::set_is_busy(BusyFunc func) {
    std::lock_guard lock(gate);
    // An empty function becomes a no-op that returns false, so is_busy_func can be called without
    // a check. set_on_stop and set_boot_bridges follow the same rule.
    is_busy_func = func ? std::move(func) : BusyFunc([] { return false; });
}

void ContainerVM::set_on_stop(Closed func) {
    std::lock_guard lock(gate);
    on_stop_func = func ? std::move(func) : Closed([] {});
}

void ContainerVM::set_boot_bridges(BridgesFunc func) {
    std::lock_guard lock(gate);
    boot_bridges_func = func ? std::move(func) : BridgesFunc([] { return std::string(); });
}

void ContainerVM::set_docker_socket_handler(SocketHandler func) {
    std::lock_guard lock(gate);
    // Unlike the other setters, this one keeps an empty handler. While it is empty,
    // docker_listener_loop closes each accepted connection.
    docker_socket_handler = std::move(func);
}

int64_t ContainerVM::idle_time() const {
    std::lock_guard lock(gate);
    return idle_time_;
}

void ContainerVM::set_idle_time(int64_t microseconds) {
    std::lock_guard lock(gate);
    idle_time_ = microseconds;
}

int64_t ContainerVM::trim_interval() const {
    std::lock_guard lock(gate);
    return trim_interval_;
}

void ContainerVM::set_trim_interval(int64_t microseconds) {
    std::lock_guard lock(gate);
    trim_interval_ = microseconds;
}

int ContainerVM::boot() const {
    std::lock_guard lock(gate);
    return boot_;
}

bool ContainerVM::is_running() const {
    std::lock_guard lock(gate);
    return state == EngineVmState::RUNNING;
}

EngineVmState ContainerVM::current_state() const {
    std::lock_guard lock(gate);
    return state;
}

int ContainerVM::memory_mb() const {
    {
        std::lock_guard lock(gate);
        // While running, the values the start recorded are returned. Otherwise the gate is
        // released before settings_() runs, so the settings delegate never runs under it.
        if (state == EngineVmState::RUNNING) return running_memory_mb;
    }
    return clamped(settings_()).memory_mb;
}

int ContainerVM::cpu_count() const {
    {
        std::lock_guard lock(gate);
        if (state == EngineVmState::RUNNING) return running_cpus;
    }
    return clamped(settings_()).cpus;
}

std::vector<std::string> ContainerVM::warnings() const { return host_warnings(); }

std::string ContainerVM::runtime() const {
    // The first 8 hex digits of the root's SHA-256 give engines with different roots separate
    // folders.
    return join_path(ContainerPaths::runtime_folder(), "containers-" + sha256_hex(paths_.root()).substr(0, 8));
}

void ContainerVM::ensure_running() {
    std::unique_lock lock(gate);
    // Every call counts as use, even when the VM already runs, and this postpones the idle stop.
    last_use = monotonic_us();
    if (state == EngineVmState::RUNNING) return;
    if (state == EngineVmState::STOPPING) {
        // A stop in progress is waited out. Afterwards the VM may be STOPPED, and is started
        // below, or another caller may already have made it STARTING.
        changed.wait(lock, [&] { return state != EngineVmState::STOPPING; });
        if (state == EngineVmState::RUNNING) return;
    }
    // Only STOPPED begins a start. When another caller already set STARTING, this call just waits
    // for that start.
    if (state == EngineVmState::STOPPED) begin_start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline is fixed once, so a wake by changed never extends the one-minute wait. The loop
    // ends on any state other than STARTING, or on timeout.
    while (state == EngineVmState::STARTING)
        if (changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    if (state == EngineVmState::RUNNING) return;
    // A start error that was recorded takes precedence over the generic timeout message.
    if (start_error) throw DockerError(*start_error);
    throw DockerError(500, "The container VM didn't start within a minute. Its console log is " +
                               paths_.console_log() + ".");
}

void ContainerVM::begin_start() {
    // Runs with gate held by ensure_running. Each start gets a new generation number, handed to
    // its thread, so its work can be told apart from that of an earlier start.
    state = EngineVmState::STARTING;
    start_error.reset();
    generation++;
    changed.notify_all();
    int which = generation;
    // The thread holds a shared_ptr, which keeps the VM alive while it starts. This needs the VM
    // to be owned by a std::shared_ptr.
    auto self = shared_from_this();
    detached_thread("Container VM start", [self, which] { self->start_thread(which); });
}

ContainerSettings ContainerVM::clamped(const ContainerSettings& settings) {
    return clamped(settings, ContainerSettings::host_processors());
}

ContainerSettings ContainerVM::clamped(const ContainerSettings& settings, int host_processors) {
    // cpus is capped at the host's processors first and then raised to 1, so 0 host processors
    // still gives 1 cpu. For memory, 1025 gives 1024, 300 gives 512 and 2000000 gives 1048576.
    int cpus = settings.cpus;
    if (cpus > host_processors) cpus = host_processors;
    if (cpus < 1) cpus = 1;
    int memory = settings.memory_mb - (settings.memory_mb & 1);  // down to even, also below 0
    if (memory < 512) memory = 512;
    if (memory > 1048576) memory = 1048576;
    return ContainerSettings(memory, cpus);
}

std::string ContainerVM::bin_folder() {
    const char* configured = ::getenv("TORKA_ENGINE_BIN");
    if (configured && *configured) return configured;
    char target[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length builds the string. On failure the
    // fixed folder is used.
    ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) return "/usr/lib/torka/engine/bin";
    return folder_of(std::string(target, static_cast<size_t>(length)));
}

std::string ContainerVM::program(const std::string& name) {
    std::string beside = join_path(bin_folder(), name);
    struct stat info;
    // stat follows links, and only a regular file that this process may execute counts.
    if (::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(beside.c_str(), X_OK) == 0)
        return beside;
    if (auto found = Subprocess::find_program(name)) return *found;
    // A name found nowhere still yields its full path under bin_folder().
    return beside;
}

std::string ContainerVM::machine() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "the container VM needs an x86-64 or arm64 host"
#endif
}

std::string ContainerVM::escaped(const std::string& path) { return qemu_escaped(path); }

std::shared_ptr<Subprocess> ContainerVM::spawn_process(const std::vector<std::string>& command,
                                                       Subprocess::Stream error_stream,
                                                       const std::optional<std::string>& temporary) {
    Subprocess::Options options;
    // Standard input and output are discarded, and only the error stream is the caller's choice.
    options.in = Subprocess::Stream::DISCARD;
    options.out = Subprocess::Stream::DISCARD;
    options.err = error_stream;
    // With its own session, the child is out of the engine's process group, so signals sent to
    // that group don't reach it.
    options.new_session = true;
    options.die_with_parent = true;
    if (temporary) options.extra_env = std::map<std::string, std::string>{{"TMPDIR", *temporary}};
    return Subprocess::spawn(command, options);
}

void ContainerVM::write_pid(const std::string& name, const std::shared_ptr<Subprocess>& process) const {
    if (!process) return;
    try {
        // Writes the decimal pid, mode 0600, through an atomic replace, which is the form
        // stop_leftovers reads back. A failed write only loses that later cleanup.
        JsonData::write_file_atomically(join_path(runtime(), name), std::to_string(process->pid()), 0600);
    } catch (const std::exception&) {
    }
}

void ContainerVM::wait_for_file(const std::string& path, const std::string& what) {
    // 15 seconds: on a busy host a helper takes several seconds to make its socket.
    for (int sleeps = 0; sleeps < 750; sleeps++) {
        if (path_exists(path)) return;
        sleep_us(20000);
    }
    // The 750 polls of 20 ms make up the 15 seconds. One more look after the last sleep lets a
    // file made during it still count.
    if (path_exists(path)) return;
    throw DockerError(500, "The container VM's " + what + " didn't start.");
}

std::vector<std::string> ContainerVM::temporary_folders(const std::vector<std::string>& candidates,
                                                        const std::string& home) {
    std::vector<std::string> kept;
    for (auto& candidate : candidates) {
        // Drops unresolved (empty) candidates, the root, the home folder itself, any candidate
        // inside home and any candidate that contains home. Repeats are dropped too, such as
        // TMPDIR resolving to /tmp.
        if (candidate.empty() || candidate == "/" || candidate == home) continue;
        if (lies_in(candidate, home) || lies_in(home, candidate)) continue;
        if (std::find(kept.begin(), kept.end(), candidate) != kept.end()) continue;
        kept.push_back(candidate);
    }
    std::vector<std::string> outermost;
    // Keeps only the outermost folders: with "/tmp" and "/tmp/user" kept, only "/tmp" remains.
    // lies_in is false for a folder and itself, so no folder excludes itself.
    for (auto& folder : kept) {
        bool inside = false;
        for (auto& other : kept)
            if (lies_in(folder, other)) inside = true;
        if (!inside) outermost.push_back(folder);
    }
    return outermost;
}

std::vector<std::string> ContainerVM::temporary_folders() {
    const char* tmpdir = ::getenv("TMPDIR");
    std::string system_temporary = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::vector<std::string> candidates;
    // A candidate that fails to resolve or isn't a folder enters as the empty string, which the
    // filter drops. When TMPDIR is unset, both candidates are /tmp.
    for (auto& path : {system_temporary, std::string("/tmp")}) {
        std::string real = real_path_of(path);
        candidates.push_back(is_folder(real) ? real : "");
    }
    std::string home = real_path_of(Paths::home_folder());
    // When home can't be resolved, its unresolved path still keeps candidates out of it.
    if (home.empty()) home = Paths::home_folder();
    return temporary_folders(candidates, home);
}

std::string ContainerVM::temporary_folder_in_vm(int index) { return Torka::Containers::temporary_folder_in_vm(index); }

void ContainerVM::stop_leftovers() {
    // Names are collected and the listing is closed before any unlink, so the folder isn't changed
    // while it is read.
    std::string folder = runtime();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    std::vector<std::string> names;
    while (auto entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pid") == 0) names.push_back(name);
    }
    ::closedir(listing);
    // Each listed file is unlinked after its check, whether or not a process was killed.
    for (auto& name : names) {
        std::string path = join_path(folder, name);
        if (auto text = read_text_file(path)) {
            std::string number = strip(*text);
            // Only 1 to 10 decimal digits are accepted, and the range check then requires a value
            // above 1 and at most INT_MAX. So "0" and "1" never reach kill.
            bool decimal = !number.empty() && number.size() <= 10 &&
                           number.find_first_not_of("0123456789") == std::string::npos;
            auto pid = decimal ? std::optional<long long>(std::strtoll(number.c_str(), nullptr, 10)) : std::nullopt;
            if (pid && *pid > 1 && *pid <= INT_MAX) {
                auto command = read_text_file("/proc/" + std::to_string(*pid) + "/cmdline");
                if (command) {
                    // cmdline holds NUL-separated arguments, and the first is the program path.
                    std::string program = command->substr(0, command->find('\0'));
                    // A process is killed only when its program path holds one of the helper
                    // names, so a reused pid of an unrelated process is spared.
                    for (const char* known : {"qemu-system", "virtiofsd", "passt", "torka-vsock"})
                        if (program.find(known) != std::string::npos) {
                            ::kill(static_cast<pid_t>(*pid), SIGKILL);
                            break;
                        }
                }
            }
        }
        ::unlink(path.c_str());
    }
}

void ContainerVM::log_once(const std::string& line) {
    {
        std::lock_guard lock(gate);
        // insert returns false for a line already in the set, so each distinct line is logged once
        // per VM object. log_ runs outside the gate.
        if (!logged.insert(line).second) return;
    }
    if (log_) log_(line);
}

}  // namespace Torka::Containers
