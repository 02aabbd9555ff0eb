/*
 * Builds a container's mount list from its HostConfig and decides which host paths a bind may
 * reach. mounts() reads Binds, Mounts, Tmpfs, VolumesFrom and the volumes declared by the config
 * and image, in that order, keeping the first mount for each target. Host paths are cleaned,
 * resolved on the host and mapped to the VM's path through the share (the home folder or a
 * temporary folder) that holds them; engine folders inside a bound folder become `hidden` covers.
 * Anonymous volumes get stable names only once name_anonymous_volumes() stores them in
 * HostConfig's TorkaAnonymousVolumes; before that each mounts() call makes fresh ids, and
 * make_volumes() and uses() work from the same list.
 */
#include "containers/ContainerMounts.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "engine/EngineProcess.h"
#include "engine/Paths.h"
#include "images/ImageStore.h"
#include "vm/ContainerVM.h"
#include "volumes/DockerVolume.h"
#include "volumes/VolumeRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace Torka::Containers {

// Drops the last subpath size + 1 characters: "/data/volumes/v/_data/a/b" with subpath "a/b" gives
// "/data/volumes/v/_data". The dropped tail isn't compared with the subpath.
std::string Mount::base_path() const {
    if (subpath && subpath->size() < source.size()) {
        size_t cut = subpath->size() + 1;
        if (cut <= source.size()) return source.substr(0, source.size() - cut);
    }
    return source;
}

namespace ContainerMounts {

// "src:dst" or "src:dst:mode": "/a:/b:ro" gives "/a", "/b" and "ro". One part, four parts or an
// empty part answer false, and the outputs are set only on success.
bool parse_bind(std::string_view text, std::string& source, std::string& target, std::string& mode) {
    auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (auto& part : parts)
        if (part.empty()) return false;
    source = parts[0];
    target = parts[1];
    mode = parts.size() == 3 ? parts[2] : "";
    return true;
}

bool is_within(const std::string& path, const std::string& folder) {
    // "/" holds every absolute path.
    if (folder == "/") return !path.empty() && path[0] == '/';
    // The prefix must end at a "/": "/home/ab" isn't within "/home/a".
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The part of `path` below `folder` with its leading "/" ("" for the folder itself).
static std::string rest_below(const std::string& path, const std::string& folder) {
    // "/home/u/x" below "/home/u" is "/x"; below "/" it is the whole path. `path` must be within
    // `folder`.
    if (path == folder) return "";
    return folder == "/" ? path : path.substr(folder.size());
}

std::optional<std::string> vm_path_of(const std::string& real, const std::string& home, const std::string& home_real,
                                      const std::vector<std::string>& shares,
                                      const std::vector<std::string>& shares_in_vm, std::string* share) {
    // Only absolute paths map into the VM.
    if (real.empty() || real[0] != '/') return std::nullopt;
    // The lexical form must already be clean: a "." or ".." left in it would be
    // resolved again inside the VM, against the VM's own folders.
    for (auto& part : split(real, '/'))
        if (part == "." || part == "..") return std::nullopt;
    // The home folder is checked before the temporary shares, and its real path maps to the home
    // path: with home "/Users/u" resolving to "/Volumes/d/u", "/Volumes/d/u/p" becomes
    // "/Users/u/p". A home that resolves to "/" shares nothing.
    if (!home_real.empty() && home_real != "/" && is_within(real, home_real)) {
        if (share) *share = home;
        return home + rest_below(real, home_real);
    }
    // The first share holding the path wins; shares and their VM paths pair by index, and a share
    // without a VM path is never used.
    for (size_t i = 0; i < shares.size() && i < shares_in_vm.size(); i++)
        if (!shares[i].empty() && shares[i] != "/" && is_within(real, shares[i])) {
            if (share) *share = shares_in_vm[i];
            return shares_in_vm[i] + rest_below(real, shares[i]);
        }
    return std::nullopt;
}

std::string path_in_share(const std::string& path, const std::string& share) {
    // "/tmp/x/y" in share "/tmp" gives "x/y"; the share itself gives "".
    std::string rest = rest_below(path, share);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return rest;
}

std::vector<std::string> hidden_paths(const std::string& real_source, const std::string& target,
                                      const std::vector<std::string>& protected_folders) {
    // "/mnt/" becomes "/mnt" so covers get no double slash; a target of "/" stays.
    std::string base = target.size() > 1 && target.back() == '/' ? target.substr(0, target.size() - 1) : target;
    std::set<std::string> seen;
    std::vector<std::string> hidden;
    for (auto& folder : protected_folders) {
        if (folder.empty()) continue;
        std::string path;
        // A protected folder inside the bound folder is covered at its place under the target:
        // source "/home/u", target "/mnt" and folder "/home/u/.torka" give "/mnt/.torka", or
        // "/.torka" for target "/".
        if (is_within(folder, real_source)) {
            std::string rest = rest_below(folder, real_source);
            path = base == "/" ? (rest.empty() ? "/" : rest) : base + rest;
        } else if (is_within(real_source, folder)) {
            path = base;
        } else {
            continue;
        }
        if (seen.insert(path).second) hidden.push_back(path);
    }
    // Shorter paths first, so each parent comes before the paths inside it.
    std::sort(hidden.begin(), hidden.end(),
              [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    // A path inside another cover is hidden already; a cover of its own couldn't even be
    // made there, in a read-only empty folder.
    std::vector<std::string> outermost;
    for (auto& path : hidden)
        if (std::none_of(outermost.begin(), outermost.end(), [&](const std::string& kept) { return is_within(path, kept); }))
            outermost.push_back(path);
    return outermost;
}

// The folder that holds a named volume's data inside the VM.
std::string volume_path(const std::string& name) { return "/data/volumes/" + name + "/_data"; }

// An absolute path is a host folder to bind; anything else is a volume name.
bool is_bind_source(const std::string& source) { return !source.empty() && source[0] == '/'; }

Labels volume_driver_options(const Json& entry) {
    auto* settings = JsonData::object_of(entry, "VolumeOptions");
    auto* driver = settings ? JsonData::object_of(*settings, "DriverConfig") : nullptr;
    return driver ? JsonData::string_map(*driver, "Options") : Labels{};
}

Json mounts_json(const std::vector<Mount>& mounts) {
    Json array = Json::array();
    for (auto& mount : mounts) {
        if (!mount.listed) continue;
        Json item = Json::object();
        item["Type"] = mount.kind;
        // Source shows what the client gave (the host path of a bind, the image reference, the
        // volume path of a bind volume), "" for a tmpfs, else the mount's source.
        item["Source"] = mount.given ? *mount.given : mount.kind == "tmpfs" ? "" : mount.source;
        item["Destination"] = mount.target;
        item["Mode"] = mount.read_only ? "ro" : "";
        item["RW"] = !mount.read_only;
        item["Propagation"] = mount.kind == "bind" ? "rprivate" : "";
        if (mount.kind == "volume" && mount.name) {
            item["Name"] = *mount.name;
            item["Driver"] = "local";
        }
        array.push_back(item);
    }
    return array;
}

}  // namespace ContainerMounts

using namespace ContainerMounts;

// "/a/./b//c/../d" -> "/a/b/d": the lexical form, as the bind rules compare it.
static std::string clean_path(const std::string& path) {
    // ".." at the root stays at the root and a relative path becomes absolute: "a/../../b" gives
    // "/b", "" gives "/".
    std::vector<std::string> kept;
    for (auto& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    return "/" + join(kept, "/");
}

// Cleaned before resolving, so a ".." is undone lexically rather than against a link's target.
std::string DockerContainer::host_real_path(const std::string& path) { return real_path(clean_path(path)); }

// vm_path_of for a host path whose links are resolved already, with the share that holds it.
static std::optional<std::string> vm_path_of_real(const std::string& real, std::string* share) {
    // Temporary folder i pairs with temporary_folder_in_vm(i).
    std::string home = Paths::home_folder();
    std::vector<std::string> shares = ContainerVM::temporary_folders(), in_vm;
    for (size_t i = 0; i < shares.size(); i++) in_vm.push_back(ContainerVM::temporary_folder_in_vm(static_cast<int>(i)));
    // real_path(home) lets a home reached through a link still match the resolved path.
    return vm_path_of(real, home, real_path(home), shares, in_vm, share);
}

std::optional<std::string> DockerContainer::vm_path(const std::string& path) {
    // A volume name maps to nothing.
    if (!is_bind_source(path)) return std::nullopt;
    return vm_path_of_real(host_real_path(path), nullptr);
}

std::string DockerContainer::bind_source(const std::string& path) {
    // The Docker socket goes to the VM's own socket.
    if (is_docker_socket(path)) return "/run/docker.sock";
    if (auto in_vm = vm_path(path)) return *in_vm;
    // An unshared host path keeps its resolved host form; a volume name is returned unchanged.
    return is_bind_source(path) ? host_real_path(path) : path;
}

static DockerError not_shared(const std::string& path) {
    return DockerError(400, "Mounts denied: the path " + path +
                                " isn't shared with Torka's container VM. Containers can use folders in your home "
                                "folder, /tmp and your temporary folder: move the files to one of them, or bind a "
                                "folder there.");
}

std::string DockerContainer::shared_bind_source(const std::string& path) {
    if (auto in_vm = vm_path(path)) return *in_vm;
    throw not_shared(path);
}

// The engine's own folders, by real path: its records, bundles and disks, the VM's files,
// the sockets of the VM's devices and the API socket's folder. A container that reaches
// them through a bind could take the VM over, so binds hide them.
static std::vector<std::string> engine_folders(const ContainerPaths& paths) {
    std::vector<std::string> folders;
    // Duplicates and "/" are skipped: "/" would make hidden_paths cover every bind target whole.
    for (auto& folder : {paths.root(), paths.vm(), ContainerPaths::runtime_folder(), folder_of(paths.socket())}) {
        std::string real = real_path(folder);
        if (!real.empty() && real != "/" && std::find(folders.begin(), folders.end(), real) == folders.end())
            folders.push_back(real);
    }
    return folders;
}

std::vector<std::string> ContainerMounts::held_engine_folders(const ContainerPaths& paths) {
    std::vector<std::string> folders;
    // Only the records root and the VM folder; a source that holds either is refused outright,
    // while the wider engine_folders list is only covered.
    for (auto& folder : {paths.root(), paths.vm()}) {
        std::string real = real_path(clean_path(folder));
        if (!real.empty() && std::find(folders.begin(), folders.end(), real) == folders.end())
            folders.push_back(real);
    }
    return folders;
}

std::optional<std::string> ContainerMounts::held_folder(const std::string& real_source,
                                                        const std::vector<std::string>& folders) {
    // The source must hold the folder, not lie inside it: a source inside an engine folder passes
    // here and is covered by hidden_paths instead.
    for (auto& folder : folders)
        if (!folder.empty() && is_within(folder, real_source)) return folder;
    return std::nullopt;
}

void ContainerMounts::check_bind_source(const std::string& given, const ContainerPaths& paths, bool must_resolve) {
    if (is_docker_socket(given)) return;
    std::string real;
    if (must_resolve) {
        // Every link resolved and every component present: no part of the path is left
        // for the VM to resolve on its own.
        char* resolved = ::realpath(clean_path(given).c_str(), nullptr);
        // realpath fails when a component is missing or can't be resolved, so a bind of a missing
        // path is refused here.
        if (!resolved)
            throw DockerError(400, "invalid mount config for type \"bind\": bind source path does not exist: " + given);
        real = resolved;
        std::free(resolved);
    } else {
        // Without must_resolve, host_real_path's result is taken whether the path exists or not.
        real = DockerContainer::host_real_path(given);
    }
    // A path outside every share is refused before the held-folder check.
    if (!DockerContainer::vm_path(real)) throw not_shared(given);
    if (auto folder = held_folder(real, held_engine_folders(paths)))
        throw DockerError(400, "Mounts denied: the path " + given + " holds Torka's engine folder " + *folder +
                                   ", which no container may reach. Bind a folder that doesn't hold it.");
}

void ContainerMounts::check_binds(const std::vector<Mount>& mounts, const ContainerPaths& paths) {
    for (auto& mount : mounts) {
        if (mount.kind != "bind" || !mount.given || is_docker_socket(*mount.given)) continue;
        check_bind_source(*mount.given, paths, true);
        // The check above resolves the path now, while `share` was set when mounts() listed the
        // mount; both must hold.
        if (!mount.share) throw not_shared(*mount.given);
    }
}

void ContainerMounts::check_bind_volumes(const std::vector<Mount>& mounts, const ContainerPaths& paths) {
    for (auto& mount : mounts) {
        // Only volumes made as a bind of a host folder carry a device.
        if (mount.kind != "volume" || !mount.device) continue;
        check_bind_source(*mount.device, paths, true);
        if (!mount.share) throw not_shared(*mount.device);
    }
}

std::string DockerContainer::anonymous_volume_name(const Json& host_config, const std::string& key) {
    // A stored name wins; otherwise each call makes a fresh id, so two calls give two names until
    // name_anonymous_volumes stores one.
    if (auto* names = JsonData::object_of(host_config, "TorkaAnonymousVolumes")) {
        auto found = names->find(key);
        if (found != names->end() && found->is_string() && !found->get<std::string>().empty())
            return found->get<std::string>();
    }
    return DockerId::make();
}

// A "bind" mount of `given`: the source is resolved on the host, so the VM mounts what
// was checked and never follows a link of its own.
static Mount bind_mount(const std::string& given, const std::string& target, bool read_only,
                        const std::vector<std::string>& protected_folders) {
    Mount mount;
    mount.kind = "bind";
    mount.target = target;
    mount.read_only = read_only;
    mount.given = given;
    // The socket mount gets no share and no covers.
    if (is_docker_socket(given)) {
        mount.source = "/run/docker.sock";
        return mount;
    }
    // A volume name stays the source, unresolved.
    if (!is_bind_source(given)) {
        mount.source = given;
        return mount;
    }
    // One resolution for the VM path and the covers: they describe the same folder.
    std::string real = DockerContainer::host_real_path(given), share;
    // `share` records the share for check_binds; an unshared path leaves it empty, which
    // check_binds refuses.
    if (auto in_vm = vm_path_of_real(real, &share)) {
        mount.source = *in_vm;
        mount.share = share;
    } else {
        // Kept for the record only: no share holds it, so nothing mounts it
        // (check_binds refuses it, the files view leaves it out).
        mount.source = real;
    }
    // Covers are made whether or not a share holds the path.
    mount.hidden = hidden_paths(real, target, protected_folders);
    return mount;
}

static Json object_member_or_empty(const Json& object, const char* name) {
    auto* member = JsonData::object_of(object, name);
    // A missing member gives an empty object, so string_of on it gives "".
    return member ? *member : Json::object();
}

static std::vector<std::string> declared_volumes(const Json& config, const Json& image_config) {
    std::set<std::string> targets;
    for (auto* document : {&config, &image_config})
        if (auto* volumes = JsonData::object_of(*document, "Volumes"))
            for (auto& [target, value] : volumes->items()) targets.insert(target);
    // The set sorts and merges: a target both documents declare appears once.
    return {targets.begin(), targets.end()};
}

static Json image_config_of(EngineServices& engine, const std::string& image_id) {
    // With no image store or an unknown image there are no declared volumes from the image.
    if (auto& images = engine.images())
        if (auto image = images->lookup(image_id)) return image->config();
    return Json::object();
}

std::vector<Mount> DockerContainer::mounts(bool volumes_from) {
    Json host = host_config();
    std::vector<Mount> list;
    std::set<std::string> targets;
    // The first mount for a target wins: a Binds entry beats a Mounts entry, which beats Tmpfs,
    // VolumesFrom and declared volumes in turn.
    auto add = [&](Mount mount) {
        if (targets.insert(mount.target).second) list.push_back(std::move(mount));
    };
    auto protected_folders = engine_folders(engine().paths());
    // A named volume made as a bind of a host folder mounts that folder as the VM sees
    // it; inspect still shows the volume's own mount point. A folder that is no longer
    // shared keeps the volume's path here: the start refuses it before mounting.
    auto bind_volume = [&](Mount& mount) {
        // A volume without a name, not in the registry or not made as a bind keeps its volume
        // path.
        if (!mount.name) return;
        auto volume = registry().volumes().find(*mount.name);
        if (!volume) return;
        auto device = volume->bind_device();
        if (!device) return;
        mount.device = *device;
        // `given` keeps the volume path for inspect while `source` becomes the VM path.
        mount.given = mount.source;
        std::string real = host_real_path(*device), share;
        if (auto in_vm = vm_path_of_real(real, &share)) {
            mount.source = *in_vm;
            mount.share = share;
        }
        // A read-only volume makes the mount read-only even when the bind asked for rw.
        if (DockerVolume::is_read_only(volume->options())) mount.read_only = true;
        mount.hidden = hidden_paths(real, mount.target, protected_folders);
    };

    for (auto& entry : JsonData::strings_of(host, "Binds")) {
        std::string source, target, mode;
        if (!parse_bind(entry, source, target, mode)) continue;
        bool read_only = false;
        // Only an "ro" part changes anything; other mode parts are ignored.
        for (auto& part : split(mode, ','))
            if (part == "ro") read_only = true;
        if (is_bind_source(source)) {
            add(bind_mount(source, target, read_only, protected_folders));
        } else {
            Mount mount;
            mount.kind = "volume";
            mount.name = source;
            mount.source = volume_path(source);
            mount.target = target;
            mount.read_only = read_only;
            bind_volume(mount);
            add(std::move(mount));
        }
    }

    if (auto* entries = JsonData::array_of(host, "Mounts")) {
        // The index counts every entry, skipped ones too, so the "mount<index>:<target>" key
        // matches the one name_anonymous_volumes stored.
        int index = -1;
        for (auto& entry : *entries) {
            index++;
            auto target = entry.is_object() ? entry.find("Target") : entry.end();
            if (!entry.is_object() || target == entry.end() || !target->is_string()) continue;
            std::string type = JsonData::string_of(entry, "Type");
            auto read_only_member = entry.find("ReadOnly");
            bool read_only = read_only_member != entry.end() && read_only_member->is_boolean() &&
                             read_only_member->get<bool>();
            std::string source = JsonData::string_of(entry, "Source");
            Mount mount;
            mount.kind = type;
            mount.target = target->get<std::string>();
            mount.read_only = read_only;
            if (type == "bind") {
                add(bind_mount(source, mount.target, read_only, protected_folders));
                continue;
            } else if (type == "volume") {
                // An empty Source is an anonymous volume, keyed by position and target: the third
                // entry with target "/data" uses "mount2:/data".
                std::string name = !source.empty() ? source
                                                   : anonymous_volume_name(host, "mount" + std::to_string(index) +
                                                                                     ":" + mount.target);
                mount.name = name;
                mount.source = volume_path(name);
                bind_volume(mount);
                // The subpath is added after bind_volume, so a bind volume's subpath lands under
                // its VM path.
                std::string subpath = JsonData::string_of(object_member_or_empty(entry, "VolumeOptions"), "Subpath");
                if (!subpath.empty()) {
                    mount.subpath = subpath;
                    mount.source += "/" + subpath;
                }
            } else if (type == "image") {
                auto& images = engine().images();
                auto image = images ? images->lookup(source) : nullptr;
                if (!image) continue;  // the start reports it
                // An image mount reads the image's stored root filesystem by the image's key.
                mount.source = "/data/images/" + image->key() + "/rootfs";
                std::string subpath = JsonData::string_of(object_member_or_empty(entry, "ImageOptions"), "Subpath");
                if (!subpath.empty()) {
                    mount.subpath = subpath;
                    mount.source += "/" + subpath;
                }
                mount.read_only = true;
                // `given` keeps the reference for mounts_json's Source.
                mount.given = source;
            } else if (type == "tmpfs") {
                mount.source = "tmpfs";
                // Mode 1777 gives a world-writable folder with the sticky bit, as /tmp has.
                mount.options = {"nosuid", "nodev", "mode=1777"};
                auto* tmpfs = JsonData::object_of(entry, "TmpfsOptions");
                if (tmpfs) {
                    auto size = tmpfs->find("SizeBytes");
                    // SizeBytes is used only when integer_value accepts it.
                    if (size != tmpfs->end())
                        if (auto bytes = integer_value(*size)) mount.options.push_back("size=" + std::to_string(*bytes));
                }
            } else {
                continue;
            }
            add(std::move(mount));
        }
    }

    if (auto* tmpfs = JsonData::object_of(host, "Tmpfs"))
        for (auto& [target, value] : tmpfs->items()) {
            Mount mount;
            mount.kind = "tmpfs";
            mount.source = "tmpfs";
            mount.target = target;
            // Tmpfs map entries are left out of mounts_json; their options come from the text with
            // "rw" dropped: "size=64m,rw" adds "size=64m".
            mount.options = {"nosuid", "nodev", "tmpcopyup"};
            mount.listed = false;
            if (value.is_string())
                for (auto& option : split(value.get<std::string>(), ','))
                    if (!option.empty() && option != "rw") mount.options.push_back(option);
            add(std::move(mount));
        }

    // The other container's list comes from mounts(false), so its own VolumesFrom aren't followed
    // and two containers naming each other can't recurse.
    if (volumes_from)
        for (auto& entry : JsonData::strings_of(host, "VolumesFrom")) {
            // "web:ro" gives reference "web" and mode "ro"; with no colon the mode is "".
            auto colon = entry.find(':');
            std::string reference = entry.substr(0, colon);
            std::string mode = colon == std::string::npos ? "" : entry.substr(colon + 1);
            std::shared_ptr<DockerContainer> other;
            try {
                other = registry().find_container(reference);
            } catch (const DockerError&) {
                continue;  // an ambiguous reference names no container
            }
            if (!other || other.get() == this) continue;
            // Only volumes and binds are taken over; tmpfs and image mounts stay with their
            // container.
            for (auto& mount : other->mounts(false)) {
                if (mount.kind != "volume" && mount.kind != "bind") continue;
                Mount copy = mount.copy();
                // VolumesFrom can only make a mount read-only, never writable.
                copy.read_only = mode == "ro" || mount.read_only;
                add(std::move(copy));
            }
        }

    for (auto& target : declared_volumes(config(), image_config_of(engine(), image_id()))) {
        // A target already taken is skipped before naming, so no id is made for it.
        if (targets.count(target)) continue;
        Mount mount;
        mount.kind = "volume";
        // Declared volumes are keyed by their target alone.
        std::string name = anonymous_volume_name(host, target);
        mount.name = name;
        mount.source = volume_path(name);
        mount.target = target;
        add(std::move(mount));
    }
    return list;
}

void DockerContainer::name_anonymous_volumes() {
    Json image_config = image_config_of(engine(), image_id());
    Json config = this->config();
    // Existing names are kept, so calling this again renames nothing.
    change_host_config([&](Json& host) {
        Json names = Json::object();
        if (auto* existing = JsonData::object_of(host, "TorkaAnonymousVolumes")) names = *existing;
        std::set<std::string> taken;
        // Only Binds and Mounts targets count as taken; a declared target that Tmpfs or
        // VolumesFrom takes still gets a name, which mounts() then never uses.
        for (auto& entry : JsonData::strings_of(host, "Binds")) {
            std::string source, target, mode;
            if (parse_bind(entry, source, target, mode)) taken.insert(target);
        }
        if (auto* entries = JsonData::array_of(host, "Mounts"))
            for (auto& entry : *entries) {
                std::string target = JsonData::string_of(entry, "Target");
                if (!target.empty()) taken.insert(target);
            }
        for (auto& target : declared_volumes(config, image_config))
            if (!taken.count(target) && !names.contains(target)) names[target] = DockerId::make();
        if (auto* entries = JsonData::array_of(host, "Mounts")) {
            int index = -1;
            for (auto& entry : *entries) {
                index++;
                if (!entry.is_object() || JsonData::string_of(entry, "Type") != "volume") continue;
                auto target = entry.find("Target");
                if (target == entry.end() || !target->is_string()) continue;
                // Only volume entries without a Source need a name.
                if (!JsonData::string_of(entry, "Source").empty()) continue;
                std::string key = "mount" + std::to_string(index) + ":" + target->get<std::string>();
                if (!names.contains(key)) names[key] = DockerId::make();
            }
        }
        host["TorkaAnonymousVolumes"] = names;
    });
}

// Every stored name, including any that mounts() doesn't use.
std::vector<std::string> DockerContainer::anonymous_volumes() const {
    std::vector<std::string> names;
    Json host = host_config();
    if (auto* map = JsonData::object_of(host, "TorkaAnonymousVolumes"))
        for (auto& [key, value] : map->items())
            if (value.is_string()) names.push_back(value.get<std::string>());
    return names;
}

void DockerContainer::make_volumes() {
    auto anonymous = anonymous_volumes();
    Json host = host_config();
    std::map<std::string, Labels> labels, options;
    // Labels and driver options come only from Mounts entries with a Source, keyed by volume name;
    // a later entry for the same name replaces an earlier one, and Binds volumes get none.
    if (auto* entries = JsonData::array_of(host, "Mounts"))
        for (auto& entry : *entries) {
            if (JsonData::string_of(entry, "Type") != "volume") continue;
            std::string source = JsonData::string_of(entry, "Source");
            if (source.empty()) continue;
            if (auto* settings = JsonData::object_of(entry, "VolumeOptions"))
                labels[source] = JsonData::string_map(*settings, "Labels");
            options[source] = volume_driver_options(entry);
        }
    for (auto& mount : mounts(true)) {
        if (mount.kind != "volume" || !mount.name) continue;
        // A volume is anonymous when its name is one stored in TorkaAnonymousVolumes.
        bool is_anonymous = std::find(anonymous.begin(), anonymous.end(), *mount.name) != anonymous.end();
        auto found = labels.find(*mount.name);
        auto found_options = options.find(*mount.name);
        bool made = false;
        // Made or found by the registry; `made` isn't looked at afterwards.
        registry().volumes().volume(*mount.name, found == labels.end() ? Labels{} : found->second, is_anonymous,
                                    found_options == options.end() ? Labels{} : found_options->second, made);
    }

}

bool DockerContainer::uses(const std::string& volume) {
    // mounts(true) includes VolumesFrom copies, so a volume reached through another container
    // counts too.
    for (auto& mount : mounts(true))
        if (mount.kind == "volume" && mount.name == volume) return true;
    return false;
}

}  // namespace Torka::Containers
