#include "images/GrpcErrorReply.h"

#include "http/HttpConnection.h"
#include "Http2TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// Runs the reply on one end of a socket pair, on a thread of its own; the other end is
// the test's client. The connection ends (closed) once serve returns.
class ReplyTest : public ::testing::Test {
protected:
    void start(std::string pending, std::string message,
               std::chrono::milliseconds limit = GrpcErrorReply::TIME_LIMIT) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        client.emplace(pair[1]);
        auto connection = std::make_shared<HttpConnection>(pair[0], "test");
        server = std::thread([connection, pending, message, limit, this] {
            auto began = std::chrono::steady_clock::now();
            GrpcErrorReply::serve(*connection, pending, message, limit);
            took = std::chrono::steady_clock::now() - began;
            connection->close();
        });
    }
    void TearDown() override {
        if (server.joinable()) server.join();
    }

    std::optional<Http2TestClient> client;
    std::thread server;
    std::chrono::steady_clock::duration took{};
};

std::string settings() { return GrpcErrorReply::frame(GrpcErrorReply::SETTINGS, 0, 0, {}); }
std::string headers(uint32_t stream) {
    // A request's header block; the reply never decodes it.
    return GrpcErrorReply::frame(GrpcErrorReply::HEADERS, GrpcErrorReply::END_HEADERS, stream,
                                 bytes({0x83, 0x86}) + "\x44\x0a/moby.buildkit.v1.Control/Solve");
}

}  // namespace

TEST(GrpcErrorReplyFormat, EscapesMessageBytes) {
    struct Case {
        std::string message, escaped;
    } cases[] = {
        {"plain text stays (as it is) ~!", "plain text stays (as it is) ~!"},
        {"line one\nline two: 100%", "line one%0Aline two: 100%25"},
        {"tab\there\r", "tab%09here%0D"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("nul\0del\x7F", 8), "nul%00del%7F"},
        {"%%", "%25%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(GrpcErrorReply::escape_message(c.message), c.escaped) << c.message;
    // A long message is cut before escaping, so the header block fits one frame.
    EXPECT_EQ(GrpcErrorReply::escape_message(std::string(10000, 'x')).size(), GrpcErrorReply::MESSAGE_LIMIT);
    EXPECT_LT(GrpcErrorReply::header_block(std::string(10000, '\n')).size(), 16384u);
}

TEST(GrpcErrorReplyFormat, EncodesPrefixIntegers) {
    struct Case {
        uint64_t value;
        int prefix;
        uint8_t first;
        std::string encoded;
    } cases[] = {
        {10, 5, 0, bytes({0x0A})},                    // fits the prefix
        {1337, 5, 0, bytes({0x1F, 0x9A, 0x0A})},      // continues in two bytes
        {42, 8, 0, bytes({0x2A})},                    // a whole-byte prefix
        {31, 4, 0x00, bytes({0x0F, 0x10})},           // the content-type name's index
        {127, 7, 0, bytes({0x7F, 0x00})},             // exactly the prefix's maximum
        {300, 7, 0x80, bytes({0xFF, 0xAD, 0x01})},    // flag bits above the prefix kept
    };
    for (const auto& c : cases) {
        std::string out;
        GrpcErrorReply::append_integer(out, c.value, c.prefix, c.first);
        EXPECT_EQ(out, c.encoded) << c.value << " with a " << c.prefix << "-bit prefix";
    }
}

TEST(GrpcErrorReplyFormat, BuildsTrailersOnlyHeaderBlockAndFrames) {
    std::string expected = bytes({0x88, 0x0F, 0x10, 0x10}) + "application/grpc" + bytes({0x00, 0x0B}) +
                           "grpc-status" + bytes({0x02}) + "14" + bytes({0x00, 0x0C}) + "grpc-message" +
                           bytes({0x0C}) + "no%0Abuilder";
    EXPECT_EQ(GrpcErrorReply::header_block("no\nbuilder"), expected);

    // A message of 200 bytes has a length that takes a second byte.
    std::string block = GrpcErrorReply::header_block(std::string(200, 'm'));
    EXPECT_EQ(block.substr(block.size() - 202, 2), bytes({0x7F, 0x49}));

    EXPECT_EQ(GrpcErrorReply::frame(GrpcErrorReply::PING, GrpcErrorReply::ACK, 0x80000003, "12345678"),
              bytes({0, 0, 8, 6, 1, 0, 0, 0, 3}) + "12345678");
    EXPECT_EQ(GrpcErrorReply::frame(GrpcErrorReply::HEADERS, 5, 0x01020304, std::string(70000, 'x')).substr(0, 9),
              bytes({0x01, 0x11, 0x70, 1, 5, 1, 2, 3, 4}));
}

TEST_F(ReplyTest, AnswersEveryStreamOnceAndKeepsTheConnectionAlive) {
    // Part of the client preface came with the upgrade request; the rest arrives later.
    std::string preface(GrpcErrorReply::CLIENT_PREFACE);
    std::string message = "BuildKit isn't there:\nretry at 100%";
    start(preface.substr(0, 10), message);
    ASSERT_TRUE(client->send(preface.substr(10) + settings() + headers(1) + headers(3)));

    auto first = client->frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, GrpcErrorReply::SETTINGS);
    EXPECT_EQ(first->flags, 0);
    EXPECT_EQ(first->payload, "");
    auto ack = client->frame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, GrpcErrorReply::SETTINGS);
    EXPECT_EQ(ack->flags, GrpcErrorReply::ACK);
    for (uint32_t stream : {1u, 3u}) {
        auto answer = client->frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, GrpcErrorReply::HEADERS);
        EXPECT_EQ(answer->flags, 5);
        EXPECT_EQ(answer->stream, stream);
        EXPECT_EQ(answer->payload, GrpcErrorReply::header_block(message));
        EXPECT_NE(answer->payload.find(bytes({0x0B}) + "grpc-status" + bytes({0x02}) + "14"), std::string::npos);
        EXPECT_NE(answer->payload.find("BuildKit isn't there:%0Aretry at 100%25"), std::string::npos);
    }

    // More header frames on an answered stream (a request's trailers) get nothing; a PING
    // comes back acknowledged with its payload; a PING acknowledgement gets nothing.
    ASSERT_TRUE(client->send(headers(1) +
                             GrpcErrorReply::frame(GrpcErrorReply::PING, GrpcErrorReply::ACK, 0, "ignored!") +
                             GrpcErrorReply::frame(GrpcErrorReply::PING, 0, 0, "pingpong")));
    auto pong = client->frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, GrpcErrorReply::PING);
    EXPECT_EQ(pong->flags, GrpcErrorReply::ACK);
    EXPECT_EQ(pong->payload, "pingpong");

    // GOAWAY ends the exchange long before the time limit.
    ASSERT_TRUE(client->send(GrpcErrorReply::frame(GrpcErrorReply::GOAWAY, 0, 0, std::string(8, '\0'))));
    EXPECT_TRUE(client->sees_end());
    server.join();
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ReplyTest, EndsWithoutAnAnswerForAClientThatIsntHttp2) {
    start("", "unused");
    ASSERT_TRUE(client->send("GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n"));
    EXPECT_TRUE(client->sees_end());  // not even a SETTINGS frame came first
}

TEST_F(ReplyTest, EndsWhenTheClientLeavesMidFrame) {
    start(std::string(GrpcErrorReply::CLIENT_PREFACE), "unused");
    ASSERT_TRUE(client->frame());  // the server's SETTINGS
    ASSERT_TRUE(client->send(settings().substr(0, 5)));
    ::shutdown(client->fd, SHUT_WR);
    EXPECT_TRUE(client->sees_end());
}

TEST_F(ReplyTest, ClosesAClientThatStaysSilentAtTheTimeLimit) {
    start("", "unused", std::chrono::milliseconds(300));
    EXPECT_TRUE(client->sees_end());
    server.join();
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(4));
}
