// GuestInit.cpp
#include "GuestInit.h"
#include "RegistryMirror.h"

#include "AgentRequests.h"
#include "AgentServer.h"
#include "BootOptions.h"
#include "Fd.h"
#include "GuestNetwork.h"
#include "Log.h"
#include "NetworkRuns.h"
#include "Processes.h"
#include "RuntimeWarmUp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

namespace Torka::Containers {
namespace {

constexpr unsigned AGENT_PORT = 1024;
constexpr unsigned DOCKER_SOCKET_PORT = 2376;
// BuildKit's registry mirror in the VM: the engine's local registry service, reached
// through the same host port as /run/docker.sock (the engine answers the registry's paths).
constexpr unsigned REGISTRY_MIRROR_PORT = 1236;
constexpr unsigned HOST_CID = 2;  // VMADDR_CID_HOST

// Waits until `path` exists as a device of the given type (S_IFCHR or
// S_IFBLK). Opening a device path before the driver made the node would
// create a plain file there instead, so nothing is opened until this holds.
bool wait_for_device(const char* path, mode_t type, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        struct stat st;
        if (stat(path, &st) == 0 && (st.st_mode & S_IFMT) == type) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool mount_point(const std::string& path) {
    std::string mounts;
    if (!read_small_file("/proc/self/mountinfo", mounts, 4 << 20)) return false;
    std::istringstream lines(mounts);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) return true;
    }
    return false;
}

bool mount_fs(const char* source, const std::string& target, const char* type, unsigned long flags, const char* data) {
    make_folders(target);
    if (mount(source, target.c_str(), type, flags, data) == 0) return true;
    log_line("%s (%s) couldn't be mounted at %s: %s", source, type, target.c_str(), error_text(errno).c_str());
    return false;
}

void write_text(const std::string& path, const std::string& text) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || !write_all(fd.get(), text)) log_line("%s: couldn't write %s: %s", path.c_str(), text.c_str(), error_text(errno).c_str());
}

// The console log: /dev/hvc0 once its driver made it, /dev/kmsg until then.
void open_console_log() {
    if (wait_for_device("/dev/kmsg", S_IFCHR, std::chrono::milliseconds(0))) {
        int fd = open("/dev/kmsg", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) set_log_fd(fd);
    }
    if (!wait_for_device("/dev/hvc0", S_IFCHR, std::chrono::seconds(10))) {
        log_line("/dev/hvc0 didn't appear: the log stays in the kernel's ring buffer");
        return;
    }
    int fd = open("/dev/hvc0", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) set_log_fd(fd);
}

// Descriptors 0 to 2 stay taken (the console, or /dev/null when the kernel
// found no console), so no socket of the agent ever gets one of them.
void keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void mount_system() {
    make_folders("/proc");
    mount_fs("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    mount_fs("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    if (!mount_point("/dev")) mount_fs("devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
    keep_standard_descriptors();
    open_console_log();
    mount_fs("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
    mount_fs("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    mount_fs("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    mount_fs("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    mount_fs("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, "nsdelegate");
    for (auto [link, target] : {std::pair{"/dev/fd", "/proc/self/fd"}, std::pair{"/dev/stdin", "/proc/self/fd/0"},
                                std::pair{"/dev/stdout", "/proc/self/fd/1"}, std::pair{"/dev/stderr", "/proc/self/fd/2"}})
        if (symlink(target, link) != 0 && errno != EEXIST) log_line("%s: %s", link, error_text(errno).c_str());
    struct stat st;
    if (lstat("/etc/mtab", &st) != 0 && symlink("/proc/self/mounts", "/etc/mtab") != 0)
        log_line("/etc/mtab: %s", error_text(errno).c_str());
}

// Every controller the kernel offers is handed down to the cgroups under
// which the runtime makes the containers' and sandbox commands' cgroups. One
// at a time: a controller that can't be enabled must not keep the others off.
void enable_controllers(const std::string& group, const std::vector<std::string>& controllers) {
    for (const auto& name : controllers) {
        UniqueFd fd(open((group + "/cgroup.subtree_control").c_str(), O_WRONLY | O_CLOEXEC));
        std::string change = "+" + name;
        if (!fd || !write_all(fd.get(), change))
            log_line("%s: the %s controller couldn't be enabled: %s", group.c_str(), name.c_str(), error_text(errno).c_str());
    }
}

void set_up_cgroups() {
    std::string available;
    if (!read_small_file("/sys/fs/cgroup/cgroup.controllers", available)) {
        log_line("no cgroup controllers: %s", error_text(errno).c_str());
        return;
    }
    std::istringstream names(available);
    std::vector<std::string> controllers;
    for (std::string name; names >> name;) controllers.push_back(name);
    enable_controllers("/sys/fs/cgroup", controllers);
    for (const char* group : {"/sys/fs/cgroup/torka", "/sys/fs/cgroup/sandbox"}) {
        if (mkdir(group, 0755) != 0 && errno != EEXIST) {
            log_line("%s: %s", group, error_text(errno).c_str());
            continue;
        }
        enable_controllers(group, controllers);
    }
}

void mount_share(const std::string& tag, const std::string& path) {
    if (!make_folders(path)) {
        log_line("%s couldn't be made for the share %s: %s", path.c_str(), tag.c_str(), error_text(errno).c_str());
        return;
    }
    // The virtio-fs device may still be probing right after boot.
    for (int attempt = 0; attempt < 50; attempt++) {
        if (mount(tag.c_str(), path.c_str(), "virtiofs", 0, nullptr) == 0) return;
        if (errno != ENOENT && errno != ENODEV && errno != ENXIO) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log_line("the share %s couldn't be mounted at %s: %s", tag.c_str(), path.c_str(), error_text(errno).c_str());
}

bool has_ext4(const char* device) {
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    unsigned char magic[2];
    // The superblock starts at byte 1024; its magic 0xEF53 (little-endian) at offset 56.
    return pread(fd.get(), magic, 2, 1080) == 2 && magic[0] == 0x53 && magic[1] == 0xEF;
}

void mount_data_disk() {
    const char* device = "/dev/vdb";
    if (!wait_for_device(device, S_IFBLK, std::chrono::seconds(10))) {
        log_line("%s didn't appear: /data stays on the root disk", device);
        make_folders("/data");
        return;
    }
    if (!has_ext4(device)) {
        log_line("making an ext4 file system on the blank data disk %s", device);
        std::string error;
        // -E nodiscard: the disk is new and sparse, discarding it all first only costs time.
        int status = run_quietly({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", device}, error);
        if (status != 0) log_line("mkfs.ext4 %s failed with status %d %s", device, status, error.c_str());
    }
    mount_fs(device, "/data", "ext4", 0, "discard");
}

void serve_docker_socket() {
    int listener = listen_unix_path("/run/docker.sock", 0660);
    if (listener < 0) {
        log_line("/run/docker.sock couldn't be made: %s", error_text(errno).c_str());
        return;
    }
    start_thread([listener] {
        serve_relay(listener, [] { return connect_vsock(HOST_CID, DOCKER_SOCKET_PORT); }, "docker.sock");
    });
}

// 127.0.0.1:1236 in the VM: the registry mirror, whose requests go to the engine's API
// port like /run/docker.sock's (RegistryMirror.h says which). Listened on from a thread of
// its own: the loopback address appears only once the network thread brought lo up.
void start_registry_mirror() {
    start_thread([] {
        int listener = -1, error = 0;
        for (int attempt = 0; attempt < 500 && listener < 0; attempt++) {
            listener = listen_loopback_tcp(REGISTRY_MIRROR_PORT);
            if (listener >= 0) break;
            error = errno;
            if (error != EADDRNOTAVAIL) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (listener < 0) {
            log_line("127.0.0.1:%u (the registry mirror) couldn't be listened on: %s", REGISTRY_MIRROR_PORT,
                     error_text(error).c_str());
            return;
        }
        serve_registry_mirror(listener, [] { return connect_vsock(HOST_CID, DOCKER_SOCKET_PORT); });
    });
}

}  // namespace

void run_init() {
    umask(022);
    clearenv();
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/root", 1);
    setenv("LANG", "C.UTF-8", 1);

    mount_system();
    log_line("starting");
    set_up_cgroups();
    write_text("/proc/sys/net/ipv4/ip_forward", "1");

    std::string command_line;
    read_small_file("/proc/cmdline", command_line);
    BootOptions boot = parse_boot_options(command_line);
    std::string hostname = boot.mode == "sandbox" ? "sandbox" : "torka";
    if (sethostname(hostname.c_str(), hostname.size()) != 0) log_line("hostname: %s", error_text(errno).c_str());

    load_agent_settings();
    if (boot.mode == "engine") {
        // Before the shares and the data disk are mounted, in the background: the
        // filter rules with the bridges the engine named (the first rules ride in the
        // bridges' one rule load; without bridges they load on their own), and one
        // throw-away run of the runtime. Each first run costs a few tenths of a second
        // without hardware acceleration; the first container's start then finds its
        // bridge made and the runtime warm.
        start_thread([bridges = boot.bridges] {
            prepare_bridges(bridges);
            prepare_firewall();
        });
        start_thread(warm_up_runtime);
    }
    if (!boot.home.empty()) mount_share("home", boot.home);
    for (const auto& [tag, path] : boot.shares) mount_share(tag, path);
    mount_data_disk();
    start_network(agent_settings().run_folder);
    if (boot.mode == "engine") {
        serve_docker_socket();
        start_registry_mirror();
    }
    wait_for_device("/dev/vsock", S_IFCHR, std::chrono::seconds(10));
    int listener = -1;
    for (int attempt = 0; listener < 0; attempt++) {
        listener = listen_vsock(AGENT_PORT);
        if (listener >= 0) break;
        if (attempt == 0) log_line("vsock port %u isn't available yet: %s", AGENT_PORT, error_text(errno).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log_line("serving on vsock port %u (%s mode)", AGENT_PORT, boot.mode.c_str());
    serve_agent(listener);
    // serve_agent never returns; an init that ended would stop the kernel.
    while (true) pause();
}

}  // namespace Torka::Containers
