// The image routes: the table that sends each request under /images (and GET
// /distribution) to its operation, the image prune, the distribution answer and the
// login check.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/Registry.h"

#include <set>

namespace Torka::Containers {

namespace {

// Joins parts[from, to) with "/". For {"images","library","app","json"}, from 1 to 3 gives
// "library/app". It needs from <= to <= parts.size().
std::string join_range(const std::vector<std::string>& parts, size_t from, size_t to) {
    std::vector<std::string> middle(parts.begin() + static_cast<long>(from), parts.begin() + static_cast<long>(to));
    return join(middle, "/");
}

}  // namespace

// Returns false for any path it does not handle, so the caller can answer not found. Image names
// may contain slashes, so a name is rebuilt from the components between the first and the last.
bool ImageStore::route(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    const auto& parts = request.components;
    const std::string& method = request.method;
    size_t count = parts.size();
    if (count == 0) return false;
    if (parts[0] == "distribution") {
        // A distribution path needs at least one name component between the first part and the
        // last.
        if (count < 3) return false;
        // The last component is dropped and the rest joined as the name; the method is not checked
        // here.
        distribution(join_range(parts, 1, count - 1), request, connection);
        return true;
    }
    const std::string& last = parts.back();
    bool get = method == "GET", post = method == "POST";
    // middle is the image name for paths of the form <first>/<name…>/<operation>; it stays empty
    // for two-component paths.
    std::string middle = count > 2 ? join_range(parts, 1, count - 1) : "";

    // Two-component paths are the collection operations; the longer forms act on one named image.
    if (get && count == 2 && last == "json") {
        connection.respond_json(200, list(request.flag("all"), request.filters()));
        return true;
    }
    if (post && count == 2 && last == "create") {
        // A fromSrc parameter selects import; otherwise the request is a pull.
        if (request.has("fromSrc")) serve_import(request, body, connection);
        else serve_pull(request, connection);
        return true;
    }
    if (post && count == 2 && last == "load") {
        serve_load(request, body, connection);
        return true;
    }
    if (get && count == 2 && last == "get") {
        save_archive(request.values("names"), connection);
        return true;
    }
    // A named save exports just the one image named in the path.
    if (get && count > 2 && last == "get") {
        save_archive({middle}, connection);
        return true;
    }
    if (post && count == 2 && last == "prune") {
        prune(request, connection);
        return true;
    }
    if (get && count > 2 && last == "json") {
        connection.respond_json(200, inspect(middle));
        return true;
    }
    if (get && count > 2 && last == "history") {
        connection.respond_json(200, history(middle));
        return true;
    }
    if (post && count > 2 && last == "tag") {
        // The source name is checked here; tag checks the new name it builds.
        ImageName::check(middle);
        tag(middle, request.value("repo").value_or(""), request.value("tag"));
        connection.respond(201, "", "text/plain; charset=utf-8");
        return true;
    }
    if (post && count > 2 && last == "push") {
        ImageName::check(middle);
        push(middle, request, connection);
        return true;
    }
    // DELETE has no operation suffix, so every component after the first is part of the name.
    if (method == "DELETE" && count > 1) {
        std::string reference = join_range(parts, 1, count);
        ImageName::check(reference);
        Json answer = Json::array();
        for (auto& entry : remove(reference, request.flag("force"))) answer.push_back(std::move(entry));
        connection.respond_json(200, answer);
        return true;
    }
    // Search, and everything else: not found.
    return false;
}

void ImageStore::prune(HttpRequest& request, HttpConnection& connection) {
    auto filters = request.filters();
    // Only these four keys are accepted.
    check_filters(filters, {"dangling", "label", "label!", "until"});
    auto dangling = filter_list(filters, "dangling");
    // dangling=false or 0 widens the prune to every unused image, tagged or not; otherwise only
    // untagged images are candidates.
    bool all_unused = dangling && !dangling->empty() && ((*dangling)[0] == "false" || (*dangling)[0] == "0");
    auto labels = filter_list(filters, "label");
    auto not_labels = filter_list(filters, "label!");
    auto until = filter_list(filters, "until");
    std::optional<std::string> before;
    // Only the first until value is used.
    if (until && !until->empty()) before = (*until)[0];

    std::set<std::string> used;
    // Images used by any container, running or stopped, are never candidates.
    for (auto& use : container_uses()) used.insert(use.image_id);

    std::vector<std::shared_ptr<DockerImage>> candidates;
    std::map<std::string, int64_t> noted;  // layer digest -> its blob's size before the prune
    {
        std::lock_guard lock(gate);
        for (auto& [id, image] : images) {
            if (used.contains(id)) continue;
            if (!all_unused && !image->repo_tags().empty()) continue;
            auto image_labels = image->labels();
            if (!DockerLabels::match(image_labels, labels) || DockerLabels::excluded(image_labels, not_labels))
                continue;
            // A created time that doesn't parse counts as the earliest, so it passes any until
            // cutoff.
            auto created = parse_iso8601(image->created());
            if (!DockerTime::created(created ? *created : DockerTime::MIN_US, before)) continue;
            candidates.push_back(image);
        }
    }
    // Sizes are read before removal, since remove deletes the blobs.
    for (auto& image : candidates)
        for (auto& layer : image->layers())
            if (!noted.contains(layer)) noted[layer] = size(paths_.blob(layer));

    Json deleted = Json::array();
    for (auto& image : candidates) {
        try {
            for (auto& entry : remove(image->id(), false)) deleted.push_back(std::move(entry));
        } catch (const DockerError& error) {
            // In use by now, or already gone: it stays out of the report. Anything else
            // (the records couldn't be written) fails the prune.
            if (error.status() != 404 && error.status() != 409) throw;
        }
    }

    // Only layers that no remaining image names count as reclaimed: a layer of 100 bytes shared by
    // a removed image and a kept one adds 0.
    std::set<std::string> remaining;
    {
        std::lock_guard lock(gate);
        for (auto& [id, image] : images) remaining.insert(image->layers().begin(), image->layers().end());
    }
    int64_t reclaimed = 0;
    for (auto& [layer, bytes] : noted)
        if (!remaining.contains(layer)) reclaimed += bytes;

    Json answer = Json::object();
    answer["ImagesDeleted"] = deleted;
    answer["SpaceReclaimed"] = reclaimed;
    connection.respond_json(200, answer);
}

void ImageStore::distribution(const std::string& name, HttpRequest& request, HttpConnection& connection) {
    // The path arrives decoded: a "?", "#" or ".." in it must never reach the registry's address.
    ImageName::check(name);
    ImageName image_name(name);
    RegistryAuth auth = RegistryAuth::from_header(request.header("X-Registry-Auth"));
    // The registry is opened with false as its third argument, where push_one passes true.
    Registry registry(image_name, auth, false);
    // A digest in the name wins over a tag; with neither, "latest" is asked for.
    auto manifest = registry.get_manifest(image_name.digest() ? *image_name.digest()
                                                              : image_name.tag().value_or("latest"));
    Json platforms = Json::array();
    // Platforms come only from an index's "manifests" entries that carry a platform object; a
    // single manifest gives an empty list.
    if (const Json* entries = JsonData::array_of(manifest.json, "manifests"))
        for (auto& entry : *entries)
            if (const Json* platform = entry.is_object() ? JsonData::object_of(entry, "platform") : nullptr)
                platforms.push_back(*platform);
    Json descriptor = Json::object();
    descriptor["mediaType"] = manifest.media_type;
    descriptor["digest"] = manifest.digest;
    descriptor["size"] = manifest.size;
    Json answer = Json::object();
    answer["Descriptor"] = descriptor;
    answer["Platforms"] = platforms;
    connection.respond_json(200, answer);
}

void ImageStore::authenticate(const Json& options, HttpConnection& connection) {
    Registry::authenticate(options, connection);
}

}  // namespace Torka::Containers
