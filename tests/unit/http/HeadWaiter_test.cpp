#include "http/HeadWaiter.h"

#include "base/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {
namespace {

using namespace std::chrono_literals;

TEST(HeadWaiter, WholeHeads) {
    struct Row {
        const char* bytes;
        bool whole;
    } rows[] = {
        {"", false},
        {"GET / HTTP/1.1", false},
        {"GET / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", false},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: x\n\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n{\"body\":1}", true},
        // Blank lines before a request are skipped, as the request reader skips them.
        {"\r\n\r\n", false},
        {"\r\n\r\nGET / HTTP/1.1\r\n", false},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", true},
        // The HTTP/2 preface a gRPC client opens with reads as a whole head.
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true},
    };
    for (auto& row : rows) EXPECT_EQ(HeadWaiter::is_whole_head(row.bytes), row.whole) << row.bytes;
}

// A socket pair whose `server` end the waiter watches; what happened to it is recorded.
struct Watched {
    int client = -1, server = -1;
    std::mutex gate;
    std::condition_variable changed;
    std::string outcome;  // "ready" or "dropped", once

    Watched() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~Watched() {
        if (client >= 0) ::close(client);
        ::close(server);
    }
    void watch(HeadWaiter& waiter, int64_t first_byte_us, int64_t head_us) {
        waiter.watch(server, {monotonic_us() + first_byte_us, head_us}, [this] { note("ready"); },
                     [this] { note("dropped"); });
    }
    void note(const std::string& what) {
        std::lock_guard lock(gate);
        outcome += outcome.empty() ? what : "+" + what;
        changed.notify_all();
    }
    std::string wait(std::chrono::milliseconds most = 20s) {
        std::unique_lock lock(gate);
        changed.wait_for(lock, most, [&] { return !outcome.empty(); });
        return outcome;
    }
    void send(const std::string& bytes) { ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
};

TEST(HeadWaiter, AWholeHeadIsHandedOnWithItsBytesStillQueued) {
    Watched socket;
    HeadWaiter waiter("test heads");
    socket.watch(waiter, 20'000'000, 20'000'000);
    socket.send("GET /_ping HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(socket.wait(0ms), "");
    socket.send("Host: x\r\n\r\n");
    EXPECT_EQ(socket.wait(), "ready");
    EXPECT_EQ(waiter.waiting(), 0u);
    // Only peeked: whoever serves the socket reads the whole head from it.
    char buffer[128];
    ssize_t got = ::recv(socket.server, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(HeadWaiter, SilentAndSlowSocketsAreDroppedInTime) {
    Watched silent, slow, parked;
    HeadWaiter waiter("test heads");
    int64_t started = monotonic_us();
    silent.watch(waiter, 300'000, 300'000);
    // A parked connection may wait long for its first byte, but once it came the rest of the
    // head has only the head time.
    parked.watch(waiter, 60'000'000, 300'000);
    slow.watch(waiter, 300'000, 300'000);
    slow.send("GET / HTTP/1.1\r\n");
    parked.send("GET / HT");
    EXPECT_EQ(silent.wait(), "dropped");
    EXPECT_EQ(slow.wait(), "dropped");
    EXPECT_EQ(parked.wait(), "dropped");
    int64_t took = monotonic_us() - started;
    EXPECT_GE(took, 250'000);
    EXPECT_LT(took, 10'000'000);
    EXPECT_EQ(waiter.waiting(), 0u);
}

TEST(HeadWaiter, PeersThatLeaveOrHalfClose) {
    Watched gone, half_closed;
    HeadWaiter waiter("test heads");
    gone.watch(waiter, 20'000'000, 20'000'000);
    half_closed.watch(waiter, 20'000'000, 20'000'000);
    ::close(gone.client);
    gone.client = -1;
    EXPECT_EQ(gone.wait(), "dropped");
    // A head cut by a half-close is all the client will send: its reader decides.
    half_closed.send("GET /_ping HTTP/1.0\r\n");
    ::shutdown(half_closed.client, SHUT_WR);
    EXPECT_EQ(half_closed.wait(), "ready");
}

TEST(HeadWaiter, AFullPeekWindowIsHandedOn) {
    Watched socket;
    HeadWaiter waiter("test heads");
    int size = 1 << 20;
    ::setsockopt(socket.client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(socket.server, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socket.watch(waiter, 20'000'000, 20'000'000);
    std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(HeadWaiter::PEEK_WINDOW, 'a');
    std::thread sender([&] { socket.send(head); });
    EXPECT_EQ(socket.wait(), "ready");
    ::shutdown(socket.server, SHUT_RD);
    sender.join();
}

TEST(HeadWaiter, StopDropsWhatWaitsAndEveryLaterSocket) {
    Watched waiting, late;
    {
        HeadWaiter waiter("test heads");
        waiting.watch(waiter, 60'000'000, 60'000'000);
        EXPECT_EQ(waiter.waiting(), 1u);
        waiter.stop();
        EXPECT_EQ(waiting.wait(0ms), "dropped");
        late.watch(waiter, 60'000'000, 60'000'000);
        EXPECT_EQ(late.wait(0ms), "dropped");
    }
    EXPECT_EQ(waiting.wait(0ms), "dropped");  // once only
}

// Many sockets cost the waiter one thread in all.
TEST(HeadWaiter, OneThreadWatchesThemAll) {
    // Declared before the waiter, so they outlive it: stopping the waiter drops what
    // still waits, through the sockets' own callbacks.
    std::vector<std::unique_ptr<Watched>> sockets;
    HeadWaiter waiter("test heads");
    for (int i = 0; i < 200; i++) {
        sockets.push_back(std::make_unique<Watched>());
        sockets.back()->watch(waiter, 60'000'000, 60'000'000);
    }
    EXPECT_EQ(waiter.waiting(), 200u);
    sockets[123]->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sockets[123]->wait(), "ready");
    EXPECT_EQ(waiter.waiting(), 199u);
    EXPECT_EQ(sockets[124]->wait(0ms), "");
}

}  // namespace
}  // namespace Torka::Containers
