/*
 * Builds the argument lists of QEMU, virtiofsd, passt and torka-vsock, and the guest kernel's
 * command line, from plain values; it returns strings and starts no process. Paths placed into
 * QEMU options pass through qemu_escaped, and values the agent reads from the kernel line pass
 * through kernel_value. qemu_arguments reads one QemuPlan and branches on its shape: a container
 * gets its data disk, its home and extra shares and always a network card, while a sandbox gets
 * snapshot disks and a read-only environment disk.
 */
#include "vm/VmCommandLine.h"

namespace Torka::Containers {

// "/vm/a,b.img" becomes "/vm/a,,b.img", so QEMU doesn't take the text after the comma as a new
// option.
std::string qemu_escaped(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    return escaped;
}

std::string temporary_folder_in_vm(int index) { return "/run/host/share" + std::to_string(index); }

std::string kernel_value(std::string_view value) {
    std::string encoded;
    bool has_space = false;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned byte is compared so that bytes at or above 0x80, which are negative as
        // char, are not taken for control characters and pass through unchanged.
        if (c == '%' || c == '"' || byte < 0x20 || byte == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        } else {
            has_space = has_space || c == ' ';
            encoded += c;
        }
    }
    // "50% off" gives "50%25 off" and, since it holds a space, is returned in double quotes.
    return has_space ? "\"" + encoded + "\"" : encoded;
}

namespace {

// The words every VM's kernel line starts with: the console, the root disk and the agent as init.
constexpr const char* KERNEL_LINE_START =
    "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3";

}  // namespace

std::string kernel_command_line(const std::string& home, size_t share_count, const std::string& bridges) {
    std::string line = std::string(KERNEL_LINE_START) + " vmhome=" + kernel_value(home) + " vmmode=engine";
    if (share_count > 0) {
        line += " vmshares=";
        for (size_t i = 0; i < share_count; i++) {
            if (i > 0) line += ",";
            // Share names are fixed text, so they skip kernel_value; two shares give
            // "share0:/run/host/share0,share1:/run/host/share1".
            line += "share" + std::to_string(i) + ":" + temporary_folder_in_vm(static_cast<int>(i));
        }
    }
    if (!bridges.empty()) line += " vmbridges=" + kernel_value(bridges);
    return line;
}

std::string kernel_command_line(VmShape shape) {
    return std::string(KERNEL_LINE_START) + (shape == VmShape::SANDBOX ? " vmmode=sandbox" : " vmmode=engine");
}

std::vector<std::string> qemu_arguments(const QemuPlan& plan) {
    bool kvm = plan.accel == VmAccel::KVM;
    std::string machine_type;
    // Any machine name other than "x86_64" gets the virt machine, whose interrupt controller
    // version is the host's under KVM and the emulator's maximum under TCG.
    if (plan.machine == "x86_64") machine_type = kvm ? "q35,accel=kvm" : "q35,accel=tcg";
    else machine_type = kvm ? "virt,gic-version=host,accel=kvm" : "virt,gic-version=max,accel=tcg";
    std::string memory = std::to_string(plan.memory_mb) + "M";

    // Guest memory comes from a shared memfd backend, which the vhost-user devices (virtiofsd,
    // vhost-user networking and vsock) need in order to map it. A memory_mb of 2048 gives "2048M"
    // for both -m and the backend size.
    std::vector<std::string> args = {
        "-machine", machine_type, "-cpu", kvm ? "host" : "max",
        "-smp", std::to_string(plan.cpus), "-m", memory,
        "-object", "memory-backend-memfd,id=mem,size=" + memory + ",share=on", "-machine", "memory-backend=mem",
        "-nodefaults", "-no-user-config", "-display", "none", "-serial", "none", "-monitor", "none",
        "-kernel", plan.kernel, "-append", plan.kernel_command_line,
    };
    auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
    bool sandbox = plan.shape == VmShape::SANDBOX;

    // The disks come first so that the guest's names for them (vda, vdb, ...) follow this order.
    if (!sandbox) {
        // Only the data disk has detect-zeroes=unmap, so zero writes there free space in the host
        // file.
        add({"-drive", "file=" + qemu_escaped(plan.root_disk) + ",format=raw,if=none,id=root,discard=unmap",
             "-device", "virtio-blk-pci,drive=root",
             "-drive", "file=" + qemu_escaped(plan.data_disk) +
                           ",format=raw,if=none,id=data,discard=unmap,detect-zeroes=unmap",
             "-device", "virtio-blk-pci,drive=data"});
    } else {
        // Writes to the root and the writable disk go to QEMU's temporary overlays, so that
        // the files stay as they were for the next sandbox. Nothing may write the
        // environment, which every sandbox of the image shares.
        add({"-drive", "file=" + qemu_escaped(plan.root_disk) +
                           ",format=raw,if=none,id=root,snapshot=on,cache=unsafe,discard=unmap",
             "-device", "virtio-blk-pci,drive=root",
             "-drive", "file=" + qemu_escaped(plan.data_disk) +
                           ",format=raw,if=none,id=writable,snapshot=on,cache=unsafe,discard=unmap",
             "-device", "virtio-blk-pci,drive=writable",
             "-drive", "file=" + qemu_escaped(plan.environment_disk) +
                           ",format=raw,if=none,id=environment,readonly=on",
             "-device", "virtio-blk-pci,drive=environment"});
    }

    // KERNEL uses the host's vhost-vsock with the plan's CID; otherwise the device is served over
    // vsock_socket by a user-space process.
    if (plan.vsock == VsockKind::KERNEL)
        add({"-device", "vhost-vsock-pci,guest-cid=" + std::to_string(plan.cid)});
    else
        add({"-chardev", "socket,id=vsock0,path=" + qemu_escaped(plan.vsock_socket),
             "-device", "vhost-user-vsock-pci,chardev=vsock0"});

    // For a container the card follows the home share, and for a sandbox it comes after the
    // console and the other devices, so the device order differs between the two shapes.
    auto add_network = [&] {
        if (plan.network == PasstMode::VHOST_USER)
            add({"-chardev", "socket,id=net0c,path=" + qemu_escaped(plan.network_socket),
                 "-netdev", "vhost-user,id=net0,chardev=net0c"});
        else
            add({"-netdev",
                 "stream,id=net0,server=off,addr.type=unix,addr.path=" + qemu_escaped(plan.network_socket)});
        add({"-device", "virtio-net-pci,netdev=net0,mac=" + plan.mac_address});
    };

    if (!sandbox) {
        add({"-chardev", "socket,id=fs0,path=" + qemu_escaped(plan.home_socket),
             "-device", "vhost-user-fs-pci,queue-size=1024,chardev=fs0,tag=home"});
        add_network();
    }

    add({"-device", "virtio-serial-pci",
         "-chardev", "file,id=console0,path=" + qemu_escaped(plan.console_log),
         "-device", "virtconsole,chardev=console0",
         "-device", "virtio-rng-pci",
         "-device", "virtio-balloon-pci,free-page-reporting=on"});

    if (sandbox) {
        if (plan.internet) add_network();
        // Returning here leaves home_socket and share_sockets unused for a sandbox.
        return args;
    }

    for (size_t i = 0; i < plan.share_sockets.size(); i++) {
        std::string number = std::to_string(i + 1);
        // Chardev ids start at fs1 because fs0 is the home share, while tags start at share0 to
        // match vmshares on the kernel line: index 0 gives id fs1 and tag share0.
        add({"-chardev", "socket,id=fs" + number + ",path=" + qemu_escaped(plan.share_sockets[i]),
             "-device", "vhost-user-fs-pci,queue-size=1024,chardev=fs" + number + ",tag=share" + std::to_string(i)});
    }
    return args;
}

std::vector<std::string> virtiofsd_arguments(VirtiofsdDialect dialect, const std::string& socket,
                                             const std::string& folder, bool home, unsigned uid, unsigned gid) {
    if (dialect == VirtiofsdDialect::RUST) {
        // Squashes the guest's ids, from 0 over the full 32-bit range, onto the engine's uid and
        // gid.
        std::string uid_map = "--translate-uid=squash-guest:0:" + std::to_string(uid) + ":4294967295";
        std::string gid_map = "--translate-gid=squash-guest:0:" + std::to_string(gid) + ":4294967295";
        if (home)
            return {"--socket-path=" + socket, "--shared-dir=" + folder, "--sandbox=none", "--cache=auto",
                    "--announce-submounts", uid_map, gid_map, "--log-level=error"};
        return {"--socket-path=" + socket, "--shared-dir=" + folder, "--sandbox=none", "--log-level=error",
                "--cache=auto", uid_map, gid_map};
    }
    // The C virtiofsd takes its options with -o; it has no uid translation (it serves the
    // guest with the rights of its own user) and sandboxes itself in namespaces by default.
    // "-o" values are comma-separated, so a folder holding a comma is escaped as "\,".
    std::string source;
    for (char c : folder) {
        // A backslash is doubled and a comma escaped: "/srv/a,b" gives "source=/srv/a\,b".
        if (c == ',' || c == '\\') source += '\\';
        source += c;
    }
    std::vector<std::string> args = {"--socket-path=" + socket, "-o", "source=" + source, "-o", "cache=auto",
                                     "-o", "log_level=err"};
    if (home) args.insert(args.end(), {"-o", "announce_submounts"});
    return args;
}

std::vector<std::string> passt_arguments(PasstMode mode, const std::string& socket, bool run_as_root) {
    std::vector<std::string> args;
    if (mode == PasstMode::VHOST_USER) args.push_back("--vhost-user");
    // --one-off makes passt end once its one client leaves, -f keeps it in the foreground and -q
    // quiets it.
    args.insert(args.end(), {"--one-off", "-f", "-q", "--socket", socket});
    if (run_as_root) args.insert(args.end(), {"--runas", "0:0"});
    return args;
}

std::vector<std::string> vsock_device_arguments(const std::string& device_socket, uint32_t cid,
                                                const std::string& host_socket) {
    return {"--socket", device_socket, "--guest-cid", std::to_string(cid), "--uds-path", host_socket};
}

}  // namespace Torka::Containers
