#pragma once
#include "base/JsonData.h"
#include "http/HttpRequest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

class HttpConnection;

// The body of one request, read from its connection by "content-length" or in
// chunks ("transfer-encoding: chunked"). It streams: read() hands out pieces of
// at most `max` bytes as they arrive, so uploads of any size pass through a
// fixed buffer. Bad framing never throws: an invalid chunk size or a stream that
// ends early simply ends the body, and the handler works with what was read.
// A body must be read to its end or drained before the next request is read.
class HttpBody {
public:
    // An empty body that is already done (for tests and synthetic requests).
    HttpBody() = default;
    // A body framed by `headers` ("content-length", "transfer-encoding") read from `connection`.
    // The body keeps the connection alive when it is owned by a shared pointer.
    HttpBody(HttpConnection& connection, const HttpRequest::Headers& headers);
    // A body is read once: copies would each believe they own the unread bytes.
    HttpBody(const HttpBody&) = delete;
    HttpBody& operator=(const HttpBody&) = delete;
    HttpBody(HttpBody&&) = default;
    HttpBody& operator=(HttpBody&&) = default;

    // Up to `max` bytes of the body, or none at its end.
    std::optional<std::string> read(size_t max);
    // The body's bytes until `limit` or more were collected or the body ended; the result
    // may exceed `limit` by less than 65536 bytes. What is left stays for drain().
    std::string read_all(size_t limit);
    // The body as a JSON object; an empty object when it is empty, not a JSON object or too
    // deeply nested. A body longer than JSON_LIMIT raises DockerError 400: the whole
    // document is held in memory, so what one request can make the engine hold is bounded
    // (the rest of the body is left for drain()).
    Json json();
    // Reads and drops the rest of the body.
    void drain();
    // Writes the rest of the body to the file at `path` (created or replaced, mode 0600).
    // Throws std::system_error naming the path when the file can't be written.
    void save(const std::string& path);

    bool is_done() const { return is_done_; }
    bool is_chunked() const { return chunked_; }
    // Bytes still expected of a body with a length (0 for chunked bodies).
    int64_t left() const { return left_; }

    static constexpr size_t PIECE = 65536;
    static constexpr size_t JSON_LIMIT = 8 * 1024 * 1024;

private:
    // Hands the next piece of at most `max` bytes to `use` while it still lies in the
    // connection's buffer (no copy); false at the end of the body.
    template <typename Use>
    bool next_piece(size_t max, Use&& use);
    // Reads the size line of the next chunk; false when the body ended there.
    bool start_chunk();

    HttpConnection* connection_ = nullptr;
    std::shared_ptr<HttpConnection> keep_alive_;  // empty when the connection isn't shared-owned
    int64_t left_ = 0;
    int64_t chunk_left_ = 0;
    bool chunked_ = false;
    bool is_done_ = true;
};

}  // namespace Torka::Containers
