/*
 * Drives ImageStore::upgrade_build, which takes a Docker API request asking to switch to h2c for
 * the /grpc or /session endpoint. Requests that can't be upgraded are refused with a DockerError
 * before anything is written, which leaves the caller free to answer them. Accepted requests get a
 * 101 reply. Because the VM in the test engine folder can't start, a /grpc client then receives
 * SETTINGS frames and a HEADERS frame whose grpc-message carries the reason followed by the hint,
 * while a /session connection is simply closed. UpgradeTest serves one connection on a thread, and
 * Http2TestClient reads the frames back.
 */
#include "base/DockerError.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/GrpcErrorReply.h"
#include "images/ImageStore.h"
#include "vm/ContainerAgent.h"

#include "../vm/vm_test_support.h"
#include "Http2TestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

constexpr const char* HINT = "Add the builder: docker buildx create --name torka unix:///x.sock";
constexpr const char* SWITCHED = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

// A store whose VM can't start (the engine folder has no guest image), and one API
// connection served as the engine's router serves an upgrade request.
class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_shared<ContainerAgent>(folder.make_vm());
        store = std::make_unique<ImageStore>(ContainerPaths(folder.root), agent);
    }
    void TearDown() override {
        // The server thread writes taken and uses store, so it must be joined before the fixture's
        // members are destroyed.
        if (server.joinable()) server.join();
    }

    // The client's end of a new connection whose first request the store answers.
    std::unique_ptr<Http2TestClient> connect() {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The server thread reads one request and hands the connection to upgrade_build, and taken
        // records the result. A refusal is answered through connection->error, the way the router
        // answers it.
        server = std::thread([this, fd = pair[0]] {
            auto connection = std::make_shared<HttpConnection>(fd, "test");
            auto next = connection->read_request();
            if (!next) return;
            auto& [request, body] = *next;
            try {
                taken = store->upgrade_build(request, body, connection, HINT);
            } catch (const DockerError& error) {
                connection->error(error.status(), error.what());
            }
        });
        return std::make_unique<Http2TestClient>(pair[1]);
    }

    TestEngineFolder folder;
    std::shared_ptr<ContainerAgent> agent;
    std::unique_ptr<ImageStore> store;
    std::thread server;
    bool taken = false;
};

// The value of the header block's last field, "grpc-message", read by the length HPACK
// puts before it; none unless that value ends the block exactly.
std::optional<std::string> grpc_message(const std::string& block) {
    // The byte before the name is its HPACK length, 12 for grpc-message, so next = at + 13 lands
    // on the value's length byte.
    auto at = block.find("\x0cgrpc-message");
    if (at == std::string::npos) return std::nullopt;
    size_t next = at + 13;
    // Reading past the block yields 0. This ends the continuation loop and makes the final length
    // check fail instead of reading out of range.
    auto byte = [&] { return next < block.size() ? static_cast<unsigned char>(block[next++]) : 0u; };
    // The top bit of the first byte is masked off. A value of 127 in the remaining seven bits
    // means the length continues in the following bytes, seven bits each, least significant first,
    // for up to five bytes. For example, 0x7F followed by 0x05 gives 127 + 5 = 132.
    uint64_t length = byte() & 0x7F;
    if (length == 127) {
        unsigned value;
        int shift = 0;
        do {
            value = byte();
            length += static_cast<uint64_t>(value & 0x7F) << shift;
            shift += 7;
        } while ((value & 0x80) && shift < 35);
    }
    // The value must run exactly to the end of the block, which is why grpc-message is expected as
    // the last field.
    if (next + length != block.size()) return std::nullopt;
    return block.substr(next);
}

std::string request(const std::string& path, const std::string& headers) {
    return "POST /v1.47/" + path + " HTTP/1.1\r\nHost: docker\r\nConnection: Upgrade\r\n" + headers +
           "Content-Length: 0\r\n\r\n";
}

}  // namespace

TEST_F(UpgradeTest, RefusesRequestsThatCantBeUpgraded) {
    // /grpc refusals carry status 500 and /session refusals carry 400. The protocol name is
    // compared regardless of case, so H2C passes that check and is then refused for the missing
    // session id.
    struct Case {
        std::string path;
        HttpRequest::Headers headers;
        int status;
        std::string message;
    } cases[] = {
        {"/grpc", {}, 500, "no upgrade proto in request"},
        {"/session", {{"x-docker-expose-session-uuid", "abc"}}, 400, "no upgrade proto in request"},
        {"/grpc", {{"upgrade", "websocket"}}, 500, "protocol websocket not supported"},
        {"/session", {{"upgrade", "h2"}, {"x-docker-expose-session-uuid", "abc"}}, 400, "protocol h2 not supported"},
        {"/session", {{"upgrade", "H2C"}}, 400, "no session id in request"},
        {"/session", {{"upgrade", "h2c"}, {"x-docker-expose-session-uuid", ""}}, 400, "no session id in request"},
    };
    for (auto& c : cases) {
        int pair[2];
        // SOCK_NONBLOCK makes the read below return -1 at once when the store wrote nothing,
        // instead of blocking the test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        auto connection = std::make_shared<HttpConnection>(pair[0], "test");
        HttpRequest request("POST", "/v1.47" + c.path, c.headers);
        HttpBody body;
        try {
            store->upgrade_build(request, body, connection, HINT);
            ADD_FAILURE() << c.path << " was upgraded";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), c.status) << c.message;
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Nothing was written: the router answers the error and the connection goes on.
        char byte;
        EXPECT_LT(::read(pair[1], &byte, 1), 0) << c.message;
        ::close(pair[1]);
    }
}

TEST_F(UpgradeTest, AGrpcClientLearnsWhyBuildKitCantBeReached) {
    auto client = connect();
    // The client's HTTP/2 opening rides in the same write as its upgrade request.
    ASSERT_TRUE(client->send(request("grpc", "Upgrade: h2c\r\n") + std::string(GrpcErrorReply::CLIENT_PREFACE) +
                             GrpcErrorReply::frame(GrpcErrorReply::SETTINGS, 0, 0, {}) +
                             GrpcErrorReply::frame(GrpcErrorReply::HEADERS, GrpcErrorReply::END_HEADERS, 1, "\x83")));
    // The HTTP/1.1 reply is compared whole, so any extra header would fail the check. The frames
    // then follow on the same stream.
    EXPECT_EQ(client->head().value_or("(none)"), SWITCHED);
    server.join();
    EXPECT_TRUE(taken);

    // The store sends its own SETTINGS, then acknowledges the client's, then answers stream 1 with
    // a single HEADERS frame.
    auto settings = client->frame();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->type, GrpcErrorReply::SETTINGS);
    auto ack = client->frame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flags, GrpcErrorReply::ACK);
    auto answer = client->frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, GrpcErrorReply::HEADERS);
    EXPECT_EQ(answer->flags, 5);
    EXPECT_EQ(answer->stream, 1u);
    std::string block = answer->payload;
    auto message_found = grpc_message(block);
    ASSERT_TRUE(message_found) << block;
    // Why, then the hint.
    std::string message = *message_found;
    EXPECT_EQ(message.rfind("Torka's container engine couldn't reach BuildKit in its VM: ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(std::string(" ") + HINT)) << message;
    EXPECT_NE(block.find(std::string("\x0bgrpc-status\x02" "14")), std::string::npos);

    // A GOAWAY with an eight-byte zero payload ends the session from the client side. After it the
    // connection must close, and no build connection may remain counted.
    ASSERT_TRUE(client->send(GrpcErrorReply::frame(GrpcErrorReply::GOAWAY, 0, 0, std::string(8, '\0'))));
    EXPECT_TRUE(client->sees_end());
    EXPECT_EQ(store->build_connections(), 0);
}

TEST_F(UpgradeTest, ASessionThatCantReachBuildKitIsClosed) {
    auto client = connect();
    ASSERT_TRUE(client->send(request("session",
                                     "Upgrade: h2c\r\nX-Docker-Expose-Session-Uuid: 5nq\r\n"
                                     "X-Docker-Expose-Session-Grpc-Method: /a.A/One\r\n"
                                     "X-Docker-Expose-Session-Grpc-Method: /b.B/Two\r\n") +
                             std::string(GrpcErrorReply::CLIENT_PREFACE)));
    EXPECT_EQ(client->head().value_or("(none)"), SWITCHED);
    // No gRPC answer for a session: its build fails on the client's /grpc connection.
    EXPECT_TRUE(client->sees_end());
    server.join();
    EXPECT_TRUE(taken);
}
