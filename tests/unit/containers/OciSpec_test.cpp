/*
 * Checks the OCI runtime document that make_spec builds from an OciSpecInput, along with the
 * helpers behind it: process arguments, environment, capabilities, user and group lookup, and the
 * seccomp choice. Most tests copy minimal_input, change one field or merge a few HostConfig or
 * Config members, build the document, and read one member by name or by JSON pointer. The table
 * tests walk a local Row struct and tag each expectation with the row's label, so one failing row
 * does not hide the others. Error cases catch DockerError or UserLookupError and compare the
 * status and the exact message text.
 */
#include "containers/OciSpec.h"

#include "base/DockerError.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torka::Containers;

namespace {

// Every expected value is written as JSON text and parsed here, so expectations read like the
// document itself rather than built-up objects.
Json J(const std::string& text) { return Json::parse(text); }

// Sixty-four hex characters, the length of a full container id; the tests splice it into
// /data/containers/<ID>/rootfs, the hosts bind source and the cgroup path /torka/<ID>.
const std::string ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The smallest input that still builds a document. The hostname is the first twelve characters of
// ID. The container's Cmd replaces the image's sh, so the arguments become ["echo", "hi"]. The
// image's Env supplies PATH. The container gets its own network namespace, with a named path that
// shows up in the namespace entry.
OciSpecInput minimal_input() {
    OciSpecInput input;
    input.id = ID;
    input.hostname = "0123456789ab";
    input.config = J(R"({"Image": "busybox", "Cmd": ["echo", "hi"]})");
    input.image_config = J(R"({"Cmd": ["sh"], "Env": ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"]})");
    input.network = SpecNetwork::OWN;
    input.network_namespace = "/run/netns/torka-1";
    return input;
}

// Keeps document order, so comparing the result with a vector checks the order of the mounts as
// well as which ones are there.
std::vector<std::string> destinations(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& mount : spec["mounts"]) out.push_back(mount["destination"]);
    return out;
}

// Returns a pointer into spec, valid only while spec lives; when several mounts share a
// destination the first one in document order is returned.
const Json* mount_at(const Json& spec, const std::string& destination) {
    for (const auto& mount : spec["mounts"]) {
        if (mount["destination"] == destination) return &mount;
    }
    return nullptr;
}

}  // namespace

// With nothing optional set, the document has exactly seven top-level members in a fixed,
// non-alphabetical order. Comparing the key list against that order only works because Json keeps
// insertion order.
TEST(OciSpec, MinimalContainer) {
    Json spec = make_spec(minimal_input());
    std::vector<std::string> members;
    for (const auto& [key, value] : spec.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"ociVersion", "process", "root", "hostname", "mounts", "linux",
                                                 "annotations"}));
    EXPECT_EQ(spec["ociVersion"], "1.0.0");
    EXPECT_EQ(spec["root"], J(R"({"path": "/data/containers/)" + ID + R"(/rootfs", "readonly": false})"));
    EXPECT_EQ(spec["hostname"], "0123456789ab");
    // The seccomp annotation is sha256_hex of the dumped seccomp member, so any change to the
    // profile changes the key.
    EXPECT_EQ(spec["annotations"], J(R"({"org.torka.container": ")" + ID + R"(", "org.torka.seccomp": ")" +
                                     sha256_hex(spec["linux"]["seccomp"].dump()) + R"("})"));

    const Json& process = spec["process"];
    EXPECT_EQ(process["terminal"], false);
    // Untouched input.user means root with no extra groups.
    EXPECT_EQ(process["user"], J(R"({"uid": 0, "gid": 0, "additionalGids": []})"));
    EXPECT_EQ(process["args"], J(R"(["echo", "hi"])"));
    // The image's PATH comes first, then HOSTNAME from input.hostname; the container config has no
    // Env of its own.
    EXPECT_EQ(process["env"], J(R"(["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME=0123456789ab"])"));
    EXPECT_EQ(process["cwd"], "/");
    // The default set has fourteen capabilities, the same list in bounding, effective and
    // permitted, and inheritable is left out entirely.
    EXPECT_EQ(process["capabilities"]["bounding"].size(), 14u);
    EXPECT_EQ(process["capabilities"]["bounding"], process["capabilities"]["effective"]);
    EXPECT_EQ(process["capabilities"]["bounding"], process["capabilities"]["permitted"]);
    EXPECT_FALSE(process["capabilities"].contains("inheritable"));
    // One default rlimit; the ulimit rows in HostConfigOptions either replace it (nofile) or add
    // entries after it.
    EXPECT_EQ(process["rlimits"], J(R"([{"type": "RLIMIT_NOFILE", "hard": 1048576, "soft": 1048576}])"));
    EXPECT_EQ(process["noNewPrivileges"], false);

    // Ten default mounts in a fixed order; HostConfigOptions depends on it by index (/dev/shm at
    // 3, /sys at 5, and the --init mount at 10, right after these ten).
    EXPECT_EQ(destinations(spec),
              (std::vector<std::string>{"/proc", "/dev", "/dev/pts", "/dev/shm", "/dev/mqueue", "/sys",
                                        "/sys/fs/cgroup", "/etc/hosts", "/etc/hostname", "/etc/resolv.conf"}));
    EXPECT_EQ(*mount_at(spec, "/etc/hosts"),
              J(R"({"destination": "/etc/hosts", "type": "bind", "source": "/data/containers/)" + ID +
                R"(/hosts", "options": ["rbind", "rw"]})"));
    EXPECT_EQ(*mount_at(spec, "/proc"), J(R"({"destination": "/proc", "type": "proc", "source": "proc"})"));
    // 67108864 is 64 × 1048576, a 64 MiB shm size, written as the last option of the /dev/shm
    // mount.
    EXPECT_EQ((*mount_at(spec, "/dev/shm"))["options"].back(), "size=67108864");

    const Json& linux_part = spec["linux"];
    // The namespace order pid, ipc, uts, mount, cgroup, network is relied on by index in the
    // host-mode rows and in JoinedPidAndIpcNamespaces.
    EXPECT_EQ(linux_part["namespaces"], J(R"([{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"},
                                        {"type": "cgroup"}, {"type": "network", "path": "/run/netns/torka-1"}])"));
    EXPECT_EQ(linux_part["cgroupsPath"], "/torka/" + ID);
    EXPECT_EQ(linux_part["maskedPaths"].size(), 10u);
    EXPECT_EQ(linux_part["readonlyPaths"], J(R"(["/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"])"));
    EXPECT_EQ(linux_part["sysctl"], J(R"({"net.ipv4.ip_unprivileged_port_start": "0",
                                    "net.ipv4.ping_group_range": "0 2147483647"})"));
    // The first device rule denies everything; device-cgroup rules and --device entries add allow
    // rules after it.
    EXPECT_EQ(linux_part["resources"]["devices"][0], J(R"({"allow": false, "access": "rwm"})"));
    // Without any HostConfig there are no memory, cpu or pids sections at all, rather than empty
    // ones.
    EXPECT_FALSE(linux_part["resources"].contains("memory"));
    EXPECT_FALSE(linux_part["resources"].contains("cpu"));
    EXPECT_FALSE(linux_part["resources"].contains("pids"));
    EXPECT_EQ(linux_part["seccomp"]["defaultAction"], "SCMP_ACT_ERRNO");
}

// Each row: the HostConfig (and Config) members of one client option, the JSON
// pointer into the document, and the value expected there ("absent" for none).
TEST(OciSpec, HostConfigOptions) {
    // option is only a label for failure messages. host_config replaces the input's HostConfig
    // wholesale, config members are merged over the minimal Config, and expected is JSON text or
    // the word "absent".
    struct Row {
        const char* option;
        const char* host_config;
        const char* config;
        const char* pointer;
        const char* expected;
    };
    // Worked numbers: 512m is 536870912 bytes and the default swap is twice that, 1073741824. A
    // float MemorySwap comes out as an integer. NanoCpus 1500000000 is 1.5 CPUs, so the quota is
    // 1.5 × 100000 = 150000, and CpuQuota is ignored. A period alone, PidsLimit -1 and MemorySwap
    // without Memory each leave their section out. A nofile ulimit replaces the default, while
    // other ulimits are added after it, and a null Soft becomes 0.
    const std::vector<Row> rows = {
        {"-m 512m", R"({"Memory": 536870912})", "{}", "/linux/resources/memory",
         R"({"limit": 536870912, "swap": 1073741824})"},
        {"-m --memory-swap -1", R"({"Memory": 536870912, "MemorySwap": -1})", "{}", "/linux/resources/memory/swap",
         "-1"},
        {"-m --memory-swap 1g", R"({"Memory": 536870912, "MemorySwap": 1073741824.0})", "{}",
         "/linux/resources/memory/swap", "1073741824"},
        {"--memory-reservation", R"({"MemoryReservation": 1048576})", "{}", "/linux/resources/memory",
         R"({"reservation": 1048576})"},
        {"--memory-swap without -m", R"({"MemorySwap": 1048576})", "{}", "/linux/resources/memory", "absent"},
        {"--cpus 1.5 wins over --cpu-quota", R"({"NanoCpus": 1500000000, "CpuQuota": 20000})", "{}",
         "/linux/resources/cpu", R"({"quota": 150000, "period": 100000})"},
        {"--cpu-quota", R"({"CpuQuota": 50000})", "{}", "/linux/resources/cpu", R"({"quota": 50000, "period": 100000})"},
        {"--cpu-quota --cpu-period", R"({"CpuQuota": 50000, "CpuPeriod": 200000})", "{}", "/linux/resources/cpu",
         R"({"quota": 50000, "period": 200000})"},
        {"--cpu-shares --cpuset-cpus --cpuset-mems", R"({"CpuShares": 512, "CpusetCpus": "0-1", "CpusetMems": "0"})",
         "{}", "/linux/resources/cpu", R"({"shares": 512, "cpus": "0-1", "mems": "0"})"},
        {"--cpu-period alone", R"({"CpuPeriod": 200000})", "{}", "/linux/resources/cpu", "absent"},
        {"--pids-limit 100", R"({"PidsLimit": 100})", "{}", "/linux/resources/pids", R"({"limit": 100})"},
        {"--pids-limit -1", R"({"PidsLimit": -1})", "{}", "/linux/resources/pids", "absent"},
        {"--ulimit nofile=10:5", R"({"Ulimits": [{"Name": "nofile", "Hard": 10, "Soft": 5}]})", "{}",
         "/process/rlimits", R"([{"type": "RLIMIT_NOFILE", "hard": 10, "soft": 5}])"},
        {"--ulimit nproc=20:10", R"({"Ulimits": [{"Name": "nproc", "Hard": 20, "Soft": 10}]})", "{}",
         "/process/rlimits",
         R"([{"type": "RLIMIT_NOFILE", "hard": 1048576, "soft": 1048576}, {"type": "RLIMIT_NPROC", "hard": 20, "soft": 10}])"},
        {"--ulimit core without a soft value", R"({"Ulimits": [{"Name": "core", "Hard": 0, "Soft": null}, {"Hard": 1}]})",
         "{}", "/process/rlimits/1", R"({"type": "RLIMIT_CORE", "hard": 0, "soft": 0})"},
        {"--cap-add net_admin", R"({"CapAdd": ["net_admin"]})", "{}", "/process/capabilities/bounding/7",
         R"("CAP_NET_ADMIN")"},
        {"--cap-drop all", R"({"CapDrop": ["all"]})", "{}", "/process/capabilities/bounding", "[]"},
        {"--cap-drop all --cap-add chown", R"({"CapDrop": ["ALL"], "CapAdd": ["CAP_CHOWN"]})", "{}",
         "/process/capabilities/effective", "[]"},
        {"--cap-drop chown,kill", R"({"CapDrop": ["chown", "CAP_KILL"]})", "{}", "/process/capabilities/permitted",
         R"(["CAP_AUDIT_WRITE", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID", "CAP_MKNOD", "CAP_NET_BIND_SERVICE",
             "CAP_NET_RAW", "CAP_SETFCAP", "CAP_SETGID", "CAP_SETPCAP", "CAP_SETUID", "CAP_SYS_CHROOT"])"},
        {"--privileged", R"({"Privileged": true})", "{}", "/linux/maskedPaths", "[]"},
        {"--privileged", R"({"Privileged": true})", "{}", "/linux/readonlyPaths", "[]"},
        {"--privileged", R"({"Privileged": true})", "{}", "/linux/resources/devices",
         R"([{"allow": true, "access": "rwm"}])"},
        {"--privileged", R"({"Privileged": true})", "{}", "/mounts/5/options/3", R"("rw")"},
        {"--privileged", R"({"Privileged": true})", "{}", "/process/capabilities/bounding/0", R"("CAP_AUDIT_CONTROL")"},
        {"Privileged as a text is not privileged", R"({"Privileged": "true"})", "{}", "/linux/maskedPaths/0",
         R"("/proc/acpi")"},
        {"--read-only", R"({"ReadonlyRootfs": true})", "{}", "/root/readonly", "true"},
        {"--shm-size", R"({"ShmSize": 1048576})", "{}", "/mounts/3/options/4", R"("size=1048576")"},
        {"--init", R"({"Init": true})", "{}", "/process/args", R"(["/sbin/docker-init", "--", "echo", "hi"])"},
        {"--init", R"({"Init": true})", "{}", "/mounts/10",
         R"({"destination": "/sbin/docker-init", "type": "bind", "source": "/sbin/tini-static", "options": ["rbind", "ro"]})"},
        {"-e", "{}", R"({"Env": ["A=1", "PATH=/bin"], "Cmd": ["true"]})", "/process/env",
         R"(["PATH=/bin", "HOSTNAME=0123456789ab", "A=1"])"},
        {"-t", "{}", R"({"Tty": true, "Cmd": ["sh"]})", "/process/env/0", R"("TERM=xterm")"},
        {"-t", "{}", R"({"Tty": true, "Cmd": ["sh"]})", "/process/terminal", "true"},
        {"-w", "{}", R"({"WorkingDir": "/srv", "Cmd": ["true"]})", "/process/cwd", R"("/srv")"},
        {"--entrypoint", "{}", R"({"Entrypoint": ["/bin/sh", "-c"]})", "/process/args", R"(["/bin/sh", "-c"])"},
        {"--security-opt no-new-privileges", R"({"SecurityOpt": ["no-new-privileges"]})", "{}",
         "/process/noNewPrivileges", "true"},
        {"--security-opt no-new-privileges:false", R"({"SecurityOpt": ["no-new-privileges:false"]})", "{}",
         "/process/noNewPrivileges", "false"},
        {"--oom-score-adj", R"({"OomScoreAdj": 500})", "{}", "/process/oomScoreAdj", "500"},
        {"--pid host", R"({"PidMode": "host"})", "{}", "/linux/namespaces/0", R"({"type": "ipc"})"},
        {"--ipc host", R"({"IpcMode": "host"})", "{}", "/linux/namespaces/1", R"({"type": "uts"})"},
        {"--uts host", R"({"UTSMode": "host"})", "{}", "/hostname", "absent"},
        {"--sysctl", R"({"Sysctls": {"net.ipv4.ping_group_range": "1 1", "kernel.shmmax": "1"}})", "{}",
         "/linux/sysctl",
         R"({"kernel.shmmax": "1", "net.ipv4.ip_unprivileged_port_start": "0", "net.ipv4.ping_group_range": "1 1"})"},
        {"--domainname", "{}", R"({"Domainname": "example", "Cmd": ["true"]})", "/linux/sysctl/kernel.domainname",
         R"("example")"},
        {"--device-cgroup-rule", R"({"DeviceCgroupRules": ["c 10:200 rwm", "b *:* r", "bogus"]})", "{}",
         "/linux/resources/devices/12", R"({"allow": true, "type": "c", "major": 10, "minor": 200, "access": "rwm"})"},
        {"--device-cgroup-rule", R"({"DeviceCgroupRules": ["c 10:200 rwm", "b *:* r", "bogus"]})", "{}",
         "/linux/resources/devices/14", "absent"},
    };
    // Each row starts from a fresh minimal input, so no row sees another's changes.
    for (const auto& row : rows) {
        OciSpecInput input = minimal_input();
        input.host_config = J(row.host_config);
        Json config = J(row.config);
        for (auto& [key, value] : config.items()) input.config[key] = value;
        // minimal_input carries Cmd ["echo", "hi"]. A row that gives only an Entrypoint must drop
        // that Cmd, or it would be appended as arguments: the --entrypoint row expects ["/bin/sh",
        // "-c"] alone.
        if (config.contains("Entrypoint") && !config.contains("Cmd")) input.config.erase("Cmd");
        Json spec = make_spec(input);
        Json::json_pointer pointer(row.pointer);
        // The word "absent" stands for a pointer that must not resolve in the document.
        if (std::string(row.expected) == "absent") {
            EXPECT_FALSE(spec.contains(pointer)) << row.option << " at " << row.pointer;
        } else {
            // ASSERT ends the test before indexing a path that isn't in the document.
            ASSERT_TRUE(spec.contains(pointer)) << row.option << " at " << row.pointer;
            EXPECT_EQ(spec[pointer], J(row.expected)) << row.option << " at " << row.pointer;
        }
    }
}

TEST(OciSpec, NetworkModes) {
    // network_entry is the network namespace entry expected in the document. port_sysctls says
    // whether linux.sysctl should exist: only an own namespace gets the default port and ping
    // sysctls, while the host and joined rows expect none.
    struct Row {
        const char* mode;
        SpecNetwork network;
        const char* netns;
        const char* network_entry;  // "absent" when the VM's namespace is shared
        bool port_sysctls;
    };
    const std::vector<Row> rows = {
        {"bridge", SpecNetwork::OWN, "/run/netns/torka-1", R"({"type": "network", "path": "/run/netns/torka-1"})",
         true},
        {"none", SpecNetwork::OWN, "/run/netns/torka-2", R"({"type": "network", "path": "/run/netns/torka-2"})",
         true},
        {"own without a named namespace", SpecNetwork::OWN, "", R"({"type": "network"})", true},
        {"host", SpecNetwork::HOST, "", "absent", false},
        {"container:web", SpecNetwork::JOINED, "/run/netns/torka-9",
         R"({"type": "network", "path": "/run/netns/torka-9"})", false},
    };
    for (const auto& row : rows) {
        OciSpecInput input = minimal_input();
        input.network = row.network;
        input.network_namespace = row.netns;
        input.host_config = Json{{"NetworkMode", row.mode}};
        Json spec = make_spec(input);
        const Json& namespaces = spec["linux"]["namespaces"];
        // Stays null when no network entry exists; if several matched, the last one would be kept.
        Json found;
        for (const auto& entry : namespaces) {
            if (entry["type"] == "network") found = entry;
        }
        if (std::string(row.network_entry) == "absent") {
            EXPECT_TRUE(found.is_null()) << row.mode;
        } else {
            EXPECT_EQ(found, J(row.network_entry)) << row.mode;
        }
        EXPECT_EQ(spec["linux"].contains("sysctl"), row.port_sysctls) << row.mode;
    }

    // A joined container sees the owner's files and hostname, which the start passes in.
    OciSpecInput joined = minimal_input();
    joined.network = SpecNetwork::JOINED;
    joined.hostname = "owner";
    joined.files_folder = "/data/containers/owner-id";
    Json spec = make_spec(joined);
    EXPECT_EQ(spec["hostname"], "owner");
    EXPECT_EQ((*mount_at(spec, "/etc/resolv.conf"))["source"], "/data/containers/owner-id/resolv.conf");
    EXPECT_EQ(spec["process"]["env"][1], "HOSTNAME=owner");

    // Network sysctls would change the VM's own network.
    OciSpecInput host = minimal_input();
    host.network = SpecNetwork::HOST;
    // In the host namespace a net.* sysctl has to be refused with status 400 and this exact
    // double-quoted message, not dropped without a word.
    host.host_config = J(R"({"NetworkMode": "host", "Sysctls": {"net.ipv4.ip_forward": "0"}})");
    try {
        make_spec(host);
        ADD_FAILURE() << "a network sysctl in the VM's namespace was accepted";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_STREQ(error.what(), "sysctl \"net.ipv4.ip_forward\" not allowed in host network namespace");
    }
}

// A container recorded before create checked its sysctls never starts with one that
// reaches the VM's own kernel.
TEST(OciSpec, StartRefusesSysctlsOutsideTheContainersNamespaces) {
    OciSpecInput input = minimal_input();
    // The second name holds a quote and a comma, and must be refused whole with the single-quoted
    // message, just like a kernel.* name outside the container's namespaces.
    for (const char* name : {"kernel.core_pattern", "net.x\",\"org.torka.seccomp"}) {
        input.host_config = Json{{"Sysctls", {{name, "x"}}}};
        try {
            make_spec(input);
            ADD_FAILURE() << name << " was taken";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(std::string(error.what()), std::string("sysctl '") + name + "' is not allowed");
        }
    }
    // In the container's own namespaces both an IPC sysctl (kernel.shmmax) and a net.* one are
    // accepted, and the value is passed through as text.
    input.host_config = J(R"({"Sysctls": {"kernel.shmmax": "4096", "net.ipv4.ip_forward": "0"}})");
    EXPECT_EQ(make_spec(input)["linux"]["sysctl"]["kernel.shmmax"], "4096");
}

// A container: mode joins the namespace through the given process id: pid 42 gives the path
// /proc/42/ns/pid, and 43 gives /proc/43/ns/ipc.
TEST(OciSpec, JoinedPidAndIpcNamespaces) {
    OciSpecInput input = minimal_input();
    input.host_config = J(R"({"PidMode": "container:db", "IpcMode": "container:db"})");
    input.pid_namespace_pid = 42;
    input.ipc_namespace_pid = 43;
    Json namespaces = make_spec(input)["linux"]["namespaces"];
    EXPECT_EQ(namespaces[0], J(R"({"type": "pid", "path": "/proc/42/ns/pid"})"));
    EXPECT_EQ(namespaces[1], J(R"({"type": "ipc", "path": "/proc/43/ns/ipc"})"));
    // Without a running process to join, the container keeps its own.
    input.pid_namespace_pid.reset();
    EXPECT_EQ(make_spec(input)["linux"]["namespaces"][0], J(R"({"type": "pid"})"));
}

TEST(OciSpec, ContainerMounts) {
    OciSpecInput input = minimal_input();
    input.host_config = J(R"({"ReadonlyRootfs": true})");
    // Each mount lists its type, source, destination, read-only flag and options. The volume is
    // written as a read-only rbind, and the last entry replaces the default /etc/hosts.
    input.mounts = {
        {"bind", "/home/me/project/src", "/work/src", false, {}},
        {"volume", "/data/volumes/v1/_data", "/work", true, {}},
        {"tmpfs", "tmpfs", "/run", false, {"nosuid", "nodev", "tmpcopyup", "size=64m"}},
        {"tmpfs", "tmpfs", "/cache", true, {"nosuid", "nodev", "mode=1777"}},
        {"bind", "/data/containers/x/hosts-of-mine", "/etc/hosts", true, {}},
    };
    Json spec = make_spec(input);
    EXPECT_EQ(spec["root"]["readonly"], true);
    // The container's own /etc/hosts replaces the default one; shallow targets come first.
    EXPECT_EQ(destinations(spec),
              (std::vector<std::string>{"/proc", "/dev", "/dev/pts", "/dev/shm", "/dev/mqueue", "/sys",
                                        "/sys/fs/cgroup", "/etc/hostname", "/etc/resolv.conf", "/work", "/run",
                                        "/cache", "/work/src", "/etc/hosts"}));
    EXPECT_EQ(*mount_at(spec, "/work"),
              J(R"({"destination": "/work", "type": "bind", "source": "/data/volumes/v1/_data", "options": ["rbind", "ro"]})"));
    EXPECT_EQ(*mount_at(spec, "/work/src"),
              J(R"({"destination": "/work/src", "type": "bind", "source": "/home/me/project/src", "options": ["rbind", "rw"]})"));
    // A writable tmpfs keeps its options exactly as given, with no "rw" added; a read-only one
    // (/cache) gets "ro" appended.
    EXPECT_EQ(*mount_at(spec, "/run"),
              J(R"({"destination": "/run", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "nodev", "tmpcopyup", "size=64m"]})"));
    EXPECT_EQ((*mount_at(spec, "/cache"))["options"], J(R"(["nosuid", "nodev", "mode=1777", "ro"])"));
}

TEST(OciSpec, DevicesGivenWithDevice) {
    OciSpecInput input = minimal_input();
    // Fields are path, type, major, minor, access, mode, uid and gid; the mode 0666 is written as
    // fileMode 438 in decimal.
    input.devices = {{"/dev/fuse", 'c', 10, 229, "rw", 0666, 0, 0}};
    Json spec = make_spec(input);
    EXPECT_EQ(spec["linux"]["devices"],
              J(R"([{"path": "/dev/fuse", "type": "c", "major": 10, "minor": 229, "fileMode": 438, "uid": 0, "gid": 0}])"));
    // A --device entry adds both a device node under linux.devices and an allow rule at the end of
    // the cgroup device rules.
    EXPECT_EQ(spec["linux"]["resources"]["devices"].back(),
              J(R"({"allow": true, "type": "c", "major": 10, "minor": 229, "access": "rw"})"));
}

TEST(OciSpec, UserIdsGoIntoTheProcess) {
    OciSpecInput input = minimal_input();
    input.user = {1000, 100, {27, 44}};
    EXPECT_EQ(make_spec(input)["process"]["user"], J(R"({"uid": 1000, "gid": 100, "additionalGids": [27, 44]})"));
}

TEST(OciSpec, SeccompChoiceReachesTheDocument) {
    OciSpecInput input = minimal_input();
    // The default profile's key is kept to check that another profile gets a different one.
    std::string default_key = make_spec(input)["annotations"]["org.torka.seccomp"];
    input.host_config = J(R"({"SecurityOpt": ["seccomp=unconfined"]})");
    Json unconfined = make_spec(input);
    EXPECT_EQ(unconfined["linux"]["seccomp"]["defaultAction"], "SCMP_ACT_ALLOW");
    // Each profile has a key of its own, for the program compiled from it.
    EXPECT_EQ(unconfined["annotations"]["org.torka.seccomp"], sha256_hex(unconfined["linux"]["seccomp"].dump()));
    EXPECT_NE(unconfined["annotations"]["org.torka.seccomp"], default_key);
    // Only a profile that is its program alone: flags and listeners go with the profile.
    for (const char* profile : {R"({"defaultAction": "SCMP_ACT_ALLOW", "flags": ["SECCOMP_FILTER_FLAG_LOG"]})",
                                R"({"defaultAction": "SCMP_ACT_ALLOW", "listenerPath": "/run/l.sock"})",
                                R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [{"names": ["mkdir"],
                                    "action": "SCMP_ACT_NOTIFY"}]})"}) {
        input.host_config = Json{{"SecurityOpt", Json::array({std::string("seccomp=") + profile})}};
        EXPECT_FALSE(make_spec(input)["annotations"].contains("org.torka.seccomp")) << profile;
    }
    input.host_config = J(R"({"SecurityOpt": ["seccomp=oops"]})");
    // A seccomp= value that is neither unconfined nor valid JSON makes make_spec throw
    // DockerError.
    EXPECT_THROW(make_spec(input), DockerError);
}

TEST(OciSpec, CommandLine) {
    struct Row {
        const char* label;
        const char* config;
        const char* image;
        const char* args;
    };
    // Each row passes a container Config, an empty HostConfig and an image config to
    // process_arguments. The container's Entrypoint, even [""] or [], drops the image's Entrypoint
    // and Cmd. An empty container Cmd, or one holding a non-text element, falls back to the
    // image's, so ["a", 1] yields ["sh"].
    const std::vector<Row> rows = {
        {"image command", "{}", R"({"Cmd": ["sh"]})", R"(["sh"])"},
        {"container command replaces the image's", R"({"Cmd": ["ls", "-l"]})", R"({"Cmd": ["sh"]})", R"(["ls", "-l"])"},
        {"image entrypoint and container command", R"({"Cmd": ["-c", "x"]})",
         R"({"Entrypoint": ["/bin/sh"], "Cmd": ["-l"]})", R"(["/bin/sh", "-c", "x"])"},
        {"container entrypoint drops the image command", R"({"Entrypoint": ["/bin/sh", "-c"]})",
         R"({"Cmd": ["echo", "hi"]})", R"(["/bin/sh", "-c"])"},
        {"empty entrypoint text drops the image's", R"({"Entrypoint": [""], "Cmd": ["date"]})",
         R"({"Entrypoint": ["/init"], "Cmd": ["sh"]})", R"(["date"])"},
        {"empty entrypoint list drops the image's", R"({"Entrypoint": [], "Cmd": ["date"]})",
         R"({"Entrypoint": ["/init"]})", R"(["date"])"},
        {"entrypoint as one text", R"({"Entrypoint": "/bin/true"})", "{}", R"(["/bin/true"])"},
        {"a non-text element makes the list absent", R"({"Cmd": ["a", 1]})", R"({"Cmd": ["sh"]})", R"(["sh"])"},
        {"empty command uses the image's", R"({"Cmd": []})", R"({"Entrypoint": ["/e"], "Cmd": ["x"]})",
         R"(["/e", "x"])"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Json(process_arguments(J(row.config), Json::object(), J(row.image))), J(row.args)) << row.label;
    }
}

TEST(OciSpec, Environment) {
    struct Row {
        const char* label;
        const char* config;
        const char* image;
        std::vector<std::string> links;
        const char* env;
    };
    // environment adds a default PATH when none is given and HOSTNAME after it, plus TERM=xterm
    // when Tty is set. Link variables come before the container's, and a container value with the
    // same key replaces the link's in place, as DB_PORT=x does. "=A=1" and "A=2" both survive, so
    // they count as different keys.
    const std::vector<Row> rows = {
        {"image A=1 and container A=2, B", R"({"Env": ["A=2", "B"]})", R"({"Env": ["A=1"]})", {},
         R"(["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME=web", "A=2", "B"])"},
        {"given PATH and HOSTNAME stay in place", R"({"Env": ["HOSTNAME=mine", "X=1", "PATH=/x"]})", "{}", {},
         R"(["HOSTNAME=mine", "X=1", "PATH=/x"])"},
        {"links first, replaced by the container", R"({"Env": ["DB_PORT=x"], "Tty": true})", "{}",
         {"DB_PORT=tcp://10.0.0.2:5432", "DB_NAME=/web/db"},
         R"(["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME=web", "TERM=xterm",
             "DB_PORT=x", "DB_NAME=/web/db"])"},
        {"leading separators are skipped in the key", R"({"Env": ["=A=1", "A=2"]})", "{}", {},
         R"(["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME=web", "=A=1", "A=2"])"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Json(environment(J(row.config), J(row.image), "web", row.links)), J(row.env)) << row.label;
    }
}

TEST(OciSpec, Capabilities) {
    // Forty-one known capabilities and a default set of fourteen; these counts tie in with the
    // bounding-set size checked in MinimalContainer.
    EXPECT_EQ(ALL_CAPABILITIES.size(), 41u);
    EXPECT_EQ(DOCKER_CAPABILITIES.size(), 14u);
    // Names are upper-cased and given a CAP_ prefix when it is missing, and "all" becomes CAP_ALL
    // by the same rule.
    EXPECT_EQ(normal_capability("net_admin"), "CAP_NET_ADMIN");
    EXPECT_EQ(normal_capability("CAP_SYS_ADMIN"), "CAP_SYS_ADMIN");
    EXPECT_EQ(normal_capability("all"), "CAP_ALL");
    // Privileged gives the full known list, in its own order, even when CapDrop says ALL.
    EXPECT_EQ(get_capabilities(J(R"({"Privileged": true, "CapDrop": ["ALL"]})")),
              std::vector<std::string>(ALL_CAPABILITIES.begin(), ALL_CAPABILITIES.end()));
    // Adding ALL and dropping one gives 41 − 1 = 40 names, sorted, without CAP_SYS_ADMIN.
    auto all = get_capabilities(J(R"({"CapAdd": ["ALL"], "CapDrop": ["sys_admin"]})"));
    EXPECT_EQ(all.size(), 40u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::count(all.begin(), all.end(), "CAP_SYS_ADMIN"), 0);
    // A name the kernel doesn't know never reaches the runtime.
    auto odd = get_capabilities(J(R"({"CapAdd": ["no_such_thing"]})"));
    // An unknown added name is dropped, so the count stays at the default fourteen.
    EXPECT_EQ(odd.size(), 14u);
}

TEST(OciSpec, ResolveUser) {
    // The passwd text mixes in a comment, a blank line, an entry with a non-numeric uid and a user
    // named "42", so the lookups have to skip bad lines and tell names from numbers.
    const std::string passwd =
        "root:x:0:0:root:/root:/bin/sh\n"
        "# a comment\n"
        "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
        "\n"
        "app:x:1000:1000:App:/home/app:/bin/sh\n"
        "broken:x:notanumber:1::/:/bin/sh\n"
        "42:x:500:500::/:/bin/sh\n";
    const std::string group =
        "root:x:0:\n"
        "wheel:x:10:root,app\n"
        "staff:x:50:\n"
        "app:x:1000:\n"
        "docker:x:999:app, other\n";
    struct Row {
        const char* user;
        std::vector<std::string> group_add;
        uint32_t uid;
        uint32_t gid;
        std::vector<uint32_t> groups;
    };
    // Worked cases: "0010" is read as decimal 10, with no passwd entry and so gid 0. "42" matches
    // the user named 42, giving uid 500 rather than 42. An explicit group leaves out the
    // supplementary groups. The empty user resolves to root, yet gets no supplementary groups,
    // unlike "root", which gets wheel (10). GroupAdd entries follow the user's own groups: wheel
    // is already there, so the result is 10, 999, 50, 27.
    const std::vector<Row> rows = {
        {"", {}, 0, 0, {}},
        {"root", {}, 0, 0, {10}},
        {"app", {}, 1000, 1000, {10, 999}},
        {"1000", {}, 1000, 1000, {10, 999}},       // a number matches the entry with that uid
        {"0010", {}, 10, 0, {}},                   // decimal, no entry: gid 0
        {"4242", {}, 4242, 0, {}},
        {"42", {}, 500, 500, {}},                  // a name that looks like a number wins
        {"app:staff", {}, 1000, 50, {}},           // an explicit group: no supplementary groups
        {"app:77", {}, 1000, 77, {}},
        {"4242:4243", {}, 4242, 4243, {}},
        {"daemon:10", {}, 1, 10, {}},
        {":staff", {}, 0, 50, {}},
        {"app", {"staff", "27", "wheel"}, 1000, 1000, {10, 999, 50, 27}},
        {"", {"docker"}, 0, 0, {999}},
    };
    for (const auto& row : rows) {
        UserIds ids = resolve_user(row.user, row.group_add, passwd, group);
        EXPECT_EQ(ids.uid, row.uid) << row.user;
        EXPECT_EQ(ids.gid, row.gid) << row.user;
        EXPECT_EQ(ids.groups, row.groups) << row.user;
    }
}

TEST(OciSpec, ResolveUserFailures) {
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/:/bin/sh\n";
    const std::string group = "root:x:0:\nstaff:x:50:\n";
    struct Row {
        const char* user;
        std::vector<std::string> group_add;
        std::string passwd;
        const char* message;
    };
    // An empty passwd text finds no user at all. 4294967296 is 2^32 and 2147483648 is 2^31, both
    // above the allowed 0-2147483647, whether given as a uid or a gid.
    const std::vector<Row> rows = {
        {"nobody", {}, passwd, "unable to find user nobody: no matching entries in passwd file"},
        {"app", {}, "", "unable to find user app: no matching entries in passwd file"},
        {"app:nogroup", {}, passwd, "unable to find group nogroup: no matching entries in group file"},
        {"app", {"audio"}, passwd, "unable to find group audio: no matching entries in group file"},
        {"4294967296", {}, passwd, "uids and gids must be in range 0-2147483647"},
        {"app:2147483648", {}, passwd, "uids and gids must be in range 0-2147483647"},
    };
    for (const auto& row : rows) {
        try {
            resolve_user(row.user, row.group_add, row.passwd, group);
            ADD_FAILURE() << "no error for " << row.user;
        } catch (const UserLookupError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(OciSpec, UserTextAndGroupAdd) {
    // The container's User wins unless it is empty, in which case the image's is used.
    EXPECT_EQ(user_text(J(R"({"User": "app"})"), J(R"({"User": "root"})")), "app");
    EXPECT_EQ(user_text(J(R"({"User": ""})"), J(R"({"User": "nobody"})")), "nobody");
    // Numbers are kept as decimal text, while null and empty entries are dropped.
    EXPECT_EQ(group_add_entries(J(R"({"GroupAdd": ["audio", 27, null, ""]})")),
              (std::vector<std::string>{"audio", "27"}));
}
