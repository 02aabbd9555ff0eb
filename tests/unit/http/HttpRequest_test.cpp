/*
 * Tests HttpRequest's handling of request targets, which it splits into a path, decoded segments
 * and an optional API version; its query lookups (values, value, has, flag, int_value, filters);
 * and its case-blind header lookup. A second group tests HttpConnection::read_request on bytes
 * sent through an HttpTestPeer. Most tests are tables: a case struct holds the input and the
 * expected fields, and a loop builds one request per row under SCOPED_TRACE so a failure names its
 * input. read_request returns an optional request/body pair, and is called repeatedly to check
 * pipelining and how a rejected stream stays closed.
 */
#include "http/HttpRequest.h"

#include "HttpTestPeer.h"
#include "base/Text.h"
#include "http/HttpConnection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

using Testing::HttpTestPeer;
using Strings = std::vector<std::string>;

// One row of the target table. path is the decoded segments joined by "/" with no leading slash.
// version is the text after a leading "v", or nullopt when the first segment is not a version.
struct TargetCase {
    std::string target;
    std::string path;
    Strings components;
    std::optional<std::string> version;
};

// "/v1.43?all=1" shows the query is cut off first: nothing follows the version, so path and
// components are empty while api_version is "1.43". The "1.4e1" row is accepted, but "1e999",
// "inf", "nan" and "0x10" are rejected. So being a number is not enough: these rows fix which
// numeric forms count as a version.
TEST(HttpRequest, SplitsTargetsIntoVersionAndDecodedSegments) {
    const TargetCase cases[] = {
        {"/v1.43/info", "info", {"info"}, "1.43"},
        {"/info", "info", {"info"}, std::nullopt},
        {"/version", "version", {"version"}, std::nullopt},
        {"/volumes/data", "volumes/data", {"volumes", "data"}, std::nullopt},
        {"/v1.24/containers/json", "containers/json", {"containers", "json"}, "1.24"},
        {"/v1.50/_ping", "_ping", {"_ping"}, "1.50"},
        {"/v1.52/containers/abc/json", "containers/abc/json", {"containers", "abc", "json"}, "1.52"},
        {"/_ping", "_ping", {"_ping"}, std::nullopt},
        {"/v1/x", "x", {"x"}, "1"},
        {"/v1.4e1/x", "x", {"x"}, "1.4e1"},
        {"/v1.43", "", {}, "1.43"},
        {"/v1.43?all=1", "", {}, "1.43"},
        // Only the first segment can be a version, and only a whole decimal number is one.
        {"/info/v1.43", "info/v1.43", {"info", "v1.43"}, std::nullopt},
        {"/v/x", "v/x", {"v", "x"}, std::nullopt},
        {"/v1.2.3/x", "v1.2.3/x", {"v1.2.3", "x"}, std::nullopt},
        {"/vinf/x", "vinf/x", {"vinf", "x"}, std::nullopt},
        {"/vnan/x", "vnan/x", {"vnan", "x"}, std::nullopt},
        {"/v0x10/x", "v0x10/x", {"v0x10", "x"}, std::nullopt},
        {"/v1e999/x", "v1e999/x", {"v1e999", "x"}, std::nullopt},
        {"/v%201.4/x", "v 1.4/x", {"v 1.4", "x"}, std::nullopt},
        {"/V1.43/x", "V1.43/x", {"V1.43", "x"}, std::nullopt},
        // Empty segments are skipped.
        {"//v1.43//containers///json/", "containers/json", {"containers", "json"}, "1.43"},
        {"", "", {}, std::nullopt},
        {"/", "", {}, std::nullopt},
        // Segments are split before unescaping: an escaped "/" stays inside its segment.
        {"/containers/a%2Fb/json", "containers/a/b/json", {"containers", "a/b", "json"}, std::nullopt},
        {"/images/ubuntu%3Alatest/json", "images/ubuntu:latest/json", {"images", "ubuntu:latest", "json"},
         std::nullopt},
        // A segment with an invalid escape stays as it was sent.
        {"/containers/bad%zz/json", "containers/bad%zz/json", {"containers", "bad%zz", "json"}, std::nullopt},
        {"/containers/cut%4/json", "containers/cut%4/json", {"containers", "cut%4", "json"}, std::nullopt},
        {"/containers/%00/json", "containers/%00/json", {"containers", "%00", "json"}, std::nullopt},
        // "+" means a space only in the query.
        {"/a+b", "a+b", {"a+b"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Only a method and a target are given, with no headers, so nothing but target parsing is
        // exercised.
        HttpRequest request("GET", c.target);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.components, c.components);
        EXPECT_EQ(request.api_version, c.version);
    }
}

TEST(HttpRequest, AcceptsEveryApiVersionClientsSend) {
    // Covers minors 24 through 52, the strings "1.24" to "1.52". Each must come back as the exact
    // text sent, not as a reformatted number.
    for (int minor = 24; minor <= 52; minor++) {
        std::string version = "1." + std::to_string(minor);
        // The query after "?" is split off before path parsing, so path stays "containers/json"
        // while flag("all") still sees "1".
        HttpRequest request("GET", "/v" + version + "/containers/json?all=1");
        EXPECT_EQ(request.api_version, version);
        EXPECT_EQ(request.path, "containers/json");
        EXPECT_TRUE(request.flag("all"));
    }
}

// values lists every value given for name, in query order; an empty list means the name never
// appears.
struct QueryCase {
    std::string target;
    std::string name;
    Strings values;
};

TEST(HttpRequest, FormDecodesQueryNamesAndValues) {
    // "+" becomes a space before "%" escapes are undone, so "%2B" survives as a literal "+". As in
    // paths, "%00" is treated as an invalid escape and kept as sent.
    const QueryCase cases[] = {
        {"/x?all=1&all=0", "all", {"1", "0"}},
        {"/x?a", "a", {""}},
        {"/x?a=", "a", {""}},
        {"/x?a=b=c", "a", {"b=c"}},
        {"/x?&&a=1&&a=2&", "a", {"1", "2"}},
        {"/x?q=a+b%20c", "q", {"a b c"}},
        {"/x?q=%2B", "q", {"+"}},
        // An invalid escape leaves the text with its "+" already replaced.
        {"/x?q=a+b%zz", "q", {"a b%zz"}},
        {"/x?q=%00", "q", {"%00"}},
        {"/x?na+me=v", "na me", {"v"}},
        {"/x?n%61me=v", "name", {"v"}},
        {"/x?=v", "", {"v"}},
        {"/x?t=a?b", "t", {"a?b"}},
        {"/x?missing", "other", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpRequest request("GET", c.target);
        // has() must agree with values() being non-empty, and value() returns the last value, so
        // "all=1&all=0" yields "0".
        EXPECT_EQ(request.values(c.name), c.values);
        EXPECT_EQ(request.has(c.name), !c.values.empty());
        if (c.values.empty()) EXPECT_EQ(request.value(c.name), std::nullopt);
        else EXPECT_EQ(request.value(c.name), c.values.back());
    }
}

TEST(HttpRequest, FiltersAndRepeatedValuesOfOneQuery) {
    // filters={"label":["a=b"]}&all=1&all=0
    HttpRequest request("GET", "/containers/json?filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D&all=1&all=0");
    // Filters maps each filter key to its list of strings.
    HttpRequest::Filters expected = {{"label", {"a=b"}}};
    EXPECT_EQ(request.filters(), expected);
    EXPECT_EQ(request.value("all"), "0");
    EXPECT_EQ(request.values("all"), (Strings{"1", "0"}));
    // flag reads only the last value, so it is false here even though "1" was sent first.
    EXPECT_FALSE(request.flag("all"));
}

TEST(HttpRequest, FlagIsTrueOnlyForOneOrTrue) {
    // "true" is matched in any letter case. "%201" decodes to " 1", which fails, so values are not
    // trimmed. "f=1&f=0" is false because only the last value counts.
    const std::pair<const char*, bool> cases[] = {
        {"/x?f=1", true},   {"/x?f=true", true}, {"/x?f=TRUE", true}, {"/x?f=True", true},
        {"/x?f=0", false},  {"/x?f=yes", false}, {"/x?f=", false},    {"/x?f", false},
        {"/x?f=1&f=0", false}, {"/x?f=0&f=1", true}, {"/x", false},   {"/x?f=%201", false},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(HttpRequest("GET", target).flag("f"), expected);
    }
}

TEST(HttpRequest, IntValueReadsWholeIntegersWithAutomaticBase) {
    // The value int_value returns when no whole in-range integer can be read.
    constexpr int32_t MISSING = HttpRequest::MISSING_INT;
    const std::pair<const char*, int32_t> cases[] = {
        {"/x?n=0x10", 16},         {"/x?n=010", 8},          {"/x?n=10", 10},        {"/x?n=-5", -5},
        {"/x?n=0", 0},             {"/x?n=2147483647", 2147483647},
        {"/x?n=12abc", MISSING},   {"/x", MISSING},          {"/x?n", MISSING},      {"/x?n=", MISSING},
        {"/x?n=2147483648", MISSING}, {"/x?n=99999999999999999999", MISSING},
        {"/x?n=1.5", MISSING},     {"/x?n=%205", MISSING},   {"/x?n=5%20", MISSING}, {"/x?n=09", MISSING},
        {"/x?n=0x", MISSING},      {"/x?n=1&n=2", 2},        {"/x?n=%2B7", 7},         {"/x?n=+7", MISSING},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(HttpRequest("GET", target).int_value("n"), expected);
    }
}

struct FiltersCase {
    // FiltersCase holds the raw JSON that the loop escapes into the query, plus the map expected
    // from filters().
    std::string json;  // unescaped; the test escapes it into the query
    HttpRequest::Filters expected;
};

TEST(HttpRequest, FiltersTakeBothFormsAndIgnoreEverythingElse) {
    // 100000 nested arrays under "x". The expected result is empty, so nesting this deep drops
    // every filter, including "x".
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const FiltersCase cases[] = {
        {R"({"label":["a=b","c"],"status":["running"]})", {{"label", {"a=b", "c"}}, {"status", {"running"}}}},
        {R"({"label":{"a=b":true,"c":true}})", {{"label", {"a=b", "c"}}}},
        {R"({"x":["s",1,true,null,{"k":"v"},[1,2]]})", {{"x", {"s", "1", "true", "null", R"({"k":"v"})", "[1,2]"}}}},
        {R"({"x":"text","y":5})", {{"x", {}}, {"y", {}}}},
        {R"({})", {}},
        {R"(["label"])", {}},
        {R"("label")", {}},
        {R"({"label":)", {}},
        {"not json", {}},
        {"", {}},
        {deep, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        // uri_escape makes the JSON a single query value, so "=", "&" and "+" inside it reach the
        // decoder intact.
        HttpRequest request("GET", "/x?filters=" + uri_escape(c.json));
        EXPECT_EQ(request.filters(), c.expected);
    }
    EXPECT_TRUE(HttpRequest("GET", "/x").filters().empty());
}

TEST(HttpRequest, HeadersAreFoundIgnoringCase) {
    // Headers are given in lowercase, which is how read_request stores them; lookup must match any
    // case of the name asked for.
    HttpRequest request("GET", "/x", {{"x-registry-auth", "abc"}, {"upgrade", "tcp"}});
    EXPECT_EQ(request.header("X-Registry-Auth"), "abc");
    EXPECT_EQ(request.header("x-registry-auth"), "abc");
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    // Only an "upgrade" header being present is checked here; its value is not varied.
    EXPECT_TRUE(request.wants_upgrade());
    EXPECT_FALSE(HttpRequest("GET", "/x").wants_upgrade());
}

// ---- Requests read from a connection ----

struct ReadCase {
    std::string name;
    std::string input;
    std::string method;
    std::string path;
    std::optional<std::string> version;
    // Expected headers, keyed by name in lowercase.
    HttpRequest::Headers headers;
};

TEST(HttpRequestReading, ParsesRequestLinesAndHeaders) {
    // One million bytes, which the "long header under the limit" row must accept as a single
    // header value.
    std::string long_value(1000000, 'v');
    const ReadCase cases[] = {
        {"plain", "GET /v1.43/info HTTP/1.1\r\nHost: docker\r\n\r\n", "GET", "info", "1.43", {{"host", "docker"}}},
        {"no version", "GET /info HTTP/1.1\r\n\r\n", "GET", "info", std::nullopt, {}},
        {"repeated header", "GET /x HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", "GET", "x", std::nullopt,
         {{"x-a", "1, 2"}}},
        {"value stripped, first colon splits", "POST /x HTTP/1.1\r\nHost:  a:b:c \t\r\n\r\n", "POST", "x",
         std::nullopt, {{"host", "a:b:c"}}},
        {"name kept as sent but lowercased", "GET /x HTTP/1.1\r\n Odd Name : v\r\n\r\n", "GET", "x", std::nullopt,
         {{" odd name ", "v"}}},
        {"line without colon skipped", "GET /x HTTP/1.1\r\ngarbage\r\nA: 1\r\n\r\n", "GET", "x", std::nullopt,
         {{"a", "1"}}},
        {"empty value", "GET /x HTTP/1.1\r\nA:\r\n\r\n", "GET", "x", std::nullopt, {{"a", ""}}},
        {"bare newlines", "GET /x HTTP/1.1\nA: 1\n\n", "GET", "x", std::nullopt, {{"a", "1"}}},
        {"empty lines before", "\r\n\r\n\nGET /x HTTP/1.1\r\n\r\n", "GET", "x", std::nullopt, {}},
        {"no http version", "GET /x\r\n\r\n", "GET", "x", std::nullopt, {}},
        {"extra words", "GET /x HTTP/1.1 and more\r\n\r\n", "GET", "x", std::nullopt, {}},
        {"double space gives an empty target", "GET  /x HTTP/1.1\r\n\r\n", "GET", "", std::nullopt, {}},
        {"method as sent", "get /x HTTP/1.1\r\n\r\n", "get", "x", std::nullopt, {}},
        {"head cut by the end", "GET /x HTTP/1.1\r\nA: 1\r\nB: 2", "GET", "x", std::nullopt, {{"a", "1"}}},
        {"long header under the limit", "GET /x HTTP/1.1\r\nBig: " + long_value + "\r\n\r\n", "GET", "x",
         std::nullopt, {{"big", long_value}}},
        {"invalid UTF-8 repaired", "GET /\xff HTTP/1.1\r\nA: \xc3\r\n\r\n", "GET", "\xEF\xBF\xBD", std::nullopt,
         {{"a", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        peer.send(c.input);
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next.has_value());
        // read_request yields a request and its body; none of these inputs carry a body, so it is
        // already done.
        auto& [request, body] = *next;
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.api_version, c.version);
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_TRUE(body.is_done());
    }
}

TEST(HttpRequestReading, MalformedOrOverlongInputEndsTheRequests) {
    const std::pair<std::string, std::string> cases[] = {
        {"nothing", ""},
        {"only empty lines", "\r\n\n\r\n"},
        {"one word", "GET\r\n\r\n"},
        {"no newline before the end", "GET /x HTTP/1.1"},
        {"request line at the limit", std::string(HttpConnection::LINE_LIMIT, 'A') + "\r\n\r\n"},
        {"endless request line", std::string(3 * HttpConnection::LINE_LIMIT, 'A')},
        {"header line at the limit",
         "GET /x HTTP/1.1\r\nBig: " + std::string(HttpConnection::LINE_LIMIT, 'v') + "\r\n\r\n"},
        {"head over its total limit",
         [] {
             // Each million-byte line is a size the single-header case accepts, so only the
             // growing total passes HEAD_LIMIT.
             std::string head = "GET /x HTTP/1.1\r\n";
             std::string line = "X: " + std::string(1000000, 'v') + "\r\n";
             while (head.size() <= HttpConnection::HEAD_LIMIT) head += line;
             return head + "\r\n";
         }()},
        // Many short headers add up: the whole head is held while it is read.
        {"head of short lines over 1 MiB",
         [] {
             std::string head = "GET /x HTTP/1.1\r\n";
             // Lines of about 100 bytes are added until the head passes 1048576 bytes.
             for (int i = 0; head.size() <= 1048576; i++) head += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
             return head + "\r\n";
         }()},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        HttpTestPeer peer;
        peer.send(input);
        EXPECT_FALSE(peer.connection->read_request().has_value());
        // Once the stream is out of step nothing more is read from it.
        EXPECT_FALSE(peer.connection->read_request().has_value());
        peer.connection->close();
    }
}

TEST(HttpRequestReading, AHeadJustUnderItsLimitIsRead) {
    std::string head = "GET /x HTTP/1.1\r\n";
    std::string line = "X-Big: " + std::string(1000, 'v') + "\r\n";
    while (head.size() + line.size() + 2 <= HttpConnection::HEAD_LIMIT) head += line;
    HttpTestPeer peer;
    peer.send(head + "\r\n");
    auto next = peer.connection->read_request();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.path, "x");
    // Over 1000000 bytes proves that the more than 1000 repeated X-Big lines were all kept and
    // joined into one value.
    EXPECT_GT(next->first.header("x-big")->size(), 1000000u);
}

TEST(HttpRequestReading, ReadsPipelinedRequestsInOrderAndMarksHead) {
    HttpTestPeer peer;
    peer.send("GET /_ping HTTP/1.1\r\n\r\nHEAD /v1.50/_ping HTTP/1.1\r\n\r\nPOST /v1.52/x?a=1 HTTP/1.1\r\n\r\n");
    auto first = peer.connection->read_request();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.path, "_ping");
    // is_head follows the most recent request read: false for GET, true after the HEAD, and false
    // again after the POST.
    EXPECT_FALSE(peer.connection->is_head());
    auto second = peer.connection->read_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.method, "HEAD");
    EXPECT_EQ(second->first.api_version, "1.50");
    EXPECT_TRUE(peer.connection->is_head());
    auto third = peer.connection->read_request();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->first.value("a"), "1");
    EXPECT_FALSE(peer.connection->is_head());
    // The three requests use up all the bytes sent, so a fourth read returns nothing.
    EXPECT_FALSE(peer.connection->read_request());
}

}  // namespace
}  // namespace Torka::Containers
