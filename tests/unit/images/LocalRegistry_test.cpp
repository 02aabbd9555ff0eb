/*
 * Exercises the store's local registry endpoint, which answers manifest and blob requests for
 * images registered in a temporary engine folder. Each test registers images with make, whose
 * config and layer blobs are written under Blobs by content digest. It then sends requests through
 * ask, which writes one raw HTTP request into a Unix socket pair and has the store answer it on a
 * server thread. Replies are parsed into status, lower-cased headers and body. They are compared
 * byte for byte with the canonical OCI documents spelled out here, or with documents recorded as a
 * registry's own.
 */
#include "images/ImageStore.h"

#include "base/Text.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// Media types the store uses both in Content-Type and in the mediaType members of the documents it
// builds.
constexpr const char* OCI_INDEX = "application/vnd.oci.image.index.v1+json";
constexpr const char* OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json";

// Content address in the form blobs are named by, so expected digests come from the exact bytes an
// answer must carry.
std::string digest_of(const std::string& data) { return "sha256:" + sha256_hex(data); }

// One parsed reply; status stays 0 and the rest stays empty when the reply is shorter than a
// status line or has no blank line ending its head.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// A store over a fresh engine folder, without a VM, asked through real connections.
class RegistryTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX of the local array, and root copies the result before the array
    // goes out of scope; Blobs must exist before write_blob puts files into it.
    void SetUp() override {
        char pattern[] = "/tmp/local-registry-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root + "/Blobs");
        std::filesystem::create_directories(root + "/Transfers");
        store = std::make_unique<ImageStore>(ContainerPaths(root), nullptr);
    }
    // Removes every blob and document a test wrote, so each test starts from an empty folder.
    void TearDown() override { std::filesystem::remove_all(root); }

    // Stores data in the file named by its own digest, which is how the store later finds configs
    // and layers, and returns that digest.
    std::string write_blob(const std::string& data) {
        std::string digest = digest_of(data);
        std::ofstream(ContainerPaths(root).blob(digest), std::ios::binary) << data;
        return digest;
    }

    // An image whose config names `platform` ("os/architecture[/variant]"), made of `layers`.
    std::shared_ptr<DockerImage> make(const std::vector<std::string>& tags, const std::string& platform,
                                      const std::vector<std::string>& layers = {}) {
        // For "linux/arm64/v8" the pieces are linux, arm64 and v8, giving os, architecture and
        // variant; the platform needs at least two pieces. The tags go into the comment member so
        // that images with the same platform still get different config bytes, and so different
        // ids.
        auto pieces = split(platform, '/');
        std::string config = R"({"architecture":")" + pieces[1] + R"(","os":")" + pieces[0] + "\"" +
                             (pieces.size() > 2 ? R"(,"variant":")" + pieces[2] + "\"" : "") +
                             R"(,"created":"2024-01-01T00:00:00Z","config":{},"comment":")" + join(tags, ",") + "\"}";
        // The image id is the config's digest, matching what oci_documents reports as
        // config_digest.
        std::string id = write_blob(config);
        std::vector<std::string> layer_digests;
        // Size is the sum of raw layer lengths, e.g. 20 + 15 = 35 bytes for the two layers of the
        // first test.
        int64_t size = 0;
        for (auto& layer : layers) {
            layer_digests.push_back(write_blob(layer));
            size += static_cast<int64_t>(layer.size());
        }
        std::vector<ImageName> names;
        for (auto& tag : tags) names.emplace_back(tag);
        auto image = std::make_shared<DockerImage>(config, id, names, std::vector<std::string>{}, layer_digests, size);
        // Registration makes the image findable by its tags in later ask calls.
        store->register_image(image);
        return image;
    }

    // Sends one request line over a socket pair and lets the store answer it under
    // /_torka/registry/, as the engine's router does; the connection ends afterwards.
    Answer ask(const std::string& method, const std::string& target) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The request has no body and is written before the server thread starts; it is short
        // enough to wait in the socket buffer until read_request takes it.
        std::string request_text = method + " /_torka/registry/" + target + " HTTP/1.1\r\nHost: docker\r\n\r\n";
        EXPECT_EQ(::write(pair[1], request_text.data(), request_text.size()),
                  static_cast<ssize_t>(request_text.size()));
        std::thread server([this, fd = pair[0]] {
            auto connection = std::make_shared<HttpConnection>(fd, "test");
            auto next = connection->read_request();
            ASSERT_TRUE(next);
            auto& request = next->first;
            // The first two path components are the registry prefix; the store gets the rest, e.g.
            // docker.io, library, app, manifests and v1.
            std::vector<std::string> components(request.components.begin() + 2, request.components.end());
            store->serve_registry(components, request, *connection);
        });
        // Read while the store writes: a large blob doesn't fit the socket's buffer.
        std::string data;
        char buffer[65536];
        ssize_t count;
        while ((count = ::read(pair[1], buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(count));
        // The join comes after the read loop, which only ends at end of file, once the server side
        // has finished writing and its connection has ended.
        server.join();
        ::close(pair[1]);

        Answer answer;
        auto end = data.find("\r\n\r\n");
        // Twelve bytes is the least that holds "HTTP/1.1 " plus a three-digit status; the status
        // is read from offsets 9 to 11, e.g. 200 in "HTTP/1.1 200 OK".
        if (data.size() < 12 || end == std::string::npos) return answer;
        answer.status = std::stoi(data.substr(9, 3));
        // Lines are split on line feeds, so the status line, having no colon, adds nothing; names
        // are lower-cased to match the lookups in the tests.
        for (auto& line : split(data.substr(0, end), '\n')) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                answer.headers[lowercase(line.substr(0, colon))] = strip(line.substr(colon + 1));
        }
        // Everything after the blank line is the body, which stays empty for HEAD.
        answer.body = data.substr(end + 4);
        return answer;
    }

    std::string root;
    std::unique_ptr<ImageStore> store;
};

}  // namespace

TEST_F(RegistryTest, LocalImageByTagGivesAnIndexThenItsManifestAndBlobs) {
    // These leading four bytes are what the expected manifest ties to the tar+gzip media type,
    // while the other layer is listed as plain tar.
    std::string gzip_layer = std::string("\x1f\x8b\x08\x00", 4) + "compressed layer";
    std::string plain_layer = "plain tar layer";
    auto image = make({"app:v1"}, "linux/amd64", {gzip_layer, plain_layer});
    std::string config = *read_text_file(ContainerPaths(root).blob(image->id()));

    // A tag is answered with the index, not the manifest; the digest header must be the digest of
    // the exact body bytes.
    auto index = ask("GET", "docker.io/library/app/manifests/v1");
    ASSERT_EQ(index.status, 200) << index.body;
    EXPECT_EQ(index.headers["content-type"], OCI_INDEX);
    EXPECT_EQ(index.headers["docker-content-digest"], digest_of(index.body));

    // Canonical forms: members in byte order at every level, compact.
    std::string manifest = R"({"config":{"digest":")" + image->id() +
                           R"(","mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
                           std::to_string(config.size()) + R"(},"layers":[{"digest":")" + digest_of(gzip_layer) +
                           R"(","mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":)" +
                           std::to_string(gzip_layer.size()) + R"(},{"digest":")" + digest_of(plain_layer) +
                           R"(","mediaType":"application/vnd.oci.image.layer.v1.tar","size":)" +
                           std::to_string(plain_layer.size()) + R"(}],"mediaType":")" + OCI_MANIFEST +
                           R"(","schemaVersion":2})";
    // The index has one entry, pointing at the manifest above by digest and size, with the
    // platform taken from the image config.
    EXPECT_EQ(index.body, R"({"manifests":[{"digest":")" + digest_of(manifest) + R"(","mediaType":")" + OCI_MANIFEST +
                              R"(","platform":{"architecture":"amd64","os":"linux"},"size":)" +
                              std::to_string(manifest.size()) + R"(}],"mediaType":")" + OCI_INDEX +
                              R"(","schemaVersion":2})");

    // The familiar repository name and the index's own digest lead to the same bytes.
    EXPECT_EQ(ask("GET", "docker.io/app/manifests/v1").body, index.body);
    // Asking by the index digest must give the index back unchanged, which holds only if the index
    // is built identically each time.
    auto by_digest = ask("GET", "docker.io/library/app/manifests/" + digest_of(index.body));
    EXPECT_EQ(by_digest.status, 200);
    EXPECT_EQ(by_digest.body, index.body);

    // The test never writes the manifest as a blob, yet its digest, as named in the index, is
    // answered with the same canonical bytes.
    auto kept = ask("GET", "docker.io/library/app/manifests/" + digest_of(manifest));
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, manifest);
    EXPECT_EQ(kept.headers["content-type"], OCI_MANIFEST);
    EXPECT_EQ(kept.headers["docker-content-digest"], digest_of(manifest));

    // Each layer and the config are served from the Blobs folder byte for byte, with a
    // Content-Length equal to the blob's size.
    for (const std::string& blob : {gzip_layer, plain_layer, config}) {
        auto answer = ask("GET", "docker.io/library/app/blobs/" + digest_of(blob));
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, blob);
        EXPECT_EQ(answer.headers["content-type"], "application/octet-stream");
        EXPECT_EQ(answer.headers["content-length"], std::to_string(blob.size()));
        EXPECT_EQ(answer.headers["docker-content-digest"], digest_of(blob));
    }

    // HEAD reports the length the GET body had but sends no body.
    auto head = ask("HEAD", "docker.io/library/app/manifests/v1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], std::to_string(index.body.size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(RegistryTest, BlobsStreamWholeAndHeadSendsTheLengthOnly) {
    // 2 * 1024 * 1024 + 300017 = 2397169 bytes, far more than ask's 64 KiB read buffer, so the
    // blob arrives over many reads while the store is still writing.
    std::string large(2 * 1024 * 1024 + 300017, '\0');
    // Varying byte values rather than zeros, so the comparison below checks content as well as
    // length.
    for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>((i * 7919) % 251);
    make({"big:1"}, "linux/amd64", {large});

    auto answer = ask("GET", "docker.io/library/big/blobs/" + digest_of(large));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-length"], std::to_string(large.size()));
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing megabytes of body; the
    // message gives only the received size.
    EXPECT_TRUE(answer.body == large) << "received " << answer.body.size() << " bytes";

    auto head = ask("HEAD", "docker.io/library/big/blobs/" + digest_of(large));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], std::to_string(large.size()));
    EXPECT_EQ(head.headers["docker-content-digest"], digest_of(large));
    EXPECT_EQ(head.body, "");
}

TEST_F(RegistryTest, LocalImagesAnswerOnlyForAWantedPlatform) {
    make({"app:v1"}, "linux/amd64");
    make({"armapp:v1"}, "linux/arm64/v8");
    make({"armv7:v1"}, "linux/arm/v7");
    // Each case asks for tag v1 with an optional platform query, and an empty platform sends no
    // query. A comma list matches if any member does, surrounding spaces are ignored, and a wanted
    // platform without a variant accepts any variant. A wanted variant must equal the image's.
    struct Case {
        std::string repository, platform;
        int status;
    } cases[] = {
        {"armapp", "", 404},  // the default platform only
        {"armapp", "linux/arm64", 200},
        {"armapp", "linux/arm64/v8", 200},
        {"armapp", "linux/amd64,linux/arm64", 200},
        {"armapp", " linux/arm64 ", 200},
        {"armapp", "linux/arm/v7", 404},
        {"armapp", "windows/arm64", 404},
        {"armv7", "linux/arm/v7", 200},
        {"armv7", "linux/arm", 200},  // no variant wanted
        {"armv7", "linux/arm/v6", 404},
        {"app", "", 200},
        {"app", "linux/arm64", 200},  // the default platform still counts
    };
    for (const auto& c : cases) {
        // The platform is escaped so that values with spaces, as in one case, still make a valid
        // request line.
        std::string target = "docker.io/library/" + c.repository + "/manifests/v1" +
                             (c.platform.empty() ? "" : "?platform=" + uri_escape(c.platform));
        auto answer = ask("GET", target);
        EXPECT_EQ(answer.status, c.status) << target;
        // Every refusal carries the same JSON message body with a trailing newline.
        if (c.status == 404) {
            EXPECT_EQ(answer.body, "{\"message\":\"not found\"}\n") << target;
        }
    }
}

TEST_F(RegistryTest, UnknownNamesAndContentAreNotFound) {
    auto image = make({"app:v1"}, "linux/amd64", {"a layer"});
    std::string zeros = "sha256:" + std::string(64, '0');
    // Malformed names and digests are refused exactly like well-formed ones that match nothing:
    // 404 with the standard message, no distinct error.
    for (const std::string& target : std::vector<std::string>{
             "docker.io/library/app/manifests/v2",        // unknown tag
             "docker.io/library/other/manifests/v1",      // unknown repository
             "ghcr.io/library/app/manifests/v1",          // another registry's repository
             "docker.io/library/app/manifests/" + zeros,  // unknown digest
             "docker.io/library/app/blobs/" + zeros,
             "docker.io/library/app/blobs/sha256:xyz",    // not a digest
             "docker.io/library/app/blobs/sha256:" + std::string(64, 'A'),
             "docker.io/library/app/blobs/v1",            // a blob by tag
             "docker.io/library/App/manifests/v1",        // not a valid name
             "docker.io/app/tags/list",                   // neither manifests nor blobs
             "docker.io/manifests/v1",                    // too few components
             "docker.io/library/app/manifests/" + image->layers()[0],  // a blob that is no manifest
         }) {
        auto answer = ask("GET", target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, "{\"message\":\"not found\"}\n") << target;
    }
}

TEST_F(RegistryTest, PulledImagesAnswerWithTheRegistrysOwnDocuments) {
    // As a registry sent it: not canonical, with its own media type.
    std::string list = "{\n   \"schemaVersion\": 2,\n   \"mediaType\": "
                       "\"application/vnd.docker.distribution.manifest.list.v2+json\",\n   \"manifests\": []\n}\n";
    // The list is stored under its own digest, so its bytes, whitespace and all, are what must
    // come back.
    std::string list_digest = write_blob(list);
    // A manifest whose media type would break the answer's head if it were copied.
    std::string odd = "{\"mediaType\":\"x\\r\\nSet-Cookie: a=b\",\"layers\":[]}";
    std::string odd_digest = write_blob(odd);
    auto image = make({"busybox:latest", "busybox:local"}, "linux/arm64");
    // The image records the registry's list as its repo digest and as one of its documents, and
    // maps only the latest tag to it, leaving the local tag without a document.
    image->set_repo_digests({"busybox@" + list_digest});
    image->set_documents({list_digest, odd_digest});
    image->set_tag_documents({{"busybox:latest", list_digest}});

    // Even an arm64 image: the registry's index names every platform it has.
    auto answer = ask("GET", "docker.io/library/busybox/manifests/latest");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, list);
    // Content-Type follows the list's own mediaType instead of the OCI index type the store uses
    // for documents it builds.
    EXPECT_EQ(answer.headers["content-type"], "application/vnd.docker.distribution.manifest.list.v2+json");
    EXPECT_EQ(answer.headers["docker-content-digest"], list_digest);
    EXPECT_EQ(ask("GET", "docker.io/library/busybox/manifests/" + list_digest).body, list);

    // A tag the registry never gave a document for is not made up here.
    EXPECT_EQ(ask("GET", "docker.io/library/busybox/manifests/local").status, 404);

    // The odd document is still served byte for byte, but its mediaType, holding a carriage return
    // and line feed, is not used as Content-Type; the OCI manifest type is sent and no extra
    // header appears.
    auto guarded = ask("GET", "docker.io/library/busybox/manifests/" + odd_digest);
    EXPECT_EQ(guarded.status, 200);
    EXPECT_EQ(guarded.headers["content-type"], OCI_MANIFEST);
    EXPECT_EQ(guarded.headers.count("set-cookie"), 0u);
    EXPECT_EQ(guarded.body, odd);
}

TEST_F(RegistryTest, OciDocumentsNameTheVariantAndDigestTheirBytes) {
    auto image = make({"armapp:v1"}, "linux/arm64/v8", {"layer one"});
    // Each digest oci_documents reports must match the bytes it names, and the config must be the
    // stored blob itself.
    auto documents = store->oci_documents(*image);
    EXPECT_EQ(documents.manifest_digest, digest_of(documents.manifest));
    EXPECT_EQ(documents.index_digest, digest_of(documents.index));
    EXPECT_EQ(documents.config_digest, image->id());
    EXPECT_EQ(documents.config, *read_text_file(ContainerPaths(root).blob(image->id())));
    // The config's variant appears in the index entry's platform, with members in byte order.
    EXPECT_NE(documents.index.find(R"("platform":{"architecture":"arm64","os":"linux","variant":"v8"})"),
              std::string::npos)
        << documents.index;
    // The same image gives the same bytes every time (BuildKit caches by digest).
    EXPECT_EQ(store->oci_documents(*image).index, documents.index);
}
