#include "vm/VmCommandLine.h"

#include "base/Text.h"
#include "vm/VmHost.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

QemuPlan desktop_plan() {
    QemuPlan plan;
    plan.machine = "x86_64";
    plan.accel = VmAccel::KVM;
    plan.cpus = 4;
    plan.memory_mb = 4096;
    plan.kernel = "/home/u/VM/3/vmlinuz";
    plan.kernel_command_line = kernel_command_line("/home/u", 0);
    plan.root_disk = "/home/u/VM/3/root.ext4";
    plan.data_disk = "/home/u/data,1.img";
    plan.vsock = VsockKind::KERNEL;
    plan.cid = 1234;
    plan.home_socket = "/run/user/1000/torka/containers-1/home.sock";
    plan.network = PasstMode::VHOST_USER;
    plan.network_socket = "/run/user/1000/torka/containers-1/net.sock";
    plan.mac_address = "52:54:00:aa:bb:cc";
    plan.console_log = "/home/u/console.log";
    return plan;
}

TEST(VmCommandLineTest, DesktopHostKeepsTheFixedArgumentList) {
    auto args = qemu_arguments(desktop_plan());
    std::vector<std::string> expected = {
        "-machine", "q35,accel=kvm", "-cpu", "host",
        "-smp", "4", "-m", "4096M",
        "-object", "memory-backend-memfd,id=mem,size=4096M,share=on", "-machine", "memory-backend=mem",
        "-nodefaults", "-no-user-config", "-display", "none", "-serial", "none", "-monitor", "none",
        "-kernel", "/home/u/VM/3/vmlinuz",
        "-append", "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/u "
                   "vmmode=engine",
        "-drive", "file=/home/u/VM/3/root.ext4,format=raw,if=none,id=root,discard=unmap",
        "-device", "virtio-blk-pci,drive=root",
        "-drive", "file=/home/u/data,,1.img,format=raw,if=none,id=data,discard=unmap,detect-zeroes=unmap",
        "-device", "virtio-blk-pci,drive=data",
        "-device", "vhost-vsock-pci,guest-cid=1234",
        "-chardev", "socket,id=fs0,path=/run/user/1000/torka/containers-1/home.sock",
        "-device", "vhost-user-fs-pci,queue-size=1024,chardev=fs0,tag=home",
        "-chardev", "socket,id=net0c,path=/run/user/1000/torka/containers-1/net.sock",
        "-netdev", "vhost-user,id=net0,chardev=net0c",
        "-device", "virtio-net-pci,netdev=net0,mac=52:54:00:aa:bb:cc",
        "-device", "virtio-serial-pci",
        "-chardev", "file,id=console0,path=/home/u/console.log",
        "-device", "virtconsole,chardev=console0",
        "-device", "virtio-rng-pci",
        "-device", "virtio-balloon-pci,free-page-reporting=on",
    };
    EXPECT_EQ(args, expected);
}

TEST(VmCommandLineTest, StandInsReplaceOnlyTheirOwnArguments) {
    auto plan = desktop_plan();
    plan.accel = VmAccel::TCG;
    plan.vsock = VsockKind::USER_SPACE;
    plan.vsock_socket = "/r/vsock-device.sock";
    plan.network = PasstMode::SOCKET;
    plan.network_socket = "/r/n,et.sock";
    plan.share_sockets = {"/r/share0.sock", "/r/share1.sock"};
    std::string line = join(qemu_arguments(plan), " ");
    struct Case {
        std::string part;
        bool present;
    } cases[] = {
        {"-machine q35,accel=tcg -cpu max -smp 4", true},
        {"accel=kvm", false},
        {"-cpu host", false},
        {"-device virtio-blk-pci,drive=data -chardev socket,id=vsock0,path=/r/vsock-device.sock "
         "-device vhost-user-vsock-pci,chardev=vsock0 -chardev socket,id=fs0,", true},
        {"vhost-vsock-pci", false},
        {"tag=home -netdev stream,id=net0,server=off,addr.type=unix,addr.path=/r/n,,et.sock "
         "-device virtio-net-pci,netdev=net0,mac=52:54:00:aa:bb:cc -device virtio-serial-pci", true},
        {"net0c", false},
        {"free-page-reporting=on -chardev socket,id=fs1,path=/r/share0.sock "
         "-device vhost-user-fs-pci,queue-size=1024,chardev=fs1,tag=share0 "
         "-chardev socket,id=fs2,path=/r/share1.sock -device vhost-user-fs-pci,queue-size=1024,chardev=fs2,tag=share1",
         true},
    };
    for (auto& c : cases) EXPECT_EQ(line.find(c.part) != std::string::npos, c.present) << c.part << "\nin: " << line;
    EXPECT_EQ(line.substr(line.size() - 6), "share1");
}

TEST(VmCommandLineTest, OtherMachines) {
    auto plan = desktop_plan();
    plan.machine = "aarch64";
    EXPECT_EQ(qemu_arguments(plan)[1], "virt,gic-version=host,accel=kvm");
    plan.accel = VmAccel::TCG;
    EXPECT_EQ(qemu_arguments(plan)[1], "virt,gic-version=max,accel=tcg");
    EXPECT_EQ(qemu_arguments(plan)[3], "max");
}

TEST(VmCommandLineTest, KernelCommandLine) {
    EXPECT_EQ(kernel_command_line("/root", 0),
              "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/root "
              "vmmode=engine");
    EXPECT_EQ(kernel_command_line("/home/u", 2),
              "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/u "
              "vmmode=engine vmshares=share0:/run/host/share0,share1:/run/host/share1");
}

// The home share is mounted where vmhome= says: a home the kernel's parser would cut at a
// space or a quote would put the share in the wrong place.
TEST(VmCommandLineTest, HomesThatNeedQuotingOrEscapes) {
    struct Case {
        std::string home, word;
    } cases[] = {
        {"/home/ana", "vmhome=/home/ana"},
        {"/home/ana maria", "vmhome=\"/home/ana maria\""},
        {"/home/a \"quoted\" b", "vmhome=\"/home/a %22quoted%22 b\""},
        {"/home/100%", "vmhome=/home/100%25"},
        {"/home/tab\there/nl\n", "vmhome=/home/tab%09here/nl%0A"},
        {"/home/jos\xc3\xa9", "vmhome=/home/jos\xc3\xa9"},  // UTF-8 passes as it is
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.home);
        EXPECT_EQ(kernel_command_line(c.home, 0),
                  "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 " + c.word +
                      " vmmode=engine");
    }
}

TEST(VmCommandLineTest, Escaped) {
    struct Case {
        std::string path, escaped;
    } cases[] = {{"/a/b", "/a/b"}, {"/a,b", "/a,,b"}, {",,", ",,,,"}, {"", ""}};
    for (auto& c : cases) EXPECT_EQ(qemu_escaped(c.path), c.escaped);
}

TEST(VmCommandLineTest, VirtiofsdDialects) {
    EXPECT_EQ(virtiofsd_arguments(VirtiofsdDialect::RUST, "/r/home.sock", "/home/u", true, 1000, 1001),
              (std::vector<std::string>{"--socket-path=/r/home.sock", "--shared-dir=/home/u", "--sandbox=none",
                                        "--cache=auto", "--announce-submounts",
                                        "--translate-uid=squash-guest:0:1000:4294967295",
                                        "--translate-gid=squash-guest:0:1001:4294967295", "--log-level=error"}));
    EXPECT_EQ(virtiofsd_arguments(VirtiofsdDialect::RUST, "/r/share0.sock", "/tmp", false, 0, 0),
              (std::vector<std::string>{"--socket-path=/r/share0.sock", "--shared-dir=/tmp", "--sandbox=none",
                                        "--log-level=error", "--cache=auto",
                                        "--translate-uid=squash-guest:0:0:4294967295",
                                        "--translate-gid=squash-guest:0:0:4294967295"}));
    EXPECT_EQ(virtiofsd_arguments(VirtiofsdDialect::C, "/r/home.sock", "/root", true, 0, 0),
              (std::vector<std::string>{"--socket-path=/r/home.sock", "-o", "source=/root", "-o", "cache=auto", "-o",
                                        "log_level=err", "-o", "announce_submounts"}));
    // A comma would start a new -o option: it is escaped.
    EXPECT_EQ(virtiofsd_arguments(VirtiofsdDialect::C, "/r/s.sock", "/t,mp\\x", false, 0, 0),
              (std::vector<std::string>{"--socket-path=/r/s.sock", "-o", "source=/t\\,mp\\\\x", "-o", "cache=auto",
                                        "-o", "log_level=err"}));
}

TEST(VmCommandLineTest, HelperDialectsFromTheirHelp) {
    EXPECT_EQ(virtiofsd_dialect_of_help("Usage: virtiofsd [OPTIONS] --shared-dir <shared-dir>"), VirtiofsdDialect::RUST);
    EXPECT_EQ(virtiofsd_dialect_of_help("    -o source=PATH             shared directory tree"), VirtiofsdDialect::C);
    EXPECT_EQ(virtiofsd_dialect_of_help(""), VirtiofsdDialect::C);
    EXPECT_EQ(passt_mode_of_help("  --vhost-user		Enable vhost-user mode"), PasstMode::VHOST_USER);
    EXPECT_EQ(passt_mode_of_help("  -s, --socket PATH	UNIX domain socket path"), PasstMode::SOCKET);
}

TEST(VmCommandLineTest, PasstArguments) {
    EXPECT_EQ(passt_arguments(PasstMode::VHOST_USER, "/r/net.sock", false),
              (std::vector<std::string>{"--vhost-user", "--one-off", "-f", "-q", "--socket", "/r/net.sock"}));
    EXPECT_EQ(passt_arguments(PasstMode::SOCKET, "/r/net.sock", true),
              (std::vector<std::string>{"--one-off", "-f", "-q", "--socket", "/r/net.sock", "--runas", "0:0"}));
    for (auto mode : {PasstMode::VHOST_USER, PasstMode::SOCKET})
        for (bool root : {false, true})
            for (auto& arg : passt_arguments(mode, "/r/net.sock", root)) {
                EXPECT_NE(arg, "-d");  // passt crashes on its first inbound connection with these
                EXPECT_NE(arg, "--trace");
            }
}

TEST(VmCommandLineTest, VsockDeviceArguments) {
    EXPECT_EQ(vsock_device_arguments("/r/vsock-device.sock", 4242, "/r/vsock.sock"),
              (std::vector<std::string>{"--socket", "/r/vsock-device.sock", "--guest-cid", "4242", "--uds-path",
                                        "/r/vsock.sock"}));
}

// ------------------------------------------------------------------------------------------------------------
// Host choices

TEST(VmHostTest, ChooseAccel) {
    struct Case {
        std::string forced;
        bool kvm_opens, cpu_virtualizes;
        VmAccel accel;
        bool unusable;
    } cases[] = {
        {"", true, true, VmAccel::KVM, false},
        {"", true, false, VmAccel::TCG, false},  // a paravirtual /dev/kvm that can't run a guest
        {"", false, true, VmAccel::TCG, false},
        {"", false, false, VmAccel::TCG, false},
        {"tcg", true, true, VmAccel::TCG, false},
        {"kvm", true, false, VmAccel::KVM, false},
        {"kvm", false, true, VmAccel::KVM, true},
        {"other", true, true, VmAccel::KVM, false},
    };
    for (auto& c : cases) {
        auto choice = choose_accel(c.forced, c.kvm_opens, c.cpu_virtualizes);
        std::string name = c.forced + "/" + std::to_string(c.kvm_opens) + std::to_string(c.cpu_virtualizes);
        EXPECT_EQ(choice.accel, c.accel) << name;
        EXPECT_EQ(choice.unusable, c.unusable) << name;
        EXPECT_EQ(choice.reason.empty(), c.accel == VmAccel::KVM) << name;
    }
}

TEST(VmHostTest, ChooseVsock) {
    struct Case {
        std::string forced;
        bool vhost_opens;
        std::optional<std::string> device;
        VsockKind kind;
        bool unusable;
    } cases[] = {
        {"", true, "/bin/torka-vsock", VsockKind::KERNEL, false},
        {"", false, "/bin/torka-vsock", VsockKind::USER_SPACE, false},
        {"", false, std::nullopt, VsockKind::USER_SPACE, true},
        {"", true, std::nullopt, VsockKind::KERNEL, false},
        {"torka-vsock", true, "/bin/torka-vsock", VsockKind::USER_SPACE, false},
        {"kernel", false, "/bin/torka-vsock", VsockKind::KERNEL, true},
    };
    for (auto& c : cases) {
        auto choice = choose_vsock(c.forced, c.vhost_opens, c.device);
        std::string name = c.forced + "/" + std::to_string(c.vhost_opens) + "/" + c.device.value_or("-");
        EXPECT_EQ(choice.kind, c.kind) << name;
        EXPECT_EQ(choice.unusable, c.unusable) << name;
        if (c.kind == VsockKind::USER_SPACE && !c.unusable) {
            EXPECT_EQ(choice.program, *c.device) << name;
        }
    }
}

}  // namespace
}  // namespace Torka::Containers
