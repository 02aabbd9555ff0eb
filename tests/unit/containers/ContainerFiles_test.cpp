// The pure rules of the container file endpoints: archive sources, stat fields, the files
// view, the writable check, the change list and the owner lookup for copies.
#include "containers/ContainerFiles.h"

#include "base/DockerError.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

using namespace ContainerFiles;

// archive_source normalizes a path lexically from "/" and splits it into a folder and a last name.
// For example, "/a//b/./c/" becomes "/a/b" and "c/": the trailing slash stays on the name, and
// ".." cannot climb above "/".
TEST(ContainerFiles, ArchiveSource) {
    struct Row {
        const char* path;
        const char* folder;
        const char* name;
    } rows[] = {
        {"/etc/passwd", "/etc", "passwd"}, {"/etc/", "/", "etc/"},   {"/etc/.", "/etc", "."},
        {"/", "/", "."},                   {"a/../b", "/", "b"},     {"../../x", "/", "x"},
        {"etc", "/", "etc"},               {"/a//b/./c/", "/a/b", "c/"}, {"/..", "/", "."},
        {"/a/b/..", "/", "a"},
    };
    // Each row reports its path on failure, since the rows share one loop.
    for (auto& row : rows) {
        auto [folder, name] = archive_source(row.path);
        EXPECT_EQ(folder, row.folder) << row.path;
        EXPECT_EQ(name, row.name) << row.path;
    }
}

TEST(ContainerFiles, SmallTextRules) {
    // Only carriage returns and new lines are trimmed from both ends; the spaces in " a " are
    // kept.
    EXPECT_EQ(trim_newlines("\r\n/x/y\n\n"), "/x/y");
    EXPECT_EQ(trim_newlines(" a \n"), " a ");
    EXPECT_EQ(parse_hex("41ed"), 0x41ed);
    EXPECT_EQ(parse_hex("A1FF"), 0xa1ff);
    // An empty string, text that is not hexadecimal and an over-long number all give -1 rather
    // than a partial value.
    EXPECT_EQ(parse_hex(""), -1);
    EXPECT_EQ(parse_hex("1234567890abcdef"), -1);
    EXPECT_EQ(parse_hex("12g"), -1);
    EXPECT_EQ(last_chars("short"), "short");
    std::string many(290, 'a');
    // The text is 310 ASCII bytes followed by the two-byte é, making 312 bytes and 311 characters.
    std::string text = many + std::string(20, 'b') + "\xc3\xa9";  // 311 characters, the last two bytes one
    std::string last = last_chars(text);
    // last_chars keeps the last 300 characters: it drops 11 a's, keeping 279 a's, 20 b's and é,
    // which is 300 characters in 301 bytes, so the two-byte character is not split.
    EXPECT_EQ(last.size(), 301u);
    EXPECT_TRUE(last.starts_with(std::string(279, 'a') + "b"));
}

// api_mode turns a raw st_mode into API mode bits, keeping the permission bits and setting a high
// flag for each file type and special bit. For example, 0x41ed, a directory with 0755, becomes
// 0x80000000 | 0755, and the -1 of a failed parse becomes 0.
TEST(ContainerFiles, ApiModes) {
    struct Row {
        int64_t raw;
        uint32_t mode;
    } rows[] = {
        {0x41ed, 0x80000000u | 0755}, {0x81a4, 0644},  {0xa1ff, 0x8000000u | 0777}, {0x61b0, 0x4000000u | 0660},
        {0x21b6, 0x4200000u | 0666},  {0x11a4, 0x2000000u | 0644}, {0xc1ed, 0x1000000u | 0755},
        {0x89ed, 0x800000u | 0755},   {0x45ed, 0x80000000u | 0x400000u | 0755}, {0x43ff, 0x80000000u | 0x100000u | 0777},
        {-1, 0},
    };
    // std::hex prints the failing raw value in the same form as the rows.
    for (auto& row : rows) EXPECT_EQ(api_mode(row.raw), row.mode) << std::hex << row.raw;
}

// A relative link target is resolved from the link's folder and an absolute one is kept; ".."
// stops at "/" and a trailing slash is dropped.
TEST(ContainerFiles, UnresolvedLinkTargets) {
    EXPECT_EQ(unresolved_link_target("/a/l", "x"), "/a/x");
    EXPECT_EQ(unresolved_link_target("/a/l", "/elsewhere/y"), "/elsewhere/y");
    EXPECT_EQ(unresolved_link_target("/l", "../../x"), "/x");
    EXPECT_EQ(unresolved_link_target("/a/b/l", ".."), "/a");
    EXPECT_EQ(unresolved_link_target("/a/l", "d/"), "/a/d");
}

// Builds a plain mount with no share, no given path and no hidden paths, leaving those to the
// tests that need them.
Mount mount_of(std::string kind, std::string source, std::string target, bool read_only = false,
               std::optional<std::string> subpath = std::nullopt) {
    Mount mount;
    mount.kind = std::move(kind);
    mount.source = std::move(source);
    mount.target = std::move(target);
    mount.read_only = read_only;
    mount.subpath = std::move(subpath);
    return mount;
}

// A bind of a path held by a share: share is the shared folder, and given repeats the source as
// the path the client named.
Mount shared_bind(std::string source, std::string share, std::string target, bool read_only = false) {
    Mount mount = mount_of("bind", std::move(source), std::move(target), read_only);
    mount.share = std::move(share);
    mount.given = mount.source;
    return mount;
}

// files_view writes a vroot command line. Each mount becomes a flag followed by a quoted base
// folder, a quoted path inside it and the target, and the root filesystem comes last.
TEST(ContainerFiles, FilesViewBindsMountsAndNetworkFiles) {
    std::vector<Mount> mounts = {
        shared_bind("/home/u/it's", "/home/u", "/srv/data/deep", true),
        mount_of("volume", "/data/volumes/v/_data/sub", "/srv", false, "sub"),
        mount_of("tmpfs", "tmpfs", "/run"),
        shared_bind("/home/u/hosts", "/home/u", "/etc/hosts"),
    };
    // The container folder supplies the hostname and resolv.conf files, added with -o. The tmpfs
    // mount does not appear in the view.
    std::string view = files_view(mounts, std::string("/data/containers/abc"), "/data/containers/abc/rootfs");
    // The volume is split into its _data folder and its subpath. The quote in "it's" is closed,
    // escaped and reopened. /srv comes before /srv/data/deep, which lies inside it.
    EXPECT_EQ(view,
              "vroot -b '/data/volumes/v/_data' 'sub' '/srv' "
              "-B '/home/u' 'hosts' '/etc/hosts' "
              "-o '/data/containers/abc/hostname' '.' '/etc/hostname' "
              "-o '/data/containers/abc/resolv.conf' '.' '/etc/resolv.conf' "
              "-R '/home/u' 'it'\\''s' '/srv/data/deep' "
              "/data/containers/abc/rootfs");
    // With no mounts and no container folder, only the root filesystem is left.
    EXPECT_EQ(files_view({}, std::nullopt, "/r"), "vroot /r");
}

TEST(ContainerFiles, FilesViewOpensBindsAsTheStartDoes) {
    // A bind of a whole share, one with the engine's folders inside (covered after the
    // bind, however deep), one that no share holds, and the engine's socket.
    Mount home = shared_bind("/home/u", "/home/u", "/h");
    // Folders under the bind's target that the view must cover; they become -e entries.
    home.hidden = {"/h/.local/share/Torka", "/h/.local/share/Torka/VM"};
    // A read-only bind of a folder inside a share, which turns into -R with the share and the part
    // inside it.
    Mount runtime = shared_bind("/run/host/share0/te-1", "/run/host/share0", "/s", true);
    runtime.hidden = {"/s"};  // the whole bind is the engine's
    // Its given path differs from its source and no share holds it, so the view leaves this bind
    // out entirely.
    Mount unshared = mount_of("bind", "/etc", "/x");
    unshared.given = "/home/u/x";
    Mount socket = mount_of("bind", "/run/docker.sock", "/var/run/docker.sock");
    // Not a shared bind, so it is opened from its source with -b, like the start does.
    socket.given = "/run/user/0/torka.sock";
    // No container folder is given, so no -o entries for network files appear.
    std::string view = files_view({home, runtime, unshared, socket}, std::nullopt, "/c/rootfs");
    EXPECT_EQ(view,
              "vroot -B '/home/u' '.' '/h' -R '/run/host/share0' 'te-1' '/s' -e '/s' "
              "-b '/run/docker.sock' '.' '/var/run/docker.sock' "
              "-e '/h/.local/share/Torka' -e '/h/.local/share/Torka/VM' /c/rootfs");
    // Nothing of the VM stands in for a folder that no share holds: not the VM's /etc.
    EXPECT_EQ(view.find("/etc"), std::string::npos);
}

// check_writable refuses with 400 when a path lies in a read-only mount, or outside every mount
// while the root filesystem is read-only; the deepest mount holding the path decides.
TEST(ContainerFiles, WritableCheck) {
    std::vector<Mount> mounts = {
        mount_of("bind", "/a", "/data", true),
        mount_of("volume", "/v", "/data/rw"),
        mount_of("bind", "/b", "/ro/"),
    };
    // Applied after construction; the "/ro/" target still holds "/ro/y" despite its trailing
    // slash.
    mounts[2].read_only = true;
    // A folder inside the writable volume that is covered read-only.
    mounts[1].hidden = {"/data/rw/engine"};
    struct Row {
        const char* path;
        bool read_only_root;
        const char* error;  // nullptr: writable
    } rows[] = {
        {"/data", false, "mounted volume is marked read-only"},
        {"/data/x", false, "mounted volume is marked read-only"},
        {"/data/rw", true, nullptr},
        {"/data/rw/deeper", false, nullptr},
        {"/datax", false, nullptr},
        {"/datax", true, "container rootfs is marked read-only"},
        {"/ro/y", false, "mounted volume is marked read-only"},
        // The cover over the engine's folder inside a writable bind is read-only.
        {"/data/rw/engine", false, "mounted volume is marked read-only"},
        {"/data/rw/engine/state.json", false, "mounted volume is marked read-only"},
        {"/data/rw/engineer", false, nullptr},
    };
    // A row passes either by not throwing when error is null, or by throwing exactly the expected
    // 400 message.
    for (auto& row : rows) {
        try {
            check_writable(mounts, row.read_only_root, row.path);
            EXPECT_EQ(row.error, nullptr) << row.path;
        } catch (const DockerError& error) {
            ASSERT_NE(row.error, nullptr) << row.path;
            EXPECT_EQ(error.status(), 400);
            EXPECT_STREQ(error.what(), row.error) << row.path;
        }
    }
}

// read_changes parses "kind path" records and drops bad records, hidden paths and everything under
// them; the result is sorted by path.
TEST(ContainerFiles, ChangeList) {
    std::vector<std::string> hidden = {"/etc/hosts", "/etc/hostname", "/etc/resolv.conf", "/dev", "/proc",
                                       "/sys", "/.dockerenv", "/mnt/volume"};
    // NUL-terminated records: a name keeps its new lines and blanks, and a new line in one
    // can't make a second record.
    std::string records[] = {
        "0 /tmp", "1 /tmp/new file", "0 /etc", "1 /etc/hosts", "1 /etc/hostname", "1 /.dockerenv", "2 /etc/motd",
        "0 /mnt", "1 /mnt/volume", "1 /mnt/volume/x", "x /bad", " 1 /empty-kind", "1 ", "99999999999 /big",
        "3 /no-such-kind", "1 relative", "0 /var", "1 /var/log", "1 / spaced ",
        "1 /tmp/a\n2 /etc/passwd", "1 /tmp/b\n",
    };
    std::string output;
    // Each record ends with a NUL, as read_changes expects.
    for (auto& record : records) output += record + std::string(1, '\0');
    auto changes = read_changes(output, hidden);
    std::vector<std::pair<int, std::string>> got;
    for (auto& change : changes) got.emplace_back(change.kind, change.path);
    // Dropped: a kind that is not a number, a leading blank, an empty path, an overflowing number,
    // kind 3 and a relative path. "/ spaced " sorts first because a space sorts before "e". /mnt
    // is dropped too, while /etc, /tmp and /var stay.
    std::vector<std::pair<int, std::string>> expected = {
        {1, "/ spaced "}, {0, "/etc"}, {2, "/etc/motd"}, {0, "/tmp"}, {1, "/tmp/a\n2 /etc/passwd"}, {1, "/tmp/b\n"},
        {1, "/tmp/new file"}, {0, "/var"}, {1, "/var/log"},
    };
    EXPECT_EQ(got, expected);
    // Empty output gives an empty list.
    EXPECT_TRUE(read_changes("", hidden).empty());
    // Lines without NULs are one record, never a list.
    EXPECT_EQ(read_changes("1 /a\n1 /b\n", hidden).size(), 1u);
}

// owner_ids turns a "user[:group]" text into ids, using the container's passwd and group text for
// names.
TEST(ContainerFiles, OwnersForCopies) {
    // The "odd" entry has a uid that is not a number, so it cannot be matched by name.
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nweb:x:33:44::/:/bin/false\nodd:x:abc:1::/:\n";
    std::string group = "root:x:0:\nstaff:x:50:\n";
    struct Row {
        const char* user;
        int64_t uid, gid;
    } rows[] = {
        {"web", 33, 44}, {"33", 33, 44}, {"1000", 1000, 0}, {"web:staff", 33, 50}, {"web:7", 33, 7},
        {"1000:staff", 1000, 50}, {":staff", 0, 50},
    };
    for (auto& row : rows) {
        auto [uid, gid] = owner_ids(row.user, passwd, group);
        EXPECT_EQ(uid, row.uid) << row.user;
        EXPECT_EQ(gid, row.gid) << row.user;
    }
    struct Refusal {
        const char* user;
        const char* message;
    } refusals[] = {
        {"nobody", "failed to look up user \"nobody\" in container: no matching entries in passwd file"},
        {"odd", "failed to look up user \"odd\" in container: no matching entries in passwd file"},
        {"web:wheel", "failed to look up group \"wheel\" in container: no matching entries in group file"},
    };
    // Each refusal must throw a 400 with the exact message; ADD_FAILURE records a row that did not
    // throw without stopping the loop.
    for (auto& refusal : refusals) {
        try {
            owner_ids(refusal.user, passwd, group);
            ADD_FAILURE() << refusal.user;
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_STREQ(error.what(), refusal.message);
        }
    }
}

// A commit keeps what the container ran with: the image's entry point and variables stay
// unless the container changed them, and nulls the client sent change nothing.
TEST(ContainerCommitConfig, KeepsTheSettingsTheContainerRanWith) {
    // Volumes is null in the image, so a container's Volumes stand on their own.
    Json image = Json::parse(R"({"Env": ["PATH=/bin", "K=v"], "Entrypoint": ["/entry.sh"], "Cmd": ["serve"],
                                 "WorkingDir": "/app", "User": "app", "Labels": {"a": "1"},
                                 "ExposedPorts": {"80/tcp": {}}, "Volumes": null, "StopSignal": "SIGQUIT"})");
    struct Case {
        const char* name;
        const char* container;
        const char* expected;  // the members of the result that are checked
    };
    // Case 1 shows that nulls and empty strings or objects keep the image's values. Case 2 shows
    // Env merged by variable: K is replaced in place and A appended, while labels and exposed
    // ports are merged. Case 3 shows that a given entry point sets Cmd to null.
    const Case cases[] = {
        {"a container of the docker CLI with nothing set",
         R"({"Env": null, "Cmd": null, "Entrypoint": null, "WorkingDir": "", "User": "", "Labels": {}})",
         R"({"Env": ["PATH=/bin", "K=v"], "Entrypoint": ["/entry.sh"], "Cmd": ["serve"], "WorkingDir": "/app",
             "User": "app", "Labels": {"a": "1"}, "ExposedPorts": {"80/tcp": {}}, "StopSignal": "SIGQUIT"})"},
        {"variables and arguments given",
         R"({"Env": ["K=w", "A=1"], "Cmd": ["hi"], "Labels": {"b": "2"}, "ExposedPorts": {"53/udp": {}},
             "Volumes": {"/data": {}}})",
         R"({"Env": ["PATH=/bin", "K=w", "A=1"], "Entrypoint": ["/entry.sh"], "Cmd": ["hi"],
             "Labels": {"a": "1", "b": "2"}, "ExposedPorts": {"80/tcp": {}, "53/udp": {}},
             "Volumes": {"/data": {}}})"},
        {"an entry point given drops the image's command",
         R"({"Entrypoint": ["sh"], "User": "1000", "WorkingDir": "/w", "StopSignal": "SIGTERM"})",
         R"({"Entrypoint": ["sh"], "Cmd": null, "User": "1000", "WorkingDir": "/w", "StopSignal": "SIGTERM"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image config comes first and the container's config second.
        Json result = ContainerFiles::committed_config(image, Json::parse(c.container));
        Json expected = Json::parse(c.expected);
        // Only the members listed in expected are compared, so extra members in the result are not
        // checked.
        for (auto& [key, value] : expected.items()) EXPECT_EQ(result[key], value) << key;
    }
}

}  // namespace
}  // namespace Torka::Containers
