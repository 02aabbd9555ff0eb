/*
 * Tests ImageName: how references are normalised into registry, repository, tag and digest, and
 * into a familiar form and a full form. It also tests what id_digits takes as a short image id,
 * and which references check accepts. Normalises runs each NameCase through the accessors, and
 * Check and IdDigits use tables of references with their expected results. check_error turns
 * check's DockerError into its text, so that a case expects either "" or an exact message.
 */
#include "images/ImageName.h"

#include "base/DockerError.h"

#include <gtest/gtest.h>

#include <optional>

namespace Torka::Containers {
namespace {

// One expected parse of a reference; tag and digest are nullptr where the name must have none.
struct NameCase {
    const char* reference;
    const char* registry;
    const char* repository;
    const char* tag;     // nullptr: none
    const char* digest;  // nullptr: none
    const char* familiar;
    const char* full;
};

const std::string HEX64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ImageName, Normalises) {
    // The digest cases show that the familiar form of a digest reference keeps the reference as
    // given, and that a name with both tag and digest keeps its tag.
    static const std::string digest = "sha256:" + HEX64;
    static const std::string by_digest = "ubuntu@" + digest;
    static const std::string familiar_digest = "ubuntu@" + digest;
    static const std::string full_digest = "docker.io/library/ubuntu@" + digest;
    static const std::string both = "localhost:5000/app:v1@" + digest;
    static const std::string both_full = "localhost:5000/app:v1@" + digest;
    // The cases show several rules. Whitespace around a reference is trimmed. Repositories are
    // lowercased, while tags and registry hosts keep their case. A missing tag becomes latest.
    // index.docker.io and registry-1.docker.io become docker.io, where a single-part repository
    // gains library/. A first part with a port, localhost or brackets counts as the registry.
    NameCase cases[] = {
        {"alpine", "docker.io", "library/alpine", "latest", nullptr, "alpine:latest", "docker.io/library/alpine:latest"},
        {"alpine:3.19", "docker.io", "library/alpine", "3.19", nullptr, "alpine:3.19", "docker.io/library/alpine:3.19"},
        {"  \talpine:Latest\t ", "docker.io", "library/alpine", "Latest", nullptr, "alpine:Latest",
         "docker.io/library/alpine:Latest"},
        {"localhost:5000/App:v2", "localhost:5000", "app", "v2", nullptr, "localhost:5000/app:v2",
         "localhost:5000/app:v2"},
        {"localhost/app", "localhost", "app", "latest", nullptr, "localhost/app:latest", "localhost/app:latest"},
        {"foo/bar", "docker.io", "foo/bar", "latest", nullptr, "foo/bar:latest", "docker.io/foo/bar:latest"},
        {"repo:5000/x", "repo:5000", "x", "latest", nullptr, "repo:5000/x:latest", "repo:5000/x:latest"},
        {"index.docker.io/nginx", "docker.io", "library/nginx", "latest", nullptr, "nginx:latest",
         "docker.io/library/nginx:latest"},
        {"registry-1.docker.io/nginx", "docker.io", "library/nginx", "latest", nullptr, "nginx:latest",
         "docker.io/library/nginx:latest"},
        {"docker.io/library/nginx:1", "docker.io", "library/nginx", "1", nullptr, "nginx:1",
         "docker.io/library/nginx:1"},
        {"Quay.IO/Org/Tool", "Quay.IO", "org/tool", "latest", nullptr, "Quay.IO/org/tool:latest",
         "Quay.IO/org/tool:latest"},
        {"[::1]:5000/x:y", "[::1]:5000", "x", "y", nullptr, "[::1]:5000/x:y", "[::1]:5000/x:y"},
        {by_digest.c_str(), "docker.io", "library/ubuntu", nullptr, digest.c_str(), familiar_digest.c_str(),
         full_digest.c_str()},
        {both.c_str(), "localhost:5000", "app", "v1", digest.c_str(), both_full.c_str(), both_full.c_str()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reference);
        ImageName name(c.reference);
        EXPECT_EQ(name.registry(), c.registry);
        EXPECT_EQ(name.repository(), c.repository);
        // A nullptr in the table means the accessor must return nullopt, not an empty string.
        EXPECT_EQ(name.tag(), c.tag ? std::optional<std::string>(c.tag) : std::nullopt);
        EXPECT_EQ(name.digest(), c.digest ? std::optional<std::string>(c.digest) : std::nullopt);
        EXPECT_EQ(name.familiar(), c.familiar);
        EXPECT_EQ(name.full(), c.full);
    }
}

TEST(ImageName, AliasHostsGiveTheSameFullForm) {
    EXPECT_EQ(ImageName("index.docker.io/nginx").full(), ImageName("nginx").full());
    EXPECT_EQ(ImageName("registry-1.docker.io/library/nginx").full(), ImageName("nginx").full());
}

// Only docker.io names are shortened; for other registries the familiar repository is the whole
// name, including library/.
TEST(ImageName, FamiliarRepository) {
    EXPECT_EQ(ImageName("busybox").familiar_repository(), "busybox");
    EXPECT_EQ(ImageName("foo/bar:1").familiar_repository(), "foo/bar");
    EXPECT_EQ(ImageName("127.0.0.1:5000/library/busybox").familiar_repository(), "127.0.0.1:5000/library/busybox");
}

// The text of the error check() raises, or "" when it accepts.
std::string check_error(const std::string& reference) {
    try {
        ImageName::check(reference);
        return "";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 400);
        return error.what();
    }
}

// The digits are lowercased and run to at most 64. They are taken only when the name resolves to
// docker.io/library/sha256 with a tag and no digest, which is why the docker.io/library form is
// accepted but other repositories and registries are not.
TEST(ImageName, IdDigits) {
    std::string full(64, 'a');
    struct {
        std::string reference;
        std::optional<std::string> digits;
    } cases[] = {
        {"sha256:1ad749c5", "1ad749c5"},
        {"sha256:1AD749C5", "1ad749c5"},
        {"sha256:" + full, full},
        {"docker.io/library/sha256:beef", "beef"},
        {"sha256:" + full + "0", std::nullopt},  // longer than an id
        {"sha256:latest", std::nullopt},         // a tag, not digits
        {"sha256", std::nullopt},                // "latest" is implied
        {"sha256:", std::nullopt},
        {"1ad749c5", std::nullopt},              // bare digits may name a repository
        {"library/sha256x:beef", std::nullopt},
        {"example.com/sha256:beef", std::nullopt},
        {"busybox@sha256:" + full, std::nullopt},
        {"sha256:beef@sha256:" + full, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(ImageName(c.reference).id_digits(), c.digits) << c.reference;
}

TEST(ImageName, Check) {
    const std::string invalid = "invalid reference format";
    std::string tag128(128, 'a');
    struct {
        std::string reference;
        std::string error;
    } cases[] = {
        {"alpine", ""},
        {"alpine:Latest", ""},
        {"alpine:3.19", ""},
        {"library/alpine:edge", ""},
        {"localhost:5000/app", ""},
        {"registry.example.com:443/a/b/c:v1.0-rc_1", ""},
        {"[::1]:5000/app", ""},
        {"a__b", ""},
        {"a---b.c_d", ""},
        {"ubuntu@sha256:" + HEX64, ""},
        {"sha256:" + HEX64, ""},
        {HEX64, ""},
        {"abc", ""},
        {"0", ""},
        {"alpine:" + tag128, ""},
        {"alpine:" + tag128 + "a", invalid},
        {HEX64 + "0", ""},  // too long for an id, but a valid repository name
        {"sha256:" + HEX64 + ":x", invalid},
        {"Alpine", invalid + ": repository name (Alpine) must be lowercase"},
        {"Alpine:3", invalid + ": repository name (Alpine) must be lowercase"},
        {"Example.com/Team/App", invalid + ": repository name (Example.com/Team/App) must be lowercase"},
        {"alpine::x", invalid},
        {"", invalid},
        {":tag", invalid},
        {"alpine:", invalid},
        {"alpine:-x", invalid},
        {"a_-b", invalid},
        {"a/", invalid},
        {"/a", invalid},
        {"a b", invalid},
        {"alpine@sha256:abc", invalid},
        {"sha256:", invalid},
        {std::string(5000, 'a'), invalid},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(check_error(c.reference), c.error);
    }
}

}  // namespace
}  // namespace Torka::Containers
