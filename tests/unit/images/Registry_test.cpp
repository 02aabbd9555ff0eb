/*
 * Tests Registry, using a real server only where a real exchange is needed. send() receives a
 * PerformFunc, so Script answers each request with the next canned Answer and records what was
 * asked, and no network is used. The static helpers are called directly: loopback detection,
 * challenge parsing, redirect rules and realm checks. The token service and the manifest fetch run
 * against LoopbackServer over real HTTP. Status mapping, Basic and Bearer sign-in and the Watch
 * timer are checked through their observable results.
 */
#include "images/Registry.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace Torka::Containers {
namespace {

// localhost matches in any case. Any dotted quad 127.x.y.z whose parts run 0 to 255 without
// leading zeros counts, and so does IPv6 loopback, but only in brackets, written short or in full.
// A port may follow. A zone id, an extra or missing part and a missing bracket are all refused.
TEST(Registry, IsLoopback) {
    struct {
        const char* registry;
        bool loopback;
    } cases[] = {
        {"localhost", true},       {"LocalHost:5000", true},  {"127.0.0.1", true},       {"127.0.0.1:5000", true},
        {"127.1.2.3", true},       {"127.255.255.255", true}, {"[::1]:5000", true},      {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"0127.0.0.1", false},     {"10.0.0.1", false},       {"127.0.0.256", false},    {"127.0.0", false},
        {"127.0.0.1.5", false},    {"::1", false},            {"[::1", false},           {"[::2]:5000", false},
        {"[::1%lo]", false},       {"localhost.example", false}, {"docker.io", false},   {"", false},
        {"127.00.0.1", false},     {"a:b:c", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.registry);
        EXPECT_EQ(Registry::is_loopback(c.registry), c.loopback);
    }
}

// Saves and restores TORKA_DOCKERHUB_MIRROR, so a test that sets it leaves the process environment
// as it found it.
class MirrorEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TORKA_DOCKERHUB_MIRROR");
        if (old) saved = old;
    }
    void TearDown() override {
        if (saved) ::setenv("TORKA_DOCKERHUB_MIRROR", saved->c_str(), 1);
        else ::unsetenv("TORKA_DOCKERHUB_MIRROR");
    }
    std::optional<std::string> saved;
};

// Docker Hub images go to registry-1.docker.io. Loopback registries are reached over plain http,
// and any other host over https, whether or not it has a port.
TEST_F(MirrorEnvironment, BaseAddress) {
    ::unsetenv("TORKA_DOCKERHUB_MIRROR");
    EXPECT_EQ(Registry(ImageName("busybox"), {}).base_address(), "https://registry-1.docker.io");
    EXPECT_EQ(Registry(ImageName("localhost:5000/a"), {}).base_address(), "http://localhost:5000");
    EXPECT_EQ(Registry(ImageName("127.0.0.1:5000/a"), {}).base_address(), "http://127.0.0.1:5000");
    EXPECT_EQ(Registry(ImageName("[::1]:5000/a"), {}).base_address(), "http://[::1]:5000");
    EXPECT_EQ(Registry(ImageName("10.0.0.1:5000/a"), {}).base_address(), "https://10.0.0.1:5000");
    EXPECT_EQ(Registry(ImageName("quay.io/a/b"), {}).base_address(), "https://quay.io");

    ::setenv("TORKA_DOCKERHUB_MIRROR", "", 1);
    // An empty mirror counts as no mirror.
    EXPECT_EQ(Registry(ImageName("busybox"), {}).base_address(), "https://registry-1.docker.io");
    ::setenv("TORKA_DOCKERHUB_MIRROR", "127.0.0.1:5999", 1);
    // A loopback mirror is reached over http. The mirror replaces only Docker Hub, and when the
    // third constructor argument is true it is ignored.
    EXPECT_EQ(Registry(ImageName("busybox"), {}).base_address(), "http://127.0.0.1:5999");
    EXPECT_EQ(Registry(ImageName("busybox"), {}, true).base_address(), "https://registry-1.docker.io");
    EXPECT_EQ(Registry(ImageName("quay.io/a/b"), {}).base_address(), "https://quay.io");
}

// Returns the name=value pairs of a WWW-Authenticate challenge whose values are quoted. A comma
// inside quotes, as in the scope, stays part of the value.
TEST(Registry, ChallengeParameters) {
    auto pairs = Registry::challenge_parameters(
        R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"realm", "https://auth.example/token"},
                                                          {"service", "registry.example"},
                                                          {"scope", "repository:a/b:pull,push"}}));
    // Spaces, empty values, a value with "=" inside, names glued to other text, an unclosed value.
    pairs = Registry::challenge_parameters(R"(Bearer  realm="r=1" , x-y="a" service="" error="x)");
    // As the expected map shows, "x-y" contributes the name "y". The unclosed error value is
    // dropped rather than running to the end of the text.
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"realm", "r=1"}, {"y", "a"}, {"service", ""}}));
    EXPECT_TRUE(Registry::challenge_parameters("Basic").empty());
    // A bare scheme and an unquoted value both give no pairs.
    EXPECT_TRUE(Registry::challenge_parameters(R"(realm=unquoted)").empty());
}

TEST(Registry, RedirectRules) {
    Registry::Body body = Registry::Body::from_data("text/plain", "x");
    struct {
        const char* from;
        const char* method;
        int status;
        std::optional<std::string> location;
        std::optional<std::string> to;  // none: not followed
        const char* method_after;
        bool keeps_body;
    } cases[] = {
        {"http://a/v2/x", "GET", 302, "http://b/blob", "http://b/blob", "GET", true},
        {"http://a/v2/x", "GET", 307, "/other?q=1", "http://a/other?q=1", "GET", true},
        {"http://a/v2/x/y", "GET", 301, "z", "http://a/v2/x/z", "GET", true},
        {"https://a/v2/x", "GET", 302, "https://b/x", "https://b/x", "GET", true},
        {"https://a/v2/x", "GET", 302, "http://b/x", std::nullopt, "", false},
        {"http://a/v2/x", "GET", 302, "https://b/x", "https://b/x", "GET", true},
        {"http://a/v2/x", "GET", 302, "ftp://b/x", std::nullopt, "", false},
        {"http://a/v2/x", "GET", 302, std::nullopt, std::nullopt, "", false},
        {"http://a/v2/x", "GET", 200, "http://b/", std::nullopt, "", false},
        {"http://a/v2/x", "POST", 302, "/p", "http://a/p", "GET", false},
        {"http://a/v2/x", "POST", 301, "/p", "http://a/p", "GET", false},
        {"http://a/v2/x", "PUT", 302, "/p", "http://a/p", "PUT", true},
        {"http://a/v2/x", "POST", 307, "/p", "http://a/p", "POST", true},
        {"http://a/v2/x", "PUT", 308, "/p", "http://a/p", "PUT", true},
        {"http://a/v2/x", "PUT", 303, "/p", "http://a/p", "GET", false},
        {"http://a/v2/x", "HEAD", 303, "/p", "http://a/p", "HEAD", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.from + " " + std::to_string(c.status));
        // The aggregate order is method, address, accept, authorization, body. The body pointer
        // lets the test see whether the follow-up request keeps it.
        Registry::Request request{c.method, c.from, "application/json", "Bearer secret", &body};
        auto next = Registry::redirect_request(request, c.status, c.location);
        ASSERT_EQ(next.has_value(), c.to.has_value());
        if (!next) continue;
        EXPECT_EQ(next->address, *c.to);
        EXPECT_EQ(next->method, c.method_after);
        EXPECT_EQ(next->body != nullptr, c.keeps_body);
        EXPECT_EQ(next->accept, "application/json");
        // Authorization is dropped on every followed redirect, even one to the same host, while
        // Accept is carried over.
        EXPECT_EQ(next->authorization, std::nullopt);
    }
}

// value() matches names ignoring case and joins repeated headers with ", " in the order they
// appear. A missing header gives nullopt.
TEST(Registry, AnswerHeaderValues) {
    Registry::Answer answer;
    answer.headers = {{"Content-Type", "a"}, {"www-authenticate", "Basic"}, {"WWW-Authenticate", "Bearer x=\"1\""}};
    EXPECT_EQ(answer.value("content-type"), "a");
    EXPECT_EQ(answer.value("WWW-Authenticate"), "Basic, Bearer x=\"1\"");
    EXPECT_EQ(answer.value("Location"), std::nullopt);
}

// send() with a scripted server: each call of perform answers the next status.
struct Script {
    explicit Script(std::vector<Registry::Answer> answers) : answers(std::move(answers)) {}
    std::vector<Registry::Answer> answers;
    std::vector<Registry::Request> seen;
    // The function captures this, so the Script must outlive every send() that uses it. Answers
    // are taken by position, so several send() calls continue through one list.
    Registry::PerformFunc perform() {
        return [this](const Registry::Request& request) {
            seen.push_back(request);
            // The request is recorded before the throw, so seen also shows the unexpected request.
            if (seen.size() > answers.size()) throw std::runtime_error("unexpected request");
            return answers[seen.size() - 1];
        };
    }
};

Registry::Answer answer(int status, Registry::Headers headers = {}) {
    Registry::Answer result;
    result.status_code = status;
    result.headers = std::move(headers);
    return result;
}

// The status and message send() fails with, or {0, ""} on success.
std::pair<int, std::string> outcome(Registry& registry, Script& script, const std::string& method,
                                    std::set<int> allow = {}) {
    try {
        // The last argument lists statuses on which send() returns instead of throwing, as the 404
        // case at the end of StatusesBecomeErrors shows.
        registry.send("manifests/latest", script.perform(), method, std::nullopt, std::nullopt, allow);
        return {0, ""};
    } catch (const DockerError& error) {
        // The DockerError carries its own status, which can differ from the registry's, e.g. a 401
        // on a pull becomes 404.
        return {error.status(), error.what()};
    }
}

// Pulls (GET, HEAD) turn 401 and 403 into 404 "pull access denied", 404 into "manifest unknown"
// and 429 into 500 "toomanyrequests". Pushes (PUT, POST, PATCH) turn 401 and 403 into 403 "denied"
// and 404 into a missing repository. Any other status, a bare 302 among them, becomes 500 naming
// the status and the reference; a reference without a tag gains ":latest".
TEST(Registry, StatusesBecomeErrors) {
    const std::string pull_denied =
        "pull access denied for me/app, repository does not exist or may require 'docker login'";
    struct {
        const char* reference;
        const char* method;
        int status;
        int error_status;
        std::string message;
    } cases[] = {
        {"me/app:1", "GET", 200, 0, ""},
        {"me/app:1", "GET", 401, 404, pull_denied},
        {"me/app:1", "HEAD", 403, 404, pull_denied},
        {"me/app:1", "GET", 404, 404, "manifest for me/app:1 not found: manifest unknown"},
        {"me/app:1", "GET", 429, 500,
         "toomanyrequests: the registry limits pulls; try again later, or docker login"},
        {"me/app:1", "GET", 503, 500, "The registry answered 503 for me/app:1."},
        {"me/app:1", "GET", 302, 500, "The registry answered 302 for me/app:1."},
        {"me/app:1", "PUT", 401, 403,
         "denied: requested access to the resource is denied; docker login  with an account that can push to me/app"},
        {"localhost:5000/app", "POST", 403, 403,
         "denied: requested access to the resource is denied; docker login localhost:5000 with an account that can "
         "push to localhost:5000/app"},
        {"localhost:5000/app", "PUT", 404, 404,
         "The registry localhost:5000 has no repository localhost:5000/app to push to."},
        {"localhost:5000/app", "PATCH", 500, 500, "The registry answered 500 for localhost:5000/app:latest."},
    };
    // For an image with no registry host, the login host in the push message is empty, hence
    // "docker login  with" in that case.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        Registry registry(ImageName(c.reference), {});
        Script script({answer(c.status)});
        auto [status, message] = outcome(registry, script, c.method);
        EXPECT_EQ(status, c.error_status);
        EXPECT_EQ(message, c.message);
    }
    Registry registry(ImageName("me/app"), {});
    Script allowed({answer(404)});
    // With 404 allowed, the same answer that fails a pull above lets send() return normally.
    EXPECT_EQ(outcome(registry, allowed, "HEAD", {404}).first, 0);
}

// The first request goes without credentials. The Basic challenge makes send() retry once with
// "Basic " plus the Base64 of "user:", a missing password being encoded as empty.
TEST(Registry, BasicSignInIsTriedOnce) {
    Registry registry(ImageName("localhost:5000/app"), RegistryAuth("user", std::nullopt));
    Script script({answer(401, {{"WWW-Authenticate", R"(Basic realm="registry")"}}), answer(200), answer(200)});
    EXPECT_EQ(outcome(registry, script, "GET").first, 0);
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].authorization, std::nullopt);
    EXPECT_EQ(script.seen[1].authorization, "Basic " + base64_encode("user:"));
    EXPECT_EQ(script.seen[1].address, "http://localhost:5000/v2/app/manifests/latest");
    // The earned authorization goes with the next request of the same operation at once.
    EXPECT_EQ(outcome(registry, script, "GET").first, 0);
    // This send() uses one answer for one request, which is why three answers cover the three
    // requests.
    EXPECT_EQ(script.seen[2].authorization, "Basic " + base64_encode("user:"));

    // A second 401 after a sign-in ends in the status table, not in another sign-in.
    Registry twice(ImageName("localhost:5000/app"), RegistryAuth("user", "wrong"));
    // The lowercase "basic" shows the scheme is matched ignoring case. The second 401 then falls
    // through to the pull status table.
    Script refused({answer(401, {{"WWW-Authenticate", "basic"}}), answer(401, {{"WWW-Authenticate", "Basic"}})});
    auto [status, message] = outcome(twice, refused, "GET");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(message, "pull access denied for localhost:5000/app, repository does not exist or may require 'docker "
                       "login'");
    // Two requests in all: the refused sign-in is not retried.
    EXPECT_EQ(refused.seen.size(), 2u);
}

// Without a username, a Basic challenge fails at once with 401. A Bearer realm that is missing,
// not http(s) or relative gives "no address". An unknown scheme is quoted in the message cut to 60
// characters, e.g. "Negotiate " plus 50 of the 80 x's. A Bearer challenge with no parameters also
// counts as unknown.
TEST(Registry, SignInFailures) {
    struct {
        std::optional<std::string> username;
        std::string challenge;
        int status;
        std::string message;
    } cases[] = {
        {std::nullopt, R"(Basic realm="x")", 401,
         "pull access denied for localhost:5000/app: the registry needs an account; docker login localhost:5000 "
         "first"},
        {"u", R"(Bearer service="x")", 500, "The registry's sign-in has no address."},
        {"u", R"(Bearer realm="ftp://host/token")", 500, "The registry's sign-in has no address."},
        {"u", R"(Bearer realm="/token")", 500, "The registry's sign-in has no address."},
        {"u", "Negotiate " + std::string(80, 'x'), 500,
         "The registry asks for a sign-in Torka doesn't know: Negotiate " + std::string(50, 'x')},
        {"u", "Bearer", 500, "The registry asks for a sign-in Torka doesn't know: Bearer"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        Registry registry(ImageName("localhost:5000/app"), RegistryAuth(c.username, "p"));
        Script script({answer(401, {{"WWW-Authenticate", c.challenge}})});
        auto [status, message] = outcome(registry, script, "GET");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message, c.message);
    }
}

// In both cases here, an https realm may receive credentials. A plain http realm may receive them
// only when it and the registry base are loopback with the same host name, ignoring case and port.
// A realm whose host merely begins with the registry's name, or that puts that name before an "@",
// is refused, as are other schemes and unparsable text.
TEST(Registry, CredentialsGoOnlyToSafeRealms) {
    struct Case {
        const char* realm;
        const char* base;
        bool allowed;
    } cases[] = {
        {"https://auth.example/token", "https://registry.example", true},
        {"https://auth.example/token", "http://127.0.0.1:5000", true},
        {"http://127.0.0.1:5001/token", "http://127.0.0.1:5000", true},  // the local registry's own token service
        {"http://LOCALHOST/token", "http://localhost:5000", true},
        {"http://auth.example/token", "https://registry.example", false},
        {"http://localhost:5001/token", "http://127.0.0.1:5000", false},
        {"http://registry.example.evil/token", "https://registry.example", false},
        {"http://registry.example@evil.example/token", "https://registry.example", false},
        {"ftp://registry.example/token", "https://registry.example", false},
        {"not an address", "https://registry.example", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(Registry::realm_may_see_credentials(c.realm, c.base), c.allowed) << c.realm << " for " << c.base;
}

TEST(Registry, TokenRequestsToAnotherPlainHostGoWithoutCredentials) {
    // A real token service on 127.0.0.1. The registry itself is still scripted, so only the token
    // request crosses the network.
    LoopbackServer tokens([](const LoopbackServer::Request&) {
        return LoopbackServer::response(200, R"({"token":"t"})", {{"Content-Type", "application/json"}});
    });
    std::string port = std::to_string(tokens.port());
    struct Case {
        std::string registry;  // the token service listens on 127.0.0.1
        std::string realm;
        bool with_credentials;
    } cases[] = {
        {"127.0.0.1:5000/app", "http://127.0.0.1:" + port + "/token", true},
        {"127.0.0.1:5000/app", "http://localhost:" + port + "/token", false},
    };
    for (auto& c : cases) {
        Registry registry(ImageName(c.registry), RegistryAuth("user", "secret"));
        Script script({answer(401, {{"WWW-Authenticate", "Bearer realm=\"" + c.realm + "\",service=\"s\""}}),
                       answer(200)});
        // The token is fetched and used in both cases; they differ only in whether the token
        // request carried credentials.
        EXPECT_EQ(outcome(registry, script, "GET").first, 0) << c.realm;
        EXPECT_EQ(script.seen.back().authorization, "Bearer t");
        auto asked = tokens.requests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().header("authorization").empty(), !c.with_credentials) << c.realm;
        // The token request names the service and a scope as query parameters.
        EXPECT_TRUE(asked.back().target.starts_with("/token?service=s&scope=")) << asked.back().target;
    }
}

// The Docker-Content-Digest header claims a digest of 64 "a"s, but the result must be the SHA-256
// of the body bytes received. The media type comes from Content-Type.
TEST(Registry, ManifestDigestIsOfTheBytesReceived) {
    const std::string manifest = R"({"schemaVersion":2,"config":{},"layers":[]})";
    const std::string claimed = "sha256:" + std::string(64, 'a');
    LoopbackServer server([&](const LoopbackServer::Request&) {
        return LoopbackServer::response(200, manifest,
                                        {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"},
                                         {"Docker-Content-Digest", claimed}});
    });
    Registry registry(ImageName("127.0.0.1:" + std::to_string(server.port()) + "/app"), {});
    auto got = registry.get_manifest("latest");
    EXPECT_EQ(got.digest, "sha256:" + sha256_hex(manifest));
    EXPECT_EQ(got.media_type, "application/vnd.oci.image.manifest.v1+json");
}

// A Watch fires once its deadline passes or once its stop function returns true, and is_stopped
// tells the second cause from the first. The sleeps are several times the deadlines, so scheduling
// delays don't flip the results.
TEST(Registry, WatchFiresAtTheDeadlineOrWhenStopped) {
    {
        Registry::Watch watch(50'000);
        sleep_us(400'000);
        EXPECT_TRUE(watch.is_cancelled());
        EXPECT_FALSE(watch.is_stopped());
    }
    {
        std::atomic<bool> stop{false};
        Registry::Watch watch(60'000'000, [&] { return stop.load(); });
        sleep_us(300'000);
        EXPECT_FALSE(watch.is_cancelled());
        stop = true;
        sleep_us(600'000);
        // The watch checks the stop function by itself and fires well before its far deadline.
        EXPECT_TRUE(watch.is_cancelled());
        EXPECT_TRUE(watch.is_stopped());
    }
    {
        // Five extensions, one after each of five 100'000 sleeps, keep the 200'000 deadline from
        // passing. finish() then ends the watch without cancelling it.
        Registry::Watch watch(200'000);
        for (int i = 0; i < 5; i++) {
            sleep_us(100'000);
            watch.extend(200'000);
        }
        watch.finish();
        EXPECT_FALSE(watch.is_cancelled());
    }
}

}  // namespace
}  // namespace Torka::Containers
