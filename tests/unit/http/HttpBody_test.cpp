/*
 * Tests the body reader that read_request hands back beside each request: framing by
 * Content-Length or by chunked coding, reads in bounded pieces, read_all with a limit, drain, json
 * and save. Each test writes raw request bytes through HttpTestPeer, takes the request and its
 * HttpBody from the connection, and reads the body. Most tests then read the next request on the
 * same connection. Finding it with the right path shows the body used up exactly its own bytes.
 * Bad or cut framing ends the body early, and no request with a path follows it.
 */
#include "http/HttpBody.h"

#include "HttpTestPeer.h"
#include "base/DockerError.h"
#include "base/Text.h"
#include "http/HttpConnection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {
namespace {

using Testing::HttpTestPeer;

struct BodyCase {
    std::string name;
    std::string head;   // the request line and headers, without the closing empty line
    std::string after;  // what follows the head
    std::string body;   // what the body reads as
    std::string next;   // the path of the next request on the connection, "" when none is read
};

// Every case sends the head, the body bytes and possibly a next request, then ends.
TEST(HttpBody, ReadsBodiesByLengthOrInChunksAndStopsAtBadFraming) {
    // Worked cases: "0x5" is taken in automatic base as 5, so "hello" is the body and the GET
    // follows it. In the mixed case, chunked decoding yields "hello" even though Content-Length
    // says 3. "3;name=value" reads 3 bytes, and " A " is hex 10 with spaces allowed around it. Hex
    // 10000000000000000 is 2^64, past the signed 64-bit range, so the body is empty.
    // 7fffffffffffffff is the largest signed 64-bit value, so it is accepted and reads until the
    // stream ends.
    const BodyCase cases[] = {
        {"no body", "GET /a HTTP/1.1", "GET /next HTTP/1.1\r\n\r\n", "", "next"},
        {"by length", "POST /a HTTP/1.1\r\nContent-Length: 5", "hello" "GET /next HTTP/1.1\r\n\r\n", "hello",
         "next"},
        {"length with automatic base", "POST /a HTTP/1.1\r\nContent-Length: 0x5", "helloGET /next HTTP/1.1\r\n\r\n",
         "hello", "next"},
        {"length zero", "POST /a HTTP/1.1\r\nContent-Length: 0", "GET /next HTTP/1.1\r\n\r\n", "", "next"},
        {"negative length is no body", "POST /a HTTP/1.1\r\nContent-Length: -5", "GET /next HTTP/1.1\r\n\r\n", "",
         "next"},
        {"invalid length is no body", "POST /a HTTP/1.1\r\nContent-Length: 5x", "GET /next HTTP/1.1\r\n\r\n", "",
         "next"},
        {"shorter than its length ends at the end of stream", "POST /a HTTP/1.1\r\nContent-Length: 100", "only this",
         "only this", ""},
        {"huge length ends at the end of stream", "POST /a HTTP/1.1\r\nContent-Length: 9223372036854775807", "abc",
         "abc", ""},
        {"one chunk", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked",
         "5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "hello", "next"},
        {"chunked wins over a length", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked",
         "5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "hello", "next"},
        {"encoding list", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked",
         "2\r\nab\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "ab", "next"},
        {"several chunks, extensions, upper-case hex, bare newlines", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked",
         "3;name=value\r\nabc\r\n A \nabcdefghij\n 0 \r\n\r\nGET /next HTTP/1.1\r\n\r\n", "abcabcdefghij", "next"},
        {"trailers are read and dropped", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked",
         "2\r\nab\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\nGET /next HTTP/1.1\r\n\r\n", "ab", "next"},
        {"invalid size ends the body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "2\r\nab\r\nzz\r\nmore",
         "ab", ""},
        {"empty size ends the body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "\r\nab", "", ""},
        {"0x prefix is invalid", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "0x2\r\nab\r\n0\r\n\r\n", "", ""},
        {"negative size is invalid", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "-2\r\nab\r\n0\r\n\r\n", "",
         ""},
        {"overflowing size is invalid", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked",
         "10000000000000000\r\nab\r\n", "", ""},
        {"largest size reads to the end of stream", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked",
         "7fffffffffffffff\r\nab", "ab", ""},
        {"chunk cut by the end", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "10\r\nabc", "abc", ""},
        {"missing zero chunk", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "2\r\nab\r\n", "ab", ""},
        {"trailers cut by the end", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", "2\r\nab\r\n0\r\nX: 1", "ab",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        // The added blank line closes the head. The body bytes, and any next request, follow on
        // the same stream with nothing between them.
        peer.send(c.head + "\r\n\r\n" + c.after);
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next);
        // The pair holds the parsed request first and its body second.
        auto& body = next->second;
        std::string collected;
        // Small pieces cross chunk borders and the buffer's refills.
        while (auto piece = body.read(3)) {
            EXPECT_LE(piece->size(), 3u);
            collected += *piece;
        }
        EXPECT_EQ(collected, c.body);
        // Once read gives none, the body reports itself done and stays empty on later reads.
        EXPECT_TRUE(body.is_done());
        EXPECT_FALSE(body.read(10));
        auto after = peer.connection->read_request();
        // After bad or cut framing, read_request may give none or a request with an empty path,
        // but never a request with a path.
        if (c.next.empty()) {
            EXPECT_FALSE(after && !after->first.path.empty()) << after->first.path;
        } else {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->first.path, c.next);
        }
    }
}

// A body far larger than the connection's buffer streams through it in pieces.
TEST(HttpBody, StreamsLargeBodiesInBoundedPieces) {
    std::string data;
    // About 3 MiB of distinct comma-separated numbers, so lost, repeated or reordered pieces show
    // up as a content mismatch.
    for (int i = 0; data.size() < 3 * 1024 * 1024; i++) data += std::to_string(i) + ",";
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "by length");
        std::string wire;
        if (chunked) {
            wire = "POST /load HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
            // Chunks of 100000 bytes with their size in hex: 100000 is written as "186a0". The
            // last part may be shorter.
            for (size_t at = 0; at < data.size(); at += 100000) {
                std::string part = data.substr(at, 100000);
                std::stringstream size;
                size << std::hex << part.size();
                wire += size.str() + "\r\n" + part + "\r\n";
            }
            wire += "0\r\n\r\n";
        } else {
            wire = "POST /load HTTP/1.1\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
        }
        HttpTestPeer peer;
        peer.send(wire + "GET /after HTTP/1.1\r\n\r\n");
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next);
        std::string collected;
        // Each read asks for HttpBody::PIECE and must never get more, however the framing cuts the
        // data.
        while (auto piece = next->second.read(HttpBody::PIECE)) {
            EXPECT_LE(piece->size(), HttpBody::PIECE);
            collected += *piece;
        }
        EXPECT_EQ(collected, data);
        // The request after the body parses only if the body's last byte, or its final zero chunk,
        // was consumed exactly.
        auto after = peer.connection->read_request();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->first.path, "after");
    }
}

TEST(HttpBody, ReadAllStopsNearItsLimitAndDrainLeavesTheNextRequest) {
    std::string data(300000, 'x');
    HttpTestPeer peer;
    peer.send("POST /a HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + data + "GET /next HTTP/1.1\r\n\r\n");
    auto next = peer.connection->read_request();
    ASSERT_TRUE(next);
    // read_all goes past the limit by less than one piece. With a limit of 100000 it returns
    // between 100000 and 100000 + PIECE bytes, leaving the rest unread.
    std::string first = next->second.read_all(100000);
    EXPECT_GE(first.size(), 100000u);
    EXPECT_LT(first.size(), 100000u + HttpBody::PIECE);
    EXPECT_FALSE(next->second.is_done());
    // drain reads the remaining roughly 200000 bytes, so the following GET becomes the next
    // request.
    next->second.drain();
    EXPECT_TRUE(next->second.is_done());
    auto after = peer.connection->read_request();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first.path, "next");
}

// `data` as a chunked body of pieces of at most `piece` bytes, with its last chunk.
std::string chunked(const std::string& data, size_t piece) {
    std::string framed;
    for (size_t at = 0; at < data.size(); at += piece) {
        std::string part = data.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed += size + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

struct JsonCase {
    std::string name;
    std::string body;
    Json expected;
};

TEST(HttpBody, JsonGivesAnObjectOrAnEmptyOne) {
    // 200000 nested arrays inside an object, to check that nesting that deep yields an empty
    // object.
    std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // json gives the parsed value only for a complete object. Empty bodies, other top-level types,
    // invalid or trailing text and excessive nesting all give an empty object.
    const JsonCase cases[] = {
        {"object", R"({"Image":"busybox","Cmd":["echo","hi"]})",
         Json::parse(R"({"Image":"busybox","Cmd":["echo","hi"]})")},
        {"empty body", "", Json::object()},
        {"array", "[1,2]", Json::object()},
        {"string", "\"x\"", Json::object()},
        {"invalid", "{\"a\":", Json::object()},
        {"trailing garbage", "{} x", Json::object()},
        {"too deeply nested", deep, Json::object()},
        {"nested within reason", R"({"a":{"b":{"c":[1,[2,[3]]]}}})", Json::parse(R"({"a":{"b":{"c":[1,[2,[3]]]}}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        peer.send("POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->second.json(), c.expected);
    }
}

TEST(HttpBody, JsonOfABodyOverTheLimitIsRefused) {
    // A valid document followed by more white space than the limit: only a prefix is read,
    // never parsed, and the request is refused rather than taken as an empty object.
    const std::pair<std::string, std::string> framings[] = {
        {"length", ""},
        {"chunked", "Transfer-Encoding: chunked\r\n"},
    };
    for (const auto& [name, framing] : framings) {
        SCOPED_TRACE(name);
        // The valid "{}" is followed by more white space than JSON_LIMIT allows. Only the refusal
        // shows, since parsing never sees the whole body.
        std::string body = "{}" + std::string(HttpBody::JSON_LIMIT + 4 * HttpBody::PIECE, ' ');
        // The chunked framing uses pieces of 1 << 20 bytes. Content-Length is sent only with the
        // length framing.
        std::string framed = framing.empty() ? body : chunked(body, 1 << 20);
        std::string length = framing.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
        HttpTestPeer peer;
        peer.send("POST /a HTTP/1.1\r\n" + length + framing + "\r\n" + framed);
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next);
        try {
            next->second.json();
            ADD_FAILURE() << "no error";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            // The refusal is a DockerError with status 400, and its message names the limit as the
            // test expects.
            EXPECT_NE(std::string(error.what()).find("8 MiB"), std::string::npos);
        }
        // Even after the refusal, drain still consumes what is left of the body.
        next->second.drain();
        EXPECT_TRUE(next->second.is_done());
    }
}

TEST(HttpBody, JsonOfExactlyTheLimitIsRead) {
    // "{\"a\":1}" is 7 characters, so the body is exactly JSON_LIMIT bytes long and must still be
    // parsed.
    std::string body = "{\"a\":1}" + std::string(HttpBody::JSON_LIMIT - 7, ' ');
    for (bool use_chunks : {false, true}) {
        SCOPED_TRACE(use_chunks);
        HttpTestPeer peer;
        peer.send(use_chunks ? "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 1 << 20)
                             : "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto next = peer.connection->read_request();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->second.json(), Json::parse(R"({"a":1})"));
    }
}

class HttpBodySave : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name into the array in place, which is why the pattern is a
        // writable char array and not a literal.
        char pattern[] = "/tmp/torka-http-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // Removes the temporary folder and everything in it after each test.
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
    std::string folder;
};

TEST_F(HttpBodySave, WritesTheRestOfTheBodyToAPrivateFile) {
    std::string path = folder + "/upload";
    {
        // The file already exists, with longer contents and mode 0644. Reading back exactly
        // "abcde" shows save replaced the old bytes, and the later mode check shows save set 0600
        // itself.
        std::ofstream old(path);
        old << "old contents that are longer than the body";
    }
    ::chmod(path.c_str(), 0644);
    HttpTestPeer peer;
    peer.send("PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto next = peer.connection->read_request();
    ASSERT_TRUE(next);
    next->second.save(path);
    EXPECT_EQ(read_text_file(path), "abcde");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(HttpBodySave, RaisesTheFileError) {
    HttpTestPeer peer;
    peer.send("PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    auto next = peer.connection->read_request();
    ASSERT_TRUE(next);
    // Saving into a folder that does not exist raises std::system_error. drain still finishes the
    // body afterwards.
    EXPECT_THROW(next->second.save(folder + "/missing/folder/file"), std::system_error);
    next->second.drain();
    EXPECT_TRUE(next->second.is_done());
}

TEST(HttpBody, DefaultBodyIsDoneAndEmpty) {
    // A default-constructed body has no connection behind it. It counts as done, reads nothing,
    // parses to an empty object, and drain does nothing.
    HttpBody body;
    EXPECT_TRUE(body.is_done());
    EXPECT_FALSE(body.read(10));
    EXPECT_EQ(body.read_all(10), "");
    EXPECT_EQ(body.json(), Json::object());
    body.drain();
}

}  // namespace
}  // namespace Torka::Containers
