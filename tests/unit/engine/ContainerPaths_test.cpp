/*
 * Unit tests pin down how ContainerPaths turns an engine folder into absolute paths and how its
 * answers follow the environment. Most tests build a FixedPlaces first, so HOME, the XDG variables
 * and the TORKA_* variables have known values. A later ScopedEnvironment in the same test
 * overrides only the variables it names. The root given to the constructor is normalised before
 * anything is derived from it, so every expected socket, log and file path rests on that
 * normalised root. The prepare tests work in a TempFolder and check folder modes, and which
 * folders exist after a refusal or a failure.
 */
#include "engine/ContainerPaths.h"

#include <system_error>
#include <unistd.h>

#include "base/DockerError.h"
#include "engine/Paths.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::ScopedEnvironment;
using Testing::TempFolder;

// A home and XDG layout that does not depend on the machine running the tests.
struct FixedPlaces {
    // The std::nullopt entries unset the three TORKA_* variables, so a developer's own settings
    // can't move the default root, the current engine or the VM folder. Tests that need those
    // variables set them again on top.
    ScopedEnvironment environment{{"HOME", "/h"},
                                  {"XDG_DATA_HOME", "/h/data"},
                                  {"XDG_CONFIG_HOME", "/h/config"},
                                  {"XDG_CACHE_HOME", "/h/cache"},
                                  {"XDG_STATE_HOME", "/h/state"},
                                  {"XDG_RUNTIME_DIR", "/run/user/7"},
                                  {"TORKA_ROOT", std::nullopt},
                                  {"TORKA_CONTAINERS_ROOT", std::nullopt},
                                  {"TORKA_CONTAINERS_VM", std::nullopt}};
};

TEST(ContainerPaths, RootIsNormalised) {
    // Relative roots are resolved against the working directory, so the expected values are built
    // from getcwd; the assertion stops the test if the path doesn't fit the buffer.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    struct Case { std::string given, root; };
    // Repeated slashes, "." and ".." are collapsed lexically, and ".." at the top stays at "/".
    // For example, "/../a/.." stays at "/", goes into "a" and comes back to "/". When the working
    // directory is "/", the expected value is written out, because here + "/engine" would give a
    // double slash.
    for (auto& row : std::vector<Case>{
             {"/home/u/Engine///", "/home/u/Engine"},
             {"/home/u/./Engine", "/home/u/Engine"},
             {"/home/u/x/../Engine", "/home/u/Engine"},
             {"//home//u", "/home/u"},
             {"/", "/"},
             {"///", "/"},
             {"/..", "/"},
             {"/../a/..", "/"},
             {"engine", here == "/" ? "/engine" : here + "/engine"},
             {"./a/../b/", here == "/" ? "/b" : here + "/b"},
         }) {
        // The given path is streamed on failure, so the failing row is named in the output.
        EXPECT_EQ(ContainerPaths(row.given).root(), row.root) << row.given;
    }
}

TEST(ContainerPaths, InHome) {
    struct Case { std::string home, root; bool in_home; };
    // is_in_home compares whole path components: "/home/user2" starts with the text "/home/u" but
    // is not under it. The root counts as in home when it equals HOME, and HOME is normalised too,
    // as the "/home//u/." and "/home/u/" rows show.
    for (auto& row : std::vector<Case>{
             {"/home/u", "/home/u", true},
             {"/home/u", "/home/u/Engine", true},
             {"/home/u", "/home/u/a/b/c", true},
             {"/home/u", "/home/user2", false},
             {"/home/u", "/home/u2/Engine", false},
             {"/home/u", "/home", false},
             {"/home/u", "/tmp/x", false},
             {"/home/u/", "/home/u/Engine", true},
             {"/home//u/.", "/home/u", true},
             {"/home/u", "/home/u/../user2", false},
         }) {
        ScopedEnvironment environment{{"HOME", row.home}};
        EXPECT_EQ(ContainerPaths(row.root).is_in_home(), row.in_home) << row.home << " " << row.root;
    }
}

TEST(ContainerPaths, DefaultEngineUsesTheHomeSocketAndLogFolder) {
    FixedPlaces places;
    EXPECT_EQ(ContainerPaths::default_root(), "/h/data/Torka/Containers");
    ContainerPaths paths(ContainerPaths::default_root() + "/");
    EXPECT_TRUE(paths.is_default());
    EXPECT_EQ(paths.enabled_key(), "containers");
    EXPECT_EQ(paths.socket(), "/h/.torka/docker.sock");
    EXPECT_EQ(paths.buildkit_socket(), "/h/.torka/buildkit.sock");
    EXPECT_EQ(paths.docker_host(), "unix:///h/.torka/docker.sock");
    EXPECT_EQ(paths.log(), "/h/state/Torka/Logs/Containers.log");
    EXPECT_EQ(ContainerPaths::socket_folder(), "/h/.torka");
    EXPECT_EQ(ContainerPaths::runtime_folder(), "/run/user/7/torka");
}

// Any other root gets sockets named with a hash of the root, placed in XDG_RUNTIME_DIR/torka. Its
// enabled key is "containers." followed by the root, and its log lives inside the root itself.
TEST(ContainerPaths, OtherEngineUsesAHashedSocketInTheRuntimeFolder) {
    FixedPlaces places;
    ContainerPaths paths("/h/other");
    EXPECT_FALSE(paths.is_default());
    EXPECT_EQ(paths.enabled_key(), "containers./h/other");
    // The first 8 hex digits of SHA-256("/h/other").
    EXPECT_EQ(paths.socket(), "/run/user/7/torka/docker-79296c05.sock");
    EXPECT_EQ(paths.buildkit_socket(), "/run/user/7/torka/buildkit-79296c05.sock");
    EXPECT_EQ(paths.log(), "/h/other/Containers.log");
}

TEST(ContainerPaths, TorkaRootMakesEveryEngineNonDefault) {
    FixedPlaces places;
    // With TORKA_ROOT set, the data, config, cache and state folders all move under it, and
    // default_root() becomes TORKA_ROOT/data/Containers. Yet an engine at exactly that root
    // reports is_default false, so matching the root alone doesn't make an engine default.
    ScopedEnvironment environment{{"TORKA_ROOT", "/t"}, {"XDG_RUNTIME_DIR", std::nullopt}};
    EXPECT_EQ(Paths::data(), "/t/data");
    EXPECT_EQ(Paths::config(), "/t/config");
    EXPECT_EQ(Paths::cache(), "/t/cache");
    EXPECT_EQ(Paths::logs(), "/t/state/Logs");
    EXPECT_EQ(ContainerPaths::default_root(), "/t/data/Containers");
    ContainerPaths paths(ContainerPaths::default_root());
    EXPECT_FALSE(paths.is_default());
    EXPECT_EQ(paths.enabled_key(), "containers./t/data/Containers");
    // Without XDG_RUNTIME_DIR the runtime folder is the user cache folder.
    EXPECT_EQ(paths.socket(), "/h/cache/torka/docker-31b996d7.sock");
    EXPECT_EQ(paths.log(), "/t/data/Containers/Containers.log");
}

// An empty string behaves like an unset variable. XDG_DATA_HOME falls back to HOME/.local/share,
// the runtime folder falls back to XDG_CACHE_HOME/torka, and an empty TORKA_CONTAINERS_VM leaves
// the VM folder inside the root.
TEST(ContainerPaths, EmptyVariablesCountAsUnset) {
    FixedPlaces places;
    ScopedEnvironment environment{{"TORKA_ROOT", ""}, {"XDG_DATA_HOME", ""}, {"TORKA_CONTAINERS_ROOT", ""},
                                  {"XDG_RUNTIME_DIR", ""}, {"TORKA_CONTAINERS_VM", ""}};
    EXPECT_EQ(Paths::data(), "/h/.local/share/Torka");
    EXPECT_EQ(ContainerPaths::current().root(), "/h/.local/share/Torka/Containers");
    EXPECT_TRUE(ContainerPaths::current().is_default());
    EXPECT_EQ(ContainerPaths::runtime_folder(), "/h/cache/torka");
    EXPECT_EQ(ContainerPaths("/r").vm(), "/r/VM/3");
}

TEST(ContainerPaths, CurrentFollowsTorkaContainersRoot) {
    FixedPlaces places;
    // current() takes its root from TORKA_CONTAINERS_ROOT, normalised like any other root, so the
    // trailing slash is dropped.
    ScopedEnvironment environment{{"TORKA_CONTAINERS_ROOT", "/h/Engines/a/"}};
    EXPECT_EQ(ContainerPaths::current().root(), "/h/Engines/a");
    EXPECT_FALSE(ContainerPaths::current().is_default());
}

TEST(ContainerPaths, FilesOfTheFolder) {
    FixedPlaces places;
    ContainerPaths paths("/h/e");
    struct Case { std::string actual, expected; };
    // Each file or folder is a fixed name under the root, and the VM files sit in VM/3, where 3
    // matches vm_files_version. blob() turns every colon of a digest into a hyphen, so "a:b:c"
    // becomes "a-b-c".
    for (auto& row : std::vector<Case>{
             {paths.vm(), "/h/e/VM/3"},
             {paths.vm_versions(), "/h/e/VM"},
             {paths.kernel(), "/h/e/VM/3/vmlinuz"},
             {paths.root_disk(), "/h/e/VM/3/root.ext4"},
             {paths.data_disk(), "/h/e/data.img"},
             {paths.blobs(), "/h/e/Blobs"},
             {paths.bundles(), "/h/e/Bundles"},
             {paths.logs(), "/h/e/Logs"},
             {paths.transfers(), "/h/e/Transfers"},
             {paths.images(), "/h/e/images.json"},
             {paths.state(), "/h/e/state.json"},
             {paths.machine_identifier(), "/h/e/machine-id"},
             {paths.mac_address(), "/h/e/mac-address"},
             {paths.console_log(), "/h/e/console.log"},
             {paths.settings(), "/h/e/settings.json"},
             {paths.lock_file(), "/h/e/engine.lock"},
             {paths.engine_failure(), "/h/e/engine-status.json"},
             {paths.pending_removals(), "/h/e/pending-removals"},
             {paths.disk_usage(), "/h/e/disk-usage.json"},
             {paths.unsupported(), "/h/e/unsupported.log"},
             {paths.service_state(), "/h/e/service-state.json"},
             {paths.test_docker_config(), "/h/e/docker-config"},
             {paths.blob("sha256:ab12"), "/h/e/Blobs/sha256-ab12"},
             {paths.blob("a:b:c"), "/h/e/Blobs/a-b-c"},
         }) {
        EXPECT_EQ(row.actual, row.expected);
    }
    EXPECT_EQ(paths.vm_files_version(), 3);
}

TEST(ContainerPaths, VmFolderFromTheEnvironment) {
    FixedPlaces places;
    struct Case { std::string variable, vm; int version; };
    // TORKA_CONTAINERS_VM replaces the VM folder after normalisation. vm_files_version reads the
    // leading digits of the folder's last component: "12abc" gives 12, and "files", which has no
    // digits, gives 0. "/opt/../vm/4" is normalised to "/vm/4" first, which gives 4.
    for (auto& row : std::vector<Case>{
             {"/opt/vm/7/", "/opt/vm/7", 7},
             {"/opt/vm/12abc", "/opt/vm/12abc", 12},
             {"/opt/vm/files", "/opt/vm/files", 0},
             {"/opt/../vm/4", "/vm/4", 4},
         }) {
        ScopedEnvironment environment{{"TORKA_CONTAINERS_VM", row.variable}};
        ContainerPaths paths("/h/e");
        EXPECT_EQ(paths.vm(), row.vm);
        EXPECT_EQ(paths.kernel(), row.vm + "/vmlinuz");
        EXPECT_EQ(paths.vm_files_version(), row.version) << row.variable;
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative value is resolved against the working directory, just as a relative root is.
    ScopedEnvironment environment{{"TORKA_CONTAINERS_VM", "relative/vm"}};
    EXPECT_EQ(ContainerPaths("/h/e").vm(), join_path(cwd, "relative/vm"));
}

TEST(ContainerPaths, BuildKitSocketBesideTheApiSocket) {
    struct Case { std::string socket, buildkit; };
    // Every "docker" in the file name becomes "buildkit", including both occurrences in
    // "docker-docker.sock". A name without "docker" is replaced by "buildkit.sock". The folder
    // part is kept as it is, even when it contains "docker", as "/docker/api.sock" shows.
    for (auto& row : std::vector<Case>{
             {"/a/docker.sock", "/a/buildkit.sock"},
             {"/a/docker-1a2b3c4d.sock", "/a/buildkit-1a2b3c4d.sock"},
             {"/a/docker-docker.sock", "/a/buildkit-buildkit.sock"},
             {"/a/api.sock", "/a/buildkit.sock"},
             {"/docker/api.sock", "/docker/buildkit.sock"},
             {"/docker.sock", "/buildkit.sock"},
             {"docker.sock", "buildkit.sock"},
             {"run/mydocker", "run/mybuildkit"},
         }) {
        EXPECT_EQ(ContainerPaths::buildkit_socket_for(row.socket), row.buildkit) << row.socket;
    }
}

TEST(ContainerPaths, HasVmFiles) {
    TempFolder folder;
    // has_vm_files needs both the kernel and the root disk, so the kernel alone still gives false.
    EXPECT_FALSE(ContainerPaths::has_vm_files(folder.path()));
    Testing::write_text(folder / "vmlinuz", "k");
    EXPECT_FALSE(ContainerPaths::has_vm_files(folder.path()));
    Testing::write_text(folder / "root.ext4", "r");
    EXPECT_TRUE(ContainerPaths::has_vm_files(folder.path()));
}

// prepare checks the root against HOME before making anything. A root outside home throws
// DockerError with status 500 and the root in its message, and no folder is created.
TEST(ContainerPaths, PrepareRefusesAFolderOutsideHome) {
    TempFolder folder;
    ScopedEnvironment environment{{"HOME", folder / "home"}};
    ContainerPaths paths(folder / "elsewhere");
    try {
        paths.prepare();
        FAIL() << "prepare accepted a folder outside home";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(std::string(error.what()),
                  "The container engine's folder must be in your home folder, which the VM shares: " + paths.root());
    }
    EXPECT_FALSE(path_exists(paths.root()));
}

TEST(ContainerPaths, PrepareMakesPrivateFolders) {
    TempFolder folder;
    ScopedEnvironment environment{{"HOME", folder.path()}};
    // The root's missing parents a/b must be made too. Each folder that prepare makes gets mode
    // 0700.
    ContainerPaths paths(folder / "a/b/Engine");
    paths.prepare();
    for (auto& made : {paths.root(), paths.blobs(), paths.bundles(), paths.logs(), paths.transfers()})
        EXPECT_EQ(Testing::mode_of(made), 0700u) << made;
    // Folders that exist are accepted as they are.
    ASSERT_EQ(::chmod(paths.logs().c_str(), 0755), 0);
    // A second prepare accepts the existing Logs folder and leaves its 0755 mode alone.
    paths.prepare();
    EXPECT_EQ(Testing::mode_of(paths.logs()), 0755u);
}

// The folders are made in the order Blobs, Bundles, Logs. A file at Bundles makes prepare throw
// std::system_error, naming the path and the system's reason. By then Blobs exists, and Logs is
// never attempted.
TEST(ContainerPaths, PrepareStopsAtTheFirstFolderItCantMake) {
    TempFolder folder;
    ScopedEnvironment environment{{"HOME", folder.path()}};
    ContainerPaths paths(folder / "Engine");
    // The root is made beforehand, so the failure happens at Bundles rather than earlier.
    ASSERT_EQ(::mkdir(paths.root().c_str(), 0700), 0);
    Testing::write_text(paths.bundles(), "a file in the way");
    try {
        paths.prepare();
        FAIL() << "prepare went through a file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), paths.bundles() + " couldn't be made: Not a directory");
    }
    EXPECT_TRUE(path_exists(paths.blobs()));
    EXPECT_FALSE(path_exists(paths.logs()));
}

}  // namespace
}  // namespace Torka::Containers
