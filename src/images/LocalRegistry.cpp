// The local registry service: the read half of the OCI distribution API over the images
// of the store, which BuildKit in the VM asks as its registry mirror. Pulled images are
// answered with the registry's own documents (same bytes, same digests); images made
// here get an OCI manifest and index generated for them and kept for the engine's life.
#include "images/ImageStore.h"

#include "base/Text.h"
#include "base/UniqueFd.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/Platform.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

namespace {

constexpr const char* OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* OCI_INDEX = "application/vnd.oci.image.index.v1+json";
constexpr const char* OCI_CONFIG = "application/vnd.oci.image.config.v1+json";
// The most bytes of a blob read as a manifest; a larger blob is none.
constexpr int64_t MANIFEST_LIMIT = 4194303;
// Blobs are sent in pieces of at most this size, never held whole.
constexpr size_t BLOB_PIECE = 1024 * 1024;

void not_found(HttpConnection& connection) { connection.error(404, "not found"); }

bool is_sha256_digest(std::string_view digest) {
    if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
    return std::all_of(digest.begin() + 7, digest.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A document's own media type goes into a header: only a printable one-line text does.
bool is_header_text(std::string_view text) {
    return !text.empty() && text.size() <= 255 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The canonical bytes of a document: members in byte order of their names at every level
// (nlohmann::json keeps its objects sorted), compact.
std::string canonical(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether an image built for `image`'s platform serves a client that wants `wanted`.
// An image or a request without a variant matches any; "v8" is what arm64 means anyway.
bool suits(const DockerImage& image, const Platform& wanted) {
    if (wanted.os() != image.os() || wanted.architecture() != image.architecture()) return false;
    std::optional<std::string> want = wanted.variant();
    if (want && *want == "v8" && image.architecture() == "arm64") want.reset();
    const auto& have = image.variant();
    if (!want || !have || have->empty()) return true;
    return *want == *have;
}

// Reads exactly `size` bytes from the start of `fd`; none when the file ends first.
std::optional<std::string> read_whole(int fd, size_t size) {
    std::string data(size, '\0');
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::read(fd, data.data() + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    return data;
}

}  // namespace

ImageStore::OciDocuments ImageStore::oci_documents(const DockerImage& image) const {
    OciDocuments documents;
    documents.config = config_data(image);
    documents.config_digest = "sha256:" + sha256_hex(documents.config);

    nlohmann::json config = nlohmann::json::object();
    config["mediaType"] = OCI_CONFIG;
    config["digest"] = documents.config_digest;
    config["size"] = static_cast<int64_t>(documents.config.size());
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& digest : image.layers()) {
        std::string path = paths_.blob(digest);
        nlohmann::json layer = nlohmann::json::object();
        layer["mediaType"] = layer_media_type(path);
        layer["digest"] = digest;
        layer["size"] = size(path);
        layers.push_back(std::move(layer));
    }
    nlohmann::json manifest = nlohmann::json::object();
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = OCI_MANIFEST;
    manifest["config"] = std::move(config);
    manifest["layers"] = std::move(layers);
    documents.manifest = canonical(manifest);
    documents.manifest_digest = "sha256:" + sha256_hex(documents.manifest);

    nlohmann::json platform = nlohmann::json::object();
    platform["architecture"] = image.architecture();
    platform["os"] = image.os();
    if (image.variant() && !image.variant()->empty()) platform["variant"] = *image.variant();
    nlohmann::json entry = nlohmann::json::object();
    entry["mediaType"] = OCI_MANIFEST;
    entry["digest"] = documents.manifest_digest;
    entry["size"] = static_cast<int64_t>(documents.manifest.size());
    entry["platform"] = std::move(platform);
    nlohmann::json index = nlohmann::json::object();
    index["schemaVersion"] = 2;
    index["mediaType"] = OCI_INDEX;
    index["manifests"] = nlohmann::json::array({std::move(entry)});
    documents.index = canonical(index);
    documents.index_digest = "sha256:" + sha256_hex(documents.index);
    return documents;
}

void ImageStore::keep_build_document(const std::string& data, const std::string& digest,
                                     const std::string& media_type) {
    std::lock_guard lock(gate);
    // A digest names its bytes: a document kept once never changes.
    build_documents.try_emplace(digest, KeptDocument{data, media_type});
}

std::optional<ImageStore::KeptDocument> ImageStore::build_document(const std::string& digest) const {
    std::lock_guard lock(gate);
    auto found = build_documents.find(digest);
    if (found == build_documents.end()) return std::nullopt;
    return found->second;
}

void ImageStore::serve_registry(const std::vector<std::string>& components, HttpRequest& request,
                                HttpConnection& connection) {
    // host, the repository's components, "manifests" or "blobs", the reference
    size_t count = components.size();
    if (count < 4) return not_found(connection);
    const std::string& kind = components[count - 2];
    const std::string& reference = components[count - 1];
    if (kind != "manifests" && kind != "blobs") return not_found(connection);
    if (reference.starts_with("sha256:")) return serve_content(reference, kind == "manifests", request, connection);
    if (kind == "blobs") return not_found(connection);

    std::vector<std::string> repository(components.begin() + 1, components.end() - 2);
    std::string text = components[0] + "/" + join(repository, "/") + ":" + reference;
    try {
        ImageName::check(text);
    } catch (const std::exception&) {
        return not_found(connection);
    }
    ImageName name(text);
    auto image = lookup(name.full());
    if (!image) return not_found(connection);

    // An image that came from this repository of a registry: the registry's own document.
    std::string familiar_repository = name.familiar_repository();
    std::optional<std::string> registry_document;
    bool from_registry = false;
    {
        std::lock_guard lock(gate);
        for (const auto& digest : image->repo_digests())
            if (ImageName(digest).familiar_repository() == familiar_repository) from_registry = true;
        if (from_registry) {
            auto tagged = image->tag_documents();
            auto found = tagged.find(name.familiar());
            auto documents = image->documents();
            if (found != tagged.end() &&
                std::find(documents.begin(), documents.end(), found->second) != documents.end())
                registry_document = found->second;
        }
    }
    if (from_registry) {
        if (!registry_document) return not_found(connection);
        return serve_content(*registry_document, true, request, connection);
    }

    // An image made here: documents of its own, for the default platform or one asked for.
    std::vector<Platform> wanted{Platform("linux/amd64")};
    if (auto platforms = request.value("platform"))
        for (const auto& entry : split(*platforms, ','))
            if (auto text_entry = strip(entry); !text_entry.empty()) wanted.emplace_back(text_entry);
    if (std::none_of(wanted.begin(), wanted.end(), [&](const Platform& platform) { return suits(*image, platform); }))
        return not_found(connection);

    OciDocuments documents = oci_documents(*image);
    keep_build_document(documents.manifest, documents.manifest_digest, OCI_MANIFEST);
    keep_build_document(documents.index, documents.index_digest, OCI_INDEX);
    // The config blob lies in Blobs/ under the image id, which is its digest as a rule.
    if (documents.config_digest != image->id())
        keep_build_document(documents.config, documents.config_digest, OCI_CONFIG);
    connection.respond(200, documents.index, OCI_INDEX, {"Docker-Content-Digest: " + documents.index_digest});
}

void ImageStore::serve_content(const std::string& digest, bool as_manifest, HttpRequest& request,
                               HttpConnection& connection) {
    if (auto kept = build_document(digest)) {
        connection.respond(200, kept->data, kept->media_type, {"Docker-Content-Digest: " + digest});
        return;
    }
    if (!is_sha256_digest(digest)) return not_found(connection);
    UniqueFd file(::open(paths_.blob(digest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info;
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return not_found(connection);
    const auto size = static_cast<int64_t>(info.st_size);

    if (as_manifest) {
        if (size > MANIFEST_LIMIT) return not_found(connection);
        auto data = read_whole(file.get(), static_cast<size_t>(size));
        if (!data) return not_found(connection);
        auto document = JsonData::parse(*data);
        if (!document || !document->is_object()) return not_found(connection);
        bool is_index = document->contains("manifests");
        if (!is_index && !document->contains("layers")) return not_found(connection);
        auto media_type = JsonData::optional_string_of(*document, "mediaType");
        std::string type = media_type && is_header_text(*media_type) ? *media_type
                           : is_index                                ? OCI_INDEX
                                                                     : OCI_MANIFEST;
        connection.respond(200, *data, type, {"Docker-Content-Digest: " + digest});
        return;
    }

    // A blob streams from its file. The head goes out as raw bytes (it carries the blob's
    // length, which respond() would take from data held in memory); after it, any failure
    // can only end the connection, so nothing below raises.
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(size, BLOB_PIECE)));
    std::string head = HttpConnection::head(200, {"Content-Type: application/octet-stream",
                                                  "Content-Length: " + std::to_string(size),
                                                  "Docker-Content-Digest: " + digest});
    if (!connection.write(head)) {
        connection.close();
        return;
    }
    if (request.method == "HEAD") return;
    int64_t left = size;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
        ssize_t got = ::read(file.get(), piece.data(), want);
        if (got < 0 && errno == EINTR) continue;
        // A blob that shrank or can't be read: the client must not take what came as whole.
        if (got <= 0 || !connection.write(std::string_view(piece.data(), static_cast<size_t>(got)))) {
            connection.close();
            return;
        }
        left -= got;
    }
}

}  // namespace Torka::Containers
