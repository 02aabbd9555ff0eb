// VolumeRegistry: the /volumes routes (list, inspect, create, remove, prune).
#include "volumes/VolumeRegistry.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "volumes/DockerVolume.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

// Builds the 404 that inspect and remove raise for an unknown name, worded as a failed "get" of
// that name.
DockerError no_such_volume(const std::string& name) {
    return DockerError(DockerError::NOT_FOUND, "get " + name + ": no such volume");
}

// Only the exact strings "true" and "1" count as yes, so "all=yes" or "all=TRUE" leaves prune
// limited to anonymous volumes.
bool is_yes(const std::string& value) { return value == "true" || value == "1"; }

}  // namespace

// The first component is "volumes" itself, so one component means the collection and two mean a
// named volume; for example, DELETE /volumes/data gives {"volumes", "data"} and goes to remove,
// while anything deeper is answered as not found.
void VolumeRegistry::route_volumes(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    auto& parts = request.components;
    const std::string& method = request.method;
    if (parts.size() == 1) {
        if (method == "GET") list(request, connection);
        else engine.not_found(request, connection);
        return;
    }
    if (parts.size() != 2) {
        engine.not_found(request, connection);
        return;
    }
    // "create" and "prune" with another method are volume names (GET /volumes/create
    // inspects a volume named "create").
    const std::string& name = parts[1];
    if (method == "POST" && name == "create") create(request, body, connection);
    else if (method == "POST" && name == "prune") prune(request, connection);
    else if (method == "GET") inspect(request, name, connection);
    else if (method == "DELETE") remove(request, name, connection);
    else engine.not_found(request, connection);
}

void VolumeRegistry::list(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    Json volumes = Json::array();
    {
        // One hold of the gate covers the whole scan, so each volume's in-use flag given to
        // matches is read at the same moment as the list itself.
        std::lock_guard lock(engine.engine_gate());
        for (auto& volume : volume_list())
            if (volume->matches(filters, !users_of(volume->name()).empty())) volumes.push_back(volume->json());
    }
    Json answer = Json::object();
    answer["Volumes"] = std::move(volumes);
    answer["Warnings"] = Json::array();
    connection.respond_json(200, answer);
}

void VolumeRegistry::inspect(HttpRequest&, const std::string& name, HttpConnection& connection) {
    auto volume = find(name);
    // find returns null both for a name never made and for one whose removal has begun, so a
    // volume being deleted already inspects as missing.
    if (!volume) throw no_such_volume(name);
    connection.respond_json(200, volume->json());
}

void VolumeRegistry::create(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    Json config = body.json();
    // An absent or empty Driver, or "local", is accepted; any other driver, such as "nfs", fails
    // as a missing plugin before the name is even looked at.
    if (auto driver = JsonData::optional_string_of(config, "Driver"); driver && !driver->empty() && *driver != "local")
        throw DockerError(DockerError::NOT_FOUND,
                          "error looking up volume plugin " + *driver + ": plugin \"" + *driver + "\" not found");
    std::string name = JsonData::string_of(config, "Name");
    bool anonymous = name.empty();
    // A volume without a name gets a fresh id and is marked anonymous, which is what lets prune
    // take it without the "all" filter.
    if (anonymous) name = DockerId::make();
    bool made = false;
    // An existing volume of that name comes back unchanged with 201 as well; only a volume this
    // call made is logged as a change.
    auto volume = this->volume(name, JsonData::string_map(config, "Labels"), anonymous,
                               JsonData::string_map(config, "DriverOpts"), made);
    if (made) engine.log_change("volume " + name + " made", request, connection);
    connection.respond_json(201, volume->json());
}

void VolumeRegistry::remove(HttpRequest& request, const std::string& name, HttpConnection& connection) {
    // On success the volume is already out of the map and its name reserved, so this handler must
    // end the removal with finish_removal.
    auto volume = take_unused(name);  // 409 when a container uses it; "force" doesn't override that
    if (!volume) {
        if (request.flag("force")) {
            connection.respond(204);
            return;
        }
        throw no_such_volume(name);
    }
    // When saving the state fails, finish_removal puts the volume back and rethrows, so nothing is
    // logged and no 204 is sent.
    finish_removal(volume);
    engine.log_change("volume " + name + " removed", request, connection);
    connection.respond(204, {}, {}, {"Content-Type: application/json"});
}

void VolumeRegistry::prune(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    check_filters(filters, {"label", "label!", "all"});
    // Without "all" only anonymous volumes go: named ones were made on purpose.
    auto all_values = filter_list(filters, "all");
    // Any one value that is yes is enough: all=["0","true"] prunes named volumes too.
    bool all = all_values && std::any_of(all_values->begin(), all_values->end(), is_yes);
    auto excluded = filter_list(filters, "label!");

    std::vector<std::shared_ptr<DockerVolume>> candidates;
    {
        std::lock_guard lock(engine.engine_gate());
        for (auto& volume : volume_list())
            if ((volume->anonymous() || all) && users_of(volume->name()).empty() && volume->matches(filters, false) &&
                !DockerLabels::excluded(volume->labels(), excluded))
                candidates.push_back(volume);
    }

    // Sizes are measured outside the gate, so a container may start to use a candidate
    // meanwhile: the check and the removal from the map come again, under one hold.
    std::map<std::string, int64_t> sizes;
    // Without a sizes function, or with no candidates, sizes stays empty and SpaceReclaimed is 0.
    if (!candidates.empty() && sizes_) {
        std::vector<std::string> names;
        for (auto& volume : candidates) names.push_back(volume->name());
        sizes = sizes_(names);
    }
    std::vector<std::shared_ptr<DockerVolume>> pruned;
    {
        std::lock_guard lock(engine.engine_gate());
        for (auto& volume : candidates) {
            // Comparing pointers, not names, skips a candidate that was removed and remade under
            // the same name after the first scan.
            if (find(volume->name()) != volume || !users_of(volume->name()).empty()) continue;
            drop(volume);
            pruned.push_back(volume);
        }
    }

    Json names = Json::array();
    std::vector<std::string> name_list;
    int64_t reclaimed = 0;
    for (auto& volume : pruned) {
        // A removal that couldn't be saved put its volume back: it isn't listed as pruned.
        try {
            finish_removal(volume);
        } catch (const DockerError&) {
            continue;
        }
        names.push_back(volume->name());
        name_list.push_back(volume->name());
        // Only volumes that really went count, and only positive measured sizes: with a at 4096
        // bytes and b unmeasured, reclaimed is 4096.
        if (auto size = sizes.find(volume->name()); size != sizes.end() && size->second > 0) reclaimed += size->second;
    }
    if (!pruned.empty()) engine.log_change("volumes pruned: " + join(name_list, ", "), request, connection);
    Json answer = Json::object();
    answer["VolumesDeleted"] = std::move(names);
    answer["SpaceReclaimed"] = reclaimed;
    connection.respond_json(200, answer);
}

}  // namespace Torka::Containers
