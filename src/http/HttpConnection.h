#pragma once
#include "base/Duplex.h"
#include "base/JsonData.h"
#include "http/ConnectionLimit.h"
#include "http/HttpBody.h"
#include "http/HttpRequest.h"

#include <atomic>
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torka::Containers {

// One HTTP/1.1 connection of the API: it reads requests one after the other from
// a growing buffer and writes whole answers, chunked streams, or, after a
// hijack, a raw two-way stream (the Duplex operations).
//
// One answer per request: the first head written for a request (by respond,
// start_chunked or hijack) is the only one. A failure after that can't be told
// to the client as an answer of its own, so error() (and any later answer) ends
// the stream instead: the connection is closed and the client sees a chunked
// stream without its last chunk, or a raw stream that ends. Every streaming
// answer (attach, logs, exec, events, pull progress) relies on this, and so does
// the router's error path.
//
// Threads: one thread reads at a time (the connection's own thread, or the
// relay it was handed to after a hijack). Writes may come from several threads;
// `write_gate` keeps every head, answer, chunk and shutdown whole on the wire.
//
// The descriptor stays open until the last owner lets go, even after close():
// close() shuts both directions down, which wakes any thread blocked on the
// socket, but a thread still inside recv() must never see its descriptor
// number reused by another file.
//
// What a client may hold: a request's head must come whole within its time (Rules), a
// kept-alive connection may wait that long for its next request, and a server's rules
// count only requests in progress against its limit. A server that parks its connections
// takes back one with no next request under way (read_request ends with none and
// is_parked()), so that an idle connection holds no thread and no buffer.
class HttpConnection final : public Duplex, public std::enable_shared_from_this<HttpConnection> {
public:
    // Full header lines such as "Cache-Control: no-cache", in the order they are sent.
    using HeaderLines = std::vector<std::string>;
    // Whether the connection closes its descriptor when it is destroyed.
    enum class FdOwnership { OWNED, BORROWED };

    // Longest protocol line (request line, header, chunk size, trailer): a line of
    // this many bytes or more ends the connection.
    static constexpr size_t LINE_LIMIT = 1048576;
    // Longest request head (request line and all header lines together, with their line
    // ends); a longer one ends the connection like an overlong line.
    static constexpr size_t HEAD_LIMIT = 1048576;
    static constexpr size_t INITIAL_BUFFER = 65536;

    // How long a client may take: the rest of a request's head once the connection was
    // handed a thread or the head's first byte came, and the pause between two requests of
    // a kept-alive connection that waits on its thread.
    static constexpr int64_t HEAD_TIMEOUT_US = 10'000'000;
    static constexpr int64_t IDLE_TIMEOUT_US = 300'000'000;

    // What a server bounds on the connections it serves; set before the first request.
    struct Rules {
        // Slots for requests in progress: read_request takes one once it read a request's
        // head (unless the connection came with one) and gives it back when it is asked for
        // the next request; with none free the request is answered with the limit's 503
        // and the connection ends. None: requests aren't counted.
        std::optional<ConnectionLimit> requests;
        // Connections waiting on their own thread for their next request; with none free a
        // connection ends after its answer instead of waiting. None: no bound.
        std::optional<ConnectionLimit> idle;
        // The server takes back a connection with no next request under way (see
        // read_request) instead of letting it wait on its thread.
        bool parks = false;
        int64_t head_us = HEAD_TIMEOUT_US;
        int64_t idle_us = IDLE_TIMEOUT_US;
    };

    // Rules that every connection made on the calling thread takes while this object lives,
    // with `first_slot` (a request slot the server took already) going to the first of them:
    // for a server whose handler makes its connection itself (the VM's docker.sock). One at a
    // time per thread.
    class ThreadRules {
    public:
        ThreadRules(Rules rules, std::shared_ptr<void> first_slot);
        ~ThreadRules();
        ThreadRules(const ThreadRules&) = delete;
        ThreadRules& operator=(const ThreadRules&) = delete;

    private:
        friend class HttpConnection;
        Rules rules_;
        std::shared_ptr<void> first_slot_;
        ThreadRules* previous_;
    };

    // A connection over the connected stream socket `fd`. `client` is a fixed description
    // of the peer (connections from the VM); none names the peer process on first use.
    explicit HttpConnection(int fd, std::optional<std::string> client = std::nullopt,
                            FdOwnership ownership = FdOwnership::OWNED);
    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // ---- Reading (one thread at a time) ----

    // The next request and its body, or none when the connection's requests end (end of
    // stream, a malformed request line, an overlong line or head, a head that didn't come in
    // time, a kept-alive connection idle for too long or with no idle slot, a request refused
    // for want of a request slot). The body reads from this connection and must be read or
    // drained before the next call.
    //
    // With a parking server, a call after the first request that finds nothing sent yet
    // parks the connection instead: it gives none, is_parked() turns true, its buffer is
    // freed, and close() leaves it to the server, which watches it and hands it to a handler
    // again once its next head came (unpark()).
    std::optional<std::pair<HttpRequest, HttpBody>> read_request();
    // The next line without its "\n" and one "\r" before it, made valid UTF-8; none at the
    // end of the stream or when the line (counting that "\r") has `limit` bytes or more.
    std::optional<std::string> read_line(size_t limit = LINE_LIMIT);
    // Up to `max` bytes: what is buffered, else what one receive brings; none at the end.
    std::optional<std::string> read(size_t max);
    // Like read(), without a copy: the view points into the buffer and is valid until the
    // next read of any kind on this connection.
    std::optional<std::string_view> read_view(size_t max);
    // Exactly `count` bytes, or none when the stream ends first.
    std::optional<std::string> read_exactly(size_t count);
    // Every byte already received but not read; the buffer is empty afterwards. For handing
    // the socket to a relay that reads the descriptor directly.
    std::string take_buffered();

    // ---- Whole answers ----

    // Head and data in one write. Adds "Content-Type" and "Content-Length" unless the status
    // is 204 or 304; the data is left out for a HEAD request. Send failures are not reported.
    // A second answer to one request is never written: it ends the stream (see error()).
    void respond(int status, std::string_view data = {}, std::string_view content_type = "text/plain; charset=utf-8",
                 const HeaderLines& headers = {});
    // The JSON text followed by "\n" as "application/json".
    void respond_json(int status, const Json& json, const HeaderLines& headers = {});
    // {"message": message} as JSON; once a head was sent for this request (head_sent()),
    // nothing is written and the stream ends (close()) instead.
    void error(int status, std::string_view message);

    // ---- Chunked streams ----

    void start_chunked(int status, std::string_view content_type, const HeaderLines& headers = {});
    // Sends one chunk; false when the client is gone (connection closed, send failed or the
    // socket reports an error or hang-up). Empty data sends nothing and is true.
    bool chunk(std::string_view data);
    // The JSON text followed by "\n" as one chunk.
    bool chunk_json(const Json& json);
    void end_chunks();

    // ---- Raw streams ----

    // Writes only a head and leaves the stream to the caller: 101 with "Connection: Upgrade"
    // and "Upgrade: tcp" when `upgrade`, else 200; neither has a length. Returns once the
    // client has read the head (at most HEAD_READ_WAIT_MS later).
    void hijack(bool upgrade, std::string_view content_type);
    static constexpr int HEAD_READ_WAIT_MS = 100;
    // Shuts both directions down without closing, so a reader blocked on the connection
    // (here or in the peer) wakes up and sees the end.
    void end_stream();

    // Duplex: reads go through the buffer, so bytes that came with the request are not lost.
    size_t read_into(std::span<char> buffer) override;
    bool write(std::string_view data) override;
    void close_write() override;
    // Shuts both directions down (see the class comment); nothing while parked.
    void close() override;

    // ---- Heads ----

    // "HTTP/1.1 <status> <reason>\r\n", the server headers, `headers`, and the empty line.
    static std::string head(int status, const HeaderLines& headers = {});
    // The reason phrase of a status; "Status" for statuses the engine has no phrase for.
    static std::string_view reason(int status);
    // "Api-Version", "Docker-Experimental", "Ostype" and "Server", in that order.
    static const HeaderLines& server_headers();

    // ---- State ----

    bool is_head() const { return is_head_.load(); }
    // True once the head of the answer to the current request was written (by respond,
    // start_chunked or hijack), whether or not its bytes reached the client; reset when the
    // next request is read. After it, a failure can only end the stream.
    bool head_sent() const { return head_sent_.load(); }
    bool is_closed() const { return closed_.load() != 0; }
    // The peer's description: the fixed one given at construction, or the peer process and
    // up to three of its ancestors, "name pid ← name pid ← ...", computed once.
    std::string client();
    // The peer's process id from its credentials; 0 when unknown or when a fixed client
    // description was given (then the socket's peer is a transport, not the client).
    int client_process_id();
    // closed, or the socket reports an error or hang-up.
    bool is_closed_by_peer() const;
    // The peer ended its side (or a read failed, or end_stream ran), or is_closed_by_peer.
    bool is_peer_gone() const;
    int fd() const { return fd_; }

    // ---- Serving ----

    // Sets the rules, and a request slot the server took for the first request already.
    void set_rules(Rules rules, std::shared_ptr<void> first_slot = nullptr);
    // True from the moment read_request parked the connection until unpark().
    bool is_parked() const { return parked_.load(); }
    // The server hands a parked connection to a handler again (or ends it); `slot` is the
    // request slot it took for the next request.
    void unpark(std::shared_ptr<void> slot = nullptr);
    // Whether a request slot is held now.
    bool holds_request_slot() const { return request_slot_ != nullptr; }

    // Named objects that travel with the connection (the engine keeps the VM socket of
    // connections from the VM under "torka-guest-socket"). Thread-safe.
    void set_data(const std::string& key, std::shared_ptr<void> value);
    std::shared_ptr<void> data(const std::string& key) const;

    // The description of process `pid` and its ancestors (see client()).
    static std::string describe(int pid);
    // Where internal errors of the HTTP layer go (the engine log); nowhere by default.
    static void set_error_log(std::function<void(const std::string&)> log);
    static void log_internal_error(const std::string& message);

private:
    // Waits until the peer has read all that was sent, at most `most_ms`.
    void wait_until_read(int most_ms);
    // Receives once into the buffer; false at the end of the stream, on an error, or when the
    // head's deadline passed first.
    bool fill();
    // Waits at most `most_us` for input (or the end) to arrive; false when none came.
    bool wait_for_input(int64_t most_us);
    // Reads the next head (the rest of read_request).
    std::optional<std::pair<HttpRequest, HttpBody>> read_head();
    // The next line as a view into the buffer (no UTF-8 repair), consumed; valid until the
    // next read. Sets line_too_long_ when `limit` bytes came without a newline.
    std::optional<std::string_view> next_line(size_t limit);
    size_t buffered() const { return end_ - start_; }
    // Writes all pieces with one sendmsg when possible. The caller holds write_gate.
    bool send_all(std::initializer_list<std::string_view> pieces);
    ssize_t receive(char* into, size_t size);
    // Claims the head of the current answer; false (and the stream ended) when one was
    // written already. The caller holds write_gate.
    bool claim_head();
    void shutdown_socket(int how, const char* what);

    int fd_;
    FdOwnership ownership_;
    bool is_socket_ = true;  // false for pipes and files (tests); they use read/write

    std::mutex client_gate;  // over client_found and pid_
    std::optional<std::string> client_found;
    bool fixed_client_ = false;
    int pid_ = -1;  // -1 until looked up

    std::mutex write_gate;  // makes every answer, chunk and shutdown one uninterrupted write

    // The unread bytes are buffer_[start_, end_); start_ never passes end_, end_ never
    // passes capacity_. Touched only by the reading thread.
    std::unique_ptr<char[]> buffer_;  // made on the first receive, freed while parked
    size_t capacity_ = 0;
    size_t start_ = 0, end_ = 0;
    bool line_too_long_ = false;  // a line or head went over its limit: no more requests
    bool head_timed_out_ = false;  // a head didn't come whole in time: no more requests

    std::atomic<int> closed_{0};      // set once by close()
    std::atomic<int> read_ended_{0};  // set once: end of stream, read error, or end_stream
    std::atomic<bool> is_head_{false};  // the current request's method is HEAD
    std::atomic<bool> head_sent_{false};  // a head was written for the current request

    // Serving state, touched only by the reading thread (and the server while parked).
    Rules rules_;
    std::shared_ptr<void> request_slot_;  // held while a request is in progress
    bool slot_for_next_ = false;          // request_slot_ was taken for the next request
    uint64_t requests_read_ = 0;
    int64_t head_deadline_us_ = 0;  // monotonic; 0 when no head is being read
    std::atomic<bool> parked_{false};

    mutable std::mutex data_gate;  // over data_
    std::map<std::string, std::shared_ptr<void>, std::less<>> data_;
};

}  // namespace Torka::Containers
