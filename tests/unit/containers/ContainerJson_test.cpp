/*
 * Checks ContainerJson, which renders containers as Docker Engine API JSON. It covers duration and
 * status text, the State object, the HostConfig and Config views with their defaults and image
 * merging, port maps and lists, per-network endpoint objects, and whole inspect, summary and list
 * output. Pure helpers receive hand-built RunSnapshot, Json and Endpoint values and a fixed NOW.
 * The last tests go through a JsonTestEngine so inspect, summary and list read created or restored
 * containers from its registry. Comparisons through keys_of pin down member order as well as which
 * members appear.
 */
#include "containers/ContainerJson.h"
#include "containers/OciSpec.h"

#include "JsonTestEngine.h"
#include "base/DockerObjects.h"
#include "networks/DockerNetwork.h"
#include "networks/Endpoint.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Torka::Containers;

namespace {

constexpr int64_t SECOND = 1'000'000;
// A fixed "now" in microseconds, so every duration and status text below is computed against the
// same instant.
constexpr int64_t NOW = 1'700'000'000 * SECOND;

// Returns keys in the object's iteration order, so the vector comparisons against it check order
// and not just presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Seconds are truncated, so 1.999999 s reads "1 second". 60-119 s read "About a minute", 120 s
// reads "2 minutes", and 359 s reads "5 minutes". 86399 s is still "23 hours", while a full day
// gives "1 days" with no singular form. A negative age reads as less than a second.
TEST(ContainerJson, DurationsReadLikeDockers) {
    struct Row {
        int64_t ago_us;
        const char* text;
    } rows[] = {
        {-5 * SECOND, "Less than a second"},
        {999'999, "Less than a second"},
        {SECOND, "1 second"},
        {SECOND + 999'999, "1 second"},
        {2 * SECOND, "2 seconds"},
        {30 * SECOND, "30 seconds"},
        {59 * SECOND, "59 seconds"},
        {60 * SECOND, "About a minute"},
        {119 * SECOND, "About a minute"},
        {120 * SECOND, "2 minutes"},
        {5 * 60 * SECOND + 59 * SECOND, "5 minutes"},
        {3600 * SECOND, "About an hour"},
        {7200 * SECOND, "2 hours"},
        {86399 * SECOND, "23 hours"},
        {86400 * SECOND, "1 days"},
        {10 * 86400 * SECOND, "10 days"},
    };
    // Passing NOW - ago_us as the start makes each row's ago_us the elapsed time.
    for (const Row& row : rows) EXPECT_EQ(ContainerJson::duration(NOW - row.ago_us, NOW), row.text) << row.ago_us;
}

// Running shows "Up" with the time since started, adding health only when one is set. Paused shows
// "(Paused)" in place of health. Restarting, exited and dead show the exit code and the time since
// finished, and dead reads as "Exited". A stopped container's health is not shown.
TEST(ContainerJson, StatusTextFollowsTheState) {
    using State = DockerContainerState;
    struct Row {
        State state;
        int32_t exit_status;
        std::optional<int64_t> started, finished;
        std::string health;
        const char* text;
    } rows[] = {
        {State::CREATED, 0, {}, {}, "", "Created"},
        {State::RUNNING, 0, NOW - 300 * SECOND, {}, "", "Up 5 minutes"},
        {State::RUNNING, 0, NOW - 300 * SECOND, {}, "starting", "Up 5 minutes (health: starting)"},
        {State::RUNNING, 0, NOW - 300 * SECOND, {}, "healthy", "Up 5 minutes (healthy)"},
        {State::RUNNING, 0, NOW - 300 * SECOND, {}, "unhealthy", "Up 5 minutes (unhealthy)"},
        {State::RUNNING, 0, {}, {}, "", "Up Less than a second"},
        {State::PAUSED, 0, NOW - 2 * SECOND, {}, "healthy", "Up 2 seconds (Paused)"},
        {State::RESTARTING, 1, {}, NOW - 3 * SECOND, "", "Restarting (1) 3 seconds ago"},
        {State::REMOVING, 0, {}, {}, "", "Removal In Progress"},
        {State::EXITED, 137, {}, NOW - 5 * 60 * SECOND, "", "Exited (137) 5 minutes ago"},
        {State::EXITED, 0, {}, NOW - 30 * SECOND, "healthy", "Exited (0) 30 seconds ago"},
        {State::DEAD, 2, {}, NOW - 2 * 3600 * SECOND, "", "Exited (2) 2 hours ago"},
    };
    for (const Row& row : rows) {
        // A fresh snapshot per row, so members a row doesn't set keep their defaults.
        ContainerJson::RunSnapshot run;
        run.state = row.state;
        run.exit_status = row.exit_status;
        run.started = row.started;
        run.finished = row.finished;
        run.health_status = row.health;
        EXPECT_EQ(ContainerJson::status_text(run, NOW), row.text);
    }
}

TEST(ContainerJson, StateObject) {
    ContainerJson::RunSnapshot created;
    Json state = ContainerJson::state_json(created);
    // A default snapshot is in the created state and yields these eleven members with no Health.
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{"Status", "Running", "Paused", "Restarting", "OOMKilled",
                                                        "Dead", "Pid", "ExitCode", "Error", "StartedAt",
                                                        "FinishedAt"}));
    EXPECT_EQ(state["Status"], "created");
    EXPECT_EQ(state["Running"], false);
    // With no failure recorded Error is null, while a failure set to "" shows as an empty string
    // below.
    EXPECT_TRUE(state["Error"].is_null());
    // An unset time renders as the zero time 0001-01-01T00:00:00Z.
    EXPECT_EQ(state["StartedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(state["FinishedAt"], "0001-01-01T00:00:00Z");

    ContainerJson::RunSnapshot paused;
    paused.state = DockerContainerState::PAUSED;
    paused.pid = 42;
    paused.started = NOW;
    paused.failure = "";
    paused.health = Json{{"Status", "healthy"}, {"FailingStreak", 0}, {"Log", Json::array()}};
    state = ContainerJson::state_json(paused);
    // A paused container still reports Running true alongside Paused, and Health appears once the
    // snapshot carries one.
    EXPECT_EQ(state["Running"], true);
    EXPECT_EQ(state["Paused"], true);
    EXPECT_EQ(state["Pid"], 42);
    EXPECT_EQ(state["Error"], "");
    EXPECT_EQ(state["StartedAt"], DockerTime::text(NOW));
    EXPECT_EQ(state["Health"]["Status"], "healthy");

    ContainerJson::RunSnapshot dead;
    dead.state = DockerContainerState::DEAD;
    EXPECT_EQ(ContainerJson::state_json(dead)["Dead"], true);
    EXPECT_EQ(ContainerJson::state_json(dead)["Running"], false);
}

TEST(ContainerJson, HostConfigViewFillsDockersDefaults) {
    Json empty = ContainerJson::host_config_view(Json::object());
    // With nothing stored, the view supplies the json-file log config, runc, bridge networking and
    // the "no" restart policy.
    EXPECT_EQ(empty["LogConfig"], (Json{{"Type", "json-file"}, {"Config", Json::object()}}));
    EXPECT_EQ(empty["Runtime"], "runc");
    EXPECT_EQ(empty["NetworkMode"], "bridge");
    EXPECT_EQ(empty["RestartPolicy"], (Json{{"Name", "no"}, {"MaximumRetryCount", 0}}));
    for (const char* member : {"Memory", "MemorySwap", "NanoCpus", "CpuShares", "CpuQuota", "CpuPeriod"})
        EXPECT_EQ(empty[member], 0) << member;
    EXPECT_EQ(empty["ShmSize"], 67108864);  // what /dev/shm gets when no size was asked for
    for (const char* member : {"Privileged", "PublishAllPorts", "ReadonlyRootfs", "AutoRemove"})
        EXPECT_EQ(empty[member], false) << member;
    EXPECT_EQ(empty["PortBindings"], Json::object());

    Json stored = Json::parse(R"({"Binds":["/a:/b"],"NetworkMode":"mynet","Memory":1048576,
        "RestartPolicy":{"Name":"always","MaximumRetryCount":0},"LogConfig":{"Type":"","Config":null},
        "TorkaAnonymousVolumes":{"/data":"0123"},"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"}]}})");
    Json view = ContainerJson::host_config_view(stored);
    EXPECT_FALSE(view.contains("TorkaAnonymousVolumes"));
    EXPECT_EQ(view["Binds"], stored["Binds"]);
    EXPECT_EQ(view["NetworkMode"], "mynet");
    EXPECT_EQ(view["Memory"], 1048576);
    EXPECT_EQ(view["RestartPolicy"]["Name"], "always");
    // A stored LogConfig with an empty Type and null Config is replaced by the default json-file
    // one, and the internal TorkaAnonymousVolumes member is dropped.
    EXPECT_EQ(view["LogConfig"], (Json{{"Type", "json-file"}, {"Config", Json::object()}}));
    EXPECT_EQ(view["PortBindings"], stored["PortBindings"]);
    EXPECT_EQ(keys_of(view).front(), "Binds");  // the stored members keep their places
}

// The members every HostConfig shows, whatever the client sent: a client at API 1.38 sends
// few of them, the CLI most (some as null). Values a client set are kept.
TEST(ContainerJson, HostConfigViewFillsEveryAlwaysShownMember) {
    struct Row {
        const char* member;
        Json stored;    // the member's stored value; a discarded value: left out
        Json expected;  // what the view shows
    };
    // A discarded value marks a member as left out of the stored object, which keeps it distinct
    // from a stored null.
    const Json absent = Json::value_t::discarded;
    // Absent or null string members show as "", except IpcMode and CgroupnsMode, which show
    // "private" (IpcMode also for ""). A ShmSize of 0 shows the default size. List-like members
    // absent show null, but an empty Dns array is kept. PidsLimit 0 stays 0 rather than null.
    std::vector<Row> rows = {
        {"PidMode", absent, ""},
        {"PidMode", nullptr, ""},
        {"PidMode", "host", "host"},
        {"UsernsMode", absent, ""},
        {"UTSMode", absent, ""},
        {"Cgroup", absent, ""},
        {"ContainerIDFile", absent, ""},
        {"VolumeDriver", absent, ""},
        {"Isolation", absent, ""},
        {"CgroupParent", absent, ""},
        {"CpusetCpus", absent, ""},
        {"CpusetCpus", "0-1", "0-1"},
        {"IpcMode", absent, "private"},
        {"IpcMode", "", "private"},
        {"IpcMode", nullptr, "private"},
        {"IpcMode", "shareable", "shareable"},
        {"IpcMode", "host", "host"},
        {"CgroupnsMode", absent, "private"},
        {"CgroupnsMode", "host", "host"},
        {"CpuRealtimePeriod", absent, 0},
        {"CpuRealtimeRuntime", nullptr, 0},
        {"OomScoreAdj", absent, 0},
        {"OomScoreAdj", 500, 500},
        {"BlkioWeight", absent, 0},
        {"MemoryReservation", absent, 0},
        {"CpuCount", absent, 0},
        {"IOMaximumBandwidth", absent, 0},
        {"ShmSize", 0, 67108864},
        {"ShmSize", 1048576, 1048576},
        {"Privileged", nullptr, false},
        {"ConsoleSize", absent, Json::array({0, 0})},
        {"ConsoleSize", Json::array({24, 80}), Json::array({24, 80})},
        {"Binds", absent, nullptr},
        {"Dns", absent, nullptr},
        {"Dns", Json::array(), Json::array()},
        {"CapAdd", absent, nullptr},
        {"Devices", absent, nullptr},
        {"DeviceRequests", absent, nullptr},
        {"Ulimits", absent, nullptr},
        {"PidsLimit", absent, nullptr},
        {"PidsLimit", 0, 0},
        {"MemorySwappiness", absent, nullptr},
        {"OomKillDisable", absent, nullptr},
        {"ReadonlyPaths", Json::array({"/proc/sys"}), Json::array({"/proc/sys"})},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.member) + " stored as " + (row.stored.is_discarded() ? "absent" : row.stored.dump()));
        Json stored = Json::object();
        // Only rows with a stored value put the member in, so absent and null rows exercise
        // different paths.
        if (!row.stored.is_discarded()) stored[row.member] = row.stored;
        Json view = ContainerJson::host_config_view(stored);
        // ASSERT ends the test at the first member missing from the view, before indexing it.
        ASSERT_TRUE(view.contains(row.member));
        EXPECT_EQ(view[row.member], row.expected);
    }

    // The masked and read-only paths are those the container gets: none when privileged.
    Json plain = ContainerJson::host_config_view(Json::object());
    // Unprivileged containers show the same masked and read-only path lists that OciSpec gives the
    // container.
    EXPECT_EQ(plain["MaskedPaths"], JsonData::string_array(masked_paths()));
    EXPECT_EQ(plain["ReadonlyPaths"], JsonData::string_array(readonly_paths()));
    Json privileged = ContainerJson::host_config_view(Json{{"Privileged", true}});
    EXPECT_TRUE(privileged["MaskedPaths"].is_null());
    EXPECT_TRUE(privileged["ReadonlyPaths"].is_null());
    // Members shown only when set stay out.
    for (const char* member : {"Tmpfs", "Sysctls", "Mounts", "Init", "StorageOpt", "Annotations"})
        EXPECT_FALSE(plain.contains(member)) << member;
}

TEST(ContainerJson, ConfigViewMergesTheImage) {
    Json image = Json::parse(R"({"Env":["PATH=/image/bin","LANG=C"],"Cmd":["sh"],"WorkingDir":"/srv",
        "Labels":{"from":"image","shared":"image"},"User":"nobody","ExposedPorts":{"80/tcp":{}},
        "Volumes":{"/data":{}},"StopSignal":"SIGQUIT","Healthcheck":{"Test":["CMD","true"]}})");
    Json stored = Json::parse(R"({"Env":["LANG=en","EXTRA=1"],"Labels":{"shared":"container","own":"1"},
        "ExposedPorts":{"53/udp":{}},"Image":"ignored"})");
    // Arguments: the stored Config, the image's config, the image's labels, the hostname and the
    // image reference shown as Image. The stored Image "ignored" is replaced by "web".
    Json config = ContainerJson::config_view(stored, &image, {{"from", "image"}, {"shared", "image"}}, "web1", "web");
    // Image variables come first and HOSTNAME follows them. LANG, which the container redefines,
    // shows only as the container's LANG=en, kept in the container's order.
    EXPECT_EQ(config["Env"], Json::parse(R"(["PATH=/image/bin","HOSTNAME=web1","LANG=en","EXTRA=1"])"));
    EXPECT_EQ(config["Cmd"], Json::parse(R"(["sh"])"));
    EXPECT_TRUE(config["Entrypoint"].is_null());
    EXPECT_EQ(config["WorkingDir"], "/srv");
    // Labels merge with the container winning on a shared key: "shared" ends as "container".
    // ExposedPorts are the union, with the image's first.
    EXPECT_EQ(config["Labels"], Json::parse(R"({"from":"image","own":"1","shared":"container"})"));
    EXPECT_EQ(config["User"], "nobody");
    EXPECT_EQ(config["ExposedPorts"], Json::parse(R"({"80/tcp":{},"53/udp":{}})"));
    EXPECT_EQ(config["Volumes"], Json::parse(R"({"/data":{}})"));
    EXPECT_EQ(config["StopSignal"], "SIGQUIT");
    EXPECT_EQ(config["Healthcheck"]["Test"][1], "true");
    EXPECT_EQ(config["Hostname"], "web1");
    EXPECT_EQ(config["Domainname"], "");
    EXPECT_EQ(config["Tty"], false);
    EXPECT_EQ(config["Image"], "web");

    // The container's own values win; an image without a stop signal removes the member.
    Json own = Json::parse(R"({"Cmd":"top","Entrypoint":["/init"],"User":"1000","WorkingDir":"/app",
        "StopSignal":"SIGINT","Tty":true,"Healthcheck":{"Test":["NONE"]}})");
    Json bare = Json::parse(R"({"StopSignal":null})");
    config = ContainerJson::config_view(own, &bare, {}, "h", "img");
    EXPECT_EQ(config["Cmd"], Json::parse(R"(["top"])"));
    EXPECT_EQ(config["Entrypoint"], Json::parse(R"(["/init"])"));
    EXPECT_EQ(config["User"], "1000");
    EXPECT_EQ(config["WorkingDir"], "/app");
    EXPECT_EQ(config["StopSignal"], "SIGINT");
    EXPECT_EQ(config["Tty"], true);
    EXPECT_EQ(config["Healthcheck"]["Test"][0], "NONE");
    config = ContainerJson::config_view(Json::parse(R"({"StopSignal":null})"), &bare, {}, "h", "img");
    EXPECT_FALSE(config.contains("StopSignal"));
    EXPECT_EQ(config["WorkingDir"], "");  // "/" by the image rule reads as the image's own text

    // Without the image: the stored Config with the defaults only.
    config = ContainerJson::config_view(Json::parse(R"({"Cmd":["x"],"Hostname":"given"})"), nullptr, {}, "given", "gone");
    EXPECT_EQ(keys_of(config), (std::vector<std::string>{"Cmd", "Hostname", "Domainname", "User", "WorkingDir",
                                                         "AttachStdin", "AttachStdout", "AttachStderr", "Tty",
                                                         "OpenStdin", "StdinOnce", "Image"}));
    EXPECT_FALSE(config.contains("Env"));
    EXPECT_EQ(config["Image"], "gone");
}

TEST(ContainerJson, PortsShowOnlyWhileTheProcessExists) {
    Json config = Json::parse(R"({"ExposedPorts":{"80/tcp":{},"9000/tcp":{}}})");
    Json image = Json::parse(R"({"ExposedPorts":{"53/udp":{},"80/tcp":{}}})");
    std::map<std::string, std::vector<HostPort>> published = {{"80/tcp", {{"", 8080}}}, {"443/tcp", {{"127.0.0.1", 8443}}}};

    // When the process doesn't exist the map is empty even though ports are exposed and published.
    EXPECT_EQ(ContainerJson::port_map(config, &image, published, false), Json::object());
    EXPECT_EQ(ContainerJson::port_map(config, &image, published, true), Json::parse(R"({
        "80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}],
        "9000/tcp":null,"53/udp":null,
        "443/tcp":[{"HostIp":"127.0.0.1","HostPort":"8443"}]})"));

    // A created container lists what its last start published (nothing yet) and no exposed ports.
    EXPECT_EQ(ContainerJson::port_list(config, &image, {}, false), Json::array());
    // Published entries come first, each with IP and PublicPort, followed by exposed-only ones
    // with just PrivatePort and Type. Each group is in the text order of its port keys, so 443/tcp
    // precedes 80/tcp and 53/udp precedes 9000/tcp.
    EXPECT_EQ(ContainerJson::port_list(config, &image, published, true), Json::parse(R"([
        {"IP":"127.0.0.1","PrivatePort":443,"PublicPort":8443,"Type":"tcp"},
        {"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
        {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
        {"PrivatePort":53,"Type":"udp"},
        {"PrivatePort":9000,"Type":"tcp"}])"));
}

TEST(ContainerJson, EndpointObjects) {
    DockerNetwork user("backend", Json{{"Name", "backend"}});
    DockerNetwork internal("secret", Json{{"Name", "secret"}, {"Internal", true}});
    Endpoint endpoint;
    endpoint.id = "e1";
    endpoint.network_name = "backend";
    endpoint.address = *IPv4::parse("172.18.0.2");
    endpoint.subnet = *Subnet::parse("172.18.0.0/16");
    endpoint.gateway = *IPv4::parse("172.18.0.1");
    endpoint.mac = "02:42:ac:12:00:02";

    ContainerJson::EndpointInput input;
    input.network_name = "backend";
    input.aliases = {"api", "web"};
    // GwPriority is given as 3.0 and is expected back as 3.
    input.config = Json::parse(R"({"Aliases":["api","web"],"GwPriority":3.0,"IPAMConfig":{"IPv4Address":"172.18.0.2"}})");
    input.endpoint = &endpoint;
    input.network = &user;
    input.container_name = "web";
    input.short_id = "0123456789ab";
    input.hostname = "0123456789ab";
    Json object = ContainerJson::endpoint_json(input);
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"IPAMConfig", "Links", "Aliases", "MacAddress", "DriverOpts",
                                                         "GwPriority", "NetworkID", "EndpointID", "Gateway",
                                                         "IPAddress", "IPPrefixLen", "IPv6Gateway",
                                                         "GlobalIPv6Address", "GlobalIPv6PrefixLen", "DNSNames"}));
    EXPECT_EQ(object["IPAMConfig"]["IPv4Address"], "172.18.0.2");
    EXPECT_TRUE(object["Links"].is_null());
    EXPECT_EQ(object["GwPriority"], 3);
    EXPECT_EQ(object["NetworkID"], user.id());
    EXPECT_EQ(object["Gateway"], "172.18.0.1");
    EXPECT_EQ(object["IPAddress"], "172.18.0.2");
    // The prefix length comes from the endpoint's subnet, here /16.
    EXPECT_EQ(object["IPPrefixLen"], 16);
    EXPECT_EQ(object["MacAddress"], "02:42:ac:12:00:02");
    // DNSNames starts with the container name, then the aliases, then the hostname. "web" appears
    // once even though it is also an alias.
    EXPECT_EQ(object["DNSNames"], Json::parse(R"(["web","api","0123456789ab"])"));

    // An internal network hides the gateway but not the address.
    input.network = &internal;
    object = ContainerJson::endpoint_json(input);
    // On an internal network the gateway shows as "" while the address stays.
    EXPECT_EQ(object["Gateway"], "");
    EXPECT_EQ(object["IPAddress"], "172.18.0.2");

    // Stopped, on a network that is gone: the asked-for settings and empty values.
    input.endpoint = nullptr;
    input.network = nullptr;
    input.aliases = {};
    input.config = Json::parse(R"({"MacAddress":"02:00:00:00:00:01"})");
    object = ContainerJson::endpoint_json(input);
    EXPECT_TRUE(object["Aliases"].is_null());
    EXPECT_EQ(object["MacAddress"], "02:00:00:00:00:01");
    EXPECT_EQ(object["NetworkID"], "backend");
    EXPECT_EQ(object["EndpointID"], "");
    EXPECT_EQ(object["IPPrefixLen"], 0);
    EXPECT_TRUE(object["DNSNames"].is_null());
}

// A created container, through the registry the routes use.
TEST(ContainerJson, InspectAndSummaryOfACreatedContainer) {
    JsonTestEngine engine;
    // The image supplies PATH and a Cmd, which the container's own Cmd overrides.
    std::string image_id = engine.add_image("busybox", Json::parse(R"({"Cmd":["sh"],"Env":["PATH=/bin"]})"));
    std::string id(64, 'a');
    auto container = engine.create(id, "web", "busybox", image_id, Json::parse(R"({
        "Image":"busybox","Cmd":["echo","hi"],"Labels":{"com.docker.compose.project":"demo"},
        "HostConfig":{"Binds":["data:/data"],"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3}}})"));

    Json inspect = ContainerJson::inspect(*container);
    EXPECT_EQ(keys_of(inspect),
              (std::vector<std::string>{"Id", "Created", "Path", "Args", "State", "Image", "ResolvConfPath",
                                        "HostnamePath", "HostsPath", "LogPath", "Name", "RestartCount", "Driver",
                                        "Platform", "MountLabel", "ProcessLabel", "AppArmorProfile", "ExecIDs",
                                        "HostConfig", "GraphDriver", "Mounts", "Config", "NetworkSettings"}));
    // Path and Args split the container's Cmd ["echo","hi"] into its first word and the rest.
    EXPECT_EQ(inspect["Path"], "echo");
    EXPECT_EQ(inspect["Args"], Json::parse(R"(["hi"])"));
    EXPECT_EQ(inspect["Name"], "/web");
    EXPECT_EQ(inspect["Image"], image_id);
    EXPECT_EQ(inspect["State"]["Status"], "created");
    EXPECT_EQ(inspect["ResolvConfPath"], "/data/containers/" + id + "/resolv.conf");
    EXPECT_TRUE(inspect["ExecIDs"].is_null());
    EXPECT_EQ(inspect["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 3);
    EXPECT_EQ(inspect["Config"]["Image"], "busybox");
    // With no hostname given, the hostname is the first twelve characters of the id, and it is
    // appended to the image's Env as HOSTNAME.
    EXPECT_EQ(inspect["Config"]["Hostname"], "aaaaaaaaaaaa");
    EXPECT_EQ(inspect["Config"]["Env"], Json::parse(R"(["PATH=/bin","HOSTNAME=aaaaaaaaaaaa"])"));
    EXPECT_EQ(inspect["Mounts"][0]["Name"], "data");
    EXPECT_EQ(inspect["Mounts"][0]["Destination"], "/data");
    Json settings = inspect["NetworkSettings"];
    // Never started, so no ports and no address. It still appears on the default bridge network,
    // whose id is expected as 64 'b' characters.
    EXPECT_EQ(settings["Ports"], Json::object());
    EXPECT_EQ(settings["SandboxKey"], "");
    EXPECT_EQ(settings["Networks"]["bridge"]["NetworkID"], std::string(64, 'b'));
    EXPECT_EQ(settings["Networks"]["bridge"]["IPAddress"], "");
    EXPECT_TRUE(settings["Networks"]["bridge"]["DNSNames"].is_null());

    Json summary = ContainerJson::summary(*container);
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"Id", "Names", "Image", "ImageID", "Command", "Created", "Ports", "Labels",
                                        "State", "Status", "HostConfig", "NetworkSettings", "Mounts"}));
    EXPECT_EQ(summary["Names"], Json::parse(R"(["/web"])"));
    EXPECT_EQ(summary["Command"], "echo hi");
    // Summary Created is in whole seconds, while created() is in microseconds.
    EXPECT_EQ(summary["Created"], container->created() / SECOND);
    EXPECT_EQ(summary["Ports"], Json::array());
    EXPECT_EQ(summary["Labels"], Json::parse(R"({"com.docker.compose.project":"demo"})"));
    EXPECT_EQ(summary["State"], "created");
    EXPECT_EQ(summary["Status"], "Created");
    // The summary's HostConfig carries only NetworkMode.
    EXPECT_EQ(summary["HostConfig"], Json::parse(R"({"NetworkMode":"bridge"})"));
    EXPECT_TRUE(summary["NetworkSettings"]["Networks"].contains("bridge"));
}

TEST(ContainerJson, AContainerWhoseImageIsGone) {
    JsonTestEngine engine;
    // The image id given refers to no image added to the engine.
    auto container = engine.create(std::string(64, 'c'), "orphan", "removed:1", "sha256:" + std::string(64, 'f'),
                                   Json::parse(R"({"Image":"removed:1","Cmd":["sleep","1"]})"));
    Json inspect = ContainerJson::inspect(*container);
    // Path and Args stay empty even though the stored Cmd is ["sleep","1"]. The summary's Command
    // is empty too, while Config still shows the Cmd without an image Env.
    EXPECT_EQ(inspect["Path"], "");
    EXPECT_EQ(inspect["Args"], Json::array());
    EXPECT_EQ(inspect["Config"]["Cmd"], Json::parse(R"(["sleep","1"])"));
    EXPECT_FALSE(inspect["Config"].contains("Env"));
    EXPECT_EQ(ContainerJson::summary(*container)["Command"], "");
}

TEST(ContainerJson, ListIsNewestFirstAndHonoursAllAndLimit) {
    JsonTestEngine engine;
    // Builds a restore record for an exited or created container with the given id character, name
    // and creation time.
    auto record = [](char id, const char* name, const char* state, const char* created) {
        return Json{{"Id", std::string(64, id)}, {"Name", name}, {"Image", "busybox"},
                    {"ImageID", "sha256:" + std::string(64, '0')}, {"Created", created}, {"State", state},
                    {"ExitCode", 0}};
    };
    engine.restore(record('1', "old", "exited", "2024-01-01T00:00:00Z"));
    engine.restore(record('2', "newer", "created", "2024-01-02T00:00:00Z"));
    engine.restore(record('3', "newest", "exited", "2024-01-03T00:00:00Z"));

    auto names = [](const Json& list) {
        std::vector<std::string> result;
        for (const Json& item : list) result.push_back(item["Names"][0]);
        return result;
    };
    // Without "all" only running containers are listed: none here.
    EXPECT_EQ(ContainerJson::list(*engine.containers, false, 0, {}), Json::array());
    EXPECT_EQ(names(ContainerJson::list(*engine.containers, true, 0, {})),
              (std::vector<std::string>{"/newest", "/newer", "/old"}));
    // Newest first by creation time, and a limit of 2 keeps the first two; -1, like 0, lists all
    // three.
    EXPECT_EQ(names(ContainerJson::list(*engine.containers, true, 2, {})),
              (std::vector<std::string>{"/newest", "/newer"}));
    EXPECT_EQ(names(ContainerJson::list(*engine.containers, true, -1, {})).size(), 3u);
    // A status filter lists stopped containers without "all".
    EXPECT_EQ(names(ContainerJson::list(*engine.containers, false, 0, {{"status", {"exited"}}})),
              (std::vector<std::string>{"/newest", "/old"}));
}

}  // namespace
