#pragma once
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// What this host offers a VM, and the stand-ins chosen where a piece is missing. Each VM
// start asks again (a module may have been loaded since), and the engine logs a choice the
// first time it is made and shows its cost in `docker info`.

// How QEMU runs the guest's processor: the kernel's KVM, or QEMU's software emulation.
enum class VmAccel { KVM, TCG };

struct AccelChoice {
    VmAccel accel = VmAccel::KVM;
    // Set when KVM was asked for (TORKA_VM_ACCEL=kvm) but can't be used: the start fails.
    bool unusable = false;
    // Why software emulation was chosen (for the log); empty with KVM.
    std::string reason;
};

// The rule: `forced` is TORKA_VM_ACCEL ("kvm", "tcg", or anything else for automatic).
// Automatic: KVM when /dev/kvm opens and the processor has vmx or svm, else TCG.
AccelChoice choose_accel(const std::string& forced, bool kvm_opens, bool cpu_virtualizes);
// The same over this host's /dev/kvm, /proc/cpuinfo and environment.
AccelChoice host_accel();

// How the engine reaches the guest's vsock ports.
enum class VsockKind { KERNEL, USER_SPACE };

struct VsockChoice {
    VsockKind kind = VsockKind::KERNEL;
    bool unusable = false;   // neither the kernel's device nor torka-vsock is there
    std::string program;     // torka-vsock's path for USER_SPACE
    std::string reason;      // why the user-space device was chosen
};

// The rule: `forced` is TORKA_VM_VSOCK ("kernel", "torka-vsock", or anything else for
// automatic). Automatic: the kernel's vsock when /dev/vhost-vsock opens, else torka-vsock
// when `device_program` (its path) is known.
VsockChoice choose_vsock(const std::string& forced, bool vhost_vsock_opens,
                         const std::optional<std::string>& device_program);
VsockChoice host_vsock();

// The option dialect of the virtiofsd found: the Rust one ("--shared-dir=", uid translation,
// "--sandbox=none") or the older C one that ships with QEMU ("-o source=...").
enum class VirtiofsdDialect { RUST, C };
// The dialect of `program`, from its --help text (cached per program path).
VirtiofsdDialect virtiofsd_dialect(const std::string& program);
// Decides from a --help text.
VirtiofsdDialect virtiofsd_dialect_of_help(const std::string& help);

// passt with vhost-user, or the socket mode of older passt (QEMU's stream netdev).
enum class PasstMode { VHOST_USER, SOCKET };
PasstMode passt_mode(const std::string& program);
PasstMode passt_mode_of_help(const std::string& help);

// The first usable virtiofsd: the program lookup's, then /usr/lib/qemu and /usr/libexec.
std::string find_virtiofsd();

// The `docker info` warnings for the current choices (empty on a host with all pieces).
std::vector<std::string> host_warnings();

}  // namespace Torka::Containers
