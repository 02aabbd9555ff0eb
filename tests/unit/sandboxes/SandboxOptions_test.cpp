/*
 * Checks SandboxOptions::from_json, which turns a parsed request body into sandbox options or
 * throws a DockerError with status 400 and a message meant for the user. The refusal table fixes
 * both the wording and the order of the checks: object shape, then image, then unknown members,
 * platform, name, and finally cpus, memoryMB, diskGB, network, idleSeconds and lifetimeSeconds in
 * that fixed order. The acceptance table fixes the defaults, and shows that fractional numbers
 * lose their fraction before the range check. Further tests tie the cpus limit to a processor
 * count, check valid_name's UTF-8 rules, and check that sandbox_error keeps whatever status it is
 * given.
 */
#include "sandboxes/SandboxOptions.h"

#include "sandboxes/SandboxError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Torka::Containers {
namespace {

// The host the tables assume: cpus may be 1 to 4.
constexpr int HOST_PROCESSORS = 4;

// These messages are compared word for word with what(), so any change of wording in
// SandboxOptions has to be copied here.
const std::string NOT_AN_OBJECT = "A sandbox's options are a JSON object, such as {\"image\": \"python:3.13\"}.";
const std::string NO_IMAGE = "Say which image the sandbox starts from: image, such as node:22 or python:3.13.";
const std::string BAD_PLATFORM = "platform is linux/arm64 or linux/amd64.";
const std::string BAD_NAME = "A sandbox's name has 1 to 64 letters, digits, - _ and .";
const std::string BAD_NETWORK =
    "network is off (the default: no network) or internet (public addresses only, not this PC or its local network).";

// The key appears in curly quotes exactly as the body spelled it, so "Image" keeps its capital and
// is not taken for image.
std::string no_option(const std::string& key) { return "A sandbox has no option \u201c" + key + "\u201d."; }

// Turns text into a JSON string literal through Json's dump, so very long or non-ASCII images and
// names can be spliced into a body.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Only the table text is parsed here; a typo in a case is reported as a test failure rather than
// being mistaken for a refusal.
Json parsed(const std::string& text) {
    auto body = JsonData::parse(text);
    if (!body) ADD_FAILURE() << "not JSON: " << text;
    // With bad JSON the case still runs on a default Json, after the failure above has been
    // recorded.
    return body.value_or(Json());
}

// Each body must be refused with exactly one message; when a body has several faults, the expected
// message shows which check runs first.
TEST(SandboxOptionsTest, RefusalsInTheirOrder) {
    // 513 characters is one more than the longest image accepted below; 65 is one more than the
    // longest name.
    const std::string long_image = quoted(std::string(513, 'a'));
    const std::string long_name = quoted(std::string(65, 'n'));
    // Pairs a raw body with the exact message its refusal must carry.
    struct Case {
        std::string body, message;
    } cases[] = {
        // Not an object at all: said so, not taken for a missing image.
        {"[]", NOT_AN_OBJECT},
        {"[{\"image\":\"busybox\"}]", NOT_AN_OBJECT},
        {"\"busybox\"", NOT_AN_OBJECT},
        {"null", NOT_AN_OBJECT},
        {"7", NOT_AN_OBJECT},

        // The image comes first, before any other fault of the body.
        {"{}", NO_IMAGE},
        {"{\"image\":\"\"}", NO_IMAGE},
        {"{\"image\":null}", NO_IMAGE},
        {"{\"image\":5}", NO_IMAGE},
        {"{\"image\":[\"busybox\"]}", NO_IMAGE},
        {"{\"image\":" + long_image + "}", NO_IMAGE},
        {"{\"cpu\":2,\"platform\":\"x\"}", NO_IMAGE},

        // Unknown members, the first in the body's order; before the platform and the rest.
        {"{\"image\":\"busybox\",\"cpu\":2}", no_option("cpu")},
        {"{\"image\":\"busybox\",\"Image\":\"x\"}", no_option("Image")},
        {"{\"image\":\"busybox\",\"platform\":\"x\",\"zz\":1,\"aa\":2}", no_option("zz")},
        {"{\"image\":\"busybox\",\"memory_mb\":2048}", no_option("memory_mb")},

        {"{\"image\":\"busybox\",\"platform\":\"linux/386\"}", BAD_PLATFORM},
        {"{\"image\":\"busybox\",\"platform\":\"Linux/amd64\"}", BAD_PLATFORM},
        {"{\"image\":\"busybox\",\"platform\":\"arm64\"}", BAD_PLATFORM},
        {"{\"image\":\"busybox\",\"platform\":null}", BAD_PLATFORM},
        {"{\"image\":\"busybox\",\"platform\":\"\",\"name\":\"a b\",\"cpus\":0}", BAD_PLATFORM},

        {"{\"image\":\"busybox\",\"name\":\"\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":" + long_name + "}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"a b\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"a/b\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"ci;rm\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"tab\\there\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"price\u20ac\"}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"e\u0301\"}", BAD_NAME},  // a combining mark is no letter
        {"{\"image\":\"busybox\",\"name\":12}", BAD_NAME},
        {"{\"image\":\"busybox\",\"name\":\"a b\",\"memoryMB\":1}", BAD_NAME},

        // Numbers: out of range after cutting, or not numbers at all.
        {"{\"image\":\"busybox\",\"cpus\":0}", "cpus is a number from 1 to 4."},
        {"{\"image\":\"busybox\",\"cpus\":5}", "cpus is a number from 1 to 4."},
        {"{\"image\":\"busybox\",\"cpus\":0.99}", "cpus is a number from 1 to 4."},
        {"{\"image\":\"busybox\",\"memoryMB\":511}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":511.9}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":131073}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":-2048}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":\"2048\"}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":true}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":null}", "memoryMB is a number from 512 to 131072."},
        // Values that would wrap into the range if converted before the check.
        {"{\"image\":\"busybox\",\"memoryMB\":4294969344}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":18446744073709551615}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"memoryMB\":1e300}", "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"diskGB\":3}", "diskGB is a number from 4 to 512."},
        {"{\"image\":\"busybox\",\"diskGB\":513}", "diskGB is a number from 4 to 512."},
        {"{\"image\":\"busybox\",\"network\":\"on\"}", BAD_NETWORK},
        {"{\"image\":\"busybox\",\"network\":\"Internet\"}", BAD_NETWORK},
        {"{\"image\":\"busybox\",\"network\":false}", BAD_NETWORK},
        {"{\"image\":\"busybox\",\"idleSeconds\":59}", "idleSeconds is a number from 60 to 86400."},
        {"{\"image\":\"busybox\",\"idleSeconds\":86401}", "idleSeconds is a number from 60 to 86400."},
        {"{\"image\":\"busybox\",\"lifetimeSeconds\":59.5}", "lifetimeSeconds is a number from 60 to 604800."},
        {"{\"image\":\"busybox\",\"lifetimeSeconds\":604801}", "lifetimeSeconds is a number from 60 to 604800."},

        // Among the numbers and the network, the fixed order decides, not the body's.
        {"{\"image\":\"busybox\",\"lifetimeSeconds\":1,\"diskGB\":1,\"cpus\":0}", "cpus is a number from 1 to 4."},
        {"{\"image\":\"busybox\",\"network\":\"on\",\"diskGB\":1,\"memoryMB\":1}",
         "memoryMB is a number from 512 to 131072."},
        {"{\"image\":\"busybox\",\"network\":\"on\",\"diskGB\":1}", "diskGB is a number from 4 to 512."},
        {"{\"image\":\"busybox\",\"idleSeconds\":1,\"network\":\"on\"}", BAD_NETWORK},
        {"{\"image\":\"busybox\",\"lifetimeSeconds\":1,\"idleSeconds\":1}", "idleSeconds is a number from 60 to 86400."},
    };
    for (auto& c : cases) {
        // Each failure names its body, because many cases share one expected message.
        SCOPED_TRACE(c.body);
        Json body = parsed(c.body);
        try {
            // Passing HOST_PROCESSORS makes the cpus range 1 to 4 whatever machine runs the test.
            SandboxOptions::from_json(body, HOST_PROCESSORS);
            // Reached only when from_json returns, which means the body was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const DockerError& error) {
            // Every refusal here is a client error; a different status would mean the failure was
            // not raised as a bad request.
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// Each accepted body is compared field by field with an expected SandboxOptions built from the
// defaults.
TEST(SandboxOptionsTest, AcceptedBodiesAndTheirDefaults) {
    const std::string longest_image = std::string(512, 'i');
    // 512 one-byte characters and 512 two-byte characters (1024 bytes) are both accepted, so the
    // image limit counts characters, not bytes.
    const std::string longest_wide_image = [] {  // 512 characters of two bytes each
        std::string image;
        for (int i = 0; i < 512; i++) image += "\u00e9";
        return image;
    }();
    const std::string longest_name = std::string(64, 'n');
    struct Case {
        std::string body;
        SandboxOptions expected;
    };
    // Starts from a default-constructed SandboxOptions, so cases that use as_is expect the type's
    // own member defaults to match the defaults from_json fills in.
    auto with = [](std::string image, auto change) {
        SandboxOptions options;
        options.image = std::move(image);
        change(options);
        return options;
    };
    // No change: the image alone decides what is expected.
    auto as_is = [](SandboxOptions&) {};
    Case cases[] = {
        // Only the image: every other field has its default.
        {"{\"image\":\"busybox\"}", with("busybox", [](SandboxOptions& o) {
             // The defaults spelled out: cpus 2, 2048 MB, 32 GB, no network, 30 minutes idle and
             // 12 hours of life. The platform and name stay at their defaults.
             o.cpus = 2, o.memory_mb = 2048, o.disk_gb = 32, o.network = "off", o.idle_seconds = 1800,
             o.lifetime_seconds = 43200;
         })},
        {"{\"image\":" + quoted(longest_image) + "}", with(longest_image, as_is)},
        {"{\"image\":" + quoted(longest_wide_image) + "}", with(longest_wide_image, as_is)},
        {"{\"image\":\"python:3.13\",\"platform\":\"linux/arm64\",\"name\":\"ci\",\"cpus\":4,\"memoryMB\":2048.7,"
         "\"diskGB\":8,\"network\":\"internet\",\"idleSeconds\":60,\"lifetimeSeconds\":604800}",
         with("python:3.13", [](SandboxOptions& o) {
             // memoryMB 2048.7 comes back as 2048, because the fraction is dropped.
             o.platform = "linux/arm64", o.name = "ci", o.cpus = 4, o.memory_mb = 2048, o.disk_gb = 8;
             o.network = "internet", o.idle_seconds = 60, o.lifetime_seconds = 604800;
         })},
        {"{\"image\":\"busybox\",\"platform\":\"linux/amd64\",\"network\":\"off\"}",
         with("busybox", [](SandboxOptions& o) { o.platform = "linux/amd64"; })},
        // The ends of every range.
        {"{\"image\":\"busybox\",\"cpus\":1,\"memoryMB\":512,\"diskGB\":4,\"idleSeconds\":86400,"
         "\"lifetimeSeconds\":60}",
         with("busybox", [](SandboxOptions& o) {
             // The low end of each range, apart from idleSeconds, which takes its top end of
             // 86400.
             o.cpus = 1, o.memory_mb = 512, o.disk_gb = 4, o.idle_seconds = 86400, o.lifetime_seconds = 60;
         })},
        {"{\"image\":\"busybox\",\"cpus\":4.9,\"memoryMB\":131072,\"diskGB\":512.99,\"idleSeconds\":60.0}",
         with("busybox", [](SandboxOptions& o) {
             // 4.9 becomes 4 and 512.99 becomes 512, both still inside their ranges; in the
             // refusal table, 0.99 becomes 0 and is refused.
             o.cpus = 4, o.memory_mb = 131072, o.disk_gb = 512, o.idle_seconds = 60;
         })},
        // Names: letters and digits of any script, and the three marks.
        {"{\"image\":\"busybox\",\"name\":\"" + longest_name + "\"}",
         with("busybox", [&](SandboxOptions& o) { o.name = longest_name; })},
        {"{\"image\":\"busybox\",\"name\":\"caf\u00e9-\u65e5\u672c_\u0436.\u0663\"}",
         with("busybox", [](SandboxOptions& o) { o.name = "caf\u00e9-\u65e5\u672c_\u0436.\u0663"; })},
        {"{\"image\":\"busybox\",\"name\":\"..\"}", with("busybox", [](SandboxOptions& o) { o.name = ".."; })},
    };
    for (auto& c : cases) {
        // Cut to 200 characters so that traces of the 512-character image bodies stay readable.
        SCOPED_TRACE(c.body.substr(0, 200));
        SandboxOptions options;
        // A single refusal stops the test here instead of comparing fields with a stale value.
        ASSERT_NO_THROW(options = SandboxOptions::from_json(parsed(c.body), HOST_PROCESSORS));
        EXPECT_EQ(options.image, c.expected.image);
        EXPECT_EQ(options.platform, c.expected.platform);
        EXPECT_EQ(options.name, c.expected.name);
        EXPECT_EQ(options.cpus, c.expected.cpus);
        EXPECT_EQ(options.memory_mb, c.expected.memory_mb);
        EXPECT_EQ(options.disk_gb, c.expected.disk_gb);
        EXPECT_EQ(options.network, c.expected.network);
        // internet() has to agree with the network string, and is true only for "internet".
        EXPECT_EQ(options.internet(), c.expected.network == "internet");
        EXPECT_EQ(options.idle_seconds, c.expected.idle_seconds);
        EXPECT_EQ(options.lifetime_seconds, c.expected.lifetime_seconds);
    }
}

// Without a count given, cpus is checked against this host's processors.
TEST(SandboxOptionsTest, CpusAreThisHostsProcessors) {
    // With no count passed, the host's own processors set the top of the range; 1 passes on any
    // host with at least one processor.
    auto options = SandboxOptions::from_json(parsed("{\"image\":\"busybox\",\"cpus\":1}"));
    EXPECT_EQ(options.cpus, 1);
    // 100000 is taken to be above any test host's processor count.
    EXPECT_THROW(SandboxOptions::from_json(parsed("{\"image\":\"busybox\",\"cpus\":100000}")), DockerError);
}

// Names reach paths and the journal: bytes that aren't UTF-8 never make one.
TEST(SandboxOptionsTest, NamesAreValidText) {
    EXPECT_TRUE(SandboxOptions::valid_name("ci-1"));
    // 0xff can never appear in UTF-8.
    EXPECT_FALSE(SandboxOptions::valid_name("ci\xff"));
    EXPECT_FALSE(SandboxOptions::valid_name("\xc3"));              // cut short
    EXPECT_FALSE(SandboxOptions::valid_name("\xc1\x81"));          // "A" in an overlong form
    EXPECT_FALSE(SandboxOptions::valid_name("\xed\xa0\x80"));      // a surrogate
    // Built with an explicit length so that the NUL byte stays inside the string.
    EXPECT_FALSE(SandboxOptions::valid_name(std::string("a\0b", 3)));
    EXPECT_TRUE(SandboxOptions::valid_name(std::string(64, 'x')));
    std::string wide;
    // 64 characters of 3 bytes each make 192 bytes, which is still a valid name because the limit
    // counts characters.
    for (int i = 0; i < 64; i++) wide += "\u65e5";  // 64 characters of 3 bytes
    EXPECT_TRUE(SandboxOptions::valid_name(wide));
    // A 65th character makes the name one too long.
    EXPECT_FALSE(SandboxOptions::valid_name(wide + "x"));
}

// 410 and 429 aren't Docker API codes, yet reach the client as they are.
TEST(SandboxErrorTest, KeepsItsStatus) {
    // 410 and 429 come back unchanged as well, not mapped to a nearby code.
    for (int status : {400, 404, 409, 410, 429, 500}) EXPECT_EQ(sandbox_error(status, "m").status(), status);
    EXPECT_EQ(std::string(sandbox_error(429, "too many").what()), "too many");
}

}  // namespace
}  // namespace Torka::Containers
