// Pushing images: the layers, the config and a fresh OCI manifest of each chosen tag go
// to the registry that the tag names, with progress as a chunked JSON stream. Blobs go
// byte for byte as they lie in Blobs/; a layer the registry holds in another repository
// of the same registry is mounted from there instead of uploaded.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/ImageFiles.h"
#include "images/Registry.h"

#include <algorithm>
#include <set>

namespace Torka::Containers {

namespace {

// The pushed manifest always takes the OCI manifest type and names its config with the OCI config
// type, whatever form the image arrived in; each layer descriptor takes its type from
// layer_media_type instead.
constexpr const char* OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* OCI_CONFIG = "application/vnd.oci.image.config.v1+json";

// A per-layer line keyed by the short id, with an empty progressDetail object, so a client shows
// the status with no progress bar.
Json progress(const std::string& status, const std::string& id) {
    Json message = Json::object();
    message["status"] = status;
    message["progressDetail"] = Json::object();
    message["id"] = id;
    return message;
}

// A line with a status and no id, so a client shows it on its own rather than against a layer.
Json status_message(const std::string& status) {
    Json message = Json::object();
    message["status"] = status;
    return message;
}

// Takes the list by value, adds b, sorts, then drops repeats. Adding a value already present only
// sorts: {"b","a"} plus "a" gives {"a","b"}.
std::vector<std::string> sorted_union(std::vector<std::string> a, const std::string& b) {
    a.push_back(b);
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

}  // namespace

// Chooses what to push. A non-empty tag argument wins, then the tag written in target; otherwise
// every local tag in target's repository, sorted with duplicates dropped. For example, target
// "app" with local tags "app:1", "app:2" and "web:1" gives {"app:1", "app:2"}, and an empty result
// means nothing local matched.
std::vector<std::string> ImageStore::push_tags(const ImageName& target, const std::optional<std::string>& tag) const {
    if (tag && !tag->empty()) return {ImageName(target.familiar_repository() + ":" + *tag).familiar()};
    if (target.tag()) return {ImageName(target.familiar_repository() + ":" + *target.tag()).familiar()};
    std::vector<std::string> tags;
    {
        // gate is held only while the tags are read; the sort and dedupe run after it is released.
        std::lock_guard lock(gate);
        for (auto& [id, image] : images)
            for (auto& name : image->repo_tags())
                if (ImageName(name).familiar_repository() == target.familiar_repository()) tags.push_back(name);
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

std::vector<std::string> ImageStore::mount_sources(const std::string& digest, const ImageName& target) const {
    // Repositories of the same registry that are known to hold the layer: those whose
    // manifest of an image with this layer was pulled from or pushed to them.
    std::set<std::string> seen;
    // seen drops repeats while sources keeps first-seen order, so push_layer's front() is the
    // first matching repository in map order.
    std::vector<std::string> sources;
    std::lock_guard lock(gate);
    for (auto& [id, image] : images) {
        auto& layers = image->layers();
        if (std::find(layers.begin(), layers.end(), digest) == layers.end()) continue;
        for (auto& repo_digest : image->repo_digests()) {
            ImageName source(repo_digest);
            // A mount names only a repository, so the source must be on the target's registry; the
            // target's own repository is left out.
            if (source.registry() != target.registry() || source.repository() == target.repository()) continue;
            if (seen.insert(source.repository()).second) sources.push_back(source.repository());
        }
    }
    return sources;
}

void ImageStore::push_layer(Registry& registry, const std::string& digest, const ImageName& target,
                            const ProgressFunc& report) {
    // The digest is "sha256:" followed by hex, so substr(7, 12) gives the 12 hex digits shown as
    // the layer's short id.
    std::string short_id = digest.substr(7, 12);
    // When has_blob reports the blob present, nothing is mounted or uploaded.
    if (registry.has_blob(digest)) {
        report(progress("Layer already exists", short_id));
        return;
    }
    std::optional<std::string> upload_address;
    auto sources = mount_sources(digest, target);
    if (!sources.empty()) {
        // One try: a registry that can't mount starts an ordinary upload instead, whose
        // address the upload below goes on with.
        upload_address = registry.mount(digest, sources.front());
        // An empty result means the mount took, so there is nothing left to upload.
        if (!upload_address) {
            report(progress("Mounted from " + sources.front(), short_id));
            return;
        }
    }
    report(progress("Pushing", short_id));
    // With a mount that was refused, upload_address continues the upload that mount began; with no
    // sources it stays empty and upload starts its own.
    registry.upload(digest, paths_.blob(digest), upload_address);
    report(progress("Pushed", short_id));
}

void ImageStore::push_one(const std::string& tag, const RegistryAuth& auth, const ProgressFunc& report) {
    // A tag whose image is gone since push() checked it is skipped without a message.
    auto image = lookup(tag);
    if (!image) return;
    ImageName tag_name(tag);
    Registry registry(tag_name, auth, true);

    Json layers = Json::array();
    // Each layer reaches the registry before the manifest that names it. The descriptor's size
    // comes from the local blob and is 0 when that file is missing or not regular.
    for (auto& digest : image->layers()) {
        push_layer(registry, digest, tag_name, report);
        std::string path = paths_.blob(digest);
        Json descriptor = Json::object();
        descriptor["mediaType"] = layer_media_type(path);
        descriptor["digest"] = digest;
        descriptor["size"] = size(path);
        layers.push_back(std::move(descriptor));
    }

    // config_data throws system_error when the config blob is missing; push() turns that into an
    // error chunk.
    std::string config = config_data(*image);
    std::string config_digest = "sha256:" + sha256_hex(config);
    if (!registry.has_blob(config_digest)) {
        // The config blob lies in Blobs/ under the image id, which is its digest.
        std::string blob = paths_.blob(config_digest);
        // The stored blob is sent as it is only when its digest is the id and its size matches the
        // bytes just read. Otherwise the bytes go through a private 0600 file under transfers,
        // which is deleted whether or not the upload succeeds.
        if (config_digest == image->id() && size(blob) == static_cast<int64_t>(config.size())) {
            registry.upload(config_digest, blob);
        } else {
            std::string file = paths_.transfers() + "/push-" + random_hex(6) + ".json";
            try {
                JsonData::write_file_atomically(file, config, 0600);
                registry.upload(config_digest, file);
            } catch (...) {
                ImageFiles::try_delete(file);
                throw;
            }
            ImageFiles::try_delete(file);
        }
    }

    Json manifest = Json::object();
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = OCI_MANIFEST;
    Json config_descriptor = Json::object();
    config_descriptor["mediaType"] = OCI_CONFIG;
    config_descriptor["digest"] = config_digest;
    config_descriptor["size"] = static_cast<int64_t>(config.size());
    manifest["config"] = config_descriptor;
    manifest["layers"] = layers;
    std::string data = manifest.dump();

    // A name with no tag is pushed as "latest", which is also the reference in the reports below.
    std::string reference = tag_name.tag().value_or("latest");
    std::string digest = registry.put_manifest(data, OCI_MANIFEST, reference);
    // Stores the exact manifest bytes in Blobs/ under their own sha256; nullopt when they couldn't
    // be written.
    auto kept = keep_document(data);

    commit([&] {
        // Recorded as "repo@digest", the form that mount_sources and lookup by digest later match
        // against.
        image->set_repo_digests(sorted_union(image->repo_digests(), tag_name.familiar_repository() + "@" + digest));
        // The document is recorded only when the local digest equals the registry's answer, so
        // tag_documents never names bytes other than those the registry holds.
        if (kept && *kept == digest) {
            image->set_documents(sorted_union(image->documents(), *kept));
            auto documents = image->tag_documents();
            documents[tag_name.familiar()] = *kept;
            image->set_tag_documents(std::move(documents));
        }
    });

    int64_t length = static_cast<int64_t>(data.size());
    // For example "latest: digest: sha256:… size: 523".
    report(status_message(reference + ": digest: " + digest + " size: " + std::to_string(length)));
    Json aux = Json::object();
    aux["Tag"] = reference;
    aux["Digest"] = digest;
    aux["Size"] = length;
    Json closing = Json::object();
    closing["progressDetail"] = Json::object();
    closing["aux"] = aux;
    report(closing);
    // The familiar tag serves as both the event's id and its name.
    emit("push", tag_name.familiar(), tag_name.familiar());
}

void ImageStore::push(const std::string& name, HttpRequest& request, HttpConnection& connection) {
    // The auth header is read before the stream starts.
    RegistryAuth auth = RegistryAuth::from_header(request.header("X-Registry-Auth"));
    // After the chunked 200 begins, the status can no longer change: failures can only go out as
    // error chunks, hence the catch below.
    connection.start_chunked(200, "application/json");
    auto report = [&](const Json& message) { connection.chunk_json(message); };
    try {
        ImageName target(name);
        auto tags = push_tags(target, request.value("tag"));
        // An empty tag list counts as incomplete. Each tag must still resolve now, since images
        // may have been removed after push_tags.
        bool complete = !tags.empty();
        for (auto& tag : tags) complete = complete && lookup(tag) != nullptr;
        if (!complete) {
            report(chunk_error("An image does not exist locally with the tag: " + target.familiar_repository()));
        } else {
            report(status_message("The push refers to repository [" + target.registry() + "/" +
                                  target.repository() + "]"));
            // Tags go one after another; an exception in one stops the rest and is reported as the
            // last chunk.
            for (auto& tag : tags) push_one(tag, auth, report);
        }
    } catch (const std::exception& error) {
        report(chunk_error(error.what()));
    }
    // Reached after the pushes or after the error chunk, so the stream is closed on both paths.
    connection.end_chunks();
}

}  // namespace Torka::Containers
