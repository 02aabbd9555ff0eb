// POST /commit: a new image made of an image and the changes of a container on top of it.
// The VM archives the container's upper folder into a transfer file; the engine turns the
// overlay's deletion marks into layer whiteouts and compresses it into the layer blob while
// it hashes both forms (the layer's digest and its diff id), so the archive is read once
// and never held in memory.
#include "containers/ContainerFiles.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/Text.h"
#include "base/Time.h"
#include "base/UniqueFd.h"
#include "containers/ContainerProcess.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/DockerImage.h"
#include "images/ImageFiles.h"
#include "images/ImageStore.h"
#include "images/TarFormat.h"
#include "vm/ContainerAgent.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace ContainerFiles {

namespace {

// One MiB: the size of the compressed-output buffer filled by each deflate call.
constexpr size_t PIECE = 1048576;

// Wraps an OpenSSL digest context; the constructor throws when the context can't be made or set up
// for SHA-256.
class Sha256 {
public:
    Sha256() : context(EVP_MD_CTX_new()) {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, size_t size) { EVP_DigestUpdate(context, data, size); }
    // Finalises the context, so it is called once; 32 digest bytes become "sha256:" followed by 64
    // lowercase hex digits.
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, bytes, &length);
        return "sha256:" + hex_lower(std::string_view(reinterpret_cast<char*>(bytes), length));
    }

private:
    EVP_MD_CTX* context;
};

// Loops over partial writes and retries on EINTR; any other failure throws with the path as its
// message.
void write_whole(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
}

// The digest names the blob file and the layer list entry; the diff id goes into the image's
// rootfs.diff_ids.
struct LayerDigests {
    std::string digest;   // of the compressed blob
    std::string diff_id;  // of the plain archive
};

// A gzip stream into a file, hashing what goes in and what comes out.
class GzipFile {
public:
    explicit GzipFile(std::string path) : path(std::move(path)), output(std::make_unique<char[]>(PIECE)) {
        file = UniqueFd(::open(this->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.get() < 0) throw std::system_error(errno, std::generic_category(), this->path);
        // 31: a gzip wrapper around the deflate stream.
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("gzip is not available");
        // Set only once deflateInit2 succeeded, so the destructor calls deflateEnd only on an
        // initialised stream.
        started = true;
    }
    ~GzipFile() {
        if (started) deflateEnd(&stream);
    }
    GzipFile(const GzipFile&) = delete;
    GzipFile& operator=(const GzipFile&) = delete;

    // Plain bytes are hashed before compression, so the diff id covers the uncompressed archive.
    void write(std::string_view data) {
        plain_hash.add(data.data(), data.size());
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        deflate_all(Z_NO_FLUSH);
    }

    // Ends the stream and syncs the file.
    LayerDigests finish() {
        // Z_FINISH with no input flushes what zlib holds plus the gzip trailer; the fsync makes
        // the blob durable before it is placed in the store.
        stream.next_in = nullptr;
        stream.avail_in = 0;
        deflate_all(Z_FINISH);
        if (::fsync(file.get()) != 0) throw std::system_error(errno, std::generic_category(), path);
        return {compressed_hash.digest(), plain_hash.digest()};
    }

private:
    // A completely filled buffer (avail_out 0) means zlib may have more to give, so the loop goes
    // round again; every round's output is hashed and written in order.
    void deflate_all(int flush) {
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.get());
            stream.avail_out = static_cast<uInt>(PIECE);
            if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("the layer couldn't be compressed");
            // For example, an avail_out of 1048000 after a call leaves 576 bytes to hash and
            // write.
            size_t made = PIECE - stream.avail_out;
            compressed_hash.add(output.get(), made);
            write_whole(file.get(), output.get(), made, path);
        } while (stream.avail_out == 0);
    }

    std::string path;
    UniqueFd file;
    std::unique_ptr<char[]> output;
    z_stream stream{};
    bool started = false;
    Sha256 plain_hash, compressed_hash;
};

constexpr const char* OPAQUE_XATTR = "trusted.overlay.opaque";

// The layer of a container's upper folder, as archived in the VM (with its xattrs), in the
// image layer form, gzip-compressed into `compressed`: overlayfs marks a deletion with a
// character device 0/0 and a folder that hides the image's contents with the xattr
// trusted.overlay.opaque; a layer marks them with ".wh." files. Read and written in pieces.
LayerDigests make_layer(const std::string& plain, const std::string& compressed) {
    UniqueFd input(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) throw std::system_error(errno, std::generic_category(), plain);
    GzipFile gzip(compressed);
    // The reader pulls the archive from the descriptor and the writer pushes each piece straight
    // into the gzip file, so only a piece at a time is in memory.
    TarReader reader(TarReader::from_fd(input.get()));
    TarWriter writer([&](std::string_view data) { gzip.write(data); });
    while (auto entry = reader.next()) {
        bool opaque = false;
        // Every trusted.overlay.* xattr is removed from the entry before it is written; only the
        // opaque one is acted on.
        for (auto it = entry->xattrs.begin(); it != entry->xattrs.end();) {
            if (!it->first.starts_with("trusted.overlay.")) {
                ++it;
                continue;
            }
            // An opaque mark counts only on a directory.
            if (it->first == OPAQUE_XATTR && it->second == "y") opaque = entry->is_directory();
            it = entry->xattrs.erase(it);
        }
        // A 0/0 character device becomes an empty whiteout file with mode 0 and the device's
        // mtime; the device itself is not written.
        if (entry->type == TarEntryType::CHARACTER_DEVICE && entry->device_major == 0 && entry->device_minor == 0) {
            TarEntry whiteout(TarEntryType::REGULAR_FILE, TarWhiteout::hiding(entry->name));
            whiteout.mode = 0;
            whiteout.mtime = entry->mtime;
            writer.write_bytes(std::move(whiteout), "");
            continue;
        }
        writer.write_entry(*entry, reader.data());
        // The opaque marker is written right after its directory, so its entry follows the folder
        // it belongs to.
        if (opaque) {
            TarEntry marker(TarEntryType::REGULAR_FILE, TarWhiteout::opaque_marker(entry->name));
            marker.mode = 0;
            marker.mtime = entry->mtime;
            writer.write_bytes(std::move(marker), "");
        }
    }
    // The tar end goes through gzip before the gzip trailer is written; in the other order it
    // would be lost from the blob.
    writer.finish();
    return gzip.finish();
}

// Pauses a running container for the time the commit reads its files, when asked.
class PauseGuard {
public:
    // Pauses only a running container, and records it so the destructor resumes only what this
    // guard paused.
    PauseGuard(DockerContainer& container, bool wanted) : container(container) {
        if (wanted && container.current_state() == DockerContainerState::RUNNING) {
            container.pause();
            paused = true;
        }
    }
    ~PauseGuard() {
        if (!paused) return;
        // Resume failures are swallowed: a throw from this destructor during unwinding would
        // terminate the process.
        try {
            container.resume();
        } catch (const std::exception&) {
        }
    }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

private:
    DockerContainer& container;
    bool paused = false;
};

}  // namespace

// Starts from the image's config (or an empty object), merges Env from both, takes the merged
// entrypoint and command (JSON null when absent), lets non-empty container strings override, and
// merges Labels, ExposedPorts and Volumes key by key with the container's entries winning.
Json committed_config(const Json& image_config, const Json& container_config) {
    Json config = image_config.is_object() ? image_config : Json::object();
    auto env = ContainerProcess::merged_by_key(
        {JsonData::strings_of(image_config, "Env"), JsonData::strings_of(container_config, "Env")});
    if (!env.empty()) config["Env"] = JsonData::string_array(env);
    auto command = ContainerProcess::merged_command(container_config, &image_config);
    config["Entrypoint"] = command.entrypoint ? JsonData::string_array(*command.entrypoint) : Json(nullptr);
    config["Cmd"] = command.command ? JsonData::string_array(*command.command) : Json(nullptr);
    for (const char* key : {"WorkingDir", "User", "StopSignal"})
        if (auto value = JsonData::string_of(container_config, key); !value.empty()) config[key] = value;
    for (const char* key : {"Labels", "ExposedPorts", "Volumes"}) {
        auto* given = JsonData::object_of(container_config, key);
        if (!given || given->empty()) continue;
        // A missing or non-object value in the image is replaced by an empty object before
        // merging.
        if (!config.contains(key) || !config[key].is_object()) config[key] = Json::object();
        for (auto& [name, value] : given->items()) config[key][name] = value;
    }
    return config;
}

void commit(EngineServices& engine, ContainerRegistry& containers, HttpRequest& request, HttpBody& body,
            HttpConnection& connection) {
    // An empty reference answers 404 without a lookup.
    std::string reference = request.value("container").value_or("");
    auto container = reference.empty() ? nullptr : containers.find_container(reference);
    if (!container) throw DockerError(404, "No such container: " + reference);
    auto& images = *engine.images();
    auto image = images.lookup(container->image_id());
    if (!image) throw DockerError(404, "No such image: " + container->image());
    Json options = body.json();

    // The container's files are mounted before the VM reads their upper folder.
    mount_files(engine, *container);

    const ContainerPaths& paths = engine.paths();
    // Random names keep concurrent commits apart; Cleanup deletes whatever is left of both files
    // on success or on an exception.
    std::string plain = paths.transfers() + "/commit-" + random_hex(6) + ".tar";
    std::string compressed = paths.transfers() + "/commit-" + random_hex(6) + ".tar.gz";
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            ImageFiles::try_delete(a);
            ImageFiles::try_delete(b);
        }
    } cleanup{plain, compressed};

    {
        auto pause = request.value("pause");
        // Pausing is the default: only an explicit false "pause" value turns it off.
        PauseGuard guard(*container, !pause || request.flag("pause"));
        // The guard's scope ends after the archive is made, so the container runs again while the
        // layer is compressed.
        engine.agent()->run("tar -c --numeric-owner --xattrs --xattrs-include='trusted.overlay.opaque' -C " +
                                container->folder() + "/upper . > " + ContainerAgent::quote(plain),
                            "The container's changes couldn't be saved");
    }
    LayerDigests layer;
    try {
        // Any failure while converting or compressing becomes a 500 naming the cause.
        layer = make_layer(plain, compressed);
    } catch (const std::exception& error) {
        throw DockerError(500, std::string("The layer couldn't be read: ") + error.what());
    }
    std::string blob = paths.blob(layer.digest);
    place_file(compressed, blob);

    Json document = image->document();
    Json config = committed_config(image->config(), container->config());
    // Non-null keys of the request body override the derived config; the "changes" values are
    // applied after them.
    if (options.is_object())
        for (auto& [key, value] : options.items())
            if (!value.is_null()) config[key] = value;
    ImageStore::apply(request.values("changes"), config);
    document["config"] = config;

    // diff_ids keeps the parent's list and adds the new layer's diff id last, in the same order as
    // the layers list.
    if (!document.contains("rootfs") || !document["rootfs"].is_object())
        document["rootfs"] = Json{{"type", "layers"}};
    Json diff_ids = Json::array();
    for (auto& id : JsonData::strings_of(document["rootfs"], "diff_ids")) diff_ids.push_back(id);
    diff_ids.push_back(layer.diff_id);
    document["rootfs"]["diff_ids"] = diff_ids;

    // The same timestamp goes into "created" and the new history entry.
    std::string now = api_time(real_time_us());
    document["created"] = now;
    if (auto author = request.value("author")) document["author"] = *author;
    auto comment = request.value("comment");
    if (comment) document["comment"] = *comment;

    Json history = Json::array();
    if (auto* old = JsonData::array_of(document, "history"))
        for (auto& entry : *old) history.push_back(entry);
    history.push_back(Json{{"created", now}, {"created_by", "docker commit"}, {"comment", comment.value_or("")}});
    document["history"] = history;

    std::string text = document.dump();
    // The id is the SHA-256 of the exact text kept, so it matches the stored bytes.
    std::string id = "sha256:" + sha256_hex(text);
    if (!images.keep_config(text, id)) throw DockerError(500, "The image's config couldn't be kept.");

    // The new image has the parent's layers plus the blob, and its size is the parent's size plus
    // the blob's.
    std::vector<std::string> layers = image->layers();
    layers.push_back(layer.digest);
    auto made = std::make_shared<DockerImage>(text, id, std::vector<ImageName>{}, std::vector<std::string>{}, layers,
                                              image->size() + ImageStore::size(blob));
    made->set_parent(image->id());
    std::optional<std::string> name;
    // A non-empty repo names the image "repo:tag", with "latest" when the tag is absent or empty.
    if (auto repo = request.value("repo"); repo && !repo->empty()) {
        auto tag = request.value("tag");
        name = *repo + ":" + (tag && !tag->empty() ? *tag : "latest");
    }
    images.add(made, name);

    engine.emit("container", "commit", container->id(), container->event_attributes());
    // substr(7, 12) skips "sha256:" and keeps the first 12 hex digits as the short id.
    engine.log_change("image " + id.substr(7, 12) + " made of container " + container->log_name(), request,
                      connection);
    connection.respond_json(201, Json{{"Id", id}});
}

}  // namespace ContainerFiles

}  // namespace Torka::Containers
