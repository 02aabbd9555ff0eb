// RuntimeWarmUp.cpp
// One throw-away container run at boot, in the background: the runtime's code,
// its libraries and the kernel's first namespaces, cgroup, device filter and
// seccomp filter are ready when the first real container starts. Without
// hardware acceleration the first run of each costs a few tenths of a second.
#include "RuntimeWarmUp.h"

#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"
#include "Processes.h"

#include <errno.h>

#include <filesystem>
#include <system_error>

namespace Torka::Containers {
namespace {

// The name is no container id of the engine's (those are 64 hex digits). Its root is
// an empty folder with the VM's static BusyBox bound in as /true.
constexpr const char* CONTAINER_NAME = "torka-warm-up";

constexpr const char* CONFIG = R"({
  "ociVersion": "1.0.2",
  "process": {
    "terminal": false,
    "user": {"uid": 0, "gid": 0},
    "args": ["/true"],
    "env": ["PATH=/"],
    "cwd": "/",
    "capabilities": {
      "bounding": ["CAP_CHOWN", "CAP_KILL", "CAP_SETUID", "CAP_SETGID"],
      "effective": ["CAP_CHOWN", "CAP_KILL", "CAP_SETUID", "CAP_SETGID"],
      "permitted": ["CAP_CHOWN", "CAP_KILL", "CAP_SETUID", "CAP_SETGID"]
    },
    "rlimits": [{"type": "RLIMIT_NOFILE", "hard": 1024, "soft": 1024}],
    "noNewPrivileges": true
  },
  "root": {"path": "rootfs", "readonly": true},
  "hostname": "warm-up",
  "mounts": [
    {"destination": "/proc", "type": "proc", "source": "proc", "options": ["nosuid", "noexec", "nodev"]},
    {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "strictatime", "mode=755", "size=65536k"]},
    {"destination": "/dev/pts", "type": "devpts", "source": "devpts", "options": ["nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"]},
    {"destination": "/dev/shm", "type": "tmpfs", "source": "shm", "options": ["nosuid", "noexec", "nodev", "mode=1777", "size=65536k"]},
    {"destination": "/dev/mqueue", "type": "mqueue", "source": "mqueue", "options": ["nosuid", "noexec", "nodev"]},
    {"destination": "/sys", "type": "sysfs", "source": "sysfs", "options": ["nosuid", "noexec", "nodev", "ro"]},
    {"destination": "/sys/fs/cgroup", "type": "cgroup", "source": "cgroup", "options": ["nosuid", "noexec", "nodev", "relatime", "ro"]},
    {"destination": "/true", "type": "bind", "source": "/usr/bin/busybox.static", "options": ["rbind", "ro"]}
  ],
  "linux": {
    "namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}, {"type": "cgroup"}, {"type": "network"}],
    "cgroupsPath": "/torka/torka-warm-up",
    "resources": {
      "devices": [{"allow": false, "access": "rwm"}, {"allow": true, "type": "c", "major": 1, "minor": 3, "access": "rwm"}],
      "pids": {"limit": 16},
      "memory": {"limit": 67108864}
    },
    "maskedPaths": ["/proc/kcore", "/proc/keys", "/sys/firmware"],
    "readonlyPaths": ["/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys"],
    "seccomp": {
      "defaultAction": "SCMP_ACT_ERRNO",
      "architectures": ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"],
      "syscalls": [
        {"names": ["arch_prctl", "brk", "capget", "capset", "chdir", "close", "execve", "exit", "exit_group",
                   "fcntl", "fstat", "futex", "getcwd", "getdents64", "getpid", "getppid", "ioctl", "lseek",
                   "mmap", "mprotect", "munmap", "newfstatat", "openat", "prctl", "read", "readlink",
                   "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "set_tid_address", "setgid", "setgroups",
                   "setuid", "stat", "uname", "write"],
         "action": "SCMP_ACT_ALLOW"},
        {"names": ["socket"], "action": "SCMP_ACT_ERRNO", "args": [{"index": 0, "value": 40, "op": "SCMP_CMP_EQ"}]}
      ]
    }
  }
})";

}  // namespace

void warm_up_runtime() {
    const AgentSettings& settings = agent_settings();
    std::string bundle = settings.run_folder + "/warm-up";
    if (!make_folders(bundle + "/rootfs")) {
        log_line("the runtime's warm-up: %s couldn't be made: %s", bundle.c_str(), error_text(errno).c_str());
        return;
    }
    std::string failure = write_file_atomically(bundle + "/config.json", CONFIG, 0600);
    if (!failure.empty()) {
        log_line("the runtime's warm-up: %s", failure.c_str());
        return;
    }
    std::string error;
    int status = run_quietly({settings.runtime, "run", "--bundle", bundle, CONTAINER_NAME}, error);
    if (status != 0) {
        log_line("the runtime's warm-up ended with status %d %s", status, error.c_str());
        // A run cut short may leave its state behind; the name is taken by no one else.
        run_quietly({settings.runtime, "delete", "-f", CONTAINER_NAME}, error);
    }
    // Removed in place: another process now would take its share of the boot's processors.
    std::error_code ignored;
    std::filesystem::remove_all(bundle, ignored);
}

}  // namespace Torka::Containers
