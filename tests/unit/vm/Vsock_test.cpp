/*
 * Exercises the vsock transports: the handshake and error results of hybrid_vsock_connect against
 * a local device socket, the hybrid listener that takes the device's per-port connections, and the
 * negated-errno results of the kernel functions. FakeDevice binds a Unix socket, and its thread
 * accepts one connection, records the CONNECT line and answers as its Reply says. Each device must
 * be destroyed before the next one binds the same path.
 */
#include "vm/Vsock.h"

#include "base/Time.h"
#include "vm/GuestSocket.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/un.h>
#include <thread>

namespace Torka::Containers {
namespace {

// A stand-in for the user-space vsock device's host socket: it reads the CONNECT line and
// then behaves as `reply` says.
class FakeDevice {
public:
    enum class Reply { OK_THEN_ECHO, REFUSE, GARBAGE, SILENT };

    FakeDevice(const std::string& path, Reply reply) : path(path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        thread = std::thread([this, reply] {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::string line;
            char byte;
            while (::read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
            request = line;
            switch (reply) {
            case Reply::OK_THEN_ECHO: {
                // The greeting and "welcome" go out in one send, so the client's handshake must
                // stop at the newline to leave "welcome" for the caller.
                std::string ok = "OK 1073741824\nwelcome";
                ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                char chunk[256];
                ssize_t got;
                while ((got = ::read(fd, chunk, sizeof chunk)) > 0) ::send(fd, chunk, static_cast<size_t>(got), MSG_NOSIGNAL);
                break;
            }
            case Reply::REFUSE: break;
            case Reply::GARBAGE: ::send(fd, "NO\n", 3, MSG_NOSIGNAL); break;
            // 600 ms outlasts the 250 ms time-out the test passes, so the client has to give up on
            // its own.
            case Reply::SILENT: std::this_thread::sleep_for(std::chrono::milliseconds(600)); break;
            }
            ::close(fd);
        });
    }
    // Shutting down the listener lets a thread still waiting in accept get a negative descriptor
    // and return, so join doesn't hang. Unlinking frees the path for the next device.
    ~FakeDevice() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
        ::unlink(path.c_str());
    }

    std::string path;
    std::string request;
    int listener;
    std::thread thread;
};

TEST(VsockTest, HybridConnectSpeaksTheDevicesHandshake) {
    TestEngineFolder folder;
    std::string path = folder.root + "/v.sock";
    {
        FakeDevice device(path, FakeDevice::Reply::OK_THEN_ECHO);
        int fd = hybrid_vsock_connect(path, 1024, 2000);
        ASSERT_GE(fd, 0) << std::strerror(-fd);
        GuestSocket socket(fd);
        // Nothing after the "OK" line was swallowed by the handshake.
        EXPECT_EQ(socket.read_exactly(7), "welcome");
        EXPECT_TRUE(socket.write("ping"));
        EXPECT_EQ(socket.read_exactly(4), "ping");
        socket.close();
        // request is filled before the device sends its reply, so it is already set once "welcome"
        // has been read.
        EXPECT_EQ(device.request, "CONNECT 1024");
    }
    struct Case {
        FakeDevice::Reply reply;
        int error;
    } cases[] = {
        {FakeDevice::Reply::REFUSE, ECONNREFUSED},
        {FakeDevice::Reply::GARBAGE, ECONNREFUSED},
        {FakeDevice::Reply::SILENT, ETIMEDOUT},
    };
    for (auto& c : cases) {
        FakeDevice device(path, c.reply);
        int64_t began = monotonic_us();
        // REFUSE closes without a reply and GARBAGE answers something other than OK; both must map
        // to -ECONNREFUSED, while SILENT must end in -ETIMEDOUT.
        EXPECT_EQ(hybrid_vsock_connect(path, 2376, 250), -c.error) << static_cast<int>(c.reply);
        EXPECT_LT(monotonic_us() - began, 550000);  // well before the silent device gives up
    }
    EXPECT_EQ(hybrid_vsock_connect(folder.root + "/missing.sock", 1024, 100), -ENOENT);
    // 200 characters don't fit sun_path (108 bytes on Linux), so the connect fails before looking
    // for any file.
    EXPECT_EQ(hybrid_vsock_connect(std::string(200, 'x'), 1024, 100), -ENAMETOOLONG);
}

TEST(VsockTest, HybridListenerTakesTheDevicesConnections) {
    TestEngineFolder folder;
    auto transport = hybrid_vsock(77, folder.root + "/v.sock");
    EXPECT_EQ(transport->cid(), 77u);
    EXPECT_EQ(transport->describe(), "torka-vsock");
    // listen has to replace this file at the per-port path, since a Unix socket can't be bound
    // where a file already exists.
    folder.write(folder.root + "/v.sock_2376", "stale");  // a file left by an earlier run
    int listener = transport->listen(2376);
    ASSERT_GE(listener, 0) << std::strerror(-listener);

    // The device connects to "<socket>_<port>" for a guest connection to that host port.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder.root + "/v.sock_2376").c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd watched{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 2000), 1);
    uint32_t cid = 0;
    // The connection comes in over a Unix socket, and accept reports the transport's own CID, 77.
    int accepted = transport->accept(listener, &cid);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(cid, 77u);
    ::close(accepted);
    ::close(client);
    ::close(listener);
    transport->forget_listener(2376);
    // forget_listener must remove the per-port socket file.
    EXPECT_FALSE(std::filesystem::exists(folder.root + "/v.sock_2376"));
}

TEST(VsockTest, KernelFunctionsReportErrorsAsNegativeErrno) {
    // Port 1 of CID 1 (the local loopback) has no listener, or the host has no vsock at all;
    // either way the result is a negated errno within the time-out, never a descriptor.
    int64_t began = monotonic_us();
    int fd = torka_vsock_connect(1, 1, 100);
    EXPECT_LT(fd, 0);
    // The bound is far above the 100 ms time-out. It allows for slow failure paths while still
    // showing the call doesn't block.
    EXPECT_LT(monotonic_us() - began, 2000000);
    EXPECT_EQ(torka_vsock_accept(-1, nullptr), -EBADF);
    EXPECT_EQ(kernel_vsock(9)->cid(), 9u);
}

}  // namespace
}  // namespace Torka::Containers
