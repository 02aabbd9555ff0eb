/*
 * Tests for ImageStore over a temporary engine folder. The StoreTest fixture builds images from
 * generated config text whose sha256 is the id, writes their layer and config blobs, and registers
 * them. actions() reads back the events the store emitted, and answer() runs a request through the
 * store's routes over a socketpair and parses the reply. The cases cover reference lookup, listing
 * filters, tagging, and removal against container use. They also cover prune, disk usage, registry
 * hosts, loading and saving records, the blob sweep when a store is built, and checks on
 * distribution names.
 */
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Glob.h"
#include "base/Text.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// Sixty-four copies of one character, the length of a sha256 hex digest. "sha256:" + hex_of('1')
// gives a digest-shaped name for layers, repo digests and container ids, with a value the test
// chooses.
std::string hex_of(char c) { return std::string(64, c); }

// Upper-cases every character through unsigned char, since std::toupper on a negative char is
// undefined. The lookup test uses it to show that an id prefix after "sha256:" matches in either
// hex case.
std::string uppercase_hex(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A store over a fresh engine folder, without a VM.
class StoreTest : public ::testing::Test {
protected:
    // Each test gets its own folder, so records and blobs never leak between tests. Blobs and
    // Transfers exist before the store is built, and the store gets a null second argument. The
    // event bus is attached so actions() can read back what each call announced.
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/image-store-XXXXXX";
        // Copying into root keeps the path after pattern goes out of scope.
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root + "/Blobs");
        std::filesystem::create_directories(root + "/Transfers");
        store = std::make_unique<ImageStore>(ContainerPaths(root), nullptr);
        store->set_events(&events);
    }
    // Removes the folder with everything the store and the tests wrote into it.
    void TearDown() override { std::filesystem::remove_all(root); }

    // An image made of `layers` (blob files of `layer_size` bytes are written) with a
    // config that makes its id unique.
    std::shared_ptr<DockerImage> make(const std::string& name, const std::vector<std::string>& tags,
                                      const std::vector<std::string>& layers, const std::string& created,
                                      const std::string& labels = "{}", int64_t layer_size = 100) {
        // The id is the sha256 of this text, so images that differ only in name still get distinct
        // ids. created drives the listing order and labels drive the label filters.
        std::string config = R"({"architecture":"amd64","os":"linux","created":")" + created +
                             R"(","config":{"Labels":)" + labels + R"(},"comment":")" + name + R"("})";
        std::string id = "sha256:" + sha256_hex(config);
        std::vector<ImageName> names;
        for (auto& tag : tags) names.emplace_back(tag);
        // Every layer blob holds layer_size bytes, so with the default of 100 each layer adds 100
        // to the sizes and reclaimed space checked in the prune and disk-usage tests.
        for (auto& layer : layers) write_blob(layer, std::string(static_cast<size_t>(layer_size), 'l'));
        // The config is stored as a blob under the image id, which the removal and sweep tests
        // look for.
        write_blob(id, config);
        // The size given is layer_size times the layer count: two default layers make 200.
        auto image = std::make_shared<DockerImage>(config, id, names, std::vector<std::string>{}, layers,
                                                   layer_size * static_cast<int64_t>(layers.size()));
        // Registering saves the records, so this call throws once images.json can't be written,
        // after the blobs above are already on disk.
        store->register_image(image);
        return image;
    }

    // Writes data at the path ContainerPaths gives for the digest, replacing any earlier file.
    void write_blob(const std::string& digest, const std::string& data) {
        std::ofstream(ContainerPaths(root).blob(digest), std::ios::binary) << data;
    }
    bool blob_exists(const std::string& digest) { return std::filesystem::exists(ContainerPaths(root).blob(digest)); }

    // Returns each recorded event as its action and its name attribute, as in "tag app:1"; at()
    // throws for an event without a name.
    std::vector<std::string> actions() {
        std::vector<std::string> result;
        for (auto& entry : events.history())
            result.push_back(entry.item->action() + " " + entry.item->attributes().at("name"));
        return result;
    }

    // Runs a request through the store's routes; the status and the body of its answer.
    std::pair<int, std::string> answer(const std::string& method, const std::string& target) {
        // The store writes its answer into pair[0] through the connection, and the test reads it
        // from pair[1].
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            // The connection lives only in this inner scope, so the test's reference to it ends
            // before the read loop below, which reads pair[1] until end of file.
            auto connection = std::make_shared<HttpConnection>(pair[0], "test");
            HttpRequest request(method, target);
            HttpBody body;
            // false means the path isn't an image route, and the caller gets status 0. A
            // DockerError thrown by the route passes out of answer, where the tests catch it.
            bool taken = store->route(request, body, *connection);
            if (!taken) {
                close(pair[1]);
                return {0, ""};
            }
        }
        // The whole reply is collected in 64 KiB reads until read returns 0 or fails.
        std::string data;
        char buffer[65536];
        ssize_t count;
        while ((count = read(pair[1], buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(count));
        close(pair[1]);
        // The status code follows "HTTP/1.1 ", which is nine characters, so "HTTP/1.1 201 Created"
        // gives 201.
        int status = std::stoi(data.substr(9, 3));
        // The body starts after the first empty line, which ends the headers.
        auto body_start = data.find("\r\n\r\n");
        return {status, data.substr(body_start + 4)};
    }

    std::string root;
    // Declared before store so it is destroyed after it: the store holds a pointer to it from
    // SetUp on.
    EventBus events;
    std::unique_ptr<ImageStore> store;
};

// Collects the "Id" of each listed item in the list's order, so tests check sorting as well as
// membership.
std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (auto& item : list) ids.push_back(item["Id"]);
    return ids;
}

}  // namespace

// An image is found by its full id, by bare hex of at least 12 digits, by any "sha256:" prefix in
// either case, by familiar or fully qualified names, and by a repo digest. An unknown tag or
// digest finds nothing.
TEST_F(StoreTest, LooksUpByIdPrefixNameAndDigest) {
    auto image = make("a", {"busybox:latest"}, {"sha256:" + hex_of('1')}, "2024-01-01T00:00:00Z");
    image->set_repo_digests({"busybox@sha256:" + hex_of('d')});
    // The id's hex, after the seven characters of "sha256:".
    std::string hex = image->id().substr(7);
    // The "sha256:" + "e" or "f" case picks a first digit the id doesn't start with, so that
    // prefix can never name this image.
    struct Case {
        std::string reference;
        bool found;
    } cases[] = {
        {image->id(), true},
        {hex, true},
        {hex.substr(0, 12), true},
        {"sha256:" + hex.substr(0, 12), true},
        {hex.substr(0, 11), false},  // too short to be an id: a repository name
        {"sha256:" + hex.substr(0, 8), true},  // with "sha256:" any prefix is an id
        {"sha256:" + hex.substr(0, 1), true},
        {"sha256:" + uppercase_hex(hex.substr(0, 6)), true},
        {"sha256:" + std::string(hex[0] == 'f' ? "e" : "f"), false},
        {"busybox", true},
        {"busybox:latest", true},
        {"docker.io/library/busybox:latest", true},
        {"library/busybox", true},
        {"busybox:other", false},
        {"busybox@sha256:" + hex_of('d'), true},
        {"busybox@sha256:" + hex_of('e'), false},
        {"other", false},
    };
    // Compares pointers, so finding some other image counts as not found.
    for (auto& c : cases) EXPECT_EQ(store->lookup(c.reference) == image, c.found) << c.reference;
}

// An id prefix after "sha256:" names one image or none: among 17 images two ids share a
// first digit, which then names no image, never the first one found.
TEST_F(StoreTest, ShortIdPrefixesMustBeUnique) {
    std::map<char, std::vector<std::shared_ptr<DockerImage>>> by_digit;
    // Seventeen ids over sixteen hex digits means at least one first digit is shared, so
    // saw_shared must end true.
    for (int i = 0; i < 17; i++) {
        auto image = make("image" + std::to_string(i), {}, {}, "2024-01-01T00:00:00Z");
        // Groups images by the first hex digit of their id.
        by_digit[image->id()[7]].push_back(image);
    }
    bool saw_shared = false;
    for (auto& [digit, images] : by_digit) {
        auto found = store->lookup("sha256:" + std::string(1, digit));
        if (images.size() == 1) {
            EXPECT_EQ(found, images.front()) << digit;
        } else {
            saw_shared = true;
            EXPECT_FALSE(found) << digit;
            // One more digit of an id than it shares with the others names it again.
            std::string id = images.front()->id().substr(7);
            // common becomes the longest run of leading digits the first image shares with any
            // other in its group. With ids starting a3f and a3c it is 2, and "sha256:a3f" then
            // names the first image alone.
            size_t common = 0;
            for (auto& other : images) {
                if (other == images.front()) continue;
                size_t shared = 0;
                while (shared < 63 && other->id()[7 + shared] == id[shared]) shared++;
                common = std::max(common, shared);
            }
            EXPECT_EQ(store->lookup("sha256:" + id.substr(0, common + 1)), images.front());
        }
    }
    EXPECT_TRUE(saw_shared);
}

// Lists are ordered by created date, newest first; middle has no tag, which makes it the one
// dangling image.
TEST_F(StoreTest, ListsNewestFirstThroughFilters) {
    auto old_one = make("old", {"alpine:latest"}, {}, "2020-01-01T00:00:00Z", R"({"team":"a"})");
    auto middle = make("middle", {}, {}, "2021-01-01T00:00:00Z");
    auto newest = make("new", {"localhost:5000/app:v1", "web:latest"}, {}, "2022-01-01T00:00:00Z", R"({"team":"b"})");
    EXPECT_EQ(ids_of(store->list(false, {})), (std::vector<std::string>{newest->id(), middle->id(), old_one->id()}));

    // dangling accepts "true" or "1" against "false" or "no". Several reference values match if
    // any one does, and label takes a key or key=value. Filters of different kinds must all hold,
    // so team=a with web leaves nothing.
    struct Case {
        Filters filters;
        std::vector<std::string> ids;
    } cases[] = {
        {{{"dangling", {"true"}}}, {middle->id()}},
        {{{"dangling", {"1"}}}, {middle->id()}},
        {{{"dangling", {"false"}}}, {newest->id(), old_one->id()}},
        {{{"dangling", {"no"}}}, {newest->id(), old_one->id()}},
        {{{"reference", {"alpine"}}}, {old_one->id()}},
        {{{"reference", {"alp*"}}}, {old_one->id()}},
        {{{"reference", {"*:latest"}}}, {newest->id(), old_one->id()}},
        {{{"reference", {"localhost:5000/*"}}}, {newest->id()}},
        {{{"reference", {"nothing", "web"}}}, {newest->id()}},
        {{{"reference", {"zzz"}}}, {}},
        {{{"label", {"team"}}}, {newest->id(), old_one->id()}},
        {{{"label", {"team=a"}}}, {old_one->id()}},
        {{{"label", {"team=a"}}, {"reference", {"web"}}}, {}},
    };
    // The filters of a failing case are printed as JSON to tell the cases apart.
    for (auto& c : cases) EXPECT_EQ(ids_of(store->list(false, c.filters)), c.ids) << JsonData::text(Json(c.filters));
    auto item = store->list(false, {})[0];
    // A plain listing reports -1 for Containers and SharedSize, unlike disk_usage, which fills
    // them in.
    EXPECT_EQ(item["Containers"], -1);
    EXPECT_EQ(item["SharedSize"], -1);
}

// A * in a reference pattern doesn't cross "/". So "*" matches the one-component "app" but not the
// three-component local name, which needs a glob for each component.
TEST_F(StoreTest, ReferenceFilterGlobsStayInsideOnePathComponent) {
    auto local = make("local", {"localhost:5000/team/app:v1"}, {}, "2024-01-02T00:00:00Z");
    auto plain = make("plain", {"app:v1"}, {}, "2024-01-01T00:00:00Z");
    struct Case {
        std::string pattern;
        std::vector<std::string> ids;
    } cases[] = {
        {"*", {plain->id()}},  // the familiar repository "app"
        {"*:v1", {plain->id()}},
        {"localhost:5000*", {}},
        {"localhost:5000/*", {}},
        {"localhost:5000/*/*", {local->id()}},
        {"localhost:5000/team/app", {local->id()}},
        {"*/*/app:v?", {local->id()}},
        {"[a]pp", {plain->id()}},
        {std::string(300, '*') + "b", {}},
    };
    // Only the first 40 characters of a pattern are printed, keeping the 301-character case
    // readable.
    for (auto& c : cases)
        EXPECT_EQ(ids_of(store->list(false, {{"reference", {c.pattern}}})), c.ids) << c.pattern.substr(0, 40);
    // One character past GLOB_LONGEST_PATTERN is refused with status 400 rather than matched.
    try {
        store->list(false, {{"reference", {std::string(GLOB_LONGEST_PATTERN + 1, '*')}}});
        ADD_FAILURE() << "an over-long pattern is refused";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
    }
}

// tag moves a name: app:1 leaves first when it is given to second. A missing tag becomes latest
// and docker.io/library/ is dropped, so "docker.io/library/other" is stored as other:latest.
TEST_F(StoreTest, TagsMoveBetweenImages) {
    auto first = make("first", {"app:1", "app:2"}, {}, "2024-01-01T00:00:00Z");
    auto second = make("second", {}, {}, "2024-01-02T00:00:00Z");
    store->tag(second->id(), "app", "1");
    EXPECT_EQ(first->repo_tags(), (std::vector<std::string>{"app:2"}));
    EXPECT_EQ(second->repo_tags(), (std::vector<std::string>{"app:1"}));
    store->tag("app:2", "docker.io/library/other", std::nullopt);
    EXPECT_EQ(first->repo_tags(), (std::vector<std::string>{"app:2", "other:latest"}));
    store->tag("app:2", "other", "latest");  // already there: no duplicate
    EXPECT_EQ(first->repo_tags().size(), 2u);
    // Tagging with a name the image already has still emits a tag event, hence two for
    // other:latest.
    EXPECT_EQ(actions(), (std::vector<std::string>{"tag app:1", "tag other:latest", "tag other:latest"}));

    // An unknown reference gives 404; an empty or malformed repository gives 400.
    struct Failure {
        std::string reference, repository;
        int status;
    } failures[] = {{"nothing", "x", 404}, {"app:2", "", 400}, {"app:2", "Bad Name", 400}};
    for (auto& f : failures) {
        try {
            store->tag(f.reference, f.repository, std::nullopt);
            ADD_FAILURE() << f.reference;
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), f.status) << f.reference;
        }
    }
    // The tags survive a new store over the same folder.
    ImageStore again(ContainerPaths(root), nullptr);
    // A second store reads the saved records from the same folder: two images, with "other"
    // pointing to first.
    EXPECT_EQ(again.count(), 2u);
    EXPECT_EQ(again.lookup("other")->id(), first->id());
}

// Removing one of several tags only untags. A running container using the image is then no
// obstacle and no force is needed.
TEST_F(StoreTest, RemovesOneTagOfSeveralEvenWhenInUse) {
    auto image = make("a", {"a:1", "b:1"}, {"sha256:" + hex_of('1')}, "2024-01-01T00:00:00Z");
    // Each ContainerUse gives a container id, the id of the image it uses, and whether it runs.
    store->set_containers([&] { return std::vector<ImageStore::ContainerUse>{{hex_of('c'), image->id(), true}}; });
    auto answer = store->remove("b:1", false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(JsonData::text(answer[0]), R"({"Untagged":"b:1"})");
    EXPECT_EQ(store->count(), 1u);
    EXPECT_EQ(actions(), (std::vector<std::string>{"untag b:1"}));
}

// Removal by a 12-digit id prefix untags each tag, then each repo digest, and then deletes. The
// layer that keeper also names survives, while the image's own layer and its config blob go.
TEST_F(StoreTest, RemovesByIdWithEveryTagAndDigestThenDeletes) {
    std::string shared = "sha256:" + hex_of('1'), own = "sha256:" + hex_of('2');
    auto keeper = make("keeper", {"keeper"}, {shared}, "2024-01-01T00:00:00Z");
    auto image = make("gone", {"a:1", "b:1"}, {shared, own}, "2024-01-02T00:00:00Z");
    image->set_repo_digests({"a@sha256:" + hex_of('d')});
    auto answer = store->remove(image->id().substr(7, 12), false);
    Json text = Json::array();
    for (auto& entry : answer) text.push_back(entry);
    EXPECT_EQ(JsonData::text(text), R"([{"Untagged":"a:1"},{"Untagged":"b:1"},{"Untagged":"a@sha256:)" + hex_of('d') +
                                        R"("},{"Deleted":")" + image->id() + R"("}])");
    EXPECT_EQ(store->count(), 1u);
    EXPECT_TRUE(blob_exists(shared)) << "another image names it";
    EXPECT_FALSE(blob_exists(own));
    EXPECT_FALSE(blob_exists(image->id())) << "the config blob";
    EXPECT_TRUE(blob_exists(keeper->id()));
    // One delete event, named after the image's first tag.
    EXPECT_EQ(actions(), (std::vector<std::string>{"delete a:1"}));
    try {
        // The image is gone, so a second removal gives 404 with the full id in the message.
        store->remove(image->id(), false);
        ADD_FAILURE();
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(std::string(error.what()), "No such image: " + image->id());
    }
}

// A running container blocks removal even with force; a stopped one blocks it only without force.
// The container id appears shortened to 12 characters.
TEST_F(StoreTest, ContainersHoldImagesBack) {
    auto image = make("a", {"app:1", "app:2"}, {}, "2024-01-01T00:00:00Z");
    bool running = false;
    store->set_containers(
        [&] { return std::vector<ImageStore::ContainerUse>{{hex_of('c'), image->id(), running}}; });
    std::string short_id = image->id().substr(7, 12);
    struct Case {
        bool running, force;
        std::string message;
    } cases[] = {
        {true, true,
         "conflict: unable to delete " + short_id +
             " (cannot be forced) - image is being used by running container cccccccccccc"},
        {false, false,
         "conflict: unable to delete " + short_id +
             " (must be forced) - image is being used by stopped container cccccccccccc"},
    };
    for (auto& c : cases) {
        running = c.running;
        try {
            store->remove(image->id(), c.force);
            ADD_FAILURE();
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 409);
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // With force and a stopped container, both tags go but the image stays, now dangling, because
    // the container still uses it. The answer has two Untagged entries and no Deleted.
    running = false;
    auto answer = store->remove(image->id(), true);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_TRUE(image->repo_tags().empty());
    EXPECT_EQ(ids_of(store->list(false, {{"dangling", {"true"}}})), (std::vector<std::string>{image->id()}));
}

// The dangling image shares one layer with tagged, so deleting it frees only its own 100-byte
// layer. used is dangling too but is kept because a container uses it.
TEST_F(StoreTest, PrunesDanglingOrUnusedImages) {
    std::string shared = "sha256:" + hex_of('1');
    auto tagged = make("tagged", {"keep"}, {shared}, "2024-01-01T00:00:00Z");
    auto dangling = make("dangling", {}, {shared, "sha256:" + hex_of('2')}, "2024-01-02T00:00:00Z");
    auto used = make("used", {}, {"sha256:" + hex_of('3')}, "2024-01-03T00:00:00Z");
    store->set_containers([&] { return std::vector<ImageStore::ContainerUse>{{hex_of('c'), used->id(), false}}; });

    auto [status, body] = answer("POST", "/images/prune");
    EXPECT_EQ(status, 200);
    auto report = JsonData::parse(body);
    ASSERT_TRUE(report);
    EXPECT_EQ(JsonData::text(*report),
              R"({"ImagesDeleted":[{"Deleted":")" + dangling->id() + R"("}],"SpaceReclaimed":100})");

    // dangling=false widens prune to tagged images not in use. tagged is untagged, then deleted,
    // and the shared layer it last held is freed: again 100.
    auto [status2, body2] = answer("POST", "/images/prune?filters=" + uri_escape(R"({"dangling":["false"]})"));
    EXPECT_EQ(status2, 200);
    EXPECT_EQ(JsonData::text(*JsonData::parse(body2)),
              R"({"ImagesDeleted":[{"Untagged":"keep:latest"},{"Deleted":")" + tagged->id() +
                  R"("}],"SpaceReclaimed":100})");
    EXPECT_EQ(store->count(), 1u) << "the image a container uses stays";

    // A reference filter is refused for prune. until is accepted, but the only image left is the
    // one a container uses, so nothing is deleted.
    EXPECT_THROW(answer("POST", "/images/prune?filters=" + uri_escape(R"({"reference":["x"]})")), DockerError);
    auto [status3, body3] = answer("POST", "/images/prune?filters=" + uri_escape(R"({"until":["24h"]})"));
    EXPECT_EQ(status3, 200);
    EXPECT_EQ(JsonData::text(*JsonData::parse(body3)), R"({"ImagesDeleted":[],"SpaceReclaimed":0})");
}

// Image paths may carry library/ or docker.io/library/ names, and requests the store doesn't take
// give status 0. The tag request adds other:x and the DELETE removes it again, so only alpine:3 is
// left at the end.
TEST_F(StoreTest, RoutesAnswerOrLeaveTheRequestToTheEngine) {
    auto image = make("a", {"library/alpine:3"}, {}, "2024-01-01T00:00:00Z");
    struct Case {
        const char* method;
        std::string target;
        int status;  // 0: not an image route (page not found)
    } cases[] = {
        {"GET", "/images/json", 200},
        {"GET", "/images/alpine:3/json", 200},
        {"GET", "/images/library/alpine:3/json", 200},
        {"GET", "/images/docker.io/library/alpine:3/history", 200},
        {"POST", "/images/alpine:3/tag?repo=other&tag=x", 201},
        {"GET", "/images/search", 0},
        {"GET", "/images/get", 200},
        {"POST", "/images/load", 200},
        {"GET", "/images/alpine:3/push", 0},
        {"POST", "/images/create?fromSrc=-", 200},
        {"PUT", "/images/json", 0},
        {"DELETE", "/images/library/other:x", 200},
    };
    for (auto& c : cases) EXPECT_EQ(answer(c.method, c.target).first, c.status) << c.method << " " << c.target;
    try {
        // An unknown image gets no 404 page; its DockerError leaves both route and answer.
        answer("GET", "/images/nothing/json");
        ADD_FAILURE();
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_STREQ(error.what(), "No such image: nothing");
    }
    // A name that decodes to an invalid reference is refused.
    EXPECT_THROW(answer("GET", "/images/Bad%20Name/json"), DockerError);
    EXPECT_EQ(image->repo_tags(), (std::vector<std::string>{"alpine:3"}));
}

// disk_usage takes container counts by image id. The shared layer is counted once: 100 + 100 = 200
// across both images.
TEST_F(StoreTest, DiskUsageSharesLayersBetweenImages) {
    std::string shared = "sha256:" + hex_of('1');
    auto a = make("a", {"a"}, {shared, "sha256:" + hex_of('2')}, "2024-01-01T00:00:00Z");
    auto b = make("b", {"b"}, {shared}, "2024-01-02T00:00:00Z");
    auto usage = store->disk_usage({{a->id(), 2}});
    EXPECT_EQ(usage.layers_size, 200);
    // b's only layer is shared with a, which containers use, so removing b frees nothing and
    // reclaimable stays 0.
    EXPECT_EQ(usage.reclaimable, 0) << "a's layers cover b's";
    ASSERT_EQ(usage.items.size(), 2u);
    // Items come newest first, so b leads; its SharedSize of 100 is the shared layer.
    EXPECT_EQ(usage.items[0]["Id"], b->id());
    EXPECT_EQ(usage.items[0]["Containers"], 0);
    EXPECT_EQ(usage.items[0]["SharedSize"], 100);
    EXPECT_EQ(usage.items[1]["Containers"], 2);
    // With no container counts both images could go, freeing both 100-byte layers: 200.
    auto unused = store->disk_usage({});
    EXPECT_EQ(unused.reclaimable, 200);
}

// Hosts come sorted and without duplicates. docker.io, which busybox implies, is left out. Of the
// nine hosts, seven are besides the two these tags name.
TEST_F(StoreTest, KnowsRegistryHostsAndKeepsDocuments) {
    make("a", {"localhost:5000/x", "example.com:444/y:2", "busybox"}, {}, "2024-01-01T00:00:00Z");
    auto hosts = store->registry_hosts();
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "example.com:444"), hosts.end());
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "localhost:5000"), 1);
    EXPECT_EQ(std::find(hosts.begin(), hosts.end(), "docker.io"), hosts.end());
    EXPECT_EQ(hosts.size(), 9u);

    // keep_document stores the text as a blob named by its sha256 digest; storing the same text
    // again gives the same digest.
    auto digest = store->keep_document("{\"a\":1}");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "sha256:" + sha256_hex("{\"a\":1}"));
    EXPECT_TRUE(blob_exists(*digest));
    EXPECT_EQ(store->keep_document("{\"a\":1}"), digest);
}

// An empty file, a cut-off object, an object instead of a list, and a list with entries of the
// wrong shape each load as no images rather than failing construction.
TEST_F(StoreTest, UnreadableRecordsGiveAnEmptyStore) {
    for (const char* text : {"", "{", "{}", "[1, {\"Id\": 3}, {\"Id\": \"x\"}]"}) {
        std::ofstream(root + "/images.json") << text;
        EXPECT_EQ(ImageStore(ContainerPaths(root), nullptr).count(), 0u) << text;
    }
}

// While images.json can't be written, every change answers 500. Memory, the kept file, the blobs
// and the event history stay as they were, and once the file can be written the same removal
// succeeds.
TEST_F(StoreTest, AFailedSaveFailsTheRequestAndKeepsRecordsAndBlobs) {
    std::string layer = "sha256:" + hex_of('1');
    auto image = make("a", {"app:1", "app:2"}, {layer}, "2024-01-01T00:00:00Z");
    auto other = make("b", {}, {}, "2024-01-02T00:00:00Z");
    // The records as saved, compared with the kept file after the failed calls.
    std::string saved = *read_text_file(root + "/images.json");
    // A folder in the place of the record file: every write of it fails from now on.
    std::filesystem::rename(root + "/images.json", root + "/images.json.kept");
    std::filesystem::create_directories(root + "/images.json/blocked");
    auto fails_with_500 = [&](const std::function<void()>& request, const char* what) {
        try {
            request();
            ADD_FAILURE() << what << " answered success";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 500) << what;
        }
    };
    fails_with_500([&] { store->tag(other->id(), "app", "1"); }, "tag");
    fails_with_500([&] { store->remove("app:2", false); }, "untag");
    fails_with_500([&] { store->remove(image->id(), true); }, "remove");
    // make writes its blobs before registering, so only the registration fails here.
    fails_with_500([&] { make("c", {"c"}, {}, "2024-01-03T00:00:00Z"); }, "register");
    // Nothing changed: neither in memory nor on disk, and no blob the records name went.
    EXPECT_EQ(image->repo_tags(), (std::vector<std::string>{"app:1", "app:2"}));
    EXPECT_TRUE(other->repo_tags().empty());
    EXPECT_EQ(store->count(), 2u);
    EXPECT_EQ(store->lookup("app:1"), image);
    EXPECT_TRUE(blob_exists(layer));
    EXPECT_TRUE(blob_exists(image->id()));
    EXPECT_EQ(*read_text_file(root + "/images.json.kept"), saved);
    EXPECT_TRUE(actions() == (std::vector<std::string>{})) << "no event for a change that wasn't made";

    // Once the file can be written again, the removal goes through and the blobs go.
    std::filesystem::remove_all(root + "/images.json");
    std::filesystem::rename(root + "/images.json.kept", root + "/images.json");
    // Two untags plus the deletion make three entries. The layer only this image named goes, along
    // with its config blob.
    EXPECT_EQ(store->remove(image->id(), false).size(), 3u);
    EXPECT_FALSE(blob_exists(layer));
    EXPECT_FALSE(blob_exists(image->id()));
    // A new store reads the restored file with the removal saved: only other is left.
    EXPECT_EQ(ImageStore(ContainerPaths(root), nullptr).count(), 1u);
}

// A prune whose records can't be saved fails as a whole: the dangling image and its layer blob
// stay.
TEST_F(StoreTest, PruneFailsWhenTheRecordsCantBeWritten) {
    auto dangling = make("dangling", {}, {"sha256:" + hex_of('2')}, "2024-01-02T00:00:00Z");
    std::filesystem::remove(root + "/images.json");
    std::filesystem::create_directories(root + "/images.json/blocked");
    EXPECT_THROW(answer("POST", "/images/prune"), DockerError);
    EXPECT_EQ(store->count(), 1u);
    EXPECT_TRUE(blob_exists("sha256:" + hex_of('2')));
}

// Building a store deletes blobs its records don't name and leftover .part files. It keeps files
// whose names aren't blob names, and every blob a saved record names as a layer, document or
// config.
TEST_F(StoreTest, StartSweepsWhatACrashLeftInTheBlobFolder) {
    std::string layer = "sha256:" + hex_of('1'), document = "sha256:" + hex_of('3');
    auto image = make("a", {"a"}, {layer}, "2024-01-01T00:00:00Z");
    image->set_documents({document});
    // The document list is saved before the next store reads the records.
    store->save();
    write_blob(document, "{}");
    std::string orphan = "sha256:" + hex_of('9');  // written by a pull whose record never got saved
    write_blob(orphan, "x");
    // A partial download in the Blobs folder, which the sweep removes.
    std::string part = root + "/Blobs/.sha256-" + hex_of('8') + ".1234abcd.part";
    std::ofstream(part) << "half";
    std::ofstream(root + "/Blobs/unrelated") << "not a blob name";

    ImageStore again(ContainerPaths(root), nullptr);
    EXPECT_TRUE(blob_exists(layer));
    EXPECT_TRUE(blob_exists(document));
    EXPECT_TRUE(blob_exists(image->id()));
    EXPECT_FALSE(blob_exists(orphan));
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_TRUE(std::filesystem::exists(root + "/Blobs/unrelated"));

    // A record file that can't be read never costs a blob.
    write_blob(orphan, "x");
    std::ofstream(root + "/images.json") << "[{";
    ImageStore broken(ContainerPaths(root), nullptr);
    EXPECT_EQ(broken.count(), 0u);
    EXPECT_TRUE(blob_exists(orphan));
    EXPECT_TRUE(blob_exists(layer));

    // Without a record file (the first pull was cut short before its record) no blob is named.
    std::filesystem::remove(root + "/images.json");
    // With no record file no blob is named, so the layer goes as well as the orphan.
    ImageStore fresh(ContainerPaths(root), nullptr);
    EXPECT_FALSE(blob_exists(orphan));
    EXPECT_FALSE(blob_exists(layer));
}

// Names under /distribution are checked after decoding: %3F, %23, .. segments, an encoded %2F..
// and an upper-case name each give 400.
TEST_F(StoreTest, DistributionNamesMustBeReferences) {
    // Decoded, these would put a query, a fragment or a parent folder into the
    // registry's address. (Should one get through, it meets a closed loopback port.)
    ::setenv("TORKA_DOCKERHUB_MIRROR", "127.0.0.1:9", 1);
    for (const char* target : {"/distribution/a%3Fb/json", "/distribution/a%23b/json", "/distribution/../x/json",
                               "/distribution/a/../b/json", "/distribution/a%2F..%2Fb/json",
                               "/distribution/Busybox/json"}) {
        try {
            answer("GET", target);
            ADD_FAILURE() << target;
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400) << target << ": " << error.what();
        }
    }
}
