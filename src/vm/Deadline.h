#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace Torka::Containers {

// Runs `expire` once, on a shared timer thread, when `timeout_ms` passed before the
// Deadline was dropped. Used to close a connection whose answer takes too long: the close
// ends the blocked read on the caller's thread. Dropping the Deadline cancels it, and waits
// for an `expire` that is running at that moment, so `expire` may use what the caller owns.
class Deadline {
public:
    Deadline(int64_t timeout_ms, std::function<void()> expire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // True once `expire` ran.
    bool expired() const;

    struct Entry;  // shared with the timer thread

private:
    std::shared_ptr<Entry> entry;
};

}  // namespace Torka::Containers
