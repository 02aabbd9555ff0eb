/*
 * Tests RegistryAuth in three ways: decoding a Base64-encoded JSON credentials header, a to_string
 * that leaves the password out, and lookups in a Docker config.json. The DockerConfig fixture
 * gives each test its own temporary folder, writes config.json there and removes it afterwards, so
 * lookups see the file the test wrote.
 */
#include "images/RegistryAuth.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Torka::Containers {
namespace {

// Turns standard Base64 into the URL-safe alphabet and drops trailing padding, e.g. "ab+/=="
// becomes "ab-_".
std::string url_safe(std::string text) {
    for (auto& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The header may be standard or URL-safe Base64, padded or not, with whitespace and line breaks
// inside. A stray character, surplus or misplaced padding, or JSON that is invalid or not an
// object gives no credentials at all. An empty or non-string field counts as absent, and an
// identity token alone yields neither username nor password.
TEST(RegistryAuth, FromHeader) {
    // "~~~" in the JSON makes a "+" appear in the standard Base64.
    std::string json = R"({"username":"me~~~","password":"p~~~ss","serveraddress":"localhost:5000"})";
    std::string standard = base64_encode(json);
    // Without a "+" or "/" in the encoding, the URL-safe case would equal the standard one and
    // test nothing.
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    struct {
        std::optional<std::string> header;
        std::optional<std::string> username;
        std::optional<std::string> password;
    } cases[] = {
        {standard, "me~~~", "p~~~ss"},
        {url_safe(standard), "me~~~", "p~~~ss"},
        {" " + standard.substr(0, 8) + "\n" + standard.substr(8) + "\r\n", "me~~~", "p~~~ss"},
        {base64_encode(R"({"username":"","password":"x"})"), std::nullopt, "x"},
        {base64_encode(R"({"username":7,"password":["x"]})"), std::nullopt, std::nullopt},
        {base64_encode(R"({"identitytoken":"tok"})"), std::nullopt, std::nullopt},
        {"e30", std::nullopt, std::nullopt},  // {} without padding
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"%" + standard, std::nullopt, std::nullopt},
        {standard + "%", std::nullopt, std::nullopt},
        {"e30===", std::nullopt, std::nullopt},
        {"e=30", std::nullopt, std::nullopt},
        {base64_encode("[1,2]"), std::nullopt, std::nullopt},
        {base64_encode("not json"), std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        auto auth = RegistryAuth::from_header(c.header);
        EXPECT_EQ(auth.username(), c.username);
        EXPECT_EQ(auth.password(), c.password);
    }
}

TEST(RegistryAuth, ToStringNeverShowsThePassword) {
    EXPECT_EQ(RegistryAuth("me", "secret").to_string(), "RegistryAuth { Username = me }");
    // A default RegistryAuth prints an empty username, hence the two spaces.
    EXPECT_EQ(RegistryAuth().to_string(), "RegistryAuth { Username =  }");
}

class DockerConfig : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("registry-auth-test-" + std::to_string(::getpid()) + "-" + random_hex(4));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void write(const std::string& text) { std::ofstream(folder / "config.json") << text; }
    // Passing the folder explicitly keeps DOCKER_CONFIG out of these lookups.
    RegistryAuth lookup(const std::string& registry) { return RegistryAuth::from_docker_config(registry, folder); }
    std::filesystem::path folder;
};

TEST_F(DockerConfig, ReadsAuthsEntries) {
    write(R"({
      "auths": {
        "https://index.docker.io/v1/": {"auth": ")" + base64_encode("hubuser:hub:pass") + R"("},
        "localhost:5000": {"username": "local", "password": "pw"},
        "http://127.0.0.1:5001/v2/": {"auth": ")" + base64_encode("both:from-auth") + R"(", "username": "other"},
        "broken.example": {"auth": "!!!"},
        "nocolon.example": {"auth": ")" + base64_encode("justuser") + R"("},
        "empty.example": {}
      },
      "credsStore": "desktop"
    })");
    struct {
        const char* registry;
        std::optional<std::string> username;
        std::optional<std::string> password;
    } cases[] = {
        {"docker.io", "hubuser", "hub:pass"},
        {"index.docker.io", "hubuser", "hub:pass"},
        {"localhost:5000", "local", "pw"},
        {"LOCALHOST:5000", "local", "pw"},
        {"127.0.0.1:5001", "both", "from-auth"},
        {"localhost:5001", std::nullopt, std::nullopt},
        {"broken.example", std::nullopt, std::nullopt},
        {"nocolon.example", std::nullopt, std::nullopt},
        {"empty.example", std::nullopt, std::nullopt},
        {"unknown.example", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.registry);
        auto auth = lookup(c.registry);
        EXPECT_EQ(auth.username(), c.username);
        EXPECT_EQ(auth.password(), c.password);
    }
}

// A missing file, invalid JSON and an "auths" that is not an object all give empty credentials
// rather than an error.
TEST_F(DockerConfig, MissingOrBrokenFilesGiveNoCredentials) {
    EXPECT_TRUE(lookup("docker.io").is_empty());
    write("{not json");
    EXPECT_TRUE(lookup("docker.io").is_empty());
    write(R"({"auths": []})");
    EXPECT_TRUE(lookup("docker.io").is_empty());
}

TEST_F(DockerConfig, FolderFromEnvironment) {
    write(R"({"auths": {"docker.io": {"username": "env", "password": "x"}}})");
    const char* old = std::getenv("DOCKER_CONFIG");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DOCKER_CONFIG", folder.c_str(), 1);
    EXPECT_EQ(RegistryAuth::from_docker_config("docker.io").username(), "env");
    // Restoring the earlier value keeps later tests from inheriting this folder.
    if (saved) ::setenv("DOCKER_CONFIG", saved->c_str(), 1);
    else ::unsetenv("DOCKER_CONFIG");
}

}  // namespace
}  // namespace Torka::Containers
