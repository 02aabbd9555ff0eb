#include "vm/GuestSocket.h"

#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <fcntl.h>
#include <future>
#include <thread>

// The socket calls of the code under test pass through here, so a test can act at the
// moment of a call. Without a watcher they only forward.
namespace {
std::function<void(int fd)> recv_watch, shutdown_watch;
}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    using Real = ssize_t (*)(int, void*, size_t, int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recv"));
    if (recv_watch) recv_watch(fd);
    return real(fd, buffer, size, flags);
}

extern "C" int shutdown(int fd, int how) {
    using Real = int (*)(int, int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "shutdown"));
    if (shutdown_watch) shutdown_watch(fd);
    return real(fd, how);
}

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

// A reader that leaves just after close() marked the socket closed, and before close()
// shut it down, must not release the descriptor: close()'s shutdown would then hit
// whatever socket got the number next.
TEST(GuestSocketTest, CloseShutsDownItsOwnDescriptorWhileAReaderLeaves) {
    SocketPair pair;
    int peer = pair.peer;
    auto socket = pair.engine_socket();
    int fd = socket->fd();
    struct stat before;
    ASSERT_EQ(::fstat(fd, &before), 0);

    std::mutex gate;
    std::condition_variable changed;
    bool reading = false, read_done = false;
    bool own_at_shutdown = false;
    recv_watch = [&](int on) {
        if (on != fd) return;
        std::lock_guard lock(gate);
        reading = true;
        changed.notify_all();
    };
    shutdown_watch = [&](int on) {
        if (on != fd) return;
        // The reader's receive returns now and the reader leaves, before this shutdown runs.
        ::send(peer, "x", 1, MSG_NOSIGNAL);
        {
            std::unique_lock lock(gate);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return read_done; });
        }
        // Another thread opening a file now would get the number if it were free.
        struct stat now;
        own_at_shutdown = ::fstat(fd, &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
    };
    std::thread reader([&] {
        char buffer[8];
        socket->read_into(buffer);
        std::lock_guard lock(gate);
        read_done = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return reading; });
    }
    socket->close();
    reader.join();
    recv_watch = nullptr;
    shutdown_watch = nullptr;
    EXPECT_TRUE(own_at_shutdown);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released once both were done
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

}  // namespace
}  // namespace Torka::Containers
