// The container routes: /containers/... and POST /commit. The operations that need a
// running process answer "page not found" until the lifecycle provides them.
#include "base/DockerError.h"
#include "containers/ContainerFiles.h"
#include "containers/ContainerJson.h"
#include "containers/ContainerLifecycle.h"
#include "containers/ContainerOutputRoutes.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "http/DockerHttp.h"

namespace Torka::Containers {

namespace {

// Config.Labels when every value is a text, else no labels (what prune filters on).
Labels prune_labels(const Json& config) {
    // A Labels object holding any value that isn't text gives no labels at all, e.g.
    // {"a":"x","b":1} yields an empty map, so a "label" filter then matches nothing and a "label!"
    // filter excludes nothing.
    auto* labels = JsonData::object_of(config, "Labels");
    if (!labels) return {};
    Labels result;
    for (auto& [key, value] : labels->items()) {
        if (!value.is_string()) return {};
        result[key] = value.get<std::string>();
    }
    return result;
}

}  // namespace

// Requests are tried in order: /commit, then the collection routes with exactly two parts (json,
// create, prune), then one named container, offered first to the lifecycle, then to the file
// routes, then to the operations below.
Outcome ContainerRegistry::route_containers(HttpRequest& request, HttpBody& body,
                                            const std::shared_ptr<HttpConnection>& connection) {
    auto& parts = request.components;
    const std::string& method = request.method;
    HttpConnection& answer = *connection;

    // Checked before any part count, so /commit is answered whatever follows it.
    if (!parts.empty() && parts[0] == "commit") {
        ContainerFiles::commit(engine_, *this, request, body, answer);
        return Outcome::ANSWERED;
    }
    if (parts.size() == 2) {
        if (method == "GET" && parts[1] == "json") {
            // A missing limit is passed on as 0.
            int32_t limit = request.int_value("limit");
            answer.respond_json(200, ContainerJson::list(*this, request.flag("all"),
                                                         limit == HttpRequest::MISSING_INT ? 0 : limit,
                                                         request.filters()));
            return Outcome::ANSWERED;
        }
        if (method == "POST" && parts[1] == "create") {
            auto result = create_container(body.json(), request.value("name"), request.value("platform"));
            // The new container is looked up again only to name it in the change log; if it can't
            // be found, nothing is logged but the 201 is still sent.
            if (auto container = find_container(result["Id"].get<std::string>()))
                engine_.log_change("container " + container->log_name() + " made", request, answer);
            answer.respond_json(201, result);
            return Outcome::ANSWERED;
        }
        if (method == "POST" && parts[1] == "prune") {
            answer.respond_json(200, prune(request, answer));
            return Outcome::ANSWERED;
        }
    }
    // With fewer than two parts there is no container reference, so the 404 names none.
    if (parts.size() < 2) throw DockerError(404, "No such container: ");
    auto container = find_container(parts[1]);
    if (!container) throw DockerError(404, "No such container: " + parts[1]);
    // The method, a space and the third part, or nothing after the space: DELETE /containers/abc
    // gives "DELETE " and GET /containers/abc/json gives "GET json".
    std::string operation = method + " " + (parts.size() >= 3 ? parts[2] : "");
    // Whatever the lifecycle or file routes answer never reaches the operations below.
    if (ContainerLifecycle::route(engine_, container, operation, request, answer)) return Outcome::ANSWERED;
    if (ContainerFiles::route(engine_, container, operation, request, body, answer)) return Outcome::ANSWERED;

    if (operation == "GET json") {
        answer.respond_json(200, ContainerJson::inspect(*container));
    } else if (operation == "DELETE ") {
        container->remove(request.flag("force"), request.flag("v"));
        engine_.log_change("container " + container->log_name() + " removed", request, answer);
        answer.respond(204, "", "", {});
    } else if (operation == "POST rename") {
        rename(container, request.value("name").value_or(""));
        answer.respond(204, "", "", {});
    } else if (operation == "POST update") {
        update(container, body.json());
        answer.respond_json(200, Json{{"Warnings", Json::array()}});
    } else if (operation == "POST attach") {
        // Attach returns its own outcome instead of the common ANSWERED at the end.
        return ContainerOutputRoutes::attach(container, request, connection);
    } else if (operation == "GET logs") {
        ContainerOutputRoutes::logs(*container, request, answer);
    } else if (operation == "POST resize") {
        ContainerOutputRoutes::resize(*container, request, answer);
    } else if (operation == "GET top") {
        ContainerOutputRoutes::top(*container, request, answer);
    } else if (operation == "GET stats") {
        ContainerOutputRoutes::stats(*container, request, answer);
    } else if (method == "DELETE" && parts.size() == 3 && request.flag("link")) {
        remove_link(container, parts[2]);
        answer.respond(204, "", "", {});
    } else {
        // exec comes with the exec family.
        engine_.not_found(request, answer);
    }
    return Outcome::ANSWERED;
}

Json ContainerRegistry::prune(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    // The only filter keys allowed here are until, label and label!.
    check_filters(filters, {"until", "label", "label!"});
    auto label = filter_list(filters, "label");
    auto not_label = filter_list(filters, "label!");
    auto until = filter_list(filters, "until");
    std::optional<std::string> before;
    // Only the first until value is used; without one, before stays empty.
    if (until && !until->empty()) before = (*until)[0];

    std::vector<std::shared_ptr<DockerContainer>> taken;
    {
        // The gate is held only while choosing; the removals below run after it is released.
        // Running and starting containers are never taken.
        std::lock_guard gate(engine_.engine_gate());
        for (auto& container : container_list()) {
            if (container->is_running() || container->is_starting()) continue;
            Labels labels = prune_labels(container->config());
            if (!DockerLabels::match(labels, label) || DockerLabels::excluded(labels, not_label)) continue;
            if (!DockerTime::created(container->created(), before)) continue;
            taken.push_back(container);
        }
    }
    // The disk meter measures what a removal reclaims once it is part of the engine;
    // until then every removed container counts 0.
    Json deleted = Json::array();
    std::vector<std::string> names;
    for (auto& container : taken) {
        try {
            // Neither forced nor removing volumes; a container whose removal throws, e.g. one
            // started after it was chosen, is skipped and appears neither in ContainersDeleted nor
            // in the log.
            container->remove(false, false);
        } catch (const std::exception&) {
            continue;
        }
        deleted.push_back(container->id());
        names.push_back(container->name());
    }
    if (!names.empty()) {
        std::string joined;
        // Names are joined with ", ", e.g. "a, b, c".
        for (auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
        engine_.log_change("containers pruned: " + joined, request, connection);
    }
    return Json{{"ContainersDeleted", deleted}, {"SpaceReclaimed", 0}};
}

}  // namespace Torka::Containers
