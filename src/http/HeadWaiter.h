#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace Torka::Containers {

// Sockets that haven't sent a whole request head yet, held without a thread each: one
// thread waits on all of them (epoll) and peeks at what each has queued, never taking it,
// so whoever serves the socket next reads the head from the socket itself.
//
// A socket is handed to its `ready` callback once its queue holds a whole head (see
// is_whole_head), a full peek window, or some bytes after its peer ended its sending side
// (a head cut by a half-close still counts). It is handed to its `dropped` callback when no
// byte came by `first_byte_us`, when the head isn't whole `head_us` after its first byte was
// seen (never later than `first_byte_us` for a fresh connection, see Deadlines), when the
// peer leaves without sending anything, or when the waiter stops. Exactly one of the two
// runs, once, on the waiter's thread (or on the caller's, for a socket watched after stop()),
// and must not block: it starts a thread, answers without waiting, or closes. The waiter
// never closes a descriptor: the callbacks' owner does, after the waiter let go of it.
//
// Thread-safe. Made, watched on, then stopped once (the destructor stops).
class HeadWaiter {
public:
    using Callback = std::function<void()>;

    // When a socket must have shown progress, in monotonic microseconds.
    struct Deadlines {
        int64_t first_byte_us;  // the first byte of the head has come by then
        int64_t head_us;        // after the first byte, the rest may take this long (a duration)
    };

    // Bytes looked at per socket: a head that fills them is handed on as it is, to be read
    // on by the connection's own deadline.
    static constexpr size_t PEEK_WINDOW = 65536;

    explicit HeadWaiter(std::string thread_name);
    ~HeadWaiter();
    HeadWaiter(const HeadWaiter&) = delete;
    HeadWaiter& operator=(const HeadWaiter&) = delete;

    // Watches the connected stream socket `fd` (a descriptor that stays open until one of the
    // callbacks ran). Starts the thread on first use; after stop(), `dropped` runs at once.
    void watch(int fd, Deadlines deadlines, Callback ready, Callback dropped);
    // Ends the thread; every socket still waiting is dropped. Later calls do nothing.
    void stop();
    // Sockets waiting now.
    size_t waiting() const;

    // Whether `bytes`, the start of a stream, hold a whole request head: blank lines first
    // are skipped (as the request reader does), then a line end must be followed by an empty
    // line ("\n\n" or "\n\r\n").
    static bool is_whole_head(std::string_view bytes);

private:
    struct Entry {
        int fd;
        int64_t deadline;  // monotonic microseconds
        int64_t head_us;
        bool got_bytes = false;
        Callback ready, dropped;
    };
    enum class Outcome { WAIT, READY, DROPPED };

    void run();
    Outcome look_at(Entry& entry, uint32_t events);
    // Takes the entry out of the set and the epoll set. Caller holds gate.
    Entry take(uint64_t id);
    void wake();

    const std::string thread_name_;
    mutable std::mutex gate;  // over entries, by_deadline, next_id, stopped, thread_ and the epoll set
    std::map<uint64_t, Entry> entries;
    std::set<std::pair<int64_t, uint64_t>> by_deadline;  // (deadline, id) of every entry
    uint64_t next_id = 1;
    bool stopped = false;
    int epoll_fd = -1;
    int wake_fd = -1;  // an eventfd: a new entry or the stop
    std::thread thread_;
    std::unique_ptr<char[]> scratch;  // the waiter thread's peek buffer, PEEK_WINDOW bytes
};

}  // namespace Torka::Containers
