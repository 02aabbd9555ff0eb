#pragma once
#include "base/JsonData.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The OCI runtime document (`config.json`) that `crun` in the VM runs for one
// start of a container. Everything here is pure: the start gathers what lives
// elsewhere (the image's config, the user's ids read from the image's files,
// the mount sources resolved in the VM, the network namespace, the pids of
// containers whose namespaces are joined) into an OciSpecInput and writes the
// returned document into the bundle folder.

// One mount of the container itself, in the order of the container's mount
// list (binds, Mounts, Tmpfs, VolumesFrom, declared volumes).
struct SpecMount {
    std::string kind;    // "bind", "volume", "image", "tmpfs", ...
    std::string source;  // the path in the VM; for a subpath mount the resolved path
    std::string target;  // the absolute path in the container
    bool read_only = false;
    std::vector<std::string> options;  // the tmpfs options; not read for other kinds
};

// A device node given to the container with --device. The start fills the
// numbers from the node in the VM (`stat` of the source).
struct SpecDevice {
    std::string path;               // where the node appears in the container
    char type = 'c';                // 'c' or 'b'
    int64_t major = 0;
    int64_t minor = 0;
    std::string permissions = "rwm";  // cgroup access: some of "r", "w", "m"
    uint32_t file_mode = 0666;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// How the container's network namespace is chosen.
enum class SpecNetwork {
    OWN,     // a namespace of its own (also "none": one without endpoints)
    HOST,    // the VM's own namespace
    JOINED,  // the namespace of another container ("container:" + reference)
};

// The user's ids as the process runs.
struct UserIds {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // additional group ids, without repeats
};

struct OciSpecInput {
    std::string id;        // the container's 64-character id
    std::string hostname;  // the container's hostname; with JOINED, the owner's
    Json config = Json::object();        // the container's Config document
    Json host_config = Json::object();   // the container's HostConfig document
    Json image_config = Json::object();  // the image config's "config" member (Cmd, Env, User, ...)
    UserIds user;                        // from resolve_user
    std::vector<SpecMount> mounts;       // the container's own mounts
    std::vector<std::string> link_environment;  // the legacy link variables ("NAME=value")
    SpecNetwork network = SpecNetwork::OWN;
    // The named namespace to enter ("/run/netns/" + run) for OWN and JOINED.
    // Empty with OWN or JOINED gives a fresh, empty namespace, never the VM's.
    std::string network_namespace;
    // The process whose namespace a "container:" PidMode / IpcMode joins, when
    // that container runs; none keeps a namespace of its own.
    std::optional<int> pid_namespace_pid;
    std::optional<int> ipc_namespace_pid;
    std::string folder;        // the container's folder in the VM; empty: "/data/containers/" + id
    std::string rootfs;        // its root file system; empty: folder + "/rootfs"
    std::string files_folder;  // where hosts, hostname and resolv.conf are; empty: folder
    std::vector<SpecDevice> devices;  // --device nodes
};

// The size of /dev/shm when HostConfig.ShmSize asks for none (64 MiB).
inline constexpr int64_t DEFAULT_SHM_SIZE = 67108864;
// The paths a container that isn't privileged gets masked and read-only, in the order
// the document lists them.
const std::vector<std::string>& masked_paths();
const std::vector<std::string>& readonly_paths();

// The whole document: {"ociVersion", "process", "root", "hostname", "mounts",
// "linux", "annotations"}. "linux.seccomp" is always present (see
// SeccompProfile.h). Throws DockerError 400 for a seccomp profile that can't
// be used (SeccompProfileFailure) and for a network sysctl asked for in the
// VM's own network namespace.
Json make_spec(const OciSpecInput& input);

// The namespaced kernel settings (HostConfig.Sysctls) a container may change, as Docker
// allows them: the System V IPC limits (kernel.msgmax, msgmnb, msgmni, sem, shmall, shmmax,
// shmmni, shm_rmid_forced) and "fs.mqueue." of its IPC namespace, "net." of its network
// namespace, kernel.domainname and kernel.hostname of its UTS namespace; each only when the
// container has that namespace of its own. Any other setting would change the VM's kernel
// under every container. A name is dot-separated words of ASCII letters, digits, "_" and
// "-"; a value is a text. Raises DockerError 400: "sysctl '%s' is not allowed" for a name
// outside the list, "sysctl \"%s\" not allowed in host <IPC|network|UTS> namespace" for one
// whose namespace is the VM's.
void check_sysctls(const Json& host_config);

// The pieces of make_spec, each usable on its own.

// A Config member read as a list of texts: an array of texts, or one text as a
// one-element list; anything else (also an array holding a non-text) is none.
std::optional<std::vector<std::string>> given_list(const Json& config, const std::string& member);
// The process's argument list: docker-init first with HostConfig.Init, then the
// entrypoint and the command, each from the container or else the image.
std::vector<std::string> process_arguments(const Json& config, const Json& host_config, const Json& image_config);
// The process environment: TERM with a terminal and the link variables, then the
// image's Env, then the container's, later keys replacing earlier ones in place;
// PATH and HOSTNAME are supplied when missing.
std::vector<std::string> environment(const Json& config, const Json& image_config, const std::string& hostname,
                                     const std::vector<std::string>& link_environment);

// Capabilities in the kernel's naming ("CAP_" + upper case). Constant-initialised,
// so they may be read during any static initialisation.
// The 41 names the VM's kernel knows.
inline constexpr std::array<std::string_view, 41> ALL_CAPABILITIES = {
    "CAP_AUDIT_CONTROL",    "CAP_AUDIT_READ",      "CAP_AUDIT_WRITE", "CAP_BLOCK_SUSPEND",   "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE", "CAP_CHOWN",         "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",           "CAP_IPC_LOCK",        "CAP_IPC_OWNER",   "CAP_KILL",            "CAP_LEASE",
    "CAP_LINUX_IMMUTABLE",  "CAP_MAC_ADMIN",       "CAP_MAC_OVERRIDE", "CAP_MKNOD",          "CAP_NET_ADMIN",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",   "CAP_NET_RAW",     "CAP_PERFMON",         "CAP_SETFCAP",
    "CAP_SETGID",           "CAP_SETPCAP",         "CAP_SETUID",      "CAP_SYS_ADMIN",       "CAP_SYS_BOOT",
    "CAP_SYS_CHROOT",       "CAP_SYS_MODULE",      "CAP_SYS_NICE",    "CAP_SYS_PACCT",       "CAP_SYS_PTRACE",
    "CAP_SYS_RAWIO",        "CAP_SYS_RESOURCE",    "CAP_SYS_TIME",    "CAP_SYS_TTY_CONFIG",  "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
};
// The 14 every container gets by default.
inline constexpr std::array<std::string_view, 14> DOCKER_CAPABILITIES = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER",  "CAP_MKNOD",      "CAP_NET_RAW",
    "CAP_SETGID",  "CAP_SETUID",       "CAP_SETFCAP", "CAP_SETPCAP", "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
    "CAP_KILL",    "CAP_AUDIT_WRITE",
};
// "net_admin" -> "CAP_NET_ADMIN"; "all" -> "CAP_ALL".
std::string normal_capability(std::string_view name);
bool is_known_capability(std::string_view name);  // after normal_capability
// The process's capability set (the same list is bounding, effective and
// permitted): all names in table order when privileged, else the default set
// with CapAdd and CapDrop applied, sorted. Unknown names are left out.
std::vector<std::string> get_capabilities(const Json& host_config);

// True when HostConfig.Privileged is the JSON boolean true.
bool is_privileged(const Json& host_config);

// ---- user resolution ----

// A user name or group name that the image's files don't know. The start fails
// with its message.
class UserLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user text the process runs as: Config.User when not empty, else the image's User.
std::string user_text(const Json& config, const Json& image_config);
// HostConfig.GroupAdd as texts: a number becomes its decimal text; empty
// entries and other kinds are left out.
std::vector<std::string> group_add_entries(const Json& host_config);

// Resolves `user` ("", "name", "uid", "name:group", "uid:gid", ...) against the
// texts of the image's /etc/passwd and /etc/group (either may be empty when the
// image has no such file), the way Docker does:
//   - the user part is matched against the passwd names, and when it is a
//     decimal number also against the uids; a number with no entry is taken as
//     the uid with gid 0; a name with no entry is an error;
//   - a matched entry gives its gid; a given group part replaces it: a group
//     name must be in /etc/group, a decimal number is taken as it is;
//   - without a group part, the groups listing the matched user's name as a
//     member become additional groups;
//   - each `group_add` entry is added: decimal numbers as they are, names
//     looked up in /etc/group.
// An empty user is root (0:0). Ids are decimal and must lie in 0..2147483647.
// Throws UserLookupError with Docker's messages:
//   "unable to find user %s: no matching entries in passwd file",
//   "unable to find group %s: no matching entries in group file".
UserIds resolve_user(const std::string& user, const std::vector<std::string>& group_add, std::string_view passwd,
                     std::string_view group);

}  // namespace Torka::Containers
