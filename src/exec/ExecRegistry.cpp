/*
 * Keeps the engine's exec instances by id and routes their HTTP requests. Each creation, lookup or
 * count first sweeps the map under the engine's gate: execs whose container was removed, or that
 * finished more than FINISHED_KEPT_US ago, are dropped. Once the gate is released, the surviving
 * containers are told to forget the dropped ids. Creation validates the body and the container's
 * state before registering, emits exec_create and answers 201 with the id. Routing dispatches
 * inspect, resize and start, and sends an attached client's start refusal down the stream it asked
 * for.
 */
#include "exec/ExecRegistry.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "base/Time.h"
#include "containers/Attachment.h"
#include "containers/ContainerOutputRoutes.h"
#include "containers/DockerContainer.h"
#include "exec/DockerExec.h"
#include "exec/ExecProcess.h"
#include "exec/ExecSignals.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

namespace Torka::Containers {

ExecRegistry::ExecRegistry(EngineServices& engine) : engine_(engine) {}

bool ExecRegistry::keeps(bool container_removed, bool running, std::optional<int64_t> finished_at, int64_t now_us) {
    if (container_removed) return false;
    // An exec without a finish time is kept even when not running, such as one created but never
    // started.
    if (running || !finished_at) return true;
    // A finished exec stays while at most FINISHED_KEPT_US have passed since its end, the bound
    // included.
    return now_us - *finished_at <= FINISHED_KEPT_US;
}

std::vector<std::shared_ptr<DockerExec>> ExecRegistry::sweep() {
    int64_t now = monotonic_us();
    std::vector<std::shared_ptr<DockerExec>> dropped;
    std::erase_if(execs, [&](const auto& entry) {
        auto& exec = entry.second;
        bool removed = exec->container()->is_removed();
        if (keeps(removed, exec->is_running(), exec->finished_at(), now)) return false;
        // Execs of a removed container leave the map but are not passed to forget; the others are
        // returned so their containers can drop their ids.
        if (!removed) dropped.push_back(exec);
        return true;
    });
    return dropped;
}

void ExecRegistry::forget(const std::vector<std::shared_ptr<DockerExec>>& dropped) {
    // Every caller runs this only after releasing the engine's gate.
    for (auto& exec : dropped) exec->container()->drop_exec(exec->id());
}

size_t ExecRegistry::size() {
    std::vector<std::shared_ptr<DockerExec>> dropped;
    size_t count = 0;
    {
        std::lock_guard lock(engine_.engine_gate());
        dropped = sweep();
        count = execs.size();
    }
    forget(dropped);
    return count;
}

void ExecRegistry::create_exec(const std::shared_ptr<DockerContainer>& container, const std::string& reference,
                               const Json& body, HttpConnection& connection) {
    // The checks run in this order, so a paused container reports the paused message, not "not
    // running", and a command with a non-text element counts as no command.
    if (!container) throw DockerError(404, "No such container: " + reference);
    auto command = ExecProcess::strict_strings(body, "Cmd");
    if (command.empty()) throw DockerError(400, "No exec command specified");
    if (container->current_state() == DockerContainerState::PAUSED)
        throw DockerError(409, "Container " + container->id() + " is paused, unpause the container before exec");
    if (container->current_state() != DockerContainerState::RUNNING)
        throw DockerError(409, "Container " + container->id() + " is not running");
    auto exec = std::make_shared<DockerExec>(DockerId::make(), container, body);
    std::vector<std::shared_ptr<DockerExec>> dropped;
    {
        std::lock_guard lock(engine_.engine_gate());
        dropped = sweep();
        // The new exec enters the map only after every check passed, and in the same locked step
        // as the sweep.
        execs[exec->id()] = exec;
    }
    forget(dropped);
    // Adding the id to the container and emitting the event happen outside the engine's gate.
    container->add_exec(exec->id());
    auto attributes = container->event_attributes();
    attributes["execID"] = exec->id();
    engine_.emit("container", "exec_create: " + join(command, " "), container->id(), attributes);
    connection.respond_json(201, Json{{"Id", exec->id()}});
}

std::shared_ptr<DockerExec> ExecRegistry::find_exec(const std::string& id) {
    std::vector<std::shared_ptr<DockerExec>> dropped;
    std::shared_ptr<DockerExec> exec;
    {
        std::lock_guard lock(engine_.engine_gate());
        dropped = sweep();
        auto found = execs.find(id);
        if (found != execs.end()) exec = found->second;
    }
    forget(dropped);
    if (!exec) throw DockerError(404, "No such exec instance: " + id);
    return exec;
}

void ExecRegistry::signal_exec(const std::string& id, const std::optional<std::string>& signal) {
    std::string name = ExecSignals::name(signal);
    find_exec(id)->signal_name(name);
}

void ExecRegistry::deadline_exec(const std::string& id, const std::optional<std::string>& seconds,
                                 const std::optional<std::string>& grace) {
    double after = ExecSignals::seconds(seconds, "seconds", 0.001, 86400);
    double extra = ExecSignals::seconds(grace ? grace : std::optional<std::string>("5"), "grace", 0, 3600);
    find_exec(id)->deadline(after, extra);
}

Outcome ExecRegistry::route_exec(HttpRequest& request, HttpBody& body,
                                 const std::shared_ptr<HttpConnection>& connection) {
    auto& parts = request.components;
    // A path without an id gives 404 with an empty id in the message.
    if (parts.size() < 2) throw DockerError(404, "No such exec instance: ");
    auto exec = find_exec(parts[1]);
    std::string operation = request.method + " " + (parts.size() >= 3 ? parts[2] : "");
    // More than three components clear the operation, so the request ends in not_found.
    if (parts.size() > 3) operation.clear();

    if (operation == "GET json") {
        connection->respond_json(200, exec->json());
        return Outcome::ANSWERED;
    }
    if (operation == "POST resize") {
        auto number = [&](const char* name) {
            // A missing h or w reaches resize as 0.
            int32_t value = request.int_value(name);
            return value == HttpRequest::MISSING_INT ? 0 : value;
        };
        exec->resize(number("h"), number("w"));
        connection->respond(200, "", "application/json");
        return Outcome::ANSWERED;
    }
    if (operation != "POST start") {
        engine_.not_found(request, *connection);
        return Outcome::ANSWERED;
    }

    Json start = body.json();
    bool detach = JsonData::bool_of(start, "Detach", false);
    std::optional<bool> tty;
    // The start body's Tty counts only as a boolean; any other value leaves it unset, so the
    // options decide.
    if (auto it = start.find("Tty"); it != start.end() && it->is_boolean()) tty = it->get<bool>();
    try {
        return exec->start(detach, tty, request, connection) ? Outcome::HIJACKED : Outcome::ANSWERED;
    } catch (const DockerError& error) {
        // A detached start, or one whose answer head already went out, rethrows for the usual
        // error answer.
        if (detach || connection->head_sent()) throw;
        // An attached client reads the stream it asked for, so the refusal goes down it.
        bool raw;
        if (tty) raw = *tty;
        else if (auto it = exec->options().find("Tty"); it != exec->options().end() && it->is_boolean())
            raw = it->get<bool>();
        else raw = false;
        bool known = tty || (exec->options().contains("Tty") && exec->options()["Tty"].is_boolean());
        // Output is plain when a known Tty is true or when no upgrade was asked for. For example,
        // no Tty anywhere with an upgrade gives a multiplexed stream, and the message is framed as
        // stream 1.
        bool plain = (known && raw) || !request.wants_upgrade();
        // The connection is taken over even for a refusal and then closed, so HIJACKED is returned
        // after the message is written.
        connection->hijack(request.wants_upgrade(),
                           plain ? ContainerOutputRoutes::RAW_STREAM : ContainerOutputRoutes::MULTIPLEXED_STREAM);
        std::string message = std::string(error.what()) + "\n";
        connection->write(known && raw ? message : Attachment::frame(message, 1));
        connection->end_stream();
        connection->close();
        return Outcome::HIJACKED;
    }
}

}  // namespace Torka::Containers
