// The image store's core: the record file, the blob folder, lookups, the list, tags,
// removal with its conflicts, events and the image half of disk usage.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/Glob.h"
#include "base/Text.h"
#include "engine/EngineLog.h"
#include "images/ImageFiles.h"
#include "images/Registry.h"
#include "vm/ContainerAgent.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// An empty text passes all_of, so callers check the length first.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Strips one leading "sha256:", if present.
std::string without_prefix(std::string_view id) {
    return std::string(id.starts_with("sha256:") ? id.substr(7) : id);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether one of `tags` names the same reference as `name` (compared by the full form).
bool has_tag(const std::vector<std::string>& tags, const ImageName& name) {
    // Names are compared in full form, so differently written names of the same reference compare
    // equal.
    std::string full = name.full();
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) { return ImageName(tag).full() == full; });
}

// The registry hosts that builds know without asking (the default registry aside).
const char* const WELL_KNOWN_REGISTRIES[] = {"ghcr.io",         "quay.io",          "gcr.io",
                                             "public.ecr.aws",  "registry.gitlab.com", "mcr.microsoft.com",
                                             "registry.k8s.io", "localhost:5000"};

}  // namespace

ImageStore::ImageStore(ContainerPaths paths, std::shared_ptr<ContainerAgent> agent)
    : paths_(std::move(paths)), agent_(std::move(agent)) {
    // The value is in seconds and is taken only if the whole text parses and lies strictly between
    // 0 and 86400: "2.5" sets stall_us to 2500000, while "10s" is ignored.
    if (const char* stall = std::getenv("TORKA_REGISTRY_STALL_SECONDS"); stall && *stall) {
        char* end = nullptr;
        double seconds = std::strtod(stall, &end);
        if (end && *end == '\0' && seconds > 0 && seconds < 86400) {
            auto timeouts = Registry::timeouts();
            timeouts.stall_us = static_cast<int64_t>(seconds * 1e6);
            Registry::set_timeouts(timeouts);
        }
    }
    auto records = JsonData::read_file(paths_.images());
    // No record file at all is a store without images (a first pull may have been cut
    // short before its record); one that can't be read may still name blobs.
    struct stat info;
    // True when the file parsed as an array, or when no file exists at all; a file that exists but
    // didn't parse leaves it false.
    bool records_read = (records && records->is_array()) ||
                        (::lstat(paths_.images().c_str(), &info) != 0 && errno == ENOENT);
    if (records_read) {
        for (auto& record : *records) {
            if (!record.is_object()) continue;
            // Records that don't make an image are skipped; a later record with the same id
            // replaces an earlier one.
            if (auto image = DockerImage::from_record(record)) images[image->id()] = image;
        }
    }
    // The sweep runs after loading, so the names it keeps come from the records just read.
    sweep_blobs(records_read);
    remove_build_leftovers();
}

void ImageStore::sweep_blobs(bool records_read) {
    std::set<std::string> named;
    for (auto& [id, image] : images) {
        named.insert(paths_.blob(id));
        for (auto& layer : image->layers()) named.insert(paths_.blob(layer));
        for (auto& document : image->documents()) named.insert(paths_.blob(document));
    }
    DIR* folder = ::opendir(paths_.blobs().c_str());
    if (!folder) return;
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Hidden files are the scratch files of downloads and writes that never finished.
        bool scratch = name.starts_with(".");
        // A blob file is "sha256-" plus 64 hex digits, 71 characters in all; other files in the
        // folder are never touched.
        bool blob = name.size() == 71 && name.starts_with("sha256-") && is_hex(std::string_view(name).substr(7));
        std::string path = paths_.blobs() + "/" + name;
        // Scratch files always go. Unnamed blobs go only when the records were read, since an
        // unreadable record file may still name them.
        if (scratch || (records_read && blob && !named.contains(path))) doomed.push_back(path);
    }
    ::closedir(folder);
    // Deleting waits until the directory is closed, so readdir never sees the folder change under
    // it.
    for (auto& path : doomed) ImageFiles::try_delete(path);
    if (!doomed.empty())
        EngineLog::write("Torka's container engine: " + std::to_string(doomed.size()) +
                         " unfinished or unnamed image files were removed");
}

ImageStore::~ImageStore() = default;

size_t ImageStore::count() const {
    std::lock_guard lock(gate);
    return images.size();
}

std::vector<std::shared_ptr<DockerImage>> ImageStore::all_images() const {
    std::lock_guard lock(gate);
    std::vector<std::shared_ptr<DockerImage>> result;
    for (auto& [id, image] : images) result.push_back(image);
    return result;
}

std::vector<std::string> ImageStore::registry_hosts() const {
    // The set sorts and drops repeats; the default registry is removed even when a tag names it.
    std::set<std::string> hosts(std::begin(WELL_KNOWN_REGISTRIES), std::end(WELL_KNOWN_REGISTRIES));
    for (auto& image : all_images())
        for (auto& tag : image->repo_tags()) hosts.insert(ImageName(tag).registry());
    hosts.erase(ImageName::DEFAULT_DOMAIN);
    return {hosts.begin(), hosts.end()};
}

std::vector<ImageStore::ContainerUse> ImageStore::container_uses() const {
    // With no containers_ callback there are no uses, so removal meets no conflicts.
    return containers_ ? containers_() : std::vector<ContainerUse>{};
}

std::shared_ptr<DockerImage> ImageStore::find_by_id(const std::string& id) const {
    std::lock_guard lock(gate);
    auto found = images.find(id);
    return found == images.end() ? nullptr : found->second;
}

// ---- Records --------------------------------------------------------------------------

void ImageStore::register_image(std::shared_ptr<DockerImage> image) {
    // Through commit, so the new image is saved with the records or rolled back.
    commit([&] { images[image->id()] = image; });
}

// An empty change: it only writes the current records.
void ImageStore::save() { commit([] {}); }

// The map holds shared images that later changes mutate in place, so the name fields are copied
// separately for restore to set back.
ImageStore::Snapshot ImageStore::snapshot() const {
    std::lock_guard lock(gate);
    Snapshot before;
    before.images = images;
    for (auto& [id, image] : images)
        before.names[id] = {image->repo_tags(), image->repo_digests(), image->documents(), image->parent(),
                            image->tag_documents()};
    return before;
}

// Restores both the map and each image's names. at() requires every restored id to have its names
// in the snapshot, which snapshot() ensures.
void ImageStore::restore(const Snapshot& before) {
    std::lock_guard lock(gate);
    images = before.images;
    for (auto& [id, image] : images) {
        auto& names = before.names.at(id);
        image->set_repo_tags(names.tags);
        image->set_repo_digests(names.digests);
        image->set_documents(names.documents);
        image->set_parent(names.parent);
        image->set_tag_documents(names.tag_documents);
    }
}

// save_gate keeps whole commits from interleaving. change runs with gate held, and the records are
// serialised inside the same hold so they match the change.
void ImageStore::commit(const std::function<void()>& change) {
    std::lock_guard save_lock(save_gate);
    Snapshot before = snapshot();
    Json records = Json::array();
    try {
        std::lock_guard lock(gate);
        change();
        for (auto& [id, image] : images) records.push_back(image->record());
    } catch (...) {
        // A change that throws is undone in memory and rethrown.
        restore(before);
        throw;
    }
    try {
        // Synced, and renamed over the old file: after a crash either record file is whole.
        JsonData::write_atomically(paths_.images(), records);
    } catch (const std::exception& error) {
        // On a failed write the memory is set back to match the file on disk, and the error
        // becomes a 500.
        restore(before);
        std::string text = std::string("The image records couldn't be saved: ") + error.what();
        EngineLog::write("Torka's container engine: " + text);
        throw DockerError(500, text);
    }
}

// ---- Lookups --------------------------------------------------------------------------

std::shared_ptr<DockerImage> ImageStore::lookup(std::string_view reference) const {
    std::lock_guard lock(gate);
    std::string id = without_prefix(reference);
    // Twelve or more hex digits are tried first as an id prefix; the first image in map order
    // whose id starts with them is returned.
    if (id.size() >= 12 && is_hex(id)) {
        for (auto& [key, image] : images)
            if (without_prefix(key).starts_with(id)) return image;
        // A hex text that no id starts with may still be a repository name.
    }
    ImageName name(reference);
    // "sha256:" with fewer digits is an id prefix too (as a client passes the id a build
    // printed), never a name: it names the one image whose id starts with them.
    if (reference.starts_with("sha256:"))
        if (auto digits = name.id_digits()) {
            std::shared_ptr<DockerImage> found;
            for (auto& [key, image] : images) {
                // Ids are lowercased before comparing with the digits.
                if (!lowercase(without_prefix(key)).starts_with(*digits)) continue;
                if (found && found != image) return nullptr;  // ambiguous
                found = image;
            }
            return found;
        }
    if (name.digest()) {
        // A digest reference matches a stored repo digest of the form "repo@sha256:…".
        std::string wanted = name.familiar_repository() + "@" + *name.digest();
        for (auto& [key, image] : images)
            if (contains(image->repo_digests(), wanted)) return image;
        return nullptr;
    }
    // Otherwise the reference is matched as a tag, by full form.
    for (auto& [key, image] : images)
        if (has_tag(image->repo_tags(), name)) return image;
    return nullptr;
}

// These accessors read under gate, so they never see a half-applied commit.
std::vector<std::string> ImageStore::tags_of(const DockerImage& image) const {
    std::lock_guard lock(gate);
    return image.repo_tags();
}

std::vector<std::string> ImageStore::digests_of(const DockerImage& image) const {
    std::lock_guard lock(gate);
    return image.repo_digests();
}

Json ImageStore::summary_of(const DockerImage& image) const {
    std::lock_guard lock(gate);
    return image.summary();
}

// ---- List, inspect, history -----------------------------------------------------------

Json ImageStore::list(bool all, const Filters& filters) const {
    (void)all;
    auto images_now = all_images();
    // Newest first, comparing the created texts as strings.
    std::sort(images_now.begin(), images_now.end(),
              [](const auto& a, const auto& b) { return a->created() > b->created(); });
    auto dangling = filter_list(filters, "dangling");
    auto references = filter_list(filters, "reference");
    auto labels = filter_list(filters, "label");
    // Pattern lengths are checked before any matching, so one long pattern fails the whole request
    // with 400.
    if (references)
        for (auto& pattern : *references)
            if (pattern.size() > GLOB_LONGEST_PATTERN)
                throw DockerError(400, "The reference filter is longer than " + std::to_string(GLOB_LONGEST_PATTERN) +
                                           " bytes.");

    Json result = Json::array();
    std::lock_guard lock(gate);
    for (auto& image : images_now) {
        auto tags = image->repo_tags();
        if (dangling && !dangling->empty()) {
            // "true" or "1" keeps only untagged images; any other value keeps only tagged ones, so
            // "false" lists just the tagged.
            bool want_dangling = (*dangling)[0] == "true" || (*dangling)[0] == "1";
            if (want_dangling != tags.empty()) continue;
        }
        if (references) {
            bool matched = false;
            for (auto& tag : tags) {
                std::string repository = ImageName(tag).familiar_repository();
                for (auto& pattern : *references)
                    if (glob_match(pattern, tag) || glob_match(pattern, repository)) matched = true;
            }
            if (!matched) continue;
        }
        if (!DockerLabels::match(image->labels(), labels)) continue;
        result.push_back(image->summary());
    }
    return result;
}

Json ImageStore::inspect(std::string_view reference) const {
    ImageName::check(reference);
    std::lock_guard lock(gate);
    auto image = lookup(reference);
    if (!image) throw DockerError(404, "No such image: " + std::string(reference));
    return image->inspect();
}

Json ImageStore::history(std::string_view reference) const {
    ImageName::check(reference);
    std::lock_guard lock(gate);
    auto image = lookup(reference);
    if (!image) throw DockerError(404, "No such image: " + std::string(reference));
    return image->history();
}

// ---- Tags -----------------------------------------------------------------------------

void ImageStore::assign_tag(const ImageName& name, const std::shared_ptr<DockerImage>& image) {
    // Moves the tag: the same full name is taken off every other image, then the familiar form is
    // added here if it is absent. Callers run it inside commit.
    std::lock_guard lock(gate);
    std::string full = name.full();
    for (auto& [id, other] : images) {
        if (other == image) continue;
        auto tags = other->repo_tags();
        auto kept = tags;
        std::erase_if(kept, [&](const std::string& tag) { return ImageName(tag).full() == full; });
        if (kept.size() != tags.size()) other->set_repo_tags(std::move(kept));
    }
    auto tags = image->repo_tags();
    if (!has_tag(tags, name)) {
        tags.push_back(name.familiar());
        image->set_repo_tags(std::move(tags));
    }
}

void ImageStore::tag(std::string_view reference, const std::string& repository, const std::optional<std::string>& tag) {
    auto image = lookup(reference);
    if (!image) throw DockerError(404, "No such image: " + std::string(reference));
    if (repository.empty()) throw DockerError(400, "repository name must have at least one component");
    // A missing or empty tag becomes "latest": repository "app" with no tag gives "app:latest".
    std::string text = repository + ":" + (tag && !tag->empty() ? *tag : "latest");
    // A tag is a name that others will pull and push by: it must be one.
    ImageName::check(text);
    ImageName name(text);
    if (name.digest()) throw DockerError(400, "refusing to create a tag with a digest reference");
    commit([&] { assign_tag(name, image); });
    // The event goes out only after the commit succeeded.
    emit("tag", image->id(), name.familiar());
}

void ImageStore::add(std::shared_ptr<DockerImage> image, const std::optional<std::string>& tag) {
    std::string id = image->id();
    register_image(std::move(image));
    if (!tag) return;
    // "app:1" splits into "app" and "1"; "host:5000/app" has a "/" after its last colon, so it
    // goes whole as the repository and is tagged latest.
    auto colon = tag->rfind(':');
    // A ":" that belongs to a registry's port ("host:5000/app") is no tag separator.
    if (colon == std::string::npos || tag->find('/', colon) != std::string::npos) this->tag(id, *tag, std::nullopt);
    else this->tag(id, tag->substr(0, colon), tag->substr(colon + 1));
}

// ---- Removal --------------------------------------------------------------------------

std::vector<Json> ImageStore::remove(std::string_view reference, bool force) {
    auto image = lookup(reference);
    if (!image) throw DockerError(404, "No such image: " + std::string(reference));
    ImageName asked(reference);
    auto tags = image->repo_tags();
    bool by_name = has_tag(tags, asked);
    std::string id = image->id();

    // Removal by one of several tags only untags; the image and its other tags stay.
    if (by_name && tags.size() > 1) {
        std::string removed;
        commit([&] {
            auto now = image->repo_tags();
            std::string full = asked.full();
            for (auto& tag : now)
                if (removed.empty() && ImageName(tag).full() == full) removed = tag;
            std::erase(now, removed);
            image->set_repo_tags(std::move(now));
        });
        emit("untag", id, removed);
        return {Json{{"Untagged", removed}}};
    }

    std::vector<ContainerUse> users;
    for (auto& use : container_uses())
        if (use.image_id == id) users.push_back(use);
    // Conflicts show the name that was asked for, or the first 12 hex digits of the id.
    std::string shown = by_name ? asked.familiar() : without_prefix(id).substr(0, 12);
    // A running container blocks removal even with force.
    for (auto& user : users)
        if (user.running)
            throw DockerError(409, "conflict: unable to delete " + shown +
                                       " (cannot be forced) - image is being used by running container " +
                                       user.container_id.substr(0, 12));
    if (!users.empty() && !force)
        throw DockerError(409, "conflict: unable to delete " + shown +
                                   " (must be forced) - image is being used by stopped container " +
                                   users.front().container_id.substr(0, 12));
    // With force and only stopped users, the tags go but the image stays: the asked one when
    // removed by name, all of them when removed by id.
    if (!users.empty()) {
        std::vector<std::string> dropped;
        commit([&] {
            auto now = image->repo_tags();
            if (by_name) {
                std::string full = asked.full();
                for (auto& tag : now)
                    if (ImageName(tag).full() == full) dropped.push_back(tag);
            } else {
                dropped = now;
            }
            std::erase_if(now, [&](const std::string& tag) { return contains(dropped, tag); });
            image->set_repo_tags(std::move(now));
        });
        std::vector<Json> answer;
        for (auto& tag : dropped) {
            emit("untag", id, tag);
            answer.push_back(Json{{"Untagged", tag}});
        }
        return answer;
    }

    std::vector<Json> answer;
    std::vector<std::string> doomed_blobs;
    // key names the image's unpacked root in the VM and its gate.
    std::string key = image->key();
    // An unpack of this image that runs now finishes first, so its root goes with the
    // image instead of being left behind in the VM.
    auto unpack_gate = key_gate(key);
    std::lock_guard unpack_lock(unpack_gate->mutex);
    commit([&] {
        // Another removal may have taken the image while this one waited.
        if (!images.contains(id)) throw DockerError(404, "No such image: " + std::string(reference));
        tags = image->repo_tags();
        for (auto& tag : tags) answer.push_back(Json{{"Untagged", tag}});
        for (auto& digest : image->repo_digests()) answer.push_back(Json{{"Untagged", digest}});
        answer.push_back(Json{{"Deleted", id}});
        // Taking the image out of images and unpacked inside the commit means a failed save
        // restores the image to the map.
        images.erase(id);
        unpacked.erase(key);
        // Blobs another image names, or a running pull holds, stay.
        std::set<std::string> kept;
        for (auto& [other_id, other] : images) {
            kept.insert(other_id);
            for (auto& layer : other->layers()) kept.insert(layer);
            for (auto& document : other->documents()) kept.insert(document);
        }
        // A digest held by a running pull is kept.
        for (auto& [digest, count] : pulling) kept.insert(digest);
        std::vector<std::string> candidates = image->layers();
        for (auto& document : image->documents()) candidates.push_back(document);
        for (auto& digest : candidates)
            if (!kept.contains(digest) && !contains(doomed_blobs, digest)) doomed_blobs.push_back(digest);
        // The config blob lies under the id, and is kept only while a pull holds it.
        if (!pulling.contains(id)) doomed_blobs.push_back(id);  // the config blob
    });
    // The mark goes first: a removal cut short must leave a root that no unpack takes
    // for a finished one.
    std::string root = "/data/images/" + key;
    if (agent_)
        agent_->remove_in_vm(root, "rm -f " + ContainerAgent::quote(root + "/.complete") + " && rm -rf " +
                                       ContainerAgent::quote(root));
    // The record file no longer names the blobs: only now may they go.
    for (auto& digest : doomed_blobs) ImageFiles::try_delete(paths_.blob(digest));
    // The event names the first tag, or the id when the image had none.
    emit("delete", id, tags.empty() ? id : tags.front());
    return answer;
}

void ImageStore::emit(const std::string& action, const std::string& id, const std::string& name) {
    // Without an event sink, nothing is published.
    if (!events_) return;
    events_->publish(DockerEvent("image", action, id, Labels{{"name", name}}));
}

// ---- Disk usage -----------------------------------------------------------------------

ImageStore::DiskUsage ImageStore::disk_usage(const std::map<std::string, int>& containers) const {
    auto images_now = all_images();
    std::sort(images_now.begin(), images_now.end(),
              [](const auto& a, const auto& b) { return a->created() > b->created(); });
    // Each distinct layer: how many images name it, and its blob's size (asked once).
    std::map<std::string, int> holders;
    std::map<std::string, int64_t> sizes;
    for (auto& image : images_now) {
        // A layer repeated within one image counts once for it.
        std::set<std::string> distinct(image->layers().begin(), image->layers().end());
        for (auto& layer : distinct) {
            holders[layer]++;
            if (!sizes.contains(layer)) sizes[layer] = size(paths_.blob(layer));
        }
    }
    std::set<std::string> used_layers;
    for (auto& image : images_now) {
        auto found = containers.find(image->id());
        // Only images with at least one container make their layers used.
        if (found != containers.end() && found->second > 0)
            used_layers.insert(image->layers().begin(), image->layers().end());
    }
    DiskUsage usage;
    // Each distinct layer's size counts once in layers_size; it is reclaimable unless an image in
    // use names it.
    for (auto& [layer, bytes] : sizes) {
        usage.layers_size += bytes;
        if (!used_layers.contains(layer)) usage.reclaimable += bytes;
    }
    for (auto& image : images_now) {
        int64_t shared = 0;
        std::set<std::string> distinct(image->layers().begin(), image->layers().end());
        for (auto& layer : distinct)
            if (holders[layer] > 1) shared += sizes[layer];
        Json item = summary_of(*image);
        auto found = containers.find(image->id());
        item["Containers"] = found == containers.end() ? 0 : found->second;
        item["SharedSize"] = shared;
        usage.items.push_back(std::move(item));
    }
    return usage;
}

void ImageStore::vm_stopped() {
    std::lock_guard lock(gate);
    // After the VM stops, nothing counts as unpacked, so later unpacks start afresh.
    unpacked.clear();
}

// ---- Blobs ----------------------------------------------------------------------------

int64_t ImageStore::size(const std::string& path) {
    struct stat info;
    // A missing or non-regular file counts as 0 bytes.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<int64_t>(info.st_size);
}

std::optional<std::string> ImageStore::keep_document(std::string_view data) {
    // The digest is computed from the bytes themselves. An existing file with that name is taken
    // as is, without reading it.
    std::string digest = "sha256:" + sha256_hex(data);
    std::string target = paths_.blob(digest);
    struct stat info;
    if (::stat(target.c_str(), &info) == 0) return digest;
    try {
        // The bytes are written to a hidden .part file first, then placed. sweep_blobs removes
        // hidden files left behind by writes that were cut short.
        std::string temporary = paths_.blobs() + "/." + random_hex(8) + ".part";
        JsonData::write_file_atomically(temporary, data, 0644);
        place_file(temporary, target);
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: a manifest couldn't be kept: ") + error.what());
        return std::nullopt;
    }
    return digest;
}

bool ImageStore::keep_config(std::string_view data, const std::string& id) {
    // The file is named by the id passed in; the bytes are not hashed here.
    std::string target = paths_.blob(id);
    struct stat info;
    if (::stat(target.c_str(), &info) == 0) return true;
    try {
        std::string temporary = paths_.blobs() + "/." + random_hex(8) + ".part";
        JsonData::write_file_atomically(temporary, data, 0644);
        place_file(temporary, target);
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: an image config couldn't be kept: ") + error.what());
        return false;
    }
    return true;
}

std::string ImageStore::config_data(const DockerImage& image) const {
    auto data = read_text_file(paths_.blob(image.id()));
    // When errno is 0, ENOENT is reported instead.
    if (!data) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), paths_.blob(image.id()));
    return *data;
}

// ---- Holds ----------------------------------------------------------------------------

void ImageStore::hold(std::vector<std::string>& held, const std::string& digest) {
    // The digest is listed for the caller and counted in pulling, so a removal that runs meanwhile
    // keeps its blob.
    held.push_back(digest);
    std::lock_guard lock(gate);
    pulling[digest]++;
}

void ImageStore::release(const std::vector<std::string>& held, bool failed) {
    std::lock_guard lock(gate);
    for (auto& digest : held) {
        auto found = pulling.find(digest);
        if (found == pulling.end()) continue;
        // Counts step down and drop out at zero, so overlapping pulls of one digest each hold it.
        if (found->second >= 2) found->second--;
        else pulling.erase(found);
    }
    if (!failed) return;
    std::set<std::string> named;
    for (auto& [id, image] : images) {
        named.insert(id);
        for (auto& layer : image->layers()) named.insert(layer);
        for (auto& document : image->documents()) named.insert(document);
    }
    // After a failed pull, held blobs that no image names and no other pull holds are deleted.
    for (auto& digest : held)
        if (!named.contains(digest) && !pulling.contains(digest)) ImageFiles::try_delete(paths_.blob(digest));
}

}  // namespace Torka::Containers
