/*
 * Derives every path of one engine folder from the stored absolute root, together with the
 * environment and the platform folders from Paths, each time a member is called. is_default
 * decides the API socket, the log file and the enabled key. The BuildKit socket is then derived
 * from the API socket's file name. prepare is the only member that makes folders, and it checks
 * the home-folder rule before it makes any of them.
 */
#include "engine/ContainerPaths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/DockerError.h"
#include "base/Text.h"
#include "engine/Paths.h"

namespace Torka::Containers {

// Unset and empty variables both come back as "", and every caller here treats "" as unset.
static std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

ContainerPaths::ContainerPaths(const std::string& root) : root_(absolute_path(root)) {}

ContainerPaths ContainerPaths::current() {
    std::string root = environment("TORKA_CONTAINERS_ROOT");
    // An empty TORKA_CONTAINERS_ROOT falls back to the default root, just like an unset one.
    return ContainerPaths(root.empty() ? default_root() : root);
}

std::string ContainerPaths::default_root() { return absolute_path(join_path(Paths::data(), "Containers")); }

std::string ContainerPaths::socket_folder() { return join_path(Paths::home_folder(), ".torka"); }

std::string ContainerPaths::runtime_folder() { return join_path(Paths::user_runtime_folder(), "torka"); }

std::string ContainerPaths::buildkit_socket_for(const std::string& socket) {
    std::string name = name_of(socket);
    // Examples: "docker.sock" becomes "buildkit.sock", "docker-1a2b3c4d.sock" becomes
    // "buildkit-1a2b3c4d.sock", and "api.sock" becomes "buildkit.sock".
    name = name.find("docker") != std::string::npos ? replace_all(name, "docker", "buildkit") : "buildkit.sock";
    // A bare file name with no folder part gives a bare name back, so join_path never sees an
    // empty folder.
    if (socket.find('/') == std::string::npos) return name;
    return join_path(folder_of(socket), name);
}

bool ContainerPaths::has_vm_files(const std::string& folder) {
    return path_exists(join_path(folder, "vmlinuz")) && path_exists(join_path(folder, "root.ext4"));
}

std::string ContainerPaths::in_root(const char* name) const { return join_path(root_, name); }

bool ContainerPaths::is_default() const {
    // Any non-empty TORKA_ROOT makes every engine non-default, even one whose root equals
    // default_root().
    if (!environment("TORKA_ROOT").empty()) return false;
    return root_ == default_root();
}

std::string ContainerPaths::enabled_key() const {
    // Example: the default engine uses the key "containers", and one at /home/u/e uses
    // "containers./home/u/e".
    return is_default() ? std::string("containers") : "containers." + root_;
}

std::string ContainerPaths::socket() const {
    if (is_default()) return join_path(socket_folder(), "docker.sock");
    // Only the first 8 hex digits of the root's hash name the socket, so two non-default roots get
    // different sockets unless those digits happen to match.
    return join_path(runtime_folder(), "docker-" + sha256_hex(root_).substr(0, 8) + ".sock");
}

std::string ContainerPaths::buildkit_socket() const { return buildkit_socket_for(socket()); }
std::string ContainerPaths::docker_host() const { return "unix://" + socket(); }

std::string ContainerPaths::vm() const {
    std::string given = environment("TORKA_CONTAINERS_VM");
    if (!given.empty()) return absolute_path(given);
    // Without the override, the VM files come from the "3" folder under VM, and vm_files_version
    // then reads 3.
    return join_path(in_root("VM"), "3");
}

std::string ContainerPaths::vm_versions() const { return in_root("VM"); }
// Example: vm() = "/home/u/C/VM/3" has the last component "3", which gives 3.
int ContainerPaths::vm_files_version() const { return static_cast<int>(leading_integer(name_of(vm()))); }
std::string ContainerPaths::kernel() const { return join_path(vm(), "vmlinuz"); }
std::string ContainerPaths::root_disk() const { return join_path(vm(), "root.ext4"); }
std::string ContainerPaths::data_disk() const { return in_root("data.img"); }
std::string ContainerPaths::blobs() const { return in_root("Blobs"); }
std::string ContainerPaths::bundles() const { return in_root("Bundles"); }
std::string ContainerPaths::logs() const { return in_root("Logs"); }
std::string ContainerPaths::transfers() const { return in_root("Transfers"); }
std::string ContainerPaths::images() const { return in_root("images.json"); }
std::string ContainerPaths::state() const { return in_root("state.json"); }
std::string ContainerPaths::machine_identifier() const { return in_root("machine-id"); }
std::string ContainerPaths::mac_address() const { return in_root("mac-address"); }
std::string ContainerPaths::console_log() const { return in_root("console.log"); }
std::string ContainerPaths::settings() const { return in_root("settings.json"); }
std::string ContainerPaths::lock_file() const { return in_root("engine.lock"); }
std::string ContainerPaths::engine_failure() const { return in_root("engine-status.json"); }
std::string ContainerPaths::pending_removals() const { return in_root("pending-removals"); }
std::string ContainerPaths::disk_usage() const { return in_root("disk-usage.json"); }
std::string ContainerPaths::unsupported() const { return in_root("unsupported.log"); }
std::string ContainerPaths::service_state() const { return in_root("service-state.json"); }
std::string ContainerPaths::test_docker_config() const { return in_root("docker-config"); }

std::string ContainerPaths::log() const {
    if (is_default()) return join_path(Paths::logs(), "Containers.log");
    return in_root("Containers.log");
}

bool ContainerPaths::is_in_home() const {
    std::string home = absolute_path(Paths::home_folder());
    if (root_ == home) return true;
    // The '/' check keeps a sibling such as "/home/user2" from counting as inside "/home/user".
    return root_.size() > home.size() && root_.compare(0, home.size(), home) == 0 && root_[home.size()] == '/';
}

std::string ContainerPaths::blob(const std::string& digest) const {
    // Example: "sha256:ab12" becomes "<root>/Blobs/sha256-ab12".
    return join_path(blobs(), replace_all(digest, ":", "-"));
}

void ContainerPaths::prepare() const {
    // The home-folder check comes before any folder is made, so a root outside home leaves nothing
    // behind on disk.
    if (!is_in_home())
        throw DockerError(DockerError::SERVER,
                          "The container engine's folder must be in your home folder, which the VM shares: " + root_);
    // Root comes first so that it exists before its subfolders. The loop stops at the first folder
    // that can't be made, and later ones are not tried.
    for (const std::string& folder : {root_, blobs(), bundles(), logs(), transfers()}) {
        int failure = make_folder_with_parents(folder, 0700);
        if (failure != 0) throw std::system_error(failure, std::generic_category(), folder + " couldn't be made");
    }
}

}  // namespace Torka::Containers
