// Images as files: docker save (an archive of one or more images in the layout docker
// save writes), docker load (that layout or an OCI image layout, compressed or not) and
// docker import (a root file system tar made into a one-layer image), and the change
// lines that import and commit apply to an image config.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Files.h"
#include "base/PathText.h"
#include "base/Text.h"
#include "base/Time.h"
#include "base/UniqueFd.h"
#include "engine/EngineLog.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/ImageFiles.h"
#include "images/Platform.h"
#include "images/PullProgress.h"
#include "images/TarFormat.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Buffer size for hashing and copying files: 1 << 20 bytes, so a 3.5 MiB layer is hashed in four
// reads and never needs more memory than one buffer.
constexpr size_t PIECE = 1 << 20;

// The default argument reads errno at the call, so the error must be built right after the failing
// call, before anything else can change errno; the text joins the action and the path, as in
// "can't read /some/file".
std::system_error file_error(const std::string& what, const std::string& path, int error = errno) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

// Accepts either case of hex digits; an empty text passes, since all_of over no characters is
// true.
bool is_hex_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// An image id as a name: "sha256:" and hex, or 12 or more hex digits.
bool names_an_id(std::string_view name) {
    // With the 7-character "sha256:" prefix only hex is checked, at any length; without it at
    // least 12 hex digits are needed, so "abcdef012345" counts as an id while "abc" or "ubuntu" do
    // not.
    if (name.starts_with("sha256:")) return is_hex_text(name.substr(7));
    return name.size() >= 12 && is_hex_text(name);
}

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
    // The context is made and set to SHA-256 here; a failure of either step is reported as
    // bad_alloc, so an object that exists always holds a ready context.
    Sha256() : context(EVP_MD_CTX_new()) {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    ~Sha256() { EVP_MD_CTX_free(context); }
    // Copies are deleted because two objects would free the same context in their destructors.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view data) { EVP_DigestUpdate(context, data.data(), data.size()); }
    // Finalizes the context, so digest() is called once, after the last add(); the 32 bytes of
    // SHA-256 become 64 lower-case hex digits after "sha256:".
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, bytes, &length);
        return "sha256:" + hex_lower(std::string_view(reinterpret_cast<char*>(bytes), length));
    }

private:
    EVP_MD_CTX* context;
};

// "sha256:" and the hex SHA-256 of a file's bytes, read in pieces.
std::string file_digest(const std::string& path) {
    // Reads the whole file in PIECE-sized reads; EINTR retries the read, any other read error
    // throws with the path, and a zero count ends the loop at end of file.
    auto file = ImageFiles::open_read(path);
    Sha256 hash;
    std::string buffer(PIECE, '\0');
    while (true) {
        ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw file_error("can't read", path);
        }
        if (count == 0) break;
        hash.add(std::string_view(buffer.data(), static_cast<size_t>(count)));
    }
    return hash.digest();
}

// Opens the file only to flush its data to disk, so it is durable before place_file puts it in the
// blob folder; UniqueFd closes the descriptor even when fsync throws.
void sync_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error("can't open", path);
    UniqueFd closer(fd);
    if (::fsync(fd) != 0) throw file_error("can't sync", path);
}

// lstat rather than stat: a symbolic link is never counted as regular here, so a link left at an
// extracted path is not followed.
bool is_regular(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Makes `folder` and the folders above it up to `base` (which exists). Every part is
// made here or was made by this extraction, which never makes a symbolic link, so no
// part leads anywhere else; a part that exists and is no folder fails.
void make_folders(const std::string& base, const std::string& folder) {
    // A folder no longer than base is base itself and is left alone. The walk makes one component
    // at a time: with base "/t/x" and folder "/t/x/a/b", find('/', 5) gives 6, so "/t/x/a" is made
    // first, then "/t/x/a/b".
    if (folder.size() <= base.size()) return;
    size_t at = base.size();
    while (at < folder.size()) {
        size_t next = folder.find('/', at + 1);
        if (next == std::string::npos) next = folder.size();
        std::string part = folder.substr(0, next);
        // EEXIST is accepted because a part may already exist; the lstat below then rejects
        // anything at that name that isn't a real folder, a symbolic link included, with ENOTDIR.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw file_error("can't make", part);
        struct stat info;
        if (::lstat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw file_error("can't make", part, ENOTDIR);
        at = next;
    }
}

// "/a/b" gives "/a"; a path with no slash, or whose only slash is at position 0, gives "/".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the current member's data to a new file at `path` (replacing a file there).
void extract_file(TarReader& reader, const std::string& path) {
    ::unlink(path.c_str());
    // After the unlink, O_EXCL with O_NOFOLLOW means the file is always new and never reached
    // through a link at that name; an earlier member with the same name is replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error("can't create", path);
    UniqueFd closer(fd);
    TarWrite write = TarWriter::to_fd(fd);
    // Member data streams straight into the file; a write failure keeps its error code but is
    // rethrown with the path in its text, so the message says which file.
    reader.copy_data([&](std::string_view data) {
        try {
            write(data);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "can't write " + path);
        }
    });
}

// A hard copy of `from` at `to`: a second name when the file system allows, else a copy.
void duplicate_file(const std::string& from, const std::string& to) {
    ::unlink(to.c_str());
    // Any failure of link, whatever its errno, falls back to a byte copy in PIECE reads, into a
    // file created exclusively as extract_file does.
    if (::link(from.c_str(), to.c_str()) == 0) return;
    auto in = ImageFiles::open_read(from);
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error("can't create", to);
    UniqueFd closer(fd);
    TarWrite write = TarWriter::to_fd(fd);
    std::string buffer(PIECE, '\0');
    while (true) {
        ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw file_error("can't read", from);
        }
        if (count == 0) break;
        write(std::string_view(buffer.data(), static_cast<size_t>(count)));
    }
}

// The strings of a JSON array member, or an empty list when it isn't an array of strings.
std::vector<std::string> string_list(const Json& object, const char* key) {
    // A missing key or a non-array gives an empty list, and one non-string element empties the
    // whole result: ["a", 1] gives [] rather than ["a"].
    const Json* array = JsonData::array_of(object, key);
    std::vector<std::string> result;
    if (!array) return result;
    for (auto& element : *array) {
        if (!element.is_string()) return {};
        result.push_back(element.get<std::string>());
    }
    return result;
}

// Whether `text` is a JSON array of strings; its elements then go to `out`.
bool json_strings(const std::string& text, std::vector<std::string>& out) {
    // Parse failure, a non-array or any non-string element gives false and leaves out untouched;
    // out is replaced only on success. '["echo","hi"]' gives true with two words, "echo hi" gives
    // false.
    auto parsed = JsonData::parse_text(text);
    if (!parsed || !parsed->is_array()) return false;
    std::vector<std::string> values;
    for (auto& element : *parsed) {
        if (!element.is_string()) return false;
        values.push_back(element.get<std::string>());
    }
    out = std::move(values);
    return true;
}

// Trims spaces and tabs only, not newlines; all-blank or empty text gives "".
std::string trim_blanks(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(start, end - start + 1));
}

std::string unquoted(std::string text) {
    // Removes one pair of surrounding double quotes: "\"a b\"" gives "a b"; a lone quote stays,
    // since at least two characters are needed.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// A transfer file or folder name: prefix "-" and 12 characters of a new id.
std::string scratch_name(const std::string& prefix) { return prefix + "-" + DockerId::make().substr(0, 12); }

// Deletes the scratch files of one operation when it ends, whatever the outcome. An
// answer calls clear() before its last chunk, so a client that has the answer finds them gone.
struct Scratch {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // clear() empties both lists, so the destructor's later call deletes nothing twice; the
    // destructor also runs when the operation throws.
    void clear() {
        for (auto& file : files) ImageFiles::try_delete(file);
        for (auto& folder : folders) delete_folder(folder);
        files.clear();
        folders.clear();
    }
    ~Scratch() { clear(); }
};

// Downloads `url` (http or https) to the file `path`. Raises DockerError 400 when it
// can't be fetched.
void download(const std::string& url, const std::string& path, const std::function<bool()>& stop) {
    // The scheme check comes before a file is made, so any other address fails with 400; curl
    // itself is then limited to http and https for the first request and for every redirect.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw DockerError(400, "Torka imports from the request, or from an http or https address: " + url);
    // The download target is truncated and made readable by its owner only (0600).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw file_error("can't create", path);
    UniqueFd closer(fd);
    // The write callback can't throw through curl's C code, so a write failure is recorded in
    // failed and the transfer stopped instead.
    struct Sink {
        int fd;
        const std::function<bool()>* stop;
        bool failed = false;
    } sink{fd, &stop};
    CURL* curl = curl_easy_init();
    if (!curl) throw std::bad_alloc();
    // The handle is freed by curl_easy_cleanup on every exit, including the throws below.
    std::unique_ptr<CURL, void (*)(CURL*)> owner(curl, curl_easy_cleanup);
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // With FAILONERROR an HTTP status of 400 or more is a transfer error, so an error page is
    // never saved as the import.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // NOSIGNAL keeps curl's timeouts from using signals in this multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves less than 1 byte a second for a minute is given up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The unary + turns the captureless lambda into the plain function pointer curl's C interface
    // needs. curl passes size as 1, so count is the byte count. Returning anything other than
    // count, 0 here, makes curl abort the transfer: this is how stop() cancels a download whose
    // client went, and how a write failure ends it.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t count, void* target) -> size_t {
        auto* into = static_cast<Sink*>(target);
        if (*into->stop && (*into->stop)()) return 0;
        try {
            TarWriter::to_fd(into->fd)(std::string_view(data, count));
        } catch (const std::exception&) {
            into->failed = true;
            return 0;
        }
        return count;
    });
    CURLcode status = curl_easy_perform(curl);
    // failed is checked before the status because an aborted write also makes curl report an
    // error; the file error then wins over the 400. A stop from the callback leaves failed false
    // and ends as a 400 with curl's text.
    if (sink.failed) throw file_error("can't write", path);
    // curl's own error buffer is used when it was filled, else the generic text for the code.
    if (status != CURLE_OK)
        throw DockerError(400, "The import couldn't be downloaded from " + url + ": " +
                                   (error[0] ? error : curl_easy_strerror(status)));
}

}  // namespace

// ---- Archive helpers ------------------------------------------------------------------

std::optional<std::string> ImageStore::archive_path(const std::string& folder, const std::string& name) {
    // Leading slashes are stripped, so absolute member names land inside folder. "/", "." and "./"
    // name the folder itself and give nullopt, which callers skip. Any ".." component throws 400,
    // even in "a/../b", which would stay inside; path_within then decides the final path.
    std::string_view rest = name;
    while (rest.starts_with("/")) rest.remove_prefix(1);
    if (rest.empty() || rest == "." || rest == "./") return std::nullopt;
    for (auto& part : split(rest, '/'))
        if (part == "..") throw DockerError(400, "The archive's entry " + name + " leads out of it.");
    return path_within(folder, std::string(rest));
}

void ImageStore::write_tar_entry(TarWriter& writer, const std::string& name, const TarRead& data, int64_t length) {
    // No data reader means a directory entry, and length is unused; otherwise the tar header
    // records length before the data, so it comes from the caller (a string size or an fstat) and
    // must match the bytes data yields.
    if (!data) {
        writer.write_entry(TarEntry(TarEntryType::DIRECTORY, name));
        return;
    }
    TarEntry entry(TarEntryType::REGULAR_FILE, name);
    entry.size = length;
    writer.write_entry(entry, data);
}

// ---- Save -----------------------------------------------------------------------------

void ImageStore::save_archive(const std::vector<std::string>& names, HttpConnection& connection) {
    // Which images, with which tags: everything is settled before the answer starts.
    std::vector<SavedImage> saved;
    // Every name is checked and looked up before the answer starts, so a bad or unknown name still
    // becomes an ordinary HTTP error rather than a broken archive.
    for (auto& name : names) {
        ImageName::check(name);
        auto image = lookup(name);
        if (!image) throw DockerError(404, "No such image: " + name);
        std::vector<std::string> tags;
        // A name that is an id adds no tags, so that image goes out with RepoTags null. Otherwise
        // the image's tags are kept when they equal the requested name in full, or when their
        // familiar repository equals the name as given, so a bare repository name can match
        // several tags.
        if (!names_an_id(name)) {
            ImageName wanted(name);
            for (auto& tag : tags_of(*image)) {
                ImageName tag_name(tag);
                if (tag_name.full() == wanted.full() || tag_name.familiar_repository() == name)
                    tags.push_back(tag_name.familiar());
            }
        }
        // Two names for one image merge into one entry whose tags are sorted and deduplicated, so
        // its files and manifest entry appear only once.
        auto same = std::find_if(saved.begin(), saved.end(), [&](auto& s) { return s.image == image; });
        if (same == saved.end()) {
            saved.push_back({image, {}});
            same = saved.end() - 1;
        }
        same->tags.insert(same->tags.end(), tags.begin(), tags.end());
        std::sort(same->tags.begin(), same->tags.end());
        same->tags.erase(std::unique(same->tags.begin(), same->tags.end()), same->tags.end());
    }

    std::vector<ArchiveFile> files;
    std::set<std::string> written;
    Json manifest = Json::array();
    Json repositories = Json::object();
    for (auto& [image, tags] : saved) {
        std::string config = config_data(*image);
        // Blobs are named by content: the config by the SHA-256 of its bytes, each layer by the
        // hex part of its digest. written keeps a blob shared by several images from being added
        // twice; a config is held in memory, a layer only by its path.
        std::string config_name = "blobs/sha256/" + sha256_hex(config);
        if (written.insert(config_name).second) files.push_back({config_name, config, ""});
        Json layers = Json::array();
        for (auto& layer : image->layers()) {
            std::string blob = paths_.blob(layer);
            // Checked before the answer starts, so a missing layer file becomes a 500 the client
            // can read.
            if (!is_regular(blob))
                throw DockerError(500, "The image's layer " + layer + " is missing on this PC: pull the image again.");
            std::string layer_name = "blobs/sha256/" + layer.substr(layer.find(':') + 1);
            if (written.insert(layer_name).second) files.push_back({layer_name, "", blob});
            layers.push_back(layer_name);
        }
        Json entry = Json::object();
        entry["Config"] = config_name;
        entry["RepoTags"] = tags.empty() ? Json(nullptr) : Json(tags);
        entry["Layers"] = layers;
        manifest.push_back(entry);
        for (auto& tag : tags) {
            ImageName tag_name(tag);
            std::string repository = tag_name.familiar_repository();
            if (!repositories.contains(repository)) repositories[repository] = Json::object();
            // repositories maps repository, then tag, to the id without its 7-character "sha256:"
            // prefix; a name without a tag part is recorded under "latest".
            repositories[repository][tag_name.tag().value_or("latest")] = image->id().substr(7);
        }
    }

    // From here the status line is out: later failures can no longer become an HTTP error.
    connection.start_chunked(200, "application/x-tar");
    try {
        // Every tar byte goes out as one chunk; a chunk that can't be sent throws out of the
        // writer and ends the stream.
        TarWriter writer([&](std::string_view data) {
            if (!connection.chunk(data)) throw std::runtime_error("The client went.");
        });
        std::string manifest_text = JsonData::text(manifest);
        std::string repositories_text = JsonData::text(repositories);
        auto text_entry = [&](const std::string& name, const std::string& text) {
            write_tar_entry(writer, name, TarReader::from_bytes(text), static_cast<int64_t>(text.size()));
        };
        text_entry("manifest.json", manifest_text);
        text_entry("repositories", repositories_text);
        // The folder entries "blobs/" and "blobs/sha256/" precede the blobs, so an extractor meets
        // the folders before the files in them.
        write_tar_entry(writer, "blobs/");
        write_tar_entry(writer, "blobs/sha256/");
        for (auto& file : files) {
            // An empty source marks a file whose content is held in data, which is the case for
            // configs.
            if (file.source.empty()) {
                text_entry(file.name, file.data);
                continue;
            }
            auto blob = ImageFiles::open_read(file.source);
            struct stat info;
            // The size comes from fstat on the same descriptor that is streamed, so the header
            // matches the bytes read as long as the file doesn't change meanwhile.
            if (::fstat(blob.get(), &info) != 0) throw file_error("can't read", file.source);
            write_tar_entry(writer, file.name, TarReader::from_fd(blob.get()), static_cast<int64_t>(info.st_size));
        }
        // finish() writes the tar's end blocks and end_chunks() the final chunk; only both
        // together make the archive complete.
        writer.finish();
        connection.end_chunks();
    } catch (const std::exception& error) {
        // The head is out: the stream just ends, without its last chunk.
        EngineLog::write(std::string("Torka's container engine: an image archive was cut short: ") + error.what());
        // Closing without the final chunk lets the client tell a cut-off archive from a whole one.
        connection.close();
    }
}

// ---- Load -----------------------------------------------------------------------------

std::optional<ImageStore::ArchiveImage> ImageStore::archive_image(const std::string& folder, const std::string& digest,
                                                                  int depth) {
    // Index nesting stops at depth 4, so an index that names itself, or a loop of indexes, can't
    // recurse forever.
    if (depth >= 4) return std::nullopt;
    auto colon = digest.find(':');
    // A digest must be "algorithm:hex" with no slash, backslash or "..", so it names a file
    // directly under blobs/<algorithm>/: "sha256:ab12" gives "blobs/sha256/ab12".
    if (colon == std::string::npos || digest.find('/') != std::string::npos ||
        digest.find('\\') != std::string::npos || digest.find("..") != std::string::npos)
        return std::nullopt;
    auto path = path_within(folder, "blobs/" + digest.substr(0, colon) + "/" + digest.substr(colon + 1));
    if (!path) return std::nullopt;
    auto document = ImageFiles::read_json(*path);
    if (!document || !document->is_object()) return std::nullopt;
    // A document with "manifests" is an index: attestation manifests and entries for os "unknown"
    // are dropped, the entry for this platform is chosen (else the first one left), and its digest
    // is followed one level deeper.
    if (const Json* entries = JsonData::array_of(*document, "manifests")) {
        Json kept = Json::array();
        for (auto& entry : *entries) {
            if (!entry.is_object()) continue;
            const Json* annotations = JsonData::object_of(entry, "annotations");
            if (annotations && JsonData::string_of(*annotations, "vnd.docker.reference.type") == "attestation-manifest")
                continue;
            const Json* platform = JsonData::object_of(entry, "platform");
            if (platform && JsonData::string_of(*platform, "os") == "unknown") continue;
            kept.push_back(entry);
        }
        if (kept.empty()) return std::nullopt;
        auto chosen = Platform().choose(kept);
        const Json& pick = chosen ? *chosen : kept[0];
        return archive_image(folder, JsonData::string_of(pick, "digest"), depth + 1);
    }
    // The same checks as above, but the result is a path relative to the archive folder;
    // load_archive resolves it with path_within.
    auto blob_path = [](const std::string& blob_digest) -> std::optional<std::string> {
        auto at = blob_digest.find(':');
        if (at == std::string::npos || blob_digest.find('/') != std::string::npos ||
            blob_digest.find('\\') != std::string::npos || blob_digest.find("..") != std::string::npos)
            return std::nullopt;
        return "blobs/" + blob_digest.substr(0, at) + "/" + blob_digest.substr(at + 1);
    };
    // Otherwise the document is an image manifest and needs a config with a usable digest. A layer
    // that isn't an object or lacks a valid digest rejects the whole image, while a missing layers
    // array gives an image with no layers.
    const Json* config = JsonData::object_of(*document, "config");
    if (!config) return std::nullopt;
    auto config_path = blob_path(JsonData::string_of(*config, "digest"));
    if (!config_path) return std::nullopt;
    ArchiveImage image;
    image.config = *config_path;
    if (const Json* layers = JsonData::array_of(*document, "layers")) {
        for (auto& layer : *layers) {
            auto layer_path = layer.is_object() ? blob_path(JsonData::string_of(layer, "digest")) : std::nullopt;
            if (!layer_path) return std::nullopt;
            image.layers.push_back(*layer_path);
        }
    }
    return image;
}

std::vector<ImageStore::LoadedImage> ImageStore::load_archive(const std::string& archive,
                                                              const ProgressFunc& progress) {
    // Scratch is declared first, so the extraction folder is deleted on every exit, throws
    // included.
    Scratch scratch;
    std::string folder = paths_.transfers() + "/" + scratch_name("load");
    // The transfers folder may already exist; the per-load folder may not, since its name comes
    // from a new id.
    if (::mkdir(paths_.transfers().c_str(), 0700) != 0 && errno != EEXIST)
        throw file_error("can't make", paths_.transfers());
    if (::mkdir(folder.c_str(), 0700) != 0) throw file_error("can't make", folder);
    scratch.folders.push_back(folder);
    // The absolute base that make_folders and path_within measure every member path against.
    std::string base = full_path(folder);

    // 1. Extract every member into the folder; links are resolved afterwards, as copies.
    std::vector<ArchiveLink> links;
    {
        auto file = ImageFiles::open_read(archive);
        // The archive file lives in this block only, so it is closed once extraction ends.
        TarReader reader(TarReader::from_fd(file.get()));
        try {
            while (auto entry = reader.next()) {
                // Members naming the folder itself are skipped; a name with ".." throws 400 from
                // archive_path.
                auto path = archive_path(base, entry->name);
                if (!path) continue;
                if (entry->is_directory()) {
                    make_folders(base, *path);
                } else if (entry->is_regular_file()) {
                    make_folders(base, parent_of(*path));
                    extract_file(reader, *path);
                } else if (entry->type == TarEntryType::SYMBOLIC_LINK) {
                    const std::string& target = entry->link_name;
                    // An absolute link target is taken from the archive root, a relative one from
                    // the link's own folder; a target outside gives nullopt.
                    auto resolved = target.starts_with("/") ? path_within(base, target)
                                                            : path_within(base, parent_of(*path) + "/" + target);
                    // A link whose target lies outside the archive is dropped.
                    if (resolved) links.push_back({*path, *resolved});
                } else if (entry->type == TarEntryType::HARD_LINK) {
                    // Hard link targets are archive member names, so they go through archive_path
                    // like any member name.
                    if (auto target = archive_path(base, entry->link_name)) links.push_back({*path, *target});
                }
            }
        } catch (const TarFailure& failure) {
            // Tar format errors become 400; other failures, such as file errors, pass through
            // unchanged.
            throw DockerError(400, std::string("The archive couldn't be read: ") + failure.what());
        }
    }
    // 2. Links become copies of their targets, once the targets are files.
    while (!links.empty()) {
        // Passes repeat while any link is resolved, so chains resolve once their target becomes a
        // file. With c -> b -> a and c listed first, pass 1 skips c and copies a to b, and pass 2
        // copies b to c. A pass that resolves nothing ends the loop, and the links left (loops,
        // missing targets, links to themselves) are dropped.
        bool resolved_any = false;
        for (auto it = links.begin(); it != links.end();) {
            if (is_regular(it->target) && it->target != it->path) {
                make_folders(base, parent_of(it->path));
                duplicate_file(it->target, it->path);
                it = links.erase(it);
                resolved_any = true;
            } else {
                ++it;
            }
        }
        if (!resolved_any) break;
    }

    // 3. The images the archive names.
    std::vector<ArchiveImage> found;
    // Both files are read; manifest.json wins when it is an array, and index.json of an OCI layout
    // is used otherwise.
    auto manifest = ImageFiles::read_json(base + "/manifest.json");
    auto index = ImageFiles::read_json(base + "/index.json");
    if (manifest && manifest->is_array()) {
        for (auto& entry : *manifest) {
            // Entries without a Config string are skipped; Layers or RepoTags that aren't all
            // strings become empty lists.
            if (!entry.is_object() || !JsonData::optional_string_of(entry, "Config")) continue;
            found.push_back({JsonData::string_of(entry, "Config"), string_list(entry, "Layers"),
                             string_list(entry, "RepoTags")});
        }
    } else if (index && index->is_object()) {
        std::map<std::string, size_t> by_digest;
        if (const Json* entries = JsonData::array_of(*index, "manifests")) {
            for (auto& entry : *entries) {
                if (!entry.is_object()) continue;
                std::string digest = JsonData::string_of(entry, "digest");
                if (digest.empty()) continue;
                std::string name;
                // The containerd name annotation is preferred; the OCI ref name is taken only when
                // it contains '/', so a bare ref such as "latest" isn't used as an image name.
                if (const Json* annotations = JsonData::object_of(entry, "annotations")) {
                    name = JsonData::string_of(*annotations, "io.containerd.image.name");
                    std::string ref = JsonData::string_of(*annotations, "org.opencontainers.image.ref.name");
                    if (name.empty() && ref.find('/') != std::string::npos) name = ref;
                }
                // A digest listed again adds its name to the image found first, so one image gets
                // several tags instead of being loaded twice.
                if (auto seen = by_digest.find(digest); seen != by_digest.end()) {
                    if (!name.empty()) found[seen->second].tags.push_back(name);
                    continue;
                }
                // A manifest that can't be read or followed is skipped without error.
                auto image = archive_image(base, digest, 0);
                if (!image) continue;
                if (!name.empty()) image->tags.push_back(name);
                by_digest[digest] = found.size();
                found.push_back(std::move(*image));
            }
        }
    } else {
        // Neither layout: 400, with how to make an archive that loads.
        throw DockerError(400, "The archive isn't an image docker save makes (it has no manifest.json, nor an OCI "
                               "image layout's index.json): save one with docker save <image> -o <file>.");
    }

    // 4. Register them: the layers move into the blob folder, the configs are kept.
    std::vector<LoadedImage> loaded;
    // held lists every digest and id passed to hold(); release(held, true) runs on both the
    // failure path and the success path.
    std::vector<std::string> held;
    try {
        // Two images naming the same layer path hash and place it once; the second lookup reuses
        // the digest, since after place_file the file may no longer be at its path.
        std::map<std::string, std::string> digests_of_paths;  // layer path -> its digest
        for (auto& found_image : found) {
            auto config_path = path_within(base, found_image.config);
            // An image whose config is missing, not a regular file, or unreadable is skipped
            // without error.
            if (!config_path || !is_regular(*config_path)) continue;
            auto config = read_text_file(*config_path);
            if (!config) continue;
            std::vector<std::string> layer_digests;
            int64_t size = 0;
            for (auto& layer : found_image.layers) {
                auto layer_path = path_within(base, layer);
                if (!layer_path) throw DockerError(400, "The archive's manifest names a layer outside it: " + layer);
                std::string digest;
                if (auto known = digests_of_paths.find(*layer_path); known != digests_of_paths.end()) {
                    digest = known->second;
                } else {
                    if (!is_regular(*layer_path))
                        throw DockerError(400, "The archive's manifest names a layer it doesn't hold: " + layer);
                    // The digest is taken over the bytes as stored. The layer is placed only when
                    // no blob with that digest exists yet, and it is flushed to disk first, so the
                    // bytes under that name are durable before the blob takes their digest's name.
                    digest = file_digest(*layer_path);
                    hold(held, digest);
                    std::string target = paths_.blob(digest);
                    if (!is_regular(target)) {
                        sync_file(*layer_path);
                        place_file(*layer_path, target);
                    }
                    digests_of_paths[*layer_path] = digest;
                    if (progress) {
                        Json message = Json::object();
                        message["status"] = "Loading layer";
                        // Current equals total because the layer is already whole; one message
                        // goes out per distinct layer path.
                        int64_t bytes = ImageStore::size(target);
                        message["progressDetail"] = Json{{"current", bytes}, {"total", bytes}};
                        message["id"] = PullProgress::short_id(digest);
                        progress(message);
                    }
                }
                layer_digests.push_back(digest);
                // The size adds up the blob of every layer entry, so a layer listed twice is
                // counted twice.
                size += ImageStore::size(paths_.blob(digest));
            }
            // The id is the SHA-256 of the config bytes, so loading the same image again gives the
            // same id and find_by_id finds the existing record.
            std::string id = "sha256:" + sha256_hex(*config);
            hold(held, id);
            if (!keep_config(*config, id)) throw DockerError(500, "The config of a loaded image couldn't be stored on this PC.");
            auto image = find_by_id(id);
            // A new record is built only when no image has this id; its tags start empty and are
            // assigned below.
            if (!image) image = std::make_shared<DockerImage>(*config, id, std::vector<ImageName>{},
                                                              std::vector<std::string>{}, layer_digests, size);
            std::vector<ImageName> tags;
            for (auto& tag : found_image.tags) {
                // Tags that fail ImageName::check are skipped, and so are names with a digest.
                try {
                    ImageName::check(tag);
                } catch (const DockerError&) {
                    continue;  // a name no registry would take is no tag
                }
                ImageName name(tag);
                if (!name.digest()) tags.push_back(name);
            }
            // The lookup is repeated inside commit: an image with this id that was registered
            // meanwhile is kept instead of the new record, and the tags are assigned to it.
            commit([&] {
                if (auto existing = find_by_id(id)) image = existing;
                else images[id] = image;
                for (auto& tag : tags) assign_tag(tag, image);
            });
            // Tags are reported in familiar form; the load event names the first tag, or the id
            // when there is none.
            LoadedImage result{id, {}};
            for (auto& tag : tags) result.tags.push_back(tag.familiar());
            emit("load", id, result.tags.empty() ? id : result.tags.front());
            loaded.push_back(std::move(result));
        }
    } catch (...) {
        // On any failure what was held is released before the error goes on.
        release(held, true);
        throw;
    }
    // Layers of an image that was here already (stored under other digests) are named by
    // no record: they go now instead of at the next start.
    release(held, true);
    return loaded;
}

void ImageStore::serve_load(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    // The body is saved whole before the chunked answer starts, so a failure while saving still
    // becomes an ordinary HTTP error.
    Scratch scratch;
    if (::mkdir(paths_.transfers().c_str(), 0700) != 0 && errno != EEXIST)
        throw file_error("can't make", paths_.transfers());
    std::string upload = paths_.transfers() + "/" + scratch_name("load") + ".tar";
    scratch.files.push_back(upload);
    body.save(upload);
    bool quiet = request.flag("quiet");
    connection.start_chunked(200, "application/json");
    try {
        // quiet passes an empty ProgressFunc, which load_archive tests before each message, so
        // only the final lines are sent.
        auto loaded = load_archive(upload, quiet ? ProgressFunc() : [&](const Json& message) {
            connection.chunk_json(message);
        });
        for (auto& image : loaded) {
            // An image with no tags is reported by its id, one with tags once per tag.
            if (image.tags.empty()) connection.chunk_json(Json{{"stream", "Loaded image ID: " + image.id + "\n"}});
            for (auto& tag : image.tags) connection.chunk_json(Json{{"stream", "Loaded image: " + tag + "\n"}});
        }
    } catch (const DockerError& error) {
        connection.chunk_json(chunk_error(error.what()));
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: an image load failed: ") + error.what());
        connection.chunk_json(chunk_error(error.what()));
    }
    scratch.clear();
    connection.end_chunks();
}

// ---- Import ---------------------------------------------------------------------------

void ImageStore::serve_import(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    // A missing fromSrc counts as "-", meaning the body is the archive; any other value is an
    // address to download, and the body is then drained.
    std::string source = request.value("fromSrc").value_or("-");
    std::optional<std::string> reference;
    std::string repo = request.value("repo").value_or("");
    if (!repo.empty()) {
        std::string tag = request.value("tag").value_or("");
        // repo and tag join as "repo:tag" and are checked before anything is saved; on a bad name
        // the body is drained first, so none of it is left unread on the connection when the error
        // is answered.
        reference = tag.empty() ? repo : repo + ":" + tag;
        try {
            ImageName::check(*reference);
        } catch (const DockerError&) {
            body.drain();
            throw;
        }
    }
    Scratch scratch;
    if (::mkdir(paths_.transfers().c_str(), 0700) != 0 && errno != EEXIST)
        throw file_error("can't make", paths_.transfers());
    std::string folder = paths_.transfers() + "/" + scratch_name("import");
    if (::mkdir(folder.c_str(), 0700) != 0) throw file_error("can't make", folder);
    scratch.folders.push_back(folder);
    std::string upload = folder + "/upload";
    std::string layer = folder + "/layer.tar";
    if (source == "-") {
        body.save(upload);
    } else {
        body.drain();
        // The stop callback asks whether the client has gone, which cancels the download.
        download(source, upload, [&] { return connection.is_peer_gone(); });
    }

    // Failures before this line propagate as HTTP errors; from here on they become error chunks.
    connection.start_chunked(200, "application/json");
    std::string layer_digest;
    try {
        // The upload, of any compression, becomes a plain tar, hashed as it is written.
        auto in = ImageFiles::open_read(upload);
        int fd = ::open(layer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw file_error("can't create", layer);
        UniqueFd out(fd);
        Sha256 hash;
        TarWrite write_file = TarWriter::to_fd(fd);
        TarReader reader(TarReader::from_fd(in.get()));
        // The writer emits the tar in plain form, and each byte is hashed as it is written, so the
        // digest of the uncompressed layer is known without reading the file again.
        TarWriter writer([&](std::string_view data) {
            hash.add(data);
            write_file(data);
        });
        writer.copy_from(reader);
        writer.finish();
        // The layer is flushed before its digest is used and the file is placed.
        if (::fsync(fd) != 0) throw file_error("can't sync", layer);
        layer_digest = hash.digest();
    } catch (const DockerError& error) {
        // Each failure path sends one error chunk, clears scratch before the final chunk, and
        // returns; tar failures and unexpected errors get the same message, and the unexpected
        // ones are also logged.
        connection.chunk_json(chunk_error(error.what()));
        scratch.clear();
        connection.end_chunks();
        return;
    } catch (const TarFailure&) {
        connection.chunk_json(chunk_error("The import isn't a tar archive (plain, gzip, bzip2, xz or zstd)."));
        scratch.clear();
        connection.end_chunks();
        return;
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine: an import failed: ") + error.what());
        connection.chunk_json(chunk_error("The import isn't a tar archive (plain, gzip, bzip2, xz or zstd)."));
        scratch.clear();
        connection.end_chunks();
        return;
    }

    std::vector<std::string> held;
    try {
        hold(held, layer_digest);
        std::string target = paths_.blob(layer_digest);
        // The layer moves into the blob folder only when no blob with its digest exists.
        if (!is_regular(target)) place_file(layer, target);
        Json config = Json::object();
        // The changes are applied to an empty config, so only the given change lines shape it.
        apply(request.values("changes"), config);
        // created is taken once, so the config and its single history entry carry the same time.
        std::string created = api_time(real_time_us());
        std::string comment = request.value("message").value_or("");
        if (comment.empty()) comment = "Imported from " + source;
        Json document = Json::object();
        // The config names this platform's architecture, os linux, the single layer as rootfs, and
        // one history entry.
        document["architecture"] = Platform().architecture();
        document["os"] = "linux";
        document["created"] = created;
        document["config"] = config;
        document["comment"] = comment;
        document["rootfs"] = Json{{"type", "layers"}, {"diff_ids", Json::array({layer_digest})}};
        Json history = Json::object();
        history["created"] = created;
        history["created_by"] = "";
        history["comment"] = comment;
        document["history"] = Json::array({history});
        std::string config_text = JsonData::text(document);
        // The id is the SHA-256 of the config text; since created is in it, two imports of the
        // same tar normally get different ids.
        std::string id = "sha256:" + sha256_hex(config_text);
        hold(held, id);
        if (!keep_config(config_text, id)) throw DockerError(500, "The config of the import couldn't be stored on this PC.");
        auto image = std::make_shared<DockerImage>(config_text, id, std::vector<ImageName>{}, std::vector<std::string>{},
                                                   std::vector<std::string>{layer_digest}, size(target));
        register_image(image);
        std::string shown = id;
        if (reference) {
            ImageName name(*reference);
            // The tag call gets the familiar repository and the optional tag; the name shown in
            // the event is the familiar form.
            tag(id, name.familiar_repository(), name.tag());
            shown = name.familiar();
        }
        emit("import", id, shown);
        connection.chunk_json(Json{{"status", id}});
    } catch (const std::exception& error) {
        // On failure what was held is released with true; DockerError is not logged, other errors
        // are.
        release(held, true);
        if (!dynamic_cast<const DockerError*>(&error))
            EngineLog::write(std::string("Torka's container engine: an import failed: ") + error.what());
        connection.chunk_json(chunk_error(error.what()));
        scratch.clear();
        connection.end_chunks();
        return;
    }
    // The success path releases with false, unlike the failure paths above.
    release(held, false);
    scratch.clear();
    connection.end_chunks();
}

// ---- Changes --------------------------------------------------------------------------

void ImageStore::apply(const std::vector<std::string>& changes, Json& config) {
    // A config that isn't an object is replaced by an empty one before any change applies.
    if (!config.is_object()) config = Json::object();
    for (auto& change : changes) {
        std::string line = trim_blanks(change);
        auto space = line.find_first_of(" \t");
        // A line with no blank after its first word, such as "CMD" alone or an empty line, is
        // ignored.
        if (space == std::string::npos) continue;
        std::string instruction = line.substr(0, space);
        // Instructions are case-insensitive: "cmd" acts as "CMD".
        std::transform(instruction.begin(), instruction.end(), instruction.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string argument = trim_blanks(std::string_view(line).substr(space + 1));
        auto command = [&] {
            std::vector<std::string> words;
            // A JSON array of strings is used as is; any other argument runs through /bin/sh -c:
            // "CMD echo hi" gives ["/bin/sh","-c","echo hi"], while 'CMD ["echo","hi"]' gives
            // ["echo","hi"].
            if (!json_strings(argument, words)) words = {"/bin/sh", "-c", argument};
            return Json(words);
        };
        // Instructions other than those handled below are ignored without an error.
        if (instruction == "CMD") {
            config["Cmd"] = command();
        } else if (instruction == "ENTRYPOINT") {
            config["Entrypoint"] = command();
        } else if (instruction == "ENV") {
            std::string entry = argument;
            // The "KEY value" form, with a blank and no '=', becomes "KEY=value": "A  b c" gives
            // "A=b c". With an '=' anywhere, the argument is kept whole as one entry.
            auto blank = argument.find(' ');
            if (blank != std::string::npos && argument.find('=') == std::string::npos)
                entry = argument.substr(0, blank) + "=" + trim_blanks(std::string_view(argument).substr(blank + 1));
            // The key is the text before the first '='; older entries with that key are removed
            // and the new one is appended, so each key appears once.
            std::string key = entry.substr(0, entry.find('='));
            Json env = Json::array();
            if (const Json* old = JsonData::array_of(config, "Env"))
                for (auto& item : *old)
                    if (!(item.is_string() && item.get<std::string>().starts_with(key + "="))) env.push_back(item);
            env.push_back(entry);
            config["Env"] = env;
        } else if (instruction == "WORKDIR") {
            config["WorkingDir"] = argument;
        } else if (instruction == "USER") {
            config["User"] = argument;
        } else if (instruction == "STOPSIGNAL") {
            config["StopSignal"] = argument;
        } else if (instruction == "LABEL") {
            // Key and value are trimmed and lose one pair of quotes; without '=' the value is
            // empty. A run of '=' is skipped, so "a==b" gives key "a" and value "b".
            auto equals = argument.find('=');
            std::string key = unquoted(trim_blanks(argument.substr(0, equals)));
            std::string value;
            if (equals != std::string::npos) {
                size_t start = argument.find_first_not_of('=', equals);
                value = unquoted(trim_blanks(start == std::string::npos ? "" : argument.substr(start)));
            }
            Json labels = Json::object();
            if (const Json* old = JsonData::object_of(config, "Labels")) {
                // Existing labels are kept only when all are strings; otherwise they are replaced
                // by this one label.
                bool all_text = std::all_of(old->begin(), old->end(), [](const Json& v) { return v.is_string(); });
                if (all_text) labels = *old;
            }
            labels[key] = value;
            config["Labels"] = labels;
        } else if (instruction == "EXPOSE") {
            Json ports = JsonData::object_of(config, "ExposedPorts") ? config["ExposedPorts"] : Json::object();
            for (auto& port : split(argument, ' ')) {
                if (port.empty()) continue;
                // A port without a protocol gets "/tcp": "EXPOSE 80 53/udp" adds "80/tcp" and
                // "53/udp", each with an empty object.
                ports[port.find('/') == std::string::npos ? port + "/tcp" : port] = Json::object();
            }
            config["ExposedPorts"] = ports;
        } else if (instruction == "VOLUME") {
            std::vector<std::string> paths;
            // VOLUME takes a JSON array or blank-separated paths; each path becomes a key with an
            // empty object, added to any volumes already there.
            if (!json_strings(argument, paths))
                for (auto& path : split(argument, ' '))
                    if (!path.empty()) paths.push_back(path);
            Json volumes = JsonData::object_of(config, "Volumes") ? config["Volumes"] : Json::object();
            for (auto& path : paths) volumes[path] = Json::object();
            config["Volumes"] = volumes;
        }
    }
}

}  // namespace Torka::Containers
