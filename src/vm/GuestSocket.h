#pragma once
#include "base/Duplex.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Torka::Containers {

// A delegate without arguments or result.
using Closed = std::function<void()>;

// One connected stream socket into a VM (or from it). Reads may run on one thread while
// writes come from others; writes never interleave. close() is idempotent and safe against
// concurrent callers, and runs on_close exactly once.
//
// The descriptor is released only when no read, write or close is using it any more, so a
// close from another thread (a time-out, a relay's other half) ends a blocked read without
// ever letting either of them touch a descriptor number that was reused meanwhile.
class GuestSocket final : public Duplex {
public:
    // Takes ownership of `fd` and puts it into blocking mode.
    explicit GuestSocket(int fd, Closed on_close = {});
    // The same, checking first that `fd` is an open descriptor (std::system_error otherwise;
    // `on_close` is then dropped without being called).
    static std::shared_ptr<GuestSocket> from_fd(int fd, Closed on_close = {});
    // Closes, so that the last owner never leaks the descriptor.
    ~GuestSocket() override;
    GuestSocket(const GuestSocket&) = delete;
    GuestSocket& operator=(const GuestSocket&) = delete;

    size_t read_into(std::span<char> buffer) override;
    bool write(std::string_view data) override;
    void close_write() override;
    // Shuts both directions down and closes; errors are swallowed. Later calls do nothing.
    void close() override;

    // One receive of at most `max` bytes; none at end of stream, on error or once closed.
    std::optional<std::string> read(size_t max);
    // Exactly `count` bytes, or none when the stream ends first. Memory grows with what
    // actually arrives, so a huge `count` from an untrusted peer costs nothing up front.
    std::optional<std::string> read_exactly(size_t count);
    bool write_text(std::string_view text) { return write(text); }

    bool is_closed() const { return closed_.load() != 0; }
    int fd() const { return fd_; }

private:
    // Marks an operation on the descriptor; false when the socket is closed already.
    bool enter();
    void leave();
    void release_descriptor();

    const int fd_;
    Closed on_close_;
    std::mutex gate;                     // serialises write()
    std::atomic<int> closed_{0};         // set once by close()
    std::atomic<int> users{0};           // operations using fd_ right now (close() counts too)
    std::atomic<bool> released{false};   // fd_ was closed (once)
};

}  // namespace Torka::Containers
