/*
 * Builds the engine's object families, wires them to the VM and serves each API connection. serve
 * reads requests in a loop, counts the short ones under gate and passes each to route, which
 * dispatches by method and path components to the built-in answers, the registry mirror, builds,
 * images, containers, execs, networks and volumes. The state file read at construction restores
 * networks, volumes and containers, and save_state writes those same records back. A restart
 * request sets a pending flag, and a detached thread checks every two seconds until nothing is
 * active and the VM has stopped, then calls quit(75).
 */
#include "api/DockerEngine.h"

#include "base/Text.h"
#include "containers/ContainerRegistry.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/EngineLog.h"
#include "exec/ExecRegistry.h"
#include "exec/HealthState.h"
#include "http/DockerHttp.h"
#include "images/BuildKitRelay.h"
#include "images/ImageStore.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"
#include "vm/GuestSocket.h"
#include "volumes/VolumeRegistry.h"

#include <fstream>

namespace Torka::Containers {

// Lowers the count under the mutex and wakes every waiter, so each wait can check the count again.
void DockerEngine::Countdown::finish() {
    std::lock_guard lock(mutex);
    left_--;
    condition.notify_all();
}

// Returns once the count reaches zero or the timeout passes. The caller isn't told which happened,
// so jobs may still be running after a timeout.
void DockerEngine::Countdown::wait(int64_t timeout_us) {
    std::unique_lock lock(mutex);
    condition.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return left_ <= 0; });
}

// started is wall-clock time, used for reports such as version's BuildTime. last_request is
// monotonic, so the restart check measures idle time without clock jumps.
DockerEngine::DockerEngine(const ContainerPaths& paths, std::shared_ptr<ContainerVM> vm)
    : started(real_time_us()), paths_(paths), vm_(std::move(vm)), last_request(monotonic_us()) {
    agent_ = std::make_shared<ContainerAgent>(vm_);
    images_ = std::make_shared<ImageStore>(paths_, agent_);
    // Image operations publish their events on the engine's bus.
    images_->set_events(&events);
    networks_ = std::make_unique<NetworkRegistry>(*this);
    volumes_ = std::make_unique<VolumeRegistry>(*this);
    // The container registry holds references to the network and volume registries, so those two
    // are made first.
    containers_ = std::make_unique<ContainerRegistry>(*this, *networks_, *volumes_);
    execs_ = std::make_unique<ExecRegistry>(*this);
    // Health checks run like execs: the exec family makes each container's checker.
    containers_->set_health_maker([] { return std::make_shared<HealthState>(); });

    // A missing state file, or one that isn't an object, leaves every family empty and
    // starts_containers_ true.
    if (auto state = JsonData::read_file(paths_.state()); state && state->is_object()) {
        // A name that is absent gives an empty array, so each restore always receives an array.
        auto records = [&](const char* name) {
            auto* array = JsonData::array_of(*state, name);
            return array ? *array : Json::array();
        };
        // Restored in construction order: networks and volumes come before the containers that
        // stand on them.
        networks_->restore(records("networks"));
        volumes_->restore(records("volumes"));
        containers_->restore(records("containers"));
        // A state saved by a restart quit (QuietRestart true) keeps policy containers from
        // starting again. Any other state, including one without the flag, lets them start.
        starts_containers_ = !JsonData::bool_of(*state, "QuietRestart", false);
    }
    // Runs whether or not any state was read.
    containers_->remove_leftovers();

    // The VM asks the engine whether it is busy and reports its stop. vm_stopped passes that stop
    // on to the families.
    vm_->set_is_busy([this] { return is_busy(); });
    vm_->set_on_stop([this] { vm_stopped(); });
    // Builds look up hosts by network mode and the uplink gateway's address through the network
    // registry at call time.
    images_->set_build_network({[this](const std::string& mode) { return networks_->build_hosts(mode); },
                                [this] { return networks_->fabric().uplink().gateway.to_string(); }});
    // The default bridge, which most containers join, is made while the VM boots.
    vm_->set_boot_bridges([this] { return networks_->fabric().boot_bridges(); });
    // Containers reach the API through guest sockets. Each one is served like a host connection,
    // on the calling thread, and closed once serve returns.
    vm_->set_socket_handler([this](std::shared_ptr<GuestSocket> socket) {
        // The guest socket owns the descriptor; the connection borrows it and keeps it alive.
        auto connection = std::make_shared<HttpConnection>(socket->fd(), "a container, through Docker's socket in the VM",
                                                           HttpConnection::FdOwnership::BORROWED);
        // Keeps the socket alive for as long as the connection holds this data, because the
        // connection only borrows the descriptor.
        connection->set_data("torka-guest-socket", socket);
        serve(connection);
        socket->close();
    });
}

DockerEngine::~DockerEngine() = default;

// Keeps one connection across requests. It ends when reading fails, when a request asks for
// Connection: close, or when a handler takes the connection over.
void DockerEngine::serve(std::shared_ptr<HttpConnection> connection) {
    while (true) {
        auto next = connection->read_request();
        if (!next) {
            connection->close();
            return;
        }
        auto& [request, body] = *next;
        auto& parts = request.components;
        // Event streams and container waits can last indefinitely. They are left out of
        // active_requests, which the restart check needs to reach zero.
        bool long_lived = (request.method == "GET" && !parts.empty() && parts[0] == "events") ||
                          (request.method == "POST" && parts.size() == 3 && parts[2] == "wait");
        Outcome outcome = Outcome::ANSWERED;
        bool counted = false;
        try {
            if (!long_lived) {
                // counted records whether the count was raised, so it is lowered after route even
                // when route throws.
                std::lock_guard lock(gate);
                active_requests++;
                counted = true;
            }
            outcome = route(request, body, connection);
        } catch (const std::exception& error) {
            // A DockerError is an answer meant for the client. Any other exception is also logged
            // with its domain and code before it becomes an error reply.
            if (!dynamic_cast<const DockerError*>(&error))
                EngineLog::write(request.method + " /" + request.path + ": " + error.what() + " (" +
                                 error_domain(error) + " " + std::to_string(error_code(error)) + ")");
            // Unread body bytes are drained before the error reply, so the next request on this
            // connection starts at its request line.
            body.drain();
            connection->error(error_status(error), error.what());
            outcome = Outcome::ANSWERED;
        }
        if (counted) {
            std::lock_guard lock(gate);
            active_requests--;
            // Only requests that may change something restart the idle clock; GET and HEAD leave
            // last_request as it is.
            if (request.method != "GET" && request.method != "HEAD") last_request = monotonic_us();
        }
        // A hijacked connection now belongs to its handler, so serve returns without draining or
        // closing it.
        if (outcome == Outcome::HIJACKED) return;
        body.drain();
        auto header = request.header("connection");
        // The header is compared in lowercase, so "Close" also ends the connection.
        if (header && lowercase(*header) == "close") {
            connection->close();
            return;
        }
    }
}

// Earlier checks win, so ping, _torka and the v2 registry paths are tried before the Docker
// families. HIJACKED can only come from a build or from the container or exec routes.
DockerEngine::Outcome DockerEngine::route(HttpRequest& request, HttpBody& body,
                                          const std::shared_ptr<HttpConnection>& connection) {
    auto& parts = request.components;
    const std::string& method = request.method;
    // An empty path leaves first empty. That matches no family and falls through to not_found.
    std::string first = parts.empty() ? "" : parts[0];
    bool get = method == "GET", head = method == "HEAD", post = method == "POST";

    if ((get || head) && first == "_ping") {
        answer_ping(*connection);
        return Outcome::ANSWERED;
    }
    if (get && parts.size() == 1 && first == "_torka") {
        connection->respond_json(200, engine_status().to_json());
        return Outcome::ANSWERED;
    }
    if ((get || head) && request.api_version == "2" && !parts.empty()) {
        // BuildKit asks its mirror in the VM (127.0.0.1:1236, relayed to the VM's
        // docker.sock) in the distribution API's own paths, /v2/<name>/manifests/<ref>?ns=<host>.
        if (parts.size() >= 3) {
            // Without ns the registry host defaults to docker.io. The host is put in front of the
            // path components, so the store always sees the host first.
            std::vector<std::string> components{request.value("ns").value_or("docker.io")};
            components.insert(components.end(), parts.begin(), parts.end());
            images_->serve_registry(components, request, *connection);
        } else {
            // The registry's version check.
            connection->respond_json(200, Json::object());
        }
        return Outcome::ANSWERED;
    }
    if (first == "_torka" && parts.size() >= 2) {
        // Sandboxes (row 3) come with their store.
        if ((get || head) && parts[1] == "registry") {
            // Everything after _torka/registry is passed on as the registry path, with no default
            // host added.
            images_->serve_registry(std::vector<std::string>(parts.begin() + 2, parts.end()), request, *connection);
            return Outcome::ANSWERED;
        }
        if (post && parts.size() == 2 && parts[1] == "restart") {
            restart_request(*connection);
            return Outcome::ANSWERED;
        }
        // kill takes signal; deadline takes seconds and grace. Both answer 204 with no body, and
        // errors thrown by the exec family become replies in serve.
        if (post && parts.size() == 4 && parts[1] == "exec" && (parts[3] == "kill" || parts[3] == "deadline")) {
            if (parts[3] == "kill") execs_->signal_exec(parts[2], request.value("signal"));
            else execs_->deadline_exec(parts[2], request.value("seconds"), request.value("grace"));
            connection->respond(204, "", "", {});
            return Outcome::ANSWERED;
        }
    }
    if (get && first == "version") {
        answer_version(*connection);
        return Outcome::ANSWERED;
    }
    if (get && first == "info") {
        answer_info(*connection);
        return Outcome::ANSWERED;
    }
    if (get && first == "events") {
        answer_events(request, *connection);
        return Outcome::ANSWERED;
    }
    if (get && parts.size() == 2 && first == "system" && parts[1] == "df") {
        answer_disk_usage(request, *connection);
        return Outcome::ANSWERED;
    }
    if (post && first == "auth") {
        ImageStore::authenticate(body.json(), *connection);
        return Outcome::ANSWERED;
    }
    // answer_swarm always throws a 503, so once a family matches, the loop never goes on to the
    // routes below.
    static const char* swarm_families[] = {"swarm", "nodes", "services", "tasks", "secrets", "configs"};
    for (auto* family : swarm_families)
        if (first == family) answer_swarm(request);
    // POST /build, /build/prune, /build/cancel, and POST /grpc or /session with nothing after them
    // go to the image store. Any other build path, or a build request that isn't a POST, gets a
    // 404 with the builder hint.
    if (first == "build" || (post && (first == "grpc" || first == "session") && parts.size() == 1)) {
        bool known = post && (parts.size() == 1 || (parts.size() == 2 && first == "build" &&
                                                     (parts[1] == "prune" || parts[1] == "cancel")));
        if (!known) {
            body.drain();
            unsupported(request);
            connection->error(404, "page not found. " + builder_hint());
            return Outcome::ANSWERED;
        }
        // route_build reports whether it kept the connection. That becomes HIJACKED so serve stops
        // using it.
        return images_->route_build(request, body, connection, builder_hint()) ? Outcome::HIJACKED
                                                                                : Outcome::ANSWERED;
    }
    // GET distribution is served by the image store too. A path the store doesn't know is recorded
    // as unsupported and answered with a 404.
    if (first == "images" || (get && first == "distribution")) {
        if (!images_->route(request, body, *connection)) not_found(request, *connection);
        return Outcome::ANSWERED;
    }
    // A container's exec create belongs to the exec family, which stands above containers.
    if (post && first == "containers" && parts.size() == 3 && parts[2] == "exec") {
        execs_->create_exec(containers_->find_container(parts[1]), parts[1], body.json(), *connection);
        return Outcome::ANSWERED;
    }
    // POST /commit is a container action, so it goes with the containers family.
    if (first == "containers" || (post && first == "commit"))
        return containers_->route_containers(request, body, connection);
    if (first == "exec") return execs_->route_exec(request, body, connection);
    if (first == "networks") {
        networks_->route_networks(request, body, *connection);
        return Outcome::ANSWERED;
    }
    if (first == "volumes") {
        volumes_->route_volumes(request, body, *connection);
        return Outcome::ANSWERED;
    }
    not_found(request, *connection);
    return Outcome::ANSWERED;
}

// restart_pending is never cleared, so later requests are answered 204 without starting another
// checker. Only one check chain runs.
void DockerEngine::restart_request(HttpConnection& connection) {
    bool already;
    {
        std::lock_guard lock(gate);
        already = restart_pending;
        restart_pending = true;
    }
    if (already) {
        connection.respond(204, "", "", {});
        return;
    }
    EngineLog::write("Torka's container engine: a restart was asked for, once nothing runs");
    vm_->set_idle_time(5000000);
    connection.respond(204, "", "", {});
    check_restart_later();
}

void DockerEngine::check_restart_later() {
    // The thread holds a shared pointer, so the engine outlives every pending check.
    auto self = shared_from_this();
    detached_thread("Restart check", [self] {
        sleep_us(2000000);
        bool again = false, stop_now = false;
        {
            std::lock_guard lock(self->gate);
            // No pending restart, or a shutdown already under way, ends the chain.
            if (!self->restart_pending || self->is_shutting_down()) return;
            // Idle means no counted request in flight, no changing request in the last ten
            // seconds, the VM stopped and no busy container or build. For example, a POST answered
            // 4 seconds ago keeps the check going for at least 6 more seconds.
            bool idle = self->active_requests == 0 && monotonic_us() - self->last_request > 10000000 &&
                        self->vm_->current_state() == EngineVmState::STOPPED && !self->is_busy();
            if (idle) stop_now = true;
            else again = true;
        }
        // quit is called outside gate. Otherwise the check schedules itself again, so the engine
        // is polled every two seconds until it is idle.
        if (stop_now) self->quit(75);
        else if (again) self->check_restart_later();
    });
}

// Busy while the container registry reports work or any build connection is open.
bool DockerEngine::is_busy() {
    return containers_->is_busy() || images_->build_connections() > 0;
}

// Only the first call does the work; exchange leaves the flag set, so later calls return at once.
void DockerEngine::quit(int code) {
    if (shutting_down_.exchange(1) != 0) return;
    {
        std::lock_guard lock(gate);
        // Recorded before the save, so the saved QuietRestart tells the next start whether this
        // stop was a restart (code 75).
        quits_for_restart = code == 75;
    }
    EngineLog::write(std::string("Torka's container engine: stopping (") + (code == 75 ? "a restart" : "asked to") +
                     ")");
    if (server) server->stop();
    if (build_kit) build_kit->stop();
    // Containers are stopped before the state is saved and before the VM goes down.
    containers_->stop_running(20000000);
    save_state_logged();
    // A running VM is synced (a failure is ignored), trimmed and stopped. A VM that isn't running
    // skips all three.
    if (vm_->current_state() == EngineVmState::RUNNING) {
        try {
            agent_->shell("sync");
        } catch (const std::exception&) {
        }
        vm_->trim_now(-1, 5000);
        vm_->stop_and_wait(5000000);
    }
    // The code is set before the loop is told to quit, so run reads it after loop.run returns.
    quit_code_ = code;
    if (loop) loop->quit();
}

void DockerEngine::vm_stopped() {
    // The disk meter hears of the stop here once it is part of the engine.
    containers_->vm_stopped();
    images_->vm_stopped();
    networks_->vm_stopped();
}

// save_gate keeps two saves from interleaving. gate is taken inside it only while the records are
// copied, so the file write doesn't hold up requests.
void DockerEngine::save_state() {
    std::lock_guard save_lock(save_gate);
    Json state = Json::object();
    {
        std::lock_guard lock(gate);
        state["QuietRestart"] = quits_for_restart;
        state["containers"] = containers_->records();
        state["networks"] = networks_->records();
        state["volumes"] = volumes_->records();
    }
    try {
        // A failed write is logged and thrown as a 500, which tells the client that the change it
        // asked for was not made.
        JsonData::write_atomically(paths_.state(), state);
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: its state couldn't be saved: ") + error.what());
        throw DockerError(500, std::string("Torka's container engine couldn't save its records, so the change "
                                           "was not made: ") + error.what());
    }
}

void DockerEngine::emit(const std::string& type, const std::string& action, const std::string& id,
                        const std::map<std::string, std::string>& attributes) {
    events.publish(DockerEvent(type, action, id, attributes));
}

void DockerEngine::log_change(const std::string& change, const HttpRequest& request, HttpConnection& connection) {
    // When the log is redirected, no timestamp is added here.
    std::string prefix = EngineLog::is_redirected() ? "" : api_time(real_time_us()) + " ";
    std::string agent;
    if (auto user_agent = request.header("user-agent")) agent = " (" + *user_agent + ")";
    EngineLog::write(prefix + change + ", asked by " + connection.client() + agent);
}

void DockerEngine::unsupported(const HttpRequest& request) {
    EngineLog::record_unsupported(paths_.unsupported(), request.method, request.path);
}

void DockerEngine::not_found(const HttpRequest& request, HttpConnection& connection) {
    unsupported(request);
    connection.error(404, "page not found");
}

// Uses the builder socket that run set, or the paths' default socket when none was set.
std::string DockerEngine::builder_hint() const {
    return "Torka builds with BuildKit, through its builder for buildx. Run torka containers setup, which adds it, "
           "then docker buildx use torka. Or add it yourself: docker buildx create --name torka --driver remote "
           "--driver-opt default-load=true unix://" +
           (build_kit_socket.empty() ? paths_.buildkit_socket() : build_kit_socket);
}

}  // namespace Torka::Containers
