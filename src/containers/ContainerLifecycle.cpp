// A container's life around its process: start, the watcher of each run with the
// restart policy, stop, kill, pause, resume, restart, wait, standard input and the
// limits of a running container. Every state change happens under the container's
// Monitor and is followed by a broadcast; agent calls and waits run outside it.
#include "containers/ContainerLifecycle.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "containers/Attachment.h"
#include "containers/ContainerHealth.h"
#include "containers/ContainerRegistry.h"
#include "containers/PublishedPort.h"
#include "engine/EngineLog.h"
#include "http/DockerHttp.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace Torka::Containers {

namespace ContainerLifecycle {

namespace {

// Uppercases only the ASCII letters a to z and leaves every other byte as it is, so "sigterm"
// becomes "SIGTERM".
std::string upper(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

// Gives nullopt when `object` is not an object or lacks `name`; otherwise it gives whatever
// integer_value makes of the member.
std::optional<int64_t> member_integer(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(name);
    return found == object.end() ? std::nullopt : integer_value(*found);
}

}  // namespace

// Uppercases the name, then removes every "SIG" in it: "sigint" gives "INT", and "TERM" stays
// "TERM".
std::string stop_signal(std::string_view name) { return replace_all(upper(name), "SIG", ""); }

// Unlike stop_signal, this removes only a leading "SIG" in any case, then uppercases the rest:
// "sigusr1" gives "USR1" and "9" stays "9". A bare "SIG" leaves nothing, so it becomes "KILL", as
// an empty name does.
std::string kill_signal(std::string_view name) {
    std::string signal(name);
    if (signal.size() > 2 && upper(signal.substr(0, 3)) == "SIG") signal = signal.substr(3);
    if (signal.empty()) return "KILL";
    return upper(signal);
}

// Picks the state a run's exit leads to under the RestartPolicy. "always" and "unless-stopped"
// restart unless the client stopped the container. "on-failure" restarts only on a non-zero status
// while retries are left. A missing policy, "no" or any other name ends in EXITED.
DockerContainerState state_after_exit(const Json& host_config, int32_t status, bool stopped_by_client,
                                      int32_t restarts) {
    auto* policy = JsonData::object_of(host_config, "RestartPolicy");
    std::string name = policy ? JsonData::string_of(*policy, "Name") : "";
    if (name == "always" || name == "unless-stopped")
        return stopped_by_client ? DockerContainerState::EXITED : DockerContainerState::RESTARTING;
    if (name == "on-failure") {
        auto most = member_integer(*policy, "MaximumRetryCount");
        // A missing or zero MaximumRetryCount means no limit. With 3 and `restarts` 2, 3 > 2
        // leaves a retry; with `restarts` 3 none is left and the container stays EXITED.
        bool retries_left = !most || *most == 0 || *most > restarts;
        if (status != 0 && !stopped_by_client && retries_left) return DockerContainerState::RESTARTING;
    }
    return DockerContainerState::EXITED;
}

// Back-off in microseconds before a policy restart, doubling from 0.1 s. Backoff 0 or 1 gives
// 100000, 2 gives 200000, 5 gives 100000 << 4 = 1.6 s, and 10 gives 51.2 s. Anything above 10
// gives the 60 s cap, which also keeps the shift small.
int64_t restart_delay(int32_t backoff) {
    constexpr int64_t BASE = 100000, MOST = 60000000;
    if (backoff < 2) return BASE;
    if (backoff > 10) return MOST;
    return std::min(MOST, BASE << (backoff - 1));
}

// Turns the HostConfig limits into `crun update` options, with values in the form the HostConfig
// holds them. A limit that is missing, zero or negative adds no option.
std::vector<std::string> update_options(const Json& host_config) {
    std::vector<std::string> options;
    auto positive = [&](const char* name) -> std::optional<int64_t> {
        auto value = member_integer(host_config, name);
        return value && *value > 0 ? value : std::nullopt;
    };
    if (auto memory = positive("Memory")) options.push_back("--memory=" + std::to_string(*memory));
    if (auto swap = positive("MemorySwap")) options.push_back("--memory-swap=" + std::to_string(*swap));
    if (auto shares = positive("CpuShares")) options.push_back("--cpu-share=" + std::to_string(*shares));
    // NanoCpus wins over CpuQuota. 1.5e9 nano-CPUs gives a quota of 150000 over a 100000 µs
    // period, that is 1.5 CPUs.
    if (auto nano = positive("NanoCpus")) {
        options.push_back("--cpu-quota=" + std::to_string(*nano / 10000));
        options.push_back("--cpu-period=100000");
    } else if (auto quota = positive("CpuQuota")) {
        // Without a CpuPeriod, the quota is taken over the same 100000 µs period.
        auto period = positive("CpuPeriod");
        options.push_back("--cpu-quota=" + std::to_string(*quota));
        options.push_back("--cpu-period=" + std::to_string(period ? *period : 100000));
    }
    std::string cpus = JsonData::string_of(host_config, "CpusetCpus");
    if (!cpus.empty()) options.push_back("--cpuset-cpus=" + cpus);
    if (auto pids = positive("PidsLimit")) options.push_back("--pids-limit=" + std::to_string(*pids));
    return options;
}

}  // namespace ContainerLifecycle

using namespace ContainerLifecycle;

namespace {

// A live container has a process in the VM, paused or not. Stop, kill, wait and stdin all turn on
// this test.
bool is_live(DockerContainerState state) {
    return state == DockerContainerState::RUNNING || state == DockerContainerState::PAUSED;
}

// Callers take the attachments under the Monitor and end them here, outside it.
void end_all(const std::vector<std::shared_ptr<Attachment>>& attachments) {
    for (auto& attachment : attachments) attachment->end();
}

// The attributes of a network connect or disconnect event. When the endpoint's network is gone the
// type falls back to "bridge".
Labels network_event(const DockerContainer& container, NetworkRegistry& networks, const Endpoint& endpoint) {
    auto network = networks.network_by_id(endpoint.network_id);
    return {{"container", container.id()},
            {"name", endpoint.network_name},
            {"type", network ? network->driver() : "bridge"}};
}

}  // namespace

// ---- start ----

void DockerContainer::start() {
    {
        // Every check and flag below happens in one hold of the Monitor, so two concurrent starts
        // can't both pass.
        std::lock_guard held(condition);
        // Status 304 is what the start route turns into its "already started" answer, rather than
        // an error.
        if (is_live(state)) throw DockerError(304, "container already started");
        if (removed) throw DockerError(404, "No such container: " + id_);
        if (removal_claimed) throw DockerError(409, "container is marked for removal and cannot be started");
        if (starting || state == DockerContainerState::RESTARTING)
            throw DockerError(409, "cannot start container " + short_id() + ": it is already starting");
        // Saves the state as it was before this start, so that a start cancelled by end_start can
        // put it back rather than record a failed run.
        before_state = state;
        before_exit_code = exit_status;
        before_finished_at = finished;
        before_error_message = failure;
        has_before_start = true;
        // A start by the client begins the restart count, the client-stop flag and the back-off
        // anew.
        restarts = 0;
        stopped_by_client_ = false;
        backoff = 0;
        // From here the engine counts the container as busy, so the VM's idle stop can't
        // come between the start's ensure_running and the process's own connection.
        starting = true;
        cancel_start = false;
    }
    condition.broadcast();

    try {
        // The start event is emitted through the callback that launch_process is given.
        launch_process([this] { engine().emit("container", "start", id_, event_attributes()); });
    } catch (const std::exception& error) {
        std::vector<std::shared_ptr<Attachment>> taken;
        bool auto_remove;
        {
            std::lock_guard held(condition);
            // Only a cancelled start with a saved earlier state is rolled back; any other failure
            // becomes an EXITED run with status 128 and the error text.
            if (cancel_start && has_before_start) {
                state = before_state;
                exit_status = before_exit_code;
                finished = before_finished_at;
                failure = before_error_message;
            } else {
                state = DockerContainerState::EXITED;
                exit_status = 128;
                failure = error.what();
                finished = real_time_us();
            }
            // Counting the failed start as an exit wakes "next-exit" waiters and makes stdin
            // writers that were attached to this start give up.
            exits += 1;
            stdin_ended = false;
            taken = take_attachments();
            // A restart by the client (restart sets restarting_by_client) must not auto-remove the
            // container between its stop and its start.
            auto_remove = JsonData::bool_of(host_config(), "AutoRemove", false) && !restarting_by_client;
        }
        condition.broadcast();
        end_all(taken);
        // The state is saved before `starting` is cleared, so whoever was waiting on `starting`
        // sees the failure already on disk.
        engine().save_state_logged();
        {
            std::lock_guard held(condition);
            starting = false;
        }
        condition.broadcast();
        if (auto_remove) {
            try {
                // Errors of the auto-removal are dropped, so the start's own error is the one
                // rethrown below.
                remove(true, true);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    {
        std::lock_guard held(condition);
        starting = false;
    }
    condition.broadcast();
    engine().save_state_logged();
}

// Called with the Monitor held, as stop does. It asks a start in progress to cancel and waits
// until that start clears `starting`; when no start is under way it returns at once.
void DockerContainer::end_start() {
    if (!starting) return;
    cancel_start = true;
    while (starting) condition.wait();
}

// ---- the watcher ----

void DockerContainer::watch(std::shared_ptr<AgentStream> stream, std::vector<AgentFrame> kept) {
    // The thread holds its own reference, so the container outlives every outside reference for as
    // long as its run is watched.
    auto self = shared_from_this();
    detached_thread("container " + short_id(), [self, stream, kept = std::move(kept)] { self->watch_run(stream, kept); });
}

// Runs on its own thread for each run: it reads agent frames until the exit status, then tears
// down the run's ports, health check, network and attachments, and decides on a restart or
// auto-removal.
void DockerContainer::watch_run(const std::shared_ptr<AgentStream>& stream, const std::vector<AgentFrame>& kept) {
    int32_t status = 255;
    bool has_status = false;
    // Frames that arrived before the watcher started are handled first, so an early exit status is
    // not lost.
    for (auto& frame : kept) handle_frame(frame, status, has_status);
    while (!has_status) {
        auto frame = stream->next();
        // A stream that ends with no frame leaves `has_status` false, and the exit status becomes
        // 255.
        if (!frame) break;
        handle_frame(*frame, status, has_status);
    }
    if (!has_status) status = 255;
    stream->close();

    std::vector<std::shared_ptr<PublishedPort>> closing;
    {
        std::lock_guard held(condition);
        // The listeners are swapped out under the Monitor but closed outside it, since closing may
        // block.
        closing.swap(listeners);
    }
    PublishedPort::close_all(closing);
    if (health_) health_->stop();

    auto& networks = registry_.networks();
    networks.fabric().release(id_);
    auto& vm = engine().vm();
    bool vm_running = vm && vm->is_running();
    bool shutting_down = engine().is_shutting_down();
    // HostConfig is copied before the Monitor is taken, since the lock order never holds
    // HostConfig and the Monitor together.
    Json host = host_config();

    std::vector<std::shared_ptr<const Endpoint>> old_endpoints;
    std::vector<std::shared_ptr<Attachment>> taken;
    bool restart = false, auto_remove = false, had_relays = false;
    {
        std::lock_guard held(condition);
        stream_.reset();
        stdin_ended = false;
        old_endpoints.swap(endpoints);
        run_.reset();
        // Read before `assigned` is cleared, since it decides below whether the DNS and
        // redirection update is needed.
        had_relays = !relayed_ports(assigned).empty();
        assigned.clear();
        int64_t now = real_time_us();
        // Each run shorter than SHORT_RUN_US raises the back-off and any longer run resets it.
        // Three quick crashes in a row give backoff 3 and a 400000 µs delay.
        backoff = started && now - *started < SHORT_RUN_US ? backoff + 1 : 0;
        exit_status = status;
        // A run whose stream ended without an exit status lost its VM (or its agent):
        // it is not restarted behind the user's back; the next start brings the VM back.
        if (removed || shutting_down || !vm_running || !has_status)
            state = DockerContainerState::EXITED;
        else
            state = state_after_exit(host, status, stopped_by_client_, restarts);
        // The whole run ends in one hold of the Monitor, so waiters woken by the broadcast see a
        // consistent exit.
        run_pid = 0;
        finished = now;
        failure = has_status ? "" : "the container VM stopped";
        exits += 1;
        // While `run_ending` is set, wait_for_exit still counts the container as running. So stop
        // and kill don't answer until the disconnect events and name update below are done.
        run_ending = true;
        taken = take_attachments();
        restart = state == DockerContainerState::RESTARTING;
        // A run that will restart is never auto-removed, nor one that the client is restarting.
        auto_remove = !restart && JsonData::bool_of(host, "AutoRemove", false) && !restarting_by_client;
    }
    condition.broadcast();
    end_all(taken);

    // Each endpoint the run had gets its own disconnect event, in the order the run held them.
    for (auto& endpoint : old_endpoints)
        engine().emit("network", "disconnect", endpoint->network_id, network_event(*this, networks, *endpoint));
    // Only user networks have names in the DNS table; published ports have redirections
    // in the VM that the same update takes away.
    if (had_relays || std::any_of(old_endpoints.begin(), old_endpoints.end(),
                                  [](auto& endpoint) { return endpoint->network_name != "bridge"; }))
        networks.fabric().update_names();
    {
        std::lock_guard held(condition);
        // Cleared only after the name update, so stop and kill answer with the network already
        // cleaned up.
        run_ending = false;
    }
    condition.broadcast();
    Labels attributes = event_attributes();
    // The die event carries the exit status, 255 when the stream ended without one.
    attributes["exitCode"] = std::to_string(status);
    engine().emit("container", "die", id_, attributes);
    engine().save_state_logged();

    if (restart) {
        int64_t delay;
        {
            std::lock_guard held(condition);
            // The count and the delay are read under the Monitor, since state_after_exit and the
            // back-off formula both depend on them.
            restarts += 1;
            delay = restart_delay(backoff);
        }
        restart_later(delay);
    } else if (auto_remove) {
        auto self = shared_from_this();
        // Removal runs on a thread of its own and its errors are dropped; the watcher has nothing
        // left to do.
        detached_thread("container removal", [self] {
            try {
                self->remove(true, true);
            } catch (const std::exception&) {
            }
        });
    }
}

// Waits out the back-off, then starts a new run much as start() does, but without resetting the
// restart count or back-off, and it emits "restart" instead of "start".
void DockerContainer::restart_later(int64_t delay) {
    auto self = shared_from_this();
    detached_thread("container restart", [self, delay] {
        auto& container = *self;
        {
            std::lock_guard held(container.condition);
            // The deadline is on the monotonic clock, so a change of wall-clock time can't stretch
            // or cut the back-off.
            int64_t end = monotonic_us() + delay;
            // A stop or removal during the back-off ends the wait at once.
            while (container.state == DockerContainerState::RESTARTING && !container.removed &&
                   monotonic_us() < end)
                container.condition.wait_until(end);
            // Gives up when the state is no longer RESTARTING (stop sets EXITED), when the
            // container is removed or claimed for removal, or when a client start is already under
            // way.
            if (container.state != DockerContainerState::RESTARTING || container.removed ||
                container.removal_claimed || container.starting)
                return;
            // The new run counts as busy just as a client start does, so end_start and other
            // starts see it.
            container.starting = true;
            container.cancel_start = false;
        }
        container.condition.broadcast();
        try {
            container.launch_process(
                [&container] { container.engine().emit("container", "restart", container.id_, container.event_attributes()); });
        } catch (const std::exception& error) {
            std::vector<std::shared_ptr<Attachment>> taken;
            {
                std::lock_guard held(container.condition);
                container.state = DockerContainerState::EXITED;
                container.failure = error.what();
                container.finished = real_time_us();
                container.exits += 1;
                container.stdin_ended = false;
                taken = container.take_attachments();
            }
            container.condition.broadcast();
            end_all(taken);
        }
        {
            std::lock_guard held(container.condition);
            container.starting = false;
        }
        container.condition.broadcast();
        container.engine().save_state_logged();
    });
}

// ---- stop, kill, pause, resume, restart ----

// How long a kill with KILL waits for the container to end before it answers.
constexpr double KILL_WAIT_SECONDS = 10;

// Returns true once the container is neither live nor ending its run. Returns false at the
// deadline: 2.5 seconds gives a deadline 2500000 µs ahead, and zero or negative seconds check only
// once.
bool DockerContainer::wait_for_exit(double seconds) {
    int64_t end = monotonic_us() + (seconds > 0 ? static_cast<int64_t>(seconds * 1000000) : 0);
    std::lock_guard held(condition);
    while (is_live(state) || run_ending) {
        if (monotonic_us() >= end) return false;
        // A wait that times out with the run still in progress ends with false; a wake-up for any
        // other reason loops to check again.
        if (!condition.wait_until(end) && (is_live(state) || run_ending)) return false;
    }
    return true;
}

// Returns false when there is nothing to stop (created or exited), which the route answers with
// 304. It throws 500 only when even the repeated KILLs leave the container running.
bool DockerContainer::stop(std::optional<int64_t> timeout, std::optional<std::string> signal_name) {
    bool resume_first = false, has_process = true;
    {
        std::lock_guard held(condition);
        // A start in progress is cancelled and awaited first, so the state checked below is
        // settled.
        end_start();
        switch (state) {
            case DockerContainerState::RUNNING: break;
            case DockerContainerState::PAUSED: resume_first = true; break;
            // A container that waits for a policy restart has no process: marking it EXITED is the
            // whole stop.
            case DockerContainerState::RESTARTING:
                // The pending restart sees the change and gives up.
                state = DockerContainerState::EXITED;
                has_process = false;
                break;
            default: return false;
        }
        // Marking the stop as the client's makes state_after_exit end the run in EXITED. A stop
        // during the engine's quit leaves the flag as it was.
        if (!engine().is_shutting_down()) stopped_by_client_ = true;
    }
    condition.broadcast();
    if (!has_process) {
        engine().save_state_logged();
        return true;
    }
    // A paused container is resumed first so its process can act on the stop signal. A failed
    // resume is ignored, and the KILLs below still follow.
    if (resume_first) {
        try {
            resume();
        } catch (const std::exception&) {
        }
    }

    Json config = this->config();
    // The signal comes from the request, else Config.StopSignal, else TERM. "SIGINT" ends up as
    // "INT".
    std::string given = signal_name.value_or("");
    if (given.empty()) given = JsonData::string_of(config, "StopSignal");
    if (given.empty()) given = "TERM";
    std::string signal = stop_signal(given);
    // The grace comes from the request, else Config.StopTimeout, else 10 seconds. A negative value
    // makes wait_for_exit fail at once and go straight to KILL.
    double grace = 10;
    if (timeout) grace = static_cast<double>(*timeout);
    else if (auto configured = config.is_object() && config.contains("StopTimeout") ? integer_value(config["StopTimeout"])
                                                                                     : std::nullopt)
        grace = static_cast<double>(*configured);

    auto& agent = engine().agent();
    std::string quoted_id = ContainerAgent::quote(id_);
    try {
        // A failed signal is not an error here: the wait below decides.
        agent->shell("crun kill " + quoted_id + " " + ContainerAgent::quote(signal));
    } catch (const std::exception&) {
    }
    bool ended = wait_for_exit(grace);
    // Up to 30 KILLs, each followed by a one-second wait, so a stop takes at most the grace plus
    // about 30 seconds.
    for (int attempt = 0; !ended && attempt < 30; attempt++) {
        try {
            agent->shell("crun kill " + quoted_id + " KILL");
        } catch (const std::exception&) {
        }
        ended = wait_for_exit(1);
    }
    if (!ended) throw DockerError(500, "The container couldn't be stopped");
    return true;
}

void DockerContainer::kill(const std::string& signal_name) {
    {
        std::lock_guard held(condition);
        // Only a running or paused container can be signalled; anything else answers 409.
        if (!is_live(state))
            throw DockerError(409, "cannot kill container: " + short_id() + ": container " + id_ + " is not running");
        // As in stop, a client's kill keeps the restart policy from bringing the container back.
        if (!engine().is_shutting_down()) stopped_by_client_ = true;
    }
    std::string signal = kill_signal(signal_name);
    // Unlike stop, a failed kill command is an error for the client, with the text given here.
    engine().agent()->run("crun kill " + ContainerAgent::quote(id_) + " " + ContainerAgent::quote(signal),
                          "The signal couldn't be sent");
    Labels attributes = event_attributes();
    attributes["signal"] = signal;
    engine().emit("container", "kill", id_, attributes);
    // A KILL answers once the container has ended, as clients expect: `docker kill x &&
    // docker rm x` and an inspect right after the kill see it exited. A process stuck in
    // the kernel is not waited for beyond a while; the signal was sent all the same.
    if (signal == "KILL" || signal == "9") wait_for_exit(KILL_WAIT_SECONDS);
}

void DockerContainer::pause() {
    int32_t exits_before;
    {
        std::lock_guard held(condition);
        if (state == DockerContainerState::PAUSED) throw DockerError(409, "Container " + id_ + " is already paused");
        if (state != DockerContainerState::RUNNING) throw DockerError(409, "Container " + id_ + " is not running");
        // The exit count taken before the agent call tells whether the run ended, or was replaced
        // by a restart, while `crun pause` ran.
        exits_before = exits;
    }
    engine().agent()->run("crun pause " + ContainerAgent::quote(id_), "The container couldn't be paused");
    bool changed = false;
    {
        std::lock_guard held(condition);
        // Marked PAUSED only if the same run is still running; otherwise the watcher's exit state
        // stands and no pause event is emitted.
        if (state == DockerContainerState::RUNNING && exits == exits_before) {
            state = DockerContainerState::PAUSED;
            changed = true;
        }
    }
    condition.broadcast();
    if (changed) engine().emit("container", "pause", id_, event_attributes());
}

void DockerContainer::resume() {
    int32_t exits_before;
    {
        std::lock_guard held(condition);
        if (state != DockerContainerState::PAUSED) throw DockerError(409, "Container " + id_ + " is not paused");
        // As in pause, the exit count guards against marking a run that ended during the call as
        // RUNNING.
        exits_before = exits;
    }
    engine().agent()->run("crun resume " + ContainerAgent::quote(id_), "The container couldn't be resumed");
    bool changed = false;
    {
        std::lock_guard held(condition);
        if (state == DockerContainerState::PAUSED && exits == exits_before) {
            state = DockerContainerState::RUNNING;
            changed = true;
        }
    }
    condition.broadcast();
    if (changed) engine().emit("container", "unpause", id_, event_attributes());
}

// Stops the container, waits until it is no longer live, then starts it. The flag keeps an
// auto-remove container from being removed in between.
void DockerContainer::restart(std::optional<int64_t> timeout, std::optional<std::string> signal_name) {
    {
        std::lock_guard held(condition);
        restarting_by_client = true;
    }
    try {
        stop(timeout, signal_name);
        // Waiting for "not-running" also covers a stop that returned false for a container already
        // stopped.
        wait("not-running", std::nullopt, {});
    } catch (...) {
        // The flag is cleared on any failure too, so a later ordinary exit can still auto-remove
        // the container.
        std::lock_guard held(condition);
        restarting_by_client = false;
        throw;
    }
    {
        std::lock_guard held(condition);
        restarting_by_client = false;
    }
    // start() runs after the flag is cleared; its errors, including 304, reach the caller.
    start();
}

// ---- wait, standard input, rename, the VM's stop ----

std::optional<int32_t> DockerContainer::wait(const std::string& condition_name, std::optional<int32_t> since,
                                             const std::function<bool()>& waiting) {
    // "next-exit" waits until the exit count passes `since`, and "removed" waits only for removal.
    // Every other name waits until the container is not live. Every condition also ends on
    // removal, and the answer is the last exit status.
    std::lock_guard held(condition);
    // Without `since`, "next-exit" waits for the first exit after this call; the wait route passes
    // the count it read before sending its head.
    int32_t seen = since.value_or(exits);
    while (!removed) {
        if (condition_name == "next-exit") {
            if (exits != seen) break;
        } else if (condition_name != "removed") {
            if (!is_live(state)) break;
        }
        // The wait wakes at least once a second, so a client that went away is noticed even while
        // nothing changes.
        bool pulse = condition.wait_until(monotonic_us() + 1000000);
        // Only a timed-out wake asks `waiting`, and a false answer ends the wait with no status.
        if (!pulse && waiting && !waiting()) return std::nullopt;
    }
    return exit_status;
}

// `attached_at` is the exit count when the client attached: input meant for a run that has since
// ended, or for a container being removed, is refused with false.
bool DockerContainer::write_stdin(std::string_view data, int32_t attached_at) {
    std::shared_ptr<AgentStream> stream;
    {
        std::lock_guard held(condition);
        while (true) {
            if (exits != attached_at || state == DockerContainerState::REMOVING || removed) return false;
            if (stream_) break;
            // Input that arrives before the run's stream exists waits for it under the Monitor, so
            // nothing sent between attach and start is lost.
            condition.wait();
        }
        stream = stream_;
    }
    return stream->write_stdin(data);
}

void DockerContainer::close_stdin(int32_t attached_at) {
    std::shared_ptr<AgentStream> stream;
    {
        std::lock_guard held(condition);
        // An end of input for an earlier run is ignored.
        if (exits != attached_at) return;
        if (!stream_) {
            // With no stream yet, the end of input is only recorded in stdin_ended, which the
            // start of a run and the end of a run clear.
            stdin_ended = true;
            return;
        }
        stream = stream_;
    }
    stream->close_stdin();
}

void DockerContainer::rename(const std::string& new_name) { registry_.rename(shared_from_this(), new_name); }

// Closing the stream ends the watcher's loop without an exit status. The run then ends EXITED with
// "the container VM stopped", and no restart policy applies.
void DockerContainer::vm_stopped() {
    std::shared_ptr<AgentStream> stream;
    {
        std::lock_guard held(condition);
        stream = stream_;
    }
    if (stream) stream->close();
}

// ---- limits ----

void DockerContainer::apply_limits() {
    {
        // Limits go to a live process only; a stopped container takes the saved HostConfig at its
        // next start.
        std::lock_guard held(condition);
        if (!is_live(state)) return;
    }
    auto options = update_options(host_config());
    // With no positive limit there is no crun call at all.
    if (options.empty()) return;
    std::string command = "crun update";
    for (auto& option : options) command += " " + ContainerAgent::quote(option);
    // stderr goes into the output, so crun's message can reach the error below.
    command += " " + ContainerAgent::quote(id_) + " 2>&1";
    auto answer = engine().agent()->shell(command);
    if (answer.status != 0) {
        std::string detail = strip(text_of(answer.output));
        // Only the last 400 bytes of the message are kept.
        if (detail.size() > 400) detail = detail.substr(detail.size() - 400);
        throw DockerError(500, "The new limits were saved, but the running container couldn't take them (" +
                                   (detail.empty() ? "status " + std::to_string(answer.status) : detail) +
                                   "): they apply from its next start");
    }
}

// ---- the engine's start and quit ----

void ContainerRegistry::start_policy_containers() {
    // Collects the containers that start with the engine, holding the engine's gate only while
    // listing them.
    std::vector<std::shared_ptr<DockerContainer>> first, joining;
    {
        std::lock_guard gate(engine_.engine_gate());
        for (auto& container : container_list()) {
            if (!container->starts_with_engine()) continue;
            // Containers that share another container's network ("container:" mode) go after all
            // the others, so any of those they join that also start with the engine come first.
            bool joins = JsonData::string_of(container->host_config(), "NetworkMode").starts_with("container:");
            (joins ? joining : first).push_back(container);
        }
    }
    first.insert(first.end(), joining.begin(), joining.end());
    if (first.empty()) return;
    EngineServices* engine = &engine_;
    // The starts run one after another on a single thread; each one's failure is logged and the
    // next goes on.
    detached_thread("Restart policies", [engine, list = std::move(first)] {
        for (auto& container : list) {
            if (engine->is_shutting_down()) return;
            // Asked again at each container's turn, since a client may have changed it since the
            // list was taken.
            if (!container->starts_with_engine()) continue;
            try {
                container->start();
                EngineLog::write("Torka's container engine: started " + container->name() + " (its restart policy)");
            } catch (const std::exception& error) {
                EngineLog::write("Torka's container engine: " + container->name() +
                                 " didn't start (its restart policy): " + error.what());
            }
        }
    });
}

// Stops every running container in parallel at quit and waits at most `limit_us` for all of them.
// Stops that take longer go on in their own threads.
void ContainerRegistry::stop_running(int64_t limit_us) {
    std::vector<std::shared_ptr<DockerContainer>> running;
    {
        std::lock_guard gate(engine_.engine_gate());
        for (auto& container : container_list())
            if (container->is_running()) running.push_back(container);
    }
    if (running.empty()) return;
    struct Countdown {
        std::mutex mutex;
        std::condition_variable done;
        size_t left = 0;
    };
    // Shared with each stopping thread, so a thread that ends after this function has returned
    // still has a live countdown.
    auto countdown = std::make_shared<Countdown>();
    countdown->left = running.size();
    for (auto& container : running) {
        // The grace is Config.StopTimeout capped at 10 seconds, and 10 when missing or outside the
        // int32 range. 30 gives 10 and 5 gives 5.
        int64_t seconds = 10;
        Json config = container->config();
        if (config.is_object() && config.contains("StopTimeout"))
            if (auto value = integer_value(config["StopTimeout"]); value && *value >= INT32_MIN && *value <= INT32_MAX)
                seconds = std::min<int64_t>(*value, 10);
        detached_thread("Stop at quit", [container, seconds, countdown] {
            try {
                container->stop(seconds, std::nullopt);
            } catch (const std::exception&) {
            }
            std::lock_guard held(countdown->mutex);
            countdown->left--;
            countdown->done.notify_all();
        });
    }
    std::unique_lock held(countdown->mutex);
    // Returns once every stop has ended or the limit has passed, whichever comes first.
    countdown->done.wait_for(held, std::chrono::microseconds(limit_us), [&] { return countdown->left == 0; });
}

// ---- routes ----

bool ContainerLifecycle::route(EngineServices& engine, const std::shared_ptr<DockerContainer>& container,
                               const std::string& operation, HttpRequest& request, HttpConnection& answer) {
    // The stop timeout comes from "t", else "timeout". Absent, it lets stop fall back to the
    // container's own setting.
    auto timeout = [&]() -> std::optional<int64_t> {
        for (auto* name : {"t", "timeout"}) {
            int32_t value = request.int_value(name);
            if (value != HttpRequest::MISSING_INT) return value;
        }
        return std::nullopt;
    };
    // An empty "signal" counts as absent, so the container's StopSignal or the kill default
    // applies.
    auto signal = [&] {
        auto value = request.value("signal");
        return value && !value->empty() ? value : std::nullopt;
    };
    if (operation == "POST start") {
        try {
            container->start();
        } catch (const DockerError& error) {
            // Only "already started" becomes a 304 answer; every other start error goes to the
            // caller.
            if (error.status() != 304) throw;
            answer.respond(304, "", "", {});
            return true;
        }
        engine.log_change("container " + container->log_name() + " started", request, answer);
        answer.respond(204, "", "", {});
    } else if (operation == "POST stop") {
        // A stop with nothing to stop answers 304 and emits no stop event.
        if (container->stop(timeout(), signal())) {
            engine.emit("container", "stop", container->id(), container->event_attributes());
            engine.log_change("container " + container->log_name() + " stopped", request, answer);
            answer.respond(204, "", "", {});
        } else {
            answer.respond(304, "", "", {});
        }
    } else if (operation == "POST restart") {
        container->restart(timeout(), signal());
        engine.emit("container", "restart", container->id(), container->event_attributes());
        engine.log_change("container " + container->log_name() + " restarted", request, answer);
        answer.respond(204, "", "", {});
    } else if (operation == "POST kill") {
        // A kill without a signal sends KILL, which also waits for the container to end.
        std::string name = signal().value_or("KILL");
        container->kill(name);
        engine.log_change("container " + container->log_name() + " sent " + name, request, answer);
        answer.respond(204, "", "", {});
    } else if (operation == "POST pause") {
        container->pause();
        answer.respond(204, "", "", {});
    } else if (operation == "POST unpause") {
        container->resume();
        answer.respond(204, "", "", {});
    } else if (operation == "POST wait") {
        // The exit count is read before the head goes out, so a "next-exit" wait catches an exit
        // that happens at any point after this.
        int32_t since = container->exit_count();
        // The head goes out at once: the client knows the wait is on while the container runs.
        answer.start_chunked(200, "application/json");
        std::string condition = request.value("condition").value_or("");
        if (condition.empty()) condition = "not-running";
        // The wait ends early once the peer is gone, checked at most once a second.
        auto code = container->wait(condition, since, [&answer] { return !answer.is_peer_gone(); });
        // A client that left gets no body; the response simply ends.
        if (!code) return true;
        if (answer.chunk_json(Json{{"StatusCode", *code}, {"Error", nullptr}})) answer.end_chunks();
    } else {
        // Any other operation is not handled here, and the caller goes on looking.
        return false;
    }
    return true;
}

}  // namespace Torka::Containers
