// ContainerVM: the start thread, from the checks to the agent's first answer.
#include "vm/ContainerVM.h"

#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/Paths.h"
#include "vm/ContainerAgent.h"
#include "vm/PendingRemovals.h"
#include "vm/VmCommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

constexpr int64_t DATA_DISK_SIZE = 137438953472;  // 128 GiB, sparse
constexpr int64_t TRASH_DELAY_US = 3000000;  // from the end of a boot to the trash's emptying

// Thrown when a start finds that it is no longer wanted (a stop or a newer start came):
// it ends quietly, leaving the state to whoever changed it.
struct StartAbandoned {};

// Only called when the disk file doesn't exist yet, so ftruncate grows an empty file to
// DATA_DISK_SIZE without writing data and never cuts an existing disk short; errno is read before
// close so the message names the failing open or ftruncate.
void make_data_disk(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, DATA_DISK_SIZE) != 0) {
        std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("The containers' data disk couldn't be made: " + reason);
    }
    ::close(fd);
}

// Accepts exactly six two-digit hex groups joined by colons, e.g. "52:54:00:0a:1b:2c": indexes 2,
// 5, 8, 11 and 14 (i % 3 == 2) must be ':' and the other twelve characters hex digits of either
// case.
bool is_mac_address(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Builds a 32-bit number from four random bytes, first byte highest, and maps it into 3 through
// 2147483646: the modulus is 2147483644, so value 0 gives 3 and value 2147483643 gives 2147483646.
// vsock reserves CIDs 0 to 2, so the range starts at 3.
uint32_t random_cid() {
    std::string bytes = random_bytes(4);
    uint32_t value = 0;
    for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return 3 + value % (2147483646u - 3 + 1);
}

}  // namespace

// True only while this start's generation is still the latest and nothing has moved the state off
// STARTING; both fields are read under gate so they agree.
bool ContainerVM::is_current(int which) const {
    std::lock_guard lock(gate);
    return which == generation && state == EngineVmState::STARTING;
}

// Hands a freshly spawned helper to the VM: with gate held, keep stores it in its field only if
// this start is still current, so a change of generation either happens after the field is set or
// makes this call kill the orphan with SIGKILL and unwind the rest of the start through
// StartAbandoned.
void ContainerVM::adopt(int which, const std::shared_ptr<Subprocess>& process, const std::function<void()>& keep) {
    {
        std::lock_guard lock(gate);
        if (which == generation && state == EngineVmState::STARTING) {
            keep();
            return;
        }
    }
    process->kill(SIGKILL);
    throw StartAbandoned{};
}

void ContainerVM::start_thread(int which) {
    // A start that outlived its generation could otherwise race the next one over the
    // runtime folder and the process fields.
    std::lock_guard start_lock(start_gate);
    // Failures take one path: StartAbandoned ends silently, a DockerError keeps its own code and
    // text, and any other std::exception becomes a 500 whose text starts with "The container VM
    // couldn't start: ".
    try {
        // A start that waited on start_gate may already be stale when it gets the lock, so it
        // checks before any step.
        if (!is_current(which)) return;
        start_steps(which);
    } catch (const StartAbandoned&) {
    } catch (const DockerError&) {
        finish_start(std::current_exception(), which);
    } catch (const std::exception& error) {
        finish_start(std::make_exception_ptr(
                         DockerError(500, std::string("The container VM couldn't start: ") + error.what())),
                     which);
    }
}

// Returns the saved address when the file holds a well-formed one, otherwise makes 52:54:00
// followed by three random bytes in lower-case hex, e.g. "52:54:00:3f:a0:07"; the first byte 0x52
// has the locally administered bit set and the multicast bit clear.
std::string ContainerVM::mac_address() {
    if (auto text = read_text_file(paths_.mac_address())) {
        std::string stored = strip(*text);
        // Only a well-formed address reaches QEMU's option text.
        if (is_mac_address(stored)) return stored;
    }
    std::string bytes = random_bytes(3);
    // 17 characters plus the terminating NUL.
    char address[18];
    std::snprintf(address, sizeof address, "52:54:00:%02x:%02x:%02x", static_cast<unsigned char>(bytes[0]),
                  static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]));
    // A failed save is only logged: the new address is still used, and the next call, finding no
    // valid file, makes a different one.
    try {
        JsonData::write_file_atomically(paths_.mac_address(), address, 0600);
    } catch (const std::exception& error) {
        if (log_) log_(std::string("The container VM's MAC address couldn't be saved: ") + error.what());
    }
    return address;
}

void ContainerVM::start_steps(int which) {
    // 1. The guest image.
    if (!path_exists(paths_.kernel()) || !path_exists(paths_.root_disk()))
        throw DockerError(500, "The Linux kernel containers run on isn't on this PC yet. Open Torka › Settings › "
                               "Containers, which downloads it.");

    // 2. The processor: KVM, or QEMU's software emulation where KVM can't run the guest.
    auto accel = host_accel();
    if (accel.unusable)
        throw DockerError(500, "Containers run in a VM, which needs KVM: this PC's /dev/kvm can't be opened. Turn "
                               "on virtualization in its firmware settings, or set it up in Torka › Settings › "
                               "Containers.");
    if (accel.accel == VmAccel::TCG)
        log_once("Torka's container engine: the container VM runs on QEMU's software emulation (TCG) because " +
                 accel.reason);

    // 3. vsock: the kernel's device, or the user-space one.
    auto vsock = host_vsock();
    if (vsock.unusable)
        throw DockerError(500, "Containers' VM needs vsock, which this PC hasn't set up for you yet: open Torka › "
                               "Settings › Containers.");
    if (vsock.kind == VsockKind::USER_SPACE)
        log_once("Torka's container engine: the container VM's vsock is torka-vsock (" + vsock.program +
                 "), a user-space device, because " + vsock.reason);

    // 4. The data disk.
    if (!path_exists(paths_.data_disk())) make_data_disk(paths_.data_disk());

    // 5. The size.
    auto size = clamped(settings_());
    {
        // start_qemu reads these fields back under gate instead of taking the size as an argument;
        // finish_start zeroes them when the start fails.
        std::lock_guard lock(gate);
        running_memory_mb = size.memory_mb;
        running_cpus = size.cpus;
    }

    // 6. The runtime folder, cleared of an earlier run's processes.
    std::string folder = runtime();
    if (int code = make_folder_with_parents(folder, 0700))
        throw std::runtime_error(folder + " couldn't be made: " + std::strerror(code));
    // A start replaced while the folder was being made stops here, before it clears leftovers or
    // spawns anything.
    if (!is_current(which)) throw StartAbandoned{};
    stop_leftovers();

    // 7. The home share.
    std::string home = Paths::home_folder();
    std::string virtiofsd_program = find_virtiofsd();
    auto dialect = virtiofsd_dialect(virtiofsd_program);
    if (dialect == VirtiofsdDialect::C)
        log_once("Torka's container engine: the home folder is shared by the C virtiofsd (" + virtiofsd_program +
                 "), which has no uid translation: the guest's files keep the ids it gives them");
    // The host's ids go to every virtiofsd, the home share and the extra shares alike.
    unsigned uid = ::getuid(), gid = ::getgid();
    // Removing the old socket first means wait_for_file only returns once the new virtiofsd has
    // made its own.
    std::string home_socket = join_path(folder, "home.sock");
    ::unlink(home_socket.c_str());
    // The lambda runs at once and builds the command: the program first, then its dialect's
    // arguments, with true marking the home share.
    auto home_share = spawn_process(
        [&] {
            std::vector<std::string> command{virtiofsd_program};
            auto args = virtiofsd_arguments(dialect, home_socket, home, true, uid, gid);
            command.insert(command.end(), args.begin(), args.end());
            return command;
        }(),
        Subprocess::Stream::DISCARD);
    // virtiofsd is set only through adopt; write_pid records the process in the runtime folder,
    // and wait_for_file blocks until the socket exists, before anything is started against it.
    adopt(which, home_share, [&] { virtiofsd = home_share; });
    write_pid("virtiofsd.pid", home_share);
    wait_for_file(home_socket, "virtiofsd");

    // 8. The extra shares (temporary folders the home share doesn't reach).
    {
        // Emptied before the loop so helpers from an earlier start aren't kept; each new helper is
        // appended as it is adopted.
        std::lock_guard lock(gate);
        share_helpers.clear();
    }
    auto shares = temporary_folders();
    std::vector<std::string> share_sockets;
    // Each folder gets tag share0, share1 and so on, socket shareN.sock and pid file
    // virtiofsd-shareN.pid; share_sockets keeps the same order and goes to start_qemu.
    for (size_t i = 0; i < shares.size(); i++) {
        std::string tag = "share" + std::to_string(i);
        std::string socket = join_path(folder, tag + ".sock");
        ::unlink(socket.c_str());
        std::vector<std::string> command{virtiofsd_program};
        auto args = virtiofsd_arguments(dialect, socket, shares[i], false, uid, gid);
        command.insert(command.end(), args.begin(), args.end());
        auto helper = spawn_process(command, Subprocess::Stream::DISCARD);
        adopt(which, helper, [&] { share_helpers.push_back(helper); });
        write_pid("virtiofsd-" + tag + ".pid", helper);
        wait_for_file(socket, "virtiofsd");
        share_sockets.push_back(socket);
    }

    // 9. The network.
    std::string passt_program = program("passt");
    auto network = passt_mode(passt_program);
    if (network == PasstMode::SOCKET)
        log_once("Torka's container engine: passt (" + passt_program +
                 ") has no vhost-user; the container VM's network uses its socket mode");
    std::string network_socket = join_path(folder, "net.sock");
    ::unlink(network_socket.c_str());
    std::vector<std::string> passt_command{passt_program};
    // The last argument tells passt_arguments whether the engine runs with effective uid 0.
    for (auto& arg : passt_arguments(network, network_socket, ::geteuid() == 0)) passt_command.push_back(arg);
    auto network_helper = spawn_process(passt_command, Subprocess::Stream::DISCARD);
    adopt(which, network_helper, [&] { passt = network_helper; });
    write_pid("passt.pid", network_helper);
    wait_for_file(network_socket, "passt");

    // 10. QEMU.
    start_qemu(which, accel, vsock, network, share_sockets);

    // 11. The VM's docker.sock.
    listen();

    // 12. The agent's first answer ends the start.
    wait_for_agent(which);
}

void ContainerVM::start_qemu(int which, const AccelChoice& accel, const VsockChoice& vsock, PasstMode network,
                             const std::vector<std::string>& share_sockets) {
    // The size comes from the fields start_steps stored; boot_bridges_func is copied under gate
    // and called only after the lock is released.
    std::string folder = runtime();
    auto size = RunningResources();
    BridgesFunc boot_bridges;
    {
        std::lock_guard lock(gate);
        size.memory_mb = running_memory_mb;
        size.cpus = running_cpus;
        boot_bridges = boot_bridges_func;
    }
    QemuPlan plan;
    plan.machine = machine();
    plan.accel = accel.accel;
    plan.cpus = size.cpus;
    plan.memory_mb = size.memory_mb;
    plan.kernel = paths_.kernel();
    plan.kernel_command_line = kernel_command_line(Paths::home_folder(), share_sockets.size(), boot_bridges());
    plan.root_disk = paths_.root_disk();
    plan.data_disk = paths_.data_disk();
    plan.vsock = vsock.kind;
    // home.sock and net.sock are the sockets start_steps made; vsock-device.sock belongs to the
    // user-space device, and vsock.sock is the host side given to that device and to hybrid_vsock.
    plan.vsock_socket = join_path(folder, "vsock-device.sock");
    plan.home_socket = join_path(folder, "home.sock");
    plan.network = network;
    plan.network_socket = join_path(folder, "net.sock");
    plan.console_log = paths_.console_log();
    plan.share_sockets = share_sockets;
    std::string host_socket = join_path(folder, "vsock.sock");

    std::string failure;
    // Up to six tries, each with a fresh random CID; only a failure whose text mentions "guest
    // cid" or "Address already in use" is retried, and on the sixth try even that one is thrown.
    for (int attempt = 1; attempt <= 6; attempt++) {
        plan.cid = random_cid();
        // Called on each try, but once the address is saved it returns the same one.
        plan.mac_address = mac_address();

        if (vsock.kind == VsockKind::USER_SPACE) {
            // One device per attempt: it knows the guest's CID from its start.
            std::shared_ptr<Subprocess> previous;
            {
                std::lock_guard lock(gate);
                previous = std::move(vsock_device);
            }
            // The device from a failed try is taken out of vsock_device, sent SIGTERM and given up
            // to 2,000,000 µs (2 s) to end before the new one starts on the same socket path.
            if (previous) {
                previous->kill(SIGTERM);
                previous->wait_for(2000000);
            }
            ::unlink(plan.vsock_socket.c_str());
            std::vector<std::string> command{vsock.program};
            for (auto& arg : vsock_device_arguments(plan.vsock_socket, plan.cid, host_socket))
                command.push_back(arg);
            auto device = spawn_process(command, Subprocess::Stream::DISCARD);
            adopt(which, device, [&] { vsock_device = device; });
            write_pid("torka-vsock.pid", device);
            wait_for_file(plan.vsock_socket, "torka-vsock");
        }

        std::vector<std::string> command{program("qemu-system-" + plan.machine)};
        auto args = qemu_arguments(plan);
        command.insert(command.end(), args.begin(), args.end());
        std::shared_ptr<Subprocess> process;
        try {
            // stderr is piped for the reader thread below; a spawn error that names a CID clash
            // moves on to the next try.
            process = spawn_process(command, Subprocess::Stream::PIPE);
        } catch (const std::exception& error) {
            failure = error.what();
            bool cid_taken = failure.find("guest cid") != std::string::npos ||
                             failure.find("Address already in use") != std::string::npos;
            if (cid_taken && attempt < 6) continue;
            throw;
        }

        {
            // Cleared before each try's reader starts, so an early exit reports only this QEMU's
            // lines.
            std::lock_guard lock(errors_gate);
            qemu_errors.clear();
        }
        auto self = shared_from_this();
        // Splits the stream into lines: each complete line is appended to qemu_errors and logged;
        // a read interrupted by a signal is retried, and at end of file or a read error a last
        // line without a newline is still kept.
        detached_thread("QEMU errors", [self, process] {
            // The thread holds the process, so its pipe stays open until QEMU's end.
            std::string pending;
            char chunk[4096];
            auto take_line = [&](const std::string& line) {
                {
                    std::lock_guard lock(self->errors_gate);
                    self->qemu_errors += line + "\n";
                }
                if (self->log_) self->log_("QEMU: " + line);
            };
            while (true) {
                ssize_t got = ::read(process->stderr_fd, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                pending.append(chunk, static_cast<size_t>(got));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    take_line(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            if (!pending.empty()) take_line(pending);
        });

        // QEMU counts as launched if it is still running after 20 checks 25,000 µs apart, about
        // half a second; an exit in that window is a failed try.
        std::optional<int> ended;
        for (int check = 0; check < 20 && !ended; check++) {
            sleep_us(25000);
            if (process->exited()) ended = process->wait();
        }
        if (ended) {
            // The extra 50 ms lets the reader thread append QEMU's last lines; with none, the exit
            // status is described instead.
            sleep_us(50000);
            std::string errors;
            {
                std::lock_guard lock(errors_gate);
                errors = strip(qemu_errors);
            }
            failure = "QEMU ended: " + (errors.empty() ? Subprocess::describe(*ended) : errors);
            bool cid_taken = failure.find("guest cid") != std::string::npos ||
                             failure.find("Address already in use") != std::string::npos;
            if (cid_taken && attempt < 6) continue;
            throw DockerError(500, failure);
        }

        // qemu and transport are set in one adopt, so both are set or the process is killed;
        // transport is the kernel's vsock at the CID, or the hybrid form through host_socket.
        adopt(which, process, [&] {
            qemu = process;
            transport = vsock.kind == VsockKind::KERNEL ? kernel_vsock(plan.cid) : hybrid_vsock(plan.cid, host_socket);
        });
        write_pid("qemu.pid", process);
        // The exit callback holds only a weak pointer, so it doesn't keep the VM object alive, and
        // it carries this start's generation for qemu_exited.
        std::weak_ptr<ContainerVM> weak = self;
        process->on_exit([weak, process, which](int status) {
            if (auto vm = weak.lock()) vm->qemu_exited(process, which, status);
        });
        return;
    }
    throw DockerError(500, failure);
}

void ContainerVM::qemu_exited(const std::shared_ptr<Subprocess>& process, int which, int status) {
    // The work runs on detached threads, so the exit callback returns without calling finish_start
    // or stopped itself; a running VM whose QEMU ends is marked stopped.
    bool starting;
    {
        std::lock_guard lock(gate);
        if (qemu != process) return;  // turned off on purpose
        starting = which == generation && state == EngineVmState::STARTING;
    }
    auto self = shared_from_this();
    if (starting) {
        // QEMU died while the start waits for the agent: that start fails with QEMU's words
        // instead of waiting out its time.
        detached_thread("Container VM stopped", [self, which, status] {
            sleep_us(50000);  // QEMU's last lines reach qemu_errors
            std::string errors;
            {
                std::lock_guard lock(self->errors_gate);
                errors = strip(self->qemu_errors);
            }
            self->finish_start(std::make_exception_ptr(DockerError(
                                   500, "QEMU ended: " + (errors.empty() ? Subprocess::describe(status) : errors))),
                               which);
        });
        return;
    }
    detached_thread("Container VM stopped", [self] { self->stopped(); });
}

// Polls for up to 30,000,000 µs (30 s): each round checks the start is still current, connects to
// AGENT_PORT with a limit of 250 and sends "PING\n"; a reply whose first four bytes are "PONG"
// ends the wait, and a failed connect or other reply waits 5,000 µs and tries again.
void ContainerVM::wait_for_agent(int which) {
    int64_t deadline = monotonic_us() + 30000000;
    while (monotonic_us() < deadline) {
        if (!is_current(which)) throw StartAbandoned{};
        std::shared_ptr<GuestSocket> socket;
        try {
            socket = connect_now(AGENT_PORT, 250, false);
        } catch (const DockerError&) {
            sleep_us(5000);
            continue;
        }
        std::optional<std::string> reply;
        if (socket->write("PING\n")) reply = socket->read(16);
        socket->close();
        if (reply && reply->size() >= 4 && reply->compare(0, 4, "PONG") == 0) {
            // Removals queued while the VM was off run before the start is marked done; a
            // DockerError from them reaches start_thread, which fails the start.
            remove_pending();
            finish_start(nullptr, which);
            return;
        }
        sleep_us(5000);
    }
    throw DockerError(500, "The container VM started, but its agent didn't answer. Its console log is " +
                               paths_.console_log() + ".");
}

// Runs under pending_gate. Each batch in the file goes to the agent as one shell line over its own
// connection and must return status 0; the first batch that fails or throws ends the loop with a
// DockerError and leaves the file for the next start, and the file is deleted only after every
// batch succeeded.
void ContainerVM::remove_pending() {
    std::lock_guard pending_lock(pending_gate);
    std::string file = read_text_file(paths_.pending_removals()).value_or("");
    for (auto& batch : pending_removal_batches(file)) {
        bool removed = false;
        try {
            auto socket = connect_now(AGENT_PORT, 5000, false);
            auto answer = ContainerAgent::converse(*socket, ContainerAgent::shell_line(pending_removal_command(batch)));
            socket->close();
            removed = answer.status == 0;
        } catch (const std::exception&) {
        }
        if (!removed)
            throw DockerError(500, "The container VM started, but the files removed while it was off couldn't be "
                                   "removed. Its console log is " + paths_.console_log() + ".");
    }
    ::unlink(paths_.pending_removals().c_str());
}

// A stale call, for a generation that was replaced or a state no longer STARTING, returns without
// effect on either path.
void ContainerVM::finish_start(const std::exception_ptr& error, int which) {
    if (error) {
        {
            std::lock_guard lock(gate);
            if (which != generation || state != EngineVmState::STARTING) return;
        }
        // Any other exception becomes a 500 with its text, so start_error always holds a
        // DockerError.
        DockerError failure(500, "");
        try {
            std::rethrow_exception(error);
        } catch (const DockerError& raised) {
            failure = raised;
        } catch (const std::exception& raised) {
            failure = DockerError(500, raised.what());
        }
        if (log_) log_(failure.what());
        // close_docker_listener and turn_off run before the state changes, outside gate; then the
        // state becomes STOPPED, the failure is kept and the running size is zeroed.
        close_docker_listener();
        turn_off();
        std::lock_guard lock(gate);
        state = EngineVmState::STOPPED;
        start_error = failure;
        last_use = monotonic_us();
        running_memory_mb = running_cpus = 0;
        changed.notify_all();
        return;
    }
    int completed;
    {
        std::lock_guard lock(gate);
        if (which != generation || state != EngineVmState::STARTING) return;
        // boot_ counts completed boots; completed keeps this one's number so the idle checker and
        // the trash thread can tell whether their boot is still the current one.
        boot_++;
        completed = boot_;
        state = EngineVmState::RUNNING;
        start_error.reset();
        last_use = monotonic_us();
        last_trim = 0;
        changed.notify_all();
    }
    auto self = shared_from_this();
    detached_thread("Container VM idle", [self, completed] { self->idle_checker(completed); });
    // The trash (of this start's removals, or of a boot that stopped before it was empty)
    // is emptied in the background of the VM, a few seconds after the boot: the start
    // doesn't wait for the request, and the container start that usually follows at
    // once doesn't share the VM's processors with its shell. A boot that ended meanwhile
    // leaves it to the next one.
    detached_thread("VM trash", [self, completed] {
        sleep_us(TRASH_DELAY_US);
        // After the 3 s delay, a different boot() means the VM stopped or booted again since, and
        // the trash is left; failures to connect or converse are ignored.
        if (self->boot() != completed) return;
        try {
            if (auto socket = self->connect_quietly(AGENT_PORT)) {
                ContainerAgent::converse(*socket, ContainerAgent::shell_line(EMPTY_TRASH_COMMAND));
                socket->close();
            }
        } catch (const std::exception&) {
        }
    });
}

}  // namespace Torka::Containers
