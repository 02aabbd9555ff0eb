/*
 * Checks how ContainerFilters decides which containers a set of docker-ps style filters selects.
 * Most cases build a matcher from a Filters map and two look-up functions: one resolves image
 * references to ids, the other resolves container references to creation times. The matcher then
 * runs over four fixed ContainerFacts, and the test compares the space-joined names of those that
 * pass. Other tests check three more things: the constructor throws DockerError with a status and
 * message for unreadable values; lists_all reports when filters can select stopped containers; and
 * the registry-based constructor reads facts from containers built in a JsonTestEngine.
 */
#include "containers/ContainerFilters.h"

#include "JsonTestEngine.h"
#include "base/DockerError.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Torka::Containers;

namespace {

// Times are in microseconds. The creation times 100, 200, 300 and 400 seconds put the population
// in the order web, web2, myweb, db, which the before and since rows rely on.
constexpr int64_t SECOND = 1'000'000;
// Digests are 64 characters long. web, web2 and db all carry BUSYBOX_ID even though their image
// text differs ("busybox" against "busybox:latest"), so an ancestor match by id catches all three.
const std::string BUSYBOX_ID = "sha256:" + std::string(64, 'b');
const std::string ALPINE_ID = "sha256:" + std::string(64, 'a');

// Four containers as the filters see them.
std::vector<ContainerFacts> population() {
    // web is running and healthy. It has one named mount and one without a name, so the volume
    // filter must match by destination too. Its "empty" label with an empty value backs the
    // "empty=" row.
    ContainerFacts web;
    // Each id starts with its own eight-character prefix padded to 64 characters; "aaaa" only
    // appears from the fifth character on, so the id=aaaa row shows id matching is by prefix, not
    // substring.
    web.id = "1111aaaa" + std::string(56, '0');
    web.name = "web";
    web.image = "busybox";
    web.image_id = BUSYBOX_ID;
    web.state = DockerContainerState::RUNNING;
    web.health_status = "healthy";
    web.networks = {"demo_default"};
    web.mounts = {{"demo_data", "/data"}, {"", "/etc/app"}};
    web.labels = {{"com.docker.compose.project", "demo"}, {"com.docker.compose.service", "web"}, {"empty", ""}};
    web.created = 100 * SECOND;
    web.published = {"80/tcp"};
    web.exposed = {"80/tcp", "443/tcp"};

    // web2 copies web and so keeps its image, network and mounts. The overrides make it exited
    // with code 0, give it no health status, a different compose project, nothing published and
    // only a udp exposed port.
    ContainerFacts web2 = web;
    web2.id = "2222bbbb" + std::string(56, '0');
    web2.name = "web2";
    web2.state = DockerContainerState::EXITED;
    web2.exit_status = 0;
    web2.health_status = "";
    web2.labels = {{"com.docker.compose.project", "other"}};
    web2.created = 200 * SECOND;
    web2.published = {};
    web2.exposed = {"53/udp"};

    // myweb's image is not known to image_id_of, so ancestor filters compare its reference text as
    // given. Its health_status is left unset, and the health=none row expects it to match just
    // like web2's empty status.
    ContainerFacts myweb;
    myweb.id = "3333cccc" + std::string(56, '0');
    myweb.name = "myweb";
    myweb.image = "localhost:5000/alpine:3";
    myweb.image_id = ALPINE_ID;
    myweb.state = DockerContainerState::EXITED;
    myweb.exit_status = 137;
    myweb.networks = {"bridge"};
    myweb.created = 300 * SECOND;

    // db is dead with exit code 0, and the exited=0 row still excludes it. It sits on two
    // networks, and its published 5432/tcp falls inside the 5000-6000 range row.
    ContainerFacts db;
    db.id = "4444dddd" + std::string(56, '0');
    db.name = "db";
    db.image = "busybox:latest";
    db.image_id = BUSYBOX_ID;
    db.state = DockerContainerState::DEAD;
    db.exit_status = 0;
    db.health_status = "unhealthy";
    db.networks = {"bridge", "demo_default"};
    db.mounts = {{"pgdata", "/var/lib/postgresql"}};
    db.created = 400 * SECOND;
    db.published = {"5432/tcp", "9000/udp"};
    return {web, web2, myweb, db};
}

// What the store and the registry would answer for the filters' look-ups.
std::optional<std::string> image_id_of(const std::string& reference) {
    // Knows busybox under its bare name, its :latest tag and its id, and nothing else; so "alpine"
    // resolves to no id and matches no container by text either.
    if (reference == "busybox" || reference == "busybox:latest" || reference == BUSYBOX_ID) return BUSYBOX_ID;
    return std::nullopt;
}
std::optional<int64_t> created_of(const std::string& reference) {
    // Resolves only container names; any other reference yields nullopt, which the constructor
    // turns into a 404 "No such container" error.
    static const std::map<std::string, int64_t> times = {
        {"web", 100 * SECOND}, {"web2", 200 * SECOND}, {"myweb", 300 * SECOND}, {"db", 400 * SECOND}};
    auto found = times.find(reference);
    if (found == times.end()) return std::nullopt;
    return found->second;
}

// Builds a fresh matcher and population on each call. It returns the passing names in population
// order joined by single spaces, or an empty string when none pass.
std::string matching(const Filters& filters) {
    ContainerFilters matcher(filters, image_id_of, created_of);
    std::string names;
    for (const ContainerFacts& facts : population())
        if (matcher.matches(facts)) names += (names.empty() ? "" : " ") + facts.name;
    return names;
}

TEST(ContainerFilters, EveryFilterOfDockerPs) {
    struct Row {
        Filters filters;
        const char* names;
    } rows[] = {
        {{}, "web web2 myweb db"},
        // id: a prefix only
        {{{"id", {"1111"}}}, "web"},
        {{{"id", {"aaaa"}}}, ""},
        {{{"id", {"1111", "4444dd"}}}, "web db"},
        // name: searched, not anchored; one leading slash dropped; Docker's "^/" form too
        {{{"name", {"/web"}}}, "web web2 myweb"},
        {{{"name", {"web"}}}, "web web2 myweb"},
        {{{"name", {"^web$"}}}, "web"},
        {{{"name", {"^/web$"}}}, "web"},
        {{{"name", {"^web"}}}, "web web2"},
        {{{"name", {"e.$"}}}, "web myweb"},
        {{{"name", {"^d.$"}}}, "db"},
        {{{"name", {"web[0-9]"}}}, "web2"},
        {{{"name", {"(unclosed"}}}, ""},  // doesn't compile: matches nothing
        {{{"name", {"(unclosed", "db"}}}, "db"},
        // status and exited
        {{{"status", {"running"}}}, "web"},
        {{{"status", {"exited", "dead"}}}, "web2 myweb db"},
        {{{"status", {"paused"}}}, ""},
        {{{"exited", {"0"}}}, "web2"},  // not the running one, nor the dead one
        {{{"exited", {"137"}}}, "myweb"},
        {{{"exited", {"0", "137"}}}, "web2 myweb"},
        // ancestor: by image id when the store knows the value, else the reference as given
        {{{"ancestor", {"busybox"}}}, "web web2 db"},
        {{{"ancestor", {BUSYBOX_ID}}}, "web web2 db"},
        {{{"ancestor", {"localhost:5000/alpine:3"}}}, "myweb"},
        {{{"ancestor", {"alpine"}}}, ""},
        // network and volume
        {{{"network", {"demo_default"}}}, "web web2 db"},
        {{{"network", {"bridge"}}}, "myweb db"},
        {{{"volume", {"demo_data"}}}, "web web2"},
        {{{"volume", {"/var/lib/postgresql"}}}, "db"},
        {{{"volume", {"/etc/app"}}}, "web web2"},
        // health
        {{{"health", {"healthy"}}}, "web"},
        {{{"health", {"none"}}}, "web2 myweb"},
        {{{"health", {"unhealthy", "healthy"}}}, "web db"},
        // label: every value must hold (compose lists a project by its label)
        {{{"label", {"com.docker.compose.project=demo"}}}, "web"},
        {{{"label", {"com.docker.compose.project"}}}, "web web2"},
        {{{"label", {"com.docker.compose.project=demo", "com.docker.compose.service=db"}}}, ""},
        {{{"label", {"empty="}}}, "web"},
        {{{"label", {}}}, "web web2 myweb db"},
        // before and since: by creation, the named container itself excluded
        {{{"before", {"myweb"}}}, "web web2"},
        {{{"since", {"web2"}}}, "myweb db"},
        {{{"since", {"web"}}, {"before", {"db"}}}, "web2 myweb"},
        // is-task: no container is a swarm task
        {{{"is-task", {"false"}}}, "web web2 myweb db"},
        {{{"is-task", {"1"}}}, ""},
        // publish (PortBindings) and expose (ExposedPorts), with ranges and protocols
        {{{"publish", {"80"}}}, "web"},
        {{{"publish", {"80/udp"}}}, ""},
        {{{"publish", {"5000-6000"}}}, "db"},
        {{{"publish", {"9000/udp"}}}, "db"},
        {{{"expose", {"443/tcp"}}}, "web"},
        {{{"expose", {"50-60/udp"}}}, "web2"},
        // several filters: all must hold
        {{{"status", {"exited"}}, {"ancestor", {"busybox"}}}, "web2"},
        {{{"name", {"web"}}, {"network", {"bridge"}}}, "myweb"},
        // an unknown filter name is no condition
        {{{"colour", {"red"}}}, "web web2 myweb db"},
    };
    // The description lists every key=value of the row, so a failing row can be identified; keys
    // with empty value lists add nothing to it.
    for (const Row& row : rows) {
        std::string described;
        for (auto& [key, values] : row.filters)
            for (auto& value : values) described += key + "=" + value + " ";
        EXPECT_EQ(matching(row.filters), row.names) << described;
    }
}

TEST(ContainerFilters, NameExpressionsShareOneBudget) {
    // About 4000 and 2000 automaton states: two of the first and one of the second pass
    // the request's budget, so the last value is dropped as if it didn't compile.
    std::string large_web = "^web$|x{1000}x{1000}x{1000}x{1000}";
    std::string large_db = "^db$|x{1000}x{1000}";
    EXPECT_EQ(matching({{"name", {large_web, large_db}}}), "web db");
    // Two copies of large_web use up most of the budget, so large_db no longer fits and db drops
    // out.
    EXPECT_EQ(matching({{"name", {large_web, large_web, large_db}}}), "web");
    // A small third expression still fits after two large ones, so the budget is spent by state
    // count rather than by number of values.
    EXPECT_EQ(matching({{"name", {large_web, large_web, "^db$"}}}), "web db");
}

// For these keys an empty value list excludes every container, whereas an empty label list in the
// table above passes all four.
TEST(ContainerFilters, EmptyValueListsPassNothing) {
    for (const char* key : {"id", "name", "exited", "ancestor", "network", "volume", "status", "health"})
        EXPECT_EQ(matching({{key, {}}}), "") << key;
}

// Only status and exited make lists_all true, because those filters can select containers that are
// not running.
TEST(ContainerFilters, StatusAndExitedListStoppedContainers) {
    EXPECT_TRUE(ContainerFilters({{"status", {"running"}}}, image_id_of, created_of).lists_all());
    EXPECT_TRUE(ContainerFilters({{"exited", {"0"}}}, image_id_of, created_of).lists_all());
    EXPECT_FALSE(ContainerFilters({{"name", {"web"}}}, image_id_of, created_of).lists_all());
}

// Every row must throw from the constructor itself. A row that constructs without throwing is
// recorded by ADD_FAILURE; an exception other than DockerError escapes the loop and fails the
// test.
TEST(ContainerFilters, ValuesThatCannotBeReadAreRefused) {
    struct Row {
        Filters filters;
        int status;
        const char* message;
    } rows[] = {
        {{{"before", {"nothing"}}}, 404, "No such container: nothing"},
        {{{"since", {"web", "gone"}}}, 404, "No such container: gone"},
        {{{"is-task", {"maybe"}}}, 400, "invalid filter 'is-task=maybe'"},
        {{{"publish", {"8080:80"}}}, 400, "filter for 'publish' should not contain ':': 8080:80"},
        {{{"expose", {"http"}}}, 400, "error while looking up for expose http: invalid port or range"},
        {{{"publish", {"90-80"}}}, 400, "error while looking up for publish 90-80: invalid port or range"},
        {{{"publish", {"70000"}}}, 400, "error while looking up for publish 70000: invalid port or range"},
    };
    for (const Row& row : rows) {
        try {
            ContainerFilters(row.filters, image_id_of, created_of);
            ADD_FAILURE() << row.message;
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), row.status) << row.message;
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

// The facts come from the container itself: its image's labels, its binds, its networks.
TEST(ContainerFilters, ReadsTheContainer) {
    // The image carries a label and an exposed port, so the checks below show image facts merged
    // into the container's own.
    JsonTestEngine engine;
    std::string image_id =
        engine.add_image("busybox", Json::parse(R"({"Labels":{"from.image":"yes"},"ExposedPorts":{"8080/tcp":{}}})"));
    auto web = engine.create(std::string(64, 'a'), "web", "busybox", image_id, Json::parse(R"({
        "Image":"busybox","Labels":{"com.docker.compose.project":"demo"},
        "HostConfig":{"Binds":["demo_data:/data"],"PortBindings":{"80":[{"HostPort":"8080"}]}}})"));
    // old is restored as exited with code 3 and created in 2020, which puts it before web, made
    // just now.
    auto old = engine.restore(Json{{"Id", std::string(64, 'e')}, {"Name", "old"}, {"Image", "busybox:latest"},
                                   {"ImageID", image_id}, {"Created", "2020-01-01T00:00:00Z"}, {"State", "exited"},
                                   {"ExitCode", 3}});
    ASSERT_TRUE(old);

    ContainerRegistry& registry = *engine.containers;
    // The registry constructor resolves image and container references through the registry
    // instead of the two local functions.
    auto passes = [&](const Filters& filters, DockerContainer& container) {
        return ContainerFilters(filters, registry).matches(container);
    };
    EXPECT_TRUE(passes({{"label", {"from.image=yes", "com.docker.compose.project=demo"}}}, *web));
    // old's record has no labels of its own, and the only label it passes is from its image, so
    // the compose label filter rejects it.
    EXPECT_FALSE(passes({{"label", {"com.docker.compose.project=demo"}}}, *old));
    EXPECT_TRUE(passes({{"volume", {"demo_data"}}}, *web));
    // web asked for no network yet matches bridge, the network a container gets by default.
    EXPECT_TRUE(passes({{"network", {"bridge"}}}, *web));
    EXPECT_TRUE(passes({{"publish", {"80/tcp"}}}, *web));
    EXPECT_TRUE(passes({{"expose", {"8080"}}}, *web));
    EXPECT_TRUE(passes({{"ancestor", {"busybox"}}}, *old));  // busybox:latest, found by the store
    EXPECT_TRUE(passes({{"exited", {"3"}}}, *old));
    // web was created but never started, so its status reads as created.
    EXPECT_TRUE(passes({{"status", {"created"}}}, *web));
    EXPECT_TRUE(passes({{"before", {"web"}}}, *old));
    EXPECT_FALSE(passes({{"since", {"web"}}}, *old));
    EXPECT_TRUE(passes({{"since", {std::string(64, 'e').substr(0, 6)}}}, *web));  // an id prefix names it too
    EXPECT_TRUE(passes({{"health", {"none"}}}, *web));
}

}  // namespace
