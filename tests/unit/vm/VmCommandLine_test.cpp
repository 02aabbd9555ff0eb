/*
 * Tests how the engine builds the command lines of its VM and helpers: the QEMU arguments made
 * from a QemuPlan, the kernel command line that the agent parses back, and the arguments for
 * virtiofsd, passt and the vsock device. A fixed desktop plan is the baseline that most tests copy
 * and then change. Two tests pin whole argument lists exactly. The rest turn a list into (option,
 * value) pairs with options_of, split each value into properties with properties, and look them up
 * with all_of and chardev_path, so they check meaning rather than position. kernel_words and
 * virtiofsd_options split text the way the kernel and each virtiofsd dialect do, so round trips
 * are checked as the reader would see them.
 */
#include "vm/VmCommandLine.h"


#include "BootOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace Torka::Containers {
namespace {

// The baseline plan: KVM, the kernel's vsock, passt in vhost-user mode and no extra shares. The
// data disk name holds a comma, so the exact list shows it doubled for QEMU's parser
// ("data,,1.img").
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

// The options of a QEMU argument list as (option, value) pairs, in order.
using Options = std::vector<std::pair<std::string, std::string>>;
// Pairs each option with the word after it. Only the two flags named here take no value, so a new
// valueless flag has to be added here, or every pair after it shifts by one. For example,
// {"-m","4096M","-nodefaults"} gives {("-m","4096M"),("-nodefaults","")}. An option left at the
// end without a value fails the test, and the loop ends there.
Options options_of(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "-nodefaults" || args[i] == "-no-user-config") options.push_back({args[i], ""});
        else if (i + 1 < args.size()) options.push_back({args[i], args[i + 1]}), i++;
        else ADD_FAILURE() << args[i] << " has no value";
    }
    return options;
}

// An option value split the way QEMU splits it: properties at single commas (",," is a
// comma of the value); a first part without "=" is the driver, under "".
std::map<std::string, std::string> properties(const std::string& value) {
    // Example: "virtio-blk-pci,drive=root" gives {"":"virtio-blk-pci","drive":"root"}, and
    // "file=/a,,b,format=raw" gives {"file":"/a,b","format":"raw"}. A bare word after the first
    // part becomes "on". If a key appears twice, the later value wins.
    std::map<std::string, std::string> result;
    std::string part;
    bool first = true;
    auto finish = [&] {
        auto equals = part.find('=');
        // The value is split at the first '=' only, so any later '=' stays in the value.
        if (equals != std::string::npos) result[part.substr(0, equals)] = part.substr(equals + 1);
        else if (first) result[""] = part;
        else result[part] = "on";
        part.clear();
        first = false;
    };
    for (size_t i = 0; i < value.size(); i++) {
        // A double comma is checked before a single one: it adds one literal comma and skips the
        // second. So ",,," is a literal comma followed by a separator.
        if (value[i] == ',' && i + 1 < value.size() && value[i + 1] == ',') part += ',', i++;
        else if (value[i] == ',') finish();
        else part += value[i];
    }
    // Adds the last part. For an empty value, first is still true, so "" is stored under the
    // driver key "".
    finish();
    return result;
}

// The properties of each value of `option` whose driver is `driver`.
std::vector<std::map<std::string, std::string>> all_of(const Options& options, const std::string& option,
                                                       const std::string& driver) {
    // Keeps the order of the options, so the first match is the one that appears earliest in the
    // argument list.
    std::vector<std::map<std::string, std::string>> found;
    for (auto& [name, value] : options) {
        auto parts = properties(value);
        // operator[] inserts an empty driver when the first part had '='. A driver of "" therefore
        // matches values that begin with a property, as "-drive file=..." values do.
        if (name == option && parts[""] == driver) found.push_back(parts);
    }
    return found;
}

// The socket path of the chardev with this id, or none.
std::optional<std::string> chardev_path(const Options& options, const std::string& id) {
    // Only socket chardevs are searched, so the console's "file" chardev is never returned. A
    // socket chardev with this id but no path gives "" rather than none.
    for (auto& chardev : all_of(options, "-chardev", "socket"))
        if (chardev["id"] == id) return chardev["path"];
    return std::nullopt;
}

// The one exact list: a change of what QEMU is given is seen in review.
TEST(VmCommandLineTest, DesktopHostKeepsTheFixedArgumentList) {
    auto args = qemu_arguments(desktop_plan());
    // Any intended change to what qemu_arguments emits for the desktop plan, including device
    // order, has to update this list as well.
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
    // The comma in this path checks that the stream netdev's addr.path is escaped, since
    // properties turns ",," back into one comma.
    plan.network_socket = "/r/n,et.sock";
    plan.share_sockets = {"/r/share0.sock", "/r/share1.sock"};
    Options desktop = options_of(qemu_arguments(desktop_plan()));
    Options stand_in = options_of(qemu_arguments(plan));

    // Software emulation, with the emulator's own CPU model.
    EXPECT_EQ(properties(stand_in[0].second)["accel"], "tcg");
    // This relies on the accel -machine being the first option and -cpu the second, as in the
    // desktop list.
    EXPECT_EQ(stand_in[1], (std::pair<std::string, std::string>{"-cpu", "max"}));

    // The user-space vsock device takes the place of the kernel's.
    EXPECT_TRUE(all_of(stand_in, "-device", "vhost-vsock-pci").empty());
    auto vsock = all_of(stand_in, "-device", "vhost-user-vsock-pci");
    ASSERT_EQ(vsock.size(), 1u);
    // The chardev is found through the id the device names, so the test does not depend on which
    // id is chosen.
    EXPECT_EQ(chardev_path(stand_in, vsock[0]["chardev"]), "/r/vsock-device.sock");

    // passt's socket mode: the network card's backend connects to passt's socket (whose
    // comma survives QEMU's parser); no vhost-user backend.
    auto netdevs = all_of(stand_in, "-netdev", "stream");
    ASSERT_EQ(netdevs.size(), 1u);
    EXPECT_EQ(netdevs[0]["server"], "off");
    EXPECT_EQ(netdevs[0]["addr.type"], "unix");
    EXPECT_EQ(netdevs[0]["addr.path"], "/r/n,et.sock");
    auto cards = all_of(stand_in, "-device", "virtio-net-pci");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["netdev"], netdevs[0]["id"]);
    EXPECT_EQ(cards[0]["mac"], "52:54:00:aa:bb:cc");
    EXPECT_TRUE(all_of(stand_in, "-netdev", "vhost-user").empty());

    // Each extra share: a file system device with its tag on its own socket, after every
    // other device, so that those keep their places on the bus.
    auto shares = all_of(stand_in, "-device", "vhost-user-fs-pci");
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares[0]["tag"], "home");
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shares[i + 1]["tag"], "share" + std::to_string(i));
        EXPECT_EQ(chardev_path(stand_in, shares[i + 1]["chardev"]), "/r/share" + std::to_string(i) + ".sock");
    }
    // These are indices into the option pairs. first_share starts past the end, so it only moves
    // when an extra share is found. The home fs device counts as an "other" device, so it too must
    // come before every extra share.
    size_t last_other_device = 0, first_share = stand_in.size();
    for (size_t i = 0; i < stand_in.size(); i++) {
        if (stand_in[i].first != "-device") continue;
        auto parts = properties(stand_in[i].second);
        bool share = parts[""] == "vhost-user-fs-pci" && parts["tag"] != "home";
        if (share) first_share = std::min(first_share, i);
        else last_other_device = i;
    }
    EXPECT_LT(last_other_device, first_share);

    // Everything else is the desktop's, in the same order.
    auto others = [](const Options& options) {
        Options kept;
        for (auto& [name, value] : options) {
            auto parts = properties(value);
            bool own = name == "-cpu" || name == "-netdev" || (name == "-machine" && parts.contains("accel")) ||
                       (name == "-chardev" && parts["id"] != "fs0" && parts["id"] != "console0") ||
                       (name == "-device" && (parts[""] == "vhost-vsock-pci" || parts[""] == "vhost-user-vsock-pci" ||
                                              (parts[""] == "vhost-user-fs-pci" && parts["tag"] != "home")));
            if (!own) kept.push_back({name, value});
        }
        return kept;
    };
    EXPECT_EQ(others(stand_in), others(desktop));
}

// The machine type follows plan.machine. Index 1 is the value of the first -machine and index 3 is
// the -cpu value; gic-version follows the accelerator, host under KVM and max under TCG.
TEST(VmCommandLineTest, OtherMachines) {
    auto plan = desktop_plan();
    plan.machine = "aarch64";
    EXPECT_EQ(qemu_arguments(plan)[1], "virt,gic-version=host,accel=kvm");
    plan.accel = VmAccel::TCG;
    EXPECT_EQ(qemu_arguments(plan)[1], "virt,gic-version=max,accel=tcg");
    EXPECT_EQ(qemu_arguments(plan)[3], "max");
}

// A sandbox's plan as a start fills it. The home and share sockets stay set, as a plan
// copied from the container VM's would have them: a sandbox must still get no share.
QemuPlan sandbox_plan() {
    // Copies the desktop plan, so the vsock CID, the MAC and the kernel path come from there. The
    // comma in the environment disk name exercises escaping again.
    QemuPlan plan = desktop_plan();
    plan.shape = VmShape::SANDBOX;
    plan.cpus = 1;
    plan.memory_mb = 512;
    plan.kernel_command_line = kernel_command_line(VmShape::SANDBOX);
    plan.root_disk = "/home/u/Sandboxes/Environments/root-3.ext4";
    plan.data_disk = "/home/u/Sandboxes/Environments/writable-4g.ext4";
    plan.environment_disk = "/home/u/Sandboxes/Environments/0123,4567.ext4";
    plan.console_log = "/home/u/Sandboxes/0123456789ab/console.log";
    plan.network_socket = "/run/user/1000/torka/sandbox-0123456789ab/net.sock";
    plan.share_sockets = {"/r/share0.sock"};
    return plan;
}

// The one exact list of a sandbox, as on a desktop host with internet.
TEST(VmCommandLineTest, SandboxKeepsItsFixedArgumentList) {
    // With internet on, so the exact list includes the network card.
    auto plan = sandbox_plan();
    plan.internet = true;
    // Compared with the desktop list: root and writable get snapshot=on and cache=unsafe, the
    // environment disk is read-only, there is no home device and no share, and the network options
    // come after the balloon device instead of before the console.
    std::vector<std::string> expected = {
        "-machine", "q35,accel=kvm", "-cpu", "host",
        "-smp", "1", "-m", "512M",
        "-object", "memory-backend-memfd,id=mem,size=512M,share=on", "-machine", "memory-backend=mem",
        "-nodefaults", "-no-user-config", "-display", "none", "-serial", "none", "-monitor", "none",
        "-kernel", "/home/u/VM/3/vmlinuz",
        "-append", "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmmode=sandbox",
        "-drive", "file=/home/u/Sandboxes/Environments/root-3.ext4,format=raw,if=none,id=root,snapshot=on,"
                  "cache=unsafe,discard=unmap",
        "-device", "virtio-blk-pci,drive=root",
        "-drive", "file=/home/u/Sandboxes/Environments/writable-4g.ext4,format=raw,if=none,id=writable,snapshot=on,"
                  "cache=unsafe,discard=unmap",
        "-device", "virtio-blk-pci,drive=writable",
        "-drive", "file=/home/u/Sandboxes/Environments/0123,,4567.ext4,format=raw,if=none,id=environment,readonly=on",
        "-device", "virtio-blk-pci,drive=environment",
        "-device", "vhost-vsock-pci,guest-cid=1234",
        "-device", "virtio-serial-pci",
        "-chardev", "file,id=console0,path=/home/u/Sandboxes/0123456789ab/console.log",
        "-device", "virtconsole,chardev=console0",
        "-device", "virtio-rng-pci",
        "-device", "virtio-balloon-pci,free-page-reporting=on",
        "-chardev", "socket,id=net0c,path=/run/user/1000/torka/sandbox-0123456789ab/net.sock",
        "-netdev", "vhost-user,id=net0,chardev=net0c",
        "-device", "virtio-net-pci,netdev=net0,mac=52:54:00:aa:bb:cc",
    };
    EXPECT_EQ(qemu_arguments(plan), expected);
}

TEST(VmCommandLineTest, SandboxShapes) {
    struct Case {
        const char* what;
        VmAccel accel;
        VsockKind vsock;
        PasstMode network;
        bool internet;
    } cases[] = {
        {"desktop, no network", VmAccel::KVM, VsockKind::KERNEL, PasstMode::VHOST_USER, false},
        {"desktop, internet", VmAccel::KVM, VsockKind::KERNEL, PasstMode::VHOST_USER, true},
        {"stand-ins, no network", VmAccel::TCG, VsockKind::USER_SPACE, PasstMode::SOCKET, false},
        {"stand-ins, internet", VmAccel::TCG, VsockKind::USER_SPACE, PasstMode::SOCKET, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = sandbox_plan();
        plan.accel = c.accel;
        plan.vsock = c.vsock;
        plan.vsock_socket = "/r/sandbox-1/vsock-device.sock";
        plan.network = c.network;
        plan.internet = c.internet;
        Options options = options_of(qemu_arguments(plan));

        // The accelerator still comes from the plan in a sandbox; only the kernel line is fixed to
        // the sandbox form.
        EXPECT_EQ(properties(options[0].second)["accel"], c.accel == VmAccel::KVM ? "kvm" : "tcg");
        auto append = std::find_if(options.begin(), options.end(), [](auto& o) { return o.first == "-append"; });
        ASSERT_NE(append, options.end());
        EXPECT_EQ(append->second, kernel_command_line(VmShape::SANDBOX));

        // Nothing of the host is shared, whatever sockets the plan names.
        EXPECT_TRUE(all_of(options, "-device", "vhost-user-fs-pci").empty());
        for (auto& [name, value] : options) {
            // A substring search over every value also catches a chardev or netdev that names the
            // host sockets without any fs device.
            EXPECT_EQ(value.find("home.sock"), std::string::npos) << name << " " << value;
            EXPECT_EQ(value.find("share0.sock"), std::string::npos) << name << " " << value;
        }

        // Three disks in the order the guest names them: root (vda), writable (vdb, /data),
        // environment (vdc). Root and writable throw their writes away; the environment
        // can't be written; file locking stays on for every one.
        auto drives = all_of(options, "-drive", "");
        ASSERT_EQ(drives.size(), 3u);
        EXPECT_EQ(drives[0]["id"], "root");
        EXPECT_EQ(drives[0]["file"], plan.root_disk);
        EXPECT_EQ(drives[1]["id"], "writable");
        EXPECT_EQ(drives[1]["file"], plan.data_disk);
        EXPECT_EQ(drives[2]["id"], "environment");
        EXPECT_EQ(drives[2]["file"], "/home/u/Sandboxes/Environments/0123,4567.ext4");
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(drives[i]["snapshot"], "on") << drives[i]["id"];
            EXPECT_FALSE(drives[i].contains("readonly")) << drives[i]["id"];
        }
        EXPECT_EQ(drives[2]["readonly"], "on");
        EXPECT_FALSE(drives[2].contains("snapshot"));
        for (auto& drive : drives) {
            EXPECT_EQ(drive["format"], "raw");
            EXPECT_FALSE(drive.contains("file.locking")) << drive["id"];
        }
        auto disks = all_of(options, "-device", "virtio-blk-pci");
        ASSERT_EQ(disks.size(), 3u);
        // Each disk device points to its drive in the same order; this order of devices fixes the
        // names vda, vdb and vdc.
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(disks[i]["drive"], drives[i]["id"]);

        // The agent is reached as in the container VM.
        if (c.vsock == VsockKind::KERNEL) {
            auto vsock = all_of(options, "-device", "vhost-vsock-pci");
            ASSERT_EQ(vsock.size(), 1u);
            EXPECT_EQ(vsock[0]["guest-cid"], "1234");
        } else {
            auto vsock = all_of(options, "-device", "vhost-user-vsock-pci");
            ASSERT_EQ(vsock.size(), 1u);
            EXPECT_EQ(chardev_path(options, vsock[0]["chardev"]), "/r/sandbox-1/vsock-device.sock");
        }

        // A network card only with internet: then one, on passt's socket, as the last device.
        auto cards = all_of(options, "-device", "virtio-net-pci");
        // Counts -netdev options of any driver, so neither a stream nor a vhost-user backend can
        // slip in when there is no internet.
        size_t netdevs = 0;
        for (auto& option : options) netdevs += option.first == "-netdev";
        if (!c.internet) {
            EXPECT_TRUE(cards.empty());
            EXPECT_EQ(netdevs, 0u);
            // Without internet the network's socket chardev must be gone too, not only the card.
            EXPECT_EQ(chardev_path(options, "net0c"), std::nullopt);
            continue;
        }
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(netdevs, 1u);
        EXPECT_EQ(cards[0]["mac"], "52:54:00:aa:bb:cc");
        // The card is the very last option, which keeps the other devices at the same bus places
        // with internet on or off.
        EXPECT_EQ(options.back().first, "-device");
        EXPECT_EQ(properties(options.back().second)[""], "virtio-net-pci");
        if (c.network == PasstMode::SOCKET) {
            auto streams = all_of(options, "-netdev", "stream");
            ASSERT_EQ(streams.size(), 1u);
            EXPECT_EQ(streams[0]["addr.path"], plan.network_socket);
            EXPECT_EQ(cards[0]["netdev"], streams[0]["id"]);
        } else {
            auto users = all_of(options, "-netdev", "vhost-user");
            ASSERT_EQ(users.size(), 1u);
            EXPECT_EQ(chardev_path(options, users[0]["chardev"]), plan.network_socket);
            EXPECT_EQ(cards[0]["netdev"], users[0]["id"]);
        }
    }
}

// What only a sandbox uses leaves the container VM's arguments as they were: it keeps its
// network card whatever `internet` says, and never gets an environment disk.
TEST(VmCommandLineTest, SandboxFieldsDontChangeTheContainerVM) {
    // The same plan with internet off and then on gives identical arguments. So for the container
    // VM both flags are ignored, and the environment disk is never added.
    auto plan = desktop_plan();
    plan.internet = false;
    plan.environment_disk = "/home/u/Sandboxes/Environments/x.ext4";
    EXPECT_EQ(qemu_arguments(plan), qemu_arguments(desktop_plan()));
    plan.internet = true;
    EXPECT_EQ(qemu_arguments(plan), qemu_arguments(desktop_plan()));
}

// The words of a kernel command line as the kernel splits them: at spaces outside double
// quotes.
std::vector<std::string> kernel_words(const std::string& line) {
    // Starts with one empty word. A quote flips the state and is kept in the word, and each space
    // outside quotes starts a new word, so two spaces in a row give an empty word. Example: `a "b
    // c" d` gives {`a`, `"b c"`, `d`}, and an empty line gives {""}.
    std::vector<std::string> words(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == ' ' && !quoted) words.emplace_back();
        else words.back() += c;
    }
    return words;
}

// The agent reads the line the way the kernel splits it: every home and share comes back
// as it was, and no home, whatever it holds, adds a word or changes another.
TEST(VmCommandLineTest, TheAgentReadsBackWhatTheEngineWrote) {
    // Homes with spaces, quotes, percent signs, a literal "%22", a tab and a newline, UTF-8, and
    // text shaped like other boot options. Written raw, each of these would split into extra words
    // or be read as different words.
    const std::string homes[] = {
        "/root",
        "/home/ana maria",
        "/home/a \"quoted\" b",
        "/home/100%",
        "/home/a%22b",
        "/home/tab\there/nl\n",
        "/home/jos\xc3\xa9",
        "/home/x vmmode=sandbox",
        "/home/\" vmmode=sandbox init=/bin/sh \"",
    };
    for (size_t share_count : {0, 2}) {
        // The baseline is the line for "/root", which needs no quoting; every other home's line is
        // measured against it.
        auto plain_words = kernel_words(kernel_command_line("/root", share_count));
        for (auto& home : homes) {
            SCOPED_TRACE(home + " with " + std::to_string(share_count) + " shares");
            std::string line = kernel_command_line(home, share_count);
            BootOptions options = parse_boot_options(line);
            EXPECT_EQ(options.home, home);
            EXPECT_EQ(options.mode, "engine");
            std::vector<std::pair<std::string, std::string>> shares;
            // The agent is expected to see share i under the tag "share<i>", mounted at the
            // engine's temporary folder for that index.
            for (size_t i = 0; i < share_count; i++)
                shares.push_back({"share" + std::to_string(i), temporary_folder_in_vm(static_cast<int>(i))});
            EXPECT_EQ(options.shares, shares);
            auto words = kernel_words(line);
            // The same word count shows a home adds no word. Every word except vmhome= matching
            // the baseline shows a home changes no other word.
            ASSERT_EQ(words.size(), plain_words.size()) << line;
            for (size_t i = 0; i < words.size(); i++) {
                if (!plain_words[i].starts_with("vmhome=")) {
                    EXPECT_EQ(words[i], plain_words[i]);
                }
            }
        }
    }
}

// Without bridges the line has no vmbridges word. The second string, with its semicolon, quote and
// percent sign, must come back unchanged, and home, mode and shares must still parse.
TEST(VmCommandLineTest, BridgesReachTheAgentAsTheyWere) {
    EXPECT_EQ(kernel_command_line("/root", 0).find("vmbridges"), std::string::npos);
    for (std::string bridges : {"bridge docker0 172.17.0.1/16 172.17.0.0/16 02:42:ac:11:00:01 0 1 1500",
                                "bridge a 10.0.0.1/8 10.0.0.0/8 02:42:0a:00:00:01 1 0 9000;bridge b x \"%"}) {
        SCOPED_TRACE(bridges);
        std::string line = kernel_command_line("/home/ana maria", 1, bridges);
        BootOptions options = parse_boot_options(line);
        EXPECT_EQ(options.bridges, bridges);
        EXPECT_EQ(options.home, "/home/ana maria");
        EXPECT_EQ(options.mode, "engine");
        EXPECT_EQ(options.shares.size(), 1u);
    }
}

// The agent boots as a sandbox: no home, shares or bridges, and the same first words as
// the container VM's line (console, root disk, init).
TEST(VmCommandLineTest, SandboxKernelLine) {
    // Uses the overload that takes only a shape: there is no home, share or bridge to pass in.
    std::string line = kernel_command_line(VmShape::SANDBOX);
    BootOptions options = parse_boot_options(line);
    EXPECT_EQ(options.mode, "sandbox");
    EXPECT_EQ(options.home, "");
    EXPECT_TRUE(options.shares.empty());
    EXPECT_EQ(options.bridges, "");
    auto words = kernel_words(line);
    // The engine line, with shares and bridges, minus every word starting with "vm". The sandbox
    // line must be exactly those words in the same order, followed by vmmode=sandbox.
    auto engine_words = kernel_words(kernel_command_line("/root", 2, "bridge b"));
    std::vector<std::string> expected;
    for (auto& word : engine_words)
        if (!word.starts_with("vm")) expected.push_back(word);
    expected.push_back("vmmode=sandbox");
    EXPECT_EQ(words, expected);
}

// Every comma is doubled and nothing else changes: ",," becomes ",,,," and an empty path stays
// empty.
TEST(VmCommandLineTest, Escaped) {
    struct Case {
        std::string path, escaped;
    } cases[] = {{"/a/b", "/a/b"}, {"/a,b", "/a,,b"}, {",,", ",,,,"}, {"", ""}};
    for (auto& c : cases) EXPECT_EQ(qemu_escaped(c.path), c.escaped);
}

// The options each dialect of virtiofsd reads: "--name=value" words of the Rust one; the
// C one's "-o" lists, split at commas that are not escaped and unescaped as it does.
std::map<std::string, std::string> virtiofsd_options(VirtiofsdDialect dialect, const std::vector<std::string>& args) {
    // For the C dialect, the word after "-o" is split at commas, and a backslash takes the next
    // character literally; a trailing backslash is kept as it is. Every other word must look like
    // "--name" or "--name=value". A name without '=' maps to "". A later duplicate replaces an
    // earlier one.
    std::map<std::string, std::string> options;
    for (size_t i = 0; i < args.size(); i++) {
        if (dialect == VirtiofsdDialect::C && args[i] == "-o" && i + 1 < args.size()) {
            std::string part;
            auto finish = [&] {
                auto equals = part.find('=');
                options[part.substr(0, equals)] = equals == std::string::npos ? "" : part.substr(equals + 1);
                part.clear();
            };
            for (const char* c = args[++i].c_str(); *c; c++) {
                if (*c == '\\' && c[1]) part += *++c;
                else if (*c == ',') finish();
                else part += *c;
            }
            finish();
            continue;
        }
        EXPECT_TRUE(args[i].starts_with("--")) << args[i];
        auto equals = args[i].find('=');
        options[args[i].substr(0, equals)] = equals == std::string::npos ? "" : args[i].substr(equals + 1);
    }
    return options;
}

// Only the Rust dialect gets uid and gid translation, built from the given uid and gid. Only a
// home gets submount announcement in either dialect. For the C case "/t,mp\\x" to come back whole,
// the comma and the backslash must both be escaped in the -o list.
TEST(VmCommandLineTest, VirtiofsdDialects) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        VirtiofsdDialect dialect;
        std::string socket, folder;
        bool home;
        unsigned uid, gid;
        Map options;
    } cases[] = {
        // The home is announced with its submounts; the guest's root owns what the user owns.
        {VirtiofsdDialect::RUST, "/r/home.sock", "/home/u", true, 1000, 1001,
         Map{{"--socket-path", "/r/home.sock"}, {"--shared-dir", "/home/u"}, {"--sandbox", "none"},
             {"--cache", "auto"}, {"--announce-submounts", ""},
             {"--translate-uid", "squash-guest:0:1000:4294967295"},
             {"--translate-gid", "squash-guest:0:1001:4294967295"}, {"--log-level", "error"}}},
        {VirtiofsdDialect::RUST, "/r/share0.sock", "/tmp", false, 0, 0,
         Map{{"--socket-path", "/r/share0.sock"}, {"--shared-dir", "/tmp"}, {"--sandbox", "none"},
             {"--cache", "auto"}, {"--translate-uid", "squash-guest:0:0:4294967295"},
             {"--translate-gid", "squash-guest:0:0:4294967295"}, {"--log-level", "error"}}},
        {VirtiofsdDialect::C, "/r/home.sock", "/root", true, 0, 0,
         Map{{"--socket-path", "/r/home.sock"}, {"source", "/root"}, {"cache", "auto"}, {"log_level", "err"},
             {"announce_submounts", ""}}},
        // A comma would start a new -o option, and a backslash escapes: the folder comes back whole.
        {VirtiofsdDialect::C, "/r/s.sock", "/t,mp\\x", false, 0, 0,
         Map{{"--socket-path", "/r/s.sock"}, {"source", "/t,mp\\x"}, {"cache", "auto"}, {"log_level", "err"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto args = virtiofsd_arguments(c.dialect, c.socket, c.folder, c.home, c.uid, c.gid);
        EXPECT_EQ(virtiofsd_options(c.dialect, args), c.options);
    }
}

// Rust is recognised from its usage line, and an empty help text counts as C. For passt, help
// listing --vhost-user gives VHOST_USER; help that only lists --socket gives SOCKET.
TEST(VmCommandLineTest, HelperDialectsFromTheirHelp) {
    EXPECT_EQ(virtiofsd_dialect_of_help("Usage: virtiofsd [OPTIONS] --shared-dir <shared-dir>"), VirtiofsdDialect::RUST);
    EXPECT_EQ(virtiofsd_dialect_of_help("    -o source=PATH             shared directory tree"), VirtiofsdDialect::C);
    EXPECT_EQ(virtiofsd_dialect_of_help(""), VirtiofsdDialect::C);
    EXPECT_EQ(passt_mode_of_help("  --vhost-user		Enable vhost-user mode"), PasstMode::VHOST_USER);
    EXPECT_EQ(passt_mode_of_help("  -s, --socket PATH	UNIX domain socket path"), PasstMode::SOCKET);
}

// vhost-user mode puts "--vhost-user" first, and running as root adds "--runas 0:0" at the end.
// The loop checks all four combinations of mode and root.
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

// The exact order is the device socket, then the guest CID as a decimal word, then the host-side
// socket path.
TEST(VmCommandLineTest, VsockDeviceArguments) {
    EXPECT_EQ(vsock_device_arguments("/r/vsock-device.sock", 4242, "/r/vsock.sock"),
              (std::vector<std::string>{"--socket", "/r/vsock-device.sock", "--guest-cid", "4242", "--uds-path",
                                        "/r/vsock.sock"}));
}

}  // namespace
}  // namespace Torka::Containers
