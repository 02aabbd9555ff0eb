// Pulling an image: resolve the reference to one manifest, keep the documents and the
// config, download the missing layers (several at once) while the image's root is
// unpacked in the VM layer by layer, then record the image.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/ImageFiles.h"
#include "images/Platform.h"
#include "images/PullProgress.h"
#include "images/Registry.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <sys/stat.h>
#include <thread>

namespace Torka::Containers {

namespace {

// 71 is the 7 characters of "sha256:" plus 64 hex digits. Upper-case hex digits are refused.
bool is_digest(const std::string& text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) return false;
    return std::all_of(text.begin() + 7, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Any stat failure, not only a missing file, counts as absent.
bool file_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The sorted union of two lists, without duplicates.
std::vector<std::string> sorted_union(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

// The layer downloads of one pull: up to PARALLEL_DOWNLOADS worker threads take the
// missing layers in manifest order, each with its own copy of the registry client
// (a client serves one thread). The first failure stops the others; the destructor
// stops and joins whatever still runs, so no download outlives the pull.
class LayerDownloads {
public:
    // index is the layer's position among the manifest's layers, the number that wait() and the
    // unpacker use. size is the declared size, used only for the progress meter.
    struct Job {
        size_t index;
        std::string digest;
        int64_t size;
    };

    LayerDownloads(const ContainerPaths& paths, const ImageStore::ProgressFunc& progress,
                   const ImageStore::StopFunc& stop, std::string reference)
        : paths(paths), progress(progress), stop(stop), reference(std::move(reference)) {}

    // Aborting first makes idle workers return at their next loop and makes the stop callback of
    // each running download report true. The joins then wait for those downloads to give up.
    ~LayerDownloads() {
        abort();
        for (auto& thread : threads) thread.join();
    }

    // The registry client is copied into each worker's lambda. With no jobs, no thread starts and
    // wait() returns at once for every index.
    void start(const Registry& registry, std::vector<Job> jobs) {
        size_t count = std::min<size_t>(jobs.size(), ImageStore::PARALLEL_DOWNLOADS);
        {
            std::lock_guard lock(mutex);
            for (auto& job : jobs) {
                // All jobs are queued under the lock before any thread starts, so a worker that
                // finds the queue empty can end without missing work.
                missing.insert(job.index);
                pending.push_back(std::move(job));
            }
        }
        for (size_t i = 0; i < count; i++)
            threads.push_back(named_thread("Layer download", [this, registry] { work(registry); }));
    }

    // Returns once layer `index` is in place (at once when it was never missing); raises
    // the first failure of the downloads.
    void wait(size_t index) {
        std::unique_lock lock(mutex);
        // An abort wakes waiters too. A layer already in place wins over everything. Otherwise a
        // recorded failure is rethrown, and an abort with no failure reports the pull as stopped.
        changed.wait(lock, [&] { return !missing.contains(index) || failure || aborted; });
        if (!missing.contains(index)) return;
        if (failure) std::rethrow_exception(failure);
        throw DockerError(499, "The pull of " + reference + " was stopped.");
    }

    void wait_all() {
        std::unique_lock lock(mutex);
        // Unlike wait(), this ends only when every layer is in place or a failure is recorded, not
        // on an abort alone.
        changed.wait(lock, [&] { return missing.empty() || failure; });
        if (failure) std::rethrow_exception(failure);
    }

    void abort() {
        std::lock_guard lock(mutex);
        aborted = true;
        changed.notify_all();
    }

private:
    bool is_aborted() {
        std::lock_guard lock(mutex);
        return aborted;
    }

    void work(Registry registry) {
        while (true) {
            Job job;
            {
                std::lock_guard lock(mutex);
                // A worker ends when the queue is empty or the downloads were aborted; jobs still
                // queued at that point are never run.
                if (aborted || pending.empty()) return;
                job = std::move(pending.front());
                pending.pop_front();
            }
            try {
                download(registry, job);
                std::lock_guard lock(mutex);
                missing.erase(job.index);
                changed.notify_all();
            } catch (...) {
                std::lock_guard lock(mutex);
                // Only the first failure is recorded, and a worker that fails after an abort stays
                // quiet. When the stop function reports true, the failure becomes the 499
                // "stopped" error rather than the exception that was caught.
                if (!aborted) {
                    bool stopped = stop && stop();
                    failure = stopped ? std::make_exception_ptr(
                                            DockerError(499, "The pull of " + reference + " was stopped."))
                                      : std::current_exception();
                    // Setting aborted makes the other workers' download stop callbacks return true
                    // and ends their loops.
                    aborted = true;
                }
                changed.notify_all();
                return;
            }
        }
    }

    void download(Registry& registry, const Job& job) {
        std::string id = PullProgress::short_id(job.digest);
        std::string target = paths.blob(job.digest);
        PullProgress::DownloadMeter meter(id, job.size);
        // A blob already on disk is not fetched again but still reports its meter and "Download
        // complete".
        if (!file_exists(target)) {
            ImageStore::check_stop(stop, reference);
            registry.download(
                job.digest, target,
                [&](int64_t received) {
                    if (auto message = meter.received(received)) progress(*message);
                },
                [&] { return is_aborted() || (stop && stop()); });
        }
        if (auto message = meter.finished()) progress(*message);
        progress(PullProgress::layer_step("Download complete", id));
    }

    const ContainerPaths& paths;
    const ImageStore::ProgressFunc& progress;
    const ImageStore::StopFunc& stop;
    std::string reference;

    std::mutex mutex;  // over everything below
    std::condition_variable changed;
    std::deque<Job> pending;
    std::set<size_t> missing;  // layers not in place yet
    std::exception_ptr failure;
    bool aborted = false;
    std::vector<std::thread> threads;
};

}  // namespace

void ImageStore::check_stop(const StopFunc& stop, const std::string& reference) {
    if (stop && stop()) throw DockerError(499, "The pull of " + reference + " was stopped.");
}

// The text goes into both "error" and "errorDetail.message" of the chunk.
Json ImageStore::chunk_error(const std::string& text) {
    Json message = Json::object();
    message["errorDetail"] = Json{{"message", text}};
    message["error"] = text;
    return message;
}

// An image id ("sha256:1ad749c5") reads as a name, but no registry is ever asked for
// it: an id names a local image only, and one the store doesn't have is simply missing.
static void refuse_image_id(const ImageName& name) {
    if (auto digits = name.id_digits()) throw DockerError(404, "No such image: sha256:" + *digits);
}

void ImageStore::pull(const std::string& reference, const std::optional<std::string>& platform,
                      const RegistryAuth& auth, const ProgressFunc& given_progress, const StopFunc& stop) {
    // Messages come from the pulling thread and the download threads: one at a time.
    std::mutex progress_gate;
    // Wraps the caller's function in a mutex so that messages from the download threads and this
    // thread never interleave. With no given function, messages are dropped.
    ProgressFunc progress = [&](const Json& message) {
        std::lock_guard lock(progress_gate);
        if (given_progress) given_progress(message);
    };

    ImageName name(reference);
    refuse_image_id(name);
    Platform wanted(platform);
    Registry registry(name, auth, false);
    std::string familiar = name.familiar();
    std::string repository = name.familiar_repository();

    std::vector<std::string> held;
    std::vector<std::string> documents;
    // keep_document stores a manifest document and gives its digest. Each digest is held and added
    // to documents only once, even when the same data comes twice.
    auto keep = [&](const std::string& data) {
        if (auto digest = keep_document(data)) {
            hold(held, *digest);
            if (std::find(documents.begin(), documents.end(), *digest) == documents.end()) documents.push_back(*digest);
        }
    };

    try {
        // The text shown is the tag, else the digest, else "latest". The constructor always sets a
        // tag or a digest, so "latest" is only a fallback.
        progress(PullProgress::pulling_from(repository, name.tag() ? *name.tag() : name.digest().value_or("latest")));
        // A digest wins over a tag, so "app:v1@sha256:..." is fetched by its digest.
        auto top = registry.get_manifest(name.digest() ? *name.digest() : name.tag().value_or("latest"));
        keep(top.data);

        Json manifest;
        // A manifest with a "manifests" array is an index. The wanted platform picks one entry,
        // whose digest must pass is_digest before it is fetched.
        if (const Json* entries = JsonData::array_of(top.json, "manifests")) {
            auto entry = wanted.choose(*entries);
            if (!entry)
                throw DockerError(404, "no matching manifest for " + wanted.description() +
                                           " in the manifest list entries");
            std::string digest = JsonData::string_of(*entry, "digest");
            if (!is_digest(digest))
                throw DockerError(500, "The registry's index for " + familiar + " names a manifest Torka can't take: " +
                                           digest);
            auto chosen = registry.get_manifest(digest);
            keep(chosen.data);
            check_stop(stop, reference);
            manifest = std::move(chosen.json);
        } else {
            check_stop(stop, reference);
            manifest = top.json;
        }

        const Json* config = JsonData::object_of(manifest, "config");
        const Json* layers = JsonData::array_of(manifest, "layers");
        // Both config.digest and layers must be present; any other manifest shape stops here with
        // 500.
        if (!config || !JsonData::optional_string_of(*config, "digest") || !layers)
            throw DockerError(500, "The registry's manifest for " + familiar +
                                       " isn't one Torka reads (schema 1 or an artifact).");
        std::string config_digest = JsonData::string_of(*config, "digest");
        if (!is_digest(config_digest))
            throw DockerError(500, "The registry's manifest for " + familiar + " names a config Torka can't take: " +
                                       config_digest);

        std::string config_data = registry.blob(config_digest);
        // The image id is the sha256 of the config bytes as received, so the same config reached
        // through any tag or digest gives the same id.
        std::string id = "sha256:" + sha256_hex(config_data);
        hold(held, id);
        // A record must never name a config that isn't on disk.
        if (!keep_config(config_data, id))
            throw DockerError(500, "The config of " + familiar + " couldn't be stored on this PC.");
        // The repo digest records the top-level document's digest, which is the index when there
        // was one, not the chosen platform manifest.
        std::vector<std::string> digests = {repository + "@" + top.digest};

        // Already here (by another tag or digest): only the names change.
        if (auto existing = find_by_id(id)) {
            commit([&] {
                if (name.tag()) assign_tag(name, existing);
                existing->set_repo_digests(sorted_union(existing->repo_digests(), digests));
                existing->set_documents(sorted_union(existing->documents(), documents));
                if (name.tag()) {
                    auto tagged = existing->tag_documents();
                    tagged[familiar] = top.digest;
                    existing->set_tag_documents(std::move(tagged));
                }
            });
            progress(PullProgress::status("Digest: " + top.digest));
            progress(PullProgress::status("Status: Image is up to date for " + familiar));
            release(held, false);
            return;
        }

        std::vector<std::string> layer_digests;
        std::vector<LayerDownloads::Job> jobs;
        int64_t total = 0;
        for (auto& entry : *layers) {
            // Entries that aren't objects are skipped and take no index, so the indexes handed to
            // the unpacker stay consecutive.
            if (!entry.is_object()) continue;
            std::string digest = JsonData::string_of(entry, "digest");
            if (!is_digest(digest))
                throw DockerError(500, "The registry's manifest for " + familiar + " names a layer Torka can't take: " +
                                           digest);
            size_t index = layer_digests.size();
            layer_digests.push_back(digest);
            hold(held, digest);
            std::string id_shown = PullProgress::short_id(digest);
            // A layer already on disk gets no job, so downloads.wait() returns at once for it.
            if (file_exists(paths_.blob(digest))) {
                progress(PullProgress::layer_status("Already exists", id_shown));
            } else {
                // A missing or negative size counts as 0 in the total.
                int64_t size = std::max<int64_t>(0, JsonData::int_of(entry, "size"));
                jobs.push_back({index, digest, size});
                total += size;
                progress(PullProgress::layer_step("Pulling fs layer", id_shown));
            }
        }
        if (total > 0) progress(PullProgress::download_bytes(total));

        // Downloads run on their threads while this one unpacks each layer as soon as it
        // and every layer below it are in place.
        LayerDownloads downloads(paths_, progress, stop, reference);
        downloads.start(registry, std::move(jobs));
        std::vector<bool> completed(layer_digests.size(), false);
        // 24 hex digits of the id, taken after the 7 characters of "sha256:".
        auto key = id.substr(7, 24);
        // unpack_layers gets a wait for each layer index, a way to abort the downloads and a
        // callback for the start and the end of each layer's extraction.
        unpack_layers(
            key, name.tag() ? familiar : id, layer_digests, [&](size_t index) { downloads.wait(index); },
            [&] { downloads.abort(); },
            [&](size_t index, bool started) {
                std::string shown = PullProgress::short_id(layer_digests[index]);
                if (started) {
                    progress(PullProgress::layer_step("Extracting", shown));
                } else {
                    // This marks the layers the unpacker reported as finished, so the loop after
                    // wait_all() reports only the rest.
                    completed[index] = true;
                    progress(PullProgress::layer_status("Pull complete", shown));
                }
            },
            stop, reference);
        // The root was there already: the layers only need to be in place.
        downloads.wait_all();
        for (size_t index = 0; index < layer_digests.size(); index++)
            if (!completed[index])
                progress(PullProgress::layer_status("Pull complete", PullProgress::short_id(layer_digests[index])));

        int64_t size = 0;
        // The image size is the sum of the layer blobs' sizes on disk.
        for (auto& digest : layer_digests) size += ImageStore::size(paths_.blob(digest));
        std::vector<ImageName> tags;
        if (name.tag()) tags.push_back(name);
        auto image = std::make_shared<DockerImage>(config_data, id, tags, digests, layer_digests, size);
        image->set_documents(documents);
        if (name.tag()) image->set_tag_documents({{familiar, top.digest}});
        // The layer blobs are synced in place (Registry::download): the record that names
        // them is written only now.
        commit([&] {
            // The id is looked up again inside the commit, because the earlier find_by_id ran
            // outside it.
            if (auto existing = find_by_id(id)) {
                // A pull of another name of the same image finished first: add to it.
                existing->set_repo_digests(sorted_union(existing->repo_digests(), digests));
                existing->set_documents(sorted_union(existing->documents(), documents));
                if (name.tag()) {
                    auto tagged = existing->tag_documents();
                    tagged[familiar] = top.digest;
                    existing->set_tag_documents(std::move(tagged));
                }
                image = existing;
            } else {
                images[id] = image;
            }
            // In either branch the tag is assigned to the image that ends up recorded.
            if (name.tag()) assign_tag(name, image);
        });
        progress(PullProgress::status("Digest: " + top.digest));
        progress(PullProgress::status("Status: Downloaded newer image for " + familiar));
        emit("pull", familiar, familiar);
    } catch (...) {
        release(held, true);
        throw;
    }
    release(held, false);
}

void ImageStore::serve_pull(HttpRequest& request, HttpConnection& connection) {
    std::string reference = request.value("fromImage").value_or("");
    if (auto tag = request.value("tag"); tag && !tag->empty())
        reference += (tag->starts_with("sha256:") && tag->size() > 6 ? "@" : ":") + *tag;
    RegistryAuth auth = RegistryAuth::from_header(request.header("X-Registry-Auth"));
    try {
        // Both checks run before the chunked response starts, so a malformed reference or an image
        // id gets a plain HTTP error with its own status.
        ImageName::check(reference);
        refuse_image_id(ImageName(reference));
    } catch (const DockerError& error) {
        connection.error(error.status(), error.what());
        return;
    }
    // From here on the status is fixed at 200, and a failure of the pull is sent as an error chunk
    // in the stream.
    connection.start_chunked(200, "application/json");
    try {
        pull(
            reference, request.value("platform"), auth, [&](const Json& message) { connection.chunk_json(message); },
            [&] { return connection.is_peer_gone(); });
    } catch (const std::exception& error) {
        connection.chunk_json(chunk_error(error.what()));
    }
    connection.end_chunks();
}

}  // namespace Torka::Containers
