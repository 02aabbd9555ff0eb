#pragma once
#include "base/DockerEvents.h"
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "engine/ContainerPaths.h"
#include "images/DockerImage.h"
#include "images/ImageName.h"
#include "images/RegistryAuth.h"
#include "images/TarFormat.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

class ContainerAgent;
class HttpBody;
class HttpConnection;
class HttpRequest;
class Registry;

// Every image of the engine: the DockerImage objects in memory, their records in
// images.json, the content-addressed blob folder (Blobs/, one file per digest), and
// the image endpoints that read, rename, remove, pull and prune images.
//
// Any API thread may call it. Locks: `save_gate` before `gate`, never the other way;
// neither is held while the store talks to a registry, the agent or a client. Blob
// files are written outside any lock: a blob file is only ever created whole under
// its final name (place_file), so concurrent writers of the same content are
// harmless.
class ImageStore {
public:
    // One container as the image rules see it: its id, the id of its image, and
    // whether it runs. The engine supplies the list (ContainersFunc).
    struct ContainerUse {
        std::string container_id;
        std::string image_id;
        bool running = false;
    };
    using ContainersFunc = std::function<std::vector<ContainerUse>()>;
    // Receives each progress message of a pull (a JSON object).
    using ProgressFunc = std::function<void(const Json&)>;
    // Returns true once the caller wants the operation to stop.
    using StopFunc = std::function<bool()>;

    // The image half of `system df`.
    struct DiskUsage {
        Json items = Json::array();  // summaries with Containers and SharedSize filled in
        int64_t layers_size = 0;     // all distinct layer blobs
        int64_t reclaimable = 0;     // layer blobs that no used image names
    };

    // How many layers a pull downloads at once.
    static constexpr int PARALLEL_DOWNLOADS = 3;

    // Loads images.json; a missing or unreadable file gives an empty store. When
    // TORKA_REGISTRY_STALL_SECONDS holds a positive number, the registry watchdog
    // cancels a transfer that stalls for that long (tests shorten it).
    ImageStore(ContainerPaths paths, std::shared_ptr<ContainerAgent> agent);
    ~ImageStore();
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;

    const ContainerPaths& paths() const { return paths_; }
    const std::shared_ptr<ContainerAgent>& agent() const { return agent_; }
    EventBus* events() const { return events_; }
    void set_events(EventBus* bus) { events_ = bus; }
    // The engine's containers, for the in-use rules of remove, prune and disk usage.
    // Without it no image is in use.
    void set_containers(ContainersFunc containers) { containers_ = std::move(containers); }

    size_t count() const;
    std::vector<std::shared_ptr<DockerImage>> all_images() const;
    // The registry hosts of all tags plus a fixed list of well-known ones, sorted,
    // without the default registry's domain.
    std::vector<std::string> registry_hosts() const;

    // ---- Core (ImageStore.cpp) ----

    // Puts the image into the store under its id (replacing one with the same id) and saves.
    void register_image(std::shared_ptr<DockerImage> image);
    // Writes images.json (synced); raises DockerError 500 when it can't.
    void save();
    // Applies `change` to the tables and the images' names (it runs under `gate`), then
    // writes images.json, both under `save_gate`. When the write fails, the tables and
    // every image's names go back to what they were and DockerError 500 propagates: the
    // store never answers success for a state that the record file doesn't hold.
    void commit(const std::function<void()>& change);
    // By id (12 or more hex digits, "sha256:" optional: the first image whose id starts
    // with them; "sha256:" and fewer digits: the one image whose id starts with them, none
    // when several do), by name and digest, or by tag. None when nothing matches.
    std::shared_ptr<DockerImage> lookup(std::string_view reference) const;
    std::vector<std::string> tags_of(const DockerImage& image) const;
    std::vector<std::string> digests_of(const DockerImage& image) const;
    Json summary_of(const DockerImage& image) const;
    // GET /images/json: summaries, newest first, through the dangling, reference and
    // label filters. `all` has no effect (there are no intermediate images). A reference
    // pattern is a glob (base/Glob.h) matched against each tag and its familiar
    // repository; one longer than GLOB_LONGEST_PATTERN is refused with 400.
    Json list(bool all, const Filters& filters) const;
    Json inspect(std::string_view reference) const;
    Json history(std::string_view reference) const;
    // Tags the image that `reference` names as repository:tag (tag "latest" when
    // absent or empty). 404 for an unknown reference, 400 for an empty repository.
    void tag(std::string_view reference, const std::string& repository, const std::optional<std::string>& tag);
    // Moves the tag `name` onto `image`: every other image loses it.
    void assign_tag(const ImageName& name, const std::shared_ptr<DockerImage>& image);
    // register_image, then tag when `tag` is given ("repo:tag", or "repo" alone).
    void add(std::shared_ptr<DockerImage> image, const std::optional<std::string>& tag);
    // DELETE /images/{name}: the "Untagged" and "Deleted" objects, or a DockerError
    // (404 unknown, 409 in use).
    std::vector<Json> remove(std::string_view reference, bool force);
    void emit(const std::string& action, const std::string& id, const std::string& name);
    // `containers` maps an image id to the number of containers that use it.
    DiskUsage disk_usage(const std::map<std::string, int>& containers) const;
    // Forgets which image roots are unpacked in the VM (it stopped).
    void vm_stopped();

    // Stores a manifest or index as a blob; its digest, or none on a file error.
    std::optional<std::string> keep_document(std::string_view data);
    // Stores a config blob under the image id (synced with its folder). False when it
    // isn't there afterwards (a file error).
    bool keep_config(std::string_view data, const std::string& id);
    // The config blob's bytes.
    std::string config_data(const DockerImage& image) const;
    // A regular file's size, 0 for anything else.
    static int64_t size(const std::string& path);

    // ---- Pull and unpack (ImagePull.cpp, ImageUnpack.cpp) ----

    // Resolves `reference` for the platform, downloads what is missing (several layers
    // at once), unpacks the image's root in the VM (each layer once, in order, as soon
    // as it and the layers below it are there) and records the image. Progress goes to
    // `progress`; `stop` returning true ends the pull with 499. A failed pull keeps no
    // image and no blob that only it brought in.
    void pull(const std::string& reference, const std::optional<std::string>& platform, const RegistryAuth& auth,
              const ProgressFunc& progress, const StopFunc& stop);
    // POST /images/create?fromImage=...: the pull as a chunked JSON stream.
    void serve_pull(HttpRequest& request, HttpConnection& connection);
    // Makes sure the image's root exists in the VM at /data/images/<key>/rootfs. 404 when
    // the image left the store (a removal may have run while this call waited).
    void ensure_unpacked(const DockerImage& image);
    // 499 "The pull of %s was stopped." when `stop` says so.
    static void check_stop(const StopFunc& stop, const std::string& reference);
    static bool is_gzip(std::string_view head);
    static bool is_zstd(std::string_view head);
    static std::string layer_media_type(const std::string& path);
    // {"errorDetail": {"message": text}, "error": text}
    static Json chunk_error(const std::string& text);

    // ---- Push (ImagePush.cpp) ----

    // POST /images/{name}/push: uploads the layers and config of the chosen tags of `name`
    // (the "tag" query value, else the name's tag, else every local tag of a name given
    // with a digest only) to the registry the name points at, puts a fresh OCI manifest
    // for each and records its digest. A chunked JSON progress stream from the start; every
    // failure travels inside it.
    void push(const std::string& name, HttpRequest& request, HttpConnection& connection);

    // ---- Save, load and import (ImageArchive.cpp) ----

    // One image to save, with the tags to record for it.
    struct SavedImage {
        std::shared_ptr<DockerImage> image;
        std::vector<std::string> tags;
    };
    // One file of a saved archive: its bytes, or the file (`source`) that holds them.
    struct ArchiveFile {
        std::string name;
        std::string data;
        std::string source;
    };
    // One image found in a loaded archive: paths inside the archive, and its references.
    struct ArchiveImage {
        std::string config;
        std::vector<std::string> layers;  // bottom first
        std::vector<std::string> tags;
    };
    // A link member of a loaded archive; both paths lie inside the extraction folder.
    struct ArchiveLink {
        std::string path;
        std::string target;
    };
    // One image registered by a load: its id and familiar tags.
    struct LoadedImage {
        std::string id;
        std::vector<std::string> tags;
    };

    // GET /images/get and /images/{name}/get: streams one archive of the named images in
    // the layout docker save writes (manifest.json, repositories, blobs/sha256/). Unknown
    // names (404) and missing layer blobs (500) raise before anything is sent; a failure
    // while streaming ends the stream.
    void save_archive(const std::vector<std::string>& names, HttpConnection& connection);
    // Registers the images of the archive file (docker save's layout or an OCI image
    // layout; plain, gzip, bzip2, xz or zstd) with their tags. Members never land outside
    // the scratch folder: ".." fails with 400, absolute names are taken as relative, links
    // become copies of files inside it or are dropped. `progress` hears of each layer.
    std::vector<LoadedImage> load_archive(const std::string& archive, const ProgressFunc& progress = {});
    // POST /images/load: the body is saved, loaded, and answered as a JSON stream
    // (progress unless "quiet", then one "Loaded image" line per tag or untagged image).
    void serve_load(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    // POST /images/create?fromSrc=...: a root file system tar from the body ("-") or an
    // http(s) address becomes a one-layer image, with "changes" applied and "repo"/"tag".
    void serve_import(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    // Applies Dockerfile-like change lines (CMD, ENTRYPOINT, ENV, WORKDIR, USER,
    // STOPSIGNAL, LABEL, EXPOSE, VOLUME; others are ignored) to an image config's
    // "config" object, in place. Import and commit use it.
    static void apply(const std::vector<std::string>& changes, Json& config);
    // The extraction path of member `name` below `folder`, or none to skip it (empty,
    // "."). Leading "/" are dropped; a ".." component raises DockerError 400.
    static std::optional<std::string> archive_path(const std::string& folder, const std::string& name);
    // The image of an OCI layout entry (an index is followed to its linux/amd64 manifest,
    // at most 4 levels deep), or none.
    static std::optional<ArchiveImage> archive_image(const std::string& folder, const std::string& digest, int depth);
    // A file member (`data` gives `length` bytes) or, without data, a folder member, with
    // the current time.
    static void write_tar_entry(TarWriter& writer, const std::string& name, const TarRead& data = {},
                                int64_t length = 0);

    // ---- Builds (ImageBuild.cpp) ----

    // What a build needs of the networks, which stand above the store: the "name=address"
    // host entries of every container attached to the user network `mode` (404 "network %s
    // not found" for an unknown one), and the address of the VM uplink's gateway.
    struct BuildNetwork {
        std::function<std::vector<std::string>(const std::string& mode)> hosts;
        std::function<std::string()> gateway;
    };
    void set_build_network(BuildNetwork network) { build_network_ = std::move(network); }
    // Told whenever the count of build connections changes (the engine's busy test).
    void set_on_build_change(std::function<void()> change) { on_build_change_ = std::move(change); }
    // Adds `change` (+1 or -1) to the count of running builds and relayed BuildKit
    // connections; after a decrement the VM hears that data may have been freed.
    void build_connection(int change);
    // Running builds and relayed BuildKit connections: the VM is busy while above zero.
    int build_connections() const;
    // One classic build (POST /build) in the scratch folder `folder`; answers itself.
    void build_in(HttpRequest& request, HttpBody& body, HttpConnection& connection,
                  const std::vector<ImageName>& tags, const std::string& folder);
    // POST /build/prune: BuildKit's cache emptied by the request's filters.
    void prune_build_cache(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    // Extra buildctl options that give the build the local images its FROM lines name, as
    // OCI layouts in `folder`/layouts.
    std::vector<std::string> local_base_images(const std::vector<std::string>& instructions,
                                               const std::string& folder);
    // The OCI manifest of a local image (its bytes and digest) and its config (bytes and
    // digest), and a one-entry index over that manifest.
    struct OciDocuments {
        std::string manifest, manifest_digest, config, config_digest, index, index_digest;
    };
    OciDocuments oci_documents(const DockerImage& image) const;

    // ---- BuildKit clients (BuildKitUpgrade.cpp, LocalRegistry.cpp) ----

    // A manifest, index or config that the local registry service made for an image that has
    // no registry-made manifest.
    struct KeptDocument {
        std::string data;
        std::string media_type;
    };
    // POST /grpc and POST /session: the upgrade to h2c, relayed to the guest's build bridge.
    // Returns true when it took the connection over.
    bool upgrade_build(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection,
                       const std::string& builder_hint);
    // GET and HEAD under /_torka/registry/: the OCI distribution read API over the store.
    // `components` are the path segments after "_torka" and "registry".
    void serve_registry(const std::vector<std::string>& components, HttpRequest& request,
                        HttpConnection& connection);
    void serve_content(const std::string& digest, bool as_manifest, HttpRequest& request,
                       HttpConnection& connection);
    void keep_build_document(const std::string& data, const std::string& digest, const std::string& media_type);
    std::optional<KeptDocument> build_document(const std::string& digest) const;

    // ---- Routes (ImageRoutes.cpp) ----

    // Answers a request under /images or GET /distribution. False when no image route
    // takes it: the engine then answers 404 "page not found".
    bool route(HttpRequest& request, HttpBody& body, HttpConnection& connection);
    // Answers a request under /build (classic builds, the build cache prune and cancel, the
    // /grpc and /session upgrades); answers every path, unknown ones with 404. True when an
    // upgrade took the connection over. `builder_hint` names the command that adds the
    // engine's builder.
    bool route_build(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection,
                     const std::string& builder_hint);
    // POST /images/prune.
    void prune(HttpRequest& request, HttpConnection& connection);
    // GET /distribution/{name}/json.
    void distribution(const std::string& name, HttpRequest& request, HttpConnection& connection);
    // POST /auth (`docker login`).
    static void authenticate(const Json& options, HttpConnection& connection);

private:
    struct KeyGate {
        std::mutex mutex;
    };
    // The tables and every image's names, as commit() restores them after a failed write.
    struct Snapshot {
        std::map<std::string, std::shared_ptr<DockerImage>> images;
        struct Names {
            std::vector<std::string> tags, digests, documents;
            std::string parent;
            std::map<std::string, std::string> tag_documents;
        };
        std::map<std::string, Names> names;  // image id -> its names
    };
    Snapshot snapshot() const;
    void restore(const Snapshot& before);
    // Deletes what a crash left in Blobs/: scratch files, and blobs that no record names
    // (only when the records were read whole or there is no record file, so a broken
    // record file never costs blobs).
    void sweep_blobs(bool records_read);

    std::vector<ContainerUse> container_uses() const;
    // Holds a digest for a running pull: its blob is not deleted by another pull's cleanup.
    void hold(std::vector<std::string>& held, const std::string& digest);
    // Releases the holds of a pull; after a failure, also deletes the held blobs that no
    // image names and nobody else holds.
    void release(const std::vector<std::string>& held, bool failed);
    std::shared_ptr<KeyGate> key_gate(const std::string& key);
    bool is_unpacked(const std::string& key) const;
    void mark_unpacked(const std::string& key);
    // Unpacks the layers into the image's root, layer by layer in order. `wait_for(i)`
    // returns once layer i's blob is in place (or raises); `cancel()` makes a waiting
    // `wait_for` raise (the unpack failed); `on_layer(i, started)` hears when a layer's
    // extraction starts and ends. `check`, when given, runs once the image's unpack gate
    // is held and may raise to give up (the image is gone).
    void unpack_layers(const std::string& key, const std::string& description, const std::vector<std::string>& layers,
                       const std::function<void(size_t)>& wait_for, const std::function<void()>& cancel,
                       const std::function<void(size_t, bool)>& on_layer, const StopFunc& stop,
                       const std::string& reference, const std::function<void()>& check = {});
    std::shared_ptr<DockerImage> find_by_id(const std::string& id) const;
    // The references a push of `target` covers (familiar forms, sorted when several).
    std::vector<std::string> push_tags(const ImageName& target, const std::optional<std::string>& tag) const;
    // Other repositories of the target's registry known to hold the layer `digest`.
    std::vector<std::string> mount_sources(const std::string& digest, const ImageName& target) const;
    void push_layer(Registry& registry, const std::string& digest, const ImageName& target,
                    const ProgressFunc& report);
    void push_one(const std::string& tag, const RegistryAuth& auth, const ProgressFunc& report);

    ContainerPaths paths_;
    std::shared_ptr<ContainerAgent> agent_;
    // Deletes the scratch folders of builds that an engine kill cut short (at start, when no
    // build runs).
    void remove_build_leftovers();
    // A file in the engine folder that says BuildKit ran here, so its cache may exist; a
    // build cache prune doesn't start a VM that never built anything.
    std::string build_cache_mark() const { return paths_.root() + "/buildkit-used"; }
    BuildNetwork build_network_;
    std::function<void()> on_build_change_;
    int build_connection_count = 0;                   // under gate
    std::map<std::string, KeptDocument> build_documents;  // digest -> document; under gate

    EventBus* events_ = nullptr;
    ContainersFunc containers_;

    // Over the five tables below and every change of an image's tags, digests and documents.
    mutable std::recursive_mutex gate;
    std::mutex save_gate;  // serialises changes with their writes of images.json; taken before gate
    std::map<std::string, std::shared_ptr<DockerImage>> images;  // id -> image
    std::map<std::string, int> pulling;                          // digest -> hold count
    std::set<std::string> unpacked;                              // keys whose root is complete in the VM
    std::map<std::string, std::shared_ptr<KeyGate>> unpacking;   // key -> its unpack gate (never removed);
                                                                 // a KeyGate is taken before save_gate and gate
};

}  // namespace Torka::Containers
