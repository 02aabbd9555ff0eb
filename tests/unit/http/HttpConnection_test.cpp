/*
 * Tests HttpConnection, the server side of one HTTP/1.1 socket. It covers answer heads and reason
 * phrases, whole, JSON, error and chunked answers, hijacking into a raw stream, and line and byte
 * reads through the connection's buffer. It also covers lifecycle and peer state, naming the
 * client process, named data, and the serving rules: request slots, idle slots, head and idle
 * timeouts, and parking. Most tests pair a connection with a client socket through HttpTestPeer
 * and send raw request bytes. They call read_request for each request before answering, then
 * compare exactly what the client received. Serving tests add ConnectionLimit objects and check
 * slots in use as requests start, finish and wait.
 */
#include "http/HttpConnection.h"

#include "HttpTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {
namespace {

using Testing::HttpTestPeer;
using namespace std::chrono_literals;

// Fixed headers that every answer head carries right after the status line and before any headers
// the caller gives.
const std::string SERVER_HEADERS =
    "Api-Version: 1.52\r\nDocker-Experimental: false\r\nOstype: linux\r\nServer: Docker/29.0.0-torka (linux)\r\n";

TEST(HttpConnectionHead, ServerHeadersComeFirstThenTheGivenOnes) {
    // head joins the status line, the server headers and each given line with CRLF, then adds the
    // empty line that ends the head.
    EXPECT_EQ(HttpConnection::head(200, {"X-A: 1", "X-B: 2"}),
              "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "X-A: 1\r\nX-B: 2\r\n\r\n");
    EXPECT_EQ(HttpConnection::head(404), "HTTP/1.1 404 Not Found\r\n" + SERVER_HEADERS + "\r\n");
}

TEST(HttpConnectionHead, ReasonPhrases) {
    // Statuses without a phrase of their own, such as 206, 418, 499 and 0, get the generic
    // "Status". 101 gets "UPGRADED", the phrase hijack heads use.
    const std::pair<int, const char*> cases[] = {
        {101, "UPGRADED"}, {200, "OK"}, {201, "Created"}, {204, "No Content"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {406, "Not Acceptable"}, {409, "Conflict"}, {499, "Status"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {503, "Service Unavailable"}, {206, "Status"}, {418, "Status"}, {0, "Status"},
    };
    for (const auto& [status, phrase] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(HttpConnection::reason(status), phrase);
    }
}

struct RespondCase {
    std::string name;
    std::string method;
    int status;
    std::string data;
    std::string content_type;
    HttpConnection::HeaderLines headers;
    std::string expected;
};

TEST(HttpConnectionAnswers, RespondWritesHeadAndDataAsOneAnswer) {
    // respond puts the given headers before Content-Type and Content-Length. A HEAD request keeps
    // Content-Length: 2 but sends no data. 204 and 304 answers carry neither type nor length.
    const RespondCase cases[] = {
        {"ping", "GET", 200, "OK", "text/plain; charset=utf-8", {"Cache-Control: no-cache, no-store, must-revalidate"},
         "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS +
             "Cache-Control: no-cache, no-store, must-revalidate\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Length: 2\r\n\r\nOK"},
        {"no data", "GET", 201, "", "application/json", {},
         "HTTP/1.1 201 Created\r\n" + SERVER_HEADERS + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"HEAD keeps the length but drops the data", "HEAD", 200, "OK", "text/plain", {},
         "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n"},
        {"204 has neither type nor length", "POST", 204, "", "text/plain", {},
         "HTTP/1.1 204 No Content\r\n" + SERVER_HEADERS + "\r\n"},
        {"304 has neither type nor length", "GET", 304, "", "text/plain", {"X: 1"},
         "HTTP/1.1 304 Not Modified\r\n" + SERVER_HEADERS + "X: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        peer.send(c.method + " /x HTTP/1.1\r\n\r\n", false);
        // An answer goes to a request already read, so each case reads its request first.
        ASSERT_TRUE(peer.connection->read_request());
        peer.connection->respond(c.status, c.data, c.content_type, c.headers);
        EXPECT_EQ(peer.answer(), c.expected);
    }
}

TEST(HttpConnectionAnswers, JsonAndErrorAnswers) {
    HttpTestPeer peer;
    peer.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n", false);
    ASSERT_TRUE(peer.connection->read_request());
    // The JSON keeps member order "b" then "a" and ends with a newline. {"b":1,"a":"x"} is 15
    // characters, plus the newline gives Content-Length 16.
    peer.connection->respond_json(200, Json::parse(R"({"b":1,"a":"x"})"), {"X: y"});
    ASSERT_TRUE(peer.connection->read_request());
    // Error bodies are {"message":...} plus a newline. The 20-character message gives 12 + 20 + 2
    // + 1 = 35 bytes. The escaped quotes in the 404 text give 41 bytes.
    peer.connection->error(499, "the client went away");
    ASSERT_TRUE(peer.connection->read_request());
    peer.connection->error(404, "No such container: \"abc\"");
    EXPECT_EQ(peer.answer(),
              "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS +
                  "X: y\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"b\":1,\"a\":\"x\"}\n"
                  "HTTP/1.1 499 Status\r\n" + SERVER_HEADERS +
                  "Content-Type: application/json\r\nContent-Length: 35\r\n\r\n{\"message\":\"the client went away\"}\n"
                  "HTTP/1.1 404 Not Found\r\n" + SERVER_HEADERS +
                  "Content-Type: application/json\r\nContent-Length: 41\r\n\r\n"
                  "{\"message\":\"No such container: \\\"abc\\\"\"}\n");
}

TEST(HttpConnectionAnswers, LargeAnswersArriveWhole) {
    // 4 MiB plus 7 bytes is 4194311. That is more than a socket buffer holds, so the client reads
    // in another thread; without it, respond would block.
    std::string data(4 * 1024 * 1024 + 7, 'z');
    HttpTestPeer peer;
    auto received = std::async(std::launch::async, [&] { return peer.received_all(); });
    peer.connection->respond(200, data, "application/octet-stream");
    // close_write ends the client's stream, so received_all can return.
    peer.connection->close_write();
    std::string all = received.get();
    std::string head = "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS +
                       "Content-Type: application/octet-stream\r\nContent-Length: 4194311\r\n\r\n";
    ASSERT_EQ(all.size(), head.size() + data.size());
    EXPECT_EQ(all.substr(0, head.size()), head);
    EXPECT_EQ(all.substr(head.size()), data);
}

TEST(HttpConnectionAnswers, ChunkedStreams) {
    HttpTestPeer peer;
    peer.connection->start_chunked(200, "application/json");
    // Chunk sizes are hex. "abc" is 3, and the empty chunk writes nothing, since a zero-size chunk
    // would end the stream. chunk_json adds a newline: 20 characters plus one is 0x15. 300 bytes
    // is 0x12c.
    EXPECT_TRUE(peer.connection->chunk("abc"));
    EXPECT_TRUE(peer.connection->chunk(""));
    EXPECT_TRUE(peer.connection->chunk_json(Json::parse(R"({"status":"Pulling"})")));
    EXPECT_TRUE(peer.connection->chunk(std::string(300, 'q')));
    peer.connection->end_chunks();
    EXPECT_EQ(peer.answer(), "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS +
                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n15\r\n{\"status\":\"Pulling\"}\n\r\n12c\r\n" +
                                 std::string(300, 'q') + "\r\n0\r\n\r\n");
}

TEST(HttpConnectionAnswers, ChunkIsFalseOnceTheClientIsGone) {
    {
        HttpTestPeer peer;
        peer.connection->start_chunked(200, "application/json");
        ::shutdown(peer.client, SHUT_RDWR);
        ::close(peer.client);
        peer.client = -1;
        bool sent = true;
        // The loop stops at the first false. The test only requires that some write within three
        // fails once the client is gone.
        for (int i = 0; i < 3 && sent; i++) sent = peer.connection->chunk("x");
        EXPECT_FALSE(sent);
        // Once the client closed its socket, the connection reports it both as closed by the peer
        // and as the peer being gone.
        EXPECT_TRUE(peer.connection->is_closed_by_peer());
        EXPECT_TRUE(peer.connection->is_peer_gone());
        EXPECT_FALSE(peer.connection->write("more"));
    }
    {
        HttpTestPeer peer;
        // After the server's own close, chunk and write fail and respond sends nothing, so the
        // client reads an empty stream.
        peer.connection->close();
        EXPECT_TRUE(peer.connection->is_closed());
        EXPECT_FALSE(peer.connection->chunk("x"));
        EXPECT_FALSE(peer.connection->write("x"));
        peer.connection->respond(200, "not sent");
        EXPECT_EQ(peer.received_all(), "");
    }
}

TEST(HttpConnectionAnswers, HijackHeads) {
    {
        HttpTestPeer peer;
        // With true, the head is 101 UPGRADED with Connection and Upgrade headers. With false, it
        // is a 200 with only the content type and no length, since the raw stream runs until it
        // ends.
        peer.connection->hijack(true, "application/vnd.docker.multiplexed-stream");
        EXPECT_EQ(peer.answer(), "HTTP/1.1 101 UPGRADED\r\n" + SERVER_HEADERS +
                                     "Content-Type: application/vnd.docker.multiplexed-stream\r\n"
                                     "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
    }
    {
        HttpTestPeer peer;
        peer.connection->hijack(false, "application/vnd.docker.raw-stream");
        EXPECT_EQ(peer.answer(),
                  "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: application/vnd.docker.raw-stream\r\n\r\n");
    }
}

// A client that reads the head through a buffer and then takes the bare socket must not
// find stream bytes in that buffer: the stream waits until the head was read.
TEST(HttpConnectionAnswers, AHijackedStreamFollowsTheHeadOnceTheClientReadIt) {
    HttpTestPeer peer;
    // Hijacks and writes stream bytes from another thread while the client reads.
    std::thread server([&] {
        peer.connection->hijack(true, "application/vnd.docker.raw-stream");
        peer.connection->write("stream bytes");
        peer.connection->end_stream();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    char buffer[8192];
    // After a 30 ms delay, one recv must return the head and nothing after it: the stream bytes
    // are held back until the client has read the head.
    ssize_t got = ::recv(peer.client, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    std::string first(buffer, static_cast<size_t>(got));
    EXPECT_TRUE(first.ends_with("Upgrade: tcp\r\n\r\n")) << first;
    EXPECT_EQ(peer.received_all(), "stream bytes");
    server.join();
}

// After a hijack the bytes that came right behind the request are read first.
// A failure after an answer began must never write a second answer into it: the stream
// ends instead, so the client sees a broken answer rather than a corrupt one.
TEST(HttpConnectionAnswers, AnErrorAfterTheHeadEndsTheStream) {
    const std::string chunked_head =
        "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::function<void(HttpConnection&)> begin;
        std::string expected;  // everything the client receives before the end
    };
    const Case cases[] = {
        {"chunked stream", [](HttpConnection& c) { c.start_chunked(200, "application/json"); c.chunk("{}\n"); },
         chunked_head + "3\r\n{}\n\r\n"},
        {"upgraded hijack", [](HttpConnection& c) { c.hijack(true, "application/vnd.docker.raw-stream"); c.write("out"); },
         "HTTP/1.1 101 UPGRADED\r\n" + SERVER_HEADERS +
             "Content-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nout"},
        {"plain hijack", [](HttpConnection& c) { c.hijack(false, "application/vnd.docker.raw-stream"); },
         "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: application/vnd.docker.raw-stream\r\n\r\n"},
        {"whole answer", [](HttpConnection& c) { c.respond(200, "OK"); },
         "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nOK"},
    };
    // Each way of starting an answer is followed by error(500). The connection must close, and the
    // client must receive only what had already begun, with no second head.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        peer.send("POST /x HTTP/1.1\r\n\r\n", false);
        ASSERT_TRUE(peer.connection->read_request());
        EXPECT_FALSE(peer.connection->head_sent());
        c.begin(*peer.connection);
        EXPECT_TRUE(peer.connection->head_sent());
        peer.connection->error(500, "it failed halfway");
        EXPECT_TRUE(peer.connection->is_closed());
        // The client's read ends without the connection's close_write: the stream is over.
        EXPECT_EQ(peer.received_all(), c.expected);
        // A closed connection gives no further request.
        EXPECT_FALSE(peer.connection->read_request());
    }
}

TEST(HttpConnectionAnswers, ASecondAnswerToOneRequestEndsTheStream) {
    HttpTestPeer peer;
    peer.send("GET /x HTTP/1.1\r\n\r\n", false);
    ASSERT_TRUE(peer.connection->read_request());
    // The second respond finds the head already sent, so it closes the connection and only the
    // first answer reaches the client.
    peer.connection->respond(200, "first");
    peer.connection->respond(200, "second");
    EXPECT_TRUE(peer.connection->is_closed());
    EXPECT_EQ(peer.received_all(),
              "HTTP/1.1 200 OK\r\n" + SERVER_HEADERS + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nfirst");
}

TEST(HttpConnectionAnswers, EachRequestGetsItsOwnAnswer) {
    HttpTestPeer peer;
    peer.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false);
    ASSERT_TRUE(peer.connection->read_request());
    peer.connection->start_chunked(200, "application/json");
    peer.connection->end_chunks();
    // Reading the next request starts a new answer: head_sent is false again. The 404 then follows
    // the "0\r\n\r\n" terminator as a normal answer and leaves the connection open.
    ASSERT_TRUE(peer.connection->read_request());
    EXPECT_FALSE(peer.connection->head_sent());
    peer.connection->error(404, "page not found");
    EXPECT_FALSE(peer.connection->is_closed());
    std::string all = peer.answer();
    EXPECT_NE(all.find("0\r\n\r\nHTTP/1.1 404 Not Found\r\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("{\"message\":\"page not found\"}\n"));
}

TEST(HttpConnectionStreams, DuplexReadsThroughTheBufferThenTheSocket) {
    HttpTestPeer peer;
    // "early stdin" comes in the same send as the head, so read_request leaves it in the
    // connection's buffer.
    peer.send("POST /containers/x/attach HTTP/1.1\r\nUpgrade: tcp\r\n\r\nearly stdin", false);
    auto next = peer.connection->read_request();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->first.wants_upgrade());
    peer.finish_sending();
    peer.connection->hijack(true, "application/vnd.docker.raw-stream");

    char buffer[5];
    std::string got;
    // 11 is the length of "early stdin". read_into returns at most 5 bytes at a time, the size of
    // the buffer, and serves buffered bytes before the socket.
    while (got.size() < 11) {
        size_t count = peer.connection->read_into(buffer);
        ASSERT_GT(count, 0u);
        got.append(buffer, count);
    }
    EXPECT_EQ(got, "early stdin");
    peer.send(" later");
    got.clear();
    while (size_t count = peer.connection->read_into(buffer)) got.append(buffer, count);
    EXPECT_EQ(got, " later");
    EXPECT_EQ(peer.connection->read_into(buffer), 0u);  // and stays at the end
    EXPECT_TRUE(peer.connection->is_peer_gone());

    EXPECT_TRUE(peer.connection->write("output"));
    // An empty write still counts as sent.
    EXPECT_TRUE(peer.connection->write(""));
    std::string answer = peer.answer();
    EXPECT_EQ(answer.substr(answer.size() - 6), "output");
}

TEST(HttpConnectionStreams, TakeBufferedHandsOverWhatWasReceived) {
    HttpTestPeer peer;
    peer.send("GET /session HTTP/1.1\r\n\r\nPRI * HTTP/2.0\r\n");
    ASSERT_TRUE(peer.connection->read_request());
    peer.finish_sending();
    // take_buffered gives the bytes already read past the request head and empties the buffer, so
    // a second call returns "".
    std::string taken = peer.connection->take_buffered();
    EXPECT_EQ(taken, "PRI * HTTP/2.0\r\n");
    EXPECT_EQ(peer.connection->take_buffered(), "");
}

struct LineCase {
    std::string name;
    std::string input;
    size_t limit;
    std::vector<std::string> lines;  // every line read before the first none
};

TEST(HttpConnectionReading, ReadLine) {
    // Only one carriage return before the newline is dropped. Each invalid byte becomes U+FFFD. A
    // 4-character line passes a limit of 5; a 5-character line fails. A last line without a
    // newline is not returned. The final case needs the buffer to grow past its usual size.
    const LineCase cases[] = {
        {"crlf and lf", "a\r\nb\nc\r\n", 100, {"a", "b", "c"}},
        {"only one carriage return is dropped", "a\r\r\n", 100, {"a\r"}},
        {"carriage return elsewhere stays", "a\rb\n", 100, {"a\rb"}},
        {"no newline at the end", "a\nrest", 100, {"a"}},
        {"empty lines", "\n\r\n", 100, {"", ""}},
        {"invalid UTF-8", "\xff\xfe ok\n", 100, {"\xEF\xBF\xBD\xEF\xBF\xBD ok"}},
        {"line under the limit", "abcd\n", 5, {"abcd"}},
        {"line at the limit fails", "abcde\n", 5, {}},
        {"buffer grows for long lines", std::string(200000, 'l') + "\nnext\n", 1048576,
         {std::string(200000, 'l'), "next"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestPeer peer;
        peer.send(c.input);
        std::vector<std::string> lines;
        while (auto line = peer.connection->read_line(c.limit)) lines.push_back(*line);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(HttpConnectionReading, ReadAndReadExactly) {
    HttpTestPeer peer;
    peer.send("0123456789");
    EXPECT_EQ(peer.connection->read_exactly(4), "0123");
    EXPECT_EQ(peer.connection->read(3), "456");
    // The failed read_exactly uses up the last 3 bytes, since the read after it finds nothing.
    EXPECT_EQ(peer.connection->read_exactly(5), std::nullopt);  // only 3 bytes were left
    EXPECT_EQ(peer.connection->read(3), std::nullopt);
}

TEST(HttpConnectionReading, NonBlockingDescriptorsAreMadeBlocking) {
    int fds[2];
    // The socket starts non-blocking, and the request arrives only after 50 ms. read_request still
    // waits for it instead of failing at once.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    auto connection = std::make_shared<HttpConnection>(fds[1]);
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        std::string request = "GET /_ping HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(fds[0], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    });
    auto next = connection->read_request();
    late.join();
    ASSERT_TRUE(next);
    // The request path is kept without its leading slash.
    EXPECT_EQ(next->first.path, "_ping");
    ::close(fds[0]);
}

TEST(HttpConnectionLifecycle, EndStreamAndCloseWakeABlockedReader) {
    for (bool use_close : {false, true}) {
        SCOPED_TRACE(use_close ? "close" : "end_stream");
        HttpTestPeer peer;
        // The reader blocks in another thread until end_stream or close from this thread wakes it
        // with none.
        auto reader = std::async(std::launch::async, [&] { return peer.connection->read_request().has_value(); });
        std::this_thread::sleep_for(50ms);
        if (use_close) peer.connection->close();
        else peer.connection->end_stream();
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(reader.get());
        EXPECT_TRUE(peer.connection->is_peer_gone());
        // end_stream ends reading and writing but leaves the connection open. Only close marks it
        // closed.
        EXPECT_EQ(peer.connection->is_closed(), use_close);
        EXPECT_EQ(peer.received_all(), "");  // the client sees the end
        // Closing again after close or end_stream must do no harm.
        peer.connection->close();
        peer.connection->close();  // idempotent
    }
}

TEST(HttpConnectionLifecycle, PeerStateFollowsTheClient) {
    HttpTestPeer peer;
    EXPECT_FALSE(peer.connection->is_peer_gone());
    EXPECT_FALSE(peer.connection->is_closed_by_peer());
    // A half-close is seen only once the reader meets the end of the stream.
    ::shutdown(peer.client, SHUT_WR);
    // is_closed_by_peer stays false after a half-close. It turns true only after the client closes
    // its socket completely.
    EXPECT_FALSE(peer.connection->is_closed_by_peer());
    EXPECT_FALSE(peer.connection->read_request());
    // Meeting the end of the stream is what makes the peer count as gone.
    EXPECT_TRUE(peer.connection->is_peer_gone());
    EXPECT_FALSE(peer.connection->is_closed_by_peer());
    ::close(peer.client);
    peer.client = -1;
    EXPECT_TRUE(peer.connection->is_closed_by_peer());
}

TEST(HttpConnectionLifecycle, BorrowedDescriptorsStayOpen) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // A BORROWED descriptor stays open after close and destruction. The default ownership
        // closes it when the connection is destroyed, so fcntl then fails.
        auto connection = std::make_shared<HttpConnection>(fds[1], "a guest", HttpConnection::FdOwnership::BORROWED);
        connection->close();
    }
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[1]);
    {
        auto connection = std::make_shared<HttpConnection>(fds[0]);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

// Answers and chunks from several threads never interleave on the wire.
TEST(HttpConnectionLifecycle, ConcurrentChunksStayWhole) {
    HttpTestPeer peer;
    // The client reads in another thread so the writers never block on a full socket.
    auto received = std::async(std::launch::async, [&] { return peer.received_all(); });
    peer.connection->start_chunked(200, "text/plain");
    std::vector<std::thread> writers;
    for (char mark : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&, mark] {
            // Chunks have different lengths, 1000 + i * 37, up to 12063 bytes. A torn or
            // interleaved write would show as a chunk with mixed marks or a bad size line.
            for (int i = 0; i < 300; i++) peer.connection->chunk(std::string(1000 + i * 37, mark));
        });
    }
    for (auto& writer : writers) writer.join();
    peer.connection->end_chunks();
    peer.connection->close_write();
    std::string all = received.get();

    size_t at = all.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    at += 4;
    std::map<char, int> counts;
    // Walks the chunked body: a hex size line, that many bytes of one mark, then CRLF, until the
    // zero chunk. Every chunk must arrive whole.
    while (true) {
        size_t line_end = all.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos);
        size_t size = std::stoul(all.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) break;
        std::string data = all.substr(at, size);
        ASSERT_EQ(data, std::string(size, data[0]));
        ASSERT_EQ(all.substr(at + size, 2), "\r\n");
        counts[data[0]]++;
        at += size + 2;
    }
    EXPECT_EQ(counts, (std::map<char, int>{{'a', 300}, {'b', 300}, {'c', 300}, {'d', 300}}));
}

TEST(HttpConnectionClient, NamesThePeerProcessAndItsAncestors) {
    HttpTestPeer peer;
    // For a socket pair within one process, the peer credentials name this test process itself.
    EXPECT_EQ(peer.connection->client_process_id(), ::getpid());
    std::string client = peer.connection->client();
    std::string self = " " + std::to_string(::getpid());
    // Entries are joined by " ← " and each ends in " <pid>". The first entry is this process, and
    // the parent follows when it is above 1.
    auto first_end = client.find(" \u2190 ");
    std::string first = client.substr(0, first_end);
    EXPECT_GT(first.size(), self.size());
    EXPECT_EQ(first.substr(first.size() - self.size()), self) << client;
    if (::getppid() > 1) {
        EXPECT_NE(first_end, std::string::npos) << client;
        EXPECT_NE(client.find(" " + std::to_string(::getppid())), std::string::npos) << client;
    }
    // The description is computed once and returned unchanged afterwards.
    EXPECT_EQ(peer.connection->client(), client);  // computed once
}

TEST(HttpConnectionClient, DescriptionsOfUnknownProcesses) {
    // Ids of 0 or below get the unnamed wording. Process 1, and ids with no process, give just
    // "process N". A chain has at most four entries.
    EXPECT_EQ(HttpConnection::describe(0), "a client the system doesn't name");
    EXPECT_EQ(HttpConnection::describe(-3), "a client the system doesn't name");
    EXPECT_EQ(HttpConnection::describe(1), "process 1");  // the walk never names process 1
    EXPECT_EQ(HttpConnection::describe(999999999), "process 999999999");
    // At most four entries: three arrows.
    std::string chain = HttpConnection::describe(::getpid());
    size_t arrows = 0;
    for (size_t at = chain.find("\u2190"); at != std::string::npos; at = chain.find("\u2190", at + 1)) arrows++;
    EXPECT_LE(arrows, 3u);
}

TEST(HttpConnectionClient, FixedDescriptionsAreKept) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A description given at construction is returned as is, and the process id is then 0.
    auto connection = std::make_shared<HttpConnection>(fds[1], "a container, through Docker's socket in the VM");
    EXPECT_EQ(connection->client(), "a container, through Docker's socket in the VM");
    EXPECT_EQ(connection->client_process_id(), 0);
    ::close(fds[0]);
}

TEST(HttpConnectionClient, NoCredentialsGiveAnUnnamedClient) {
    int fds[2];
    // A pipe carries no peer credentials, so the client is unnamed and its process id is 0.
    ASSERT_EQ(::pipe(fds), 0);
    auto connection = std::make_shared<HttpConnection>(fds[0]);
    EXPECT_EQ(connection->client_process_id(), 0);
    EXPECT_EQ(connection->client(), "a client the system doesn't name");
    ::close(fds[1]);
}

TEST(HttpConnectionData, KeepsNamedObjects) {
    HttpTestPeer peer;
    EXPECT_EQ(peer.connection->data("torka-guest-socket"), nullptr);
    auto socket = std::make_shared<int>(42);
    // Named data holds a shared pointer of any type. Setting null under the same name clears it.
    peer.connection->set_data("torka-guest-socket", socket);
    EXPECT_EQ(std::static_pointer_cast<int>(peer.connection->data("torka-guest-socket")), socket);
    peer.connection->set_data("torka-guest-socket", nullptr);
    EXPECT_EQ(peer.connection->data("torka-guest-socket"), nullptr);
}

TEST(HttpConnectionData, BodiesKeepTheirConnectionAlive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_EQ(::send(fds[0], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::optional<std::pair<HttpRequest, HttpBody>> next;
    {
        auto connection = std::make_shared<HttpConnection>(fds[1]);
        // The connection's last named owner goes away here. The body keeps the connection alive,
        // so read_all still reads "abc".
        next = connection->read_request();
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(next->second.read_all(100), "abc");
    ::close(fds[0]);
}


// ---- Serving rules: what a connection holds while it waits ----

// Sends `bytes` from the test peer's client side now.
void client_sends(HttpTestPeer& peer, const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a gone peer fail with an error instead of raising SIGPIPE. The
    // whole request must go out in one call.
    ASSERT_EQ(::send(peer.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits until `done` holds (a minute is only a guard against a hanging test).
template <typename Done>
bool settles(Done done) {
    // Polls every millisecond, up to 60000 times, and checks once more after the last wait.
    for (int waits = 0; waits < 60000; waits++) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(HttpConnectionServing, ARequestHoldsASlotOnlyWhileItIsInProgress) {
    ConnectionLimit limit(1);
    HttpTestPeer peer;
    HttpConnection::Rules rules;
    rules.requests = limit;
    peer.connection->set_rules(rules);
    client_sends(peer, "GET /one HTTP/1.1\r\n\r\n");
    auto first = peer.connection->read_request();
    ASSERT_TRUE(first);
    // The slot is held from the moment the request is read until its answer is done.
    EXPECT_EQ(limit.in_use(), 1u);
    peer.connection->respond(200, "one");

    // Waiting for the next request holds no slot: another connection's request gets it.
    auto next = std::async(std::launch::async, [&] { return peer.connection->read_request(); });
    ASSERT_TRUE(settles([&] { return limit.in_use() == 0; }));
    auto other = limit.try_take();
    EXPECT_TRUE(other);
    other.reset();
    client_sends(peer, "GET /two HTTP/1.1\r\n\r\n");
    auto second = next.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.path, "two");
    EXPECT_EQ(limit.in_use(), 1u);
    // The bodies still hold the connection, so its slot is freed only once they and the peer's
    // pointer are all released.
    first.reset();  // the bodies keep their connection alive
    second.reset();
    peer.connection.reset();  // a connection that is gone gives its slot back
    EXPECT_EQ(limit.in_use(), 0u);
}

TEST(HttpConnectionServing, ARequestFindingNoSlotIsAnswered503) {
    ConnectionLimit limit(1);
    // The only slot is already taken, so the next request finds none.
    auto busy = limit.try_take();
    HttpTestPeer peer;
    HttpConnection::Rules rules;
    rules.requests = limit;
    peer.connection->set_rules(rules);
    client_sends(peer, "GET /_ping HTTP/1.1\r\n\r\n");
    // With no slot free, read_request answers 503 itself, closes the connection and gives none.
    // The message names the limit of 1 connections.
    EXPECT_FALSE(peer.connection->read_request());
    EXPECT_TRUE(peer.connection->is_closed());
    std::string answer = peer.received_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("The engine is serving 1 connections"), std::string::npos) << answer;
}

TEST(HttpConnectionServing, AHeadThatDoesntComeWholeInTimeEndsTheConnection) {
    struct Row {
        const char* name;
        std::string sent;
    } rows[] = {{"nothing", ""}, {"a request line", "GET / HTTP/1.1\r\n"}, {"half a header", "GET / HTTP/1.1\r\nHo"}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpTestPeer peer;
        HttpConnection::Rules rules;
        // 200 ms for a whole head. Each case must give none after at least 150 ms, the lower bound
        // leaving margin for the timer.
        rules.head_us = 200'000;
        peer.connection->set_rules(rules);
        if (!row.sent.empty()) client_sends(peer, row.sent);
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(peer.connection->read_request());
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 10s);
    }
}

TEST(HttpConnectionServing, AKeptAliveConnectionWaitsOnlySoLongForItsNextRequest) {
    HttpTestPeer peer;
    HttpConnection::Rules rules;
    // After an answer, the connection waits at most 200 ms for the next request before giving
    // none.
    rules.idle_us = 200'000;
    peer.connection->set_rules(rules);
    client_sends(peer, "GET /one HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peer.connection->read_request());
    peer.connection->respond(200, "one");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(peer.connection->read_request());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST(HttpConnectionServing, WithoutAnIdleSlotAConnectionEndsAfterItsAnswer) {
    ConnectionLimit idle(1);
    // Holding the only idle slot leaves none for this connection.
    auto taken = idle.try_take();
    HttpTestPeer peer;
    HttpConnection::Rules rules;
    rules.idle = idle;
    peer.connection->set_rules(rules);
    // Two requests at once: the second is there already, so it is served without waiting.
    client_sends(peer, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peer.connection->read_request());
    // The second request is already buffered, so it is served without needing an idle slot.
    auto second = peer.connection->read_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.path, "two");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(peer.connection->read_request());  // nothing sent and no idle slot: at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    taken.reset();

    // With a slot free it waits, holding that slot.
    HttpTestPeer waiting;
    waiting.connection->set_rules(rules);
    client_sends(waiting, "GET /one HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waiting.connection->read_request());
    auto next = std::async(std::launch::async, [&] { return waiting.connection->read_request(); });
    // Once the slot is free, the waiting reader holds it while blocked and gives it back when the
    // next request arrives.
    ASSERT_TRUE(settles([&] { return idle.in_use() == 1; }));
    client_sends(waiting, "GET /two HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(next.get());
    EXPECT_EQ(idle.in_use(), 0u);
}

TEST(HttpConnectionServing, AParkedConnectionIsLeftToItsServer) {
    ConnectionLimit limit(4);
    HttpTestPeer peer;
    HttpConnection::Rules rules;
    rules.requests = limit;
    rules.parks = true;
    // The connection starts with a request slot already taken for it.
    peer.connection->set_rules(rules, limit.try_take());
    client_sends(peer, "GET /one HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peer.connection->read_request());
    peer.connection->respond(200, "one");
    // Nothing under way: the handler gets none at once, without waiting.
    auto started = std::chrono::steady_clock::now();
    // With parks set and nothing buffered, read_request gives none at once. It marks the
    // connection parked and gives its slot back.
    EXPECT_FALSE(peer.connection->read_request());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(peer.connection->is_parked());
    EXPECT_FALSE(peer.connection->holds_request_slot());
    EXPECT_EQ(limit.in_use(), 0u);
    // close leaves a parked connection open, so the server can keep it.
    peer.connection->close();  // what the handler does after a none: the server keeps it
    EXPECT_FALSE(peer.connection->is_closed());

    client_sends(peer, "GET /two HTTP/1.1\r\n\r\n");
    // unpark gives the connection a new slot, and reading resumes with the request that has
    // arrived since.
    peer.connection->unpark(limit.try_take());
    auto second = peer.connection->read_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.path, "two");
    peer.connection->respond(200, "two");
    std::string answers = peer.answer();
    EXPECT_NE(answers.find("one"), std::string::npos);
    EXPECT_NE(answers.find("two"), std::string::npos);
}

TEST(HttpConnectionServing, ConnectionsMadeUnderThreadRulesTakeThemAndTheFirstSlot) {
    ConnectionLimit limit(1);
    HttpTestPeer outside;  // made before: no rules
    {
        HttpConnection::Rules rules;
        rules.requests = limit;
        // Connections made while this scope lives take its rules. The first of them also takes the
        // slot given here.
        HttpConnection::ThreadRules scope(rules, limit.try_take());
        HttpTestPeer first, second;
        EXPECT_TRUE(first.connection->holds_request_slot());
        EXPECT_FALSE(second.connection->holds_request_slot());
        // The first holds the only slot: the second's request is refused.
        client_sends(second, "GET /_ping HTTP/1.1\r\n\r\n");
        // The first connection holds the only slot, so the second's request is answered 503.
        EXPECT_FALSE(second.connection->read_request());
        EXPECT_EQ(second.received_all().rfind("HTTP/1.1 503 ", 0), 0u);
    }
    // The scope and its connections are gone, so the slot is free again.
    EXPECT_EQ(limit.in_use(), 0u);
    client_sends(outside, "GET /_ping HTTP/1.1\r\n\r\n");
    // A connection made before the scope has no rules and reads without taking a slot.
    EXPECT_TRUE(outside.connection->read_request());
    EXPECT_EQ(limit.in_use(), 0u);
}

}  // namespace
}  // namespace Torka::Containers
