/*
 * Builds DockerImage values two ways, from a config blob when an image is created and from a
 * stored record when the store loads, and turns them back into the store record and the API
 * answers. The config is kept as compact JSON text and reparsed by document() on every read, so
 * config(), labels(), inspect() and history() each work on a fresh copy. The mutable lists are
 * read through locking getters that return copies. from_record() reads the member names record()
 * writes, filling absent ones with defaults.
 */
#include "images/DockerImage.h"

#include "base/DockerError.h"
#include "base/Time.h"
#include "images/ImageJson.h"

namespace Torka::Containers {

DockerImage::DockerImage(std::string_view config, std::string id, const std::vector<ImageName>& tags,
                         std::vector<std::string> digests, std::vector<std::string> layers, int64_t size) {
    // Parsing and writing back leaves the compact form, so document_text need not match the blob's
    // bytes; the id is stored as the caller gives it, not computed from them.
    auto document = JsonData::parse(config);
    if (!document || !document->is_object()) throw DockerError(500, "The image's config isn't JSON.");
    document_text = JsonData::text(*document);
    for (auto& tag : tags) repo_tags_value.push_back(tag.familiar());
    repo_digests_value = std::move(digests);
    layers_ = std::move(layers);
    id_ = std::move(id);
    // A config without "created" takes the current wall-clock time in API form, while architecture
    // and os fall back to amd64 and linux and variant stays absent.
    created_ = ImageJson::string_member(*document, "created").value_or(api_time(real_time_us()));
    architecture_ = ImageJson::string_member(*document, "architecture").value_or("amd64");
    os_ = ImageJson::string_member(*document, "os").value_or("linux");
    variant_ = ImageJson::string_member(*document, "variant");
    size_ = size;
}

std::shared_ptr<DockerImage> DockerImage::from_record(const Json& record) {
    auto id = ImageJson::string_member(record, "Id");
    if (!id || !record.contains("Document") || !record["Document"].is_object()) return nullptr;
    // Built with new because the default constructor is private, which std::make_shared could not
    // reach.
    std::shared_ptr<DockerImage> image(new DockerImage());
    image->id_ = *id;
    image->document_text = JsonData::text(record["Document"]);
    // Missing or mistyped lists become empty rather than failing the load; only Id and Document
    // are required.
    image->repo_tags_value = ImageJson::string_list_member(record, "RepoTags").value_or(std::vector<std::string>{});
    image->repo_digests_value =
        ImageJson::string_list_member(record, "RepoDigests").value_or(std::vector<std::string>{});
    image->layers_ = ImageJson::string_list_member(record, "Layers").value_or(std::vector<std::string>{});
    image->documents_value = ImageJson::string_list_member(record, "Documents").value_or(std::vector<std::string>{});
    // A record without Created reads as ZERO_TIME, not the current time as in the constructor, so
    // reloading never changes an image's age.
    image->created_ = ImageJson::string_member(record, "Created").value_or(ZERO_TIME);
    image->architecture_ = ImageJson::string_member(record, "Architecture").value_or("amd64");
    image->os_ = ImageJson::string_member(record, "Os").value_or("linux");
    image->variant_ = ImageJson::string_member(record, "Variant");
    image->size_ = ImageJson::int_member(record, "Size").value_or(0);
    // An absent Parent becomes "", the same value record() omits, so an image without a parent
    // round-trips.
    image->parent_value = ImageJson::string_member(record, "Parent").value_or("");
    image->tag_documents_value =
        ImageJson::string_map_member(record, "TagDocuments").value_or(std::map<std::string, std::string>{});
    return image;
}

std::vector<std::string> DockerImage::repo_tags() const {
    // Each getter copies under the lock, so the caller's vector stays valid however
    // set_repo_tags() runs later.
    std::lock_guard lock(gate);
    return repo_tags_value;
}

void DockerImage::set_repo_tags(std::vector<std::string> value) {
    std::lock_guard lock(gate);
    repo_tags_value = std::move(value);
}

std::vector<std::string> DockerImage::repo_digests() const {
    std::lock_guard lock(gate);
    return repo_digests_value;
}

void DockerImage::set_repo_digests(std::vector<std::string> value) {
    std::lock_guard lock(gate);
    repo_digests_value = std::move(value);
}

std::string DockerImage::parent() const {
    std::lock_guard lock(gate);
    return parent_value;
}

void DockerImage::set_parent(std::string value) {
    std::lock_guard lock(gate);
    parent_value = std::move(value);
}

std::vector<std::string> DockerImage::documents() const {
    std::lock_guard lock(gate);
    return documents_value;
}

void DockerImage::set_documents(std::vector<std::string> value) {
    std::lock_guard lock(gate);
    documents_value = std::move(value);
}

std::map<std::string, std::string> DockerImage::tag_documents() const {
    std::lock_guard lock(gate);
    return tag_documents_value;
}

void DockerImage::set_tag_documents(std::map<std::string, std::string> value) {
    std::lock_guard lock(gate);
    tag_documents_value = std::move(value);
}

Json DockerImage::document() const {
    auto parsed = JsonData::parse(document_text);
    // A document that fails to parse yields an empty object, so readers never see a parse error
    // after construction.
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

// Skips seven characters and takes at most 24: "sha256:" followed by 64 hex digits gives hex
// digits 1 to 24; an id of seven or fewer characters gives "".
std::string DockerImage::key() const { return id_.substr(std::min<size_t>(7, id_.size()), 24); }

Json DockerImage::config() const {
    Json parsed = document();
    const Json* config = JsonData::object_of(parsed, "config");
    return config ? *config : Json::object();
}

std::map<std::string, std::string> DockerImage::labels() const {
    return ImageJson::string_map_member(config(), "Labels").value_or(std::map<std::string, std::string>{});
}

// Unix seconds of a creation time text, 0 when it does not parse.
static int64_t unix_seconds(const std::optional<std::string>& text) {
    if (!text) return 0;
    auto parsed = parse_iso8601(*text);
    // parse_iso8601 yields microseconds; dividing by 1000000 truncates toward zero, so
    // "1970-01-01T00:00:02Z" gives 2000000 and then 2.
    return parsed ? *parsed / 1000000 : 0;
}

Json DockerImage::record() const {
    Json record = Json::object();
    record["Id"] = id_;
    record["RepoTags"] = JsonData::string_array(repo_tags());
    record["RepoDigests"] = JsonData::string_array(repo_digests());
    record["Created"] = created_;
    record["Architecture"] = architecture_;
    record["Os"] = os_;
    record["Size"] = size_;
    record["Document"] = document();
    record["Layers"] = JsonData::string_array(layers_);
    // Variant, Parent, Documents and TagDocuments are written only when set, so from_record()
    // reads their absence back as none, "" and empty containers.
    if (variant_) record["Variant"] = *variant_;
    std::string parent_id = parent();
    if (!parent_id.empty()) record["Parent"] = parent_id;
    auto kept = documents();
    if (!kept.empty()) record["Documents"] = JsonData::string_array(kept);
    auto tagged = tag_documents();
    if (!tagged.empty()) {
        Json map = Json::object();
        for (auto& [tag, digest] : tagged) map[tag] = digest;
        record["TagDocuments"] = map;
    }
    return record;
}

Json DockerImage::summary() const {
    Json summary = Json::object();
    summary["Id"] = id_;
    summary["ParentId"] = parent();
    summary["RepoTags"] = JsonData::string_array(repo_tags());
    summary["RepoDigests"] = JsonData::string_array(repo_digests());
    // Created is converted from the ISO text to Unix seconds, 0 when it does not parse; SharedSize
    // and Containers are always -1 and VirtualSize repeats Size.
    summary["Created"] = unix_seconds(created_);
    summary["Size"] = size_;
    summary["SharedSize"] = -1;
    summary["VirtualSize"] = size_;
    summary["Labels"] = JsonData::map_object(labels());
    summary["Containers"] = -1;
    return summary;
}

Json DockerImage::inspect() const {
    // The document is parsed once here and shared by Comment, Author, Config and RootFS.
    Json doc = document();
    Json inspect = Json::object();
    inspect["Id"] = id_;
    inspect["RepoTags"] = JsonData::string_array(repo_tags());
    inspect["RepoDigests"] = JsonData::string_array(repo_digests());
    inspect["Parent"] = parent();
    inspect["Comment"] = ImageJson::string_member(doc, "comment").value_or("");
    inspect["Created"] = created_;
    inspect["DockerVersion"] = "";
    inspect["Author"] = ImageJson::string_member(doc, "author").value_or("");
    const Json* config = JsonData::object_of(doc, "config");
    inspect["Config"] = config ? *config : Json::object();
    inspect["Architecture"] = architecture_;
    inspect["Os"] = os_;
    inspect["Size"] = size_;
    inspect["VirtualSize"] = size_;
    inspect["GraphDriver"] = Json{{"Name", "overlayfs"}, {"Data", nullptr}};
    Json layers = Json::array();
    if (const Json* rootfs = JsonData::object_of(doc, "rootfs")) {
        // diff_ids is copied as it stands when present and not null; a missing rootfs or diff_ids
        // leaves Layers an empty array.
        auto found = rootfs->find("diff_ids");
        if (found != rootfs->end() && !found->is_null()) layers = *found;
    }
    inspect["RootFS"] = Json{{"Type", "layers"}, {"Layers", layers}};
    inspect["Metadata"] = Json{{"LastTagTime", ZERO_TIME}};
    // Newer API versions dropped "ContainerConfig", but docker-compose 1.29 negotiates the
    // newest version and still reads its "Volumes" whenever it recreates a container.
    inspect["ContainerConfig"] = empty_container_config();
    if (variant_) inspect["Variant"] = *variant_;
    return inspect;
}

Json DockerImage::empty_container_config() {
    return Json{{"Hostname", ""},      {"Domainname", ""}, {"User", ""},         {"AttachStdin", false},
                {"AttachStdout", false}, {"AttachStderr", false}, {"Tty", false}, {"OpenStdin", false},
                {"StdinOnce", false},  {"Env", nullptr},   {"Cmd", nullptr},     {"Image", ""},
                {"Volumes", nullptr},  {"WorkingDir", ""}, {"Entrypoint", nullptr}, {"OnBuild", nullptr},
                {"Labels", nullptr}};
}

Json DockerImage::history() const {
    Json doc = document();
    Json result = Json::array();
    const Json* entries = JsonData::array_of(doc, "history");
    if (!entries) return result;
    // Non-object entries are dropped before the reversal, so the newest flag lands on the last
    // object entry: [A, B, 5, C] gives C, B, A.
    std::vector<const Json*> objects;
    for (auto& entry : *entries)
        if (entry.is_object()) objects.push_back(&entry);
    bool newest = true;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        const Json& entry = **it;
        Json item = Json::object();
        // Only the newest entry carries the image's id and tags; older ones get "<missing>" and no
        // tags, and every Size is 0.
        item["Id"] = newest ? id_ : std::string("<missing>");
        item["Created"] = unix_seconds(ImageJson::string_member(entry, "created"));
        item["CreatedBy"] = ImageJson::string_member(entry, "created_by").value_or("");
        item["Tags"] = newest ? JsonData::string_array(repo_tags()) : Json::array();
        item["Size"] = 0;
        item["Comment"] = ImageJson::string_member(entry, "comment").value_or("");
        result.push_back(std::move(item));
        newest = false;
    }
    return result;
}

}  // namespace Torka::Containers
