// ContainerVM: the running life: connections and their use, the idle checker, trimming,
// stopping, the queue of removals for the next start, and the VM's docker.sock listener.
#include "vm/ContainerVM.h"

#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/Paths.h"
#include "http/ConnectionLimit.h"
#include "http/HeadWaiter.h"
#include "http/HttpConnection.h"
#include "vm/ContainerAgent.h"
#include "vm/Deadline.h"
#include "vm/PendingRemovals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// The time between idle checker passes: 15000000 µs is 15 s.
constexpr int64_t CHECK_INTERVAL = 15000000;

}  // namespace

// Connections.

std::shared_ptr<GuestSocket> ContainerVM::connect(uint32_t port) {
    // ensure_running may throw the start error. touch then marks use before the 10-second connect.
    ensure_running();
    touch();
    return connect_now(port, 10000, true);
}

std::shared_ptr<GuestSocket> ContainerVM::connect_if_running(uint32_t port, int only_boot) {
    {
        std::lock_guard lock(gate);
        if (state != EngineVmState::RUNNING) return nullptr;
        if (only_boot >= 0 && only_boot != boot_) return nullptr;
        last_use = monotonic_us();
    }
    try {
        return connect_now(port, 10000, true);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<GuestSocket> ContainerVM::connect_quietly(uint32_t port) {
    {
        std::lock_guard lock(gate);
        if (state != EngineVmState::RUNNING) return nullptr;
    }
    // With is_use false, neither open_connections nor last_use changes, so these connections never
    // keep the VM awake.
    try {
        return connect_now(port, 10000, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<GuestSocket> ContainerVM::connect_now(uint32_t port, uint32_t timeout_ms, bool is_use) {
    std::shared_ptr<VsockTransport> through;
    {
        // The transport is copied under gate and used without it. A missing transport reads as
        // ECONNREFUSED.
        std::lock_guard lock(gate);
        through = transport;
    }
    int fd = through ? through->connect(port, timeout_ms) : -ECONNREFUSED;
    // connect returns a negative errno, which is turned into its message here.
    if (fd < 0) throw DockerError(500, std::string("The container VM didn't take a connection: ") + std::strerror(-fd));
    if (!is_use) return std::make_shared<GuestSocket>(fd);
    {
        std::lock_guard lock(gate);
        open_connections++;
    }
    // A weak pointer, so a socket that outlives the VM neither keeps it alive nor touches it.
    // Closing marks use, so the idle time counts from the last close.
    std::weak_ptr<ContainerVM> weak = weak_from_this();
    return std::make_shared<GuestSocket>(fd, [weak] {
        if (auto vm = weak.lock()) {
            std::lock_guard lock(vm->gate);
            vm->open_connections--;
            vm->last_use = monotonic_us();
        }
    });
}

// Use and idleness.

void ContainerVM::touch() {
    std::lock_guard lock(gate);
    last_use = monotonic_us();
}

bool ContainerVM::is_idle() const {
    std::lock_guard lock(gate);
    // With the 120 s default, for example, a running VM with no open connection becomes idle once
    // 120 s have passed since last_use.
    return state == EngineVmState::RUNNING && open_connections == 0 && monotonic_us() - last_use > idle_time_;
}

void ContainerVM::check_idle_soon() {
    std::lock_guard lock(gate);
    // The flag stays set until the checker reads it, so a request made while the checker isn't
    // waiting is not lost.
    check_soon = true;
    changed.notify_all();
}

void ContainerVM::data_freed() {
    std::lock_guard lock(gate);
    trim_wanted = true;
}

VmUsage ContainerVM::usage() const {
    std::lock_guard lock(gate);
    return {state == EngineVmState::RUNNING, boot_, last_use};
}

RunningResources ContainerVM::running_resources() const {
    std::lock_guard lock(gate);
    if (state != EngineVmState::RUNNING) return {};
    return {true, running_memory_mb, running_cpus};
}

// The idle checker of one boot.

void ContainerVM::trim_pass(int boot, int64_t timeout_ms) {
    {
        // trim_wanted is cleared before the trim, so a data_freed() during it asks for another.
        // The trimming flag makes idle_checker skip passes meanwhile.
        std::lock_guard lock(gate);
        trimming = true;
        trim_wanted = false;
    }
    trim_now(boot, timeout_ms);
    std::lock_guard lock(gate);
    trimming = false;
    // Set even after a failed trim. In that case trim_now has already set trim_wanted again when
    // the connect failed.
    last_trim = monotonic_us();
}

void ContainerVM::idle_checker(int boot) {
    // One checker runs per boot. It returns once the VM stops running or boot_ moves past `boot`.
    while (true) {
        // 1. Wait for the next pass: 15 seconds, or at once after check_idle_soon().
        {
            std::unique_lock lock(gate);
            // The wake time is fixed per pass, so notifications for other changes don't push it
            // back.
            auto wake_at = std::chrono::steady_clock::now() + std::chrono::microseconds(CHECK_INTERVAL);
            while (true) {
                if (state != EngineVmState::RUNNING) return;
                if (check_soon) {
                    check_soon = false;
                    break;
                }
                if (boot_ != boot) return;
                // A timeout also clears check_soon, because this pass serves that request too.
                if (changed.wait_until(lock, wake_at) == std::cv_status::timeout) {
                    check_soon = false;
                    if (state != EngineVmState::RUNNING) return;
                    break;
                }
            }
            // 2.
            if (boot_ != boot) return;
            // A trim still running skips the pass, and the wait starts again.
            if (trimming) continue;
        }
        BusyFunc busy;
        {
            std::lock_guard lock(gate);
            busy = is_busy_func;
        }
        // 3. Idle and not busy: trim, then stop unless something came meanwhile.
        if (is_idle() && !busy()) {
            // Trims with a 10-second limit before stopping, while the disk is still reachable.
            trim_pass(boot, 10000);
            bool stop_now = false;
            // Busy and idle are checked again, since the trim took time and use may have come.
            // STOPPING is set in the same lock, so connect_if_running and connect_quietly refuse
            // from then on.
            if (!busy()) {
                std::lock_guard lock(gate);
                if (state == EngineVmState::RUNNING && open_connections == 0 &&
                    monotonic_us() - last_use > idle_time_) {
                    state = EngineVmState::STOPPING;
                    changed.notify_all();
                    stop_now = true;
                }
            }
            if (stop_now) {
                if (log_) log_("Torka's container engine: the container VM stops after its idle time");
                // Same order as stop(): the processes end first, then the VM is marked stopped.
                turn_off();
                stopped();
            }
            // After a stop, the next loop sees the state is no longer RUNNING and returns.
            continue;
        }
        // 4. Trim when space was freed, or once per trim interval.
        bool trim;
        {
            std::lock_guard lock(gate);
            // Trims when data_freed() asked, or when trim_interval_ (one hour by default) has
            // passed since the last trim.
            trim = trim_wanted || monotonic_us() - last_trim >= trim_interval_;
        }
        if (trim) trim_pass(boot, 60000);
    }
}

void ContainerVM::trim_now(int only_boot, int64_t timeout_ms) {
    {
        std::lock_guard lock(gate);
        if (state != EngineVmState::RUNNING || (only_boot >= 0 && only_boot != boot_)) return;
    }
    const std::string prefix = "The data disk's free space didn't go back to this PC (fstrim): ";
    std::shared_ptr<GuestSocket> socket;
    try {
        // The connection doesn't count as use, so trimming never keeps the VM awake.
        socket = connect_now(AGENT_PORT, 5000, false);
    } catch (const std::exception& error) {
        bool running;
        {
            std::lock_guard lock(gate);
            running = state == EngineVmState::RUNNING;
            // A connect that fails while the VM still runs asks for a retry on the next pass and
            // is logged. During a stop the failure is expected and stays quiet.
            if (running) trim_wanted = true;
        }
        if (running && log_) log_(prefix + error.what());
        return;
    }
    {
        // After timeout_ms the deadline closes the socket, which makes converse fail and log. Its
        // scope ends before the final close.
        Deadline deadline(timeout_ms, [socket] { socket->close(); });
        try {
            auto answer = ContainerAgent::converse(*socket, ContainerAgent::shell_line("sync; fstrim /data"));
            // A non-zero status logs the command's output, or the bare status when there was no
            // output.
            if (answer.status != 0 && log_)
                log_(prefix + (answer.output.empty() ? "status " + std::to_string(answer.status) : answer.output));
        } catch (const std::exception& error) {
            if (log_) log_(prefix + error.what());
        }
    }
    socket->close();
}

// Stopping.

void ContainerVM::stop() {
    {
        std::lock_guard lock(gate);
        // STOPPING is set at once under gate, so callers see it before the stop thread runs. The
        // thread keeps the VM alive.
        if (state == EngineVmState::STOPPED) return;
        state = EngineVmState::STOPPING;
        changed.notify_all();
    }
    auto self = shared_from_this();
    detached_thread("Container VM stop", [self] {
        self->turn_off();
        self->stopped();
    });
}

void ContainerVM::stop_and_wait(int64_t timeout_us) {
    stop();
    std::unique_lock lock(gate);
    // Returns on STOPPED or when the time is up, with no error either way.
    changed.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return state == EngineVmState::STOPPED; });
}

void ContainerVM::turn_off() {
    std::shared_ptr<Subprocess> machine_process;
    std::vector<std::shared_ptr<Subprocess>> helpers;
    {
        std::lock_guard lock(gate);
        // Every process is moved out under gate and ended without it, so a concurrent turn_off
        // finds nothing left.
        machine_process = std::move(qemu);
        qemu = nullptr;
        for (auto* field : {&virtiofsd, &passt, &vsock_device})
            if (*field) helpers.push_back(std::move(*field));
        virtiofsd = passt = vsock_device = nullptr;
        for (auto& helper : share_helpers) helpers.push_back(helper);
        share_helpers.clear();
    }
    if (machine_process) {
        // QEMU gets SIGTERM and up to 5 s, polled every 20 ms, before SIGKILL. Helpers only get
        // SIGTERM and are not waited for.
        machine_process->kill(SIGTERM);
        int64_t give_up = monotonic_us() + 5000000;
        while (!machine_process->exited() && monotonic_us() < give_up) sleep_us(20000);
        if (!machine_process->exited()) machine_process->kill(SIGKILL);
    }
    for (auto& helper : helpers) helper->kill(SIGTERM);

    // The .pid files are then deleted, so stop_leftovers in a later run finds none for these
    // processes.
    std::string folder = runtime();
    if (DIR* listing = ::opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (auto entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pid") == 0) names.push_back(name);
        }
        ::closedir(listing);
        for (auto& name : names) ::unlink(join_path(folder, name).c_str());
    }
}

void ContainerVM::stopped() {
    // The listener closes first, so no docker.sock connection arrives during the stop.
    close_docker_listener();
    bool machine_left;
    {
        std::lock_guard lock(gate);
        machine_left = qemu != nullptr;
    }
    // Ends a QEMU process that is still kept, when the caller didn't call turn_off first.
    if (machine_left) turn_off();
    EngineVmState was;
    Closed on_stop;
    {
        std::lock_guard lock(gate);
        was = state;
        state = EngineVmState::STOPPED;
        running_memory_mb = running_cpus = 0;
        on_stop = on_stop_func;
        changed.notify_all();
    }
    // The log line and on_stop run only when the state wasn't already STOPPED, so repeated calls
    // notify once. on_stop runs outside the gate.
    if (was != EngineVmState::STOPPED) {
        if (log_) log_("Torka's container engine: the container VM stopped");
        if (on_stop) on_stop();
    }
}

// Removals while the VM is off.

bool ContainerVM::remove_at_next_start(const std::string& path) {
    // One path per line: a path holding a line break could queue another path.
    if (path.find('\n') != std::string::npos) return false;
    // pending_gate is taken before gate, which is the class's lock order.
    std::lock_guard pending_lock(pending_gate);
    {
        std::lock_guard lock(gate);
        // Refused while STARTING or RUNNING; note_removal queues whatever the state.
        if (state != EngineVmState::STOPPED && state != EngineVmState::STOPPING) return false;
    }
    return append_pending_removal(paths_.pending_removals(), path);
}

bool ContainerVM::note_removal(const std::string& path) {
    if (path.find('\n') != std::string::npos) return false;
    std::lock_guard pending_lock(pending_gate);
    return append_pending_removal(paths_.pending_removals(), path);
}

void ContainerVM::removal_done(const std::string& path) {
    std::lock_guard pending_lock(pending_gate);
    // Taken under pending_gate, like both appends, so changes to the file don't interleave.
    drop_pending_removal(paths_.pending_removals(), path);
}

// The VM's docker.sock: the guest's /run/docker.sock reaches host vsock port 2376.

void ContainerVM::listen() {
    close_docker_listener();  // one left by a start that failed halfway
    std::shared_ptr<VsockTransport> through;
    {
        std::lock_guard lock(gate);
        through = transport;
    }
    // A missing transport reads as ENOTCONN. A failed listen only logs, and the VM runs without
    // docker.sock.
    int fd = through ? through->listen(DOCKER_PORT) : -ENOTCONN;
    if (fd < 0) {
        if (log_)
            log_("The VM's docker.sock won't reach this engine (vsock port " + std::to_string(DOCKER_PORT) + ": " +
                 std::strerror(-fd) + ")");
        return;
    }
    // close_docker_listener writes to this eventfd to end the loop's poll.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (log_)
            log_("The VM's docker.sock won't reach this engine (vsock port " + std::to_string(DOCKER_PORT) + ": " +
                 std::strerror(errno) + ")");
        ::close(fd);
        // Without a wake fd the listener thread couldn't be stopped, so the listener is closed and
        // its port forgotten.
        through->forget_listener(DOCKER_PORT);
        return;
    }
    auto self = shared_from_this();
    uint32_t cid = through->cid();
    // The fields are set and the thread started under gate. The loop's first use of the gate waits
    // until then, so its docker_listener check sees this listener.
    std::lock_guard lock(gate);
    docker_listener = fd;
    docker_wake = wake;
    docker_thread = named_thread("VM docker.sock", [self, fd, wake, cid] { self->docker_listener_loop(fd, wake, cid); });
}

namespace {

// Containers are clients too: their requests have a bounded pool of their own, and so do
// their connections that wait on a thread for a next request. Both are shared by every
// start of the VM in this process.
ConnectionLimit& guest_requests() {
    // A function-local static, so one pool serves the whole process.
    static ConnectionLimit limit(ConnectionLimit::GUEST_CONNECTIONS);
    return limit;
}

ConnectionLimit& guest_idle_connections() {
    static ConnectionLimit limit(ConnectionLimit::GUEST_IDLE_CONNECTIONS);
    return limit;
}

// A connection whose whole head came: a request slot and a thread for the handler, which
// makes its HTTP connection on that thread and so takes the rules below; or the refusal.
void serve_guest_connection(int fd, const SocketHandler& handler) {
    // With no free request slot, the connection gets the pool's refusal instead of a thread.
    auto slot = guest_requests().try_take();
    if (!slot) {
        guest_requests().refuse(fd);
        return;
    }
    auto socket = std::make_shared<GuestSocket>(fd);
    try {
        // The slot moves into the thread and stays with its rules while the handler runs. If the
        // thread can't start, the socket is closed.
        detached_thread("VM docker.sock connection", [handler, socket, slot]() mutable {
            HttpConnection::Rules rules;
            rules.requests = guest_requests();
            rules.idle = guest_idle_connections();
            HttpConnection::ThreadRules scope(std::move(rules), std::move(slot));
            handler(socket);
        });
    } catch (const std::system_error&) {
        socket->close();
    }
}

}  // namespace

void ContainerVM::docker_listener_loop(int listener, int wake, uint32_t cid) {
    std::shared_ptr<VsockTransport> through;
    {
        std::lock_guard lock(gate);
        through = transport;
    }
    // A connection gets its thread only once it sent a whole request head; until then (at
    // most the head time) it costs only its descriptor. The waiter ends with this loop.
    HeadWaiter heads("VM docker head");
    while (true) {
        // The 1-second limit notices a replaced listener even without a wake.
        pollfd watched[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(watched, 2, 1000);
        // A poll error other than EINTR ends the loop, and so does any event on the wake fd.
        if (ready < 0 && errno != EINTR) return;
        if (watched[1].revents) return;
        {
            std::lock_guard lock(gate);
            // A listener that was closed or replaced ends this loop.
            if (docker_listener != listener) return;
        }
        if (ready <= 0 || !(watched[0].revents & POLLIN)) continue;
        uint32_t peer = 0;
        int fd = through->accept(listener, &peer);
        if (fd < 0) continue;
        SocketHandler handler;
        {
            std::lock_guard lock(gate);
            handler = docker_socket_handler;
        }
        // Only the guest's own CID is served, and only while a handler is set. Any other
        // connection is closed at once.
        if (peer != cid || !handler) {
            ::close(fd);
            continue;
        }
        // Serves the connection once its whole head arrives within HEAD_TIMEOUT_US, and closes it
        // otherwise.
        heads.watch(
            fd, {monotonic_us() + HttpConnection::HEAD_TIMEOUT_US, HttpConnection::HEAD_TIMEOUT_US},
            [fd, handler] { serve_guest_connection(fd, handler); }, [fd] { ::close(fd); });
    }
}

void ContainerVM::close_docker_listener() {
    int listener, wake;
    std::thread thread;
    std::shared_ptr<VsockTransport> through;
    {
        std::lock_guard lock(gate);
        // Taking and resetting the fields under gate lets only one caller do the closing. Any
        // other caller finds -1 and returns.
        listener = docker_listener;
        wake = docker_wake;
        docker_listener = docker_wake = -1;
        thread = std::move(docker_thread);
        through = transport;
    }
    if (listener < 0) return;
    uint64_t one = 1;
    // Writing 1 to the eventfd wakes the loop's poll.
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    if (thread.joinable()) {
        // On the listener thread itself, a join would wait forever, so the thread detaches
        // instead.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    ::close(wake);
    // The descriptors close only after the thread has ended or been detached, and the port is
    // forgotten last.
    if (through) through->forget_listener(DOCKER_PORT);
}

}  // namespace Torka::Containers
