/*
 * Tests how ImageStore handles archives: it applies change lines to a config, maps archive member
 * names to paths under a base, loads tar archives into the store, and answers save requests over a
 * connection. archive_of builds tar bytes in memory with TarWriter, and file_with writes them
 * under the scratch root because load_archive takes a path. ArchiveTest gives each test a fresh
 * temporary root holding Blobs, Transfers and an outside folder. make registers images directly
 * from blobs it writes itself. saved runs store->route on a socket pair and turns the chunked HTTP
 * answer back into tar members. The load tests check that Transfers is empty and outside untouched
 * afterwards.
 */
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/TarFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// A tar archive written by TarWriter: (name, kind, content) with kind 'f' (file), 'd'
// (folder), 's' (symbolic link to content) or 'h' (hard link to content).
std::string archive_of(const std::vector<std::tuple<std::string, char, std::string>>& members) {
    // The writer's sink appends each piece to out, which the lambda captures by reference, so out
    // grows as members are written.
    std::string out;
    TarWriter writer([&](std::string_view data) { out.append(data); });
    for (auto& [name, kind, content] : members) {
        // Any kind other than 'd', 's' or 'h', including 'f', becomes a regular file.
        TarEntryType type = kind == 'd'   ? TarEntryType::DIRECTORY
                            : kind == 's' ? TarEntryType::SYMBOLIC_LINK
                            : kind == 'h' ? TarEntryType::HARD_LINK
                                          : TarEntryType::REGULAR_FILE;
        TarEntry entry(type, name);
        // Only regular files carry content as data; for folders and links the content string
        // becomes link_name, and the entry is written with no data.
        if (kind == 'f') {
            writer.write_bytes(entry, content);
        } else {
            entry.link_name = content;
            writer.write_entry(entry);
        }
    }
    // Called once every member is written; out is returned only after it.
    writer.finish();
    return out;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/image-archive-XXXXXX";
        root = mkdtemp(pattern);
        // Blobs and Transfers exist before the store is built over the root; the load tests later
        // require Transfers to be empty again.
        std::filesystem::create_directories(root + "/Blobs");
        std::filesystem::create_directories(root + "/Transfers");
        // outside lies within root, so TearDown removes it too, but the store never owns it: it is
        // the folder that hostile archives aim at.
        outside = root + "/outside";
        std::filesystem::create_directories(outside);
        store = std::make_unique<ImageStore>(ContainerPaths(root), nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string file_with(const std::string& bytes) {
        // counter gives each upload in a test its own name, upload-0.tar, then upload-1.tar, so an
        // earlier archive is never overwritten.
        std::string path = root + "/upload-" + std::to_string(counter++) + ".tar";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // An image with one small layer blob, registered under `tags`.
    std::shared_ptr<DockerImage> make(const std::string& comment, const std::vector<std::string>& tags) {
        // The comment is part of the config text, so each comment gives different bytes and
        // therefore a different id, which is the sha256 of those bytes.
        std::string config = R"({"architecture":"amd64","os":"linux","comment":")" + comment + R"("})";
        std::string id = "sha256:" + sha256_hex(config);
        std::string layer = "layer of " + comment;
        std::string layer_digest = "sha256:" + sha256_hex(layer);
        // The config and layer blobs are written at the store's blob paths before register_image,
        // so a later save can read them back.
        std::ofstream(ContainerPaths(root).blob(id), std::ios::binary) << config;
        std::ofstream(ContainerPaths(root).blob(layer_digest), std::ios::binary) << layer;
        std::vector<ImageName> names;
        for (auto& tag : tags) names.emplace_back(tag);
        auto image = std::make_shared<DockerImage>(config, id, names, std::vector<std::string>{},
                                                   std::vector<std::string>{layer_digest}, 10);
        store->register_image(image);
        return image;
    }

    // The members of the archive that GET `target` answers (small archives only: the
    // answer is read once the route returns), file name to bytes, in archive order.
    std::vector<std::pair<std::string, std::string>> saved(const std::string& target) {
        // The answer is written into pair[0] and read from pair[1] only after route returns, so it
        // must fit in the socket's buffer.
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            // The connection lives only inside this block; the read loop below stops only at end
            // of stream, so it relies on pair[0] no longer being open once the block ends.
            auto connection = std::make_shared<HttpConnection>(pair[0], "test");
            HttpRequest request("GET", target);
            HttpBody body;
            EXPECT_TRUE(store->route(request, body, *connection));
        }
        std::string data;
        char buffer[65536];
        ssize_t count;
        while ((count = read(pair[1], buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(count));
        close(pair[1]);
        // Characters 9 to 11 of "HTTP/1.1 200 OK" are the status code, after the nine characters
        // of "HTTP/1.1 ".
        EXPECT_EQ(data.substr(9, 3), "200");
        // Undo the chunked framing.
        std::string tar;
        // The body begins right after the blank line that ends the head.
        size_t at = data.find("\r\n\r\n") + 4;
        while (at < data.size()) {
            size_t line_end = data.find("\r\n", at);
            // Each chunk starts with its length in hex; for example, "1a" is 26 bytes.
            size_t length = std::stoul(data.substr(at, line_end - at), nullptr, 16);
            // A zero-length chunk ends the body; any trailers after it are ignored.
            if (length == 0) break;
            tar += data.substr(line_end + 2, length);
            // This skips the size line, the data and the data's closing CRLF. For "5\r\nhello\r\n"
            // starting at 0, line_end is 1 and at becomes 1+2+5+2 = 10, the start of the next size
            // line.
            at = line_end + 2 + length + 2;
        }
        TarReader reader(TarReader::from_bytes(tar));
        std::vector<std::pair<std::string, std::string>> members;
        while (auto entry = reader.next()) {
            std::string bytes;
            // Every entry's data is read, even when it is empty (folder entries), before next()
            // moves on.
            reader.copy_data([&](std::string_view piece) { bytes.append(piece); });
            members.emplace_back(entry->name, bytes);
        }
        return members;
    }

    std::string root, outside;
    int counter = 0;
    std::unique_ptr<ImageStore> store;
};

// A minimal config with no layers in its rootfs; the tests store it under blob_name(CONFIG), so
// its archive name comes from its content.
const std::string CONFIG = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
const std::string LAYER = "layer bytes";

// The path that blobs take inside these archives, e.g. blobs/sha256/<64 hex digits of the data's
// sha256>.
std::string blob_name(const std::string& data) { return "blobs/sha256/" + sha256_hex(data); }

}  // namespace

TEST(ImageArchive, AppliesChangeLines) {
    struct Case {
        std::vector<std::string> changes;
        std::string before;
        std::string after;
    };
    // The cases show several rules. Keywords match in any case. CMD and ENTRYPOINT text that isn't
    // a JSON list of strings is wrapped in /bin/sh -c. ENV replaces only the exact key (A, not AB)
    // and moves it to the end. Lines with no value, and FROM, leave the config as it was. A Labels
    // object holding a non-string value is replaced as a whole. EXPOSE adds /tcp when no protocol
    // is given. VOLUME takes either a JSON list or words.
    std::vector<Case> cases = {
        {{R"(CMD ["sh"])", "ENV A 1", "EXPOSE 80"}, "{}",
         R"({"Cmd":["sh"],"Env":["A=1"],"ExposedPorts":{"80/tcp":{}}})"},
        {{"cmd echo hi", "ENTRYPOINT [1]"}, "{}",
         R"({"Cmd":["/bin/sh","-c","echo hi"],"Entrypoint":["/bin/sh","-c","[1]"]})"},
        {{"ENV A=2", "ENV B=x y"}, R"({"Env":["A=1","AB=3"]})", R"({"Env":["AB=3","A=2","B=x y"]})"},
        {{"  WORKDIR   /w  ", "USER 1:2", "STOPSIGNAL SIGINT", "NOSPACE", "FROM x"}, "{}",
         R"({"WorkingDir":"/w","User":"1:2","StopSignal":"SIGINT"})"},
        {{R"(LABEL "a"="b c")", "LABEL d==e"}, R"({"Labels":{"k":"v"}})", R"({"Labels":{"k":"v","a":"b c","d":"e"}})"},
        {{"LABEL a=b"}, R"({"Labels":{"k":1}})", R"({"Labels":{"a":"b"}})"},
        {{"EXPOSE 53/udp 8080", R"(VOLUME ["/a", "/b"])", "VOLUME /c /d"}, "{}",
         R"({"ExposedPorts":{"53/udp":{},"8080/tcp":{}},"Volumes":{"/a":{},"/b":{},"/c":{},"/d":{}}})"},
    };
    for (auto& c : cases) {
        Json config = *JsonData::parse_text(c.before);
        // apply changes config in place and returns nothing that the test uses.
        ImageStore::apply(c.changes, config);
        EXPECT_EQ(config, *JsonData::parse_text(c.after)) << c.changes.front();
    }
}

TEST(ImageArchive, ArchivePathsStayInside) {
    struct Case {
        std::string name;
        std::optional<std::string> path;  // none: skipped
        bool refused = false;
    };
    // Leading slashes, doubled slashes and "." parts are dropped, and names that resolve to the
    // base itself give none. Any name with "..", even "a/.." that ends at the base, is refused
    // with a 400.
    std::vector<Case> cases = {
        {"manifest.json", "/base/manifest.json"},
        {"/etc/x", "/base/etc/x"},
        {"//a/./b/", "/base/a/b"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"/", std::nullopt},
        {"../x", std::nullopt, true},
        {"a/../../x", std::nullopt, true},
        {"a/..", std::nullopt, true},
    };
    for (auto& c : cases) {
        if (c.refused) {
            try {
                ImageStore::archive_path("/base", c.name);
                // Reached only if archive_path returned instead of throwing.
                ADD_FAILURE() << c.name << " was taken";
            } catch (const DockerError& error) {
                EXPECT_EQ(error.status(), 400);
                // The message quotes the name exactly as the archive gave it, not as it was
                // resolved.
                EXPECT_EQ(std::string(error.what()), "The archive's entry " + c.name + " leads out of it.");
            }
        } else {
            EXPECT_EQ(ImageStore::archive_path("/base", c.name), c.path) << c.name;
        }
    }
}

TEST_F(ArchiveTest, LoadsTagsAndReusesImages) {
    std::string manifest = R"([{"Config":")" + blob_name(CONFIG) + R"(","RepoTags":["loaded:1","loaded:2"],"Layers":[")" +
                           blob_name(LAYER) + R"("]}])";
    std::string archive = file_with(archive_of({{"manifest.json", 'f', manifest},
                                                {blob_name(CONFIG), 'f', CONFIG},
                                                {blob_name(LAYER), 'f', LAYER}}));
    // load_archive reads the archive at this path and returns one entry per manifest image, with
    // the id and the tags it registered.
    auto loaded = store->load_archive(archive);
    ASSERT_EQ(loaded.size(), 1u);
    std::string id = "sha256:" + sha256_hex(CONFIG);
    EXPECT_EQ(loaded[0].id, id);
    EXPECT_EQ(loaded[0].tags, (std::vector<std::string>{"loaded:1", "loaded:2"}));
    auto image = store->lookup("loaded:2");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layers(), (std::vector<std::string>{"sha256:" + sha256_hex(LAYER)}));
    // The layer is stored under its content digest, just like the blobs that make writes.
    EXPECT_TRUE(std::filesystem::exists(ContainerPaths(root).blob("sha256:" + sha256_hex(LAYER))));
    // Again: the same image, nothing new; scratch files are gone.
    auto again = store->load_archive(archive);
    EXPECT_EQ(again[0].id, id);
    EXPECT_EQ(store->count(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(root + "/Transfers"));
}

// Both layer names resolve to real/layer.tar inside the archive, so the image lists the same
// digest twice.
TEST_F(ArchiveTest, LinkedLayersLoadTheirTargetsContent) {
    // Some tools write a layer once and hard-link it; a symbolic link inside works too.
    std::string manifest = R"([{"Config":"c.json","RepoTags":["linked:1"],"Layers":["hard.tar","soft.tar"]}])";
    std::string archive = file_with(archive_of({{"manifest.json", 'f', manifest},
                                                {"c.json", 'f', CONFIG},
                                                {"real/layer.tar", 'f', LAYER},
                                                {"hard.tar", 'h', "real/layer.tar"},
                                                {"soft.tar", 's', "real/layer.tar"}}));
    auto loaded = store->load_archive(archive);
    ASSERT_EQ(loaded.size(), 1u);
    std::string digest = "sha256:" + sha256_hex(LAYER);
    EXPECT_EQ(store->lookup("linked:1")->layers(), (std::vector<std::string>{digest, digest}));
}

TEST_F(ArchiveTest, HostileArchivesChangeNothingOutside) {
    std::string manifest_outside = R"([{"Config":"c.json","Layers":["../../x"]}])";
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, char, std::string>> members;
        // An empty string means load_archive threw nothing; the cases that load name no image, or
        // have an empty manifest list.
        std::string error;  // empty: loads (nothing)
    };
    // The cases that load nothing show two things. An absolute member name lands under the
    // archive's own folder, and a member beneath a symbolic link ("escape/through") is not written
    // through that link into outside. A layer linked to a path outside counts as a layer the
    // archive doesn't hold.
    std::vector<Case> cases = {
        {"climbing member", {{"../../" + outside.substr(1) + "/climbed", 'f', "x"}},
         "The archive's entry ../../" + outside.substr(1) + "/climbed leads out of it."},
        {"absolute member", {{outside + "/absolute", 'f', "x"}, {"manifest.json", 'f', "[]"}}, ""},
        {"member through a link",
         {{"escape", 's', outside}, {"escape/through", 'f', "x"}, {"manifest.json", 'f', "[]"}}, ""},
        {"layer linked outside",
         {{"c.json", 'f', CONFIG}, {"l.tar", 's', "/etc/passwd"},
          {"manifest.json", 'f', R"([{"Config":"c.json","Layers":["l.tar"]}])"}},
         "The archive's manifest names a layer it doesn't hold: l.tar"},
        {"manifest naming a layer outside", {{"c.json", 'f', CONFIG}, {"manifest.json", 'f', manifest_outside}},
         "The archive's manifest names a layer outside it: ../../x"},
        {"no manifest", {{"other", 'f', "x"}},
         "The archive isn't an image docker save makes (it has no manifest.json, nor an OCI image layout's "
         "index.json): save one with docker save <image> -o <file>."},
    };
    for (auto& c : cases) {
        // Each case gets a fresh upload file, while the store and the outside folder are shared,
        // so a write left by any case would fail every check after it.
        std::string archive = file_with(archive_of(c.members));
        std::string error;
        try {
            store->load_archive(archive);
        } catch (const DockerError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        // These hold after failed loads as well as successful ones, so whatever a load has put on
        // disk must be gone even when it throws.
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(root + "/Transfers")) << c.what;
    }
    // None of the cases registered an image, not even those that loaded without error.
    EXPECT_EQ(store->count(), 0u);
}

TEST_F(ArchiveTest, SavesTheTagsTheNamesAskFor) {
    auto alpine = make("alpine", {"alpine:3", "alpine:latest"});
    auto other = make("other", {"other:1"});
    // substr(7) drops the "sha256:" prefix, leaving the 64 hex digits used in blob names.
    std::string alpine_hex = alpine->id().substr(7);
    struct Case {
        std::string target;
        std::string manifest;
    };
    // A bare repository saves all its tags, a tag saves only that tag, a 12-digit id prefix saves
    // the image with RepoTags null, and names= parameters save the tags they list. A and L are
    // placeholders filled in below.
    std::vector<Case> cases = {
        {"/images/alpine/get", R"([{"Config":"blobs/sha256/A","RepoTags":["alpine:3","alpine:latest"],"Layers":["L"]}])"},
        {"/images/alpine:3/get", R"([{"Config":"blobs/sha256/A","RepoTags":["alpine:3"],"Layers":["L"]}])"},
        {"/images/" + alpine_hex.substr(0, 12) + "/get", R"([{"Config":"blobs/sha256/A","RepoTags":null,"Layers":["L"]}])"},
        {"/images/get?names=alpine:3&names=alpine:latest",
         R"([{"Config":"blobs/sha256/A","RepoTags":["alpine:3","alpine:latest"],"Layers":["L"]}])"},
    };
    std::string layer_name = "blobs/sha256/" + alpine->layers()[0].substr(7);
    for (auto& c : cases) {
        auto members = saved(c.target);
        ASSERT_GE(members.size(), 6u) << c.target;
        EXPECT_EQ(members[0].first, "manifest.json");
        // The placeholders A and L are replaced with the real config hex and layer path, so the
        // cases stay readable.
        std::string expected = replace_all(replace_all(c.manifest, "blobs/sha256/A", "blobs/sha256/" + alpine_hex),
                                           "\"L\"", "\"" + layer_name + "\"");
        EXPECT_EQ(members[0].second, expected) << c.target;
        EXPECT_EQ(members[1].first, "repositories");
        std::vector<std::string> names;
        for (auto& member : members) names.push_back(member.first);
        // Folder entries come before the blobs, and the config comes before the layer, so
        // members[4] holds the config.
        EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "repositories", "blobs/", "blobs/sha256/",
                                                    "blobs/sha256/" + alpine_hex, layer_name}))
            << c.target;
        // The saved config bytes are the same as those the store returns for the image.
        EXPECT_EQ(members[4].second, store->config_data(*alpine));
    }
    // repositories maps each repository to its tags, and each tag to the config's hex id.
    EXPECT_EQ(saved("/images/alpine/get")[1].second,
              R"({"alpine":{"3":")" + alpine_hex + R"(","latest":")" + alpine_hex + R"("}})");
    // Two images: each one's files once, in order.
    auto both = saved("/images/get?names=other:1&names=alpine:3");
    // Eight members: manifest.json, repositories, the two folders, and a config and a layer for
    // each image. The images come in the order the names list them, so other's config comes first,
    // at index 4.
    EXPECT_EQ(both.size(), 8u);
    EXPECT_EQ(both[4].first, "blobs/sha256/" + other->id().substr(7));
}
