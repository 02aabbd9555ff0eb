// POST /commit: a new image made of an image and the changes of a container on top of it.
// The VM archives the container's upper folder into a transfer file; the engine compresses
// it into the layer blob while it hashes both forms (the layer's digest and its diff id),
// so the archive is read once and never held in memory.
#include "containers/ContainerFiles.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/DockerImage.h"
#include "images/ImageFiles.h"
#include "images/ImageStore.h"
#include "vm/ContainerAgent.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace ContainerFiles {

namespace {

constexpr size_t PIECE = 1048576;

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
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, bytes, &length);
        return "sha256:" + hex_lower(std::string_view(reinterpret_cast<char*>(bytes), length));
    }

private:
    EVP_MD_CTX* context;
};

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

struct LayerDigests {
    std::string digest;   // of the compressed blob
    std::string diff_id;  // of the plain archive
};

// Compresses the tar archive `plain` with gzip into `compressed` (synced), in pieces.
LayerDigests compress_layer(const std::string& plain, const std::string& compressed) {
    ImageFiles::OpenFile input(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.fd() < 0) throw std::system_error(errno, std::generic_category(), plain);
    ImageFiles::OpenFile output(::open(compressed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (output.fd() < 0) throw std::system_error(errno, std::generic_category(), compressed);

    z_stream stream{};
    // 31: a gzip wrapper around the deflate stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip is not available");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);

    Sha256 plain_hash, compressed_hash;
    auto in = std::make_unique<char[]>(PIECE);
    auto out = std::make_unique<char[]>(PIECE);
    bool ended = false;
    while (!ended) {
        ssize_t count = ::read(input.fd(), in.get(), PIECE);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), plain);
        }
        ended = count == 0;
        plain_hash.add(in.get(), static_cast<size_t>(count));
        stream.next_in = reinterpret_cast<Bytef*>(in.get());
        stream.avail_in = static_cast<uInt>(count);
        int flush = ended ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.get());
            stream.avail_out = static_cast<uInt>(PIECE);
            int result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) throw std::runtime_error("the layer couldn't be compressed");
            size_t made = PIECE - stream.avail_out;
            compressed_hash.add(out.get(), made);
            write_whole(output.fd(), out.get(), made, compressed);
        } while (stream.avail_out == 0);
    }
    if (::fsync(output.fd()) != 0) throw std::system_error(errno, std::generic_category(), compressed);
    return {compressed_hash.digest(), plain_hash.digest()};
}

// Pauses a running container for the time the commit reads its files, when asked.
class PauseGuard {
public:
    PauseGuard(DockerContainer& container, bool wanted) : container(container) {
        if (wanted && container.current_state() == DockerContainerState::RUNNING) {
            container.pause();
            paused = true;
        }
    }
    ~PauseGuard() {
        if (!paused) return;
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

std::string trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

std::string unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// A JSON array of strings, or none.
std::optional<Json> string_array(const std::string& text) {
    auto parsed = JsonData::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (auto& item : *parsed)
        if (!item.is_string()) return std::nullopt;
    return parsed;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    for (auto& word : split(text, ' '))
        if (!word.empty()) words.push_back(word);
    return words;
}

// The Dockerfile-like change lines of a commit (--change) applied to an image config's
// "config" object.
void apply_changes(const std::vector<std::string>& changes, Json& config) {
    for (auto& change : changes) {
        std::string line = trim_blanks(change);
        auto space = line.find_first_of(" \t");
        if (space == std::string::npos) continue;
        std::string instruction = line.substr(0, space);
        for (auto& c : instruction) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string argument = trim_blanks(line.substr(space + 1));
        if (instruction == "CMD" || instruction == "ENTRYPOINT") {
            auto array = string_array(argument);
            config[instruction == "CMD" ? "Cmd" : "Entrypoint"] =
                array ? *array : Json::array({"/bin/sh", "-c", argument});
        } else if (instruction == "ENV") {
            std::string entry = argument;
            auto gap = argument.find(' ');
            if (gap != std::string::npos && argument.find('=') == std::string::npos)
                entry = argument.substr(0, gap) + "=" + trim_blanks(argument.substr(gap + 1));
            std::string key = entry.substr(0, entry.find('='));
            Json env = Json::array();
            for (auto& item : JsonData::strings_of(config, "Env"))
                if (!item.starts_with(key + "=")) env.push_back(item);
            env.push_back(entry);
            config["Env"] = env;
        } else if (instruction == "WORKDIR") {
            config["WorkingDir"] = argument;
        } else if (instruction == "USER") {
            config["User"] = argument;
        } else if (instruction == "STOPSIGNAL") {
            config["StopSignal"] = argument;
        } else if (instruction == "LABEL") {
            auto equals = argument.find('=');
            std::string key = unquoted(trim_blanks(argument.substr(0, equals)));
            std::string value;
            if (equals != std::string::npos) {
                auto after = argument.find_first_not_of('=', equals);
                value = unquoted(trim_blanks(after == std::string::npos ? "" : argument.substr(after)));
            }
            Json labels = Json::object();
            if (auto* old = JsonData::object_of(config, "Labels")) {
                bool all_text = std::all_of(old->begin(), old->end(), [](const Json& item) { return item.is_string(); });
                if (all_text) labels = *old;
            }
            labels[key] = value;
            config["Labels"] = labels;
        } else if (instruction == "EXPOSE") {
            Json ports = config.contains("ExposedPorts") && config["ExposedPorts"].is_object() ? config["ExposedPorts"]
                                                                                               : Json::object();
            for (auto& port : words_of(argument))
                ports[port.find('/') == std::string::npos ? port + "/tcp" : port] = Json::object();
            config["ExposedPorts"] = ports;
        } else if (instruction == "VOLUME") {
            Json volumes =
                config.contains("Volumes") && config["Volumes"].is_object() ? config["Volumes"] : Json::object();
            std::vector<std::string> paths;
            if (auto array = string_array(argument))
                for (auto& item : *array) paths.push_back(item.get<std::string>());
            else
                paths = words_of(argument);
            for (auto& path : paths) volumes[path] = Json::object();
            config["Volumes"] = volumes;
        }
    }
}

}  // namespace

void commit(EngineServices& engine, ContainerRegistry& containers, HttpRequest& request, HttpBody& body,
            HttpConnection& connection) {
    std::string reference = request.value("container").value_or("");
    auto container = reference.empty() ? nullptr : containers.find_container(reference);
    if (!container) throw DockerError(404, "No such container: " + reference);
    auto& images = *engine.images();
    auto image = images.lookup(container->image_id());
    if (!image) throw DockerError(404, "No such image: " + container->image());
    Json options = body.json();

    mount_files(engine, *container);

    const ContainerPaths& paths = engine.paths();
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
        PauseGuard guard(*container, !pause || request.flag("pause"));
        engine.agent()->run("tar -c --numeric-owner -C " + container->folder() + "/upper . > " +
                                ContainerAgent::quote(plain),
                            "The container's changes couldn't be saved");
    }
    LayerDigests layer;
    try {
        layer = compress_layer(plain, compressed);
    } catch (const std::exception& error) {
        throw DockerError(500, std::string("The layer couldn't be read: ") + error.what());
    }
    std::string blob = paths.blob(layer.digest);
    ImageFiles::place(compressed, blob);

    Json document = image->document();
    Json config = image->config();
    Json container_config = container->config();
    for (const char* key : {"Env", "Cmd", "Entrypoint", "WorkingDir", "User", "Labels", "ExposedPorts", "Volumes",
                            "StopSignal"})
        if (container_config.contains(key)) config[key] = container_config[key];
    if (options.is_object())
        for (auto& [key, value] : options.items())
            if (!value.is_null()) config[key] = value;
    apply_changes(request.values("changes"), config);
    document["config"] = config;

    if (!document.contains("rootfs") || !document["rootfs"].is_object())
        document["rootfs"] = Json{{"type", "layers"}};
    Json diff_ids = Json::array();
    for (auto& id : JsonData::strings_of(document["rootfs"], "diff_ids")) diff_ids.push_back(id);
    diff_ids.push_back(layer.diff_id);
    document["rootfs"]["diff_ids"] = diff_ids;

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
    std::string id = "sha256:" + sha256_hex(text);
    if (!images.keep_config(text, id)) throw DockerError(500, "The image's config couldn't be kept.");

    std::vector<std::string> layers = image->layers();
    layers.push_back(layer.digest);
    auto made = std::make_shared<DockerImage>(text, id, std::vector<ImageName>{}, std::vector<std::string>{}, layers,
                                              image->size() + ImageStore::size(blob));
    made->set_parent(image->id());
    std::optional<std::string> name;
    if (auto repo = request.value("repo"); repo && !repo->empty()) {
        auto tag = request.value("tag");
        name = *repo + ":" + (tag && !tag->empty() ? *tag : "latest");
    }
    images.add(made, name);

    engine.emit("container", "commit", container->id(), container->event_attributes());
    engine.log_change("image " + id.substr(7, 12) + " made of container " + container->log_name(), request,
                      connection);
    connection.respond_json(201, Json{{"Id", id}});
}

}  // namespace ContainerFiles

}  // namespace Torka::Containers
