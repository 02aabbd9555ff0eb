// Classic image builds (POST /build): the context is unpacked on the host into the build's
// scratch folder, BuildKit in the VM builds it with the Dockerfile frontend through
// buildctl, its plain progress is turned into the classic builder's lines as it comes, and
// the image archive it writes into the scratch folder is loaded with its tags. Also the
// build cache prune and the count of build connections that keeps the VM busy.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Files.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "engine/EngineLog.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/BuildContext.h"
#include "images/BuildKitRelay.h"
#include "images/BuildSupport.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Caps the converted progress lines held back in quiet mode. They are sent only if the build
// fails, so a chatty build can't grow the list without bound; lines past 10000 are dropped.
constexpr size_t QUIET_LINES = 10000;

// Counts one build connection for as long as it lives.
class BuildConnection {
public:
    // The constructor adds one to the store's count and the destructor subtracts one, so the count
    // falls back even when build_in throws. Copying is deleted so that no copy subtracts a second
    // time.
    explicit BuildConnection(ImageStore& store) : store_(store) { store_.build_connection(+1); }
    ~BuildConnection() { store_.build_connection(-1); }
    BuildConnection(const BuildConnection&) = delete;
    BuildConnection& operator=(const BuildConnection&) = delete;

private:
    ImageStore& store_;
};

// Deletes the scratch folder however the build ends.
class ScratchFolder {
public:
    // The folder is made with mode 0700 and must not exist yet: mkdir fails with EEXIST on an
    // existing path, and that throws.
    explicit ScratchFolder(std::string path) : path_(std::move(path)) {
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "can't make " + path_);
    }
    // Runs both on normal return and during exception unwinding, so the unpacked context, the
    // image archive, the layouts and config.json don't outlive the request.
    ~ScratchFolder() { delete_folder(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Creates or truncates the file with mode 0600, and O_NOFOLLOW makes open fail if path is a
// symbolic link. errno is saved before close so that the thrown error carries the write's failure,
// not whatever close leaves behind.
void write_private_file(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "can't write " + path);
    bool written = write_all(fd, data);
    int saved = errno;
    ::close(fd);
    if (!written) throw std::system_error(saved, std::generic_category(), "can't write " + path);
}

// A hard link of `existing` at `path`, or a copy where linking fails (another file system).
void link_or_copy(const std::string& existing, const std::string& path) {
    // EEXIST counts as done, so a blob already at that path is kept as it is. Any other link
    // failure falls through to a byte copy.
    if (::link(existing.c_str(), path.c_str()) == 0 || errno == EEXIST) return;
    int from = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) throw std::system_error(errno, std::generic_category(), "can't read " + existing);
    int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        int saved = errno;
        ::close(from);
        throw std::system_error(saved, std::generic_category(), "can't write " + path);
    }
    char buffer[65536];
    bool ok = true;
    while (ok) {
        // Reads in 64 KiB pieces. EINTR retries, 0 is end of file (success), and any other
        // negative result ends the copy as a failure.
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write_all(to, std::string_view(buffer, static_cast<size_t>(got)));
        if (!ok) break;
    }
    // Captured before the two closes so that the exception carries the error of the failing read
    // or write.
    int saved = errno;
    ::close(from);
    ::close(to);
    if (!ok) throw std::system_error(saved, std::generic_category(), "can't copy " + existing + " to " + path);
}

// The JSON object of X-Registry-Config: URL-safe or standard Base64.
Json registry_config(const HttpRequest& request) {
    // A missing, empty, undecodable or non-object header yields an empty object, so a bad header
    // never fails the build; it only sends no credentials. URL-safe decoding is tried before
    // standard Base64.
    auto header = request.header("x-registry-config");
    if (!header || header->empty()) return Json::object();
    auto decoded = base64url_decode(*header);
    if (!decoded) decoded = base64_decode(*header);
    if (!decoded) return Json::object();
    auto json = JsonData::parse_text(*decoded);
    return json && json->is_object() ? *json : Json::object();
}

// The credentials of X-Registry-Config as a docker config's "auths" object: each entry's
// "auth" (or the Base64 of user:password) and "identitytoken"; empty entries are dropped.
Json config_auths(const Json& config) {
    // A string "auth" wins over username and password. Example:
    // {"reg":{"username":"a","password":"b"}} becomes {"reg":{"auth":"YTpi"}}, the Base64 of
    // "a:b". An entry with only a password keeps nothing and is dropped.
    Json auths = Json::object();
    for (auto& [address, entry] : config.items()) {
        if (!entry.is_object()) continue;
        Json kept = Json::object();
        std::string auth = JsonData::string_of(entry, "auth");
        std::string user = JsonData::string_of(entry, "username");
        if (auth.empty() && !user.empty())
            auth = base64_encode(user + ":" + JsonData::string_of(entry, "password"));
        if (!auth.empty()) kept["auth"] = auth;
        std::string token = JsonData::string_of(entry, "identitytoken");
        if (!token.empty()) kept["identitytoken"] = token;
        if (!kept.empty()) auths[address] = kept;
    }
    return auths;
}

// The credentials X-Registry-Config holds for the registry of `name`, for the engine's own
// pulls of base images.
RegistryAuth auth_for(const Json& config, const ImageName& name) {
    // For the default registry, three spellings of its key are tried in order, starting with the
    // index URL. Any other registry is looked up by its name alone. The first entry that yields a
    // non-empty user wins.
    std::vector<std::string> keys{name.registry()};
    if (name.is_default_registry())
        keys = {"https://index.docker.io/v1/", ImageName::INDEX_HOST, ImageName::DEFAULT_DOMAIN};
    for (const auto& key : keys) {
        const Json* entry = JsonData::object_of(config, key);
        if (!entry) continue;
        std::optional<std::string> user = JsonData::optional_string_of(*entry, "username");
        std::optional<std::string> password = JsonData::optional_string_of(*entry, "password");
        std::string auth = JsonData::string_of(*entry, "auth");
        // A decodable "auth" of the form user:password overrides the separate username and
        // password fields, split at the first colon: "u:p:q" gives user "u" and password "p:q". An
        // auth without a colon leaves the fields as they are.
        if (auto plain = auth.empty() ? std::nullopt : base64_decode(auth)) {
            auto colon = plain->find(':');
            if (colon != std::string::npos) {
                user = plain->substr(0, colon);
                password = plain->substr(colon + 1);
            }
        }
        // Entries without a user, such as those holding only an identity token, are skipped. If
        // none has a user, the default RegistryAuth is returned.
        if (user && !user->empty()) return RegistryAuth(user, password);
    }
    return {};
}

// Watches the client while the build runs: once it went away, `gone` runs (once).
class ClientWatch {
public:
    // thread_ is declared last, so it starts only after gate_, wake_ and done_ are initialized.
    // The thread checks the peer every 250 ms and unlocks before calling gone, so a slow gone
    // doesn't hold the lock the destructor needs.
    ClientWatch(HttpConnection& connection, std::function<void()> gone)
        : thread_(named_thread("Build watch", [this, &connection, gone = std::move(gone)] {
              std::unique_lock lock(gate_);
              while (!done_) {
                  if (connection.is_peer_gone()) {
                      lock.unlock();
                      gone();
                      return;
                  }
                  wake_.wait_for(lock, std::chrono::milliseconds(250));
              }
          })) {}
    // Setting done_ under the lock and notifying wakes the thread at once rather than after its
    // wait. join also waits for a gone() that is already running, so the captured connection and
    // callback stay valid while they are used.
    ~ClientWatch() {
        {
            std::lock_guard lock(gate_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex gate_;  // over done_
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// Deletes every "build-" folder in the transfers folder, which is where ScratchFolder puts builds.
// Names are collected and the directory is closed before anything is deleted, so readdir never
// walks a directory that is changing.
void ImageStore::remove_build_leftovers() {
    DIR* folder = ::opendir(paths_.transfers().c_str());
    if (!folder) return;
    std::vector<std::string> leftovers;
    while (struct dirent* entry = ::readdir(folder))
        if (std::string_view(entry->d_name).starts_with("build-")) leftovers.push_back(entry->d_name);
    ::closedir(folder);
    for (const auto& name : leftovers) delete_folder(paths_.transfers() + "/" + name);
}

// Called with +1 and -1 by BuildConnection. The count changes under gate, while the mark file and
// the callbacks run outside the lock.
void ImageStore::build_connection(int change) {
    {
        std::lock_guard lock(gate);
        build_connection_count += change;
    }
    // From the first build on, the VM's data disk may hold a build cache worth pruning.
    if (change > 0 && ::access(build_cache_mark().c_str(), F_OK) != 0) {
        try {
            write_private_file(build_cache_mark(), "");
        } catch (const std::exception&) {
            // Without the mark a prune only skips a cache it can't know of.
        }
    }
    // Runs on both the start and the end of a build connection.
    if (on_build_change_) on_build_change_();
    // Only the end of a build reports freed data to the VM.
    if (change < 0) agent_->vm()->data_freed();
}

int ImageStore::build_connections() const {
    std::lock_guard lock(gate);
    return build_connection_count;
}

// Dispatches on the path components. "grpc" and "session" hand the connection to upgrade_build and
// return its result. prune and cancel are answered directly, and anything else is a classic build;
// these paths return false.
bool ImageStore::route_build(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection,
                             const std::string& builder_hint) {
    const auto& parts = request.components;
    if (parts[0] == "grpc" || parts[0] == "session") return upgrade_build(request, body, connection, builder_hint);
    if (parts.size() == 2 && parts[1] == "prune") {
        prune_build_cache(request, body, *connection);
        return false;
    }
    // Answered 200 with an empty body without touching any build; a running build is stopped only
    // when its client goes away, through ClientWatch.
    if (parts.size() == 2 && parts[1] == "cancel") {
        body.drain();
        connection->respond(200, "", "text/plain; charset=utf-8");
        return false;
    }
    // A session-based build is refused with a 400 that carries builder_hint.
    if (request.value("version").value_or("") == "2") {
        body.drain();
        throw DockerError(400, "This engine doesn't take Docker's build sessions. " + builder_hint);
    }
    std::vector<ImageName> tags;
    // Empty t values are skipped. A malformed one throws from ImageName::check before anything is
    // unpacked.
    for (const auto& tag : request.values("t")) {
        if (tag.empty()) continue;
        ImageName::check(tag);
        tags.emplace_back(tag);
    }
    std::string platform = request.value("platform").value_or("");
    // Only linux with an architecture from BuildSupport::ARCHITECTURES passes, and anything after
    // a second slash is ignored here. Example: "linux/arm64/v8" gives os "linux", rest "arm64/v8"
    // and architecture "arm64"; "windows/amd64" fails on os.
    if (!platform.empty()) {
        auto slash = platform.find('/');
        std::string os = platform.substr(0, slash);
        std::string rest = slash == std::string::npos ? "" : platform.substr(slash + 1);
        std::string architecture = rest.substr(0, rest.find('/'));
        bool known = false;
        for (auto name : BuildSupport::ARCHITECTURES) known = known || architecture == name;
        if (os != "linux" || !known) {
            body.drain();
            throw DockerError(400, "\"" + platform + "\": unknown operating system or architecture: invalid argument");
        }
    }
    // The transfers folder may already exist; only other mkdir failures stop the build.
    if (::mkdir(paths_.transfers().c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "can't make " + paths_.transfers());
    // A random suffix gives each build its own folder. The folder is deleted when route_build
    // returns or throws, which is after build_in has finished streaming.
    ScratchFolder folder(paths_.transfers() + "/build-" + random_hex(8));
    build_in(request, body, *connection, tags, folder.path());
    return false;
}

// Checks the Dockerfile path, unpacks the context, assembles the buildctl options, starts
// BuildKit, then streams converted progress and finally loads and tags the archive. Before
// start_chunked, errors are thrown as plain HTTP errors; after it, they become JSON items in the
// stream.
void ImageStore::build_in(HttpRequest& request, HttpBody& body, HttpConnection& connection,
                          const std::vector<ImageName>& tags, const std::string& folder) {
    std::string remote = request.value("remote").value_or("");
    std::string dockerfile_value = request.value("dockerfile").value_or("");
    // A Dockerfile value that dockerfile_in_context rejects yields no value and is answered with
    // 400 before any of the body is read.
    auto dockerfile = BuildSupport::dockerfile_in_context(dockerfile_value);
    if (!dockerfile) {
        body.drain();
        throw DockerError(400, "Cannot locate specified Dockerfile: " + dockerfile_value);
    }

    // The context, unpacked as it arrives: it is never held in memory.
    std::string context = folder + "/context";
    if (::mkdir(context.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "can't make " + context);
    bool has_context = false;
    try {
        // The reader hands extract the next piece of the body and returns 0 at its end.
        // has_context turns true only once a non-empty piece arrives, so an empty body means no
        // context.
        BuildContext::extract(
            [&](char* buffer, size_t size) -> size_t {
                auto piece = body.read(size);
                if (!piece || piece->empty()) return 0;
                has_context = true;
                std::memcpy(buffer, piece->data(), piece->size());
                return piece->size();
            },
            context, *dockerfile, BuildSupport::DOCKERFILE_LIMIT);
    } catch (const TarFailure& failure) {
        // Each failure drains the rest of the request body before the error goes out.
        body.drain();
        throw DockerError(400, std::string("The build context isn't a readable tar archive: ") + failure.what());
    } catch (...) {
        body.drain();
        throw;
    }
    // Drains again in case extract stopped before the end of the body.
    body.drain();
    if (!has_context && remote.empty())
        throw DockerError(400, "The build has no context: send its files as a tar, or a remote (a Git URL).");

    std::vector<std::string> instructions;
    // Instructions are known only with a local context. For a remote build they stay empty, so no
    // base image is pulled or supplied locally and ClassicBuildLog gets an empty list.
    if (has_context) {
        auto text = BuildContext::read_file(context, *dockerfile, BuildSupport::DOCKERFILE_LIMIT);
        if (!text) throw DockerError(400, "Cannot locate specified Dockerfile: " + *dockerfile);
        instructions = BuildSupport::instructions(*text);
    }

    bool quiet = request.flag("q");
    bool pull_first = request.flag("pull");
    Json registries = registry_config(request);

    // The buildctl options, each option name and value a word of its own.
    std::vector<std::string> options{"--opt", "filename=" + BuildSupport::last_path_component(*dockerfile)};
    if (has_context) {
        std::string dockerfile_folder = BuildSupport::deleting_last_path_component(*dockerfile);
        options.insert(options.end(), {"--local", "context=" + context, "--local",
                                       "dockerfile=" + context + (dockerfile_folder.empty() ? "" : "/" + dockerfile_folder)});
    } else {
        options.insert(options.end(), {"--opt", "context=" + remote});
    }
    // Malformed JSON is ignored, and only string values become build args; any other value is
    // dropped.
    if (auto args = JsonData::parse_text(request.value("buildargs").value_or("")); args && args->is_object())
        for (auto& [key, value] : args->items())
            if (value.is_string()) options.insert(options.end(), {"--opt", "build-arg:" + key + "=" + value.get<std::string>()});
    // Labels are all or nothing: a single non-string value means no label is passed.
    if (auto labels = JsonData::parse_text(request.value("labels").value_or("")); labels && labels->is_object()) {
        bool all_strings = true;
        for (auto& [key, value] : labels->items()) all_strings = all_strings && value.is_string();
        if (all_strings)
            for (auto& [key, value] : labels->items())
                options.insert(options.end(), {"--opt", "label:" + key + "=" + value.get<std::string>()});
    }
    if (auto target = request.value("target"); target && !target->empty())
        options.insert(options.end(), {"--opt", "target=" + *target});
    if (auto platform = request.value("platform"); platform && !platform->empty())
        options.insert(options.end(), {"--opt", "platform=" + *platform});
    // With pull, BuildKit re-resolves images, and the engine also pulls the base images itself
    // below.
    if (pull_first) options.insert(options.end(), {"--opt", "image-resolve-mode=pull"});
    if (request.flag("nocache")) options.push_back("--no-cache");

    // extrahosts may repeat, and each value may hold several comma-separated entries. The gateway
    // is asked for only when an entry names host-gateway; without a gateway function, an empty
    // string goes to extra_hosts.
    std::vector<std::string> extra;
    for (const auto& value : request.values("extrahosts"))
        for (auto& entry : split(value, ',')) extra.push_back(entry);
    std::string mode = request.value("networkmode").value_or("");
    std::vector<std::string> hosts;
    bool needs_gateway = false;
    for (const auto& entry : extra) needs_gateway = needs_gateway || entry.find("host-gateway") != std::string::npos;
    std::string gateway = needs_gateway && build_network_.gateway ? build_network_.gateway() : "";
    hosts = BuildSupport::extra_hosts(extra, gateway);
    // Any other network name only adds that network's host entries through build_network_.hosts;
    // without that function, the name is answered with 404. Of the built-in modes, only "none"
    // changes the build's network, below.
    if (!mode.empty() && mode != "default" && mode != "bridge" && mode != "host" && mode != "none") {
        if (!build_network_.hosts) throw DockerError(404, "network " + mode + " not found");
        for (auto& entry : build_network_.hosts(mode)) hosts.push_back(entry);
    }
    if (!hosts.empty()) options.insert(options.end(), {"--opt", "add-hosts=" + join(hosts, ",")});
    if (mode == "none") options.insert(options.end(), {"--opt", "force-network-mode=none"});

    // From here until build_in returns the build counts as a connection, starting with the VM
    // start.
    BuildConnection counted(*this);
    agent_->vm()->ensure_running();
    // The daemon must be up before buildctl connects to DAEMON_SOCKET.
    BuildKitRelay::start_daemon(*agent_, registry_hosts(), false);

    // From here on the answer is a stream; every failure travels inside it.
    connection.start_chunked(200, "application/json");
    bool client_gone = false;
    // Once a chunk fails, client_gone stays set, no further write is tried and end_chunks is
    // skipped at the end.
    auto send = [&](const Json& item) {
        if (!client_gone && !connection.chunk_json(item)) client_gone = true;
        return !client_gone;
    };
    auto stream_line = [&](const std::string& text) { return send(Json{{"stream", text + "\n"}}); };

    try {
        // Base image references that fail ImageName::check are skipped rather than failing the
        // build.
        if (pull_first) {
            // The engine's own pull brings each base image up to date (its mirror and
            // credentials as for docker pull); BuildKit then finds the new copy here.
            for (const auto& reference : BuildSupport::from_images(instructions)) {
                try {
                    ImageName::check(reference);
                } catch (const DockerError&) {
                    continue;
                }
                ImageName name(reference);
                auto platform = request.value("platform");
                // An empty platform value means none, so pull gets no platform instead of an empty
                // string.
                if (platform && platform->empty()) platform.reset();
                // Pull progress is discarded. The stop check lets a pull end when the client
                // leaves, because no ClientWatch runs yet.
                pull(name.full(), platform, auth_for(registries, name), [](const Json&) {},
                     [&] { return client_gone || connection.is_peer_gone(); });
            }
        } else {
            // Without pull, local images named by FROM are handed to BuildKit as OCI layouts, so
            // it uses the engine's copies.
            auto local = local_base_images(instructions, folder);
            options.insert(options.end(), local.begin(), local.end());
        }

        std::string archive = folder + "/image.tar";
        // The output ends up as type=docker,"name=N1,N2",dest=<folder>/image.tar. The quotes keep
        // the comma-separated names together as one value inside the comma-separated --output.
        std::string output = "type=docker,";
        if (!tags.empty()) {
            std::vector<std::string> names;
            for (const auto& tag : tags) names.push_back(tag.full());
            output += "\"name=" + join(names, ",") + "\",";
        }
        output += "dest=" + archive;
        // The pid file lets cancel find this build's buildctl; the random part keeps concurrent
        // builds apart.
        std::string pid_file = std::string("/run/buildkit/") + "build-" + random_hex(8) + ".pid";
        std::string command;
        Json auths = config_auths(registries);
        // Credentials reach buildctl through a 0600 config.json in the scratch folder, named by
        // DOCKER_CONFIG, and are deleted along with the folder.
        if (!auths.empty()) {
            std::string config_folder = folder + "/config";
            if (::mkdir(config_folder.c_str(), 0700) != 0)
                throw std::system_error(errno, std::generic_category(), "can't make " + config_folder);
            write_private_file(config_folder + "/config.json", JsonData::text(Json{{"auths", auths}}));
            command += "export DOCKER_CONFIG=" + ContainerAgent::quote(config_folder) + "; ";
        }
        command += std::string("buildctl --addr unix://") + BuildKitRelay::DAEMON_SOCKET +
                   " build --progress plain --frontend dockerfile.v0";
        for (const auto& option : options) command += " " + ContainerAgent::quote(option);
        // buildctl runs in the background so that its pid can go into pid_file. wait then collects
        // its status, the pid file is removed and the shell exits with that status, which
        // read_lines returns. stderr is merged into stdout so errors arrive as lines, and stdin is
        // /dev/null.
        command += " --output " + ContainerAgent::quote(output) + " 2>&1 </dev/null & pid=$!; echo $pid >" +
                   pid_file + "; wait $pid; s=$?; rm -f " + pid_file + "; exit $s";

        ClassicBuildLog log(instructions);
        std::vector<std::string> kept;
        // Keeps the last non-blank output line, from which the failure message is taken.
        std::optional<std::string> last_line;
        auto socket = agent_->open(ContainerAgent::shell_line(command));
        std::atomic<bool> cancelled{false};
        // May be called from both the watch thread and the reading thread; exchange lets only the
        // first call act. A failed kill is ignored, and the socket is still closed so that
        // read_lines ends.
        auto cancel = [&] {
            if (cancelled.exchange(true)) return;
            // buildctl ends its solve when it is told to stop; then the agent's answer ends.
            try {
                agent_->shell("kill -TERM $(cat " + pid_file + " 2>/dev/null) 2>/dev/null; true");
            } catch (const std::exception&) {
            }
            socket->close();
        };
        int status = 0;
        {
            // The watch lives only around the read; its destructor stops and joins the thread
            // before the result is used.
            ClientWatch watch(connection, cancel);
            try {
                // One output line may give zero or more classic lines. Quiet mode keeps them for a
                // failure report; otherwise each is streamed, and a failed send cancels the build
                // and stops the reading.
                status = ContainerAgent::read_lines(*socket, [&](const std::string& line) {
                    if (!strip(line).empty()) last_line = line;
                    for (auto& converted : log.lines(line)) {
                        if (quiet) {
                            if (kept.size() < QUIET_LINES) kept.push_back(converted);
                        } else if (!stream_line(converted)) {
                            cancel();
                            return false;
                        }
                    }
                    return true;
                });
            } catch (const DockerError&) {
                // After a cancel, the error from the closed socket is expected and is swallowed;
                // any other one reaches the outer catch as an error item.
                if (!cancelled) throw;
            }
            socket->close();
        }
        // Returning here skips end_chunks and the archive; end_stream ends the answer instead.
        if (cancelled || client_gone) {
            EngineLog::write("Torka's container engine: a build ended early: its client went away");
            connection.end_stream();
            return;
        }

        struct stat st;
        // Success needs both exit status 0 and an archive on disk; if either is missing, the build
        // is reported as a failure below.
        if (status == 0 && ::stat(archive.c_str(), &st) == 0) {
            auto loaded = load_archive(archive);
            if (loaded.empty()) throw DockerError(500, "BuildKit made no image.");
            // Only the first loaded image is used, and every requested name is tagged to its ID.
            std::string id = loaded.front().id;
            for (const auto& name : tags) tag(id, name.familiar_repository(), name.tag());
            if (!quiet) {
                for (auto& line : log.rest()) stream_line(line);
                for (const auto& name : tags) stream_line("naming to " + name.full() + " done");
                // Short IDs take the text after the first colon: "sha256:ab12…" shortens "ab12…".
                // Without a colon, find gives npos, npos + 1 wraps to 0 and the whole ID is used.
                stream_line(" ---> " + DockerId::short_id(id.substr(id.find(':') + 1)));
            }
            // The full ID goes out as an aux item; in quiet mode it is also the only stream line.
            send(Json{{"aux", Json{{"ID", id}}}});
            if (quiet) {
                stream_line(id);
            } else {
                stream_line("Successfully built " + DockerId::short_id(id.substr(id.find(':') + 1)));
                for (const auto& name : tags) stream_line("Successfully tagged " + name.familiar());
            }
        } else {
            // A daemon that went away since it last answered is started again by the next build.
            if (last_line && last_line->find(BuildKitRelay::DAEMON_SOCKET) != std::string::npos)
                BuildKitRelay::forget_daemon();
            // Exit status 0 without an archive is reported as code 1 with its own message;
            // otherwise the code and message come from the last line and the status.
            auto failure = BuildSupport::failure(last_line, status == 0 ? 1 : status);
            if (status == 0) failure.message = "BuildKit made no image.";
            // A failed quiet build still shows its log, sent only now.
            if (quiet)
                for (auto& line : kept) stream_line(line);
            Json detail = Json::object();
            detail["code"] = failure.code;
            detail["message"] = failure.message;
            Json item = Json::object();
            item["errorDetail"] = detail;
            item["error"] = failure.message;
            send(item);
        }
    } catch (const std::exception& error) {
        // Any failure after start_chunked, including a load or tag failure, becomes an error item;
        // send drops it if the client is gone.
        send(chunk_error(error.what()));
    }
    // Ends the chunked answer only while the client is still there.
    if (!client_gone) connection.end_chunks();
}

std::vector<std::string> ImageStore::local_base_images(const std::vector<std::string>& instructions,
                                                       const std::string& folder) {
    std::vector<std::string> options;
    int count = 0;
    for (const auto& reference : BuildSupport::from_images(instructions)) {
        try {
            ImageName::check(reference);
        } catch (const DockerError&) {
            continue;
        }
        auto image = lookup(reference);
        if (!image) continue;
        auto documents = oci_documents(*image);
        // count grows only for images that were found, so the names run local1, local2 and so on
        // without gaps.
        std::string name = "local" + std::to_string(++count);
        std::string layout = folder + "/layouts/" + name;
        std::string blobs = layout + "/blobs/sha256";
        // Made from parent to child. EEXIST is allowed because layouts is shared by every image.
        for (const auto& path : {folder + "/layouts", layout, layout + "/blobs", blobs})
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), "can't make " + path);
        // Strips the algorithm prefix: "sha256:ab12" gives "ab12", the file name under
        // blobs/sha256.
        auto hex = [](const std::string& digest) { return digest.substr(digest.find(':') + 1); };
        for (const auto& layer : image->layers()) {
            // Layer blobs are linked rather than rewritten, with a byte copy only where linking
            // fails; manifest, config and index are written from oci_documents.
            link_or_copy(paths_.blob(layer), blobs + "/" + hex(layer));
        }
        write_private_file(blobs + "/" + hex(documents.manifest_digest), documents.manifest);
        write_private_file(blobs + "/" + hex(documents.config_digest), documents.config);
        write_private_file(layout + "/index.json", documents.index);
        write_private_file(layout + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
        options.insert(options.end(), {"--oci-layout", name + "=" + layout, "--opt",
                                       "context:" + reference + "=oci-layout://" + name + "@" +
                                           documents.manifest_digest});
    }
    return options;
}

// Drains the body first, then answers with the bytes reclaimed as SpaceReclaimed and an empty
// CachesDeleted list.
void ImageStore::prune_build_cache(HttpRequest& request, HttpBody& body, HttpConnection& connection) {
    body.drain();
    std::string options = BuildSupport::prune_options(request);
    int64_t reclaimed = 0;
    // Only a VM whose data disk may hold BuildKit's state is asked; a prune never starts a VM
    // that never built anything.
    struct stat st;
    bool may_have_cache = ::stat(build_cache_mark().c_str(), &st) == 0;
    // Both the mark on the host and BuildKit's state folder in the VM must exist before the daemon
    // is started.
    if (may_have_cache && agent_->shell("[ -d /data/buildkit ]").status == 0) {
        try {
            BuildKitRelay::start_daemon(*agent_, registry_hosts(), false);
            // own succeeds only if a buildkitd process shares pid 1's mount namespace. Without
            // one, the script exits 0 with no output, so nothing counts as reclaimed.
            auto answer = agent_->shell(
                "own() { for p in $(pidof $1); do [ \"$(readlink /proc/$p/ns/mnt)\" = \"$(readlink /proc/1/ns/mnt)\" ] "
                "&& return 0; done; return 1; }; own buildkitd || exit 0; buildctl --addr unix://" +
                std::string(BuildKitRelay::DAEMON_SOCKET) + " prune" + options + " --format '{{.Size}}' 2>/dev/null");
            // Each line holds one size. Lines that aren't a whole positive number, or that
            // overflow and set errno, are ignored. Example: "1024" and "2048" give 3072.
            for (const auto& line : split(answer.output, '\n')) {
                auto text = strip(line);
                if (text.empty()) continue;
                errno = 0;
                char* end = nullptr;
                long long value = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0 && end && *end == '\0' && value > 0) reclaimed += value;
            }
        } catch (const DockerError& error) {
            // Only DockerError is caught. The failure is logged, and the answer still reports what
            // was parsed before it.
            EngineLog::write(std::string("Torka's container engine: the build cache couldn't be pruned: ") +
                             error.what());
        }
        // The VM hears of freed data only when something was reclaimed.
        if (reclaimed > 0) agent_->vm()->data_freed();
    }
    Json answer = Json::object();
    answer["CachesDeleted"] = Json::array();
    answer["SpaceReclaimed"] = reclaimed;
    connection.respond_json(200, answer);
}

}  // namespace Torka::Containers
