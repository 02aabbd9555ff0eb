/*
 * Tests container creation on a RecordTestEngine, along with the registry operations that follow
 * it: rename, update, link removal, image-in-use checks and removal with volumes. Each test gets a
 * fresh engine holding one busybox image, created in SetUp. Calls go through engine->create or
 * engine->containers, and refusals arrive as DockerError carrying a status and a message. The
 * attempt helper turns a refusal into a pair so that table rows can compare it. The tests then
 * inspect the registry, the engine's saves counter and its recorded events. The table-driven tests
 * also check that a refused create adds no container.
 */
#include "RecordTestEngine.h"

#include "base/DockerError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

using namespace Torka::Containers;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

// Fixture shared by every test below; each TEST_F gets its own instance, so SetUp runs once per
// test.
class CreateTest : public ::testing::Test {
protected:
    // A new engine per test means container counts, saves and events from one test never carry
    // into the next. image_id keeps the id that add_image returns, so tests can compare a
    // container's image against it.
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        // Bodies refer to this image as "busybox"; the "nosuch" row shows a reference without a
        // tag being looked up as ":latest".
        image_id = engine->add_image("busybox:latest", Json{{"Cmd", {"sh"}}});
    }

    // The status and message a create answers with; 0 and "" when it succeeds.
    std::pair<int, std::string> attempt(const Json& body, const std::optional<std::string>& name = std::nullopt) {
        // Only DockerError is caught, so any other exception escapes and fails the test instead of
        // counting as a refusal.
        try {
            engine->create(body, name);
            return {0, ""};
        } catch (const DockerError& error) {
            return {error.status(), error.what()};
        }
    }

    // Unlike attempt, a refusal here throws out of the test and fails it; callers use this only
    // where creation must succeed.
    std::string create(const Json& body, const std::optional<std::string>& name = std::nullopt) {
        return engine->create(body, name)["Id"].get<std::string>();
    }

    // Held through unique_ptr so SetUp can build a fresh engine for each test.
    std::unique_ptr<RecordTestEngine> engine;
    std::string image_id;
};

// Each row: a body, an optional name, and what Docker answers for it.
TEST_F(CreateTest, BadBodiesGetDockersAnswers) {
    // Every "Mounts denied" message is the path as given followed by this text; rows append it to
    // the path they expect.
    const std::string denied_tail =
        " isn't shared with Torka's container VM. Containers can use folders in your home folder, /tmp and your "
        "temporary folder: move the files to one of them, or bind a folder there.";
    // Created first so the name-conflict row and the "container:other" rows have a target; its id
    // is part of the expected conflict message.
    std::string other = create(Json{{"Image", "busybox"}}, "other");
    // Paths built on the engine's home folder are inside the allowed area, so only their other
    // faults can cause a refusal.
    std::string home = engine->home();
    struct Row {
        Json body;
        std::optional<std::string> name;
        int status;
        std::string message;
    };
    // Wraps a HostConfig in an otherwise valid body, so the only thing under test in a row is that
    // HostConfig.
    auto with_host = [](Json host) { return Json{{"Image", "busybox"}, {"HostConfig", host}}; };
    // The name rows show that a leading "/" is dropped before the conflict check ("/other"
    // conflicts with "other"), while "-web" fails the first-character rule. A relative bind Source
    // gets the same message as an empty one.
    std::vector<Row> rows = {
        {Json::object(), {}, 400, "config cannot be empty in order to create a container"},
        {Json{{"Image", ""}}, {}, 400, "config cannot be empty in order to create a container"},
        {Json{{"Image", "nosuch"}}, {}, 404, "No such image: nosuch:latest"},
        {Json{{"Image", "busybox"}}, "-web", 400, "Invalid container name (-web), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
        {Json{{"Image", "busybox"}}, "a b", 400, "Invalid container name (a b), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
        {Json{{"Image", "busybox"}}, "/other", 409,
         "Conflict. The container name \"/other\" is already in use by container \"" + other +
             "\". You have to remove (or rename) that container to be able to reuse that name."},
        {with_host({{"LogConfig", {{"Type", "bogus"}}}}), {}, 400, "logger: no log driver named 'bogus' is registered"},
        {with_host({{"Runtime", "runsc"}}), {}, 400, "unknown or invalid runtime name: runsc"},
        {with_host({{"Binds", {"/data"}}}), {}, 400, "invalid volume specification: '/data'"},
        {with_host({{"Binds", {"/a:/b:ro:x"}}}), {}, 400, "invalid volume specification: '/a:/b:ro:x'"},
        {with_host({{"Binds", {"/a::ro"}}}), {}, 400, "invalid volume specification: '/a::ro'"},
        {with_host({{"Binds", {"/etc:/x"}}}), {}, 400, "Mounts denied: the path /etc" + denied_tail},
        // Lexically outside the home folder, whatever the missing folders would be.
        {with_host({{"Binds", {home + "/missing/../../../etc:/x"}}}), {}, 400,
         "Mounts denied: the path " + home + "/missing/../../../etc" + denied_tail},
        {with_host({{"Mounts", {{{"Type", "bind"}, {"Source", ""}, {"Target", "/x"}}}}}), {}, 400,
         "invalid mount config for type \"bind\": field Source must not be empty"},
        {with_host({{"Mounts", {{{"Type", "bind"}, {"Source", "relative"}, {"Target", "/x"}}}}}), {}, 400,
         "invalid mount config for type \"bind\": field Source must not be empty"},
        {with_host({{"Mounts", {{{"Type", "bind"}, {"Source", home + "/absent"}, {"Target", "/x"}}}}}), {}, 400,
         "invalid mount config for type \"bind\": bind source path does not exist: " + home + "/absent"},
        {with_host({{"NetworkMode", "nosuchnet"}}), {}, 404, "network nosuchnet not found"},
        {Json{{"Image", "busybox"}, {"NetworkingConfig", {{"EndpointsConfig", {{"elsewhere", Json::object()}}}}}},
         {}, 404, "network elsewhere not found"},
        {with_host({{"NetworkMode", "container:zz"}}), {}, 404, "No such container: zz"},
        {with_host({{"IpcMode", "container:nobody"}}), {}, 404, "No such container: nobody"},
        {with_host({{"NetworkMode", "container:other"}, {"PublishAllPorts", true}}), {}, 400,
         "conflicting options: port publishing and the container type network mode"},
        {Json{{"Image", "busybox"}, {"Hostname", "h"}, {"HostConfig", {{"NetworkMode", "container:other"}}}}, {}, 400,
         "conflicting options: hostname and the network mode"},
        {with_host({{"NetworkMode", "container:other"}, {"Dns", {"1.1.1.1"}}}), {}, 400,
         "conflicting options: dns and the network mode"},
        {with_host({{"NetworkMode", "container:other"}, {"Links", {"other:o"}}}), {}, 400,
         "conflicting options: container type network can't be used with links. This would result in undefined "
         "behavior"},
        {Json{{"Image", "busybox"}, {"MacAddress", "zz"}}, {}, 400, "invalid MAC address: zz"},
        {with_host({{"PortBindings", {{"99999/tcp", {{{"HostPort", "80"}}}}}}}), {}, 400,
         "invalid port specification: \"99999\": ports are whole numbers from 0 to 65535"},
        {with_host({{"PortBindings", {{"80/tcp", {{{"HostPort", "70000"}}}}}}}), {}, 400,
         "invalid port specification: \"70000\": ports are whole numbers from 0 to 65535"},
        {with_host({{"PortBindings", {{"80/tcp", {{{"HostPort", "8000-65536"}}}}}}}), {}, 400,
         "invalid port specification: \"8000-65536\": ports are whole numbers from 0 to 65535"},
        {Json{{"Image", "busybox"}, {"ExposedPorts", {{"65536/udp", Json::object()}}}}, {}, 400,
         "invalid port specification: \"65536\": ports are whole numbers from 0 to 65535"},
        {with_host({{"RestartPolicy", {{"Name", "bogus"}}}}), {}, 400,
         "invalid restart policy: unknown policy 'bogus'; use one of 'no', 'always', 'on-failure', or "
         "'unless-stopped'"},
        {with_host({{"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 3}}}}), {}, 400,
         "invalid restart policy: maximum retry count can only be used with 'on-failure'"},
        {with_host({{"RestartPolicy", {{"Name", "on-failure"}, {"MaximumRetryCount", -1}}}}), {}, 400,
         "invalid restart policy: maximum retry count cannot be negative"},
        {with_host({{"AutoRemove", true}, {"RestartPolicy", {{"Name", "always"}}}}), {}, 400,
         "can't create 'AutoRemove' container with restart policy"},
        {Json{{"Image", "busybox"}, {"Hostname", "a\nb"}}, {}, 400,
         "invalid hostname \"a\\x0ab\": it can't hold white space or control characters"},
        {with_host({{"ExtraHosts", {"h:1.2.3.4\n5.6.7.8 evil"}}}), {}, 400,
         "invalid ExtraHosts entry \"h:1.2.3.4\\x0a5.6.7.8 evil\": it can't hold white space or control characters"},
        {with_host({{"Isolation", "hyperv"}}), {}, 400, "invalid isolation (hyperv): linux only supports 'default'"},
        {with_host({{"Isolation", "process"}}), {}, 400, "invalid isolation (process): linux only supports 'default'"},
        {with_host({{"CpuRealtimeRuntime", 950000}}), {}, 400,
         "Your kernel does not support cgroup cpu real-time runtime"},
        {with_host({{"CpuRealtimePeriod", 1000000}, {"CpuRealtimeRuntime", 950000}}), {}, 400,
         "Your kernel does not support cgroup cpu real-time period"},
        {with_host({{"Mounts", {{{"Type", "volume"}, {"Source", "optvol"}, {"Target", "/x"},
                                 {"VolumeOptions", {{"DriverConfig", {{"Options", {{"size", "1G"}}}}}}}}}}}),
         {}, 400, "quota size requested but no quota support"},
        {with_host({{"Mounts", {{{"Type", "volume"}, {"Source", "optvol"}, {"Target", "/x"},
                                 {"VolumeOptions", {{"DriverConfig", {{"Options", {{"type", "none"}, {"o", "bind"},
                                                                                   {"device", "/etc"}}}}}}}}}}}),
         {}, 400, "Mounts denied: the path /etc" + denied_tail},
        {with_host({{"Binds", {"x:/data"}}}), {}, 400,
         "create x: \"x\" includes invalid characters for a local volume name, only \"[a-zA-Z0-9][a-zA-Z0-9_.-]\" "
         "are allowed. If you intended to pass a host directory, use absolute path"},
    };
    // Each row runs against the same engine, so a row that wrongly created a container would also
    // raise the count seen by later rows.
    for (auto& row : rows) {
        // Labels any failure with the row's body and name, because the loop otherwise gives no
        // clue which row failed.
        SCOPED_TRACE(row.body.dump() + (row.name ? " name " + *row.name : ""));
        size_t before = engine->containers->container_list().size();
        auto [status, message] = attempt(row.body, row.name);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(message, row.message);
        // A refused create must store nothing: all of these checks have to run before the
        // container is registered.
        EXPECT_EQ(engine->containers->container_list().size(), before);
    }
}

// A successful create must register the container, save the engine once and record one event.
TEST_F(CreateTest, MakesStoresSavesAndAnnounces) {
    Json body = {{"Image", "busybox"},
                 {"Labels", {{"app", "web"}}},
                 {"Env", {"A=1"}},
                 {"HostConfig", {{"Memory", 67108864}, {"RestartPolicy", {{"Name", "on-failure"}, {"MaximumRetryCount", 2}}}}}};
    // The name is passed with a leading slash, and the container is then found and named by "web"
    // without it.
    auto answer = engine->create(body, "/web");
    // The image matches the host platform, so the answer carries an empty Warnings array rather
    // than omitting it.
    EXPECT_EQ(answer["Warnings"], Json::array());
    std::string id = answer["Id"];
    EXPECT_TRUE(DockerId::is_id(id));
    auto container = engine->containers->find_container("web");
    ASSERT_TRUE(container);
    EXPECT_EQ(container->id(), id);
    EXPECT_EQ(container->name(), "web");
    EXPECT_EQ(container->image_id(), image_id);
    EXPECT_EQ(container->config()["Env"], Json({"A=1"}));
    // The stored config drops HostConfig; host settings are read separately through host_config().
    EXPECT_FALSE(container->config().contains("HostConfig"));
    // With no network asked for, the container joins "bridge" with an empty alias list.
    EXPECT_EQ(container->networks(), (std::map<std::string, std::vector<std::string>>{{"bridge", {}}}));
    EXPECT_EQ(container->current_state(), DockerContainerState::CREATED);
    // Exactly one save for one create; the image added in SetUp does not count toward this number.
    EXPECT_EQ(engine->saves, 1);
    ASSERT_EQ(engine->events.size(), 1u);
    EXPECT_EQ(engine->events[0].action, "create");
    // The event's attributes carry the container's labels next to its name, taken here from the
    // "app" label.
    EXPECT_EQ(engine->events[0].attributes.at("app"), "web");
    EXPECT_EQ(engine->events[0].attributes.at("name"), "web");
}

// Only the settings of the namespaces a container has of its own: anything else would
// change the VM's kernel under every container.
TEST_F(CreateTest, SysctlsOfTheContainersOwnNamespacesOnly) {
    // A row is a HostConfig and the expected refusal; an empty message means the create must
    // succeed.
    struct Row {
        Json host;
        std::string message;  // empty: created
    };
    // Builds a HostConfig with one sysctl set to the text "1", merged into any namespace modes the
    // row passes in "more".
    auto sysctl = [](const std::string& name, Json more = Json::object()) {
        more["Sysctls"] = {{name, "1"}};
        return more;
    };
    // "fs.mqueue" on its own is refused while "fs.mqueue.msg_max" is taken, so a bare prefix does
    // not count as a setting. "kernel.shm_next_id" is refused although other kernel.shm settings
    // pass.
    std::vector<Row> rows = {
        {sysctl("kernel.msgmax"), ""},
        {sysctl("kernel.shm_rmid_forced"), ""},
        {sysctl("fs.mqueue.msg_max"), ""},
        {sysctl("net.ipv4.ip_forward"), ""},
        {sysctl("net.ipv4.conf.all.rp_filter", {{"NetworkMode", "none"}}), ""},
        {sysctl("kernel.domainname"), ""},
        {sysctl("kernel.hostname"), ""},
        {sysctl("kernel.msgmax", {{"IpcMode", "shareable"}}), ""},
        // the VM's own kernel settings
        {sysctl("kernel.core_pattern"), "sysctl 'kernel.core_pattern' is not allowed"},
        {sysctl("kernel.shm_next_id"), "sysctl 'kernel.shm_next_id' is not allowed"},
        {sysctl("vm.overcommit_memory"), "sysctl 'vm.overcommit_memory' is not allowed"},
        {sysctl("fs.file-max"), "sysctl 'fs.file-max' is not allowed"},
        {sysctl("fs.mqueue"), "sysctl 'fs.mqueue' is not allowed"},
        // names that aren't names: a quote, an empty word, a folder
        {sysctl("net.x\",\"org.torka.seccomp"), "sysctl 'net.x\",\"org.torka.seccomp' is not allowed"},
        {sysctl("net..ipv4"), "sysctl 'net..ipv4' is not allowed"},
        {sysctl("net."), "sysctl 'net.' is not allowed"},
        {sysctl("net.ipv4/../x"), "sysctl 'net.ipv4/../x' is not allowed"},
        {sysctl("net.a b"), "sysctl 'net.a b' is not allowed"},
        {sysctl(""), "sysctl '' is not allowed"},
        // a namespace shared with the VM
        {sysctl("net.ipv4.ip_forward", {{"NetworkMode", "host"}}),
         "sysctl \"net.ipv4.ip_forward\" not allowed in host network namespace"},
        {sysctl("kernel.sem", {{"IpcMode", "host"}}), "sysctl \"kernel.sem\" not allowed in host IPC namespace"},
        {sysctl("fs.mqueue.queues_max", {{"IpcMode", "host"}}),
         "sysctl \"fs.mqueue.queues_max\" not allowed in host IPC namespace"},
        {sysctl("kernel.domainname", {{"UTSMode", "host"}}),
         "sysctl \"kernel.domainname\" not allowed in host UTS namespace"},
        {{{"Sysctls", {{"net.ipv4.ip_forward", 1}}}}, "sysctl 'net.ipv4.ip_forward' needs a text value"},
    };
    // The rows share one engine, and successful rows add containers, so the count is measured
    // fresh before each row.
    for (const auto& row : rows) {
        size_t before = engine->containers->container_list().size();
        auto [status, message] = attempt(Json{{"Image", "busybox"}, {"HostConfig", row.host}});
        // Every sysctl refusal is a 400; only an empty expected message means success.
        EXPECT_EQ(status, row.message.empty() ? 0 : 400) << row.host.dump();
        EXPECT_EQ(message, row.message) << row.host.dump();
        // Success adds exactly one container and a refusal adds none, so a half-made container
        // would be caught here.
        EXPECT_EQ(engine->containers->container_list().size(), before + (row.message.empty() ? 1 : 0));
    }
}

// Image platform checks: a mismatch with the host only warns, but a mismatch with an explicitly
// requested platform refuses.
TEST_F(CreateTest, ForeignArchitectureWarnsUnlessAsked) {
    // The third argument gives the image an architecture other than the host's linux/amd64 shown
    // in the warning.
    engine->add_image("arm:latest", Json::object(), "arm64");
    // With no platform requested, the foreign image is still created, and the mismatch is reported
    // only as a warning.
    auto warned = engine->create(Json{{"Image", "arm"}});
    ASSERT_EQ(warned["Warnings"].size(), 1u);
    EXPECT_EQ(warned["Warnings"][0],
              "The requested image's platform (linux/arm64) does not match the detected host platform (linux/amd64) "
              "and no specific platform was requested");
    // Requesting the image's own platform removes the warning.
    EXPECT_EQ(engine->create(Json{{"Image", "arm"}}, std::nullopt, "linux/arm64")["Warnings"], Json::array());
    try {
        // Requesting a platform that the busybox image does not have is a 404, not a warning.
        engine->create(Json{{"Image", "busybox"}}, std::nullopt, "linux/arm64");
        // Reached only if create returned normally.
        FAIL() << "a platform mismatch was accepted";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(std::string(error.what()),
                  "image with reference busybox was found but its platform (linux/amd64) does not match the specified "
                  "platform (linux/arm64)");
    }
}

// Generated names are drawn until free, then numbered: never two containers with one name,
// even well past the 400 combinations.
TEST_F(CreateTest, GeneratedNamesNeverRepeat) {
    // A failed insert means a name repeated; valid_name checks that generated names also obey the
    // rule that user-given names must meet.
    std::set<std::string> names;
    // 450 runs past the 400 drawn combinations, so the numbering fallback is exercised too.
    for (int i = 0; i < 450; i++) {
        auto container = engine->containers->find_container(create(Json{{"Image", "busybox"}}));
        ASSERT_TRUE(container);
        EXPECT_TRUE(ContainerRegistry::valid_name(container->name()));
        EXPECT_TRUE(names.insert(container->name()).second) << container->name();
    }
}

// What clients send when nothing was asked for passes: no isolation or "default" in any
// case, real-time budgets of 0; an image id after "sha256:" names the image.
TEST_F(CreateTest, DefaultIsolationZeroRealtimeAndIdReferencesAreTaken) {
    // The empty string and both cases of "default" are accepted; any other value is refused in the
    // table above.
    for (const char* isolation : {"", "default", "Default"}) {
        SCOPED_TRACE(isolation);
        std::string id = create(Json{{"Image", "busybox"},
                                     {"HostConfig", {{"Isolation", isolation},
                                                     {"CpuRealtimePeriod", 0},
                                                     {"CpuRealtimeRuntime", 0}}}});
        // The value is stored exactly as the client sent it, not normalized to one spelling.
        EXPECT_EQ(engine->containers->find_container(id)->host_config()["Isolation"], isolation);
    }
    // The full image id and two shorter prefixes of it must all resolve to the image from SetUp.
    for (const std::string& reference : {image_id, image_id.substr(0, 15), image_id.substr(0, 8)}) {
        SCOPED_TRACE(reference);
        std::string id = create(Json{{"Image", reference}});
        EXPECT_EQ(engine->containers->find_container(id)->image_id(), image_id);
    }
}

// A bind source inside the home folder that does not exist is created, including its missing
// parent "made", as a directory with mode 0755.
TEST_F(CreateTest, MissingBindSourceInHomeIsMade) {
    std::string source = engine->home() + "/made/here";
    create(Json{{"Image", "busybox"}, {"HostConfig", {{"Binds", {source + ":/data:ro"}}}}});
    struct stat status {};
    // stat returning 0 shows the path now exists on the host.
    ASSERT_EQ(::stat(source.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Only the permission bits are compared, so the file-type bits from st_mode do not matter
    // here.
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

// A link inside the home folder that points to /etc is judged by its destination and refused.
TEST_F(CreateTest, LinkedBindSourceIsCheckedWhereItLeads) {
    // The link lives inside the allowed home folder, while its target /etc is outside it.
    std::filesystem::create_symlink("/etc", engine->home() + "/etc-link");
    auto [status, message] =
        attempt(Json{{"Image", "busybox"}, {"HostConfig", {{"Binds", {engine->home() + "/etc-link:/x"}}}}});
    EXPECT_EQ(status, 400);
    // The message names the path as the client gave it, not the /etc it leads to.
    EXPECT_TRUE(message.starts_with("Mounts denied: the path " + engine->home() + "/etc-link isn't shared"));
}

// A "container:" mode given a 4-character id prefix is stored with the full id, and a 2-character
// prefix is not taken.
TEST_F(CreateTest, ContainerModesNameTheFullId) {
    std::string other = create(Json{{"Image", "busybox"}}, "other");
    // Only the first four characters of other's id are given.
    std::string id = create(Json{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "container:" + other.substr(0, 4)}}}});
    auto container = engine->containers->find_container(id);
    EXPECT_EQ(container->host_config()["NetworkMode"], "container:" + other);
    // A container sharing another's network namespace gets no networks of its own.
    EXPECT_TRUE(container->networks().empty());
    auto [status, message] =
        attempt(Json{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "container:" + other.substr(0, 2)}}}});
    EXPECT_EQ(status, 404);
    // The message repeats the short text exactly as given.
    EXPECT_EQ(message, "No such container: " + other.substr(0, 2));
}

// In host mode the container joins only "host", yet an endpoint setting addressed to bridge is
// still kept.
TEST_F(CreateTest, HostModeKeepsOnlyHostButKeepsEndpointSettings) {
    std::string id = create(Json{{"Image", "busybox"},
                                 {"HostConfig", {{"NetworkMode", "host"}}},
                                 {"NetworkingConfig", {{"EndpointsConfig", {{"bridge", {{"MacAddress", "02:42:ac:11:00:02"}}}}}}}});
    auto container = engine->containers->find_container(id);
    EXPECT_EQ(container->networks(), (std::map<std::string, std::vector<std::string>>{{"host", {}}}));
    // endpoint_configs keeps the bridge entry even though networks() holds only host.
    EXPECT_EQ(container->endpoint_configs().count("bridge"), 1u);
}

// A prefix that matches two containers is refused with 400, while each full id still resolves.
TEST_F(CreateTest, AnAmbiguousPrefixIsAnErrorNotAGuess) {
    // Make containers until two ids share a 3-character prefix.
    std::map<std::string, std::string> by_prefix;
    // Stays empty until two ids collide on their first three characters, which ends the loop.
    std::string shared;
    while (shared.empty()) {
        std::string id = create(Json{{"Image", "busybox"}});
        // emplace keeps the first id seen for each prefix, and fresh is false on a collision.
        auto [it, fresh] = by_prefix.emplace(id.substr(0, 3), id);
        if (!fresh) shared = id.substr(0, 3);
    }
    try {
        // An ambiguous prefix must throw rather than return either container.
        engine->containers->find_container(shared);
        FAIL() << "an ambiguous prefix found a container";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(std::string(error.what()), "multiple IDs found with provided prefix: " + shared);
    }
    // The first id stored under the shared prefix is still found by its full id.
    EXPECT_TRUE(engine->containers->find_container(by_prefix[shared]));
}

// Rename checks the new name's form and whether another container holds it; id prefixes do not
// count as names.
TEST_F(CreateTest, RenameChecksNamesOnly) {
    std::string first = create(Json{{"Image", "busybox"}}, "first");
    std::string second = create(Json{{"Image", "busybox"}}, "second");
    auto container = engine->containers->find_container(second);
    // Same pattern as attempt: a pair of 0 and "" means the rename went through.
    auto refused = [&](const std::string& name) -> std::pair<int, std::string> {
        try {
            engine->containers->rename(container, name);
            return {0, ""};
        } catch (const DockerError& error) {
            return {error.status(), error.what()};
        }
    };
    // An empty name gets its own message rather than the invalid-name one.
    EXPECT_EQ(refused(""), std::make_pair(400, std::string("name is required")));
    EXPECT_EQ(refused("first").first, 409);
    // The 409 message names the id of the container that holds "first".
    EXPECT_NE(refused("first").second.find(first), std::string::npos);
    EXPECT_EQ(refused("bad name"),
              std::make_pair(400, std::string("Invalid container name (bad name), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed")));
    // A tab is refused like a space.
    EXPECT_EQ(refused("tab\tname").first, 400);
    // Its own name, and a name that is only another container's id prefix, are free.
    EXPECT_EQ(refused("second").first, 0);
    // This rename succeeds, so the container is renamed to the 6-character prefix of first's id,
    // as the next check confirms.
    EXPECT_EQ(refused(first.substr(0, 6)).first, 0);
    EXPECT_EQ(container->name(), first.substr(0, 6));
    EXPECT_EQ(engine->events.back().action, "rename");
    // The rename event reports the old name with a leading slash, although name() has none.
    EXPECT_EQ(engine->events.back().attributes.at("oldName"), "/second");
}

// Update stores resource limits in the host config, ignores keys that do not belong there, and
// refuses a bad restart policy.
TEST_F(CreateTest, UpdateStoresLimitsAndChecksThePolicy) {
    auto container = engine->containers->find_container(create(Json{{"Image", "busybox"}}));
    // "Image" is not a host setting, so update drops it without an error.
    engine->containers->update(container, Json{{"Memory", 1048576}, {"CpuShares", 512}, {"Image", "ignored"}});
    EXPECT_EQ(container->host_config()["Memory"], 1048576);
    EXPECT_EQ(container->host_config()["CpuShares"], 512);
    EXPECT_FALSE(container->host_config().contains("Image"));
    // An unknown policy name throws DockerError.
    EXPECT_THROW(engine->containers->update(container, Json{{"RestartPolicy", {{"Name", "sometimes"}}}}), DockerError);
    // The refused policy is not stored.
    EXPECT_FALSE(container->host_config().contains("RestartPolicy"));
}

// Removing a link by its alias drops only that entry; removing the same alias again is a 404.
TEST_F(CreateTest, LinkRemovalDropsTheAlias) {
    create(Json{{"Image", "busybox"}}, "db");
    auto container = engine->containers->find_container(
        create(Json{{"Image", "busybox"}, {"HostConfig", {{"Links", {"/db:/web/database", "/db:/web/other"}}}}}));
    engine->containers->remove_link(container, "database");
    // Only the "database" entry is gone; the "other" alias to the same db is kept.
    EXPECT_EQ(container->host_config()["Links"], Json({"/db:/web/other"}));
    try {
        engine->containers->remove_link(container, "database");
        FAIL();
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 404);
        // The message joins the container's name and the alias with a slash.
        EXPECT_EQ(std::string(error.what()), "Could not find container link " + container->name() + "/database");
    }
}

// An image that a container mounts is in use like the container's own image: removing it
// is refused until the container is gone.
TEST_F(CreateTest, AnImageMountUsesItsImage) {
    // A second image, which a container will mount but not run.
    std::string mounted = engine->add_image("mounted:1", Json{{"Cmd", {"true"}}});
    auto image_mount = [](const std::string& source) {
        return Json{{"Image", "busybox"},
                    {"HostConfig", {{"Mounts", {{{"Type", "image"}, {"Source", source}, {"Target", "/m"}}}}}}};
    };
    // This container holds the only use of mounted:1, through its image mount.
    auto container = engine->containers->find_container(create(image_mount("mounted:1")));
    // Mounts of a missing image or the container's own image add no other use.
    create(image_mount("nosuch:1"));
    create(image_mount("busybox"));
    // Holds a reference to the engine's image store for the removal lambda below.
    auto& images = *engine->images();
    // Turns a removal refusal into a status and message, as attempt does for creates.
    auto removal = [&](const std::string& reference, bool force) -> std::pair<int, std::string> {
        try {
            images.remove(reference, force);
            return {0, ""};
        } catch (const DockerError& error) {
            return {error.status(), error.what()};
        }
    };
    auto [status, message] = removal("mounted:1", false);
    EXPECT_EQ(status, 409);
    // The container was created but never started, so the message calls it stopped and names it by
    // the first 12 characters of its id.
    EXPECT_EQ(message, "conflict: unable to delete mounted:1 (must be forced) - image is being used by stopped "
                       "container " + container->id().substr(0, 12));
    EXPECT_EQ(removal(mounted, false).first, 409);  // by its id too
    // Both refusals left the image in place.
    EXPECT_TRUE(images.lookup("mounted:1"));

    // Once the only container using it is removed, a plain removal of mounted:1 succeeds.
    container->remove(false, false);
    EXPECT_EQ(removal("mounted:1", false).first, 0);
    // Once removed by its reference, the image is also gone by its id.
    EXPECT_FALSE(images.lookup(mounted));
}

// An image that declares a volume gives each container its own anonymous volume; removal deletes
// that volume only when asked.
TEST_F(CreateTest, RemovalTakesAnonymousVolumesOnlyWhenAsked) {
    // The image declares /data as a volume, so each container made from it gets one anonymous
    // volume.
    engine->add_image("withvolume:latest", Json{{"Volumes", {{"/data", Json::object()}}}});
    auto keep = engine->containers->find_container(create(Json{{"Image", "withvolume"}}));
    auto drop = engine->containers->find_container(create(Json{{"Image", "withvolume"}}));
    // at(0) throws if a container got no anonymous volume, failing the test at once.
    auto keep_volume = keep->anonymous_volumes().at(0), drop_volume = drop->anonymous_volumes().at(0);
    {
        // engine->volumes is read only while the engine's gate is held; the braces release it
        // before the removals, which run without it.
        std::lock_guard gate(engine->gate);
        EXPECT_TRUE(engine->volumes->find(keep_volume));
        EXPECT_TRUE(engine->volumes->find(drop_volume));
    }
    // The second flag of remove decides whether anonymous volumes go too: false here, true for
    // drop.
    keep->remove(false, false);
    drop->remove(false, true);
    EXPECT_FALSE(engine->containers->find_container(keep->id()));
    // The object outlives its registration: it is no longer found by id but still reports that it
    // was removed.
    EXPECT_TRUE(keep->is_removed());
    // Held to the end of the test, covering both lookups below.
    std::lock_guard gate(engine->gate);
    EXPECT_TRUE(engine->volumes->find(keep_volume));
    EXPECT_FALSE(engine->volumes->find(drop_volume));
}

}  // namespace
