/*
 * Builds the OCI runtime spec, as JSON, for one container from its config, host_config and
 * image_config together with inputs already resolved elsewhere: mounts, devices, user ids and the
 * network namespace. make_spec is the entry point: it works out privilege and the capability list
 * once and hands them to process_object, mount_list and linux_object, each of which reads
 * host_config through small readers that treat an absent or mistyped member as unset. Refused
 * input is thrown as DockerError or UserLookupError rather than left out. resolve_user turns a
 * "user:group" text into ids from passwd and group file text, and make_spec does not call it.
 */
#include "containers/OciSpec.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "containers/SeccompProfile.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace Torka::Containers {

namespace {

// The PATH entry that environment() puts first when neither the image nor the container sets PATH.
const char* const DEFAULT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int64_t DEFAULT_CPU_PERIOD = 100000;
constexpr int64_t NANO_CPUS_PER_QUOTA_UNIT = 10000;  // 1e9 per processor, 1e5 period
// Largest uid or gid accepted, the largest signed 32-bit value; decimal_id and numeric_id refuse
// anything above it.
constexpr uint32_t MAX_ID = 2147483647;

// A JSON integer, or a floating number with no fractional part that fits; else none.
std::optional<int64_t> integer_value(const Json& object, const char* member) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(member);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        // An unsigned JSON value above INT64_MAX would wrap in get<int64_t>, so it reads as none.
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double value = it->get<double>();
        // The 9.2e18 bound stays below INT64_MAX (about 9.22e18), so the cast is always in range;
        // e.g. 3.0 gives 3, while 3.5 and 1e19 give none.
        if (std::trunc(value) == value && std::fabs(value) < 9.2e18) return int64_t(value);
    }
    return std::nullopt;
}

// Absent, mistyped, zero and negative values all read as 0, so callers use 0 to mean "not set";
// e.g. Memory -1 means no limit.
int64_t positive_or_zero(const Json& object, const char* member) {
    auto value = integer_value(object, member);
    return value && *value > 0 ? *value : 0;
}

// Only a real JSON true counts; the text "true" or the number 1 reads as false.
bool is_true(const Json& object, const char* member) {
    if (!object.is_object()) return false;
    auto it = object.find(member);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// ASCII letters only; every other byte, including each byte of UTF-8, passes through unchanged.
std::string uppercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return out;
}

// ---- environment ----

std::string environment_key(const std::string& entry) {
    // Leading '=' characters belong to the key, so "=A=1" has the key "=A". An entry with no '='
    // is its own key, and an entry made only of '=' gets the empty key.
    size_t start = entry.find_first_not_of('=');
    if (start == std::string::npos) return "";
    size_t end = entry.find('=', start);
    return entry.substr(0, end);
}

// ---- mounts ----

Json spec_mount(const std::string& destination, const std::string& type, const std::string& source,
                const std::vector<std::string>& options = {}) {
    Json mount = {{"destination", destination}, {"type", type}, {"source", source}};
    // The options member is left out entirely rather than written as an empty array.
    if (!options.empty()) mount["options"] = options;
    return mount;
}

// Counts non-empty segments, so "/a//b/" and "a/b" both have depth 2 and "/" has 0.
size_t path_depth(const std::string& path) {
    size_t depth = 0;
    for (const auto& part : split(path, '/')) {
        if (!part.empty()) ++depth;
    }
    return depth;
}

std::string strip_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

Json mount_list(const OciSpecInput& input, const std::string& files_folder, bool privileged) {
    const Json& host_config = input.host_config;
    // A ShmSize of 0, negative or absent falls back to DEFAULT_SHM_SIZE in the /dev/shm options
    // below.
    int64_t shm_size = positive_or_zero(host_config, "ShmSize");
    // sysfs and the cgroup tree are writable only for privileged containers.
    std::string sys_mode = privileged ? "rw" : "ro";

    std::vector<Json> defaults = {
        spec_mount("/proc", "proc", "proc"),
        spec_mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
        spec_mount("/dev/pts", "devpts", "devpts",
                   {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
        spec_mount("/dev/shm", "tmpfs", "shm",
                   {"nosuid", "noexec", "nodev", "mode=1777",
                    "size=" + std::to_string(shm_size > 0 ? shm_size : DEFAULT_SHM_SIZE)}),
        spec_mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
        spec_mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", sys_mode}),
        spec_mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", sys_mode}),
        spec_mount("/etc/hosts", "bind", files_folder + "/hosts", {"rbind", "rw"}),
        spec_mount("/etc/hostname", "bind", files_folder + "/hostname", {"rbind", "rw"}),
        spec_mount("/etc/resolv.conf", "bind", files_folder + "/resolv.conf", {"rbind", "rw"}),
    };
    // The Init binary is mounted at the same path that process_arguments puts first in args, so
    // the two must stay in step.
    if (is_true(host_config, "Init")) {
        defaults.push_back(spec_mount("/sbin/docker-init", "bind", "/sbin/tini-static", {"rbind", "ro"}));
    }

    // The container's own mounts, shallow targets first so that a mount inside
    // another one lands on top of it.
    std::vector<const SpecMount*> own;
    std::set<std::string> own_targets;
    for (const auto& mount : input.mounts) {
        own.push_back(&mount);
        // Targets are compared without trailing slashes, so a target of "/etc/hosts/" still
        // replaces the default "/etc/hosts"; the mount itself keeps its target as given.
        own_targets.insert(strip_trailing_slashes(mount.target));
    }
    // stable_sort keeps the input order among mounts of equal depth; e.g. "/data/cache" (depth 2)
    // follows "/data" (depth 1) whatever order they came in.
    std::stable_sort(own.begin(), own.end(), [](const SpecMount* a, const SpecMount* b) {
        return path_depth(a->target) < path_depth(b->target);
    });

    Json mounts = Json::array();
    // A default whose destination the container mounts itself gives way to it.
    for (auto& mount : defaults) {
        // Defaults are moved out because the vector is not read again.
        if (!own_targets.count(mount["destination"].get<std::string>())) mounts.push_back(std::move(mount));
    }
    // Own mounts always follow the remaining defaults, so one below a default destination, such as
    // "/dev/foo", lands on top of that default.
    for (const SpecMount* mount : own) {
        // A tmpfs keeps the client's options and only gains "ro", with the literal source "tmpfs";
        // any other kind becomes a recursive bind of its source.
        if (mount->kind == "tmpfs") {
            std::vector<std::string> options = mount->options;
            if (mount->read_only) options.push_back("ro");
            mounts.push_back(spec_mount(mount->target, "tmpfs", "tmpfs", options));
        } else {
            mounts.push_back(spec_mount(mount->target, "bind", mount->source,
                                        {"rbind", mount->read_only ? "ro" : "rw"}));
        }
    }
    return mounts;
}

// ---- process ----

Json rlimits(const Json& host_config) {
    // Every container starts with a 1048576 open-files limit unless Ulimits names nofile.
    Json limits = Json::array({Json{{"type", "RLIMIT_NOFILE"}, {"hard", 1048576}, {"soft", 1048576}}});
    const Json* ulimits = JsonData::array_of(host_config, "Ulimits");
    if (!ulimits) return limits;
    for (const auto& entry : *ulimits) {
        // Entries without a text Name are skipped silently.
        if (!entry.is_object() || !entry.contains("Name") || !entry["Name"].is_string()) continue;
        // "nofile" becomes "RLIMIT_NOFILE"; the name is not checked against known limits.
        std::string type = "RLIMIT_" + uppercase(entry["Name"].get<std::string>());
        for (auto it = limits.begin(); it != limits.end();) {
            // Drops every earlier entry of the same type, whether the default or a previous
            // Ulimits entry, so the last entry with a given name wins.
            it = (*it)["type"] == type ? limits.erase(it) : it + 1;
        }
        auto bound = [&](const char* member) {
            auto it = entry.find(member);
            // A missing or null Hard or Soft becomes 0; any other value passes through unchecked.
            return it == entry.end() || it->is_null() ? Json(0) : *it;
        };
        limits.push_back(Json{{"type", type}, {"hard", bound("Hard")}, {"soft", bound("Soft")}});
    }
    return limits;
}

// "no-new-privileges", also with ":true", "=true", ":false"; the last entry wins.
bool no_new_privileges(const Json& host_config) {
    bool result = false;
    for (const auto& entry : JsonData::strings_of(host_config, "SecurityOpt")) {
        // split is npos for a bare option, and compare then takes the whole entry, so
        // "no-new-privileges-x" fails the compare and is skipped.
        size_t split = entry.find_first_of(":=");
        if (entry.compare(0, split, "no-new-privileges") != 0) continue;
        std::string value = split == std::string::npos ? "true" : entry.substr(split + 1);
        // Only "true" or an empty value after the separator turns it on; ":false", ":yes" or "=1"
        // turn it off.
        result = value == "true" || value.empty();
    }
    return result;
}

Json process_object(const OciSpecInput& input, const std::vector<std::string>& capabilities) {
    const Json& config = input.config;
    const Json& host_config = input.host_config;
    // The ids come already resolved in input.user; nothing here reads passwd or group files.
    Json user = {{"uid", input.user.uid}, {"gid", input.user.gid}, {"additionalGids", input.user.groups}};

    // WorkingDir falls back from the container to the image, then to "/".
    std::string cwd = JsonData::string_of(config, "WorkingDir");
    if (cwd.empty()) cwd = JsonData::string_of(input.image_config, "WorkingDir");
    if (cwd.empty()) cwd = "/";

    Json process = Json::object();
    process["terminal"] = is_true(config, "Tty");
    process["user"] = std::move(user);
    process["args"] = process_arguments(config, host_config, input.image_config);
    process["env"] = environment(config, input.image_config, input.hostname, input.link_environment);
    process["cwd"] = cwd;
    process["capabilities"] = {{"bounding", capabilities}, {"effective", capabilities}, {"permitted", capabilities}};
    process["rlimits"] = rlimits(host_config);
    process["noNewPrivileges"] = no_new_privileges(host_config);
    // An OomScoreAdj that is 0 or unreadable is left out of the spec.
    if (auto score = integer_value(host_config, "OomScoreAdj"); score && *score != 0) {
        process["oomScoreAdj"] = *score;
    }
    return process;
}

// ---- linux ----

bool mode_is(const Json& host_config, const char* member, std::string_view value) {
    // An exact comparison, so "Host" does not count as "host".
    return JsonData::string_of(host_config, member) == value;
}

// Replaces the namespace of `type` by the one of process `pid`, or removes it
// for "host"; "container:" without a running process keeps a namespace of its own.
void join_namespace(Json& namespaces, const std::string& type, const std::string& mode, std::optional<int> pid) {
    // Only the first entry of the type is considered, and the return right after erase keeps the
    // loop from touching an invalidated iterator.
    for (auto it = namespaces.begin(); it != namespaces.end(); ++it) {
        if ((*it)["type"] != type) continue;
        if (mode == "host") {
            // Any mode other than "host" or "container:" with a pid of at least 1 leaves the
            // default new namespace; e.g. PidMode "container:abc" with pid 4242 gives the path
            // "/proc/4242/ns/pid".
            namespaces.erase(it);
        } else if (mode.rfind("container:", 0) == 0 && pid && *pid >= 1) {
            *it = Json{{"type", type}, {"path", "/proc/" + std::to_string(*pid) + "/ns/" + type}};
        }
        return;
    }
}

Json namespaces(const OciSpecInput& input) {
    const Json& host_config = input.host_config;
    Json list = Json::array();
    // The five namespaces start as new ones; no user namespace is ever listed.
    for (const char* type : {"pid", "ipc", "uts", "mount", "cgroup"}) list.push_back(Json{{"type", type}});
    join_namespace(list, "pid", JsonData::string_of(host_config, "PidMode"), input.pid_namespace_pid);
    join_namespace(list, "ipc", JsonData::string_of(host_config, "IpcMode"), input.ipc_namespace_pid);
    // uts and cgroup get no pid, so only "host" changes them.
    join_namespace(list, "uts", JsonData::string_of(host_config, "UTSMode"), std::nullopt);
    join_namespace(list, "cgroup", JsonData::string_of(host_config, "CgroupnsMode"), std::nullopt);
    // HOST adds no network entry, so the process stays in the host's; otherwise it gets a new
    // namespace, or the one at network_namespace when that is set.
    if (input.network != SpecNetwork::HOST) {
        Json entry = {{"type", "network"}};
        if (!input.network_namespace.empty()) entry["path"] = input.network_namespace;
        list.push_back(std::move(entry));
    }
    return list;
}

Json device_rule(bool allow, std::optional<char> type, std::optional<int64_t> major, std::optional<int64_t> minor,
                 const std::string& access) {
    Json rule = {{"allow", allow}};
    // Type 'a' means all types, expressed by leaving type out.
    if (type && *type != 'a') rule["type"] = std::string(1, *type);
    if (major) rule["major"] = *major;
    if (minor) rule["minor"] = *minor;
    rule["access"] = access;
    return rule;
}

// "c 1:3 rwm", "b *:* m", "a *:* rwm"; none when malformed.
std::optional<Json> device_cgroup_rule(const std::string& text) {
    auto parts = split(strip(text), ' ');
    // Removing empty parts lets several spaces separate the fields.
    parts.erase(std::remove(parts.begin(), parts.end(), ""), parts.end());
    // Exactly three fields, and the type is one letter among a, b and c.
    if (parts.size() != 3 || parts[0].size() != 1 || std::string_view("abc").find(parts[0][0]) == std::string::npos) {
        return std::nullopt;
    }
    auto numbers = split(parts[1], ':');
    if (numbers.size() != 2) return std::nullopt;
    auto number = [](const std::string& part, bool& ok) -> std::optional<int64_t> {
        if (part == "*") return std::nullopt;
        // At most 9 digits keeps stoll far from overflow; once one part fails, ok stays false and
        // the other part also returns none.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) ok = false;
        return ok ? std::optional<int64_t>(std::stoll(part)) : std::nullopt;
    };
    bool ok = true;
    auto major = number(numbers[0], ok);
    auto minor = number(numbers[1], ok);
    const std::string& access = parts[2];
    // Access is one to three letters from "rwm"; repeats such as "rr" pass.
    if (!ok || access.empty() || access.size() > 3 || access.find_first_not_of("rwm") != std::string::npos) {
        return std::nullopt;
    }
    // e.g. "c 1:3 rwm" yields an allow of type c, major 1, minor 3, access rwm; "a *:* m" yields
    // an allow with no type, major or minor.
    return device_rule(true, parts[0][0], major, minor, access);
}

Json device_rules(const OciSpecInput& input, bool privileged) {
    // A privileged container gets a single rule allowing every device.
    if (privileged) return Json::array({device_rule(true, std::nullopt, std::nullopt, std::nullopt, "rwm")});
    // The list opens by denying every device, and each rule after it is an allow.
    Json rules = Json::array({
        device_rule(false, std::nullopt, std::nullopt, std::nullopt, "rwm"),
        device_rule(true, 'c', std::nullopt, std::nullopt, "m"),  // mknod of any node; opening still needs a rule
        device_rule(true, 'b', std::nullopt, std::nullopt, "m"),
        device_rule(true, 'c', 1, 3, "rwm"),    // null
        device_rule(true, 'c', 1, 5, "rwm"),    // zero
        device_rule(true, 'c', 1, 7, "rwm"),    // full
        device_rule(true, 'c', 1, 8, "rwm"),    // random
        device_rule(true, 'c', 1, 9, "rwm"),    // urandom
        device_rule(true, 'c', 5, 0, "rwm"),    // tty
        device_rule(true, 'c', 5, 1, "rwm"),    // console
        device_rule(true, 'c', 5, 2, "rwm"),    // ptmx
        device_rule(true, 'c', 136, std::nullopt, "rwm"),  // pts
    });
    // Devices handed to the container are allowed with their own permissions after the fixed list.
    for (const auto& device : input.devices) {
        rules.push_back(device_rule(true, device.type, device.major, device.minor, device.permissions));
    }
    for (const auto& text : JsonData::strings_of(input.host_config, "DeviceCgroupRules")) {
        // Malformed rules are dropped silently rather than refused.
        if (auto rule = device_cgroup_rule(text)) rules.push_back(std::move(*rule));
    }
    return rules;
}

Json resources(const OciSpecInput& input, bool privileged) {
    const Json& host_config = input.host_config;
    Json result = Json::object();
    result["devices"] = device_rules(input, privileged);

    int64_t memory = positive_or_zero(host_config, "Memory");
    Json memory_object = Json::object();
    if (memory > 0) memory_object["limit"] = memory;
    if (int64_t reservation = positive_or_zero(host_config, "MemoryReservation"); reservation > 0) {
        memory_object["reservation"] = reservation;
    }
    // Swap is set only alongside a memory limit.
    if (memory > 0) {
        // "swap" is memory and swap together: -1 is no limit, and a container
        // that named no swap limit may swap as much as its memory limit.
        auto swap = integer_value(host_config, "MemorySwap");
        // e.g. Memory 512MiB: MemorySwap -1 gives -1; 1GiB gives 1GiB; 256MiB is raised to 512MiB;
        // absent or 0 gives 1GiB.
        if (swap && *swap == -1) {
            memory_object["swap"] = -1;
        } else if (swap && *swap > 0) {
            memory_object["swap"] = std::max(*swap, memory);
        } else {
            memory_object["swap"] = memory * 2;
        }
    }
    if (!memory_object.empty()) result["memory"] = std::move(memory_object);

    Json cpu = Json::object();
    if (int64_t shares = positive_or_zero(host_config, "CpuShares"); shares > 0) cpu["shares"] = shares;
    // NanoCpus wins over CpuQuota and CpuPeriod; e.g. 1.5 CPUs, 1500000000, gives quota 150000 in
    // a 100000 period.
    if (int64_t nano = positive_or_zero(host_config, "NanoCpus"); nano > 0) {
        cpu["quota"] = nano / NANO_CPUS_PER_QUOTA_UNIT;
        cpu["period"] = DEFAULT_CPU_PERIOD;
    } else if (int64_t quota = positive_or_zero(host_config, "CpuQuota"); quota > 0) {
        // A CpuQuota without a CpuPeriod uses the default 100000 period.
        int64_t period = positive_or_zero(host_config, "CpuPeriod");
        cpu["quota"] = quota;
        cpu["period"] = period > 0 ? period : DEFAULT_CPU_PERIOD;
    }
    // cpuset texts are passed on unchecked.
    if (auto cpus = JsonData::string_of(host_config, "CpusetCpus"); !cpus.empty()) cpu["cpus"] = cpus;
    if (auto mems = JsonData::string_of(host_config, "CpusetMems"); !mems.empty()) cpu["mems"] = mems;
    if (!cpu.empty()) result["cpu"] = std::move(cpu);

    // A PidsLimit of 0 or -1 leaves no pids entry, so there is no limit.
    if (int64_t pids = positive_or_zero(host_config, "PidsLimit"); pids > 0) result["pids"] = {{"limit", pids}};
    return result;
}

Json sysctls(const OciSpecInput& input) {
    // Checked at create too; a container recorded before the check was made is refused here.
    check_sysctls(input.host_config);
    auto map = JsonData::string_map(input.host_config, "Sysctls");
    // Tested on input.network, which check_sysctls cannot see, so a host network is caught
    // whatever NetworkMode says.
    if (input.network == SpecNetwork::HOST) {
        for (const auto& [key, value] : map) {
            if (key.rfind("net.", 0) == 0) {
                throw DockerError(DockerError::BAD_REQUEST,
                                  "sysctl \"" + key + "\" not allowed in host network namespace");
            }
        }
    }
    if (input.network == SpecNetwork::OWN) {
        // emplace keeps a key the client already set, so these two are defaults only for a network
        // namespace of the container's own.
        map.emplace("net.ipv4.ip_unprivileged_port_start", "0");
        map.emplace("net.ipv4.ping_group_range", "0 2147483647");
    }
    std::string domain = JsonData::string_of(input.config, "Domainname");
    // The domain goes in only when the container has its own UTS namespace; a kernel.domainname
    // the client set wins.
    if (!domain.empty() && !mode_is(input.host_config, "UTSMode", "host")) map.emplace("kernel.domainname", domain);
    return JsonData::map_object(map);
}

Json linux_object(const OciSpecInput& input, bool privileged, const std::vector<std::string>& capabilities) {
    Json linux_part = Json::object();
    linux_part["namespaces"] = namespaces(input);
    linux_part["resources"] = resources(input, privileged);
    // Each container's cgroup is named by its id under "/torka".
    linux_part["cgroupsPath"] = "/torka/" + input.id;
    // A privileged container gets nothing masked or made read-only.
    if (privileged) {
        linux_part["maskedPaths"] = Json::array();
        linux_part["readonlyPaths"] = Json::array();
    } else {
        linux_part["maskedPaths"] = JsonData::string_array(masked_paths());
        linux_part["readonlyPaths"] = JsonData::string_array(readonly_paths());
    }
    // Device nodes are created only for devices given to the container; device_rules separately
    // grants access to them.
    if (!input.devices.empty()) {
        Json devices = Json::array();
        for (const auto& device : input.devices) {
            devices.push_back(Json{{"path", device.path},
                                   {"type", std::string(1, device.type)},
                                   {"major", device.major},
                                   {"minor", device.minor},
                                   {"fileMode", device.file_mode},
                                   {"uid", device.uid},
                                   {"gid", device.gid}});
        }
        linux_part["devices"] = std::move(devices);
    }
    Json sysctl = sysctls(input);
    // An empty sysctl object is left out of the spec.
    if (!sysctl.empty()) linux_part["sysctl"] = std::move(sysctl);
    const Json* security_options = JsonData::array_of(input.host_config, "SecurityOpt");
    // The whole SecurityOpt array goes to the seccomp builder, with an empty array when it is
    // absent.
    linux_part["seccomp"] = SeccompProfile::spec(security_options ? *security_options : Json::array(), privileged,
                                            capabilities);
    return linux_part;
}

// ---- users ----

struct PasswdEntry {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct GroupEntry {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members;
};

// A decimal id in 0..MAX_ID; none for anything else.
std::optional<uint32_t> decimal_id(std::string_view text) {
    // At most 10 digits fits stoull with room to spare; e.g. "2147483648" passes the length test
    // but fails MAX_ID, and "007" reads as 7.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t value = std::stoull(std::string(text));
    if (value > MAX_ID) return std::nullopt;
    return uint32_t(value);
}

bool all_digits(std::string_view text) {
    // Tells a name from a number with no range check; numeric_id does the range check.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> file_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Each line goes through strip; empty lines and lines starting with '#' are dropped.
    for (auto& line : split(text, '\n')) {
        std::string trimmed = strip(line);
        if (!trimmed.empty() && trimmed[0] != '#') lines.push_back(std::move(trimmed));
    }
    return lines;
}

// Lines whose ids don't read are left out, as the C library does.
std::vector<PasswdEntry> passwd_entries(std::string_view text) {
    std::vector<PasswdEntry> entries;
    for (const auto& line : file_lines(text)) {
        auto fields = split(line, ':');
        // Fields are name:password:uid:gid:...; shorter lines are skipped.
        if (fields.size() < 4) continue;
        auto uid = decimal_id(fields[2]);
        auto gid = decimal_id(fields[3]);
        if (!uid || !gid) continue;
        entries.push_back({fields[0], *uid, *gid});
    }
    return entries;
}

std::vector<GroupEntry> group_entries(std::string_view text) {
    std::vector<GroupEntry> entries;
    for (const auto& line : file_lines(text)) {
        auto fields = split(line, ':');
        // Fields are name:password:gid[:members]; members are comma-separated and empty ones are
        // dropped.
        if (fields.size() < 3) continue;
        auto gid = decimal_id(fields[2]);
        if (!gid) continue;
        GroupEntry entry{fields[0], *gid, {}};
        if (fields.size() > 3) {
            for (auto& member : split(fields[3], ',')) {
                member = strip(member);
                if (!member.empty()) entry.members.push_back(member);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

uint32_t numeric_id(const std::string& text) {
    auto id = decimal_id(text);
    // Throws for any text decimal_id refuses, e.g. "-1" or an 11-digit number.
    if (!id) throw UserLookupError("uids and gids must be in range 0-" + std::to_string(MAX_ID));
    return *id;
}

// A group name or decimal id to a gid: a number is taken as it is.
uint32_t group_id(const std::string& group, const std::vector<GroupEntry>& groups) {
    // Names are looked up before numbers, and the first entry with the name wins, so a group named
    // "100" with gid 7 makes "100" resolve to 7.
    for (const auto& entry : groups) {
        if (entry.name == group) return entry.gid;
    }
    // A number not found as a name is taken as a gid even when no group file entry has it.
    if (all_digits(group)) return numeric_id(group);
    throw UserLookupError("unable to find group " + group + ": no matching entries in group file");
}

// True when a seccomp object is its compiled program and nothing more: the runtime
// loads a program given whole as it is, without the profile's flags or a listener
// for the calls it hands to user space.
bool is_program_alone(const Json& seccomp) {
    // Any listener member, non-empty flags list or notify action, whether default or in a rule,
    // means the program alone would not carry the whole profile.
    if (!seccomp.is_object() || seccomp.contains("listenerPath") || seccomp.contains("listenerMetadata")) return false;
    if (auto* flags = JsonData::array_of(seccomp, "flags"); flags && !flags->empty()) return false;
    if (JsonData::string_of(seccomp, "defaultAction") == "SCMP_ACT_NOTIFY") return false;
    if (auto* rules = JsonData::array_of(seccomp, "syscalls"))
        for (const auto& rule : *rules)
            if (JsonData::string_of(rule, "action") == "SCMP_ACT_NOTIFY") return false;
    return true;
}

}  // namespace

// ---- public functions ----

std::optional<std::vector<std::string>> given_list(const Json& config, const std::string& member) {
    // Tells absent (none) from empty (an empty list); a string such as "sh" becomes ["sh"], and an
    // array holding any non-string reads as none, the same as absent.
    if (!config.is_object()) return std::nullopt;
    auto it = config.find(member);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *it) {
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::vector<std::string> process_arguments(const Json& config, const Json& host_config, const Json& image_config) {
    auto entrypoint = given_list(config, "Entrypoint");
    auto command = given_list(config, "Cmd");
    std::vector<std::string> run_entrypoint;
    std::vector<std::string> run_command;
    // A non-empty container entrypoint takes only the container's Cmd; the image's Cmd is never
    // used with it.
    if (entrypoint && !entrypoint->empty()) {
        run_entrypoint = *entrypoint;
        run_command = command.value_or(std::vector<std::string>{});
    } else {
        // Without one, Cmd falls back from the container to the image; e.g. image Entrypoint
        // ["sh","-c"] and Cmd ["x"] with container Cmd ["y"] give ["sh","-c","y"].
        if (command && !command->empty()) {
            run_command = *command;
        } else {
            run_command = given_list(image_config, "Cmd").value_or(std::vector<std::string>{});
        }
        // A container that gave an empty entrypoint drops the image's.
        if (!entrypoint) run_entrypoint = given_list(image_config, "Entrypoint").value_or(std::vector<std::string>{});
    }
    // An entrypoint of [""] means none.
    if (run_entrypoint.size() == 1 && run_entrypoint[0].empty()) run_entrypoint.clear();

    std::vector<std::string> args;
    // Init puts the init binary and "--" in front, so it starts the rest as its child.
    if (is_true(host_config, "Init")) args = {"/sbin/docker-init", "--"};
    args.insert(args.end(), run_entrypoint.begin(), run_entrypoint.end());
    args.insert(args.end(), run_command.begin(), run_command.end());
    return args;
}

std::vector<std::string> environment(const Json& config, const Json& image_config, const std::string& hostname,
                                     const std::vector<std::string>& link_environment) {
    std::vector<std::string> entries;
    // Entries are gathered in rising precedence: TERM, links, image Env, then container Env.
    if (is_true(config, "Tty")) entries.push_back("TERM=xterm");
    entries.insert(entries.end(), link_environment.begin(), link_environment.end());
    for (const auto& entry : JsonData::strings_of(image_config, "Env")) entries.push_back(entry);
    for (const auto& entry : JsonData::strings_of(config, "Env")) entries.push_back(entry);

    std::vector<std::string> result;
    std::map<std::string, size_t> position;
    for (const auto& entry : entries) {
        std::string key = environment_key(entry);
        // A key keeps the position of its first entry and later duplicates replace it there; e.g.
        // image "A=1","B=2" with container "A=3" give "A=3","B=2".
        auto [it, added] = position.emplace(key, result.size());
        if (added) {
            result.push_back(entry);
        } else {
            result[it->second] = entry;
        }
    }
    // A missing PATH goes first, and a missing HOSTNAME second, since result is never empty at
    // that point; e.g. Tty with no Env gives PATH, HOSTNAME, TERM=xterm.
    if (!position.count("PATH")) result.insert(result.begin(), DEFAULT_PATH);
    if (!position.count("HOSTNAME")) {
        result.insert(result.begin() + std::min<size_t>(1, result.size()), "HOSTNAME=" + hostname);
    }
    return result;
}

// e.g. "net_admin" becomes "CAP_NET_ADMIN" and "all" becomes "CAP_ALL".
std::string normal_capability(std::string_view name) {
    std::string upper = uppercase(name);
    return upper.rfind("CAP_", 0) == 0 ? upper : "CAP_" + upper;
}

bool is_known_capability(std::string_view name) {
    return std::find(ALL_CAPABILITIES.begin(), ALL_CAPABILITIES.end(), name) != ALL_CAPABILITIES.end();
}

bool is_privileged(const Json& host_config) { return is_true(host_config, "Privileged"); }

std::vector<std::string> get_capabilities(const Json& host_config) {
    // A privileged container gets every capability and ignores CapAdd and CapDrop.
    if (is_privileged(host_config)) return {ALL_CAPABILITIES.begin(), ALL_CAPABILITIES.end()};
    std::set<std::string> set;
    for (auto name : DOCKER_CAPABILITIES) set.emplace(name);
    std::vector<std::string> add, drop;
    for (const auto& name : JsonData::strings_of(host_config, "CapAdd")) add.push_back(normal_capability(name));
    for (const auto& name : JsonData::strings_of(host_config, "CapDrop")) drop.push_back(normal_capability(name));
    // "ALL" in CapAdd adds every capability; otherwise unknown names are ignored.
    if (std::find(add.begin(), add.end(), "CAP_ALL") != add.end()) {
        for (auto name : ALL_CAPABILITIES) set.emplace(name);
    } else {
        for (const auto& name : add) {
            if (is_known_capability(name)) set.insert(name);
        }
    }
    // Drops are applied after adds, so a name in both ends up dropped, and "ALL" in CapDrop
    // empties the set, including added names.
    if (std::find(drop.begin(), drop.end(), "CAP_ALL") != drop.end()) {
        set.clear();
    } else {
        for (const auto& name : drop) set.erase(name);
    }
    return {set.begin(), set.end()};  // std::set keeps byte order
}

std::string user_text(const Json& config, const Json& image_config) {
    std::string user = JsonData::string_of(config, "User");
    // The container's User wins over the image's; empty means the image's.
    return user.empty() ? JsonData::string_of(image_config, "User") : user;
}

std::vector<std::string> group_add_entries(const Json& host_config) {
    std::vector<std::string> entries;
    const Json* list = JsonData::array_of(host_config, "GroupAdd");
    if (!list) return entries;
    for (const auto& entry : *list) {
        // Empty strings and other types are skipped; integers become decimal text so group_id may
        // find them by name or as a number.
        if (entry.is_string() && !entry.get<std::string>().empty()) {
            entries.push_back(entry.get<std::string>());
        } else if (entry.is_number_integer()) {
            entries.push_back(std::to_string(entry.get<int64_t>()));
        }
    }
    return entries;
}

UserIds resolve_user(const std::string& user, const std::vector<std::string>& group_add, std::string_view passwd,
                     std::string_view group) {
    // "user:group"; no colon means no group part, and only the first colon splits.
    size_t colon = user.find(':');
    std::string user_part = user.substr(0, colon);
    std::string group_part = colon == std::string::npos ? "" : user.substr(colon + 1);
    auto users = passwd_entries(passwd);
    auto groups = group_entries(group);

    UserIds ids;
    std::optional<PasswdEntry> matched;
    if (!user_part.empty()) {
        // A number out of range throws at once, before any passwd lookup.
        std::optional<uint32_t> number = all_digits(user_part) ? std::optional(numeric_id(user_part)) : std::nullopt;
        for (const auto& entry : users) {
            // The first passwd entry matching either the name or the number wins.
            if (entry.name == user_part || (number && entry.uid == *number)) {
                matched = entry;
                break;
            }
        }
        if (matched) {
            ids.uid = matched->uid;
            ids.gid = matched->gid;
        } else if (number) {
            ids.uid = *number;
        } else {
            throw UserLookupError("unable to find user " + user_part + ": no matching entries in passwd file");
        }
    }

    auto add_group = [&](uint32_t gid) {
        if (std::find(ids.groups.begin(), ids.groups.end(), gid) == ids.groups.end()) ids.groups.push_back(gid);
    };
    if (!group_part.empty()) {
        // An explicit group replaces the passwd gid and brings no supplementary groups.
        ids.gid = group_id(group_part, groups);
    } else if (matched) {
        // Supplementary groups come with the user's own name only when the
        // group wasn't named explicitly.
        for (const auto& entry : groups) {
            if (std::find(entry.members.begin(), entry.members.end(), matched->name) != entry.members.end()) {
                add_group(entry.gid);
            }
        }
    }
    // Each GroupAdd entry must resolve or the whole lookup throws; add_group keeps the list free
    // of duplicates.
    for (const auto& entry : group_add) add_group(group_id(entry, groups));
    return ids;
}

void check_sysctls(const Json& host) {
    static const char* const IPC_NAMES[] = {"kernel.msgmax", "kernel.msgmnb", "kernel.msgmni", "kernel.sem",
                                             "kernel.shmall", "kernel.shmmax", "kernel.shmmni",
                                             "kernel.shm_rmid_forced"};
    auto* sysctls = JsonData::object_of(host, "Sysctls");
    if (!sysctls) return;
    for (auto& [name, value] : sysctls->items()) {
        // Names must be non-empty, must not start or end with '.', must not hold "..", and may use
        // only letters, digits, '.', '_' and '-'.
        bool well_formed = !name.empty() && name.front() != '.' && name.back() != '.' &&
                           name.find("..") == std::string::npos;
        for (char c : name)
            well_formed = well_formed && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                          c == '.' || c == '_' || c == '-');
        std::string space;
        // Only IPC names in the list or fs.mqueue.*, net.* and the two UTS names are allowed;
        // every other name leaves space empty and is refused.
        if (well_formed && (std::find(std::begin(IPC_NAMES), std::end(IPC_NAMES), name) != std::end(IPC_NAMES) ||
                            name.starts_with("fs.mqueue.")))
            space = "IPC";
        else if (well_formed && name.starts_with("net."))
            space = "network";
        else if (well_formed && (name == "kernel.domainname" || name == "kernel.hostname"))
            space = "UTS";
        if (space.empty()) throw DockerError(400, "sysctl '" + name + "' is not allowed");
        if (!value.is_string()) throw DockerError(400, "sysctl '" + name + "' needs a text value");
        // Each allowed sysctl is refused when its namespace is shared with the host, e.g. net.*
        // with NetworkMode "host".
        const char* mode = space == "IPC" ? "IpcMode" : space == "network" ? "NetworkMode" : "UTSMode";
        if (JsonData::string_of(host, mode) == "host")
            throw DockerError(400, "sysctl \"" + name + "\" not allowed in host " + space + " namespace");
    }
}

Json make_spec(const OciSpecInput& input) {
    bool privileged = is_privileged(input.host_config);
    // Folder, rootfs and files folder each fall back to a path under "/data/containers/<id>".
    std::string folder = input.folder.empty() ? "/data/containers/" + input.id : input.folder;
    std::string rootfs = input.rootfs.empty() ? folder + "/rootfs" : input.rootfs;
    std::string files_folder = input.files_folder.empty() ? folder : input.files_folder;
    // Worked out once and shared by the process and the seccomp profile so the two agree.
    std::vector<std::string> capabilities = get_capabilities(input.host_config);

    Json spec = Json::object();
    spec["ociVersion"] = "1.0.0";
    spec["process"] = process_object(input, capabilities);
    spec["root"] = {{"path", rootfs}, {"readonly", is_true(input.host_config, "ReadonlyRootfs")}};
    // A hostname can only be set in a UTS namespace of the container's own.
    if (!mode_is(input.host_config, "UTSMode", "host")) spec["hostname"] = input.hostname;
    spec["mounts"] = mount_list(input, files_folder, privileged);
    // Built before the annotation below, which hashes the finished seccomp object.
    spec["linux"] = linux_object(input, privileged, capabilities);
    spec["annotations"] = {{"org.torka.container", input.id}};
    // The profile's key: the agent keeps the program that the runtime compiles for a
    // profile and gives it to the next start with the same key, which then loads it as
    // it is instead of compiling the profile again.
    if (auto seccomp = spec["linux"].find("seccomp");
        seccomp != spec["linux"].end() && is_program_alone(*seccomp))
        spec["annotations"]["org.torka.seccomp"] = sha256_hex(seccomp->dump());
    return spec;
}

// Built once on the first call and then shared by every caller.
const std::vector<std::string>& masked_paths() {
    static const std::vector<std::string> paths = {
        "/proc/acpi",       "/proc/asound",      "/proc/kcore",       "/proc/keys",    "/proc/latency_stats",
        "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware", "/proc/scsi"};
    return paths;
}

const std::vector<std::string>& readonly_paths() {
    static const std::vector<std::string> paths = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys",
                                                   "/proc/sysrq-trigger"};
    return paths;
}

}  // namespace Torka::Containers
