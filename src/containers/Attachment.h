#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Torka::Containers {

class HttpConnection;

// One client connection attached to a container's output (after a hijack). Without a
// terminal every piece goes out as a multiplexed frame: an 8-byte header (the stream
// number, three zero bytes, the length big-endian) and the data; with a terminal the
// bytes go out as they are.
//
// Pieces are queued and written by a thread of the attachment's own ("attach output"),
// so the container's output path never waits for a client: send() only queues. The queue
// holds at most `queue_limit` bytes; a client that falls that far behind (it stopped
// reading) is dropped: its connection is closed and nothing more is queued. Pieces go out
// in the order they were queued and never interleave; after end(), what was queued is still
// written, then the client's response stream ends.
class Attachment {
public:
    // How far a client may fall behind before it is dropped.
    static constexpr size_t QUEUE_LIMIT = 4 * 1048576;

    Attachment(std::shared_ptr<HttpConnection> connection, bool stdout_wanted, bool stderr_wanted,
               size_t queue_limit = QUEUE_LIMIT);
    // Ends (see end()): the writer finishes on its own.
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    const std::shared_ptr<HttpConnection>& connection() const { return connection_; }
    bool wants(uint8_t stream) const { return stream == 1 ? stdout_ : stderr_; }
    // Queues a piece without waiting. Empty data or an unwanted stream: true. False once the
    // attachment ended or was dropped, when the client is gone, or when the piece doesn't fit
    // the queue (the client is dropped then). A piece larger than the whole queue is taken
    // when the queue is empty.
    bool send(std::string_view data, uint8_t stream, bool tty);
    // Like send(), but waits while the queue is too full to take the piece, for a replay on
    // the client's own thread; false once ended, dropped or gone.
    bool send_waiting(std::string_view data, uint8_t stream, bool tty);
    // Once: no more pieces; the writer writes what is queued and then ends the stream.
    void end();
    // The client left: its connection reports a hang-up or an error, or a write failed.
    bool is_client_gone() const;
    // Bytes queued and not written yet.
    size_t queued() const;

    static std::string frame(std::string_view data, uint8_t stream);

private:
    struct Queue;
    bool put(std::string_view data, uint8_t stream, bool tty, bool wait);

    std::shared_ptr<HttpConnection> connection_;
    bool stdout_, stderr_;
    std::shared_ptr<Queue> queue_;  // shared with the writer thread
};

}  // namespace Torka::Containers
