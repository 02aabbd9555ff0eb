/*
 * These tests drive a Unix-socket HTTP server from real clients and check the files it leaves
 * behind. Its folders must end up 0700 and its socket 0600, bound under another name and then put
 * in place. Each connection is handed to a handler on its own thread, up to a limit, and beyond it
 * a 503 answers. Idle and kept-alive connections wait with the server without a thread or slot,
 * and heads that come too slowly are closed. bind and listen are interposed so one test can see
 * the file system at each call. Each test gets a fresh temporary folder from SetUp, removed again
 * in TearDown.
 */
#include "http/DockerHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The socket calls of the code under test pass through here, so a test can look at the
// file system at the moment of each call. Without a watcher they only forward.
namespace {
// These are globals because the interposed calls serve every socket in the process; the one test
// that sets them clears them again right after start.
std::function<void(int fd, const sockaddr* address)> bind_watch;
std::function<void(int fd)> listen_watch;
}  // namespace

// A C-linkage bind in the test binary takes the place of the library's. RTLD_NEXT finds the real
// one, looked up once through the static. The watcher runs only after a successful bind, so it
// sees what that bind created.
extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
    using Real = int (*)(int, const sockaddr*, socklen_t);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "bind"));
    int result = real(fd, address, length);
    if (result == 0 && bind_watch) bind_watch(fd, address);
    return result;
}

// The watcher runs before the real listen, so it sees the socket's mode before any client can
// connect.
extern "C" int listen(int fd, int backlog) {
    using Real = int (*)(int, int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "listen"));
    if (listen_watch) listen_watch(fd);
    return real(fd, backlog);
}

namespace Torka::Containers {
namespace {

using namespace std::chrono_literals;

// Returns -1 when the connection fails; snprintf cuts a path longer than sun_path instead of
// overrunning it.
int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the answer's end (the server closes after it).
std::string round_trip(const std::string& path, const std::string& request) {
    // Gives "" when nothing listens. Reading stops only at the end of the stream or at an error
    // other than EINTR, so every request sent through this needs the server to close afterwards.
    int fd = connect_to(path);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (true) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

std::string thread_name() {
    // A thread name holds at most 15 bytes plus its terminator, hence 16.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class DockerHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place. The socket path lies two folders below, in folders
        // that don't exist yet, so start has to create them.
        char pattern[] = "/tmp/torka-http-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/run/sub/docker.sock";
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // A handler that answers every request with its version and path, as the router would.
    static ConnectionHandler echo_handler(std::set<std::string>* names = nullptr, std::mutex* gate = nullptr) {
        // Replies with the API version as parsed (for example "1.50" from "/v1.50/") and the path
        // without its leading slash. It drains each body so the next request starts after it, and
        // stops when no request comes or the client asked to close.
        return [names, gate](std::shared_ptr<HttpConnection> connection) {
            if (names) {
                std::lock_guard lock(*gate);
                names->insert(thread_name());
            }
            while (auto next = connection->read_request()) {
                auto& [request, body] = *next;
                body.drain();
                connection->respond(200, request.api_version.value_or("none") + " " + request.path);
                if (request.header("connection") == "close") break;
            }
            connection->close();
        };
    }

    std::string folder, path;
};

TEST_F(DockerHttpServerTest, ServesConnectionsOnAPrivateSocket) {
    std::set<std::string> names;
    std::mutex gate;
    DockerHttpServer server(path, echo_handler(&names, &gate));
    EXPECT_FALSE(DockerHttpServer::is_answering(path));
    server.start();
    EXPECT_TRUE(DockerHttpServer::is_answering(path));

    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder + "/run/sub").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/run").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Two requests on one connection; the docker CLI and docker-py versions, and none.
    std::string answer = round_trip(path,
                                  "GET /v1.50/_ping HTTP/1.1\r\nHost: docker\r\n\r\n"
                                  "POST /v1.52/containers/create?name=x HTTP/1.1\r\nContent-Length: 2\r\n"
                                  "Connection: close\r\n\r\n{}");
    // "1.50 _ping" is 10 bytes, which is why the Content-Length must read 10.
    EXPECT_NE(answer.find("Content-Length: 10\r\n\r\n1.50 _ping"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n1.52 containers/create"), std::string::npos) << answer;
    EXPECT_NE(round_trip(path, "GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\n").find("\r\n\r\nnone _ping"),
              std::string::npos);

    server.stop();
    EXPECT_FALSE(DockerHttpServer::is_answering(path));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);  // the socket file is gone
    std::lock_guard lock(gate);
    // Both connections ran on threads of this name; the set holds it only once, cut to the 15
    // bytes a thread name can keep.
    EXPECT_EQ(names, std::set<std::string>{"Docker API conn"});  // the name cut to 15 bytes
}

TEST_F(DockerHttpServerTest, ReplacesAStaleFileAndTightensItsFolder) {
    // The folder starts out 0755 and a regular file sits at the socket's path, so start must both
    // replace the file and narrow the folder.
    ASSERT_EQ(::system(("mkdir -p '" + folder + "/run/sub' && chmod 755 '" + folder + "/run/sub'").c_str()), 0);
    { std::ofstream stale(path); stale << "left over"; }
    DockerHttpServer server(path, echo_handler());
    server.start();
    EXPECT_TRUE(DockerHttpServer::is_answering(path));
    struct stat status;
    ASSERT_EQ(::stat((folder + "/run/sub").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(DockerHttpServerTest, NeverNarrowsASharedFolder) {
    // A sticky, world-writable folder is left as it is; the 07777 mask also checks that the sticky
    // bit survives.
    ASSERT_EQ(::system(("mkdir -p '" + folder + "/shared' && chmod 1777 '" + folder + "/shared'").c_str()), 0);
    DockerHttpServer server(folder + "/shared/docker.sock", echo_handler());
    server.start();
    struct stat status;
    ASSERT_EQ(::stat((folder + "/shared").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 01777u);
}

TEST_F(DockerHttpServerTest, StartFailuresRaise) {
    // The 120-character name cannot fit in a sun_path. The second server's folder would have to be
    // made under a regular file. Both make start throw instead of serving.
    DockerHttpServer too_long(folder + "/" + std::string(120, 'x') + ".sock", echo_handler());
    EXPECT_THROW(too_long.start(), std::system_error);
    ASSERT_EQ(::system(("mkdir -p '" + folder + "/file' && touch '" + folder + "/file/plain'").c_str()), 0);
    DockerHttpServer under_a_file(folder + "/file/plain/docker.sock", echo_handler());
    EXPECT_THROW(under_a_file.start(), std::system_error);
}

TEST_F(DockerHttpServerTest, ServesConnectionsConcurrently) {
    // Each handler waits until all four connections are in: only possible with a thread each.
    std::mutex gate;
    std::condition_variable all_in;
    int inside = 0;
    // Each handler waits under the mutex until four are inside, for at most 10 s, and answers the
    // count it sees. Only when four threads run at once do all clients read "4"; served one after
    // another, the first would time out and answer "1".
    DockerHttpServer server(path, [&](std::shared_ptr<HttpConnection> connection) {
        {
            std::unique_lock lock(gate);
            inside++;
            all_in.notify_all();
            all_in.wait_for(lock, 10s, [&] { return inside >= 4; });
        }
        auto next = connection->read_request();
        connection->respond(200, std::to_string(inside));
        connection->close();
    });
    server.start();
    std::vector<std::thread> clients;
    std::vector<std::string> answers(4);
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&, i] { answers[i] = round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n"); });
    for (auto& client : clients) client.join();
    for (const auto& answer : answers) EXPECT_NE(answer.find("\r\n\r\n4"), std::string::npos) << answer;
}

TEST_F(DockerHttpServerTest, ConnectionsOutliveTheServer) {
    std::mutex gate;
    std::condition_variable changed;
    bool started = false, may_answer = false;
    // The handler reads the request, reports that it started, then waits for permission before it
    // answers.
    auto server = std::make_unique<DockerHttpServer>(path, [&](std::shared_ptr<HttpConnection> connection) {
        auto next = connection->read_request();
        std::unique_lock lock(gate);
        started = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return may_answer; });
        connection->respond(200, "late");
        connection->close();
    });
    server->start();
    std::string answer;
    std::thread client([&] { answer = round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n"); });
    {
        std::unique_lock lock(gate);
        // This returns from the test through ASSERT when the handler never starts, so reset below
        // never runs on a server that served nothing.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    // The answer "late" must still arrive, so a running handler and its connection must not depend
    // on the server object living on.
    server.reset();  // stops and is gone while the connection is still served
    {
        std::lock_guard lock(gate);
        may_answer = true;
        changed.notify_all();
    }
    client.join();
    EXPECT_NE(answer.find("\r\n\r\nlate"), std::string::npos) << answer;
}

TEST_F(DockerHttpServerTest, StopWithoutStartLeavesThePathAlone) {
    ASSERT_EQ(::system(("mkdir -p '" + folder + "/run/sub'").c_str()), 0);
    { std::ofstream other(path); other << "someone else's"; }
    {
        // Stop without start must not remove the other file found at the path.
        DockerHttpServer server(path, echo_handler());
        server.stop();
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

// The socket file never exists with a wider mode than 0600, whatever the umask: at the
// bind the path is not the socket yet, and the socket that is renamed into place had its
// mode before it listened.
TEST_F(DockerHttpServerTest, ThePathNeverNamesASocketOfAWiderMode) {
    ASSERT_EQ(::system(("mkdir -p '" + folder + "/run/sub'").c_str()), 0);
    { std::ofstream stale(path); stale << "left over"; }
    std::vector<std::string> seen;
    // Records whether bind got the final path and whether a socket already sat there. The expected
    // "bind elsewhere" with nothing noted means the stale regular file was still in place at that
    // moment.
    bind_watch = [&](int, const sockaddr* address) {
        std::string bound = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
        struct stat status;
        bool socket_at_path = ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
        seen.push_back("bind " + std::string(bound == path ? "at the path" : "elsewhere") +
                       (socket_at_path ? ", a socket at the path" : ""));
    };
    // The socket's name comes from getsockname, and its mode is read before the real listen runs.
    listen_watch = [&](int fd) {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        struct stat status;
        ::stat(address.sun_path, &status);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", status.st_mode & 0777);
        seen.push_back(std::string("listen, mode ") + mode);
    };
    // With umask 0, a bind leaves its socket file unnarrowed, so the 600 seen at listen has to be
    // the server's own doing.
    mode_t previous = ::umask(0);
    DockerHttpServer server(path, echo_handler());
    server.start();
    ::umask(previous);
    // Both watchers capture this test's locals, so they are cleared before those go out of scope.
    bind_watch = nullptr;
    listen_watch = nullptr;

    // Exactly one bind and one listen must have happened, in this order.
    EXPECT_EQ(seen, (std::vector<std::string>{"bind elsewhere", "listen, mode 600"}));
    struct stat status;
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(DockerHttpServer::is_answering(path));
    // Nothing is left beside it under the temporary name.
    std::string listing = [&] {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(folder + "/run/sub"))
            names += entry.path().filename().string() + " ";
        return names;
    }();
    // Only docker.sock remains, so the temporary name was moved into place and not left beside it.
    EXPECT_EQ(listing, "docker.sock ");
}

// A handler that holds its connection until released, so that tests can fill the server.
struct HeldConnections {
    std::mutex gate;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
    std::vector<std::shared_ptr<HttpConnection>> relayed;  // handed over, as after a hijack

    // The first `hold` connections count in held. With hand_over, a connection is pushed to
    // relayed and the handler returns while the shared_ptr keeps it alive. Otherwise the handler
    // blocks until release. Every later connection is served at once.
    ConnectionHandler handler(int hold, bool hand_over) {
        return [this, hold, hand_over](std::shared_ptr<HttpConnection> connection) {
            auto next = connection->read_request();
            std::unique_lock lock(gate);
            if (held < hold) {
                held++;
                changed.notify_all();
                if (hand_over) {
                    relayed.push_back(connection);  // the handler ends; the "relay" keeps it
                    return;
                }
                changed.wait(lock, [&] { return release; });
            }
            connection->respond(200, "served");
            connection->close();
        };
    }
    void wait_for(int count) {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return held >= count; });
    }
    // Clearing relayed drops the last references to handed-over connections, which is what lets
    // their slots come back.
    void let_go() {
        std::lock_guard lock(gate);
        release = true;
        relayed.clear();
        changed.notify_all();
    }
};

// Waits until `done` holds; false only when it never does (a minute is no measure of
// speed, only a guard against a hanging test).
template <typename Done>
bool settle(Done done) {
    // Polls every 1 ms, 60000 times, about a minute, then checks one last time.
    for (int waits = 0; waits < 60000; waits++) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST_F(DockerHttpServerTest, ConnectionsBeyondTheLimitAreRefused) {
    HeldConnections held;
    // The limit is 2, and both slots are held by blocked handlers before the third client
    // connects.
    DockerHttpServer server(path, held.handler(2, false), 2);
    server.start();
    std::vector<std::thread> clients;
    std::vector<std::string> answers(2);
    for (int i = 0; i < 2; i++)
        clients.emplace_back([&, i] { answers[i] = round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n"); });
    held.wait_for(2);
    EXPECT_EQ(server.connections(), 2u);

    std::string refused = round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(refused.find("{\"message\":\"The engine is serving 2 connections"), std::string::npos) << refused;
    // The refused connection took no slot, so the count stays 2.
    EXPECT_EQ(server.connections(), 2u);

    held.let_go();
    for (auto& client : clients) client.join();
    for (const auto& answer : answers) EXPECT_NE(answer.find("\r\n\r\nserved"), std::string::npos) << answer;
    ASSERT_TRUE(settle([&] { return server.connections() == 0; }));
    // held has already reached its count of 2, so this request is served at once instead of being
    // held.
    EXPECT_NE(round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n").find("\r\n\r\nserved"), std::string::npos);
}

TEST_F(DockerHttpServerTest, AHandedOverConnectionKeepsItsSlot) {
    HeldConnections held;
    DockerHttpServer server(path, held.handler(1, true), 1);
    server.start();
    int client = connect_to(path);
    ASSERT_GE(client, 0);
    std::string request = "POST /attach HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    held.wait_for(1);
    // The handler has returned, but the connection lives on in the "relay".
    EXPECT_EQ(round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    held.let_go();
    ASSERT_TRUE(settle([&] { return server.connections() == 0; }));
    EXPECT_NE(round_trip(path, "GET /_ping HTTP/1.1\r\n\r\n").find("\r\n\r\nserved"), std::string::npos);
    ::close(client);
}


// Reads one answer of `fd` (head and its Content-Length body); empty when the stream ended.
std::string read_answer(int fd) {
    // Returns exactly one answer and drops any bytes read beyond it. For a head ending at index e
    // with "Content-Length: 10", it returns the first e+4+10 bytes. Without that header the body
    // counts as empty.
    std::string data;
    char buffer[4096];
    while (true) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto at = data.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
            if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return "";
        data.append(buffer, static_cast<size_t>(got));
    }
}

// Whether the server closed `fd` within `most` (a receive gives the end of the stream).
bool closed_within(int fd, std::chrono::milliseconds most) {
    // 10000 ms gives 10 s and 0 µs; 1500 ms would give 1 s and 500000 µs. A timed-out receive
    // gives -1 with another errno, so it counts as not closed.
    timeval timeout{static_cast<time_t>(most.count() / 1000), static_cast<suseconds_t>(most.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    ssize_t got = ::recv(fd, &byte, 1, 0);
    // A socket closed with the client's bytes unread ends as a reset.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Counts the handlers running now and all that ever ran.
struct CountedHandlers {
    // running drops only after close, so it reads 0 only once every handler has finished with its
    // connection.
    std::atomic<int> running{0}, ran{0};
    ConnectionHandler handler() {
        return [this](std::shared_ptr<HttpConnection> connection) {
            running++;
            ran++;
            while (auto next = connection->read_request()) {
                next->second.drain();
                connection->respond(200, "served " + next->first.path);
                if (next->first.header("connection") == "close") break;
            }
            connection->close();
            running--;
        };
    }
};

TEST_F(DockerHttpServerTest, IdleConnectionsLockNobodyOut) {
    CountedHandlers counted;
    // 300 silent connections against a limit of 4: all must wait with the server, none may start a
    // handler or take a slot, and eight more clients are still served one after another.
    DockerHttpServer server(path, counted.handler(), 4);
    server.start();
    std::vector<int> idle;
    for (int i = 0; i < 300; i++) {
        idle.push_back(connect_to(path));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(settle([&] { return server.waiting() == 300u; }));
    // None of them holds a request slot or a thread.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(counted.ran.load(), 0);
    for (int i = 0; i < 8; i++) {
        std::string answer = round_trip(path, "GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(answer.find("\r\n\r\nserved _ping"), std::string::npos) << answer;
    }
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(settle([&] { return server.waiting() == 0u; }));
}

TEST_F(DockerHttpServerTest, HeadsThatDontComeWholeInTimeAreClosed) {
    CountedHandlers counted;
    DockerHttpServer server(path, counted.handler());
    // The first value bounds how long a head may take to come whole and is short against the 10 s
    // checks; the second, for kept-alive waits, is set far longer so that it does not interfere.
    server.set_timeouts(300'000, 60'000'000);
    server.start();
    int silent = connect_to(path), partial = connect_to(path);
    ASSERT_GE(silent, 0);
    ASSERT_GE(partial, 0);
    std::string part = "GET /_ping HTTP/1.1\r\nHost: docker\r\n";
    ::send(partial, part.data(), part.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_within(silent, 10000ms));
    EXPECT_TRUE(closed_within(partial, 10000ms));
    // No handler ran, so the server reads heads itself and hands a connection over only once a
    // head is whole.
    EXPECT_EQ(counted.ran.load(), 0);
    ASSERT_TRUE(settle([&] { return server.waiting() == 0u; }));
    ::close(silent);
    ::close(partial);
}

TEST_F(DockerHttpServerTest, AKeptAliveConnectionWaitsWithoutAThread) {
    CountedHandlers counted;
    // There is a single slot. After "/one" is answered, read_request finds no further request, so
    // the handler ends and the connection goes back to wait with the server.
    DockerHttpServer server(path, counted.handler(), 1);
    server.start();
    int client = connect_to(path);
    ASSERT_GE(client, 0);
    std::string request = "GET /one HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_answer(client).find("served one"), std::string::npos);
    // Between requests the handler has ended and the connection waits with the server,
    // holding no request slot: the only slot serves another client meanwhile.
    ASSERT_TRUE(settle([&] { return counted.running.load() == 0 && server.waiting() == 1u; }));
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_NE(round_trip(path, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n").find("served other"),
              std::string::npos);
    ASSERT_TRUE(settle([&] { return server.connections() == 0u; }));  // its thread let go of the slot
    // The next request on the kept connection is served by a new thread.
    request = "GET /two HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_answer(client).find("served two"), std::string::npos);
    // Three handlers ran: one for /one, one for /other, and a new one for /two on the kept
    // connection.
    EXPECT_EQ(counted.ran.load(), 3);
    ::close(client);
    ASSERT_TRUE(settle([&] { return server.waiting() == 0u; }));
}

TEST_F(DockerHttpServerTest, AKeptAliveConnectionIdleTooLongIsClosed) {
    CountedHandlers counted;
    DockerHttpServer server(path, counted.handler());
    // Here the head timeout is the long one and the keep-alive timeout the short one, so the
    // connection is closed only after its answer, while it waits idle.
    server.set_timeouts(10'000'000, 300'000);
    server.start();
    int client = connect_to(path);
    ASSERT_GE(client, 0);
    std::string request = "GET /one HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_answer(client).find("served one"), std::string::npos);
    EXPECT_TRUE(closed_within(client, 10000ms));
    ::close(client);
}

TEST_F(DockerHttpServerTest, StopClosesTheConnectionsThatWait) {
    CountedHandlers counted;
    DockerHttpServer server(path, counted.handler());
    server.start();
    int fresh = connect_to(path), kept = connect_to(path);
    std::string request = "GET /one HTTP/1.1\r\n\r\n";
    ::send(kept, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_answer(kept).find("served one"), std::string::npos);
    // Two connections are waiting now: fresh never sent a head, and kept is between requests. Stop
    // must close both.
    ASSERT_TRUE(settle([&] { return server.waiting() == 2u; }));
    server.stop();
    EXPECT_TRUE(closed_within(fresh, 10000ms));
    EXPECT_TRUE(closed_within(kept, 10000ms));
    ::close(fresh);
    ::close(kept);
}


TEST_F(DockerHttpServerTest, AServerWithoutHeadsHandsConnectionsOverAtOnce) {
    std::atomic<int> ran{0};
    DockerHttpServer server(path, [&](std::shared_ptr<HttpConnection> connection) {
        ran++;
        connection->write("hello");
        connection->close();
    });
    // Without heads, the handler runs as soon as a client connects, with no request read first.
    // Its write sends raw bytes, so the client receives exactly "hello".
    server.serve_without_heads();
    server.start();
    int client = connect_to(path);  // sends nothing: the server speaks first
    ASSERT_GE(client, 0);
    char buffer[16];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "hello");
    EXPECT_EQ(ran.load(), 1);
    ::close(client);
}

}  // namespace
}  // namespace Torka::Containers
