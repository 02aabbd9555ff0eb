#include "vm/Relay.h"

#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sys/socket.h>

namespace Torka::Containers {
namespace {

TEST(RelayTest, CopiesBothWaysAndClosesBothEnds) {
    SocketPair client_pair, upstream_pair;
    auto client = client_pair.engine_socket();
    auto upstream = upstream_pair.engine_socket();
    std::atomic<bool> ended_client{false};
    auto relay = std::async(std::launch::async, [&] { relay_join(*client, *upstream, [&] { ended_client = true; }); });

    // The client sends a request and half-closes; the upstream answers and closes.
    client_pair.write_peer("request");
    ::shutdown(client_pair.peer, SHUT_WR);
    EXPECT_EQ(upstream_pair.read_peer_all(), "request");  // ended by the relay's half close
    upstream_pair.write_peer("answer");
    upstream_pair.close_peer();
    EXPECT_EQ(client_pair.read_peer_all(), "answer");
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    relay.get();
    EXPECT_TRUE(ended_client);
    EXPECT_TRUE(client->is_closed());
    EXPECT_TRUE(upstream->is_closed());
}

TEST(RelayTest, AnUpstreamThatEndsFirstEndsTheRelay) {
    // The client never sends or closes: closing it is what ends the "Relay" thread.
    SocketPair client_pair, upstream_pair;
    auto client = client_pair.engine_socket();
    auto upstream = upstream_pair.engine_socket();
    auto relay = std::async(std::launch::async, [&] { relay_join(*client, *upstream); });
    upstream_pair.write_peer("bye");
    upstream_pair.close_peer();
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(client_pair.read_peer_all(), "bye");
}

}  // namespace
}  // namespace Torka::Containers
