#pragma once
#include "vm/VmHost.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The command lines of the VMs' processes (the container VM's and the sandboxes'), as pure
// functions of what a start decided, so that they can be checked without starting anything.

// Which VM a command line is for. The container VM shares the user's home and more folders
// with the host and keeps its data disk; a sandbox shares nothing and throws away every
// write to its disks when it stops.
enum class VmShape { CONTAINER, SANDBOX };

// Every "," doubled: QEMU's option syntax for a comma inside a value.
std::string qemu_escaped(const std::string& path);

// Where extra shared folder `index` appears in the VM: "/run/host/share<index>".
std::string temporary_folder_in_vm(int index);

// "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3
// vmhome=<home> vmmode=engine", " vmshares=share0:<in vm>,..." with extra shares, and
// " vmbridges=<bridges>" when `bridges` (bridge lines of the network plan joined by ";",
// which the agent makes at boot) isn't empty. Values are written as kernel_value() gives
// them.
std::string kernel_command_line(const std::string& home, size_t share_count, const std::string& bridges = "");

// The line of a VM that shares nothing with the host: the same first words, then
// "vmmode=sandbox" for SANDBOX (what sandboxes use), "vmmode=engine" for CONTAINER. It
// names no home, shares or bridges, since a sandbox's VM has none of them.
std::string kernel_command_line(VmShape shape);

// A value for a "name=value" word of the kernel command line that the agent reads back as
// `value`: "%", the double quote and control characters become "%XX" (the kernel's parser
// has no escape for a quote), and a value holding a space is put in double quotes, which
// the kernel and the agent both take as one word. "/home/ana maria" gives
// "\"/home/ana maria\"".
std::string kernel_value(std::string_view value);

struct QemuPlan {
    VmShape shape = VmShape::CONTAINER;
    std::string machine = "x86_64";   // the host machine name of qemu-system-<machine>
    VmAccel accel = VmAccel::KVM;
    int cpus = 1;
    int memory_mb = 512;
    std::string kernel;
    std::string kernel_command_line;
    // SANDBOX: a copy of the root disk that no running VM writes. File locking stays on, so
    // QEMU refuses a base that another VM holds open for writing rather than let a
    // snapshot rest on changing blocks.
    std::string root_disk;
    std::string data_disk;             // the container VM's data disk; a sandbox's writable disk
    std::string environment_disk;      // SANDBOX: the image's read-only disk
    VsockKind vsock = VsockKind::KERNEL;
    uint32_t cid = 3;                  // the guest CID of the kernel's vsock
    std::string vsock_socket;          // torka-vsock's vhost-user socket (USER_SPACE)
    std::string home_socket;           // CONTAINER: the home share's virtiofsd socket
    bool internet = false;             // SANDBOX: whether it gets a network card (the container VM always does)
    PasstMode network = PasstMode::VHOST_USER;
    std::string network_socket;        // passt's socket
    std::string mac_address;
    std::string console_log;
    std::vector<std::string> share_sockets;  // CONTAINER: extra shares' virtiofsd sockets, by index
};

// QEMU's arguments (without the program), in the engine's fixed order.
//
// A SANDBOX plan gives a VM without shares (home_socket and share_sockets are not used),
// whose root and writable (data_disk) disks are opened as snapshots that QEMU throws away
// at exit, and whose environment disk is read-only. The disks come first, in this order,
// so the guest finds the root at /dev/vda, the writable disk at /dev/vdb and the
// environment at /dev/vdc. The network card comes last and only with `internet`.
std::vector<std::string> qemu_arguments(const QemuPlan& plan);

// virtiofsd's arguments for one share. `home` adds the options only the home share has
// (submount announcements). uid and gid are the engine's, for the Rust dialect's
// translation of the guest's root to the engine's user.
std::vector<std::string> virtiofsd_arguments(VirtiofsdDialect dialect, const std::string& socket,
                                             const std::string& folder, bool home, unsigned uid, unsigned gid);

// passt's arguments. Started as root, passt switches to "nobody", which could not reach
// the engine's private runtime folder; `run_as_root` keeps it as root (it still gives up its
// capabilities and isolates itself).
std::vector<std::string> passt_arguments(PasstMode mode, const std::string& socket, bool run_as_root);

// torka-vsock's arguments: the vhost-user socket QEMU connects to, the guest CID, and the
// Unix socket that carries the host's connections.
std::vector<std::string> vsock_device_arguments(const std::string& device_socket, uint32_t cid,
                                                const std::string& host_socket);

}  // namespace Torka::Containers
