#include "containers/Attachment.h"

#include "base/Threads.h"
#include "http/HttpConnection.h"

#include <deque>
#include <system_error>

namespace Torka::Containers {

struct Attachment::Queue {
    explicit Queue(size_t limit_) : limit(limit_) {}

    const size_t limit;
    std::mutex gate;  // over everything below
    std::condition_variable changed;  // a piece, the end, room, or a failure
    std::deque<std::string> pieces;
    size_t bytes = 0;     // queued, the piece being written included
    size_t writing = 0;   // the size of the piece being written
    bool ended = false;   // end() ran: no more pieces
    bool failed = false;  // dropped, or a write failed: nothing more is written

    // Writes the pieces in turn until the end (then the stream ends) or a failure.
    void write_all(const std::shared_ptr<HttpConnection>& connection) {
        while (true) {
            std::string piece;
            {
                std::unique_lock lock(gate);
                changed.wait(lock, [&] { return failed || ended || !pieces.empty(); });
                if (failed) break;
                if (pieces.empty()) {
                    lock.unlock();
                    connection->end_stream();
                    return;
                }
                piece = std::move(pieces.front());
                pieces.pop_front();
                writing = piece.size();
            }
            // Blocks while the client doesn't read: only this thread waits for it.
            bool written = connection->write(piece);
            std::lock_guard lock(gate);
            bytes -= writing;
            writing = 0;
            if (!written) {
                failed = true;
                pieces.clear();
                bytes = 0;
            }
            changed.notify_all();
            if (!written) break;
        }
        connection->close();
    }
};

Attachment::Attachment(std::shared_ptr<HttpConnection> connection, bool stdout_wanted, bool stderr_wanted,
                       size_t queue_limit)
    : connection_(std::move(connection)),
      stdout_(stdout_wanted),
      stderr_(stderr_wanted),
      queue_(std::make_shared<Queue>(queue_limit)) {
    try {
        detached_thread("attach output", [queue = queue_, connection = connection_] { queue->write_all(connection); });
    } catch (const std::system_error&) {
        // No writer: the client gets nothing and its stream ends at once.
        queue_->failed = true;
        connection_->close();
    }
}

Attachment::~Attachment() { end(); }

std::string Attachment::frame(std::string_view data, uint8_t stream) {
    std::string out;
    out.reserve(8 + data.size());
    out.push_back(static_cast<char>(stream));
    out.append(3, '\0');
    auto length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    out.append(data);
    return out;
}

bool Attachment::put(std::string_view data, uint8_t stream, bool tty, bool wait) {
    if (data.empty() || !wants(stream)) return true;
    // A client that hung up is found here, not only by the writer later, so the output path
    // lets it go at once.
    if (connection_->is_closed_by_peer()) return false;
    std::string piece = tty ? std::string(data) : frame(data, stream);
    bool dropped = false;
    {
        std::unique_lock lock(queue_->gate);
        auto fits = [&] { return queue_->bytes == 0 || queue_->bytes + piece.size() <= queue_->limit; };
        if (wait) queue_->changed.wait(lock, [&] { return queue_->failed || queue_->ended || fits(); });
        if (queue_->failed || queue_->ended) return false;
        if (!fits()) {
            // The client fell too far behind: it is dropped rather than waited for. The piece
            // being written stays counted until the writer lets go of it.
            queue_->failed = true;
            queue_->pieces.clear();
            queue_->bytes = queue_->writing;
            dropped = true;
        } else {
            queue_->bytes += piece.size();
            queue_->pieces.push_back(std::move(piece));
        }
        queue_->changed.notify_all();
    }
    // Wakes the writer if it is blocked on the client; no lock is held for it.
    if (dropped) connection_->close();
    return !dropped;
}

bool Attachment::send(std::string_view data, uint8_t stream, bool tty) { return put(data, stream, tty, false); }

bool Attachment::send_waiting(std::string_view data, uint8_t stream, bool tty) {
    return put(data, stream, tty, true);
}

void Attachment::end() {
    std::lock_guard lock(queue_->gate);
    if (queue_->ended) return;
    queue_->ended = true;
    queue_->changed.notify_all();
}

bool Attachment::is_client_gone() const {
    {
        std::lock_guard lock(queue_->gate);
        if (queue_->failed) return true;
    }
    return connection_->is_closed_by_peer();
}

size_t Attachment::queued() const {
    std::lock_guard lock(queue_->gate);
    return queue_->bytes;
}

}  // namespace Torka::Containers
