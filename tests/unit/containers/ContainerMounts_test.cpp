/*
 * Tests how a container's mounts are worked out. It starts with the pure rules: parsing a bind
 * entry, mapping a host path to its VM path and the share that holds it, and the engine folders to
 * hide inside a bind. Then, through a RecordTestEngine that creates containers from an API-style
 * body, it checks the Mount list built from Binds, Mounts, Tmpfs, VolumesFrom and the image's
 * declared volumes, bind volumes, refused binds and the inspect form. The fixture image declares
 * /var/lib/app, so each container gets that volume unless something else takes its target.
 */
#include "RecordTestEngine.h"

#include "containers/ContainerMounts.h"
#include "containers/ContainerStart.h"
#include "volumes/DockerVolume.h"
#include "volumes/VolumeRegistry.h"
#include "vm/ContainerVM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace Torka::Containers;
using namespace Torka::Containers::ContainerMounts;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

TEST(ContainerMountsRules, ParseBind) {
    struct Row {
        std::string text;
        bool ok;
        std::string source, target, mode;
    };
    // parse_bind splits "source:target[:mode]" and fails on one field, on four fields, or on an
    // empty source or target. The mode passes through unparsed, as "ro,z" shows.
    std::vector<Row> rows = {
        {"/src:/dst", true, "/src", "/dst", ""},
        {"/src:/dst:ro", true, "/src", "/dst", "ro"},
        {"vol:/data:ro,z", true, "vol", "/data", "ro,z"},
        {"/data", false, "", "", ""},
        {"/a:/b:ro:x", false, "", "", ""},
        {":/b", false, "", "", ""},
        {"/a:", false, "", "", ""},
        {"/a::ro", false, "", "", ""},
    };
    for (auto& row : rows) {
        std::string source, target, mode;
        EXPECT_EQ(parse_bind(row.text, source, target, mode), row.ok) << row.text;
        // Outputs are compared only when parsing succeeds; after a failure their contents are left
        // unchecked.
        if (!row.ok) continue;
        EXPECT_EQ(source, row.source);
        EXPECT_EQ(target, row.target);
        EXPECT_EQ(mode, row.mode);
    }
    // Linear in the text: a long entry answers at once instead of recursing per character.
    std::string source, target, mode;
    EXPECT_TRUE(parse_bind("/" + std::string(1 << 20, 'a') + ":/x", source, target, mode));
}

TEST(ContainerMountsRules, VmPathOfRealPaths) {
    // The home folder as reported is /home/u, a link to /data/u; /tmp is the first extra share.
    std::vector<std::string> shares = {"/tmp", "/var/scratch"}, in_vm = {"/run/host/share0", "/run/host/share1"};
    struct Row {
        std::string real;
        std::optional<std::string> expected;
    };
    std::vector<Row> rows = {
        {"/data/u", "/home/u"},
        {"/data/u/src/app", "/home/u/src/app"},
        {"/data/user", std::nullopt},  // beside the home folder, not in it
        {"/tmp", "/run/host/share0"},
        {"/tmp/x/y", "/run/host/share0/x/y"},
        {"/var/scratch/z", "/run/host/share1/z"},
        {"/etc", std::nullopt},
        {"/", std::nullopt},
        {"/data/u/../../etc", std::nullopt},  // never a path the VM would resolve again
        {"relative", std::nullopt},
    };
    // Arguments are the real path, the home folder as reported, its real location, the extra
    // shares and their VM paths. A path maps only when it equals a root or lies below one at a '/'
    // boundary, so "/data/user" is not under "/data/u". The home folder maps back to its reported
    // path and the shares to /run/host/shareN. Relative paths and the root get no VM path.
    for (auto& row : rows)
        EXPECT_EQ(vm_path_of(row.real, "/home/u", "/data/u", shares, in_vm), row.expected) << row.real;

    // The share that holds a path, for the VM to open the path beneath it.
    struct ShareRow {
        std::string real, share, inside;
    } share_rows[] = {
        {"/data/u", "/home/u", ""},
        {"/data/u/src/app", "/home/u", "src/app"},
        {"/tmp", "/run/host/share0", ""},
        {"/var/scratch/z", "/run/host/share1", "z"},
    };
    for (auto& row : share_rows) {
        std::string share;
        // The optional last argument reports which share matched. path_in_share then gives the
        // rest of the VM path below it, empty for the share itself.
        auto in_vm_path = vm_path_of(row.real, "/home/u", "/data/u", shares, in_vm, &share);
        ASSERT_TRUE(in_vm_path) << row.real;
        EXPECT_EQ(share, row.share) << row.real;
        EXPECT_EQ(path_in_share(*in_vm_path, share), row.inside) << row.real;
    }
}

TEST(ContainerMountsRules, HiddenEngineFolders) {
    std::vector<std::string> engine = {"/home/u/.local/share/torka/Containers", "/home/u/.torka"};
    struct Row {
        std::string source, target;
        std::vector<std::string> hidden;
    };
    std::vector<Row> rows = {
        {"/home/u", "/h", {"/h/.torka", "/h/.local/share/torka/Containers"}},
        {"/home/u/.local", "/l/", {"/l/share/torka/Containers"}},
        {"/home/u/.local/share/torka/Containers", "/engine", {"/engine"}},
        {"/home/u/.local/share/torka/Containers/Bundles", "/b", {"/b"}},
        {"/", "/host", {"/host/home/u/.torka", "/host/home/u/.local/share/torka/Containers"}},
        {"/home/u/src", "/src", {}},
        {"/home/u/.torkanot", "/x", {}},
        {"/home/u", "/", {"/.torka", "/.local/share/torka/Containers"}},
    };
    // For each engine folder inside the bind's source, the path it takes under the target is
    // hidden. A source at or inside an engine folder hides the whole target. Matching is by whole
    // components, so ".torkanot" is not ".torka". A trailing '/' on the target is dropped, and a
    // target of "/" doesn't double the slash.
    for (auto& row : rows) EXPECT_EQ(hidden_paths(row.source, row.target, engine), row.hidden) << row.source;
    // A folder inside another one is hidden with it: a cover of its own couldn't be made
    // in the read-only empty one.
    std::vector<std::string> nested = {"/tmp/te-1/torka", "/tmp/te-1", "/tmp/te-10"};
    // "/tmp/te-1/torka" lies in "/tmp/te-1", so only the outer folder is listed. "/tmp/te-10" is a
    // sibling, not a child, of "/tmp/te-1".
    EXPECT_EQ(hidden_paths("/tmp", "/t", nested), (std::vector<std::string>{"/t/te-1", "/t/te-10"}));
}

class MountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own engine, and busybox:latest's config declares a volume at
        // /var/lib/app.
        engine = std::make_unique<RecordTestEngine>();
        engine->add_image("busybox:latest", Json{{"Volumes", {{"/var/lib/app", Json::object()}}}});
    }
    // Builds a create body from the HostConfig and lets `extra` add or overwrite top-level keys.
    // It then creates the container, optionally named, and looks it up by the returned Id. A
    // refused body surfaces as a DockerError thrown from engine->create.
    std::shared_ptr<DockerContainer> create(const Json& host, const std::optional<std::string>& name = std::nullopt,
                                            const Json& extra = Json::object()) {
        Json body = {{"Image", "busybox"}, {"HostConfig", host}};
        for (auto& [key, value] : extra.items()) body[key] = value;
        return engine->containers->find_container(engine->create(body, name)["Id"]);
    }
    std::unique_ptr<RecordTestEngine> engine;
};

TEST_F(MountsTest, TableOfBindsAndMounts) {
    std::string home = engine->home();
    // The link, its target and a folder under /tmp exist so rows can check link resolution and the
    // first extra share.
    std::filesystem::create_directories(home + "/src");
    std::filesystem::create_directories(home + "/real");
    std::filesystem::create_symlink(home + "/real", home + "/link");
    std::filesystem::create_directories("/tmp/torka-mounts-test");
    struct Row {
        Json host;
        std::string target;
        std::string kind, source;
        bool read_only;
        std::optional<std::string> given;
        std::vector<std::string> options = {};
    };
    // source is the path the mount uses, in the VM for shares and volumes; given is the bind or
    // image text as written. "/./src/" is normalised in the source but kept in given, and the
    // docker socket maps to /run/docker.sock. A Mounts tmpfs gets nosuid, nodev, mode=1777 and its
    // size. A Tmpfs entry gets nosuid, nodev and tmpcopyup, then its own options, with "rw" and
    // the empty one dropped.
    std::vector<Row> rows = {
        {{{"Binds", {home + "/src:/src:ro"}}}, "/src", "bind", home + "/src", true, home + "/src"},
        {{{"Binds", {home + "/./src/:/src"}}}, "/src", "bind", home + "/src", false, home + "/./src/"},
        // The VM mounts where the link led at the check, never the link itself.
        {{{"Binds", {home + "/link:/l"}}}, "/l", "bind", home + "/real", false, home + "/link"},
        {{{"Binds", {"/tmp/torka-mounts-test:/t"}}}, "/t", "bind", "/run/host/share0/torka-mounts-test", false,
         "/tmp/torka-mounts-test"},
        {{{"Binds", {"/var/run/docker.sock:/var/run/docker.sock"}}}, "/var/run/docker.sock", "bind",
         "/run/docker.sock", false, "/var/run/docker.sock"},
        {{{"Binds", {"cache:/cache:ro"}}}, "/cache", "volume", "/data/volumes/cache/_data", true, std::nullopt},
        // Binds win over Mounts for one target.
        {{{"Binds", {home + "/src:/both"}}, {"Mounts", {{{"Type", "tmpfs"}, {"Target", "/both"}}}}}, "/both", "bind",
         home + "/src", false, home + "/src"},
        {{{"Mounts", {{{"Type", "volume"}, {"Source", "named"}, {"Target", "/n"}, {"ReadOnly", true},
                       {"VolumeOptions", {{"Subpath", "sub/dir"}}}}}}},
         "/n", "volume", "/data/volumes/named/_data/sub/dir", true, std::nullopt},
        {{{"Mounts", {{{"Type", "tmpfs"}, {"Target", "/scratch"}, {"TmpfsOptions", {{"SizeBytes", 1048576}}}}}}},
         "/scratch", "tmpfs", "tmpfs", false, std::nullopt, {"nosuid", "nodev", "mode=1777", "size=1048576"}},
        {{{"Tmpfs", {{"/run", "rw,size=64m,,noexec"}}}}, "/run", "tmpfs", "tmpfs", false, std::nullopt,
         {"nosuid", "nodev", "tmpcopyup", "size=64m", "noexec"}},
        {{{"Mounts", {{{"Type", "image"}, {"Source", "busybox"}, {"Target", "/img"}, {"ImageOptions", {{"Subpath", "bin"}}}}}}},
         "/img", "image", "", true, "busybox"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.host.dump());
        auto container = create(row.host);
        // true takes in volumes copied by VolumesFrom. Exactly one mount may have the row's
        // target, so the Bind and the Mount on /both can't both survive.
        auto mounts = container->mounts(true);
        auto found = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.target == row.target; });
        ASSERT_NE(found, mounts.end());
        EXPECT_EQ(std::count_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.target == row.target; }), 1);
        EXPECT_EQ(found->kind, row.kind);
        // An image mount's source holds a folder under /data/images/ that the row doesn't fix. So
        // only its shape is checked: it ends in rootfs/bin and equals base_path plus the Subpath.
        if (row.kind == "image") {
            EXPECT_TRUE(found->source.starts_with("/data/images/"));
            EXPECT_TRUE(found->source.ends_with("/rootfs/bin"));
            EXPECT_EQ(found->base_path() + "/bin", found->source);
        } else {
            EXPECT_EQ(found->source, row.source);
        }
        EXPECT_EQ(found->read_only, row.read_only);
        EXPECT_EQ(found->given, row.given);
        // Options are compared only for rows that list them.
        if (!row.options.empty()) {
            EXPECT_EQ(found->options, row.options);
        }
    }
}

TEST_F(MountsTest, DeclaredVolumesKeepTheirNames) {
    auto container = create(Json::object());
    auto first = container->mounts(true);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].target, "/var/lib/app");
    ASSERT_TRUE(first[0].name);
    // The anonymous volume for the declared /var/lib/app gets an id-shaped name, and a second
    // mounts call returns the same name. It is listed as anonymous and counted as used.
    EXPECT_TRUE(DockerId::is_id(*first[0].name));
    EXPECT_EQ(container->mounts(true)[0].name, first[0].name);
    EXPECT_EQ(container->anonymous_volumes(), std::vector<std::string>{*first[0].name});
    EXPECT_TRUE(container->uses(*first[0].name));
    // A bind on the declared target takes its place: no anonymous volume.
    std::filesystem::create_directories(engine->home() + "/app");
    auto bound = create(Json{{"Binds", {engine->home() + "/app:/var/lib/app"}}});
    EXPECT_TRUE(bound->anonymous_volumes().empty());
}

TEST_F(MountsTest, VolumesFromCopiesVolumesAndBindsReadOnlyWhenAsked) {
    // The "source" container holds a named volume and a read-only bind. VolumesFrom with ":ro"
    // copies both, which makes the volume read-only too.
    create(Json{{"Binds", {"shared:/shared", engine->home() + "/h:/h:ro"}}}, "source");
    auto container = create(Json{{"VolumesFrom", {"source:ro"}}});
    std::map<std::string, Mount> by_target;
    for (auto& mount : container->mounts(true)) by_target[mount.target] = mount;
    ASSERT_TRUE(by_target.count("/shared"));
    EXPECT_TRUE(by_target["/shared"].read_only);
    EXPECT_EQ(by_target["/shared"].name, "shared");
    ASSERT_TRUE(by_target.count("/h"));
    // The copied volume counts as used by the new container.
    EXPECT_TRUE(container->uses("shared"));
    // Without volumes_from the copies are left out.
    for (auto& mount : container->mounts(false)) EXPECT_NE(mount.target, "/shared");
}

// A bind that holds the engine folder (records, bundles, the VM's disks) is refused and
// names it: covers inside the bind can't keep a container from renaming a folder above
// it. A bind inside the engine folder keeps working, wholly covered.
TEST_F(MountsTest, BindsHoldingTheEngineFolderAreRefused) {
    // The message names the engine folder by its canonical path, so the match holds whatever links
    // home() goes through.
    std::string engine_folder = std::filesystem::canonical(engine->home() + "/engine").string();
    // A bind of the home folder, a bind of the engine folder written with "./" and a trailing '/',
    // and a Mounts bind of the home folder. Each must fail at create with status 400 and a message
    // naming the folder.
    std::vector<Json> hosts = {
        Json{{"Binds", {engine->home() + ":/h"}}},
        Json{{"Binds", {engine->home() + "/./engine/:/e:ro"}}},
        Json{{"Mounts", {{{"Type", "bind"}, {"Source", engine->home()}, {"Target", "/h"}}}}},
    };
    for (auto& host : hosts) {
        SCOPED_TRACE(host.dump());
        try {
            create(host);
            ADD_FAILURE() << "made";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_NE(std::string(error.what()).find("holds Torka's engine folder " + engine_folder + ","),
                      std::string::npos)
                << error.what();
        }
    }
    auto project = create(Json{{"Binds", {engine->home() + "/engine/Bundles:/b"}}});
    auto bundles = project->mounts(true);
    auto found = std::find_if(bundles.begin(), bundles.end(), [](const Mount& m) { return m.target == "/b"; });
    ASSERT_NE(found, bundles.end());
    // A bind from inside the engine folder is allowed, but a cover hides its whole target.
    EXPECT_EQ(found->hidden, std::vector<std::string>{"/b"});
}

// A volume made with type=none,o=bind,device=DIR mounts DIR as the VM sees it, made by
// `docker volume create` or by a `--mount` with volume options; inspect shows the volume.
TEST_F(MountsTest, BindVolumesMountTheirHostFolder) {
    std::string folder = engine->home() + "/shared";
    std::filesystem::create_directories(folder);
    bool made = false;
    // `made` reports whether this call created the volume. The "o" option "bind,ro" later makes
    // mounts of it read-only.
    engine->volumes->volume("bound", {}, false, {{"type", "none"}, {"o", "bind,ro"}, {"device", folder}}, made);
    ASSERT_TRUE(made);
    Json driver = {{"DriverConfig", {{"Options", {{"type", "none"}, {"o", "bind"}, {"device", folder}}}}}};
    // "bound" is the volume made above, and "plain" is an ordinary named volume made on use.
    // "fresh" is made from the --mount's DriverConfig options, which the find below confirms.
    auto container = create(Json{{"Binds", {"bound:/b", "plain:/p"}},
                                 {"Mounts", {{{"Type", "volume"}, {"Source", "fresh"}, {"Target", "/f"},
                                              {"VolumeOptions", driver}}}}});
    ASSERT_TRUE(engine->volumes->find("fresh"));
    // bind_device returns the folder given as the device option.
    EXPECT_EQ(engine->volumes->find("fresh")->bind_device(), folder);

    std::map<std::string, Mount> by_target;
    for (auto& mount : container->mounts(true)) by_target[mount.target] = mount;
    for (const char* target : {"/b", "/f"}) {
        SCOPED_TRACE(target);
        const Mount& mount = by_target.at(target);
        EXPECT_EQ(mount.kind, "volume");
        EXPECT_EQ(mount.device, folder);
        EXPECT_EQ(mount.source, folder);  // the home folder has the same path in the VM
        EXPECT_EQ(mount.share, engine->home());
        // given keeps the volume's own path under /data/volumes, while source points at the
        // folder.
        EXPECT_EQ(mount.given, "/data/volumes/" + *mount.name + "/_data");
    }
    EXPECT_TRUE(by_target.at("/b").read_only);  // "ro" among the options
    EXPECT_FALSE(by_target.at("/f").read_only);
    EXPECT_FALSE(by_target.at("/p").device);
    // A plain volume has no device and mounts its _data folder.
    EXPECT_EQ(by_target.at("/p").source, "/data/volumes/plain/_data");

    // The start makes and fills plain volumes only: a bind volume's folder is the host's.
    std::vector<Mount> list = {by_target.at("/b"), by_target.at("/p")};
    auto steps = ContainerStart::volume_steps(list);
    ASSERT_EQ(steps.size(), 1u);
    // The one step produced names the plain volume's _data path.
    EXPECT_NE(steps[0].find("/data/volumes/plain/_data"), std::string::npos);
    // While the bound folder exists, the start's check passes.
    EXPECT_NO_THROW(check_bind_volumes(list, engine->paths()));

    Json inspect = container->mounts_json();
    auto bound = std::find_if(inspect.begin(), inspect.end(), [](const Json& m) { return m["Destination"] == "/b"; });
    ASSERT_NE(bound, inspect.end());
    // Inspect shows a bind volume like any volume: its /data/volumes path as Source rather than
    // the host folder, with Mode "ro" and RW false.
    EXPECT_EQ(*bound, Json({{"Type", "volume"}, {"Source", "/data/volumes/bound/_data"}, {"Destination", "/b"},
                            {"Mode", "ro"}, {"RW", false}, {"Propagation", ""}, {"Name", "bound"}, {"Driver", "local"}}));

    // A folder outside the shares makes no volume; one that went away fails the start's check.
    EXPECT_THROW(engine->volumes->volume("outside", {}, false, {{"type", "none"}, {"o", "bind"}, {"device", "/etc"}}, made),
                 DockerError);
    // The refused volume isn't kept.
    EXPECT_FALSE(engine->volumes->find("outside"));
    std::filesystem::remove(folder);
    try {
        // With the folder removed, the check throws a 400 naming the missing path.
        check_bind_volumes(container->mounts(true), engine->paths());
        ADD_FAILURE() << "a missing folder passed";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_NE(std::string(error.what()).find("bind source path does not exist: " + folder), std::string::npos);
    }
}

// --tmpfs (HostConfig.Tmpfs) is mounted but shown only in HostConfig; a tmpfs of
// HostConfig.Mounts is listed, with an empty source.
TEST_F(MountsTest, InspectListsMountedTmpfsButNotTheTmpfsMap) {
    auto container = create(Json{{"Tmpfs", {{"/t", "size=1m"}}}, {"Mounts", {{{"Type", "tmpfs"}, {"Target", "/m"}}}}});
    auto mounts = container->mounts(true);
    EXPECT_EQ(std::count_if(mounts.begin(), mounts.end(), [](const Mount& m) { return m.target == "/t"; }), 1);
    Json inspect = container->mounts_json();
    std::vector<std::string> targets;
    for (auto& item : inspect) targets.push_back(item["Destination"]);
    // Only /m and the declared /var/lib/app appear in inspect. /t is in the mount list once but
    // left out of mounts_json.
    EXPECT_EQ(targets, (std::vector<std::string>{"/m", "/var/lib/app"}));
    EXPECT_EQ(inspect[0], Json({{"Type", "tmpfs"}, {"Source", ""}, {"Destination", "/m"}, {"Mode", ""}, {"RW", true},
                                {"Propagation", ""}}));
}

TEST_F(MountsTest, InspectForm) {
    auto container = create(Json{{"Binds", {engine->home() + "/h:/h:ro", "named:/n"}}});
    auto json = container->mounts_json();
    // Two binds plus the declared volume give three entries: the Binds in order, then the declared
    // one.
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0], Json({{"Type", "bind"}, {"Source", engine->home() + "/h"}, {"Destination", "/h"}, {"Mode", "ro"},
                             {"RW", false}, {"Propagation", "rprivate"}}));
    // The bind reports its host path with rprivate propagation. The named volume reports its
    // /data/volumes path, no propagation, and adds its Name and Driver.
    EXPECT_EQ(json[1], Json({{"Type", "volume"}, {"Source", "/data/volumes/named/_data"}, {"Destination", "/n"},
                             {"Mode", ""}, {"RW", true}, {"Propagation", ""}, {"Name", "named"}, {"Driver", "local"}}));
    EXPECT_EQ(json[2]["Destination"], "/var/lib/app");
}

}  // namespace
