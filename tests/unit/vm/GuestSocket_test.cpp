#include "vm/GuestSocket.h"

#include "vm/Deadline.h"
#include "vm/Relay.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <thread>

namespace Torka::Containers {
namespace {

TEST(GuestSocketTest, CloseTwiceRunsOnCloseOnce) {
    SocketPair pair;
    std::atomic<int> closes{0};
    auto socket = pair.engine_socket([&] { closes++; });
    socket->close();
    socket->close();
    EXPECT_TRUE(socket->is_closed());
    EXPECT_EQ(closes.load(), 1);
    socket.reset();  // the destructor closes again
    EXPECT_EQ(closes.load(), 1);
}

TEST(GuestSocketTest, DroppingTheLastReferenceCloses) {
    SocketPair pair;
    std::atomic<int> closes{0};
    auto socket = pair.engine_socket([&] { closes++; });
    int fd = socket->fd();
    socket.reset();
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor was released
}

TEST(GuestSocketTest, OnCloseRunsAlsoWhenThePeerIsGone) {
    // A peer that went first must not keep the use counter up for ever.
    SocketPair pair;
    std::atomic<int> closes{0};
    auto socket = pair.engine_socket([&] { closes++; });
    pair.close_peer();
    socket->close();
    EXPECT_EQ(closes.load(), 1);
}

TEST(GuestSocketTest, OperationsAfterCloseDoNothing) {
    SocketPair pair;
    auto socket = pair.engine_socket();
    pair.write_peer("data");
    socket->close();
    char buffer[16];
    EXPECT_EQ(socket->read_into(buffer), 0u);
    EXPECT_FALSE(socket->read(16));
    EXPECT_FALSE(socket->write("x"));
    EXPECT_TRUE(socket->write(""));  // an empty write never touches the socket
    socket->close_write();
}

TEST(GuestSocketTest, ReadsAndWrites) {
    SocketPair pair;
    auto socket = pair.engine_socket();
    EXPECT_TRUE(socket->write_text("hello"));
    socket->close_write();
    EXPECT_EQ(pair.read_peer_all(), "hello");  // the half close ends the peer's read

    pair.write_peer("abcdefgh");
    EXPECT_EQ(socket->read_exactly(3), "abc");
    EXPECT_EQ(socket->read(100), "defgh");
    pair.write_peer("xy");
    pair.close_peer();
    EXPECT_FALSE(socket->read_exactly(3));  // the stream ended after two
    EXPECT_FALSE(socket->read(10));
}

TEST(GuestSocketTest, MadeBlockingFromANonBlockingDescriptor) {
    SocketPair pair;
    int flags = ::fcntl(pair.engine, F_GETFL);
    ::fcntl(pair.engine, F_SETFL, flags | O_NONBLOCK);
    auto socket = pair.engine_socket();
    EXPECT_EQ(::fcntl(socket->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(GuestSocketTest, FromFdRefusesAClosedDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    bool called = false;
    EXPECT_THROW(GuestSocket::from_fd(fd, [&] { called = true; }), std::system_error);
    EXPECT_FALSE(called);
    EXPECT_THROW(GuestSocket::from_fd(-1), std::system_error);
}

TEST(GuestSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
    SocketPair pair;
    std::atomic<int> closes{0};
    auto socket = pair.engine_socket([&] { closes++; });
    auto reader = std::async(std::launch::async, [&] {
        char buffer[16];
        return socket->read_into(buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
    EXPECT_EQ(closes.load(), 1);
}

TEST(GuestSocketTest, WritesFromSeveralThreadsNeverInterleave) {
    SocketPair pair;
    auto socket = pair.engine_socket();
    const size_t size = 300000;  // larger than the socket buffer: each write takes several sends
    std::string received;
    std::thread peer([&] { received = pair.read_peer_all(); });
    std::vector<std::thread> writers;
    for (char c : std::string("abcd"))
        writers.emplace_back([&, c] { EXPECT_TRUE(socket->write(std::string(size, c))); });
    for (auto& writer : writers) writer.join();
    socket->close_write();
    peer.join();
    ASSERT_EQ(received.size(), 4 * size);
    for (size_t block = 0; block < 4; block++) {
        char first = received[block * size];
        EXPECT_EQ(received.substr(block * size, size), std::string(size, first)) << "block " << block;
    }
}

// ------------------------------------------------------------------------------------------------------------
// relay_join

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

// ------------------------------------------------------------------------------------------------------------
// Deadline

TEST(DeadlineTest, ExpiresOnceOrNotAtAll) {
    std::atomic<int> fired{0};
    {
        Deadline deadline(20, [&] { fired++; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(deadline.expired());
    }
    EXPECT_EQ(fired.load(), 1);
    {
        Deadline deadline(10000, [&] { fired++; });
        EXPECT_FALSE(deadline.expired());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired.load(), 1);
}

TEST(DeadlineTest, ClosingEndsABlockedRead) {
    SocketPair pair;
    auto socket = pair.engine_socket();
    Deadline deadline(50, [socket] { socket->close(); });
    char buffer[8];
    EXPECT_EQ(socket->read_into(buffer), 0u);
    EXPECT_TRUE(deadline.expired());
}

}  // namespace
}  // namespace Torka::Containers
