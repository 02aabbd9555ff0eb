/*
 * Checks how a container start is prepared and read back. volume_steps and script build shell text
 * that fills volumes from the image's rootfs, mounts the overlay root, reports subpath sources and
 * reads user files and device nodes. preparation builds line-based instructions (root, file,
 * resolver, share, subpath, fresh) with percent-encoded values. read_output parses the marker
 * lines the script prints back into sources, user files and devices. runtime_failure and
 * device_request_failure turn errors into the wording the docker CLI expects.
 */
#include "containers/ContainerStart.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace Torka::Containers;
using namespace Torka::Containers::ContainerStart;

namespace {

// The source is the volume's data directory, extended by the subpath when there is one: "data"
// gives /data/volumes/data/_data, and "v" with "sub" gives /data/volumes/v/_data/sub.
Mount volume(const std::string& name, const std::string& target, std::optional<std::string> subpath = std::nullopt) {
    Mount mount;
    mount.kind = "volume";
    mount.name = name;
    mount.source = "/data/volumes/" + name + "/_data" + (subpath ? "/" + *subpath : "");
    mount.target = target;
    mount.subpath = subpath;
    return mount;
}

// Leaves name, subpath and share unset; a test that needs a share sets it afterwards.
Mount bind(const std::string& source, const std::string& target) {
    Mount mount;
    mount.kind = "bind";
    mount.source = source;
    mount.target = target;
    return mount;
}

TEST(ContainerStart, VolumeStepsFillNewVolumesFromTheImage) {
    // The bind gives no step, so three mounts yield two steps.
    auto steps = volume_steps({bind("/home/u/src", "/src"), volume("data", "/var/lib/data"),
                               volume("shared", "/srv/it's", std::string("a/b"))});
    ASSERT_EQ(steps.size(), 2u);
    // The copy runs only when the volume directory doesn't exist yet, so a volume that already
    // holds data is left alone. tar pipes the image path into the volume with numeric owners, and
    // `|| true` keeps a failed copy from ending the script.
    EXPECT_EQ(steps[0],
              "if [ ! -d '/data/volumes/data/_data' ]; then mkdir -p '/data/volumes/data/_data'; "
              "vroot $d/rootfs tar -c --numeric-owner -C '/var/lib/data' . 2>/dev/null | "
              "vroot '/data/volumes/data/_data' tar -x --numeric-owner -C / 2>/dev/null || true; fi");
    // With a subpath, the volume root is always created, and the copy runs only when the subpath
    // directory is missing inside it. The target shows shell quoting, where it's becomes
    // 'it'\''s'.
    EXPECT_EQ(steps[1],
              "mkdir -p '/data/volumes/shared/_data'; vroot '/data/volumes/shared/_data' test -d '/a/b' || "
              "{ vroot '/data/volumes/shared/_data' mkdir -p '/a/b' && { vroot $d/rootfs tar -c --numeric-owner -C "
              "'/srv/it'\\''s' . 2>/dev/null | vroot '/data/volumes/shared/_data' tar -x --numeric-owner -C '/a/b' "
              "2>/dev/null || true; }; }");
}

TEST(ContainerStart, ScriptOrder) {
    ScriptInput input;
    input.id = "c0ffee";
    input.image_key = "0123456789abcdef01234567";
    input.hosts = "127.0.0.1\tlocalhost\n";
    input.hostname = "web";
    input.mounts = {volume("v", "/v", std::string("sub")), bind("/home/u", "/h")};
    input.reads_user_files = true;
    // value_or("") turns a start that needs no script into empty text, so the checks below fail
    // instead of throwing.
    std::string text = script(input).value_or("");
    const std::string mount = "mount -t overlay overlay -o lowerdir='/data/images/0123456789abcdef01234567/rootfs',"
                              "upperdir=$d/upper,workdir=$d/work $d/rootfs";
    // The script runs under set -e with the container directory in $d. An existing rootfs is
    // mounted only if it isn't a mountpoint yet; a new one first gets its upper, work and rootfs
    // directories. lowerdir is the image's rootfs, found by image_key.
    EXPECT_TRUE(text.starts_with("set -e; d='/data/containers/c0ffee'; if [ -d $d/rootfs ]; then mountpoint -q "
                                 "$d/rootfs || " + mount + "; else mkdir -p $d/upper $d/work $d/rootfs; " + mount +
                                 "; fi; "))
        << text;
    // Records a failure when the piece is missing and returns its position for the order checks
    // below.
    auto at = [&](const std::string& piece) {
        auto found = text.find(piece);
        EXPECT_NE(found, std::string::npos) << piece;
        return found;
    };
    // Volumes, then subpaths, then the user files; the network files are the RUN's.
    auto fill = at("vroot '/data/volumes/v/_data' test -d '/sub'");
    // The subpath step prints the mount's index (0 here) and the path in $p, which read_output
    // turns back into a host path.
    auto subpath = at("echo \"TORKASOURCE 0 $p\" || true");
    // The file is capped at 1048576 bytes and base64-encoded with -w0, so it fits on one output
    // line after its marker.
    auto passwd = at("echo \"TORKAPASSWD $(vroot $d/rootfs cat /etc/passwd 2>/dev/null | head -c 1048576 | base64 -w0)\"");
    auto group = at("TORKAGROUPFILE $(vroot $d/rootfs cat /etc/group");
    EXPECT_LT(fill, subpath);
    EXPECT_LT(subpath, passwd);
    EXPECT_LT(passwd, group);
    // input.hosts is set above, yet the word never appears in the script.
    EXPECT_EQ(text.find("hosts"), std::string::npos);

    input.reads_user_files = false;
    EXPECT_EQ(script(input).value_or("").find("TORKAPASSWD"), std::string::npos);
    // A plain start (binds only, no user, no devices) runs no script at all.
    input.mounts = {bind("/home/u", "/h")};
    EXPECT_FALSE(script(input).has_value());
}

TEST(ContainerStart, PreparationSteps) {
    ScriptInput input;
    input.id = "c0ffee";
    input.image_key = "k1";
    input.hosts = "127.0.0.1\tlocalhost\n10.0.0.2 a%b\n";
    input.hostname = "web";
    input.resolv_template = "?nameservers 192.0.2.1\n?search\n";
    // Each line is one instruction and its paths, with the value percent-encoded: a tab becomes
    // %09, a newline %0A, a space %20 and % itself %25, so "a%b" becomes a%25b.
    EXPECT_EQ(preparation(input),
              "root /data/images/k1/rootfs /data/containers/c0ffee\n"
              "file /data/containers/c0ffee/hosts 127.0.0.1%09localhost%0A10.0.0.2%20a%25b%0A\n"
              "file /data/containers/c0ffee/hostname web%0A\n"
              "resolver /data/containers/c0ffee/resolv.conf ?nameservers%20192.0.2.1%0A?search%0A\n");
    // A container in another's namespace uses that one's files.
    input.writes_network_files = false;
    EXPECT_EQ(preparation(input), "root /data/images/k1/rootfs /data/containers/c0ffee\n");
    // With no hosts and no hostname, only the resolver line is left; "=x" passes through as
    // written.
    EXPECT_EQ(network_file_steps("/d", std::nullopt, std::nullopt, std::string("=x\n")), "resolver /d/resolv.conf =x%0A\n");
    // The wait for this start's config.json comes last, with the marker the start wrote.
    input.spec_file = "/home/u s/Bundles/c0ffee/config.json";
    input.start_marker = "0a1b";
    // The space in the spec path is encoded as %20, and the marker follows as written.
    EXPECT_EQ(preparation(input), "root /data/images/k1/rootfs /data/containers/c0ffee\n"
                                  "fresh /home/u%20s/Bundles/c0ffee/config.json 0a1b\n");
}

TEST(ContainerStart, StagedMountsAreOpenedByTheAgent) {
    // Binds of shared folders and subpath mounts are staged; a plain volume, the engine's
    // socket and a bind that no share holds are not.
    Mount shared = bind("/home/u/src dir", "/src");
    shared.share = "/home/u";
    Mount whole = bind("/run/host/share0", "/t");
    whole.share = "/run/host/share0";
    Mount socket = bind("/run/docker.sock", "/var/run/docker.sock");
    // Indices: 0 shared bind, 1 plain volume, 2 socket, 3 subpath volume, 4 bind with no share, 5
    // bind of a whole share.
    std::vector<Mount> mounts = {shared,       volume("data", "/data"), socket, volume("v", "/v", std::string("a/b")),
                                 bind("/etc", "/x"), whole};
    std::vector<bool> staged;
    for (auto& mount : mounts) staged.push_back(is_staged(mount));
    EXPECT_EQ(staged, (std::vector<bool>{true, false, false, true, false, true}));
    // The point joins the container id and the mount's index under /run/torka/binds.
    EXPECT_EQ(staging_point("c0ffee", 3), "/run/torka/binds/c0ffee/3");

    ScriptInput input;
    input.id = "c0ffee";
    input.image_key = "k1";
    input.writes_network_files = false;
    input.mounts = mounts;
    input.spec_file = "/b/config.json";
    input.start_marker = "0a1b";
    // A share line gives the share, the source's rest below it ("src dir" becomes src%20dir) and
    // the staging point. Points take each mount's index in the full list (0, 3, 5), so unstaged
    // mounts still use up indices. A bind of the whole share leaves the middle field empty, hence
    // the two spaces.
    EXPECT_EQ(preparation(input), "root /data/images/k1/rootfs /data/containers/c0ffee\n"
                                  "share /home/u src%20dir /run/torka/binds/c0ffee/0\n"
                                  "subpath /data/volumes/v/_data a/b /run/torka/binds/c0ffee/3\n"
                                  "share /run/host/share0  /run/torka/binds/c0ffee/5\n"
                                  "fresh /b/config.json 0a1b\n");
}

TEST(ContainerStart, OutputGivesSourcesAndUserFiles) {
    std::vector<Mount> mounts = {volume("v", "/v", std::string("sub/dir")), bind("/h", "/h"),
                                 volume("w", "/w", std::string("x"))};
    std::string output =
        "noise\n"
        "TORKASOURCE 0 /sub/real\n"
        "TORKASOURCE 2 /\n"
        "TORKASOURCE 7 /beyond\n"       // no such mount
        "TORKASOURCE 1 relative\n"      // not a path
        "TORKASOURCE x /y\n"
        "TORKAPASSWD " + base64_encode("root:x:0:0::/root:/bin/sh\n") + "\n"
        "TORKAGROUPFILE \n";
    // Only indices 0 and 2 survive. The reported path is joined to the volume's root, so /sub/real
    // becomes /data/volumes/v/_data/sub/real, and "/" gives the root itself.
    auto read = read_output(output, mounts);
    ASSERT_EQ(read.sources.size(), 2u);
    EXPECT_EQ(read.sources.at(0), "/data/volumes/v/_data/sub/real");
    EXPECT_EQ(read.sources.at(2), "/data/volumes/w/_data");
    EXPECT_EQ(read.passwd, "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(read.group, "");  // an image without /etc/group prints nothing after the marker

    // "%%%" isn't valid base64, so passwd stays unset. With no group marker, group is unset too,
    // unlike the empty group that was present above.
    auto none = read_output("TORKAPASSWD %%%\n", mounts);
    EXPECT_FALSE(none.passwd.has_value());
    EXPECT_FALSE(none.group.has_value());
}

// The device lines run the VM's stat on each node (quoted) and give back its raw mode,
// major and minor; a node that isn't there prints nothing after its index.
TEST(ContainerStart, DeviceNodes) {
    ScriptInput input;
    input.id = "c0ffee";
    input.image_key = "k";
    input.devices = {"/dev/fuse", "/dev/it's"};
    // Devices alone are enough to make a script, with no mounts at all.
    std::string text = script(input).value_or("");
    EXPECT_NE(text.find("echo \"TORKADEVICE 0 $(stat -L -c '%f %t %T' '/dev/fuse' 2>/dev/null)\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("'/dev/it'\\''s'"), std::string::npos) << text;

    // The fields are hex: a is major 10 and e5 is minor 229; fd and 10 give 253 and 16. Index 1
    // has no fields, index 3 has the mode zz and "x" is no index, so only 0 and 2 are kept.
    auto read = read_output("TORKADEVICE 0 21b6 a e5\nTORKADEVICE 1 \nTORKADEVICE 2 61b0 fd 10\n"
                            "TORKADEVICE 3 zz 1 2\nTORKADEVICE x 21b6 1 3\n",
                            {});
    ASSERT_EQ(read.devices.size(), 2u);
    EXPECT_EQ(read.devices.at(0).mode, 0x21b6u);
    EXPECT_EQ(read.devices.at(0).major, 10);
    EXPECT_EQ(read.devices.at(0).minor, 229);
    EXPECT_EQ(read.devices.at(2).major, 253);
    EXPECT_EQ(read.devices.at(2).minor, 16);
}

}  // namespace

TEST(ContainerStart, RuntimeFailuresInTheWordsTheCliReads) {
    struct Case {
        const char* message;
        const char* program;
        const char* expected;
    };
    // A missing program and a refused permission are rewritten as exec: "<program>" from the given
    // program; a chdir failure and an unterminated backtick come back unchanged.
    const Case cases[] = {
        {"executable file `nosuch` not found in $PATH: No such file or directory", "nosuch",
         "exec: \"nosuch\": executable file not found in $PATH"},
        {"executable file `/bin/a b` not found in $PATH: No such file or directory", "/bin/a b",
         "exec: \"/bin/a b\": executable file not found in $PATH"},
        {"open executable: Permission denied", "/etc/passwd", "exec: \"/etc/passwd\": permission denied"},
        {"chdir `/etc/passwd`: Not a directory", "true", "chdir `/etc/passwd`: Not a directory"},
        {"executable file `unterminated", "x", "executable file `unterminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContainerStart::runtime_failure(c.message, c.program), c.expected);
}

TEST(ContainerStart, DeviceRequestsAreRefusedInDockersWords) {
    // Absent, null and empty DeviceRequests all mean there is no failure to report.
    EXPECT_EQ(ContainerStart::device_request_failure(Json::object()), std::nullopt);
    EXPECT_EQ(ContainerStart::device_request_failure(Json{{"DeviceRequests", nullptr}}), std::nullopt);
    EXPECT_EQ(ContainerStart::device_request_failure(Json{{"DeviceRequests", Json::array()}}), std::nullopt);
    Json gpus = Json::parse(R"({"DeviceRequests": [{"Driver": "", "Count": -1, "Capabilities": [["gpu"]]}]})");
    // The driver is quoted even when empty, and capabilities print as nested brackets with their
    // words separated by spaces.
    EXPECT_EQ(ContainerStart::device_request_failure(gpus), "could not select device driver \"\" with capabilities: [[gpu]]");
    Json two = Json::parse(R"({"DeviceRequests": [{"Driver": "nvidia", "Capabilities": [["gpu", "utility"], ["compute"]]}]})");
    EXPECT_EQ(ContainerStart::device_request_failure(two),
              "could not select device driver \"nvidia\" with capabilities: [[gpu utility] [compute]]");
}
