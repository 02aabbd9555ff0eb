#include "RecordTestEngine.h"

#include "containers/ContainerMounts.h"
#include "vm/ContainerVM.h"

#include <gtest/gtest.h>

#include <filesystem>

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
    for (auto& row : rows)
        EXPECT_EQ(vm_path_of(row.real, "/home/u", "/data/u", shares, in_vm), row.expected) << row.real;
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
    for (auto& row : rows) EXPECT_EQ(hidden_paths(row.source, row.target, engine), row.hidden) << row.source;
}

class MountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        engine->add_image("busybox:latest", Json{{"Volumes", {{"/var/lib/app", Json::object()}}}});
    }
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
        auto mounts = container->mounts(true);
        auto found = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.target == row.target; });
        ASSERT_NE(found, mounts.end());
        EXPECT_EQ(std::count_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.target == row.target; }), 1);
        EXPECT_EQ(found->kind, row.kind);
        if (row.kind == "image") {
            EXPECT_TRUE(found->source.starts_with("/data/images/"));
            EXPECT_TRUE(found->source.ends_with("/rootfs/bin"));
            EXPECT_EQ(found->base_path() + "/bin", found->source);
        } else {
            EXPECT_EQ(found->source, row.source);
        }
        EXPECT_EQ(found->read_only, row.read_only);
        EXPECT_EQ(found->given, row.given);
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
    create(Json{{"Binds", {"shared:/shared", engine->home() + "/h:/h:ro"}}}, "source");
    auto container = create(Json{{"VolumesFrom", {"source:ro"}}});
    std::map<std::string, Mount> by_target;
    for (auto& mount : container->mounts(true)) by_target[mount.target] = mount;
    ASSERT_TRUE(by_target.count("/shared"));
    EXPECT_TRUE(by_target["/shared"].read_only);
    EXPECT_EQ(by_target["/shared"].name, "shared");
    ASSERT_TRUE(by_target.count("/h"));
    EXPECT_TRUE(container->uses("shared"));
    // Without volumes_from the copies are left out.
    for (auto& mount : container->mounts(false)) EXPECT_NE(mount.target, "/shared");
}

// A bind that holds the engine folder (records, bundles, the VM's disks) is refused and
// names it: covers inside the bind can't keep a container from renaming a folder above
// it. A bind inside the engine folder keeps working, wholly covered.
TEST_F(MountsTest, BindsHoldingTheEngineFolderAreRefused) {
    std::string engine_folder = std::filesystem::canonical(engine->home() + "/engine").string();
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
    EXPECT_EQ(found->hidden, std::vector<std::string>{"/b"});
}

TEST_F(MountsTest, InspectForm) {
    auto container = create(Json{{"Binds", {engine->home() + "/h:/h:ro", "named:/n"}}});
    auto json = container->mounts_json();
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0], Json({{"Type", "bind"}, {"Source", engine->home() + "/h"}, {"Destination", "/h"}, {"Mode", "ro"},
                             {"RW", false}, {"Propagation", "rprivate"}}));
    EXPECT_EQ(json[1], Json({{"Type", "volume"}, {"Source", "/data/volumes/named/_data"}, {"Destination", "/n"},
                             {"Mode", ""}, {"RW", true}, {"Propagation", ""}, {"Name", "named"}, {"Driver", "local"}}));
    EXPECT_EQ(json[2]["Destination"], "/var/lib/app");
}

}  // namespace
