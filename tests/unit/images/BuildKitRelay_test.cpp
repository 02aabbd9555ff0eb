/*
 * Exercises BuildKitRelay, which listens on a Unix socket at a given path and holds connections
 * that arrive before start(). Depending on what follows, it then serves or closes them. The first
 * three tests pass a null agent and store, so they cover only the socket's life: its mode, its
 * host string, stop, destruction and a path it can't bind. The last test uses a real ImageStore
 * whose VM has no guest image, so each served connection ends at once and the store's
 * build_connections count can be watched. connect_to and ended_within observe all of this from the
 * client side.
 */
#include "images/BuildKitRelay.h"

#include "base/DockerError.h"
#include "images/ImageStore.h"
#include "vm/ContainerAgent.h"

#include "../vm/vm_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

class TemporaryFolder {
public:
    // mkdtemp replaces XXXXXX in the writable array, and the destructor removes the folder with
    // everything below it.
    TemporaryFolder() {
        char pattern[] = "/tmp/buildkit-relay-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    std::string path;
};

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A refused connect returns -1 after closing the socket, which is how the tests detect that
    // the socket file is gone.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 1 when the peer ended the stream within `wait_ms`, 0 when nothing happened, -1 for data.
int ended_within(int fd, int wait_ms) {
    pollfd watch{fd, POLLIN, 0};
    // A timeout or a poll failure counts as nothing having happened. Otherwise read returns 0 only
    // at end of stream, and any byte read means the peer sent data.
    if (::poll(&watch, 1, wait_ms) <= 0) return 0;
    char byte;
    return ::read(fd, &byte, 1) == 0 ? 1 : -1;
}

}  // namespace

TEST(BuildKitRelay, HoldsConnectionsUntilStartedAndClosesThemWhenStopped) {
    TemporaryFolder folder;
    std::string path = folder.path + "/buildkit.sock";
    BuildKitRelay relay(path, nullptr, nullptr);
    EXPECT_EQ(relay.host(), "unix://" + path);

    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the owner may connect, because the socket file carries mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int early = connect_to(path);
    ASSERT_GE(early, 0);
    EXPECT_EQ(ended_within(early, 300), 0);  // waits for the engine to serve
    relay.stop();
    // stop closes the connection that is still waiting, so end of stream arrives well before the
    // 5000 ms limit.
    EXPECT_EQ(ended_within(early, 5000), 1);
    ::close(early);
    EXPECT_LT(connect_to(path), 0);  // the socket is gone
}

TEST(BuildKitRelay, ClosesWaitingConnectionsWhenDestroyed) {
    TemporaryFolder folder;
    std::string path = folder.path + "/buildkit.sock";
    int waiting;
    {
        BuildKitRelay relay(path, nullptr, nullptr);
        waiting = connect_to(path);
        ASSERT_GE(waiting, 0);
        EXPECT_EQ(ended_within(waiting, 200), 0);
    }
    EXPECT_EQ(ended_within(waiting, 5000), 1);
    ::close(waiting);
}

TEST(BuildKitRelay, ReportsASocketItCantListenOn) {
    TemporaryFolder folder;
    std::ofstream(folder.path + "/file") << "not a folder";
    // A regular file in the middle of the path makes listening impossible, and the constructor
    // reports this as status 500 with a message naming the path.
    std::string path = folder.path + "/file/buildkit.sock";
    try {
        BuildKitRelay relay(path, nullptr, nullptr);
        FAIL() << "listened on " << path;
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(std::string(error.what()), "Can't listen on " + path + ".");
    }
}

TEST(BuildKitRelay, ServesWaitingConnectionsOnceStarted) {
    // No guest image in this engine folder: each served connection finds no VM and ends.
    TestEngineFolder folder;
    auto agent = std::make_shared<ContainerAgent>(folder.make_vm());
    auto store = std::make_shared<ImageStore>(ContainerPaths(folder.root), agent);
    std::string path = folder.root + "/buildkit.sock";
    BuildKitRelay relay(path, agent, store);

    int early = connect_to(path);
    ASSERT_GE(early, 0);
    EXPECT_EQ(ended_within(early, 300), 0);
    EXPECT_EQ(store->build_connections(), 0);  // a waiting connection doesn't count yet
    relay.start();
    EXPECT_EQ(ended_within(early, 30000), 1);
    ::close(early);

    int late = connect_to(path);
    ASSERT_GE(late, 0);
    EXPECT_EQ(ended_within(late, 30000), 1);
    ::close(late);
    // Each connection counted while it was served, and no longer.
    for (int waited = 0; waited < 5000 && store->build_connections() != 0; waited += 10) usleep(10000);
    EXPECT_EQ(store->build_connections(), 0);
}
