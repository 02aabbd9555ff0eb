/*
 * Probes the host for what the QEMU container VM needs and turns the findings into choices.
 * host_accel and host_vsock gather facts: environment overrides, whether /dev/kvm and
 * /dev/vhost-vsock open, the CPU flags, and where torka-vsock lives. They pass those facts to the
 * pure rules choose_accel and choose_vsock, which can also be called with made-up facts. The
 * virtiofsd dialect and the passt mode come from each program's --help text, which is fetched once
 * per path. host_warnings runs the same probes again on each call.
 */
#include "vm/VmHost.h"

#include "base/Subprocess.h"
#include "base/Text.h"
#include "vm/ContainerVM.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Trimmed and lowercased, so " KVM " compares equal to "kvm"; an unset variable matches neither
// forced value and so means automatic.
std::string environment(const char* name) {
    const char* value = ::getenv(name);
    return value ? lowercase(strip(value)) : "";
}

// The error text when `path` can't be opened for reading and writing, or none.
std::optional<std::string> open_error(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

// Only lines starting with "flags" are searched, split on spaces after the colon; an unreadable
// /proc/cpuinfo counts as no virtualization, which steers the automatic choice to TCG.
bool cpu_has_virtualization() {
    auto info = read_text_file("/proc/cpuinfo");
    if (!info) return false;
    for (auto& line : split(*info, '\n')) {
        if (line.rfind("flags", 0) != 0) continue;
        for (auto& flag : split(line.substr(line.find(':') == std::string::npos ? 0 : line.find(':') + 1), ' '))
            if (flag == "vmx" || flag == "svm") return true;
    }
    return false;
}

bool is_executable_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The --help text of a program (standard output and error), cached per path: the
// answer does not change while the engine runs.
std::string help_text(const std::string& program) {
    // The lock and the map are function-local statics shared by every caller for the whole
    // process; the lock is not held while the program runs, so two threads can spawn the same
    // program and the later store overwrites the earlier one.
    static std::mutex gate;
    static std::map<std::string, std::string> cache;
    {
        std::lock_guard lock(gate);
        auto found = cache.find(program);
        if (found != cache.end()) return found->second;
    }
    std::string text;
    // A spawn or read failure leaves the text empty or partial, and that text is cached too, so
    // the dialect checks below answer C and SOCKET for this path from then on.
    try {
        Subprocess::Options options;
        options.out = Subprocess::Stream::PIPE;
        options.err = Subprocess::Stream::PIPE;
        auto process = Subprocess::spawn({program, "--help"}, options);
        // Both pipes are small; read standard error after standard output ended.
        text = read_all_fd(process->stdout_fd);
        text += read_all_fd(process->stderr_fd);
        process->wait();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(gate);
    cache[program] = text;
    return text;
}

}  // namespace

// The checks run in order: a forced "tcg" or "kvm" wins over the probes, then an unopenable
// /dev/kvm, then missing CPU flags. Only a forced "kvm" sets unusable, and it never gets a reason.
// Example: forced "", kvm_opens true, cpu_virtualizes false gives TCG with the processor reason;
// forced "kvm" with kvm_opens false gives KVM, unusable.
AccelChoice choose_accel(const std::string& forced, bool kvm_opens, bool cpu_virtualizes) {
    AccelChoice choice;
    if (forced == "tcg") {
        choice.accel = VmAccel::TCG;
        choice.reason = "TORKA_VM_ACCEL asks for it";
    } else if (forced == "kvm") {
        choice.accel = VmAccel::KVM;
        choice.unusable = !kvm_opens;
    } else if (!kvm_opens) {
        choice.accel = VmAccel::TCG;
        choice.reason = "/dev/kvm can't be opened";
    } else if (!cpu_virtualizes) {
        choice.accel = VmAccel::TCG;
        choice.reason = "the processor shows no hardware virtualization (vmx or svm)";
    }
    return choice;
}

AccelChoice host_accel() {
    return choose_accel(environment("TORKA_VM_ACCEL"), !open_error("/dev/kvm"), cpu_has_virtualization());
}

VsockChoice choose_vsock(const std::string& forced, bool vhost_vsock_opens,
                         const std::optional<std::string>& device_program) {
    VsockChoice choice;
    // Example: forced "kernel" with the device unopenable stays KERNEL but unusable; forced ""
    // with it unopenable goes USER_SPACE with the /dev/vhost-vsock reason.
    bool want_user_space = forced == "torka-vsock" || (forced != "kernel" && !vhost_vsock_opens);
    if (!want_user_space) {
        choice.kind = VsockKind::KERNEL;
        choice.unusable = !vhost_vsock_opens;
        return choice;
    }
    choice.kind = VsockKind::USER_SPACE;
    choice.reason = forced == "torka-vsock" ? "TORKA_VM_VSOCK asks for it" : "/dev/vhost-vsock can't be opened";
    if (device_program) choice.program = *device_program;
    else choice.unusable = true;
    return choice;
}

VsockChoice host_vsock() {
    std::optional<std::string> device;
    std::string found = ContainerVM::program("torka-vsock");
    if (is_executable_file(found)) {
        device = found;
    } else {
        // Beside the engine's own executable, when TORKA_ENGINE_BIN points elsewhere.
        char target[4096];
        // readlink does not terminate the text, so the returned length builds the string; a
        // failure skips this fallback and leaves device empty.
        ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
        if (length > 0) {
            std::string exe(target, static_cast<size_t>(length));
            std::string beside = exe.substr(0, exe.rfind('/') + 1) + "torka-vsock";
            if (is_executable_file(beside)) device = beside;
        }
    }
    return choose_vsock(environment("TORKA_VM_VSOCK"), !open_error("/dev/vhost-vsock"), device);
}

VirtiofsdDialect virtiofsd_dialect_of_help(const std::string& help) {
    return help.find("--shared-dir") != std::string::npos ? VirtiofsdDialect::RUST : VirtiofsdDialect::C;
}

VirtiofsdDialect virtiofsd_dialect(const std::string& program) {
    return virtiofsd_dialect_of_help(help_text(program));
}

PasstMode passt_mode_of_help(const std::string& help) {
    return help.find("--vhost-user") != std::string::npos ? PasstMode::VHOST_USER : PasstMode::SOCKET;
}

PasstMode passt_mode(const std::string& program) { return passt_mode_of_help(help_text(program)); }

// When no candidate is executable, the lookup's path is still returned, so a caller always has a
// path to name.
std::string find_virtiofsd() {
    std::string found = ContainerVM::program("virtiofsd");
    if (is_executable_file(found)) return found;
    for (const char* candidate : {"/usr/lib/qemu/virtiofsd", "/usr/libexec/virtiofsd"})
        if (is_executable_file(candidate)) return candidate;
    return found;
}

std::vector<std::string> host_warnings() {
    std::vector<std::string> warnings;
    auto accel = host_accel();
    if (accel.accel == VmAccel::TCG)
        warnings.push_back("WARNING: The container VM runs on QEMU's software emulation because " + accel.reason +
                           ": containers run much slower than with KVM.");
    auto vsock = host_vsock();
    if (vsock.kind == VsockKind::USER_SPACE && !vsock.unusable)
        warnings.push_back("WARNING: The container VM is reached through torka-vsock, a user-space vsock device, "
                           "because " + vsock.reason + ": connections into the VM cost more processor time.");
    std::string passt = ContainerVM::program("passt");
    if (is_executable_file(passt) && passt_mode(passt) == PasstMode::SOCKET)
        warnings.push_back("WARNING: The container VM's network goes through passt's socket mode (this passt has "
                           "no vhost-user), which is slower.");
    return warnings;
}

}  // namespace Torka::Containers
