#pragma once
#include "containers/ContainerMounts.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// What a start does in the VM before the runtime. The agent's RUN itself mounts the
// container's overlay root and writes its network files (the preparation steps sent with
// the request); a shell script runs first only when the start needs more: filling new
// volumes from the image, resolving subpaths, finding device nodes or reading the image's
// user files. Pure text builders and the reader of the script's output;
// DockerContainer::launch runs them (ContainerStart.cpp).
namespace ContainerStart {

inline constexpr const char* SOURCE_MARKER = "TORKASOURCE ";
inline constexpr const char* PASSWD_MARKER = "TORKAPASSWD ";
inline constexpr const char* GROUP_MARKER = "TORKAGROUPFILE ";
inline constexpr const char* DEVICE_MARKER = "TORKADEVICE ";
// The most of each user file the script prints (a passwd file is a few KiB).
inline constexpr size_t USER_FILE_LIMIT = 1048576;

struct ScriptInput {
    std::string id;
    std::string image_key;        // the image's root is /data/images/<key>/rootfs
    bool writes_network_files = true;  // false when the namespace (and files) are another container's
    std::string hosts;            // the hosts file text
    std::string hostname;
    std::string resolv_template;  // the resolver file's template (resolv_template)
    // The start's config.json as the VM sees it and the marker this start wrote into it
    // (the agent checks that the file it runs is this one); no step when either is empty.
    std::string spec_file;
    std::string start_marker;
    std::vector<Mount> mounts;    // the container's mounts, in mounts(true) order
    bool reads_user_files = false;
    std::vector<std::string> devices;  // device nodes of the VM to give the container (--device)
};

// One line per "volume" mount: a new volume (or subpath folder) gets a copy of what the
// image holds at the target.
std::vector<std::string> volume_steps(const std::vector<Mount>& mounts);
// The line (with d set to the container's folder) that mounts the overlay root of the
// image with key `image_key` at $d/rootfs unless it is mounted: a root folder that isn't
// there yet is made with its upper and work folders and can't be mounted already, which
// spares a new container the check (each program costs tens of milliseconds in a VM
// without hardware acceleration).
std::string mount_root_line(const std::string& image_key);
// The line that prints "TORKASOURCE <index> <path>" for a mount with a subpath, when the
// subpath resolves inside its volume or image.
std::string subpath_line(int index, const Mount& mount);
// The whole script, steps joined with "; ", starting with "set -e" and the root's mount;
// none when the start needs nothing of a script.
std::optional<std::string> script(const ScriptInput& input);

// One preparation step for the agent: the verb and its words, each percent-encoded.
std::string preparation_step(std::string_view verb, const std::vector<std::string_view>& words);
// The steps that write the container's network files into `folder`: hosts, hostname
// and the resolver file, each only when given.
std::string network_file_steps(const std::string& folder, const std::optional<std::string>& hosts,
                               const std::optional<std::string>& hostname,
                               const std::optional<std::string>& resolv_template);
// Where the agent stages the mounts whose sources it opens itself (is_staged) for the
// runtime, one point per mount: STAGING_FOLDER/<id>/<index in the mount list>. The runtime
// is given the point, never the source's path, so a link swapped into the path after the
// host's check (or the start script's) can't redirect the mount.
inline constexpr const char* STAGING_FOLDER = "/run/torka/binds";
// A mount of a shared host folder (Mount::share: opened beneath its share, no link
// followed), or a volume or image mount with a subpath (resolved inside the volume or
// image).
bool is_staged(const Mount& mount);
std::string staging_point(const std::string& id, size_t index);
// The step that stages mount `index` of container `id` (is_staged(mount) holds):
//   share <share> <path in the share> <point>
//   subpath <volume or image root> <subpath> <point>
std::string staging_step(const std::string& id, size_t index, const Mount& mount);

// The preparation steps a RUN carries: the overlay root, the network files, the staged
// mounts, then the wait for this start's config.json.
std::string preparation(const ScriptInput& input);

// What the script printed.
struct ScriptOutput {
    std::map<int, std::string> sources;  // mount index -> resolved source in the VM
    std::optional<std::string> passwd;   // the image's /etc/passwd ("" when it has none)
    std::optional<std::string> group;
    // Device index -> the node's raw mode, major and minor, as the VM's stat printed them
    // (hex); a device without an entry wasn't there.
    struct DeviceNode {
        uint32_t mode = 0;
        int64_t major = 0;
        int64_t minor = 0;
    };
    std::map<int, DeviceNode> devices;
};
// Reads the marker lines; `mounts` gives the base paths of the resolved sources. Lines
// with an unknown index, a path that doesn't begin with "/" or undecodable file texts are
// ignored.
ScriptOutput read_output(const std::string& output, const std::vector<Mount>& mounts);

// The message of a start whose process couldn't run, in the words from which the docker
// CLI picks its exit status (127: the program isn't there; 126: it can't be run). crun's
// "executable file `x` not found in $PATH: ..." becomes `exec: "x": executable file not
// found in $PATH`, and "open executable: Permission denied" becomes `exec: "<program>":
// permission denied`; any other message stays as it is.
std::string runtime_failure(std::string_view message, std::string_view program);

// Why HostConfig.DeviceRequests (`--gpus`) can't be met, in Docker's words: `could not
// select device driver "<driver>" with capabilities: [[gpu]]` for the first request;
// none when there are no requests.
std::optional<std::string> device_request_failure(const Json& host_config);

}  // namespace ContainerStart

}  // namespace Torka::Containers
