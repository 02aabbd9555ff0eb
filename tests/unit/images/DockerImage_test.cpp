/*
 * Checks that DockerImage reads an image config given as JSON text, together with the names,
 * digests, layers and size passed beside it, and derives the record, summary, inspect and history
 * JSON from them. make_image builds the shared fixture from CONFIG, whose id is the sha256 of the
 * config text itself. The tests cover fallbacks for missing or malformed fields, a record round
 * trip through from_record with its validation, and that getters hand back copies rather than
 * views.
 */
#include "images/DockerImage.h"

#include "base/DockerError.h"
#include "base/Text.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

// The history mixes a plain string, which must be dropped, and an entry with an unparsable date
// and no created_by, so the history test sees both the filtering and the fallbacks.
const std::string CONFIG = R"({
  "architecture": "arm64", "os": "linux", "variant": "v8",
  "created": "2024-03-04T05:06:07.123456789Z",
  "author": "someone",
  "config": {"Cmd": ["sh"], "Labels": {"a": "1", "b": "2"}},
  "rootfs": {"type": "layers", "diff_ids": ["sha256:aa", "sha256:bb"]},
  "history": [
    {"created": "2024-01-01T00:00:00Z", "created_by": "ADD rootfs"},
    "not an object",
    {"created": "2024-02-01T00:00:00Z", "created_by": "RUN x", "comment": "c2"},
    {"created": "bogus", "empty_layer": true}
  ]
})";

// The id is "sha256:" plus the hex digest of the exact config text, so any edit to CONFIG changes
// every expected id.
std::string image_id(const std::string& config) { return "sha256:" + sha256_hex(config); }

DockerImage make_image(const std::string& config = CONFIG) {
    // "busybox" is given without a tag and comes back as "busybox:latest" in repo_tags, so tags
    // are shown with the default tag filled in.
    return DockerImage(config, image_id(config), {ImageName("busybox"), ImageName("localhost:5000/app:1")},
                       {"busybox@sha256:" + std::string(64, 'd')}, {"sha256:l1", "sha256:l2"}, 1234);
}

TEST(DockerImage, ReadsTheConfig) {
    auto image = make_image();
    EXPECT_EQ(image.id(), image_id(CONFIG));
    // The key is the 24 hex characters that follow the 7-character "sha256:" prefix of the id.
    EXPECT_EQ(image.key(), image_id(CONFIG).substr(7, 24));
    EXPECT_EQ(image.created(), "2024-03-04T05:06:07.123456789Z");
    EXPECT_EQ(image.architecture(), "arm64");
    EXPECT_EQ(image.os(), "linux");
    EXPECT_EQ(image.variant(), "v8");
    EXPECT_EQ(image.size(), 1234);
    EXPECT_EQ(image.repo_tags(), (std::vector<std::string>{"busybox:latest", "localhost:5000/app:1"}));
    EXPECT_EQ(image.labels(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(image.config()["Cmd"], Json::array({"sh"}));
}

TEST(DockerImage, DefaultsAndBadConfigs) {
    // An empty object still builds: architecture and os fall back to amd64 and linux, variant
    // stays unset, and created gets some non-empty value.
    DockerImage bare("{}", "sha256:" + std::string(64, 'e'), {}, {}, {}, 0);
    EXPECT_EQ(bare.architecture(), "amd64");
    EXPECT_EQ(bare.os(), "linux");
    EXPECT_EQ(bare.variant(), std::nullopt);
    EXPECT_FALSE(bare.created().empty());
    EXPECT_TRUE(bare.labels().empty());
    EXPECT_EQ(bare.history(), Json::array());

    // A single non-string label value empties the whole label map, not just that one entry.
    DockerImage odd_labels(R"({"config": {"Labels": {"a": "1", "b": 2}}})", "sha256:x", {}, {}, {}, 0);
    EXPECT_TRUE(odd_labels.labels().empty());

    // Empty text, a JSON array, a JSON string and unparsable text all throw the same DockerError
    // with status 500.
    for (std::string bad : {"", "[]", "\"text\"", "{broken"}) {
        SCOPED_TRACE(bad);
        try {
            DockerImage image(bad, "sha256:x", {}, {}, {}, 0);
            ADD_FAILURE() << "accepted";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 500);
            EXPECT_STREQ(error.what(), "The image's config isn't JSON.");
        }
    }
}

TEST(DockerImage, RecordRoundTrip) {
    auto image = make_image();
    image.set_parent("sha256:parent");
    image.set_documents({"sha256:doc1", "sha256:doc2"});
    image.set_tag_documents({{"busybox:latest", "sha256:doc1"}});
    Json record = image.record();

    std::vector<std::string> keys;
    for (auto& [key, value] : record.items()) keys.push_back(key);
    // Record keys come in a fixed order, with Variant, Parent, Documents and TagDocuments after
    // the required ones.
    EXPECT_EQ(keys, (std::vector<std::string>{"Id", "RepoTags", "RepoDigests", "Created", "Architecture", "Os", "Size",
                                              "Document", "Layers", "Variant", "Parent", "Documents",
                                              "TagDocuments"}));

    auto restored = DockerImage::from_record(record);
    ASSERT_TRUE(restored);
    // The restored record equals the original, so from_record keeps every member that record
    // writes.
    EXPECT_EQ(restored->record(), record);
    EXPECT_EQ(restored->key(), image.key());

    // Optional members are left out when empty.
    Json plain = make_image().record();
    EXPECT_FALSE(plain.contains("Parent"));
    EXPECT_FALSE(plain.contains("Documents"));
    EXPECT_FALSE(plain.contains("TagDocuments"));
    DockerImage no_variant("{}", "sha256:y", {}, {}, {}, 0);
    EXPECT_FALSE(no_variant.record().contains("Variant"));
}

TEST(DockerImage, FromRecordDefaults) {
    // from_record rejects the record unless Id is a string and Document is a JSON object; a string
    // that holds JSON does not count.
    EXPECT_FALSE(DockerImage::from_record(Json{{"Id", "sha256:x"}}));
    EXPECT_FALSE(DockerImage::from_record(Json{{"Document", Json::object()}}));
    EXPECT_FALSE(DockerImage::from_record(Json{{"Id", 5}, {"Document", Json::object()}}));
    EXPECT_FALSE(DockerImage::from_record(Json{{"Id", "sha256:x"}, {"Document", "{}"}}));

    // Size given as a float, 1.5e3, is read as 1500, while one bad element in RepoTags or
    // TagDocuments, or RepoDigests of the wrong type, leaves that member empty.
    auto image = DockerImage::from_record(Json{{"Id", "sha256:x"},
                                               {"Document", Json::object()},
                                               {"Size", 1.5e3},
                                               {"RepoTags", Json::array({"a:1", 2})},
                                               {"RepoDigests", "no"},
                                               {"TagDocuments", {{"a:1", "d"}, {"b:1", 3}}}});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), 1500);
    EXPECT_TRUE(image->repo_tags().empty());
    EXPECT_TRUE(image->repo_digests().empty());
    EXPECT_TRUE(image->tag_documents().empty());
    EXPECT_EQ(image->created(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(image->architecture(), "amd64");
    EXPECT_EQ(image->os(), "linux");
    EXPECT_EQ(image->parent(), "");
}

TEST(DockerImage, Summary) {
    auto image = make_image();
    Json summary = image.summary();
    // Created is Unix seconds: 2024-03-04T05:06:07 UTC gives 1709528767, with the fractional part
    // dropped; SharedSize and Containers are -1 and VirtualSize repeats Size.
    EXPECT_EQ(JsonData::text(summary),
              R"({"Id":")" + image.id() +
                  R"(","ParentId":"","RepoTags":["busybox:latest","localhost:5000/app:1"],"RepoDigests":["busybox@sha256:)" +
                  std::string(64, 'd') +
                  R"("],"Created":1709528767,"Size":1234,"SharedSize":-1,"VirtualSize":1234,"Labels":{"a":"1","b":"2"},"Containers":-1})");
    // An unparsable created date turns into 0 in the summary instead of failing.
    DockerImage undated(R"({"created": "yesterday"})", "sha256:z", {}, {}, {}, 0);
    EXPECT_EQ(undated.summary()["Created"], 0);
}

TEST(DockerImage, Inspect) {
    auto image = make_image();
    Json inspect = image.inspect();
    std::vector<std::string> keys;
    for (auto& [key, value] : inspect.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Id", "RepoTags", "RepoDigests", "Parent", "Comment", "Created",
                                              "DockerVersion", "Author", "Config", "Architecture", "Os", "Size",
                                              "VirtualSize", "GraphDriver", "RootFS", "Metadata", "ContainerConfig",
                                              "Variant"}));
    // docker-compose 1.29 reads ContainerConfig.Volumes when it recreates a container.
    EXPECT_TRUE(inspect["ContainerConfig"].contains("Volumes"));
    EXPECT_EQ(inspect["Author"], "someone");
    EXPECT_EQ(inspect["Comment"], "");
    EXPECT_EQ(JsonData::text(inspect["GraphDriver"]), R"({"Name":"overlayfs","Data":null})");
    EXPECT_EQ(JsonData::text(inspect["RootFS"]), R"({"Type":"layers","Layers":["sha256:aa","sha256:bb"]})");
    EXPECT_EQ(JsonData::text(inspect["Metadata"]), R"({"LastTagTime":"0001-01-01T00:00:00Z"})");

    // A null diff_ids yields an empty Layers array, a missing config yields an empty Config
    // object, and no variant means no Variant key.
    DockerImage bare(R"({"rootfs": {"diff_ids": null}})", "sha256:x", {}, {}, {}, 0);
    Json bare_inspect = bare.inspect();
    EXPECT_EQ(bare_inspect["RootFS"]["Layers"], Json::array());
    EXPECT_EQ(bare_inspect["Config"], Json::object());
    EXPECT_FALSE(bare_inspect.contains("Variant"));
}

// The three kept entries come back in reverse: the "bogus" entry is first, with Created 0, empty
// CreatedBy, the image id and its tags; older entries get "<missing>" and no tags.
TEST(DockerImage, HistoryNewestFirst) {
    auto image = make_image();
    Json history = image.history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["Id"], image.id());
    EXPECT_EQ(history[0]["Created"], 0);
    EXPECT_EQ(history[0]["CreatedBy"], "");
    EXPECT_EQ(history[0]["Tags"], Json::array({"busybox:latest", "localhost:5000/app:1"}));
    EXPECT_EQ(history[1]["Id"], "<missing>");
    EXPECT_EQ(history[1]["CreatedBy"], "RUN x");
    EXPECT_EQ(history[1]["Comment"], "c2");
    // 2024-02-01T00:00:00Z is 1706745600 seconds after the epoch.
    EXPECT_EQ(history[1]["Created"], 1706745600);
    EXPECT_EQ(history[1]["Tags"], Json::array());
    EXPECT_EQ(history[2]["Id"], "<missing>");
    EXPECT_EQ(history[2]["Size"], 0);
}

TEST(DockerImage, GettersReturnCopies) {
    auto image = make_image();
    auto tags = image.repo_tags();
    image.set_repo_tags({"other:1"});
    // The copy taken before set_repo_tags keeps both old tags.
    EXPECT_EQ(tags.size(), 2u);
    EXPECT_EQ(image.repo_tags(), std::vector<std::string>{"other:1"});
}

}  // namespace
}  // namespace Torka::Containers
