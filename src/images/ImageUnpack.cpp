// Unpacking an image's root in the VM, one layer after the other, and the layer
// format helpers.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "images/ImageFiles.h"
#include "images/LayerChanges.h"
#include "images/UnpackScript.h"
#include "vm/ContainerAgent.h"

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace Torka::Containers {

namespace {

// Lists the layers on the host, bottom first, each as soon as its blob is in place, on
// the thread "Layer scan": while the VM extracts one layer, the next is being listed.
class LayerScans {
public:
    LayerScans(const ContainerPaths& paths, const std::vector<std::string>& layers,
               const std::function<void(size_t)>& wait_for, const std::function<void()>& cancel)
        : paths(paths), layers(layers), wait_for(wait_for), cancel(cancel), listings(layers.size()) {
        thread = named_thread("Layer scan", [this] { run(); });
    }

    ~LayerScans() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (!finished()) cancel();
        thread.join();
    }

    // Whether layer `index`'s listing is made.
    bool ready(size_t index) {
        std::lock_guard lock(mutex);
        return done > index;
    }

    // Layer `index`'s listing once it is made; raises what stopped the listing there.
    LayerListing take(size_t index) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done > index || failure; });
        if (done > index) return std::move(listings[index]);
        std::rethrow_exception(failure);
    }

private:
    bool finished() {
        std::lock_guard lock(mutex);
        return done == layers.size() || failure;
    }

    void run() {
        // The listings are made ahead of need while the VM extracts; on a busy host they
        // should not take CPU time from the VM, which is the one doing the waiting.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        for (size_t index = 0; index < layers.size(); index++) {
            try {
                {
                    std::lock_guard lock(mutex);
                    if (stopping) return;
                }
                wait_for(index);
                std::string blob = paths.blob(layers[index]);
                LayerListing listing;
                try {
                    listing = LayerListing::of_file(blob);
                } catch (const std::system_error& error) {
                    if (error.code().value() == ENOENT)
                        throw DockerError(500, "The image's layer " + layers[index] +
                                                   " is missing on this PC: pull the image again.");
                    throw;
                } catch (const std::runtime_error& error) {
                    if (dynamic_cast<const DockerError*>(&error)) throw;
                    throw DockerError(500, "The image's layer " + layers[index] + " can't be read: " + error.what());
                }
                std::lock_guard lock(mutex);
                listings[index] = std::move(listing);
                done = index + 1;
                changed.notify_all();
            } catch (...) {
                std::lock_guard lock(mutex);
                failure = std::current_exception();
                changed.notify_all();
                return;
            }
        }
    }

    const ContainerPaths& paths;
    const std::vector<std::string>& layers;
    const std::function<void(size_t)>& wait_for;
    const std::function<void()>& cancel;

    std::mutex mutex;  // over everything below
    std::condition_variable changed;
    std::vector<LayerListing> listings;
    size_t done = 0;  // listings[0, done) are made
    std::exception_ptr failure;
    bool stopping = false;
    std::thread thread;
};

// The last 4000 characters of an output, for error messages.
std::string last_lines(std::string text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// A scratch folder for the list files of one unpack, deleted with the object.
class ListFolder {
public:
    ListFolder(const std::string& transfers, const std::string& key)
        : path(transfers + "/unpack-" + key + "-" + random_hex(4)) {}
    ~ListFolder() { delete_folder(path); }

    // Writes the paths NUL-separated; none when there are none.
    std::optional<std::string> write(const std::string& name, const std::vector<std::string>& paths) {
        if (paths.empty()) return std::nullopt;
        if (!made) {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), "can't make " + path);
            made = true;
        }
        std::string file = path + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (auto& entry : paths) {
            out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
            out.put('\0');
        }
        out.close();
        if (!out) throw std::system_error(EIO, std::generic_category(), "can't write " + file);
        return file;
    }

private:
    std::string path;
    bool made = false;
};

}  // namespace

bool ImageStore::is_gzip(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
           static_cast<unsigned char>(head[1]) == 0x8B;
}

bool ImageStore::is_zstd(std::string_view head) {
    return head.size() >= 4 && static_cast<unsigned char>(head[0]) == 0x28 &&
           static_cast<unsigned char>(head[1]) == 0xB5 && static_cast<unsigned char>(head[2]) == 0x2F &&
           static_cast<unsigned char>(head[3]) == 0xFD;
}

std::string ImageStore::layer_media_type(const std::string& path) {
    std::string head;
    try {
        head = ImageFiles::head(path, 4);
    } catch (const std::exception&) {
    }
    if (is_gzip(head)) return "application/vnd.oci.image.layer.v1.tar+gzip";
    if (is_zstd(head)) return "application/vnd.oci.image.layer.v1.tar+zstd";
    return "application/vnd.oci.image.layer.v1.tar";
}

std::shared_ptr<ImageStore::KeyGate> ImageStore::key_gate(const std::string& key) {
    std::lock_guard lock(gate);
    auto& entry = unpacking[key];
    if (!entry) entry = std::make_shared<KeyGate>();
    return entry;
}

bool ImageStore::is_unpacked(const std::string& key) const {
    std::lock_guard lock(gate);
    return unpacked.contains(key);
}

void ImageStore::mark_unpacked(const std::string& key) {
    std::lock_guard lock(gate);
    unpacked.insert(key);
}

void ImageStore::ensure_unpacked(const DockerImage& image) {
    auto tags = image.repo_tags();
    std::string description = tags.empty() ? image.id() : tags.front();
    std::string id = image.id();
    unpack_layers(image.key(), description, image.layers(), [](size_t) {}, [] {}, {}, {}, description, [&] {
        // A removal that held the gate before this call took the image and its root away.
        if (!find_by_id(id)) throw DockerError(404, "No such image: " + id);
    });
}

void ImageStore::unpack_layers(const std::string& key, const std::string& description,
                               const std::vector<std::string>& layers, const std::function<void(size_t)>& wait_for,
                               const std::function<void()>& cancel,
                               const std::function<void(size_t, bool)>& on_layer, const StopFunc& stop,
                               const std::string& reference, const std::function<void()>& check) {
    if (!agent_) throw DockerError(500, "The container VM isn't there to unpack images in.");
    auto held = key_gate(key);
    std::lock_guard unpacking_lock(held->mutex);
    if (check) check();
    if (is_unpacked(key)) return;
    std::string root = "/data/images/" + key;
    if (agent_->read_file(root + "/.complete", -1)) {
        mark_unpacked(key);
        return;
    }

    std::string failure = "The image " + description + " couldn't be unpacked in the VM";
    // Runs a script and raises the agent's run error when it fails.
    auto run_script = [&](const std::string& script, const std::function<void(const std::string&)>& marker) {
        std::string output;
        int status = agent_->shell_lines(script, [&](const std::string& line) {
            if (line.starts_with(LAYER_DONE)) marker(line);
            else if (!line.empty()) output = last_lines(output + line + "\n");
            return true;
        });
        if (status == 0) return;
        std::string detail = strip(output);
        if (detail.size() > 400) detail = detail.substr(detail.size() - 400);
        throw DockerError(500, failure + ": " + (detail.empty() ? "status " + std::to_string(status) : detail));
    };

    if (layers.empty()) {
        UnpackStep step;
        step.root = root;
        step.last = true;
        run_script(unpack_script({step}), [](const std::string&) {});
        mark_unpacked(key);
        return;
    }

    LayerScans scans(paths_, layers, wait_for, cancel);
    ListFolder lists(paths_.transfers(), key);
    LayerTree tree;
    bool started = false;
    try {
        // Each run of the guest's shell applies every layer that is ready by then: a
        // layer still downloading waits for the next run, the others save a round trip.
        size_t index = 0;
        while (index < layers.size()) {
            check_stop(stop, reference);
            std::vector<UnpackStep> steps;
            size_t end = index;
            do {
                LayerListing listing = scans.take(end);
                auto removals = tree.apply(listing);
                std::string blob = paths_.blob(layers[end]);
                std::string head;
                try {
                    head = ImageFiles::head(blob, 4);
                } catch (const std::exception&) {
                    throw DockerError(500, "The image's layer " + layers[end] +
                                               " is missing on this PC: pull the image again.");
                }
                UnpackStep step;
                step.root = root;
                step.index = end;
                step.last = end + 1 == layers.size();
                step.blob = blob;
                step.format = is_gzip(head)   ? UnpackStep::Format::GZIP
                              : is_zstd(head) ? UnpackStep::Format::ZSTD
                                              : UnpackStep::Format::PLAIN;
                std::string prefix = std::to_string(end) + ".";
                step.folders = lists.write(prefix + "folders", removals.folders);
                step.opaque = lists.write(prefix + "opaque", removals.opaque);
                step.gone = lists.write(prefix + "gone", removals.gone);
                step.whiteouts = lists.write(prefix + "whiteouts", listing.whiteouts);
                steps.push_back(std::move(step));
                end++;
            } while (end < layers.size() && scans.ready(end));

            if (on_layer) on_layer(index, true);
            started = true;
            size_t next = index;
            run_script(unpack_script(steps), [&](const std::string&) {
                if (next >= end) return;
                if (on_layer) on_layer(next, false);
                next++;
                if (next < end && on_layer) on_layer(next, true);
            });
            if (next != end) throw DockerError(500, failure + ": the VM's shell ended early");
            index = end;
        }
    } catch (...) {
        // What a failed unpack left in the VM goes now, or at the VM's next start.
        if (started) agent_->remove_in_vm(root + ".tmp");
        throw;
    }
    mark_unpacked(key);
}

}  // namespace Torka::Containers
