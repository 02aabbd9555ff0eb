// The body of a container's start: the image and its mounts in the VM, the network, the
// start script, the runtime spec in the bundle folder, and the agent's RUN up to the
// moment the process runs.
#include "containers/ContainerStart.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "containers/ContainerHealth.h"
#include "containers/ContainerNetworking.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "containers/OciSpec.h"
#include "containers/PublishedPort.h"
#include "engine/Paths.h"
#include "images/ImageStore.h"
#include "networks/DockerNetwork.h"
#include "networks/NetworkFabric.h"
#include "networks/NetworkRegistry.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace ContainerStart {

using Q = ContainerAgent;

std::vector<std::string> volume_steps(const std::vector<Mount>& mounts) {
    std::vector<std::string> steps;
    for (auto& mount : mounts) {
        // A bind volume is a host folder that must exist already: nothing is made or
        // copied into it.
        if (mount.kind != "volume" || mount.device) continue;
        std::string base = Q::quote(mount.base_path());
        std::string copy = "vroot $d/rootfs tar -c --numeric-owner -C " + Q::quote(mount.target) +
                           " . 2>/dev/null | vroot " + base + " tar -x --numeric-owner -C";
        if (!mount.subpath) {
            steps.push_back("if [ ! -d " + base + " ]; then mkdir -p " + base + "; " + copy +
                            " / 2>/dev/null || true; fi");
        } else {
            std::string sub = Q::quote("/" + *mount.subpath);
            steps.push_back("mkdir -p " + base + "; vroot " + base + " test -d " + sub + " || { vroot " + base +
                            " mkdir -p " + sub + " && { " + copy + " " + sub + " 2>/dev/null || true; }; }");
        }
    }
    return steps;
}

std::string subpath_line(int index, const Mount& mount) {
    std::string base = Q::quote(mount.base_path());
    std::string sub = Q::quote("/" + mount.subpath.value_or(""));
    return "p=$(vroot " + base + " readlink -f " + sub + ") && [ -n \"$p\" ] && vroot " + base +
           " test -e \"$p\" && echo \"" + SOURCE_MARKER + std::to_string(index) + " $p\" || true";
}

std::string mount_root_line(const std::string& image_key) {
    std::string mount = "mount -t overlay overlay -o lowerdir=" + Q::quote("/data/images/" + image_key + "/rootfs") +
                        ",upperdir=$d/upper,workdir=$d/work $d/rootfs";
    return "if [ -d $d/rootfs ]; then mountpoint -q $d/rootfs || " + mount +
           "; else mkdir -p $d/upper $d/work $d/rootfs; " + mount + "; fi";
}

std::optional<std::string> script(const ScriptInput& input) {
    std::vector<std::string> steps;
    for (auto& step : volume_steps(input.mounts)) steps.push_back(step);
    for (size_t i = 0; i < input.mounts.size(); i++)
        if (input.mounts[i].subpath) steps.push_back(subpath_line(static_cast<int>(i), input.mounts[i]));
    // Each device node: its raw mode, major and minor in hex (nothing after the index when
    // it isn't there).
    for (size_t i = 0; i < input.devices.size(); i++)
        steps.push_back(std::string("echo \"") + DEVICE_MARKER + std::to_string(i) + " $(stat -L -c '%f %t %T' " +
                        Q::quote(input.devices[i]) + " 2>/dev/null)\"");
    if (input.reads_user_files) {
        // The files are read inside the root (links stay in it) and printed in Base64,
        // one line each, so no byte of them can pass for a marker line.
        auto print = [](const char* marker, const char* path) {
            return std::string("echo \"") + marker + "$(vroot $d/rootfs cat " + path + " 2>/dev/null | head -c " +
                   std::to_string(USER_FILE_LIMIT) + " | base64 -w0)\"";
        };
        steps.push_back(print(PASSWD_MARKER, "/etc/passwd"));
        steps.push_back(print(GROUP_MARKER, "/etc/group"));
    }
    if (steps.empty()) return std::nullopt;
    // The root is mounted here already: the steps read the image through it. The RUN's
    // own mount then finds it in place.
    steps.insert(steps.begin(), {"set -e", "d=" + Q::quote("/data/containers/" + input.id),
                                 mount_root_line(input.image_key)});
    return join(steps, "; ");
}

std::string preparation_step(std::string_view verb, const std::vector<std::string_view>& words) {
    std::string line(verb);
    for (auto word : words) line += " " + Q::field(word);
    return line + "\n";
}

std::string network_file_steps(const std::string& folder, const std::optional<std::string>& hosts,
                               const std::optional<std::string>& hostname,
                               const std::optional<std::string>& resolv_template) {
    std::string steps;
    if (hosts) steps += preparation_step("file", {folder + "/hosts", *hosts});
    if (hostname) steps += preparation_step("file", {folder + "/hostname", *hostname + "\n"});
    if (resolv_template) steps += preparation_step("resolver", {folder + "/resolv.conf", *resolv_template});
    return steps;
}

bool is_staged(const Mount& mount) { return mount.share.has_value() || mount.subpath.has_value(); }

std::string staging_point(const std::string& id, size_t index) {
    return std::string(STAGING_FOLDER) + "/" + id + "/" + std::to_string(index);
}

std::string staging_step(const std::string& id, size_t index, const Mount& mount) {
    std::string point = staging_point(id, index);
    if (mount.share && !mount.subpath)
        return preparation_step("share", {*mount.share, ContainerMounts::path_in_share(mount.source, *mount.share),
                                          point});
    return preparation_step("subpath", {mount.base_path(), mount.subpath.value_or(""), point});
}

std::string preparation(const ScriptInput& input) {
    std::string folder = "/data/containers/" + input.id;
    std::string steps = preparation_step("root", {"/data/images/" + input.image_key + "/rootfs", folder});
    if (input.writes_network_files)
        steps += network_file_steps(folder, input.hosts, input.hostname, input.resolv_template);
    for (size_t i = 0; i < input.mounts.size(); i++)
        if (is_staged(input.mounts[i])) steps += staging_step(input.id, i, input.mounts[i]);
    if (!input.spec_file.empty() && !input.start_marker.empty())
        steps += preparation_step("fresh", {input.spec_file, input.start_marker});
    return steps;
}

ScriptOutput read_output(const std::string& output, const std::vector<Mount>& mounts) {
    ScriptOutput result;
    for (auto& line : split(output, '\n')) {
        if (line.starts_with(SOURCE_MARKER)) {
            std::string rest = line.substr(std::strlen(SOURCE_MARKER));
            auto space = rest.find(' ');
            if (space == std::string::npos) continue;
            auto index = parse_whole_int32(rest.substr(0, space));
            std::string path = rest.substr(space + 1);
            if (!index || *index < 0 || static_cast<size_t>(*index) >= mounts.size() || !path.starts_with("/"))
                continue;
            std::string base = mounts[*index].base_path();
            result.sources[*index] = path == "/" ? base : base + path;
        } else if (line.starts_with(DEVICE_MARKER)) {
            auto words = split(line.substr(std::strlen(DEVICE_MARKER)), ' ');
            if (words.size() != 4) continue;
            auto index = parse_whole_int32(words[0]);
            auto hex = [](const std::string& text) -> std::optional<int64_t> {
                if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
                    return std::nullopt;
                return static_cast<int64_t>(std::stoll(text, nullptr, 16));
            };
            auto mode = hex(words[1]), major = hex(words[2]), minor = hex(words[3]);
            if (!index || *index < 0 || !mode || !major || !minor) continue;
            result.devices[*index] = {static_cast<uint32_t>(*mode), *major, *minor};
        } else if (line.starts_with(PASSWD_MARKER)) {
            result.passwd = base64_decode(strip(line.substr(std::strlen(PASSWD_MARKER))));
        } else if (line.starts_with(GROUP_MARKER)) {
            result.group = base64_decode(strip(line.substr(std::strlen(GROUP_MARKER))));
        }
    }
    return result;
}

std::string runtime_failure(std::string_view message, std::string_view program) {
    constexpr std::string_view NOT_FOUND = "executable file `", PATH_END = "` not found in $PATH";
    size_t at = message.find(NOT_FOUND);
    if (at != std::string_view::npos) {
        size_t name = at + NOT_FOUND.size();
        size_t end = message.find(PATH_END, name);
        if (end != std::string_view::npos)
            return "exec: \"" + std::string(message.substr(name, end - name)) +
                   "\": executable file not found in $PATH";
    }
    if (message.find("open executable: Permission denied") != std::string_view::npos)
        return "exec: \"" + std::string(program) + "\": permission denied";
    return std::string(message);
}

std::optional<std::string> device_request_failure(const Json& host_config) {
    auto* requests = JsonData::array_of(host_config, "DeviceRequests");
    if (!requests || requests->empty()) return std::nullopt;
    const Json& request = requests->front();
    std::string capabilities = "[";
    if (auto* sets = JsonData::array_of(request, "Capabilities"))
        for (size_t i = 0; i < sets->size(); i++) {
            if (i > 0) capabilities += " ";
            capabilities += "[" + join(JsonData::strings((*sets)[i]), " ") + "]";
        }
    capabilities += "]";
    return "could not select device driver \"" + JsonData::string_of(request, "Driver") +
           "\" with capabilities: " + capabilities;
}

}  // namespace ContainerStart

namespace {

// The root user's process pid in the VM, for joining its pid or ipc namespace: `crun
// state` of a running container. None on any failure.
std::optional<int> init_process(DockerContainer& container, const std::string& mode) {
    if (!mode.starts_with("container:")) return std::nullopt;
    std::shared_ptr<DockerContainer> other;
    try {
        other = container.registry().find_container(mode.substr(10));
    } catch (const DockerError&) {
        return std::nullopt;
    }
    if (!other || other->current_state() != DockerContainerState::RUNNING) return std::nullopt;
    try {
        auto answer = container.engine().agent()->shell("crun state " + ContainerAgent::quote(other->id()));
        if (answer.status != 0) return std::nullopt;
        auto state = JsonData::parse_text(answer.output);
        if (!state || !state->is_object()) return std::nullopt;
        auto pid = state->find("pid");
        if (pid == state->end()) return std::nullopt;
        auto value = integer_value(*pid);
        if (!value || *value < 1 || *value > INT32_MAX) return std::nullopt;
        return static_cast<int>(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The bundle folder on the host, private to the engine's user.
void make_bundle_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw DockerError(500, path + " couldn't be made: " + std::strerror(errno));
    if (::chmod(path.c_str(), 0700) != 0) throw DockerError(500, path + " couldn't be made: " + std::strerror(errno));
}

void write_private_file(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw DockerError(500, temporary + " couldn't be written: " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            throw DockerError(500, temporary + " couldn't be written: " + std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw DockerError(500, path + " couldn't be written: " + std::strerror(errno));
}

// The folder of one start's config.json and network plan inside the container's bundle,
// named after the start's marker. The VM caches the share's names for a second: a file
// replaced under the same name can still be read as the one before, but a name the VM
// has never looked up can't. The folders of earlier starts (and the files of the
// single-folder layout before them) are removed; the runtime reads config.json only
// when it starts, and the agent keeps the plan it applied in memory.
std::string make_start_folder(const std::string& bundle, const std::string& marker) {
    std::string name = "run-" + marker;
    std::error_code ignored;
    for (auto& entry : std::filesystem::directory_iterator(bundle, ignored)) {
        std::string other = entry.path().filename().string();
        if ((other.starts_with("run-") && other != name) || other == "config.json" || other == "network")
            std::filesystem::remove_all(entry.path(), ignored);
    }
    std::string folder = join_path(bundle, name);
    make_bundle_folder(folder);
    return folder;
}

// The tmpfs mounts that cover the engine's own folders inside a bind.
std::vector<SpecMount> hiding_mounts(const Mount& mount) {
    std::vector<SpecMount> result;
    for (auto& path : mount.hidden) {
        SpecMount cover;
        cover.kind = "tmpfs";
        cover.source = "tmpfs";
        cover.target = path;
        cover.read_only = true;
        cover.options = {"nosuid", "nodev", "noexec", "mode=000", "size=4k"};
        result.push_back(cover);
    }
    return result;
}

// The VM's device nodes that HostConfig.Devices asks for ("PathOnHost" names a node of
// the VM: that is where containers run).
std::vector<std::string> device_paths(const Json& host) {
    std::vector<std::string> paths;
    if (auto* devices = JsonData::array_of(host, "Devices"))
        for (auto& device : *devices) paths.push_back(JsonData::string_of(device, "PathOnHost"));
    return paths;
}

// The devices of the runtime spec, from HostConfig.Devices and what the start script
// found of each node in the VM; Docker's messages for a node that isn't there or isn't a
// device, and for cgroup permissions other than some of "rwm".
std::vector<SpecDevice> spec_devices(const Json& host, const ContainerStart::ScriptOutput& printed) {
    std::vector<SpecDevice> result;
    auto* devices = JsonData::array_of(host, "Devices");
    if (!devices) return result;
    for (size_t i = 0; i < devices->size(); i++) {
        const Json& device = (*devices)[i];
        std::string on_host = JsonData::string_of(device, "PathOnHost");
        std::string in_container = JsonData::string_of(device, "PathInContainer");
        std::string permissions = JsonData::string_of(device, "CgroupPermissions");
        if (permissions.empty()) permissions = "rwm";
        if (permissions.find_first_not_of("rwm") != std::string::npos)
            throw DockerError(400, "invalid device mode: " + permissions);
        auto found = printed.devices.find(static_cast<int>(i));
        if (found == printed.devices.end())
            throw DockerError(400, "error gathering device information while adding custom device \"" + on_host +
                                       "\": no such file or directory");
        uint32_t kind = found->second.mode & S_IFMT;
        if (kind != S_IFCHR && kind != S_IFBLK)
            throw DockerError(400, "error gathering device information while adding custom device \"" + on_host +
                                       "\": not a device node");
        SpecDevice spec;
        spec.path = in_container.empty() ? on_host : in_container;
        spec.type = kind == S_IFCHR ? 'c' : 'b';
        spec.major = found->second.major;
        spec.minor = found->second.minor;
        spec.permissions = permissions;
        spec.file_mode = found->second.mode & 07777;
        result.push_back(std::move(spec));
    }
    return result;
}

}  // namespace

void DockerContainer::launch() { launch_process({}); }

void DockerContainer::launch_process(const std::function<void()>& announce) {
    auto& images = engine().images();
    auto& agent = engine().agent();
    auto image = images ? images->lookup(image_id_) : nullptr;
    if (!image) throw DockerError(404, "No such image: " + image_);
    // No device driver in the VM hands out GPUs or other requested devices: the start is
    // refused, as a start that ran without them would look as if they were there.
    if (auto failure = ContainerStart::device_request_failure(host_config()))
        throw DockerError(500, *failure);

    ContainerMounts::check_binds(mounts(true), engine().paths());
    ContainerMounts::check_bind_volumes(mounts(true), engine().paths());

    engine().vm()->ensure_running();
    images->ensure_unpacked(*image);
    Json host = host_config();
    if (auto* entries = JsonData::array_of(host, "Mounts"))
        for (auto& entry : *entries) {
            if (JsonData::string_of(entry, "Type") != "image") continue;
            std::string source = JsonData::string_of(entry, "Source");
            auto mounted = images->lookup(source);
            if (!mounted)
                throw DockerError(404, "No such image: " + source + ": pull it first, then start the container again");
            images->ensure_unpacked(*mounted);
        }
    make_volumes();
    auto mount_list = mounts(true);
    // The list the start mounts: a bind whose source changed since the check above is
    // refused here rather than mounted.
    ContainerMounts::check_binds(mount_list, engine().paths());

    // Listeners open before anything runs, so a taken host port fails the start.
    ListenersGuard opened;
    if (!publishes_nothing(*this)) opened.ports = open_ports(*this, image->config());

    auto& fabric = registry_.networks().fabric();
    NetworkSetup setup = set_up_network();
    std::shared_ptr<AgentStream> stream;
    std::vector<AgentFrame> kept;
    try {
        Json config = this->config();
        Json image_config = image->config();
        std::string user = user_text(config, image_config);
        auto groups = group_add_entries(host);
        bool joined = setup.kind == SpecNetwork::JOINED;

        ContainerStart::ScriptInput script;
        script.id = id_;
        script.image_key = image->key();
        script.writes_network_files = !joined;
        if (!joined) {
            script.hosts = hosts_file(setup.endpoints, true);
            script.hostname = hostname();
            script.resolv_template = resolv_file_template(setup.uses_dns);
        }
        script.mounts = mount_list;
        script.reads_user_files = !user.empty() || !groups.empty();
        script.devices = device_paths(host);
        // A plain start runs no script: the RUN below prepares the root and the files.
        ContainerStart::ScriptOutput printed;
        if (auto text = ContainerStart::script(script))
            printed = ContainerStart::read_output(agent->run(*text, "The container couldn't be set up in the VM"),
                                                  mount_list);

        OciSpecInput input;
        input.id = id_;
        input.config = config;
        input.host_config = host;
        input.image_config = image_config;
        try {
            input.user = resolve_user(user, groups, printed.passwd.value_or(""), printed.group.value_or(""));
        } catch (const UserLookupError& error) {
            throw DockerError(500, std::string("The container couldn't be set up in the VM: ") + error.what());
        }
        for (size_t i = 0; i < mount_list.size(); i++) {
            auto& mount = mount_list[i];
            SpecMount spec_mount{mount.kind, mount.source, mount.target, mount.read_only, mount.options};
            if (mount.subpath && !printed.sources.count(static_cast<int>(i)))
                throw DockerError(400, "invalid mount config: " +
                                           (mount.kind == "volume" ? "volume " + mount.name.value_or("")
                                                                   : std::string("the image")) +
                                           " has no " + *mount.subpath);
            // The agent opens the source itself and mounts it at the staging point (the
            // RUN's preparation); the runtime binds the point.
            if (ContainerStart::is_staged(mount)) spec_mount.source = ContainerStart::staging_point(id_, i);
            input.mounts.push_back(spec_mount);
            for (auto& cover : hiding_mounts(mount)) input.mounts.push_back(cover);
        }
        input.devices = spec_devices(host, printed);
        input.network = setup.kind;
        if (!joined) input.link_environment = link_environment(setup.endpoints);
        if (joined) {
            auto& owner = setup.owner;
            input.hostname = owner->hostname();
            input.files_folder = owner->folder();
            if (auto run = owner->run()) input.network_namespace = "/run/netns/" + *run;
        } else {
            input.hostname = hostname();
            if (setup.run) input.network_namespace = "/run/netns/" + *setup.run;
        }
        input.pid_namespace_pid = init_process(*this, JsonData::string_of(host, "PidMode"));
        input.ipc_namespace_pid = init_process(*this, JsonData::string_of(host, "IpcMode"));
        Json spec = make_spec(input);
        // A marker of this start: it names the start's folder in the bundle, and the
        // agent checks that the config.json it finds there shows it.
        script.start_marker = random_hex(8);
        spec["annotations"]["org.torka.start"] = script.start_marker;

        make_bundle_folder(bundle());
        std::string folder = make_start_folder(bundle(), script.start_marker);
        script.spec_file = join_path(folder, "config.json");
        write_private_file(script.spec_file, spec.dump());
        if (setup.run) {
            std::optional<std::string> dns;
            if (setup.uses_dns) dns = id_;
            write_private_file(join_path(folder, "network"),
                               fabric.plan(*setup.run, setup.endpoints, dns,
                                           plan_ports(opened.ports.assigned, setup.endpoints)));
        }

        {
            std::lock_guard held(condition);
            run_ = setup.run;
            run_boot_ = engine().vm()->boot();
            endpoints.clear();
            for (auto& endpoint : setup.endpoints) endpoints.push_back(std::make_shared<const Endpoint>(endpoint));
        }
        // Before the process runs: its first lookups already find its neighbours, and
        // theirs find it.
        if (setup.uses_dns) fabric.update_names();
        {
            std::lock_guard held(condition);
            if (cancel_start) throw DockerError(409, "container " + short_id() + " was stopped while it started");
            if (removed || state == DockerContainerState::REMOVING) throw DockerError(404, "No such container: " + id_);
        }

        auto [rows, columns] = tty_ ? ContainerNetworking::console_size(host) : std::pair<int, int>{0, 0};
        stream = agent->stream("RUN", id_, folder, rows, columns, ContainerStart::preparation(script));
        if (!JsonData::bool_of(config, "OpenStdin", false)) stream->close_stdin();

        std::string errors;
        auto args = JsonData::strings_of(spec["process"], "args");
        std::string program = args.empty() ? "" : args.front();
        int32_t pid = 0;
        while (true) {
            auto frame = stream->next();
            if (!frame) {
                stream->close();
                throw DockerError(500, "The container VM stopped while the container started.");
            }
            if (frame->kind == AgentFrameKind::STDERR) errors += frame->data;
            if (frame->kind == AgentFrameKind::EXITED) {
                stream->close();
                std::string message = strip(text_of(errors));
                if (message.empty()) throw DockerError(500, "The container's network couldn't be set up in the VM.");
                throw DockerError(500, ContainerStart::runtime_failure(message, program));
            }
            bool started_frame = frame->kind == AgentFrameKind::STARTED;
            if (started_frame) pid = frame->number;
            kept.push_back(std::move(*frame));
            if (started_frame) break;
        }

        bool gone = false, close_input = false;
        {
            std::lock_guard held(condition);
            if (removed || state == DockerContainerState::REMOVING) {
                gone = true;
            } else {
                stream_ = stream;
                run_pid = pid;
                state = DockerContainerState::RUNNING;
                started = real_time_us();
                finished.reset();
                failure = "";
                listeners = opened.ports.listeners;
                assigned = opened.ports.assigned;
                opened.kept = true;
                if (stdin_ended) {
                    stdin_ended = false;
                    close_input = true;
                }
            }
        }
        condition.broadcast();
        if (gone) {
            stream->close();
            std::string quoted = ContainerAgent::quote(id_);
            try {
                agent->shell("crun kill " + quoted + " KILL 2>/dev/null; crun delete -f " + quoted + " 2>/dev/null");
            } catch (const std::exception&) {
            }
            throw DockerError(404, "No such container: " + id_);
        }
        if (close_input) stream->close_stdin();
    } catch (...) {
        {
            std::lock_guard held(condition);
            run_.reset();
            endpoints.clear();
        }
        fabric.release(id_);
        if (setup.uses_dns) fabric.update_names();
        throw;
    }

    // Its published ports get their redirections in the VM (the DNS table's update
    // carries them), for containers that reach them through the host alias.
    if (!setup.endpoints.empty() && !relayed_ports(opened.ports.assigned).empty()) fabric.update_names();

    // The process runs: from here on its watcher owns the run and its clean-up.
    for (auto& endpoint : setup.endpoints) {
        auto network = registry_.networks().network_by_id(endpoint.network_id);
        engine().emit("network", "connect", endpoint.network_id,
                      {{"container", id_}, {"name", endpoint.network_name}, {"type", network ? network->driver() : "bridge"}});
    }
    if (announce) announce();
    // A fresh checker for this run; the watcher stops it when the run ends.
    if (health_) health_->start(shared_from_this());
    watch(stream, std::move(kept));
}

}  // namespace Torka::Containers
